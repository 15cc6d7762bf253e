// Rows of driver "update" messages through the core: parse, map, scale, compare and queue.
#include "core.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// One message of ROWS rows spread over the table; every other message changes every value.
std::string message(int flip) {
    std::string text = R"({"sn":)" + std::to_string(drv_sn) + R"(,"time":1700000000000,"changes":[)";
    for (int r = 0; r < ROWS; r++)
        text += (r ? ",[" : "[") + std::to_string(r * (VARS / ROWS)) + ",1," + std::to_string(r + flip) + ".5]";
    return text + "]}";
}

void BM_update_rows(benchmark::State &state) {
    Table table;
    core_node_t *node = static_cast<core_node_t *>(drv_nodes_data);
    const std::string texts[2] = {message(0), message(1)};
    std::vector<char> buf(texts[0].size() + texts[1].size() + 2);
    json_ctx_t ctx;
    json_init_ctx(&ctx);
    int k = 0;
    for (auto _ : state) {
        const std::string &t = texts[k++ & 1];
        memcpy(buf.data(), t.data(), t.size() + 1);  // the parse writes into its text
        core_apply_update(node, json_read_ctx(&ctx, buf.data(), int(t.size())));
        benchmark::DoNotOptimize(drv_changes_count);
        drv_changes_clear();
    }
    json_free_ctx(&ctx);
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_update_rows);

}  // namespace
