// Rows of driver "update" messages through the core: parse, map, scale, compare and queue.
#include "core.h"
#include "update_replay.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace {

constexpr int VARS = 10000, ROWS = 1000;

// A core table of VARS variables, all mapped to one node with gain and offset.
struct Table {
    std::string path = "/tmp/core_bench_" + std::to_string(getpid()) + ".json";
    Table() {
        std::string text = R"({"signature":"S","keys":{"vars":["name","nodeid","varid","coef","offset"],)"
                           R"("nodes":["name"]},"rows":{"nodes":[["drv"]],"vars":[)";
        for (int i = 0; i < VARS; i++)
            text += (i ? "," : "") + ("[\"v" + std::to_string(i) + "\",0," + std::to_string(i) + ",2,1]");
        std::ofstream(path) << text << "]}}";
        core_setup();
        cb_drv_init();
        drv_param_vars_file = path.c_str();
        drv_load_vars();
    }
    ~Table() {
        unload_vars();
        drv_free_vars();
        drv_changes_clear();
        cb_drv_free();
        unlink(path.c_str());
    }
};

// Arguments: integer values (a driver of registers) instead of halves; rows kept whole by the
// parse, as on a driver's connection.
void BM_update_rows(benchmark::State &state) {
    Table table;
    core_node_t *node = static_cast<core_node_t *>(drv_nodes_data);
    update_replay_t messages(drv_sn, VARS, ROWS, state.range(0) != 0);
    // The data is the root here, so its rows are at the third level.
    messages.ctx.flat_level = state.range(1) ? 3 : 0;
    for (auto _ : state) {
        core_apply_update(node, messages.next());
        benchmark::DoNotOptimize(drv_changes_count);
        drv_changes_clear();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_update_rows)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
