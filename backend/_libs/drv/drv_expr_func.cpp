// Expression engine: the built-in function library.
#include "base/times.h"
#include "drv/drv_expr.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

double arg(expr_call_t *c, int i) { return expr_arg(c, i); }

// Beyond the float range the conversion is undefined; the hardware's answer is infinity.
float narrow(double x) {
    // 1e39 gives positive infinity and -1e39 negative infinity; NaN fails the comparison and
    // converts as NaN.
    if (std::fabs(x) > FLT_MAX) return x > 0 ? HUGE_VALF : -HUGE_VALF;
    return float(x);
}

// The low byte of each of the first `bytes` arguments, the first one least significant.
uint64_t low_bytes(expr_call_t *c, int bytes) {
    uint64_t u = 0;
    // Each argument goes through expr_to_u32 and keeps only its low byte, so arguments 0x01, 0x02
    // give 0x0201.
    for (int i = 0; i < bytes; i++) u |= uint64_t(expr_to_u32(arg(c, i)) & 255) << (8 * i);
    return u;
}

double as_float(expr_call_t *c) {
    // Four bytes, least significant first, are reinterpreted as a float through memcpy: 0, 0, 128,
    // 63 give 0x3F800000, which is 1.0.
    uint32_t u = uint32_t(low_bytes(c, 4));
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

double as_double(expr_call_t *c) {
    // Eight byte arguments form the bit pattern of a double in the same way.
    uint64_t u = low_bytes(c, 8);
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

// A later argument replaces the current one only when it compares better, so a NaN
// never replaces and a leading NaN stays.
template <bool Less>
double pick(expr_call_t *c) {
    // With no arguments the result is 0.
    if (c->argc == 0) return 0;
    double best = arg(c, 0);
    for (int i = 1; i < c->argc; i++) {
        double v = arg(c, i);
        if (Less ? v < best : v > best) best = v;
    }
    return best;
}

double status(expr_call_t *c) {
    // Gives the 1-based position of the last nonzero argument, or 0 when all are zero. status(0,
    // 4, 0) gives 2, and a NaN counts as nonzero.
    int last = 0;
    for (int i = 0; i < c->argc; i++)
        if (arg(c, i) != 0) last = i + 1;
    return last;
}

double choose(expr_call_t *c) {
    // Any nonzero condition, NaN included, picks the second argument.
    double cond = arg(c, 0), yes = arg(c, 1), no = arg(c, 2);
    return cond != 0 ? yes : no;
}

double bit(expr_call_t *c) {
    // Only bits 0 to 31 can be read, and a count masked to 32 or more gives 0. Negative values
    // wrap through expr_to_u64, so bit(-1, 31) is 1.
    uint64_t v = expr_to_u64(arg(c, 0));
    uint32_t n = expr_to_u32(arg(c, 1)) & 255;
    return n >= 32 ? 0 : double(v >> n & 1);
}

double round2(expr_call_t *c) {
    // round2(3.14159, 2) scales by 100, rounds 314.159 to 314 and gives 3.14; a negative digit
    // count rounds to tens and above.
    double x = arg(c, 0), p = pow(10, arg(c, 1));
    return round(x * p) / p;
}

time_date_t local_date(expr_call_t *c) {
    time_date_t d;
    // The first argument is read as an unsigned 32-bit seconds count and split into date fields by
    // time_time.
    time_time(expr_to_u32(arg(c, 0)), &d);
    return d;
}

}  // namespace

// In each row, the fifth field matches the number of arguments the function reads, with -1 for the
// variadic ones. The last field is 1 only for the time-dependent rows.
#define MATH1(f)                                                                   \
    {                                                                              \
#f, [](expr_call_t * c) { return double(f(arg(c, 0))); }, nullptr, 0, 1, 0 \
    }
// The first argument is read into a before the call, which fixes the order in which the two
// arguments are taken.
#define MATH2(f)                                                                           \
    {                                                                                      \
#f, [](expr_call_t *c) { double a = arg(c, 0); return f(a, arg(c, 1)); }, nullptr, 0, 2, 0 \
    }
// Each DATE row converts the first argument afresh and returns one field of the result.
#define DATE(name, field)                                                                    \
    {                                                                                        \
#name, [](expr_call_t * c) { return double(local_date(c).field); }, nullptr, 0, 1, 1 \
    }
// Works on the argument's unsigned 32-bit view: hi16(0x1234) gives 0x12 and lo16 gives 0x34, while
// hi32(0x12345678) gives 0x1234 and lo32 gives 0x5678.
#define BITS(name, expr)                                                                                  \
    {                                                                                                     \
#name, [](expr_call_t *c) { uint32_t u = expr_to_u32(arg(c, 0)); return double(expr); }, nullptr, 0, 1, 0 \
    }

// Sorted by name: the compiler bisects this table.
const expr_func_t expr_user_funcs[] = {
    {"abs", [](expr_call_t *c) { return fabs(arg(c, 0)); }, nullptr, 0, 1, 0},
    MATH1(acos),
    MATH1(acosh),
    MATH1(asin),
    MATH1(asinh),
    MATH1(atan),
    MATH2(atan2),
    MATH1(atanh),
    {"bit", bit, nullptr, 0, 2, 0},
    {"bool", [](expr_call_t *c) { return arg(c, 0) == 0 ? 0.0 : 1.0; }, nullptr, 0, 1, 0},
    MATH1(cbrt),
    MATH1(ceil),
    MATH1(cos),
    MATH1(cosh),
    {"double", as_double, nullptr, 0, 8, 0},
    MATH1(exp),
    {"float", as_float, nullptr, 0, 4, 0},
    MATH1(floor),
    BITS(hi16, u >> 8 & 255),
    BITS(hi32, u >> 16 & 65535),
    DATE(hour, hour),
    MATH2(hypot),
    {"if", choose, nullptr, 0, 3, 0},
    {"iif", choose, nullptr, 0, 3, 0},
    BITS(lo16, u & 255),
    BITS(lo32, u & 65535),
    // Single precision on purpose: stored scalings were tuned against it.
    {"log", [](expr_call_t *c) { return double(logf(narrow(arg(c, 0)))); }, nullptr, 0, 1, 0},
    MATH1(log10),
    {"max", pick<false>, nullptr, 0, -1, 0},
    DATE(mday, day),
    {"min", pick<true>, nullptr, 0, -1, 0},
    DATE(minute, minute),
    DATE(month, month),
    MATH2(pow),
    MATH1(round),
    {"round2", round2, nullptr, 0, 2, 0},
    DATE(second, second),
    MATH1(sin),
    MATH1(sinh),
    MATH1(sqrt),
    {"status", status, nullptr, 0, -1, 0},
    MATH1(tan),
    MATH1(tanh),
    {"timestamp", [](expr_call_t *) { return double(uint32_t(time_s())); }, nullptr, 0, 0, 1},
    {"uptime", [](expr_call_t *) { return double(time_uptime() / 1000); }, nullptr, 0, 0, 1},
    DATE(wday, weekday),
    DATE(yday, yday),
    DATE(year, year),
    {"zone", [](expr_call_t *) { return double(time_zone_offset()); }, nullptr, 0, 0, 1},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};
