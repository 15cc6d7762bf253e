/*
 * Checks the big-endian helpers against known byte images. The pointer variants (suffix b) write
 * and read through a byte pointer at an odd offset, and the word variants return a value whose
 * bytes in memory are already in network order. Floats and doubles are compared with their IEEE
 * 754 encodings, so 1.0 must appear as 3F 80 00 00 or 3F F0 followed by six zeros.
 */
#include "base/hton.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

TEST(Hton, WritesBigEndianAtAnyAlignment) {
    uint8_t buf[16];
    // Starting one byte into the buffer misaligns every width from 2 to 8, so the helpers must not
    // depend on aligned loads or stores.
    uint8_t *p = buf + 1;  // deliberately unaligned
    auto at = [&](size_t n) { return bytes(p, p + n); };

    htonsb(p, 0xFFFE);
    EXPECT_EQ(at(2), (bytes{0xFF, 0xFE}));
    // The stored bytes are FF FE, and reading them back gives -2, so the 16-bit reader returns a
    // signed value.
    EXPECT_EQ(ntohsb(p), -2);
    htonlb(p, 0x01020304);
    EXPECT_EQ(at(4), (bytes{1, 2, 3, 4}));
    EXPECT_EQ(ntohlb(p), 0x01020304u);
    htonllb(p, 0x0102030405060708ull);
    EXPECT_EQ(at(8), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ntohllb(p), 0x0102030405060708ull);
    htonfb(p, 1.0);
    EXPECT_EQ(at(4), (bytes{0x3F, 0x80, 0x00, 0x00}));
    EXPECT_EQ(ntohfb(p), 1.0f);
    // The value is narrowed to single precision, so only 0.1f is recovered, not the double 0.1.
    htonfb(p, 0.1);  // narrowed to single precision
    EXPECT_EQ(ntohfb(p), 0.1f);
    htondb(p, 1.0);
    EXPECT_EQ(at(8), (bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    htondb(p, -1234.5678);
    EXPECT_EQ(ntohdb(p), -1234.5678);
}

TEST(Hton, WordsHoldBigEndianBytesInMemory) {
    // Copies a word's bytes as they sit in memory, so the byte order can be compared directly.
    auto mem = [](auto w) {
        bytes b(sizeof w);
        memcpy(b.data(), &w, sizeof w);
        return b;
    };
    EXPECT_EQ(mem(htonll(0x0102030405060708ull)), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ntohll(htonll(0x0102030405060708ull)), 0x0102030405060708ull);
    EXPECT_EQ(mem(htonf(1.0f)), (bytes{0x3F, 0x80, 0, 0}));
    EXPECT_EQ(mem(htond(1.0)), (bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ntohf(htonf(-3.25f)), -3.25f);
    EXPECT_EQ(ntohd(htond(6.02214076e23)), 6.02214076e23);
}

}  // namespace
