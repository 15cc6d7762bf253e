// Round trips between two ns connections over a UNIX socket on one core: the path every
// message between daemons takes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "net/ns.h"

namespace {

uint64_t received;

int echo(ns_conn_t *c, int ev, void *data, void *) {
    if (ev == NS_EV_DATA) ns_send(c, ((ns_data_t *)data)->data, ((ns_data_t *)data)->len);
    return 0;
}

int count(ns_conn_t *, int ev, void *data, void *) {
    if (ev == NS_EV_DATA) received += ((ns_data_t *)data)->len;
    return 0;
}

void log_line(const char *) {}

void BM_PingPong(benchmark::State &state) {
    const size_t size = (size_t)state.range(0);
    ns_on_log = state.range(1) ? log_line : nullptr;
    ns_init();
    std::string path = "/tmp/ns_bench_" + std::to_string(getpid()) + ".sock";
    ns_unix_listen(path.c_str(), echo, nullptr);
    ns_conn_t *c = ns_unix_create(path.c_str(), 1000, 0, count, nullptr);
    ns_connect(c);
    for (int i = 0; i < 100 && !(c->flags & NS_F_CONNECTED); i++) ns_poll();
    std::string msg(size, 'x');
    received = 0;
    for (auto _ : state) {
        uint64_t want = received + size;
        ns_send(c, msg.data(), (uint32_t)size);
        while (received < want) ns_poll();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)size);
    ns_free();
    ns_on_log = nullptr;
    unlink(path.c_str());
}

}  // namespace

// Args: message size, log hook set (1) or not (0).
BENCHMARK(BM_PingPong)->Args({64, 0})->Args({4096, 0})->Args({65536, 0})->Args({64, 1});
