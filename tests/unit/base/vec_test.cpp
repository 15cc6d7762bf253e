/*
 * Tests the element-size vector: vec_add copies each element into storage the vector grows, and a
 * null source returns a new slot instead. vec_sort orders the storage in place, vec_reset empties
 * it while keeping the buffer, and vec_free releases everything. Elements are read back by casting
 * items to the element type.
 */
#include "base/vec.h"

#include <gtest/gtest.h>

namespace {

struct rec_t {
    int key;
    double value;
};

TEST(Vec, GrowsToTwiceTheNewCountAndKeepsElementsByValue) {
    vec_t v;
    vec_init(&v, sizeof(rec_t), 0);
    EXPECT_EQ(v.items, nullptr);
    struct Step {
        int added;
        uint32_t capacity;
    } steps[] = {{1, 2}, {2, 2}, {3, 6}, {6, 6}, {7, 14}};
    int n = 0;
    for (auto s : steps) {
        for (; n < s.added; n++) {
            rec_t r{n, n * 0.5};
            vec_add(&v, &r);
            r.key = -1;  // the vec holds its own copy
        }
        EXPECT_EQ(v.capacity, s.capacity) << "after " << s.added;
    }
    auto *items = static_cast<rec_t *>(v.items);
    for (int i = 0; i < 7; i++) EXPECT_EQ(items[i].key, i);

    // With a null source vec_add still appends, here the 8th element, and returns its slot, whose
    // key reads 0.
    auto *slot = static_cast<rec_t *>(vec_add(&v, nullptr));
    EXPECT_EQ(slot->key, 0);
    EXPECT_EQ(v.count, 8u);
    vec_free(&v);
    EXPECT_EQ(v.items, nullptr);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.capacity, 0u);
}

TEST(Vec, SortAndResetKeepStorage) {
    vec_t v;
    vec_init(&v, sizeof(int), 4);
    for (int x : {5, -3, 9, 0, 2}) vec_add(&v, &x);
    vec_sort(&v, [](const void *x, const void *y) { return *(const int *)x - *(const int *)y; });
    auto *items = static_cast<int *>(v.items);
    EXPECT_EQ(std::vector<int>(items, items + v.count), (std::vector<int>{-3, 0, 2, 5, 9}));
    void *storage = v.items;
    vec_reset(&v);
    EXPECT_EQ(v.count, 0u);
    // Reset keeps the same buffer, so storage must be freed later by vec_free.
    EXPECT_EQ(v.items, storage);
    vec_free(&v);
}

}  // namespace
