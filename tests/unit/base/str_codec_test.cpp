#include "base/str_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

std::string take(char *p) {
    std::string s = p ? std::string(p) : std::string("<null>");
    free(p);
    return s;
}

// Keeps exactly n bytes, embedded zero bytes included.
std::string bytes_of(const void *p, int n) { return std::string(static_cast<const char *>(p), size_t(n)); }

TEST(StrBase64, EncodesPaddingVariants) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) EXPECT_EQ(take(str_base64_encode(c.in, -1)), c.out) << c.in;
    // An explicit count of 3 keeps the trailing zero byte that -1 would stop at.
    const unsigned char high[] = {0xff, 0xfe, 0x00};
    EXPECT_EQ(take(str_base64_encode(high, 3)), "//4A");
    EXPECT_EQ(str_base64_encode(nullptr, 3), nullptr);
    // The size is a buffer bound above the text's length: three bytes encode to 4 characters yet
    // the bound is 9, and no input still gets 5.
    EXPECT_EQ(str_base64_encode_size(3), 9);
    EXPECT_EQ(str_base64_encode_size(0), 5);
}

TEST(StrBase64, RoundTripsEveryLength) {
    // A fixed seed gives the same bytes every run; lengths 0 to 69 hit each remainder modulo 3
    // many times.
    std::mt19937 rng(3);
    for (int n = 0; n < 70; n++) {
        std::string in(size_t(n), 0);
        for (auto &c : in) c = char(rng());
        char *enc = str_base64_encode(in.data(), n);
        ASSERT_LT(int(strlen(enc)), str_base64_encode_size(n));
        int len = -1;
        // len receives the byte count, and the result is also NUL-terminated so it can be used as
        // text.
        char *dec = str_base64_decode(enc, -1, &len);
        if (n == 0) {
            EXPECT_EQ(dec, nullptr);  // nothing to decode
        } else {
            ASSERT_NE(dec, nullptr) << enc;
            EXPECT_EQ(bytes_of(dec, len), in);
            EXPECT_EQ(dec[len], 0);
        }
        free(enc);
        free(dec);
    }
}

TEST(StrBase64, DecodeRules) {
    struct Case {
        const char *in;
        int n;
        const char *want;  // "<null>" for none
        int len;
    } cases[] = {
        {"AQI=", -1, "\x01\x02", 2},     {"AQIDBA", -1, "<null>", 0},  // six characters: not a multiple of four
        {"AQIDB", -1, "<null>", 0},                                    // five
        {"AQ\r\nI=", -1, "\x01\x02", 2},  // characters outside the alphabet are passed over
        {"Zg==Zm9v", -1, "f", 1},         // the first padded group ends the decoding
        {"Z===", -1, "<null>", 0},        // three "=" in a group
        {"Zm9vYmFy", 4, "foo", 3},        // n limits the text
        {"", -1, "<null>", 0},           {nullptr, -1, "<null>", 0},
    };
    // Every failing case expects len set to 0, not left at -1.
    for (const auto &c : cases) {
        int len = -1;
        char *dec = str_base64_decode(c.in, c.n, &len);
        EXPECT_EQ(dec ? bytes_of(dec, len) : std::string("<null>"), c.want) << (c.in ? c.in : "null");
        EXPECT_EQ(len, c.len);
        free(dec);
    }
    unsigned char out[8];
    // A group of padding only voids the whole result, even after good groups.
    EXPECT_EQ(str_base64_decode_buf(out, "Zm9v====", -1), 0);
}

TEST(StrHex, EncodeAndDecode) {
    const unsigned char b[] = {0x00, 0xAB, 0x7f};
    char out[7];
    // Digits are uppercase, and out needs two per byte plus a terminator, 7 bytes for three.
    EXPECT_STREQ(str_hex(out, b, 3), "00AB7F");
    EXPECT_EQ(take(str_hexa(b, 3)), "00AB7F");
    EXPECT_EQ(take(str_hexa("AZ", -1)), "415A");
    EXPECT_EQ(take(str_hexa(nullptr, 3)), "<null>");

    struct Case {
        const char *hex;
        int len, size;
        std::string want;
    } cases[] = {
        {"00ab7F", 0, 8, std::string("\x00\xab\x7f", 3)},
        {"1x2g", -1, 8, std::string("\x10\x20", 2)},   // non-hex digits count as 0
        {"abc", 0, 8, std::string("\xab", 1)},         // odd tail ignored
        {"a1b2c3", 0, 2, std::string("\xa1\xb2", 2)},  // output size limits
        {"a1b2c3", 4, 8, std::string("\xa1\xb2", 2)},  // length limits
    };
    for (const auto &c : cases) {
        unsigned char buf[8];
        memset(buf, 0xee, sizeof buf);
        // buf starts as 0xee so the check can see that bytes past the result were set to zero.
        int n = str_hextobin_ex(buf, c.size, c.hex, c.len);
        EXPECT_EQ(bytes_of(buf, n), c.want) << c.hex;
        for (int i = n; i < c.size; i++) EXPECT_EQ(buf[i], 0) << "output cleared first";
    }

    int len = -1;
    // The result is allocated and len receives its byte count; null input returns null with len 0.
    uint8_t *bin = str_hextobin("C0FFEE", &len);
    EXPECT_EQ(bytes_of(bin, len), "\xc0\xff\xee");
    free(bin);
    EXPECT_EQ(str_hextobin(nullptr, &len), nullptr);
    EXPECT_EQ(len, 0);
}

