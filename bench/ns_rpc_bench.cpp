// JSON-RPC round trips between client and server connections, all ends on one thread: one
// request at a time and a window in flight over a UNIX socket, one WebSocket client, many
// UNIX socket clients at once, and one event's notifications fanned out to its subscribers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rpc/ns_rpc.h"

namespace {

uint64_t answered;
uint64_t delivered;

int serve(ns_rpc_t *, int ev, void *data, void *) {
    if (ev == NS_RPC_EV_REQUEST_IN) ns_rpc_response_raw_result((ns_rpc_request_t *)data, "true", 4);
    return 0;
}

void count(ns_rpc_request_t *, ns_rpc_response_t *resp, void *) {
    if (resp->result) answered++;
}

void count_data(ns_rpc_subscription_t *sub, void *) {
    if (sub->data) delivered++;
}

void log_line(const char *) {}

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, (sockaddr *)&a, len);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

enum Transport { UNIX, WS };

// A listener and its clients, all connected. serve_cb none leaves requests to the registry.
struct Rig {
    std::string path = "/tmp/ns_rpc_bench_" + std::to_string(getpid()) + ".sock";
    std::vector<ns_rpc_t *> clients;

    Rig(Transport t, int nclients, bool log, ns_rpc_callback_t serve_cb = serve) {
        ns_rpc_on_log = log ? log_line : nullptr;
        ns_rpc_init();
        std::string url;
        if (t == UNIX) {
            ns_rpc_bnry_unix_listen(path.c_str(), serve_cb, nullptr);
        } else {
            uint16_t port = free_port();
            ns_rpc_ws_listen(port, 0, serve_cb, nullptr);
            url = "ws://127.0.0.1:" + std::to_string(port) + "/";
        }
        for (int i = 0; i < nclients; i++)
            clients.push_back(t == UNIX ? ns_rpc_bnry_unix_connect(path.c_str(), 10000, nullptr, nullptr)
                                        : ns_rpc_ws_connect(url.c_str(), 0, 10000, nullptr, nullptr));
        for (int i = 0; i < 1000 && !all_connected(); i++) ns_poll();
        answered = delivered = 0;
    }
    ~Rig() {
        ns_rpc_free();
        ns_rpc_on_log = nullptr;
        unlink(path.c_str());
    }
    bool all_connected() const {
        for (ns_rpc_t *c : clients)
            if (!c || !(c->flags & NS_RPC_F_CONNECTED)) return false;
        return true;
    }
};

// Each client sends window requests per pass; the pass ends when every answer is in.
void round_trips(benchmark::State &state, Rig &rig, const std::string &params, uint64_t window) {
    if (!rig.all_connected()) {
        state.SkipWithError("clients did not connect");
        return;
    }
    const uint64_t per_pass = window * rig.clients.size();
    for (auto _ : state) {
        uint64_t want = answered + per_pass;
        for (ns_rpc_t *c : rig.clients)
            for (uint64_t i = 0; i < window; i++)
                ns_rpc_request(c, "get", params.data(), params.size(), count, nullptr);
        while (answered < want) ns_poll();
    }
    state.counters["req/s"] =
        benchmark::Counter((double)(state.iterations() * (int64_t)per_pass), benchmark::Counter::kIsRate);
}

// range(0): params bytes; range(1): requests in flight; range(2): RPC log lines formatted.
void BM_RpcRequestAnswer(benchmark::State &state) {
    Rig rig(UNIX, 1, state.range(2) != 0);
    round_trips(state, rig, "[\"" + std::string((size_t)state.range(0), 'x') + "\"]", (uint64_t)state.range(1));
}

BENCHMARK(BM_RpcRequestAnswer)
    ->Args({16, 1, 0})
    ->Args({1024, 1, 0})
    ->Args({16, 1, 1})
    ->Args({16, 32, 0})
    ->Args({16, 2000, 0});

// range(0): clients, each with one request in flight.
void BM_RpcClients(benchmark::State &state, Transport t) {
    Rig rig(t, (int)state.range(0), false);
    round_trips(state, rig, "[\"xxxxxxxxxxxxxxxx\"]", 1);
}

BENCHMARK_CAPTURE(BM_RpcClients, ws, WS)->Arg(1);
BENCHMARK_CAPTURE(BM_RpcClients, unix, UNIX)->Arg(16);

// range(0): subscribers on UNIX socket connections; one notification of the event reaches each.
void BM_RpcNotifyFanOut(benchmark::State &state) {
    Rig rig(UNIX, (int)state.range(0), false, nullptr);
    ns_rpc_api_subscription("tick", nullptr, nullptr, "count");
    for (ns_rpc_t *c : rig.clients) ns_rpc_subscribe(c, "tick", nullptr, nullptr, 0, count_data, nullptr);
    const int subscribers = (int)rig.clients.size();
    for (int i = 0; i < 1000 && ns_rpc_subscription_count("tick") < subscribers; i++) ns_poll();
    if (!rig.all_connected() || ns_rpc_subscription_count("tick") < subscribers) {
        state.SkipWithError("subscribers did not subscribe");
        return;
    }
    const char data[] = "{\"count\":1}";
    for (auto _ : state) {
        uint64_t want = delivered + (uint64_t)subscribers;
        ns_rpc_subscription_data(nullptr, "tick", data, (int)sizeof data - 1);
        while (delivered < want) ns_poll();
    }
    state.counters["notify/s"] =
        benchmark::Counter((double)(state.iterations() * subscribers), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RpcNotifyFanOut)->Arg(10);

}  // namespace
