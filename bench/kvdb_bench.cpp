// Sync of 100000 dirty values, shaped like the framework's values records (22 bytes
// plus a short payload), with and without the log, and with the dirty records
// adjacent (one run) or every other one (one run each).
#include "drv/drv_values.h"
#include "drv/kvdb.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The number of records changed before each timed sync or save.
constexpr int dirty_values = 100000;

// Bytes this process handed to write calls so far.
int64_t written_bytes() {
    // The wchar field counts the bytes passed to write system calls, whether or not they have
    // reached the disk yet. Where the file cannot be opened, this returns 0 and the byte counters
    // read 0.
    FILE *f = fopen("/proc/self/io", "r");
    if (!f) return 0;
    char line[128];
    long long v = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "wchar: %lld", &v) == 1) break;
    fclose(f);
    return v;
}

void BM_SyncDirtyValues(benchmark::State &state) {
    int wal_on = int(state.range(0));
    int stride = int(state.range(1));
    // mkdtemp fills in the XXXXXX in place, so tmpl afterwards names the directory that is removed
    // at the end.
    char tmpl[] = "/tmp/kvdb_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
    std::string path = std::string(tmpl) + "/values.kvdb";
    kvdb_t db;
    kvdb_open(&db, path.c_str(), wal_on);
    std::string key;
    // A 22-byte record plus a 16-byte payload. The first 8 bytes are overwritten with the tick on
    // every set, so each set changes the value.
    char record[22 + 16] = "";
    auto set_all = [&](int step, int64_t tick) {
        // With step 1, every key from 0 to dirty_values * stride is set. With step 2 and stride 2,
        // the keys are 0, 2, 4 … 199998: 100000 records, each apart from the next.
        for (int i = 0; i < dirty_values * stride; i += step) {
            key = "plc1.area" + std::to_string(i % 100) + ".value" + std::to_string(i);
            memcpy(record, &tick, sizeof tick);
            memcpy(kvdb_set(&db, key.c_str(), nullptr, sizeof record), record, sizeof record);
        }
    };
    // The first sync writes every key, so the timed syncs write only the records changed since.
    set_all(1, 0);
    kvdb_sync(&db);
    int64_t bytes = 0, tick = 0;
    for (auto _ : state) {
        // Setting the records and reading the counter are left out of the timing; only kvdb_sync
        // is timed.
        state.PauseTiming();
        set_all(stride, ++tick);
        int64_t before = written_bytes();
        state.ResumeTiming();
        if (kvdb_sync(&db) != 0) state.SkipWithError("sync failed");
        state.PauseTiming();
        bytes += written_bytes() - before;
        state.ResumeTiming();
    }
    state.counters["bytes_per_sync"] = benchmark::Counter(double(bytes) / double(state.iterations()));
    state.counters["file_bytes"] = double(db.length);
    kvdb_close(&db);
    std::filesystem::remove_all(tmpl);
}

BENCHMARK(BM_SyncDirtyValues)
    ->ArgNames({"wal", "stride"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond);

// The framework's save of 100000 variables that all changed, log on.
void BM_SaveDirtyValues(benchmark::State &state) {
    char tmpl[] = "/tmp/kvdb_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
    std::string path = std::string(tmpl) + "/values.kvdb";
    kvdb_open(&drv_values, path.c_str(), 1);
    // vars[i].name points into these strings, so they must outlive the saves.
    std::vector<std::string> names(dirty_values);
    std::vector<drv_var_t> vars(dirty_values);
    char payload[] = R"({"unit":"kWh"})";
    for (int i = 0; i < dirty_values; i++) {
        names[i] = "plc1.area" + std::to_string(i % 100) + ".value" + std::to_string(i);
        vars[i].name = names[i].c_str();
        // Every tenth variable carries the payload, whose length leaves out the terminating NUL:
        // 14 bytes.
        vars[i].payload = i % 10 ? nullptr : payload;
        vars[i].payload_len = i % 10 ? 0 : uint32_t(sizeof payload - 1);
    }
    drv_vars = vars.data();
    drv_vars_count = uint32_t(vars.size());
    int64_t bytes = 0, tick = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++tick;
        for (drv_var_t &v : vars) {
            v.time = tick;
            v.value = double(tick);
            v.state |= DRV_STATE_DIRTY | DRV_STATE_HAS_VALUE;
        }
        // Every variable is flagged dirty and the pending count is set to all of them, so each
        // save writes 100000 changes.
        drv_need_save = dirty_values;
        int64_t before = written_bytes();
        state.ResumeTiming();
        drv_save_values();
        state.PauseTiming();
        bytes += written_bytes() - before;
        state.ResumeTiming();
    }
    state.counters["bytes_per_save"] = benchmark::Counter(double(bytes) / double(state.iterations()));
    // The globals are cleared before the vectors they point into are freed on return.
    drv_vars = nullptr;
    drv_vars_count = 0;
    kvdb_close(&drv_values);
    std::filesystem::remove_all(tmpl);
}

BENCHMARK(BM_SaveDirtyValues)->Unit(benchmark::kMillisecond);

}  // namespace
