// The Modbus driver polling 10^4 holding registers every 100 ms from a Modbus TCP device on
// loopback, served in the same event loop: requests and values per second, registers per
// request (merging should keep it near the 125-register limit) and the share of one CPU the
// driver and the device take together.
#include "modbus/drv_mb.h"

#include "base/hton.h"
#include "base/times.h"
#include "modbus/ns_mbtcp.h"
#include "net/ns.h"
#include "ns_test_util.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

const int VARS = 10000;

// Answers every read with zeros of the asked length.
int device(ns_mbtcp_t *ctx, int event, void *data, void *) {
    // Only complete frames get an answer; every other event is ignored.
    if (event != NS_MBTCP_EV_FRAME) return 0;
    const ns_mbtcp_frame_t *q = (const ns_mbtcp_frame_t *)data;
    uint8_t out[252] = {};
    // The register count is bytes 2–3 of the request data. The answer is a byte count followed by
    // that many zero bytes, so its length adds 3 for unit, function and byte count. For example,
    // 125 registers give out[0] = 250 and a length of 253.
    uint16_t count = ntohsb(q->data + 2);
    out[0] = (uint8_t)(2 * count);
    ns_mbtcp_frame_t a = {q->transaction, 0, (uint16_t)(3 + 2 * count), q->unit, q->function, out};
    ns_mbtcp_send(ctx, &a);
    return 0;
}

// This is user plus system time of the whole process, so the driver and the device, which share
// the thread, are counted together.
double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Poll10kRegisters(benchmark::State &state) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("drv_mb_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string file = (dir / "vars.json").string();
    ns_param_poll_interval = 5;
    ns_init();
    drv_mb_setup(DRV_MB_TCP);
    drv_mb_init();
    // The hooks must be in place before drv_load_vars, which calls them while building the table.
    drv_on_upload_node = drv_mb_upload_node;
    drv_on_upload_var = drv_mb_upload_var;
    drv_on_after_upload = drv_mb_after_upload;
    drv_on_before_unload = drv_mb_before_unload;
    uint16_t port = free_port();
    // The device listens first because the node row written below needs its port.
    ns_mbtcp_listen(port, device, nullptr);
    {
        std::ofstream f(file);
        f << R"({"keys":{"nodes":["host","port","timeout"],"vars":["name","period"]},"rows":{"nodes":[["127.0.0.1",)"
          << port << R"(,1000]],"vars":[)";
        for (int i = 0; i < VARS; i++) f << (i ? "," : "") << "[\"v" << i << "\",100]";
        f << "]}}";
    }
    drv_param_vars_file = file.c_str();
    drv_load_vars();
    for (auto _ : state) {
        uint64_t requests = drv_mb_total_requests, values = drv_mb_total_affected_vars,
                 regs = drv_mb_total_affected_regs;
        double cpu = cpu_seconds();
        int64_t start = time_clock(), end = start + 2000;
        while (time_clock() < end) {
            // The driver reads its schedule from drv_clk, so it is set to the current time before
            // each turn, or the 100 ms periods would never come due.
            drv_clk = time_clock();
            drv_mb_loop();
            ns_poll();
            // Nothing consumes the change queue here, so it is emptied each turn.
            drv_changes_clear();
        }
        double seconds = (double)(time_clock() - start) / 1000;
        requests = drv_mb_total_requests - requests;
        state.counters["requests/s"] = (double)requests / seconds;
        state.counters["values/s"] = (double)(drv_mb_total_affected_vars - values) / seconds;
        // If no request was sent in the window, the figure is 0 rather than a division by zero.
        state.counters["regs/request"] = requests ? (double)(drv_mb_total_affected_regs - regs) / (double)requests : 0;
        state.counters["cpu_share"] = (cpu_seconds() - cpu) / seconds;
    }
    unload_vars();
    drv_free_vars();
    drv_mb_free();
    ns_free();
    std::filesystem::remove_all(dir);
}
// There is a single iteration: one window of about 2000 clock units, turned into seconds by
// dividing by 1000.
BENCHMARK(BM_Poll10kRegisters)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
