// The alarm driver's own work on 10^4 alarms, without sockets: one "update" message that
// changes every linked core variable (each row flips its alarm), and the evaluation of one
// alarm alone.
#include "drv_alert.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int ALARMS = 10000;

struct Table {
    std::string dir = std::filesystem::temp_directory_path() / ("drv_alert_bench_" + std::to_string(getpid()));
    std::string path = dir + "/vars.json";

    Table() {
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/services.json") << R"([{"name": "core", "unix_socket": "none.us", "enabled": 0}])";
        service_load((dir + "/services.json").c_str());
        alert_setup();
        cb_drv_init();
        std::string text =
            R"({"signature":"S","keys":{"vars":["name","signal","setpoint","condition","class","acknowledge","nodeid","type"],"nodes":["name"]},"rows":{"vars":[)";
        for (int i = 0; i < ALARMS; i++)
            text += (i ? "," : "") + std::string(R"([")") + "a" + std::to_string(i) + R"(","$)" + std::to_string(i) +
                    R"(","10",">",2,1,0,0])";
        text += R"(,["sum",{},{},{},{},{},0,1]],"nodes":[["n"]]}})";
        std::ofstream(path) << text;
        drv_param_vars_file = path.c_str();
        drv_load_vars();
    }
    ~Table() {
        unload_vars();
        drv_free_vars();
        drv_changes_clear();
        cb_drv_free();
        service_unload();
        std::filesystem::remove_all(dir);
    }
};

// An "update" of every linked variable with one value, as the core sends it.
std::string update_text(double value) {
    std::string text = R"({"sn":)" + std::to_string(drv_sn) + R"(,"time":1700000000000,"changes":[)";
    for (int i = 0; i < ALARMS; i++) text += (i ? ",[" : "[") + std::to_string(i) + ",0," + std::to_string(value) + "]";
    return text + "]}";
}

void BM_UpdateFlipsEveryAlarm(benchmark::State &state) {
    Table t;
    std::string texts[2] = {update_text(20), update_text(0)};
    int k = 0;
    for (auto _ : state) {
        std::string text = texts[k++ & 1];
        json_tok_t *data = json_read(text.data(), int(text.size()));
        alert_apply_update(data);
        json_free(data);
        cb_drv_loop();  // the summary over all of them
        drv_changes_clear();
    }
    state.counters["transitions/s"] =
        benchmark::Counter(double(state.iterations()) * ALARMS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateFlipsEveryAlarm)->Unit(benchmark::kMillisecond);

// The condition evaluation alone: one alarm's expressions and condition, no transition.
void BM_EvaluateOneAlarm(benchmark::State &state) {
    Table t;
    std::string text = update_text(5);
    json_tok_t *data = json_read(text.data(), int(text.size()));
    alert_apply_update(data);
    json_free(data);
    int i = 0;
    for (auto _ : state) {
        refresh_var(i);
        i = (i + 1) % ALARMS;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateOneAlarm);

}  // namespace
