// Rows of core "update" messages through the core client: parse, one lookup per row, and the
// program's hook for every row that names the variable. A table of 10^5 rows, one per core
// variable; the core's own figure for the same work is core_bench's BM_update_rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rpc/corc_internal.h"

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

// One message of ROWS rows spread over the table.
std::string message(int flip) {
    std::string text = R"({"sn":)" + std::to_string(corc_sn) + R"(,"time":1700000000000,"changes":[)";
    for (int r = 0; r < ROWS; r++)
        text += (r ? ",[" : "[") + std::to_string(r * (VARS / ROWS)) + ",1," + std::to_string(r + flip) + ".5]";
    return text + "]}";
}

void BM_corc_update_rows(benchmark::State &state) {
    Table table;
    if (corc_vars_count != VARS) {
        state.SkipWithError("the table did not load");
        return;
    }
    const std::string texts[2] = {message(0), message(1)};
    std::vector<char> buf(std::max(texts[0].size(), texts[1].size()) + 1);
    json_ctx_t ctx;
    json_init_ctx(&ctx);
    int k = 0;
    for (auto _ : state) {
        const std::string &t = texts[k++ & 1];
        memcpy(buf.data(), t.data(), t.size() + 1);  // the parse writes into its text
        corc_apply_update(json_read_ctx(&ctx, buf.data(), int(t.size())), 0);
        benchmark::DoNotOptimize(sum);
    }
    json_free_ctx(&ctx);
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_corc_update_rows);

}  // namespace
