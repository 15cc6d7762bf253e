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

// Out-of-range doubles have no defined integer conversion; pin them to the
// type's limits instead, and NaN to 0. In range, the conversion truncates.
template <typename T>
T saturate(double v) {
    constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    if (std::isnan(v)) return 0;
    if (v <= double(lo)) return lo;
    if (v >= double(hi)) return hi;
    return T(v);
}

float saturate_float(double v) {
    if (std::isnan(v)) return 0;
    if (std::isinf(v)) return float(v);
    return float(std::clamp(v, double(-FLT_MAX), double(FLT_MAX)));
}

// Codes 10..13, 20..23 and 30..33: the type in the tens, the byte order in the units.
bool is_two_regs(int code) { return code >= 10 && code < 40 && code % 10 < 4; }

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

void modbus_encode(int code, double value, uint8_t *raw) {
    if (code == MODBUS_INT16) modbus_set_int16(saturate<int16_t>(std::round(value)), raw);
    else if (code == MODBUS_UINT16)
        modbus_set_uint16(saturate<uint16_t>(std::round(value)), raw);
    else if (is_two_regs(code) && code < MODBUS_INT32_ABCD)
        set32(std::bit_cast<uint32_t>(saturate_float(value)), raw, code % 10);
    else if (is_two_regs(code) && code < MODBUS_UINT32_ABCD)
        set32(uint32_t(saturate<int32_t>(value)), raw, code % 10);
    else if (is_two_regs(code))
        set32(saturate<uint32_t>(value), raw, code % 10);
    else if (is_bit(code))
        modbus_set_bit(raw, unsigned(code - MODBUS_BIT0), saturate<int64_t>(std::round(value)) != 0);
    else
        raw[0] = saturate<uint8_t>(value);
}
