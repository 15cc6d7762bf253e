// Changes delivered to "update" subscribers: a table of 1000 variables that all change every
// poll pass, sent to 1 or 10 subscribers on UNIX socket connections, all ends on one thread
// (the clients' parsing of every message is part of the figure).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "drv/drv.h"

namespace {

constexpr int VARS = 1000;
uint64_t delivered;

void count_data(ns_rpc_subscription_t *sub, void *) {
    if (sub->data) delivered++;
}

struct Rig {
    std::string dir = "/tmp/drv_update_bench_" + std::to_string(getpid());
    std::string sock = dir + "/s", vars = dir + "/vars.json";
    std::vector<ns_rpc_t *> clients;

    Rig(int subscribers, bool all) {
        mkdir(dir.c_str(), 0700);
        std::ofstream file(vars);
        file << "{\"signature\":\"B\",\"keys\":{\"vars\":[\"name\",\"round\"]},\"rows\":{\"vars\":[";
        for (int i = 0; i < VARS; i++) file << (i ? "," : "") << "[\"device.register_" << i << "\",2]";
        file << "]}}";
        file.close();
        ns_rpc_init();
        drv_param_vars_file = vars.c_str();
        drv_update_init();
        drv_load_vars();
        ns_rpc_bnry_unix_listen(sock.c_str(), nullptr, nullptr);
        // Subscribers to all variables share one text; "vars" ranges make each build its own.
        std::string options =
            all ? "{\"no_initial\":1}" : "{\"no_initial\":1,\"vars\":[[0," + std::to_string(VARS) + "]]}";
        for (int i = 0; i < subscribers; i++)
            clients.push_back(ns_rpc_bnry_unix_connect(sock.c_str(), 10000, nullptr, nullptr));
        for (int i = 0; i < 2000 && !all_connected(); i++) ns_poll();
        for (ns_rpc_t *c : clients)
            ns_rpc_subscribe(c, "update", nullptr, options.c_str(), int(options.size()), count_data, nullptr);
        for (int i = 0; i < 2000 && ns_rpc_subscription_count("update") < subscribers; i++) ns_poll();
        delivered = 0;
    }
    bool all_connected() const {
        for (ns_rpc_t *c : clients)
            if (!c || !(c->flags & NS_RPC_F_CONNECTED)) return false;
        return true;
    }
    ~Rig() {
        unload_vars();
        drv_free_vars();
        drv_update_free();
        ns_rpc_free();
        drv_param_vars_file = nullptr;
        unlink(vars.c_str());
        unlink(sock.c_str());
        rmdir(dir.c_str());
    }
};

// range(0): subscribers; range(1): 1 = all variables, 0 = by a "vars" range.
void BM_UpdateChanges(benchmark::State &state) {
    const int subscribers = int(state.range(0));
    Rig rig(subscribers, state.range(1) != 0);
    if (ns_rpc_subscription_count("update") < subscribers) {
        state.SkipWithError("subscribers did not subscribe");
        return;
    }
    int64_t time = 1000;
    double value = 0;
    for (auto _ : state) {
        time++;
        value += 0.25;
        for (int i = 0; i < VARS; i++) drv_change_value_and_push(i, time, value + i);
        uint64_t want = delivered + uint64_t(subscribers);
        drv_update_pass();
        while (delivered < want) ns_poll();
    }
    state.counters["changes/s"] =
        benchmark::Counter(double(state.iterations() * VARS * subscribers), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_UpdateChanges)->Args({1, 1})->Args({10, 1})->Args({10, 0})->Unit(benchmark::kMillisecond);

}  // namespace
