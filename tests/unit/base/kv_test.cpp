#include "base/kv.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct KvTest : ::testing::Test {
    kv_t kv;
    void SetUp() override {
        kv_init(&kv, 1);
        kv_push(&kv, "content-length", "1234", 0);
        kv_push(&kv, "Accept", "", 0);
        kv_push(&kv, "X-None", nullptr, 0);
        kv_push(&kv, "ratio", "  -2.5e1xyz", 0);
        kv_push(&kv, "Accept", "second", 0);  // duplicates are kept; lookups find the first
    }
    void TearDown() override { kv_free(&kv); }
};

TEST_F(KvTest, LookupsExactAndCaseInsensitive) {
    struct Case {
        const char *key;
        int exact, ci;
    } cases[] = {
        {"content-length", 0, 0}, {"Content-Length", -1, 0}, {"ACCEPT", -1, 1},
        {"Accept", 1, 1},         {"missing", -1, -1},       {"content-lengt", -1, -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(kv_index(&kv, c.key), c.exact) << c.key;
        EXPECT_EQ(kv_index_ci(&kv, c.key), c.ci) << c.key;
    }
    EXPECT_EQ(kv_index(&kv, nullptr), -1);
    EXPECT_EQ(kv_index(nullptr, "Accept"), -1);
    EXPECT_EQ(kv.count, 5u);
    EXPECT_GE(kv.capacity, 5u);
}

TEST_F(KvTest, ValuesByTypeWithDefaults) {
    EXPECT_EQ(kv_value_int_ci(&kv, "Content-Length", -1), 1234);
    EXPECT_EQ(kv_value_int(&kv, "Content-Length", -1), -1);  // exact lookup misses
    EXPECT_EQ(kv_value_int(&kv, "Accept", 9), 0);            // empty value
    EXPECT_EQ(kv_value_int(&kv, "X-None", 9), 0);            // none value
    EXPECT_EQ(kv_value_int(&kv, "missing", 9), 9);
    EXPECT_EQ(kv_value_int(&kv, "ratio", 9), -2);  // stops at the first non-digit
    EXPECT_DOUBLE_EQ(kv_value_dbl_ci(&kv, "RATIO", 1.5), -25.0);
    EXPECT_DOUBLE_EQ(kv_value_dbl(&kv, "missing", 1.5), 1.5);
    EXPECT_DOUBLE_EQ(kv_value_dbl(&kv, "X-None", 1.5), 0.0);
    EXPECT_STREQ(kv_value_str_ci(&kv, "accept", "d"), "");
    EXPECT_EQ(kv_value_str(&kv, "X-None", "d"), nullptr);
    EXPECT_STREQ(kv_value_str(&kv, "missing", "d"), "d");
}

// Run under the sanitizer build: a leak or double free of an owned text fails it.
TEST(Kv, SetReplacesInPlaceAndFreesOwnedTexts) {
    kv_t kv;
    kv_init(&kv, 0);
    kv_set(&kv, strdup("k"), strdup("v1"), KV_OWN_KEY | KV_OWN_VALUE);
    kv_set(&kv, "k", strdup("v2"), KV_OWN_VALUE);  // old owned key and value freed
    ASSERT_EQ(kv.count, 1u);
    EXPECT_STREQ(kv_value_str(&kv, "k", nullptr), "v2");

    // Handing back the entry's own text must not free it under the caller.
    const char *same = kv.items[0].value;
    kv_set(&kv, "k", same, KV_OWN_VALUE);
    EXPECT_STREQ(kv_value_str(&kv, "k", nullptr), "v2");

    kv_push(&kv, nullptr, "ignored", 0);
    kv_push(nullptr, "k", "ignored", 0);
    EXPECT_EQ(kv.count, 1u);
    kv_free(&kv);
    EXPECT_EQ(kv.items, nullptr);
    EXPECT_EQ(kv.count, 0u);
    EXPECT_EQ(kv.capacity, 0u);
    kv_free(nullptr);
}

TEST(Kv, ReallocNeverShrinks) {
    kv_t kv;
    kv_init(&kv, 8);
    kv_realloc(&kv, 4);
    EXPECT_EQ(kv.capacity, 8u);
    kv_realloc(&kv, 12);
    EXPECT_EQ(kv.capacity, 12u);
    kv_free(&kv);
}

}  // namespace
