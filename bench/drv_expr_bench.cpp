// Evaluations per second of compiled expressions, the way drivers scale values:
// compiled once at load, evaluated on every poll through the accessors.
#include "drv/drv_expr.h"

#include <benchmark/benchmark.h>

namespace {

double values[8] = {0, 123.4, -7, 1, 2, 3, 4, 5};

double value_error_fn(int32_t id, int *err) {
    *err = 0;
    return values[id & 7];
}
double value_fn(int32_t id) { return values[id & 7]; }

void run(benchmark::State &state, const char *text) {
    drv_expr_t e{};
    drv_parse_expr(text, &e);
    int err = 0;
    double sum = 0;
    for (auto _ : state) {
        values[1] += 0.5;  // a new reading each time, so nothing is hoisted
        sum += drv_get_expr_value(&e, value_error_fn, value_fn, value_fn, value_fn, &err);
    }
    benchmark::DoNotOptimize(sum);
    if (drv_expr_kind(&e) != DRV_EXPR_EXPR || err) state.SkipWithError("not a compiled expression");
    drv_free_expr(&e);
    state.SetItemsProcessed(state.iterations());
}

void BM_Scaling(benchmark::State &state) { run(state, "$1 * 0.1 + 4.5"); }
void BM_ScalingWithCall(benchmark::State &state) { run(state, "round2($1 * 0.1 + 4.5, 2)"); }
void BM_ClampAndBits(benchmark::State &state) { run(state, "max(0, min(100, $1 * 0.25 - 10)) + bit(lo32($2), 3)"); }
void BM_Macro(benchmark::State &state) { run(state, "$(lin, $1 * $2 + $3), lin($1, 0.1, 4.5)"); }
void BM_DirectReference(benchmark::State &state) {
    drv_expr_t e{};
    drv_parse_expr("$1", &e);
    int err = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(drv_get_expr_value(&e, value_error_fn, value_fn, value_fn, value_fn, &err));
    state.SetItemsProcessed(state.iterations());
}

// What compiling costs, for comparison: evaluating must never pay it.
void BM_CompileScalingWithCall(benchmark::State &state) {
    for (auto _ : state) {
        drv_expr_t e{};
        drv_parse_expr("round2($1 * 0.1 + 4.5, 2)", &e);
        drv_free_expr(&e);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Scaling);
BENCHMARK(BM_ScalingWithCall);
BENCHMARK(BM_ClampAndBits);
BENCHMARK(BM_Macro);
BENCHMARK(BM_DirectReference);
BENCHMARK(BM_CompileScalingWithCall);
