/*
 * Checks the Modbus value codec, which turns a format name into an integer code, gives each code a
 * register count, and converts between a double and a big-endian register image in a byte buffer.
 * Table rows run through modbus_format, modbus_format_regs, modbus_decode and modbus_encode. The
 * tests then check the named per-order accessors against the numeric codes, the rounding and range
 * refusal of writes, the truncating server path, unknown codes and single-bit formats. The last
 * digit of the float, int32 and uint32 codes picks the byte order: abcd, cdab, badc and dcba are
 * offsets 0 to 3 on the family base.
 */
#include "modbus/modbus.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace {

using bytes4 = std::array<uint8_t, 4>;

// One row per format: a known wire image and the value it carries. Encoding
// the value into a cleared image must give the same bytes back.
TEST(Modbus, EveryFormatDecodesKnownImagesAndEncodesThemBack) {
    // Each row gives the text for modbus_format, the code it must return, the register count, the
    // wire image and the value decode must yield. Short images leave their trailing bytes zero, so
    // an int16 row expects {0xFF, 0xFE, 0, 0}.
    struct Case {
        const char *name;
        int code;
        int regs;
        bytes4 raw;
        double value;
    } cases[] = {
        {"int16", 0, 1, {0xFF, 0xFE}, -2},
        {"uint16", 1, 1, {0xFF, 0xFE}, 65534},
        {"float_abcd", 10, 2, {0x3F, 0x80, 0x00, 0x00}, 1.0},
        {"float_cdab", 11, 2, {0x00, 0x00, 0x3F, 0x80}, 1.0},
        {"float_badc", 12, 2, {0x80, 0x3F, 0x00, 0x00}, 1.0},
        {"float_dcba", 13, 2, {0x00, 0x00, 0x80, 0x3F}, 1.0},
        {"float_abcd", 10, 2, {0x44, 0x9A, 0x50, 0x00}, 1234.5},
        {"int32_abcd", 20, 2, {0x00, 0x01, 0x00, 0x00}, 65536},
        {"int32_cdab", 21, 2, {0x00, 0x01, 0x00, 0x00}, 1},
        {"int32_badc", 22, 2, {0xFF, 0xFF, 0xFE, 0xFF}, -2},
        {"int32_dcba", 23, 2, {0x01, 0x02, 0x03, 0x84}, int32_t(0x84030201)},
        {"uint32_abcd", 30, 2, {0x84, 0x03, 0x02, 0x01}, 0x84030201u},
        {"uint32_cdab", 31, 2, {0x02, 0x01, 0x84, 0x03}, 0x84030201u},
        {"uint32_badc", 32, 2, {0x03, 0x84, 0x01, 0x02}, 0x84030201u},
        {"uint32_dcba", 33, 2, {0x01, 0x02, 0x03, 0x84}, 0x84030201u},
        {"bit_0", 100, 1, {0x00, 0x01}, 1},
        {"bit_8", 108, 1, {0x01, 0x00}, 1},
        {"bit15", 115, 1, {0x80, 0x00}, 1},
    };
    // SCOPED_TRACE labels every failure with the row's name, since several rows share a format.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modbus_format(c.name), c.code);
        EXPECT_EQ(modbus_format_regs(c.code), c.regs);
        // Exact double equality holds because every value here is an integer, 1.0 or 1234.5, all
        // exactly representable.
        EXPECT_EQ(modbus_decode(c.code, c.raw.data()), c.value);
        // A cleared buffer makes the four-byte compare catch any byte written past the format's
        // register count.
        bytes4 out{};
        modbus_encode(c.code, c.value, out.data());
        EXPECT_EQ(out, c.raw);
    }
}

