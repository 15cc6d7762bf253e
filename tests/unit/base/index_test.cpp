/*
 * Tests index_t, a multimap from int64 keys to fixed-size payload bytes. Additions append entries
 * and clear the sorted flag. The first lookup sorts the entries in place, and later lookups search
 * them. The cases cover empty indexes, signed extremes, duplicates checked against std::multimap,
 * growth and reset, ordered insertion, typed adders and the payload-size flag bit.
 */
#include "base/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

// Ties index_init and index_free to scope, so the index is freed even when an ASSERT leaves a test
// early.
struct Index {
    index_t ix;
    Index(uint32_t payload_size, uint64_t capacity) { index_init(&ix, payload_size, capacity); }
    ~Index() { index_free(&ix); }
};

// Lists the keys in their current storage order, which is sorted only after a lookup or
// index_sort.
std::vector<int64_t> keys(const index_t &ix) {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < int64_t(ix.count); i++) out.push_back(index_get_index(&ix, i));
    return out;
}

TEST(Index, EmptyIndexFindsNothing) {
    // Both a zero and a nonzero initial capacity must report -1 or null for every lookup.
    // index_range must also overwrite first and last, preset to 7, with -1.
    for (uint64_t capacity : {0, 4}) {
        Index t(8, capacity);
        int64_t first = 7, last = 7;
        EXPECT_EQ(index_first(&t.ix, 1), -1);
        EXPECT_EQ(index_first_from(&t.ix, INT64_MIN), -1);
        EXPECT_EQ(index_range(&t.ix, 1, &first, &last), 0u);
        EXPECT_EQ(first, -1);
        EXPECT_EQ(last, -1);
        EXPECT_EQ(index_first_item(&t.ix, 1), nullptr);
        EXPECT_EQ(index_get_item(&t.ix, 0), nullptr);
        EXPECT_EQ(index_get_index(&t.ix, 0), -1);
    }
}

