// A driver's first load of its variable file at 10^4, 10^5 and 10^6 variables: the time of
// read, parse and table build, and how much the process's resident memory grows for the
// loaded table (file text, parse, records, name index).
#include "drv/drv.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

int64_t rss_bytes(void) {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

void upload_var(int i, const json_tok_t *row) {
    static_cast<int64_t *>(drv_vars_data)[i] = drv_get_param_int(row, "addr", -1);
}

// Rows as the builder writes them: a name, its digits and one driver column.
std::string write_file(int64_t count) {
    std::string path = "/tmp/drv_load_bench_" + std::to_string(getpid()) + ".json";
    FILE *f = fopen(path.c_str(), "wb");
    fprintf(f, "{\"signature\":\"%s\",\"keys\":{\"vars\":[\"name\",\"round\",\"addr\"]},\"rows\":{\"vars\":[",
            std::string(64, 'A').c_str());
    for (int64_t i = 0; i < count; i++)
        fprintf(f, "%s[\"dev%ld.reg%ld\",2,%ld]", i ? "," : "", long(i / 100), long(i), long(i));
    fputs("]}}", f);
    fclose(f);
    return path;
}

void BM_FirstLoad(benchmark::State &state) {
    std::string path = write_file(state.range(0));
    drv_param_vars_file = path.c_str();
    drv_param_var_data_size = sizeof(int64_t);
    drv_on_upload_var = upload_var;

    // Memory freed by an earlier run of this benchmark would be reused unseen.
    malloc_trim(0);
    int64_t before = rss_bytes();
    drv_load_vars();
    int64_t growth = rss_bytes() - before;
    for (auto _ : state) {
        state.PauseTiming();
        unload_vars();
        drv_free_vars();
        state.ResumeTiming();
        drv_load_vars();
    }
    state.counters["rss_growth_MB"] = double(growth) / (1 << 20);
    state.counters["rss_per_var_B"] = double(growth) / double(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));

    unload_vars();
    drv_free_vars();
    drv_on_upload_var = nullptr;
    drv_param_vars_file = nullptr;
    unlink(path.c_str());
}
BENCHMARK(BM_FirstLoad)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
