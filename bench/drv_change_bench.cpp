// Change detection and queueing over a table of 10^6 variables: the path every value of
// every driver takes. A pass reports one value per variable, then the queue is emptied
// as the poll pass does.
#include "drv/drv.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const uint32_t VARS = 1000000;

struct Table {
    std::vector<std::string> names;
    Table(unsigned round) : names(VARS) {
        drv_vars = static_cast<drv_var_t *>(calloc(VARS, sizeof(drv_var_t)));
        drv_vars_count = VARS;
        for (uint32_t i = 0; i < VARS; i++) {
            names[i] = "var" + std::to_string(i);
            drv_vars[i].name = names[i].c_str();
            drv_vars[i].flags = uint8_t(round << DRV_VAR_ROUND_SHIFT);
            drv_change_value_and_push(int(i), 1, double(i));  // every variable has a time and value
        }
        drv_changes_clear();
    }
    ~Table() {
        drv_changes_clear();
        free(drv_vars);
        drv_vars = nullptr;
        drv_vars_count = 0;
    }
};

// step: how the reported value moves at each pass; a step below the variable's
// digits makes every report a non-change.
void run(benchmark::State &state, unsigned round, double step, bool push) {
    Table table(round);
    double value = 0;
    uint64_t changes = 0;
    for (auto _ : state) {
        value += step;
        for (uint32_t i = 0; i < VARS; i++)
            changes +=
                push ? drv_change_value_and_push(int(i), 1000, value + i) : drv_change_value(int(i), 1000, value + i);
        drv_changes_clear();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * VARS);
    state.counters["changed"] = double(changes) / double(state.iterations() * VARS);
}

void BM_ChangeAndPushExact(benchmark::State &s) { run(s, 24, 1.0, true); }
void BM_ChangeAndPushRounded(benchmark::State &s) { run(s, 2, 0.5, true); }
void BM_UnchangedBelowDigits(benchmark::State &s) { run(s, 2, 1e-5, true); }
void BM_ChangeWithoutPush(benchmark::State &s) { run(s, 24, 1.0, false); }

BENCHMARK(BM_ChangeAndPushExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeAndPushRounded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedBelowDigits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeWithoutPush)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The due test a driver runs for every variable at every pass: 10^4 cron schedules that are
// armed and not yet due, as between two instants.
void BM_CronNotDue(benchmark::State &state) {
    std::vector<int64_t> next(10000, 0);
    for (int64_t &n : next) drv_is_time(0, "0 0 0 1 1 *", &n);  // arms: next new year
    for (auto _ : state)
        for (int64_t &n : next) benchmark::DoNotOptimize(drv_is_time(0, "0 0 0 1 1 *", &n));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(next.size()));
}

}  // namespace

BENCHMARK(BM_CronNotDue)->Unit(benchmark::kMillisecond);
