#include "base/crc.h"
#include "base/hton.h"
#include "digest_ref.h"

#include <gtest/gtest.h>

namespace {

// Lengths around the 16-byte slices and the 64-byte groups, and a large one.
const size_t lengths[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 63, 64, 65, 127, 128, 129, 1000, 4099, 65536};

TEST(Crc32, KnownValues) {
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_STREQ(crc32_hex("123456789", 9), "CBF43926");
    EXPECT_STREQ(crc32_hex("", 0), "00000000");
    EXPECT_EQ(crc32("", 0), 0u);
    EXPECT_EQ(crc32_ex(0x12345678, nullptr, 10), 0u);
    const char *first = crc32_hex("a", 1);
    crc32_hex("b", 1);
    EXPECT_STREQ(first, "71BEEFF9");  // the shared buffer now holds the second result
}

TEST(Crc32, MatchesZlibAcrossSliceBoundaries) {
    std::string code = python_pattern;
    code += "import zlib\nfor n in [";
    for (size_t n : lengths) code += std::to_string(n) + ",";
    code += "]: print(\"%08X\" % zlib.crc32(pat(n)))";
    auto want = words(python_out(code));
    ASSERT_EQ(want.size(), std::size(lengths));
    for (size_t i = 0; i < std::size(lengths); i++) {
        auto data = pattern(lengths[i]);
        EXPECT_EQ(crc32_hex(data.data(), data.size()), want[i]) << "length " << lengths[i];
        // Unaligned start: slicing must not depend on the buffer's alignment.
        std::vector<uint8_t> shifted(data.size() + 3);
        std::copy(data.begin(), data.end(), shifted.begin() + 3);
        EXPECT_EQ(crc32(shifted.data() + 3, data.size()), crc32(data.data(), data.size()));
    }
}

TEST(Crc32, ContinuesOverSplitBuffers) {
    auto data = pattern(1000);
    uint32_t whole = crc32(data.data(), data.size());
    for (size_t cut : {0, 1, 15, 64, 500, 999, 1000}) {
        uint32_t head = crc32(data.data(), cut);
        EXPECT_EQ(crc32_ex(~head, data.data() + cut, data.size() - cut), whole) << "cut " << cut;
    }
}

TEST(Crc16, ModbusFrames) {
    EXPECT_EQ(crc16("123456789", 9), 0x374B);  // the standard check value 0x4B37, bytes exchanged
    struct Case {
        std::vector<uint8_t> pdu;
        uint8_t lo, hi;  // the CRC bytes as they follow the frame on the line
    } cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xC5, 0xCD},  // read 10 holding registers from unit 1
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x84, 0x0A},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x76, 0x87},
    };
    for (auto &c : cases) {
        auto frame = c.pdu;
        frame.resize(frame.size() + 2);
        htonsb(&frame[c.pdu.size()], crc16(c.pdu.data(), c.pdu.size()));
        EXPECT_EQ(frame[c.pdu.size()], c.lo);
        EXPECT_EQ(frame[c.pdu.size() + 1], c.hi);
        EXPECT_EQ(crc16(frame.data(), frame.size()), 0);  // a good frame leaves no remainder
    }
    EXPECT_EQ(crc16(nullptr, 5), 0xFFFF);
}

}  // namespace