// The named getters and setters of each byte order agree with the codec.
TEST(Modbus, NamedAccessorsOfEachOrderMatchTheFormatCodes) {
    // The offset is the order's index added to the family bases 10, 20 and 30 in the decode calls
    // below.
    struct Order {
        int offset;
        float (*get_float)(const uint8_t *);
        int32_t (*get_int32)(const uint8_t *);
        uint32_t (*get_uint32)(const uint8_t *);
        void (*set_float)(float, uint8_t *);
        void (*set_int32)(int32_t, uint8_t *);
        void (*set_uint32)(uint32_t, uint8_t *);
    } orders[] = {
        {0, modbus_get_float_abcd, modbus_get_int32_abcd, modbus_get_uint32_abcd, modbus_set_float_abcd,
         modbus_set_int32_abcd, modbus_set_uint32_abcd},
        {1, modbus_get_float_cdab, modbus_get_int32_cdab, modbus_get_uint32_cdab, modbus_set_float_cdab,
         modbus_set_int32_cdab, modbus_set_uint32_cdab},
        {2, modbus_get_float_badc, modbus_get_int32_badc, modbus_get_uint32_badc, modbus_set_float_badc,
         modbus_set_int32_badc, modbus_set_uint32_badc},
        {3, modbus_get_float_dcba, modbus_get_int32_dcba, modbus_get_uint32_dcba, modbus_set_float_dcba,
         modbus_set_int32_dcba, modbus_set_uint32_dcba},
    };
    // All four bytes differ, so any byte order that places a byte wrongly changes the result.
    const bytes4 image{0xC1, 0x48, 0x00, 0x07};
    for (const auto &o : orders) {
        SCOPED_TRACE(o.offset);
        EXPECT_EQ(o.get_float(image.data()), modbus_decode(10 + o.offset, image.data()));
        EXPECT_EQ(o.get_int32(image.data()), modbus_decode(20 + o.offset, image.data()));
        EXPECT_EQ(o.get_uint32(image.data()), modbus_decode(30 + o.offset, image.data()));
        bytes4 out{};
        // Reading and writing back must reproduce the image exactly, so the float path keeps every
        // bit of this pattern.
        o.set_float(o.get_float(image.data()), out.data());
        EXPECT_EQ(out, image);
        // Clearing between setters stops one setter from passing on bytes left by the previous
        // one.
        out = {};
        o.set_int32(o.get_int32(image.data()), out.data());
        EXPECT_EQ(out, image);
        out = {};
        o.set_uint32(o.get_uint32(image.data()), out.data());
        EXPECT_EQ(out, image);
    }
}

