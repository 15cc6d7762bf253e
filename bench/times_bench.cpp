#include "base/times.h"

#include <benchmark/benchmark.h>

// The corrected clock is read for every variable change and log line.
static void BM_time_ms(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(time_ms());
}
BENCHMARK(BM_time_ms);

static void BM_time_ms_real(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(time_ms_real());
}
BENCHMARK(BM_time_ms_real);

static void BM_time_to_str(benchmark::State &state) {
    char buf[64];
    int64_t t = 1704164645123;
    for (auto _ : state) benchmark::DoNotOptimize(time_to_str(buf, sizeof buf, t++, nullptr));
}
BENCHMARK(BM_time_to_str);
