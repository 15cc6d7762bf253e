/*
 * Tests the pointer vector, which keeps void * items with a separate count and capacity.
 * vector_add doubles the capacity and vector_append grows it by one. Delete shifts items down and
 * can shrink the storage. Insert, get and set accept only indexes within the live count. Resize
 * never goes below the count. The sort and enum tests check ordering and early stop. Each vector
 * sits in a unique_ptr whose deleter is vector_free.
 */
#include "base/vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using vector_ptr = std::unique_ptr<vector_t, decltype(&vector_free)>;

// vector_free runs when the pointer leaves scope, even after a failed ASSERT ends the test early.
vector_ptr make_vector(uint32_t capacity) { return {vector_init(capacity), &vector_free}; }

// Only the addresses of these ints are stored. Since all of them lie in one array, their addresses
// follow index order.
int item[32];

std::vector<void *> items(const vector_t *v) { return std::vector<void *>(v->items, v->items + v->count); }

TEST(Vector, AddDoublesAndAppendGrowsByOne) {
    struct Case {
        int (*add)(vector_t *, void *);
        std::vector<uint32_t> capacities;
    } cases[] = {{vector_add, {1, 2, 4, 4, 8}}, {vector_append, {1, 2, 3, 4, 5}}};
    for (auto &c : cases) {
        auto v = make_vector(0);
        for (size_t i = 0; i < c.capacities.size(); i++) {
            EXPECT_EQ(c.add(v.get(), &item[i]), int(i));
            EXPECT_EQ(v->capacity, c.capacities[i]) << "item " << i;
        }
        EXPECT_EQ(items(v.get()), (std::vector<void *>{&item[0], &item[1], &item[2], &item[3], &item[4]}));
    }
}

// Deleting index 1 of 5 items leaves 4, a quarter of the capacity of 16, which halves to 8.
// Indexes -1, 4 and 100 are ignored. A single item deleted from capacity 4 leaves that capacity as
// it was.
TEST(Vector, DeleteShiftsDownAndShrinksAtAQuarter) {
    auto v = make_vector(16);
    for (int i = 0; i < 5; i++) vector_add(v.get(), &item[i]);
    vector_delete(v.get(), 1);
    EXPECT_EQ(items(v.get()), (std::vector<void *>{&item[0], &item[2], &item[3], &item[4]}));
    EXPECT_EQ(v->capacity, 8u);
    EXPECT_EQ(v->items[4], nullptr);  // vacated slot cleared

    for (int bad : {-1, 4, 100}) vector_delete(v.get(), bad);
    EXPECT_EQ(v->count, 4u);

    auto one = make_vector(4);
    vector_add(one.get(), &item[0]);
    vector_delete(one.get(), 0);
    EXPECT_EQ(one->count, 0u);
    EXPECT_EQ(one->capacity, 4u);
}

// Insert shifts later items up. An index below 0 or past count is ignored, so count stays at 4.
TEST(Vector, InsertPlacesAtIndexAndRefusesPastCount) {
    auto v = make_vector(2);
    vector_insert(v.get(), 0, &item[1]);
    vector_insert(v.get(), 1, &item[3]);  // index == count appends, and fills the storage
    EXPECT_GE(v->capacity, 3u);
    vector_insert(v.get(), 0, &item[0]);
    vector_insert(v.get(), 2, &item[2]);
    EXPECT_EQ(items(v.get()), (std::vector<void *>{&item[0], &item[1], &item[2], &item[3]}));
    EXPECT_LT(v->count, v->capacity);

    for (int bad : {-1, 5, 1000}) vector_insert(v.get(), bad, &item[9]);
    EXPECT_EQ(v->count, 4u);
}

// Resizing an empty vector to 0 still yields capacity 1. A request of 2 with 6 items is raised to
// 6, and the items survive the resize.
TEST(Vector, ResizeNeverDropsBelowCount) {
    auto v = make_vector(0);
    EXPECT_NE(vector_resize(v.get(), 0), nullptr);
    EXPECT_EQ(v->capacity, 1u);
    for (int i = 0; i < 6; i++) vector_add(v.get(), &item[i]);
    EXPECT_NE(vector_resize(v.get(), 2), nullptr);
    EXPECT_EQ(v->capacity, 6u);
    EXPECT_EQ(v->count, 6u);
    EXPECT_EQ(vector_get(v.get(), 5), &item[5]);
    vector_resize(v.get(), 20);
    EXPECT_EQ(v->capacity, 20u);
}

// Index 2 is past count 2, so get returns null and set is ignored, even though capacity 8 has the
// slot.
TEST(Vector, AccessorsIgnoreIndexesOutsideTheLiveRange) {
    auto v = make_vector(8);  // slots past count exist but are not live
    vector_add(v.get(), &item[0]);
    vector_add(v.get(), &item[1]);
    EXPECT_EQ(vector_get(v.get(), 2), nullptr);
    EXPECT_EQ(vector_get(v.get(), -1), nullptr);
    vector_set(v.get(), 2, &item[9]);
    vector_set(v.get(), 1, &item[5]);
    EXPECT_EQ(items(v.get()), (std::vector<void *>{&item[0], &item[5]}));
    vector_free(nullptr);
}

TEST(Vector, SortAndEnum) {
    auto v = make_vector(0);
    for (int i : {3, 0, 2, 1}) vector_add(v.get(), &item[i]);
    // The callback receives pointers to the stored items, so it dereferences once to get the int *
    // values. (p > q) - (p < q) yields -1, 0 or 1 without subtracting the pointers.
    vector_sort(v.get(), [](const void *x, const void *y) {
        auto *p = *static_cast<int *const *>(x);
        auto *q = *static_cast<int *const *>(y);
        return (p > q) - (p < q);
    });
    EXPECT_EQ(items(v.get()), (std::vector<void *>{&item[0], &item[1], &item[2], &item[3]}));

    // The callback is a capture-less lambda converted to a function pointer, so it cannot capture
    // a local and records into a static vector instead.
    static std::vector<int> seen;
    seen.clear();
    // The walk stops at the first nonzero return and passes that value on: it visits 0, 1 and 2
    // and returns 7. After vector_clear the callback is never reached, so the result is 0.
    int rc = vector_enum(v.get(), [](int i, void *it) {
        seen.push_back(i);
        return it == &item[2] ? 7 : 0;
    });
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    vector_clear(v.get());
    EXPECT_EQ(vector_enum(v.get(), [](int, void *) { return 1; }), 0);
}

}  // namespace