// Writes round every integer format to nearest, halves away from zero; what the format cannot
// hold once rounded is refused (false) and pinned to the format's range; NaN writes 0.
TEST(Modbus, EncodeRoundsAndRefusesWhatTheFormatCannotHold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // fits is what modbus_encode returns, and raw is what it leaves in a cleared buffer. In {0,
    // 32767.5}, the value rounds to 32768, one past the int16 maximum, so the call returns false
    // and still writes 0x7FFF, while 32767.4 rounds to 32767 and fits. 2.4999999999999996 is the
    // double just below 2.5 and must give 2, not 3. For uint16, -0.4 rounds to 0 and fits, but
    // -0.5 rounds away from zero to -1 and is refused.
    struct Case {
        int code;
        double value;
        bool fits;
        bytes4 raw;
    } cases[] = {
        {0, 2.7, true, {0x00, 0x03}},
        {0, -2.7, true, {0xFF, 0xFD}},
        {0, 2.5, true, {0x00, 0x03}},
        {0, -2.5, true, {0xFF, 0xFD}},
        {0, 2.4999999999999996, true, {0x00, 0x02}},
        {0, 32767.4, true, {0x7F, 0xFF}},
        {0, 32767.5, false, {0x7F, 0xFF}},
        {0, -32768.4, true, {0x80, 0x00}},
        {0, -32768.5, false, {0x80, 0x00}},
        {0, 70000, false, {0x7F, 0xFF}},
        {0, 2147483648.0, false, {0x7F, 0xFF}},
        {0, -70000, false, {0x80, 0x00}},
        {0, inf, false, {0x7F, 0xFF}},
        {0, -inf, false, {0x80, 0x00}},
        {0, nan, false, {0x00, 0x00}},
        {1, 2.7, true, {0x00, 0x03}},
        {1, 65535.4, true, {0xFF, 0xFF}},
        {1, 65535.5, false, {0xFF, 0xFF}},
        {1, -0.4, true, {0x00, 0x00}},
        {1, -0.5, false, {0x00, 0x00}},
        {1, 65536, false, {0xFF, 0xFF}},
        {1, nan, false, {0x00, 0x00}},
        {20, 2.9, true, {0x00, 0x00, 0x00, 0x03}},
        {20, -2.5, true, {0xFF, 0xFF, 0xFF, 0xFD}},
        {21, 2.5, true, {0x00, 0x03, 0x00, 0x00}},
        {20, -2147483648.4, true, {0x80, 0x00, 0x00, 0x00}},
        {20, -2147483648.5, false, {0x80, 0x00, 0x00, 0x00}},
        {20, 2147483647.5, false, {0x7F, 0xFF, 0xFF, 0xFF}},
        {20, 1e19, false, {0x7F, 0xFF, 0xFF, 0xFF}},
        {23, -1e12, false, {0x00, 0x00, 0x00, 0x80}},
        {20, nan, false, {0x00, 0x00, 0x00, 0x00}},
        {30, 4294967295.4, true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {30, 4294967295.5, false, {0xFF, 0xFF, 0xFF, 0xFF}},
        {32, 2.5, true, {0x00, 0x00, 0x03, 0x00}},
        {31, 5e9, false, {0xFF, 0xFF, 0xFF, 0xFF}},
        {30, -0.4, true, {0x00, 0x00, 0x00, 0x00}},
        {30, -1, false, {0x00, 0x00, 0x00, 0x00}},
        {30, nan, false, {0x00, 0x00, 0x00, 0x00}},
        {10, 0.1, true, {0x3D, 0xCC, 0xCC, 0xCD}},
        // The largest float, also as a 16-digit text reads it back; what rounds past it is refused.
        {10, 3.402823466385289e+38, true, {0x7F, 0x7F, 0xFF, 0xFF}},
        {10, -3.4028235677973362e+38, true, {0xFF, 0x7F, 0xFF, 0xFF}},
        {10, 3.4028235677973366e+38, false, {0x7F, 0x7F, 0xFF, 0xFF}},
        {10, 1e39, false, {0x7F, 0x7F, 0xFF, 0xFF}},
        {13, -1e39, false, {0xFF, 0xFF, 0x7F, 0xFF}},
        {10, inf, false, {0x7F, 0x80, 0x00, 0x00}},
        {10, nan, false, {0x00, 0x00, 0x00, 0x00}},
        // Unknown codes keep one unsigned byte.
        {7, 65.7, true, {0x42}},
        {7, 300, false, {0xFF}},
        {7, -3, false, {0x00}},
    };
    // The rows have no names, so the trace prints the code and the value, including NaN and
    // infinities.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " value " << c.value);
        // Unknown codes write one byte, so a cleared buffer shows exactly how many bytes each
        // format touched.
        bytes4 out{};
        // Both the return value and the bytes are checked, because a refused write still writes
        // the pinned value.
        EXPECT_EQ(modbus_encode(c.code, c.value, out.data()), c.fits);
        EXPECT_EQ(out, c.raw);
    }
}

