#include "modbus/modbus.h"

#include "base/regfmt.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string_view>

namespace {

// For each byte order, the wire position of the value's bytes from most to
// least significant. Every order is its own inverse, so one table serves both
// directions.
constexpr uint8_t wire_pos[4][4] = {{0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}, {3, 2, 1, 0}};
constexpr int ABCD = 0, CDAB = 1, BADC = 2, DCBA = 3;

uint32_t get32(const uint8_t *raw, int order) {
    uint32_t v = 0;
    for (uint8_t pos : wire_pos[order]) v = v << 8 | raw[pos];
    return v;
}

void set32(uint32_t v, uint8_t *raw, int order) {
    for (int i = 0; i < 4; i++) raw[wire_pos[order][i]] = uint8_t(v >> (24 - 8 * i));
}

// A whole number into T; false when T cannot hold it, with the value pinned to T's limits (NaN
// to 0): a double out of range has no defined conversion to an integer.
template <typename T>
bool to_int(double t, T *out) {
    constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    *out = std::isnan(t) ? 0 : t < double(lo) ? lo : t > double(hi) ? hi : T(t);
    return t >= double(lo) && t <= double(hi);
}

// Truncation that keeps a computed value's noise from costing a step: 0.7 / 0.1 is
// 6.999999999999999 and must serve 7, so a value this close to an integer is that integer.
double snap_trunc(double v) {
    const double r = std::round(v);
    return std::fabs(v - r) < std::max(1e-9, 1e-12 * std::fabs(v)) ? r : std::trunc(v);
}

// Doubles from here on round to infinity as single precision: FLT_MAX plus half its last step.
constexpr double FLOAT_LIMIT = 0x1.ffffffp+127;

bool narrow(double v, float *out) {
    *out = std::isnan(v) ? 0 : std::isinf(v) ? float(v) : float(std::clamp(v, double(-FLT_MAX), double(FLT_MAX)));
    return std::fabs(v) < FLOAT_LIMIT;
}

bool is_two_regs(int code) { return regfmt_regs(code) == 2; }

bool is_bit(int code) { return code >= MODBUS_BIT0 && code < MODBUS_BIT0 + 16; }

}  // namespace

void modbus_set_int16(int32_t value, uint8_t *raw) { modbus_set_uint16(uint32_t(value), raw); }

void modbus_set_uint16(uint32_t value, uint8_t *raw) {
    raw[0] = uint8_t(value >> 8);
    raw[1] = uint8_t(value);
}

#define MODBUS_ORDER(suffix, order)                                                                          \
    float modbus_get_float_##suffix(const uint8_t *raw) { return std::bit_cast<float>(get32(raw, order)); }  \
    int32_t modbus_get_int32_##suffix(const uint8_t *raw) { return int32_t(get32(raw, order)); }             \
    uint32_t modbus_get_uint32_##suffix(const uint8_t *raw) { return get32(raw, order); }                    \
    void modbus_set_float_##suffix(float v, uint8_t *raw) { set32(std::bit_cast<uint32_t>(v), raw, order); } \
    void modbus_set_int32_##suffix(int32_t v, uint8_t *raw) { set32(uint32_t(v), raw, order); }              \
    void modbus_set_uint32_##suffix(uint32_t v, uint8_t *raw) { set32(v, raw, order); }
MODBUS_ORDER(abcd, ABCD)
MODBUS_ORDER(cdab, CDAB)
MODBUS_ORDER(badc, BADC)
MODBUS_ORDER(dcba, DCBA)
#undef MODBUS_ORDER

int modbus_get_bit(const uint8_t *raw, unsigned n) { return n < 16 ? (modbus_get_uint16(raw) >> n) & 1 : 0; }

void modbus_set_bit(uint8_t *raw, unsigned n, int on) {
    if (n >= 16) return;
    uint16_t reg = modbus_get_uint16(raw);
    uint16_t mask = uint16_t(1u << n);
    modbus_set_uint16(on ? reg | mask : reg & ~mask, raw);
}

int modbus_format(const char *name) {
    int code = name ? regfmt_code(name) : -1;
    return code < 0 ? MODBUS_INT16 : code;
}

int modbus_format_regs(int code) { return is_two_regs(code) ? 2 : 1; }

double modbus_decode_other(int code, const uint8_t *raw) {
    if (is_two_regs(code)) {
        uint32_t bits = get32(raw, code % 10);
        if (code < MODBUS_INT32_ABCD) return std::bit_cast<float>(bits);
        if (code < MODBUS_UINT32_ABCD) return int32_t(bits);
        return bits;
    }
    if (is_bit(code)) return modbus_get_bit(raw, unsigned(code - MODBUS_BIT0));
    return raw[0];
}

namespace {

// whole: how a value becomes an integer; on: whether a bit format sets its bit.
bool encode(int code, double value, double whole, bool on, uint8_t *raw) {
    bool fits;
    if (code == MODBUS_INT16) {
        int16_t v;
        fits = to_int(whole, &v);
        modbus_set_int16(v, raw);
    } else if (code == MODBUS_UINT16) {
        uint16_t v;
        fits = to_int(whole, &v);
        modbus_set_uint16(v, raw);
    } else if (is_two_regs(code) && code < MODBUS_INT32_ABCD) {
        float v;
        fits = narrow(value, &v);
        set32(std::bit_cast<uint32_t>(v), raw, code % 10);
    } else if (is_two_regs(code) && code < MODBUS_UINT32_ABCD) {
        int32_t v;
        fits = to_int(whole, &v);
        set32(uint32_t(v), raw, code % 10);
    } else if (is_two_regs(code)) {
        uint32_t v;
        fits = to_int(whole, &v);
        set32(v, raw, code % 10);
    } else if (is_bit(code)) {
        fits = !std::isnan(value);  // any other value is a bit's 0 or 1
        modbus_set_bit(raw, unsigned(code - MODBUS_BIT0), on);
    } else {
        fits = to_int(whole, &raw[0]);
    }
    return fits;
}

}  // namespace

bool modbus_encode(int code, double value, uint8_t *raw) {
    const double whole = std::round(value);  // halves away from zero
    return encode(code, value, whole, whole != 0 && !std::isnan(whole), raw);
}

bool modbus_encode_truncated(int code, double value, uint8_t *raw) {
    return encode(code, value, snap_trunc(value), value != 0 && !std::isnan(value), raw);
}
