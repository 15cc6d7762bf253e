/*
 * Tests a fixed-capacity ring of equal-sized records that, once full, overwrites its oldest record
 * and passes every record it discards or releases to a drop callback. The fixture builds a
 * three-slot ring of ints whose callback copies each dropped value into a shared vector, cleared
 * before every test, so a test can check exactly which records left and in what order.
 */
#include "base/ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> dropped;
void on_drop(void *record) { dropped.push_back(*static_cast<int *>(record)); }

// Reads the held records oldest first, index 0 being the oldest still held.
std::vector<int> contents(const ring_t &r) {
    std::vector<int> out;
    for (uint32_t i = 0; i < r.count; i++) out.push_back(*static_cast<int *>(ring_get(&r, i)));
    return out;
}

struct Ring : ::testing::Test {
    ring_t r;
    void SetUp() override {
        dropped.clear();
        ring_init(&r, 3, sizeof(int), on_drop);
    }
    // One test frees the ring itself, so this second ring_free must leave an already-freed ring
    // alone.
    void TearDown() override { ring_free(&r); }
    void push(std::initializer_list<int> values) {
        for (int v : values) ring_push(&r, &v);
    }
};

TEST_F(Ring, KeepsTheNewestAndHandsTheOverwrittenToTheCallback) {
    push({1, 2});
    EXPECT_EQ(contents(r), (std::vector<int>{1, 2}));
    EXPECT_TRUE(dropped.empty());
    push({3, 4, 5});
    EXPECT_EQ(contents(r), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(dropped, (std::vector<int>{1, 2}));
    EXPECT_EQ(*static_cast<int *>(ring_first(&r)), 3);
    EXPECT_EQ(*static_cast<int *>(ring_last(&r)), 5);
    EXPECT_EQ(ring_get(&r, 3), nullptr);
}

TEST_F(Ring, PushWithoutRecordReturnsTheSlotToFill) {
    *static_cast<int *>(ring_push(&r, nullptr)) = 7;
    EXPECT_EQ(contents(r), (std::vector<int>{7}));
}

TEST_F(Ring, ResetAndFreeReleaseEveryHeldRecordOnce) {
    push({1, 2, 3, 4});
    ring_reset(&r);
    EXPECT_EQ(dropped, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(ring_first(&r), nullptr);
    EXPECT_EQ(ring_last(&r), nullptr);
    push({5});
    ring_free(&r);
    EXPECT_EQ(dropped.back(), 5);
    EXPECT_EQ(ring_push(&r, nullptr), nullptr);  // freed: no slot
}

TEST_F(Ring, ResizeOnlyGrowsAndKeepsTheOrderOfAWrappedRing) {
    push({1, 2, 3, 4});  // wrapped: storage holds 4 2 3
    ring_resize(&r, 2);
    EXPECT_EQ(r.capacity, 3u);
    ring_resize(&r, 5);
    EXPECT_EQ(contents(r), (std::vector<int>{2, 3, 4}));
    // After growing, the three kept records sit unwrapped in slots 0 to 2 with head at 3, so 5 and
    // 6 fill slots 3 and 4 and only 7 overwrites, dropping 2.
    EXPECT_EQ(r.head, 3u);
    push({5, 6, 7});
    EXPECT_EQ(contents(r), (std::vector<int>{3, 4, 5, 6, 7}));
    EXPECT_EQ(dropped, (std::vector<int>{1, 2}));
}

TEST(RingEmpty, ZeroCapacityHoldsNothing) {
    ring_t r;
    ring_init(&r, 0, sizeof(int), nullptr);
    int v = 1;
    EXPECT_EQ(ring_push(&r, &v), nullptr);
    EXPECT_EQ(r.count, 0u);
    ring_free(&r);
}

}  // namespace
