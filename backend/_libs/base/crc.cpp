/*
 * Computes the reflected CRC-32 with polynomial 0xEDB88320 (the zlib and Ethernet checksum) and
 * the Modbus CRC-16 with polynomial 0xA001, both from byte tables built at compile time. crc32
 * seeds crc32_ex with all ones and crc32_ex inverts its result, so a checksum over several pieces
 * passes the inverse of the previous result as reg. crc32_hex formats crc32 into a per-thread
 * buffer that the next call on the same thread overwrites.
 */
#include "base/crc.h"

#include <array>
#include <cstdio>

namespace {

using crc32_tables_t = std::array<std::array<uint32_t, 256>, 16>;

// Table 0 is the classic byte table; table k gives a byte followed by k zero bytes.
constexpr crc32_tables_t make_crc32_tables() {
    crc32_tables_t t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int b = 0; b < 8; b++) c = (c >> 1) ^ (c & 1 ? 0xEDB88320u : 0);
        t[0][i] = c;
    }
    for (size_t k = 1; k < 16; k++)
        for (size_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr crc32_tables_t crc32_tables = make_crc32_tables();

struct crc16_tables_t {
    std::array<uint8_t, 256> hi;  // applied to the register byte the data meets
    std::array<uint8_t, 256> lo;
};

// The two byte tables of the Modbus serial line guide, derived from polynomial 0xA001.
constexpr crc16_tables_t make_crc16_tables() {
    crc16_tables_t t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int b = 0; b < 8; b++) c = (c >> 1) ^ (c & 1 ? 0xA001u : 0);
        t.hi[i] = uint8_t(c);
        t.lo[i] = uint8_t(c >> 8);
    }
    return t;
}

constexpr crc16_tables_t crc16_tables = make_crc16_tables();

inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint32_t crc32_ex(uint32_t reg, const void *buf, size_t len) {
    // A null buffer gives 0, whatever reg is.
    if (!buf) return 0;
    const auto &t = crc32_tables;
    auto *p = static_cast<const uint8_t *>(buf);
    // Slicing by 16: one lookup per byte, sixteen independent loads per step.
    for (; len >= 16; len -= 16, p += 16) {
        // Words are read little-endian byte by byte, so the host's byte order does not matter; the
        // first byte meets the register and is followed by fifteen more, hence t[15].
        uint32_t a = load_le32(p) ^ reg, b = load_le32(p + 4), c = load_le32(p + 8), d = load_le32(p + 12);
        reg = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^ t[11][b & 0xFF] ^
              t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^ t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^
              t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^
              t[0][d >> 24];
    }
    while (len--) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
    return ~reg;
}

uint32_t crc32(const void *buf, size_t len) { return crc32_ex(0xFFFFFFFFu, buf, len); }

const char *crc32_hex(const void *buf, size_t len) {
    static thread_local char hex[9];
    snprintf(hex, sizeof hex, "%08X", unsigned(crc32(buf, len)));
    return hex;
}

uint16_t crc16(const void *buf, size_t len) {
    uint8_t hi = 0xFF, lo = 0xFF;
    auto *p = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; buf && i < len; i++) {
        uint8_t idx = hi ^ p[i];
        hi = lo ^ crc16_tables.hi[idx];
        lo = crc16_tables.lo[idx];
    }
    // hi holds the low byte of the usual register, so the value is byte-swapped: its high byte
    // goes first on the wire, and "123456789" gives 0x374B; a null buffer gives 0xFFFF.
    return uint16_t(hi << 8 | lo);
}
