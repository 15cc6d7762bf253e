// Loading a variable file of 10^5 rows: the whole load (read, parse, rows, old-value
// transfer, name index), the column reader alone over the parsed table, and lookups by
// name in the loaded table.
#include "base/file.h"
#include "drv/drv.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

const uint32_t ROWS = 100000;

struct VarData {
    int64_t addr;
    double scale;
};

void upload_var(int i, const json_tok_t *row) {
    VarData *d = static_cast<VarData *>(drv_vars_data) + i;
    d->addr = drv_get_param_int(row, "addr", -1);
    d->scale = drv_get_param_dbl(row, "scale", 1);
}

// A file as the builder writes it, with a few columns a driver reads.
struct VarsFile {
    std::string path = "/tmp/jkr_bench_" + std::to_string(getpid()) + ".json";
    std::string text;
    VarsFile() {
        text =
            "{\"signature\":\"" + std::string(64, 'A') +
            "\",\"keys\":{\"vars\":[\"name\",\"readonly\",\"round\",\"addr\",\"scale\",\"unit\"]},\"rows\":{\"vars\":[";
        for (uint32_t i = 0; i < ROWS; i++) {
            if (i) text += ',';
            text += "[\"dev" + std::to_string(i / 100) + ".reg" + std::to_string(i) + "\"," + std::to_string(i & 1) +
                    ",2," + std::to_string(i) + ",0.1,\"kWh\"]";
        }
        text += "]}}";
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        drv_param_vars_file = path.c_str();
        drv_param_var_data_size = sizeof(VarData);
        drv_on_upload_var = upload_var;
    }
    ~VarsFile() {
        unload_vars();
        drv_free_vars();
        drv_on_upload_var = nullptr;
        drv_param_vars_file = nullptr;
        unlink(path.c_str());
    }
};

// Each pass after the first is a reload: unload, parse, rows, values moved by name.
void BM_LoadVars(benchmark::State &state) {
    VarsFile file;
    for (auto _ : state) drv_load_vars();
    benchmark::DoNotOptimize(drv_vars_count);
    state.SetItemsProcessed(int64_t(state.iterations()) * ROWS);
    state.counters["bytes"] = double(file.text.size());
}
BENCHMARK(BM_LoadVars)->Unit(benchmark::kMillisecond);

// The reader alone: six getters per row over an already parsed table.
void BM_JkrRows(benchmark::State &state) {
    VarsFile file;
    json_tok_t *root = json_safe(file.text.c_str(), int(file.text.size()));
    const json_tok_t *rows = json_path_tok(root, "rows/vars");
    jkr_t r;
    jkr_init(&r, json_path_tok(root, "keys/vars"), rows);
    int64_t sum = 0;
    for (auto _ : state) {
        jkr_reset(&r);
        const json_tok_t *row = rows + 1;
        for (uint32_t i = 0; i < ROWS; i++, row += json_span(row)) {
            sum += jkr_str(&r, row, "name", "")[0];
            sum += jkr_int(&r, row, "readonly", 0) + jkr_int(&r, row, "round", 24) + jkr_int(&r, row, "addr", -1);
            sum += int64_t(jkr_dbl(&r, row, "scale", 1));
            sum += jkr_str(&r, row, "unit", "")[0];
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()) * ROWS);
    json_free(root);
}
BENCHMARK(BM_JkrRows)->Unit(benchmark::kMillisecond);

void BM_IndexByName(benchmark::State &state) {
    VarsFile file;
    drv_load_vars();
    std::string names[64];
    for (int i = 0; i < 64; i++) {
        uint32_t k = uint32_t(i) * 1567 % ROWS;
        names[i] = "dev" + std::to_string(k / 100) + ".reg" + std::to_string(k);
    }
    int64_t sum = 0;
    uint32_t n = 0;
    for (auto _ : state) sum += drv_index_by_name(names[n++ & 63].c_str());
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_IndexByName);

}  // namespace
