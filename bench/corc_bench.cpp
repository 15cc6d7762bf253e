// Rows of core "update" messages through the core client: parse, one lookup per row, and the
// program's hook for every row that names the variable. A table of 10^5 rows, one per core
// variable; the core's own figure for the same work is core_bench's BM_update_rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "rpc/corc_internal.h"
#include "update_replay.h"

namespace {

constexpr int VARS = 100000, ROWS = 1000;

double sum;

struct Table {
    std::string path = "/tmp/corc_bench_" + std::to_string(getpid()) + ".json";
    Table() {
        std::ofstream file(path);
        file << R"({"signature":"S","keys":{"vars":["varid","name"]},"rows":{"vars":[)";
        for (int i = 0; i < VARS; i++) file << (i ? "," : "") << "[" << i << ",\"v" << i << "\"]";
        file << "]}}";
        file.close();
        corc_on_update = [](int32_t, uint64_t, double value, int32_t, const json_tok_t *) { sum += value; };
        corc_param_vars_file = path.c_str();
        corc_param_var_size = 8;
        corc_init();
        corc_poll();
    }
    ~Table() {
        corc_free();
        corc_param_vars_file = nullptr;
        corc_on_update = nullptr;
        unlink(path.c_str());
    }
};

void BM_corc_update_rows(benchmark::State &state) {
    Table table;
    if (corc_vars_count != VARS) {
        state.SkipWithError("the table did not load");
        return;
    }
    update_replay_t messages(corc_sn, VARS, ROWS);
    for (auto _ : state) {
        corc_apply_update(messages.next(), 0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_corc_update_rows);

}  // namespace
