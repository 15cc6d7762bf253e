#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/logger.h"

// Cost of one stamped line written to a file, echo off: the path every daemon's channels take.
static void BM_LoggerLine(benchmark::State &state) {
    char tmpl[] = "/tmp/logger_bench_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    logger_t *l = logger_init();
    l->title = "bench";
    l->dir = dir.c_str();
    l->maxsize = 1 << 20;
    l->maxfiles = 2;
    l->flags &= ~(LOGGER_PRINT_MASK | LOGGER_ECHO);
    int i = 0;
    for (auto _ : state) logger(l, " APP | value %d changed to %s", i++, "running");
    logger_free(l);
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLine);

// Reading a stamp back, as the log viewer does for every line.
static void BM_LoggerStrToTime(benchmark::State &state) {
    const char *line = "Mar 05 17:04:09.250  APP | value 1 changed";
    for (auto _ : state) benchmark::DoNotOptimize(logger_strtotime(line));
}
BENCHMARK(BM_LoggerStrToTime);
