/*
 * Checks the bitmask API: set, get and sum on a mask sized by bitmask_resize, with bits packed
 * eight per byte, and how resize, reset and free treat the stored bits. The second test sets every
 * bit of every byte value, so bitmask_sum is checked against a plain tally for all 256 byte
 * values.
 */
#include "base/bitmask.h"

#include <gtest/gtest.h>

TEST(Bitmask, SetGetCountAcrossBytesAndResizes) {
    bitmask_t m;
    bitmask_init(&m);
    EXPECT_EQ(bitmask_get(&m, 0), 0) << "an empty mask reads 0";
    EXPECT_FALSE(bitmask_bool(&m));
    bitmask_resize(&m, 20);
    for (uint32_t i : {0u, 7u, 8u, 19u}) bitmask_set(&m, i, 1);
    bitmask_set(&m, 20, 1);  // beyond the count: nothing
    EXPECT_EQ(bitmask_sum(&m), 4u);
    // Bits 0 and 7 fall in byte 0, giving 0x01 | 0x80 = 0x81, while bit 8 lands in byte 1.
    EXPECT_EQ(m.bytes[0], 0x81) << "bit i is bit i % 8 of byte i / 8";
    EXPECT_EQ(bitmask_get(&m, 20), 0);
    bitmask_set(&m, 7, 0);
    EXPECT_EQ(bitmask_get(&m, 7), 0);
    EXPECT_EQ(bitmask_sum(&m), 3u);

    bitmask_resize(&m, 9);  // drops 19, keeps 0 and 8
    bitmask_resize(&m, 64);
    EXPECT_EQ(bitmask_sum(&m), 2u) << "bits dropped by a shrink come back as 0";
    EXPECT_EQ(bitmask_get(&m, 19), 0);
    bitmask_set(&m, 63, 1);
    EXPECT_TRUE(bitmask_bool(&m));
    bitmask_reset(&m);
    EXPECT_FALSE(bitmask_bool(&m));
    EXPECT_EQ(m.count, 64u) << "reset keeps the size";
    bitmask_resize(&m, 0);
    EXPECT_EQ(m.bytes, nullptr);
    bitmask_free(&m);
}

TEST(Bitmask, SumCountsEveryByteValue) {
    bitmask_t m;
    bitmask_init(&m);
    bitmask_resize(&m, 256 * 8);
    uint32_t want = 0;
    for (uint32_t v = 0; v < 256; v++)
        for (uint32_t b = 0; b < 8; b++)
            if (v >> b & 1) {
                // Bit b of byte v is set exactly when bit b of v is, so byte v ends up holding the
                // value v.
                bitmask_set(&m, v * 8 + b, 1);
                want++;
            }
    EXPECT_EQ(bitmask_sum(&m), want);
    bitmask_free(&m);
}
