// Modbus register codec: 16-bit registers, 32-bit values over two registers in
// four byte orders, single bits of a register, and the register formats that
// variable files name. Raw bytes are in wire order (each register most
// significant byte first) in caller-owned arrays; nothing here allocates.
#pragma once
#include <cstdint>

#include "base/regfmt.h"

// Function codes, and the bit a device sets in an exception response's function.
enum {
    MB_FC_READ_CL = 1,  // coils
    MB_FC_READ_DI = 2,  // discrete inputs
    MB_FC_READ_HR = 3,  // holding registers
    MB_FC_READ_IR = 4,  // input registers
    MB_FC_WRITE_CL = 5,
    MB_FC_WRITE_HR = 6,
    MB_FC_WRITE_CLS = 15,
    MB_FC_WRITE_HRS = 16,
    MB_FC_EXCEPTION = 0x80,
};
// What one read can carry in a frame.
enum { MB_MAX_READ_BITS = 2000, MB_MAX_READ_REGS = 125 };

// Format codes, as the drivers store them.
enum {
    MODBUS_INT16 = REGFMT_INT16,
    MODBUS_UINT16 = REGFMT_UINT16,
    MODBUS_FLOAT_ABCD = REGFMT_FLOAT_ABCD,  // +1 cdab, +2 badc, +3 dcba
    MODBUS_INT32_ABCD = REGFMT_INT32_ABCD,
    MODBUS_UINT32_ABCD = REGFMT_UINT32_ABCD,
    MODBUS_BIT0 = REGFMT_BIT0,  // +n for bit n, n = 0..15
};

inline uint16_t modbus_get_uint16(const uint8_t *raw) { return uint16_t(raw[0] << 8 | raw[1]); }
inline int16_t modbus_get_int16(const uint8_t *raw) { return int16_t(modbus_get_uint16(raw)); }
// Write the low 16 bits of the value.
void modbus_set_int16(int32_t value, uint8_t *raw);
void modbus_set_uint16(uint32_t value, uint8_t *raw);

// The letters name the value's bytes from most to least significant as they
// stand on the wire: abcd big-endian, cdab words swapped, badc bytes swapped
// inside each register, dcba little-endian.
float modbus_get_float_abcd(const uint8_t *raw);
float modbus_get_float_cdab(const uint8_t *raw);
float modbus_get_float_badc(const uint8_t *raw);
float modbus_get_float_dcba(const uint8_t *raw);
int32_t modbus_get_int32_abcd(const uint8_t *raw);
int32_t modbus_get_int32_cdab(const uint8_t *raw);
int32_t modbus_get_int32_badc(const uint8_t *raw);
int32_t modbus_get_int32_dcba(const uint8_t *raw);
uint32_t modbus_get_uint32_abcd(const uint8_t *raw);
uint32_t modbus_get_uint32_cdab(const uint8_t *raw);
uint32_t modbus_get_uint32_badc(const uint8_t *raw);
uint32_t modbus_get_uint32_dcba(const uint8_t *raw);
void modbus_set_float_abcd(float value, uint8_t *raw);
void modbus_set_float_cdab(float value, uint8_t *raw);
void modbus_set_float_badc(float value, uint8_t *raw);
void modbus_set_float_dcba(float value, uint8_t *raw);
void modbus_set_int32_abcd(int32_t value, uint8_t *raw);
void modbus_set_int32_cdab(int32_t value, uint8_t *raw);
void modbus_set_int32_badc(int32_t value, uint8_t *raw);
void modbus_set_int32_dcba(int32_t value, uint8_t *raw);
void modbus_set_uint32_abcd(uint32_t value, uint8_t *raw);
void modbus_set_uint32_cdab(uint32_t value, uint8_t *raw);
void modbus_set_uint32_badc(uint32_t value, uint8_t *raw);
void modbus_set_uint32_dcba(uint32_t value, uint8_t *raw);

// Bit n of the register: 0..7 in the second byte, 8..15 in the first. Reading
// bit 16 or above gives 0; setting it changes nothing.
int modbus_get_bit(const uint8_t *raw, unsigned n);
void modbus_set_bit(uint8_t *raw, unsigned n, int on);

// Format code of a format name ("int16", "FLOAT_CDAB", "bit_5", ...); any
// other text, or none, gives MODBUS_INT16.
int modbus_format(const char *name);
// Registers a format occupies: 2 for the 32-bit formats, else 1.
int modbus_format_regs(int code);
// Raw bytes of a variable to its value. Unknown codes read the first byte. The plain 16-bit
// formats are decoded inline: a poll pass decodes 10^5 registers and more.
double modbus_decode_other(int code, const uint8_t *raw);
inline double modbus_decode(int code, const uint8_t *raw) {
    if (code == MODBUS_INT16) return modbus_get_int16(raw);
    if (code == MODBUS_UINT16) return modbus_get_uint16(raw);
    return modbus_decode_other(code, raw);
}
// A written value to raw bytes (4 for two-register formats), by one rule for every integer
// format: the value rounded to the nearest integer, halves away from zero (2.5 gives 3, -2.5
// gives -3, 2.4 gives 2). A bit format is set when the rounded value is non-zero and keeps the
// other bits of the image already in raw (2 and -1 set it too). Returns false when the format
// cannot hold the value: NaN, an integer beyond the format's range once rounded, a float beyond
// single precision; the image then holds the value pinned to the format's range (NaN as 0).
bool modbus_encode(int code, double value, uint8_t *raw);
// The same for a server's image of a value, where every integer format truncates toward zero
// (2.7 gives 2, -2.7 gives -2) and any non-zero value sets a bit (0.4 does). A value within
// floating-point noise of an integer (distance below 1e-9, or 1e-12 of the value when that is
// larger) is that integer first: 6.999999999999999, which 0.7 / 0.1 gives, serves 7.
bool modbus_encode_truncated(int code, double value, uint8_t *raw);
