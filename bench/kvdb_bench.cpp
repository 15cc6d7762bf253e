// Sync of 100000 dirty values, shaped like the framework's values records (22 bytes
// plus a short payload), with and without the log, and with the dirty records
// adjacent (one run) or every other one (one run each).
#include "kvdb.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr int dirty_values = 100000;

// Bytes this process handed to write calls so far.
int64_t written_bytes()
{
    FILE *f = fopen("/proc/self/io", "r");
    if (!f) return 0;
    char line[128];
    long long v = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "wchar: %lld", &v) == 1) break;
    fclose(f);
    return v;
}

void BM_SyncDirtyValues(benchmark::State &state)
{
    int wal_on = int(state.range(0));
    int stride = int(state.range(1));
    char tmpl[] = "/tmp/kvdb_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
    std::string path = std::string(tmpl) + "/values.kvdb";
    kvdb_t db;
    kvdb_open(&db, path.c_str(), wal_on);
    std::string key;
    char record[22 + 16] = "";
    auto set_all = [&](int step, int64_t tick) {
        for (int i = 0; i < dirty_values * stride; i += step) {
            key = "plc1.area" + std::to_string(i % 100) + ".value" + std::to_string(i);
            memcpy(record, &tick, sizeof tick);
            memcpy(kvdb_set(&db, key.c_str(), nullptr, sizeof record), record, sizeof record);
        }
    };
    set_all(1, 0);
    kvdb_sync(&db);
    int64_t bytes = 0, tick = 0;
    for (auto _ : state) {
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

} // namespace
