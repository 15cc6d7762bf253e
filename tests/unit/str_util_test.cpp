/*
 * Checks base64 encoding: padding for inputs of 0 to 6 bytes, raw bytes with an explicit length,
 * and a null input.
 */
#include "str_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Deleter that releases the encoder's results with free.
struct Freer {
    void operator()(void *p) const { free(p); }
};
using Text = std::unique_ptr<char, Freer>;

// Takes ownership, copies the text, then frees it; null becomes "<null>" so it compares as text.
std::string take(char *p) {
    Text t(p);
    return p ? std::string(p) : std::string("<null>");
}

TEST(StrBase64, EncodesPaddingVariants) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases)
        EXPECT_EQ(take(str_base64_encode(c.in, -1)), c.out) << c.in;
    const unsigned char high[] = {0xff, 0xfe, 0x00};
    EXPECT_EQ(take(str_base64_encode(high, 3)), "//4A");
    EXPECT_EQ(str_base64_encode(nullptr, 3), nullptr);
}

} // namespace
