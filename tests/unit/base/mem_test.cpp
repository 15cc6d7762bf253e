#include "base/mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A block the allocator hands out again after it was filled: mem_calloc must clear it
// whatever the size, on both sides of the size the prefault leaves alone.
TEST(Mem, CallocClearsReusedBlocks) {
    for (size_t bytes : {size_t(16), size_t(65536), size_t(3) << 20}) {
        void *dirty = malloc(bytes);
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xA5, bytes);
        free(dirty);
        auto *p = static_cast<unsigned char *>(mem_calloc(bytes, 1));
        ASSERT_NE(p, nullptr) << bytes;
        size_t nonzero = 0;
        for (size_t i = 0; i < bytes; i++) nonzero += p[i] != 0;
        EXPECT_EQ(nonzero, 0u) << bytes;
        free(p);
    }
}

TEST(Mem, CallocRefusesAnOverflowingSize) { EXPECT_EQ(mem_calloc(SIZE_MAX / 2, 4), nullptr); }

// The bytes of a filled block stay as they were: the prefault only maps pages.
TEST(Mem, PrefaultKeepsTheBytes) {
    size_t bytes = size_t(1) << 20;
    auto *p = static_cast<unsigned char *>(malloc(bytes + 3));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < bytes + 3; i++) p[i] = uint8_t(i * 7);
    mem_prefault(p + 3, bytes);  // an unaligned start and end
    mem_prefault(nullptr, bytes);
    size_t changed = 0;
    for (size_t i = 0; i < bytes + 3; i++) changed += p[i] != uint8_t(i * 7);
    EXPECT_EQ(changed, 0u);
    free(p);
}

}  // namespace
