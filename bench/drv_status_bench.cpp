// A driver's "status" answer for a whole table of 10^5 variables over a UNIX socket: the
// client is a bare socket that only reads the frame, so the figure is the answer's writing and
// sending (the 64-bit times, the values at their digits, the names), not a client's parsing.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "drv/drv.h"

namespace {

constexpr int VARS = 100000;

struct Rig {
    std::string dir = "/tmp/drv_status_bench_" + std::to_string(getpid());
    std::string sock = dir + "/s", vars = dir + "/vars.json";
    int fd = -1;

    Rig() {
        mkdir(dir.c_str(), 0700);
        std::ofstream file(vars);
        file << "{\"signature\":\"B\",\"keys\":{\"vars\":[\"name\",\"round\"]},\"rows\":{\"vars\":[";
        for (int i = 0; i < VARS; i++) file << (i ? "," : "") << "[\"device.register_" << i << "\"," << i % 4 << "]";
        file << "]}}";
        file.close();
        ns_param_poll_interval = 5;
        ns_rpc_init();
        drv_methods_init();
        drv_param_vars_file = vars.c_str();
        drv_load_vars();
        // Values as a poll pass leaves them: integers, decimals, an error here and there.
        for (int i = 0; i < VARS; i++)
            drv_change_value_error(i, 1797197418928 + i, i % 3 ? i * 0.37 : i, i % 100 ? 0 : 4005);
        ns_rpc_bnry_unix_listen(sock.c_str(), nullptr, nullptr);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fd = -1;
    }
    ~Rig() {
        if (fd >= 0) close(fd);
        unload_vars();
        drv_free_vars();
        drv_methods_free();
        ns_rpc_free();
        drv_param_vars_file = nullptr;
        unlink(vars.c_str());
        unlink(sock.c_str());
        rmdir(dir.c_str());
    }

    // Sends one "status" and reads frames until one with a body arrived whole; its size, or 0
    // when nothing came within the bound.
    uint64_t status() {
        static const char body[] = R"({"jsonrpc":"2.0","id":"1","method":"status"})";
        char req[64] = "BNRY";
        uint32_t n = sizeof body - 1;
        unsigned char len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        memcpy(req + 4, len, 4);
        memcpy(req + 8, body, n);
        if (write(fd, req, 8 + n) != ssize_t(8 + n)) return 0;
        static std::vector<char> in;
        in.clear();
        static char chunk[1 << 16];
        for (int i = 0; i < 1000000; i++) {
            ns_poll();
            for (ssize_t r; (r = read(fd, chunk, sizeof chunk)) > 0;) in.insert(in.end(), chunk, chunk + r);
            while (in.size() >= 8) {
                const auto *h = reinterpret_cast<const unsigned char *>(in.data());
                uint32_t size = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
                if (size & 0x80000000u) {  // service command, no body
                    in.erase(in.begin(), in.begin() + 8);
                    continue;
                }
                if (in.size() < 8 + uint64_t(size)) break;
                if (size) return size;
                in.erase(in.begin(), in.begin() + 8);
            }
        }
        return 0;
    }
};

void BM_StatusAll(benchmark::State &state) {
    Rig rig;
    if (rig.fd < 0 || drv_vars_count != VARS) {
        state.SkipWithError("no table or no connection");
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = rig.status();
        if (!bytes) {
            state.SkipWithError("no answer");
            return;
        }
    }
    state.counters["bytes"] = double(bytes);
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations() * VARS), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_StatusAll)->Unit(benchmark::kMillisecond);

}  // namespace
