// JSON-RPC request/answer round trips between a client and a server connection over a UNIX
// socket, both ends on one thread: one request at a time, and a window of requests in flight.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "ns_rpc.h"

namespace {

uint64_t answered;

int serve(ns_rpc_t *, int ev, void *data, void *) {
    if (ev == NS_RPC_EV_REQUEST_IN) ns_rpc_response_raw_result((ns_rpc_request_t *)data, "true", 4);
    return 0;
}

void count(ns_rpc_request_t *, ns_rpc_response_t *resp, void *) {
    if (resp->result) answered++;
}

void log_line(const char *) {}

struct Pair {
    std::string path = "/tmp/ns_rpc_bench_" + std::to_string(getpid()) + ".sock";
    ns_rpc_t *client;

    explicit Pair(bool log) {
        ns_rpc_on_log = log ? log_line : nullptr;
        ns_rpc_init();
        ns_rpc_bnry_unix_listen(path.c_str(), serve, nullptr);
        client = ns_rpc_bnry_unix_connect(path.c_str(), 10000, nullptr, nullptr);
        for (int i = 0; i < 100 && !(client->flags & NS_RPC_F_CONNECTED); i++) ns_poll();
        answered = 0;
    }
    ~Pair() {
        ns_rpc_free();
        ns_rpc_on_log = nullptr;
        unlink(path.c_str());
    }
};

// range(0): params bytes; range(1): requests in flight; range(2): RPC log lines formatted.
void BM_RpcRequestAnswer(benchmark::State &state) {
    Pair p(state.range(2) != 0);
    std::string params = "[\"" + std::string((size_t)state.range(0), 'x') + "\"]";
    const uint64_t window = (uint64_t)state.range(1);
    for (auto _ : state) {
        uint64_t want = answered + window;
        for (uint64_t i = 0; i < window; i++) ns_rpc_request(p.client, "get", params.data(), params.size(), count, nullptr);
        while (answered < want) ns_poll();
    }
    state.counters["req/s"] =
        benchmark::Counter((double)(state.iterations() * (int64_t)window), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RpcRequestAnswer)
    ->Args({16, 1, 0})
    ->Args({1024, 1, 0})
    ->Args({16, 1, 1})
    ->Args({16, 32, 0});

}  // namespace
