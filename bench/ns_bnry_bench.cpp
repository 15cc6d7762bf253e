// Binary-frame round trips between two connections over a UNIX socket, both ends on one thread:
// the path every message between daemons takes. For scale, the same run reports
// redis-benchmark's PING on loopback when redis is installed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "net/ns_bnry.h"
#include "ns_test_util.h"

namespace {

uint64_t received;  // client side: bytes for pings, frames for requests
ns_conn_t *client_conn;

int echo(ns_bnry_conn_t *b, int ev, void *data, void *) {
    if (ev == NS_BNRY_EV_DATA) ns_bnry_send(b, ((ns_data_t *)data)->data, ((ns_data_t *)data)->len);
    return 0;
}

int count_frames(ns_bnry_conn_t *, int ev, void *, void *) {
    if (ev == NS_BNRY_EV_DATA) received++;
    return 0;
}

// Pongs never reach a client's owner; count the bytes the loop reads for it instead.
void count_bytes(ns_conn_t *c, const char *, uint32_t n) {
    if (c == client_conn) received += n;
}

void log_line(const char *) {}

struct Pair {
    std::string path = "/tmp/ns_bnry_bench_" + std::to_string(getpid()) + ".sock";
    ns_bnry_conn_t *client;

    explicit Pair(bool log) {
        ns_bnry_on_log = log ? log_line : nullptr;
        ns_bnry_init();
        ns_bnry_unix_listen(path.c_str(), echo, nullptr);
        client = ns_bnry_unix_connect(path.c_str(), 10000, 0, count_frames, nullptr);
        client_conn = client->conn;
        for (int i = 0; i < 100 && !(client->conn->flags & NS_F_CONNECTED); i++) ns_poll();
        received = 0;
    }
    ~Pair() {
        ns_bnry_free();
        ns_bnry_on_log = nullptr;
        ns_on_recv = nullptr;
        unlink(path.c_str());
    }
};

void BM_BnryPingPong(benchmark::State &state) {
    Pair p(false);
    ns_on_recv = count_bytes;
    static const char ping[8] = {'B', 'N', 'R', 'Y', 0, 0, 0, 0};
    for (auto _ : state) {
        uint64_t want = received + sizeof ping;
        ns_send(p.client->conn, ping, sizeof ping);
        while (received < want) ns_poll();
    }
    state.counters["msg/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_BnryRequestAnswer(benchmark::State &state) {
    Pair p(state.range(1) != 0);
    std::string msg((size_t)state.range(0), 'x');
    for (auto _ : state) {
        uint64_t want = received + 1;
        ns_bnry_send(p.client, msg.data(), (uint32_t)msg.size());
        while (received < want) ns_poll();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)msg.size() * 2);
    state.counters["msg/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

bool installed(const char *prog) {
    std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// redis-benchmark -t ping -n 200000 -c 1 -q against a private redis-server on loopback.
void BM_RedisPingReference(benchmark::State &state) {
    if (!installed("redis-server") || !installed("redis-benchmark")) {
        state.SkipWithError("redis-server/redis-benchmark not installed");
        return;
    }
    const uint16_t port = (uint16_t)(20000 + getpid() % 20000);
    const std::string port_text = std::to_string(port);
    pid_t pid = fork();
    if (pid == 0) {
        execlp("redis-server", "redis-server", "--port", port_text.c_str(), "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", "--logfile", "/dev/null", (char *)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 200 && !loopback_accepts(port); i++) usleep(10000);
    for (auto _ : state) {
        std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + port_text + " -t ping -n 200000 -c 1 -q";
        FILE *f = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        // -q redraws its progress with carriage returns: keep only the final figures.
        for (size_t pos = 0, end; pos < out.size(); pos = end + 1) {
            end = out.find_first_of("\r\n", pos);
            if (end == std::string::npos) end = out.size();
            std::string s = out.substr(pos, end - pos);
            if (s.find("requests per second") == std::string::npos) continue;
            fprintf(stderr, "redis-benchmark: %s\n", s.c_str());
            double rps = 0;
            if (sscanf(s.c_str(), "PING_INLINE: %lf", &rps) == 1) state.counters["inline msg/s"] = rps;
            if (sscanf(s.c_str(), "PING_MBULK: %lf", &rps) == 1) state.counters["mbulk msg/s"] = rps;
        }
        if (f) pclose(f);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace

BENCHMARK(BM_BnryPingPong);
// Args: payload size, log hook set (1) or not (0).
BENCHMARK(BM_BnryRequestAnswer)->Args({1024, 0})->Args({1024, 1})->Args({64, 0});
BENCHMARK(BM_RedisPingReference)->Iterations(1)->Unit(benchmark::kMillisecond);