// A scaled value, (value - offset) / coef as the core computes it, lands a hair off the integer
// it means. Both rules must give that integer: a write rounds, and a server's truncation snaps
// noise first, so 0.7 / 0.1 = 6.999999999999999 is 7 in every integer format, never 6. A real
// fraction still truncates for the server (6.9999 serves 6) and rounds for a write.
TEST(Modbus, ScaledValuesReachTheIntegerTheyMeanUnderBothRules) {
    // written is what modbus_encode stores, which rounds. served is what modbus_encode_truncated
    // stores, which snaps noise to the nearby integer and otherwise truncates toward zero.
    struct Case {
        double value;
        int32_t written, served;
    } cases[] = {
        {0.7 / 0.1, 7, 7},        // 6.999999999999999
        {2.3 / 0.1, 23, 23},      // 22.999999999999996
        {33.3 / 0.1, 333, 333},   // 332.99999999999994
        {25.3f / 0.1, 253, 252},  // 25.3 as a float register holds it: 252.9999923..., a real fraction
        {-0.7 / 0.1, -7, -7},
        {0.3 / 0.1, 3, 3},  // 3.0000000000000004
        {6.9999, 7, 6},
        {2.5, 3, 2},
        {-2.5, -3, -2},
        {2.7, 3, 2},
        {-2.7, -3, -2},
        {999999999.9999999, 1000000000, 1000000000},  // noise beyond 1e-9, within 1e-12 of the value
    };
    // Two byte orders of each 32-bit family are used, so the rounding is checked apart from where
    // the bytes land.
    const int codes[] = {MODBUS_INT16,          MODBUS_UINT16,      MODBUS_INT32_ABCD,
                         MODBUS_INT32_ABCD + 1, MODBUS_UINT32_ABCD, MODBUS_UINT32_ABCD + 3};
    for (const auto &c : cases) {
        for (int code : codes) {
            // This test treats every code at or above the first uint32 code as unsigned, and in
            // this list those are only the two uint32 codes.
            const bool is_unsigned = code == MODBUS_UINT16 || code >= MODBUS_UINT32_ABCD;
            const bool is_16 = modbus_format_regs(code) == 1;
            // Rows a format cannot hold are skipped: negatives for the unsigned formats and the
            // 1e9 row for the 16-bit ones. Those would be refused, and this test is about which
            // integer is chosen, not about range.
            if ((is_unsigned && c.value < 0) || (is_16 && std::fabs(c.value) > 30000)) continue;
            SCOPED_TRACE(testing::Message() << "code " << code << " value " << c.value);
            bytes4 out{};
            // ASSERT stops the row before a refused, pinned image is decoded and misread as a
            // rounding result.
            ASSERT_TRUE(modbus_encode(code, c.value, out.data()));
            EXPECT_EQ(modbus_decode(code, out.data()), c.written);
            out = {};
            // On this path 0.7 / 0.1 = 6.999999999999999 must serve 7, while 6.9999 and 2.7 keep
            // their real fractions and serve 6 and 2.
            ASSERT_TRUE(modbus_encode_truncated(code, c.value, out.data()));
            EXPECT_EQ(modbus_decode(code, out.data()), c.served);
        }
    }
}

// 0xF0 read as one unsigned byte is 240. The codes fall in gaps between families (2, 9, 14, 34),
// past the last bit format (116) and below zero.
TEST(Modbus, UnknownCodesDecodeTheFirstByte) {
    const bytes4 raw{0xF0, 0x01, 0x02, 0x03};
    for (int code : {2, 9, 14, 34, 99, 116, -1}) EXPECT_EQ(modbus_decode(code, raw.data()), 240.0) << code;
    // An unknown code counts as one register even where it sits next to a two-register family.
    EXPECT_EQ(modbus_format_regs(14), 1);
    EXPECT_EQ(modbus_format_regs(34), 1);
}