TEST(StrHex, PrintHex) {
    testing::internal::CaptureStdout();
    // Prints a newline, the bytes as uppercase digits, then another newline.
    str_printhex("\x01\xfe", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n01FE\n");
}

TEST(StrUrl, EncodeDecode) {
    // Letters, digits and ~ - . _ stay; every other byte, '/' and UTF-8 bytes included, becomes %
    // and two lowercase digits.
    EXPECT_EQ(take(str_urlencode_a("a b&c=d/~-._\xc3\xa9", -1)), "a%20b%26c%3dd%2f~-._%c3%a9");
    // A count of 4 encodes the embedded zero byte as %00.
    EXPECT_EQ(take(str_urlencode_a("ab\0c", 4)), "ab%00c");
    EXPECT_EQ(str_urlencode_a(nullptr, 3), nullptr);

    struct Case {
        const char *in;
        int n;
        std::string want;
    } cases[] = {
        {"a%20b+c", -1, "a b+c"}, {"%C3%a9", -1, "\xc3\xa9"},
        {"%zz%4", -1, "%zz%4"},   {"%", -1, "%"},
        {"%41%42", 3, "A"},       {"%41%42", 4, "A%"},
        {"ab%4", 4, "ab%4"},      {"%00x", -1, std::string("\0x", 2)},
    };
    // The cases show '+' kept as '+', malformed or cut escapes copied as they are, and n cutting
    // the input, so "%41%42" with 4 gives "A%".
    for (const auto &c : cases) {
        char out[32];
        int n = str_urldecode(out, c.in, c.n);
        EXPECT_EQ(std::string(out, size_t(n)), c.want) << c.in << " " << c.n;
        // out is terminated right after the n decoded bytes, even when the last one is zero.
        EXPECT_EQ(out[n], 0);
    }
}

TEST(StrUrl, Tables) {
    // Fills both tables, indexed by byte; in these checks an entry is the byte itself, '+' for
    // space in str_html5, or 0.
    str_url_encoder_rfc_tables_init();
    EXPECT_EQ(str_rfc3986[uint8_t('~')], '~');
    EXPECT_EQ(str_rfc3986[uint8_t(' ')], 0);
    EXPECT_EQ(str_rfc3986[uint8_t('*')], 0);
    EXPECT_EQ(str_html5[uint8_t(' ')], '+');
    EXPECT_EQ(str_html5[uint8_t('*')], '*');
    EXPECT_EQ(str_html5[uint8_t('~')], 0);
    EXPECT_EQ(str_html5[uint8_t('z')], 'z');
}

TEST(StrUtf8, Check) {
    struct Case {
        const char *text;
        int bad_at;  // -1: well-formed
    } cases[] = {
        {"plain", -1},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", -1},  // e acute, euro, emoji
        {"\xf4\x8f\xbf\xbf", -1},                      // U+10FFFF
        {"\xed\x9f\xbf", -1},                          // U+D7FF
        {"\xef\xbf\xbd", -1},                          // U+FFFD
        {"a\xc0\x80", 1},                              // overlong NUL
        {"\xc1\xbf", 0},
        {"\xe0\x9f\xbf", 0},      // overlong three-byte
        {"\xf0\x8f\xbf\xbf", 0},  // overlong four-byte
        {"ab\xed\xa0\x80", 2},    // surrogate
        {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xef\xbf\xbe", 0},  // U+FFFE
        {"\xef\xbf\xbf", 0},  // U+FFFF
        {"x\x80", 1},         // stray continuation
        {"\xe2\x82", 0},      // cut by the end
        {"\xe2\x82z", 0},
    };
    for (const auto &c : cases) {
        // Returns a pointer to the first byte of the first bad sequence, or null when all is
        // well-formed; overlong forms, surrogates, values above U+10FFFF, U+FFFE, U+FFFF and cut
        // sequences are all refused.
        char *bad = str_utf8_check(c.text);
        EXPECT_EQ(bad ? int(bad - c.text) : -1, c.bad_at) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(str_utf8_check(nullptr), nullptr);
}

TEST(StrUtf16, FromUtf8) {
    struct Case {
        const char *in;
        std::string want;
    } cases[] = {
        {"A\xc3\xa9\xe2\x82\xac", std::string("\x00\x41\x00\xe9\x20\xac", 6)},
        {"\xf0\x9f\x98\x80", std::string("\xd8\x3d\xde\x00", 4)},  // surrogate pair, big-endian
        {"\xf4\x8f\xbf\xbf", "\xdb\xff\xdf\xff"},
        {"\x80"
         "A\xff\xc0\x80",
         std::string("\x00\x41", 2)},               // bad bytes passed over
        {"A\xe2\x82", std::string("\x00\x41", 2)},  // cut sequence passed over
        {"\xed\xa0\x80", ""},                       // encoded surrogate refused
        {"", ""},
    };
    for (const auto &c : cases) {
        int len = -1;
        // Output is big-endian UTF-16 with four bytes for a code point above U+FFFF; malformed
        // input is skipped rather than failing, so a result comes back for every non-null text.
        uint8_t *out = str_utf8tou16(c.in, &len);
        ASSERT_NE(out, nullptr);
        // No input byte yields more than two output bytes, so twice the input length bounds the
        // result.
        EXPECT_LE(size_t(len), 2 * strlen(c.in));
        EXPECT_EQ(bytes_of(out, len), c.want) << testing::PrintToString(c.in);
        free(out);
    }
    int len = -1;
    // Null input returns null and sets len to 0.
    EXPECT_EQ(str_utf8tou16(nullptr, &len), nullptr);
    EXPECT_EQ(len, 0);
}

TEST(StrUtf16, CodeUnitToUtf8) {
    struct Case {
        uint16_t code;
        const char *want;
    } cases[] = {{0x41, "A"},
                 {0x7f, "\x7f"},
                 {0x80, "\xc2\x80"},
                 {0x7ff, "\xdf\xbf"},
                 {0x800, "\xe0\xa0\x80"},
                 {0x20ac, "\xe2\x82\xac"},
                 {0xffff, "\xef\xbf\xbf"},
                 {0xd800, "\xef\xbf\xbd"}};  // a lone surrogate has no UTF-8 form
    for (const auto &c : cases) {
        char out[4] = {};
        // One code unit needs at most three UTF-8 bytes, so out[4] suffices; n is the count
        // written.
        int n = str_u16tou8(out, c.code);
        EXPECT_EQ(std::string(out, size_t(n)), c.want) << c.code;
    }
}

TEST(StrUtf16, DecodeEscapes) {
    struct Case {
        const char *in;
        int n;
        const char *want;
    } cases[] = {
        {"a\\u0041\\U00e9", -1, "aA\xc3\xa9"},
        {"\\ud83d\\ude00!", -1, "\xf0\x9f\x98\x80!"},  // pair joined into one code point
        {"\\ud83dx", -1, "\xef\xbf\xbdx"},             // lone high surrogate
        {"\\ude00", -1, "\xef\xbf\xbd"},               // lone low surrogate
        {"\\ud83d\\u0041", -1,
         "\xef\xbf\xbd"
         "A"},                     // high followed by no low
        {"\\\\u0041", -1, "\\A"},  // the second backslash starts an escape
        {"\\u00", -1, "\\u00"},    // cut escape copied
        {"\\u0041", 5, "\\u004"},  // n cuts the escape
        {"\\u004g", -1, "\\u004g"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(str_u16_decode_a(c.in, c.n)), c.want) << c.in;
        // The decoded text never needs more room than the input.
        int n = c.n < 0 ? int(strlen(c.in)) : c.n;
        // The buffer is prefilled and sized n+1, the room the decoder is allowed to use.
        std::string out(size_t(n) + 1, '\x7e');
        EXPECT_LE(str_u16_decode(out.data(), c.in, c.n), n);
    }
    EXPECT_EQ(str_u16_decode_a(nullptr, 3), nullptr);
}

}  // namespace
