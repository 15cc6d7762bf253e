/*
 * Tests strl::strlcpy and strl::strlcat against the BSD convention of returning the length of the
 * text they tried to build, so a result of size or more signals a cut.
 */
#include "base/strl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The buffer is prefilled with '#' so that, for copies, a byte written at index size stays
// visible. Copying "0123456789" with size 4 keeps "012" and returns 10, and appending "cdef" to
// "ab" with size 5 keeps "abcd" and returns 2 + 4 = 6.
TEST(Strl, CopyAndAppendKeepBsdResults) {
    struct Case {
        const char *start;  // null: copy instead of append
        const char *src;
        size_t size;
        const char *want;
        size_t ret;
    } cases[] = {
        {nullptr, "0123456789", 4, "012", 10}, {nullptr, "ab", 4, "ab", 2},  {nullptr, "abc", 4, "abc", 3},
        {nullptr, nullptr, 4, "", 0},          {"ab", "cdef", 5, "abcd", 6}, {"ab", "cd", 8, "abcd", 4},
        {"abcd", "x", 5, "abcd", 5},           {"", "xyz", 1, "", 3},
    };
    for (const auto &c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        if (c.start) strcpy(buf, c.start);
        size_t ret = c.start ? strl::strlcat(buf, c.src, c.size) : strl::strlcpy(buf, c.src, c.size);
        EXPECT_EQ(ret, c.ret) << (c.start ? c.start : "copy") << " + " << (c.src ? c.src : "null");
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.size], c.start ? buf[c.size] : '#') << "wrote past the size";
    }
}

TEST(Strl, ZeroSizeAndUnterminatedDestination) {
    char buf[4] = {'x', 'y', 'z', 'w'};
    // Size 0 writes nothing but still returns the source length.
    EXPECT_EQ(strl::strlcpy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], 'x');
    // No NUL inside the size: left alone, result is size + source length.
    EXPECT_EQ(strl::strlcat(buf, "ab", 4), 6u);
    EXPECT_EQ(std::string(buf, 4), "xyzw");
}

}  // namespace
