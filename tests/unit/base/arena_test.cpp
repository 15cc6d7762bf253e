// Text arena: copies stay intact and in place while blocks are added, whatever their length.
#include "base/arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Arena, CopiesStayInPlaceAcrossBlocksAndLongTexts) {
    arena_t a;
    arena_init(&a);
    std::vector<std::pair<const char *, std::string>> kept;
    // Short texts fill several growing blocks; a text longer than the largest block gets its own.
    for (int i = 0; i < 50000; i++) {
        std::string t = i == 777 ? std::string(3 << 20, 'L') : "name_" + std::to_string(i);
        kept.emplace_back(arena_strndup(&a, t.data(), t.size()), t);
    }
    std::string cut = "abc";
    kept.emplace_back(arena_strndup(&a, "abcdef", 3), cut);  // a prefix, NUL-terminated
    for (const auto &[copy, text] : kept) ASSERT_EQ(std::string(copy), text);
    EXPECT_GT(a.total, size_t(3 << 20));
    EXPECT_LT(a.total, size_t(3 << 20) + size_t(4 << 20)) << "blocks are not much larger than their texts";
    arena_free(&a);
    EXPECT_EQ(a.head, nullptr);
    EXPECT_EQ(a.total, 0u);
}