TEST(Index, LookupsSortOnceAndSearchSignedKeys) {
    Index t(4, 0);
    // Once sorted, the keys sit at positions INT64_MIN 0, -2 1, 1 2, 3 3, 5 4 and 5, and INT64_MAX
    // 6. The table below uses these positions.
    for (int64_t k : std::initializer_list<int64_t>{5, 3, 5, 1, -2, INT64_MIN, INT64_MAX}) index_add(&t.ix, k, nullptr);
    EXPECT_FALSE(t.ix.sorted);

    struct Case {
        int64_t key;
        uint64_t n;
        // from is the result of index_first_from: the first position whose key is not below the
        // probe. For example, 4 gives 4 (the first 5), 0 gives 2 (the key 1), and -3 gives 1.
        int64_t first, last, from;
    } cases[] = {
        {5, 2, 4, 5, 4},    {4, 0, -1, -1, 4},       {1, 1, 2, 2, 2},
        {-2, 1, 1, 1, 1},   {0, 0, -1, -1, 2},       {INT64_MIN, 1, 0, 0, 0},
        {-3, 0, -1, -1, 1}, {INT64_MAX, 1, 6, 6, 6}, {INT64_MAX - 1, 0, -1, -1, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        int64_t first, last;
        EXPECT_EQ(index_range(&t.ix, c.key, &first, &last), c.n);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(index_first(&t.ix, c.key), c.first);
        EXPECT_EQ(index_first_from(&t.ix, c.key), c.from);
    }
    // The lookups sorted the entries in place and did not keep a separate copy.
    EXPECT_TRUE(t.ix.sorted);
    EXPECT_EQ(keys(t.ix), (std::vector<int64_t>{INT64_MIN, -2, 1, 3, 5, 5, INT64_MAX}));
    // Positions past either end give -1 rather than reading outside the array.
    EXPECT_EQ(index_get_index(&t.ix, 7), -1);
    EXPECT_EQ(index_get_index(&t.ix, -1), -1);

    // An addition after a lookup must not be missed by the next one.
    index_add_int32_t(&t.ix, 2, 22);
    // The addition clears the flag, so the next lookup sorts again. Key 3 moves from position 3 to
    // 4 because 2 now sorts ahead of it.
    EXPECT_FALSE(t.ix.sorted);
    int32_t v;
    memcpy(&v, index_first_item(&t.ix, 2), sizeof v);
    EXPECT_EQ(v, 22);
    EXPECT_EQ(index_first(&t.ix, 3), 4);
}

// Random keys with many repeats, against a reference multimap. Payload sizes
// that are not a multiple of 8 leave the keys unaligned; every payload must
// travel with its key through the sort.
TEST(Index, MatchesReferenceMultimapForAnyPayloadSize) {
    // A fixed seed makes a failing key reproducible.
    std::mt19937_64 rng(42);
    for (uint32_t size : {0u, 3u, 8u, 13u}) {
        SCOPED_TRACE(size);
        // A capacity of 1 forces many reallocations while the entries are added.
        Index t(size, 1);
        std::multimap<int64_t, uint32_t> ref;
        for (uint32_t serial = 0; serial < 3000; serial++) {
            // Keys fall in [-200, 199], so 3000 additions give about 7.5 entries per key. The
            // probe loop also tries -201 and 200, which never occur.
            int64_t key = int64_t(rng() % 400) - 200;
            unsigned char payload[16] = {};
            // The payload holds the low bytes of serial. Sizes 0 and 3 cannot hold all of it, so
            // for them only the counts are compared.
            memcpy(payload, &serial, std::min<size_t>(size, sizeof serial));
            index_add(&t.ix, key, payload);
            ref.emplace(key, serial);
            // Sorts after serials 999, 1999 and 2999, so sorted runs are followed by unsorted
            // additions that must merge correctly.
            if (serial % 1000 == 999) index_sort(&t.ix);  // sorted runs then more additions
        }
        for (int64_t key = -201; key <= 200; key++) {
            int64_t first, last;
            auto [lo, hi] = ref.equal_range(key);
            uint64_t n = index_range(&t.ix, key, &first, &last);
            ASSERT_EQ(n, uint64_t(std::distance(lo, hi))) << key;
            if (size < sizeof(uint32_t)) continue;
            std::vector<uint32_t> want, got;
            for (auto it = lo; it != hi; ++it) want.push_back(it->second);
            // When no entry matches, first and last are both -1, and without the n check the loop
            // would read position -1.
            for (int64_t i = first; n && i <= last; i++) {
                EXPECT_EQ(index_get_index(&t.ix, i), key);
                uint32_t serial;
                memcpy(&serial, index_get_item(&t.ix, i), sizeof serial);
                got.push_back(serial);
            }
            std::sort(got.begin(), got.end());  // equal keys come in any order
            EXPECT_EQ(got, want) << key;
        }
    }
}

TEST(Index, PayloadPointersAndGrowth) {
    Index t(sizeof(double), 0);
    struct Step {
        int added;
        uint64_t capacity;
    } steps[] = {{1, 2}, {2, 2}, {3, 6}, {7, 14}};
    int n = 0;
    for (auto s : steps) {
        for (; n < s.added; n++) {
            double v = n * 1.5;
            void *p = index_add(&t.ix, 100 - n, &v);
            // Additions append, so the returned pointer is the payload of entry n before any sort.
            EXPECT_EQ(p, index_get_item(&t.ix, n));
        }
        EXPECT_EQ(t.ix.capacity, s.capacity);
    }
    // No source: the payload starts zeroed, even over bytes left by a reset.
    index_reset(&t.ix);
    void *before = t.ix.entries;
    // Each entry is an 8-byte key plus an 8-byte double, so this fills all 14 slots with nonzero
    // bytes that a payload could otherwise inherit.
    memset(t.ix.entries, 0xAB, 14 * (8 + sizeof(double)));
    auto *p = static_cast<unsigned char *>(index_add(&t.ix, 1, nullptr));
    // All eight payload bytes must be zero.
    EXPECT_EQ(std::count(p, p + sizeof(double), 0), 8);
    for (int i = 0; i < 5; i++) {
        double v = i;
        index_add(&t.ix, 10 - i, &v);
    }
    // Six entries fit in the capacity of 14, so no reallocation happens.
    EXPECT_EQ(t.ix.entries, before);  // reset keeps the memory
    EXPECT_EQ(t.ix.count, 6u);
    double v;
    // Key 7 was added when i was 3, so its payload is 3.0.
    memcpy(&v, index_first_item(&t.ix, 7), sizeof v);
    EXPECT_EQ(v, 3.0);
    EXPECT_EQ(index_first(&t.ix, 1), 0);
    EXPECT_EQ(t.ix.entries, before);  // the sort moves entries, not the array
}

TEST(Index, InsertKeepsASortedIndexSorted) {
    Index t(sizeof(int32_t), 0);
    for (int32_t k : {5, 1, 3}) index_add(&t.ix, k, &k);
    // Sorting first matters because index_insert keeps order only while the sorted flag is set.
    index_sort(&t.ix);

    int32_t four = 4, second_three = 33, nine = 9;
    index_insert(&t.ix, 4, &four);
    // The new 3 lands at position 1, ahead of the old 3 at position 2, which is why the payload
    // read at position 1 is 33.
    index_insert(&t.ix, 3, &second_three);  // before the existing 3
    index_insert(&t.ix, 9, &nine);          // above every key: appended
    EXPECT_TRUE(t.ix.sorted);
    EXPECT_EQ(keys(t.ix), (std::vector<int64_t>{1, 3, 3, 4, 5, 9}));
    int32_t v;
    memcpy(&v, index_get_item(&t.ix, 1), sizeof v);
    EXPECT_EQ(v, 33);
    memcpy(&v, index_get_item(&t.ix, 3), sizeof v);
    EXPECT_EQ(v, 4);

    // This addition clears the flag, so the next insert only appends.
    index_add(&t.ix, 0, nullptr);
    index_insert(&t.ix, 2, nullptr);  // unsorted: appended, flag left clear
    EXPECT_FALSE(t.ix.sorted);
    EXPECT_EQ(keys(t.ix), (std::vector<int64_t>{1, 3, 3, 4, 5, 9, 0, 2}));
    // The lookup sorts 0, 1, 3, 3, 4, 5, 9, 2 into 0, 1, 2, ..., which puts key 2 at position 2.
    EXPECT_EQ(index_first(&t.ix, 2), 2);
}

// Typed adders store the value's own bytes: never more than the argument
// holds, and zero beyond it when the payload is wider.
TEST(Index, TypedAddersStoreExactlyTheValueBytes) {
    const char *text = "x";
    struct Case {
        void *(*add)(index_t *);
        std::vector<unsigned char> bytes;  // little-endian host
    } cases[] = {
        {[](index_t *ix) { return index_add_uint64_t(ix, 1, 0x0102030405060708u); }, {8, 7, 6, 5, 4, 3, 2, 1}},
        {[](index_t *ix) { return index_add_int64_t(ix, 1, -2); }, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {[](index_t *ix) { return index_add_uint32_t(ix, 1, 0xA1B2C3D4u); }, {0xD4, 0xC3, 0xB2, 0xA1}},
        {[](index_t *ix) { return index_add_int32_t(ix, 1, -2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {[](index_t *ix) { return index_add_uint16_t(ix, 1, 0xBEEF); }, {0xEF, 0xBE}},
        {[](index_t *ix) { return index_add_int16_t(ix, 1, -2); }, {0xFE, 0xFF}},
        {[](index_t *ix) { return index_add_uint8_t(ix, 1, 0xC7); }, {0xC7}},
        {[](index_t *ix) { return index_add_int8_t(ix, 1, -2); }, {0xFE}},
        {[](index_t *ix) { return index_add_double(ix, 1, 1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {[](index_t *ix) { return index_add_float(ix, 1, 1.0f); }, {0, 0, 0x80, 0x3F}},
    };
    // Sizes 1 and 3 are narrower than most values and force truncation. Size 12 is wider than
    // every value and forces zero fill.
    for (uint32_t size : {1u, 3u, 12u}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "payload " << size << " value bytes " << c.bytes.size());
            Index t(size, 0);
            index_add(&t.ix, 0, nullptr);  // the typed entry is not the first
            auto *p = static_cast<unsigned char *>(c.add(&t.ix));
            std::vector<unsigned char> want = c.bytes;
            // For example, 0xA1B2C3D4 keeps D4 C3 B2 at size 3 and gains eight zero bytes at size
            // 12.
            want.resize(size, 0);
            EXPECT_EQ(std::vector<unsigned char>(p, p + size), want);
            EXPECT_FALSE(t.ix.sorted);
        }
    }
    Index t(sizeof(char *), 0);
    const char *stored;
    // index_add_str stores the pointer value itself, not the characters it points to.
    memcpy(&stored, index_add_str(&t.ix, 1, text), sizeof stored);
    EXPECT_EQ(stored, text);
}

TEST(Index, TopBitOfPayloadSizeIsIgnored) {
    // Only the low 31 bits become payload_size, and the index starts unsorted like any other.
    Index t(0x80000000u | 4, 2);
    EXPECT_EQ(t.ix.payload_size, 4u);
    EXPECT_FALSE(t.ix.sorted);
    index_add_int32_t(&t.ix, 9, 1);
    index_add_int32_t(&t.ix, 8, 2);
    // No lookup sorted the index, so position 1 still holds the second key added, 8.
    EXPECT_EQ(index_get_index(&t.ix, 1), 8);
}

}  // namespace
