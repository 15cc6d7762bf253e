// The alarm driver's own work on 10^4 alarms, without sockets: one "update" message that
// changes every linked core variable (each row flips its alarm), and the evaluation of one
// alarm alone.
#include "alert_table.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int ALARMS = 10000;

// 10^4 alarms of class 2 with acknowledgement, each over its own core variable, and one
// summary over all of them.
struct Table : AlertTable {
    Table() {
        std::vector<std::string> rows;
        for (int i = 0; i < ALARMS; i++)
            rows.push_back(R"([")" + ("a" + std::to_string(i)) + R"(","$)" + std::to_string(i) +
                           R"(","10",">",2,1,0,0])");
        rows.push_back(R"(["sum",{},{},{},{},{},0,1])");
        load(R"("name","signal","setpoint","condition","class","acknowledge","nodeid","type")", rows, R"(["n"])");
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
