#include "base/index.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Request keys as the drivers build them: scattered, with some repeats.
std::vector<int64_t> random_keys(int64_t n) {
    std::mt19937_64 rng(7);
    std::vector<int64_t> keys(static_cast<size_t>(n));
    for (auto &k : keys) k = int64_t(rng() % uint64_t(n * 4));
    return keys;
}

void fill(index_t *ix, const std::vector<int64_t> &keys) {
    for (int64_t k : keys) index_add_int64_t(ix, k, k);
}

// Additions plus the one sort the first lookup pays for; the second argument
// is the payload size (20 takes the sort for uncommon entry sizes).
void BM_index_build(benchmark::State &state) {
    auto keys = random_keys(state.range(0));
    char payload[64] = {};
    for (auto _ : state) {
        index_t ix;
        index_init(&ix, uint32_t(state.range(1)), 0);
        for (int64_t k : keys) index_add(&ix, k, payload);
        benchmark::DoNotOptimize(index_first(&ix, keys[0]));
        index_free(&ix);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_index_build)->ArgsProduct({{100000, 1000000}, {8, 20}})->Unit(benchmark::kMillisecond);

// Keys added already in order: the sort is a single check pass.
void BM_index_build_ordered(benchmark::State &state) {
    std::vector<int64_t> keys(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < keys.size(); i++) keys[i] = int64_t(i);
    for (auto _ : state) {
        index_t ix;
        index_init(&ix, sizeof(int64_t), 0);
        fill(&ix, keys);
        benchmark::DoNotOptimize(index_first(&ix, 0));
        index_free(&ix);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_index_build_ordered)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Lookups of present keys in random order: second argument 0 asks for the run
// of equal keys (index_range), 1 for the first payload (index_first_item).
void BM_index_lookup(benchmark::State &state) {
    auto keys = random_keys(state.range(0));
    index_t ix;
    index_init(&ix, sizeof(int64_t), 0);
    fill(&ix, keys);
    index_sort(&ix);
    std::mt19937_64 rng(11);
    std::vector<int64_t> probes(4096);
    for (auto &p : probes) p = keys[rng() % keys.size()];
    size_t i = 0;
    int64_t first, last;
    for (auto _ : state) {
        int64_t key = probes[i++ & 4095];
        if (state.range(1)) benchmark::DoNotOptimize(index_first_item(&ix, key));
        else
            benchmark::DoNotOptimize(index_range(&ix, key, &first, &last));
    }
    state.SetItemsProcessed(state.iterations());
    index_free(&ix);
}
BENCHMARK(BM_index_lookup)->ArgsProduct({{100000, 1000000}, {0, 1}});

}  // namespace