TEST(Modbus, BitsReadAndWriteOneBitOfTheRegister) {
    // n counts from the low bit of the big-endian register. Bit 0 is the low bit of byte 1 and bit
    // 8 the low bit of byte 0, and any n from 16 upward reads 0.
    struct Get {
        bytes4 raw;
        unsigned n;
        int bit;
    } gets[] = {
        {{0x00, 0x01}, 0, 1},  {{0x00, 0x01}, 8, 0},  {{0x01, 0x00}, 8, 1},
        {{0x80, 0x00}, 15, 1}, {{0xFF, 0xFF}, 16, 0}, {{0xFF, 0xFF}, 99, 0},
    };
    for (const auto &g : gets) EXPECT_EQ(modbus_get_bit(g.raw.data(), g.n), g.bit) << g.n;

    // A zero on clears bit n and a non-zero on sets it. In {0x02, 0x01} with n 9, the bit is 0x02
    // of byte 0, so clearing it leaves {0x00, 0x01}. An n of 16 changes nothing.
    struct Set {
        bytes4 before;
        unsigned n;
        int on;
        bytes4 after;
    } sets[] = {
        {{0x00, 0x00}, 3, 1, {0x00, 0x08}},
        {{0x02, 0x01}, 9, 0, {0x00, 0x01}},
        {{0x02, 0x01}, 9, 1, {0x02, 0x01}},
        {{0x12, 0x34}, 16, 1, {0x12, 0x34}},
    };
    // Each row is taken by value so modbus_set_bit can change before in place without touching the
    // table.
    for (auto s : sets) {
        modbus_set_bit(s.before.data(), s.n, s.on);
        EXPECT_EQ(s.before, s.after) << s.n;
    }

    // Encoding a bit works on the image last read: the other bits survive, NaN clears it. A write
    // sets it when the rounded value is non-zero (0.4 clears, 0.5, 2 and -1 set); a server sets it
    // for any non-zero value (0.4 sets).
    struct Enc {
        // fits is the return of modbus_encode, written the image after it, and served the image
        // after modbus_encode_truncated.
        double value;
        bool fits;
        bytes4 written, served;
    } encs[] = {
        {1, true, {0xA5, 0x5A}, {0xA5, 0x5A}},    {0.4, true, {0xA1, 0x5A}, {0xA5, 0x5A}},
        {0.5, true, {0xA5, 0x5A}, {0xA5, 0x5A}},  {0, true, {0xA1, 0x5A}, {0xA1, 0x5A}},
        {1.4, true, {0xA5, 0x5A}, {0xA5, 0x5A}},  {-0.4, true, {0xA1, 0x5A}, {0xA5, 0x5A}},
        {2, true, {0xA5, 0x5A}, {0xA5, 0x5A}},    {-1, true, {0xA5, 0x5A}, {0xA5, 0x5A}},
        {-0.6, true, {0xA5, 0x5A}, {0xA5, 0x5A}}, {std::nan(""), false, {0xA1, 0x5A}, {0xA1, 0x5A}},
    };
    for (const auto &e : encs) {
        // Bit 10 is 0x04 of byte 0, clear in 0xA1 and set in 0xA5. The other bits, 0xA1 minus that
        // bit and 0x5A, must survive every call.
        bytes4 raw{0xA1, 0x5A};
        // As the name table shows, "bit_10" gives code 110.
        EXPECT_EQ(modbus_encode(modbus_format("bit_10"), e.value, raw.data()), e.fits) << e.value;
        EXPECT_EQ(raw, e.written) << e.value;
        // The image is restored so the server path starts from the same register the write path
        // saw.
        raw = {0xA1, 0x5A};
        modbus_encode_truncated(modbus_format("bit_10"), e.value, raw.data());
        EXPECT_EQ(raw, e.served) << e.value;
    }
}

// Names are accepted in all lower or all upper case only, so "Uint16" and "float_ABCD" give 0. Bit
// names take an optional underscore and leading zeros. Bit numbers past 15, a trailing space, the
// empty string and null also give 0, which is INT16's code too.
TEST(Modbus, FormatNames) {
    struct Case {
        const char *name;
        int code;
    } cases[] = {
        {"bit5", 105},   {"bit_5", 105}, {"BIT_05", 105},     {"b0010", 110},     {"bxx0", 100},
        {"bit_15", 115}, {"Bit_1", 101}, {"UINT32_DCBA", 33}, {"FLOAT_CDAB", 11}, {"INT16", 0},
        {"UINT16", 1},   {"bit16", 0},   {"bit_x", 0},        {"bi", 0},          {"bit", 0},
        {"bit_", 0},     {"bit_150", 0}, {"Uint16", 0},       {"float_ABCD", 0},  {"uint16 ", 0},
        {"", 0},         {nullptr, 0},
    };
    // A null name cannot be streamed, so the trace prints "(none)" in its place.
    for (const auto &c : cases) EXPECT_EQ(modbus_format(c.name), c.code) << (c.name ? c.name : "(none)");
}

}  // namespace
