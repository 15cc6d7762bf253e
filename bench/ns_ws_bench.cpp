// WebSocket echo round trips on one core: our client against our server (masked, as from a
// remote peer) and against a python3-websockets echo server pinned to the same core, plus the
// unmasking of a large payload and the joining of a message sent in 1-byte fragments.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "net/ns_http_ws.h"

namespace {

uint64_t received;

int echo(ns_http_conn_t *hc, int ev, void *data, void *) {
    if (ev == NS_HTTP_EV_WS_MESSAGE) {
        ns_http_ws_t *ws = (ns_http_ws_t *)data;
        ns_http_ws_send(hc, ws->msg_opcode, ws->message, ws->message_len);
    }
    return 0;
}

int count(ns_http_conn_t *, int ev, void *, void *) {
    if (ev == NS_HTTP_EV_WS_MESSAGE) received++;
    return 0;
}

void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Starts the python echo server (inheriting the pinning); returns its port, 0 on failure.
uint16_t start_python(pid_t &pid) {
    int p[2];
    if (pipe(p)) return 0;
    pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        std::string dir = __FILE__;
        std::string script = dir.substr(0, dir.rfind('/')) + "/../tests/unit/data/ns_ws_peer.py";
        execl("/usr/bin/python3", "python3", script.c_str(), "echo", "127.0.0.2", (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    char buf[16] = {};
    ssize_t n = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    return n > 0 ? (uint16_t)atoi(buf) : 0;
}

void run_echo(benchmark::State &state, const std::string &url) {
    ns_http_conn_t *c = ns_http_ws_connect(url.c_str(), 0, 10000, count, nullptr);
    for (int i = 0; i < 2000 && !(c->flags & NS_HTTP_F_UPGRADED); i++) ns_poll();
    if (!(c->flags & NS_HTTP_F_UPGRADED)) {
        state.SkipWithError("no upgrade");
        return;
    }
    std::string msg((size_t)state.range(0), 'x');
    received = 0;
    for (auto _ : state) {
        uint64_t want = received + 1;
        ns_http_ws_send_text(c, msg.data(), (uint32_t)msg.size());
        while (received < want) ns_poll();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)msg.size());
    ns_close(c->conn);
    ns_poll();
}

void init() {
    static bool done = false;
    if (done) return;
    done = true;
    pin_to_one_core();
    ns_param_allowed_ip = "127.0.0.1,127.0.0.2";
    ns_param_poll_interval = 10;
    ns_http_param_gzip_cache_enabled = 0;
    ns_http_init();
}

void BM_EchoOurServer(benchmark::State &state) {
    init();
    static uint16_t port = 0;
    if (!port) {
        port = 47000 + (uint16_t)(getpid() % 1000);
        ns_http_listen(port, 0, echo, nullptr);
    }
    run_echo(state, "ws://127.0.0.2:" + std::to_string(port) + "/");
}

void BM_EchoPythonServer(benchmark::State &state) {
    init();
    pid_t pid = -1;
    uint16_t port = start_python(pid);
    if (port) run_echo(state, "ws://127.0.0.2:" + std::to_string(port) + "/");
    else
        state.SkipWithError("python3-websockets server did not start");
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

void BM_Unmask(benchmark::State &state) {
    std::string buf((size_t)state.range(0), 'x');
    for (auto _ : state) {
        ns_http_ws_mask(buf.data(), buf.size(), 0x12345678, 0);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)buf.size());
}

int take(ns_http_conn_t *, char *, uint32_t len) {
    received++;
    return (int)len;
}

// One message in 1-byte masked fragments, parsed from a read buffer that holds all of it, as
// when a peer sends faster than the loop reads.
void BM_FragmentedMessage(benchmark::State &state) {
    std::string wire;
    for (int64_t i = 0; i < state.range(0); i++) {
        uint8_t h[14];
        uint32_t n = ns_http_ws_header(h, i ? 0 : 1, 1, 1, 0x37fa213d);
        if (i + 1 < state.range(0)) h[0] &= 0x7f;
        wire.append((char *)h, n);
        wire += (char)('x' ^ 0x37);
    }
    ns_conn_t c{};
    c.flags = NS_F_ACCEPTED;
    ns_http_ws_t ws{};
    ws.ping_text = "PING";
    ws.pong_text = "PONG";
    ws.handler = take;
    ns_http_conn_t hc{};
    hc.conn = &c;
    hc.ws = &ws;
    received = 0;
    for (auto _ : state) {
        ns_write_buffer(&c.rbuf, wire.data(), (int64_t)wire.size());
        while (c.rbuf.pos < c.rbuf.len) {
            int r = ns_http_ws_parse(&hc, c.rbuf.data + c.rbuf.pos, c.rbuf.len - c.rbuf.pos);
            if (r <= 0) break;
            ns_shift_buffer(&c.rbuf, (uint32_t)r);
        }
    }
    if (received != (uint64_t)state.iterations()) state.SkipWithError("message not delivered");
    state.SetBytesProcessed(state.iterations() * (int64_t)wire.size());
    ns_free_buffer(&c.rbuf);
}

}  // namespace

// Arg: message size.
BENCHMARK(BM_EchoOurServer)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_EchoPythonServer)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_Unmask)->Arg(65536);
// Arg: message size, one byte per fragment.
BENCHMARK(BM_FragmentedMessage)->Arg(16384)->Arg(65536)->Arg(1 << 20);
