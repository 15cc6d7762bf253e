#include "base/jkr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A parsed table {"keys": [...], "rows": [...]} and a reader over it.
struct Table {
    json_tok_t *root;
    jkr_t r;
    explicit Table(const std::string &text) : root(json_safe(text.c_str(), int(text.size()))) {
        EXPECT_NE(root, nullptr);
        jkr_init(&r, json_tok(root, "keys"), json_tok(root, "rows"));
    }
    ~Table() { json_free(root); }
    const json_tok_t *row(int i) {
        char path[32];
        snprintf(path, sizeof path, "rows/%d", i);
        return json_path_tok(root, path);
    }
};

TEST(Jkr, KeysInAnotherOrderStillGiveEachColumnItsCells) {
    Table t(R"({"keys":["addr","name","scale"],"rows":[[10,"a",1.5],[20,"b",2.5],[30,"c",{}]]})");
    struct Want {
        const char *name;
        int64_t addr;
        double scale;
    } want[] = {{"a", 10, 1.5}, {"b", 20, 2.5}, {"c", 30, -1}};
    for (int i = 0; i < 3; i++) {
        const json_tok_t *row = t.row(i);
        EXPECT_STREQ(jkr_str(&t.r, row, "name", "?"), want[i].name);
        EXPECT_EQ(jkr_int(&t.r, row, "addr", -1), want[i].addr);
        EXPECT_EQ(jkr_dbl(&t.r, row, "scale", -1), want[i].scale);
        EXPECT_EQ(jkr_int(&t.r, row, "unknown", 7), 7) << "a column missing from the keys reads its default";
    }
}

TEST(Jkr, AbsentAndUnreadableCellsReadTheDefault) {
    // Row 0 binds the columns; every later row shows one way a cell is absent.
    Table t(
        R"({"keys":["n","s","t"],"rows":[[1,"x",[1]],[{},{},{}],[2],"not a row",[true,null,null],["abc",5,{"a":1}]]})");
    struct Case {
        int row;
        int64_t n;
        const char *s;
        bool tok;
    } cases[] = {
        {0, 1, "x", true},     {1, -1, "def", false},  // {} cells
        {2, 2, "def", false},                          // cells past the row's end
        {3, -1, "def", false},                         // a row that is not an array
        {4, 1, "def", true},                           // true reads as 1, null text as the default
        {5, -1, "5", true},                            // text that is no number; a number read as text
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        const json_tok_t *row = t.row(c.row);
        EXPECT_EQ(jkr_int(&t.r, row, "n", -1), c.n);
        EXPECT_STREQ(jkr_str(&t.r, row, "s", "def"), c.s);
        EXPECT_EQ(jkr_tok(&t.r, row, "t") != nullptr, c.tok);
    }
    EXPECT_STREQ(jkr_str(&t.r, t.row(5), "t", nullptr), nullptr) << "the call position already moved past t";
}

TEST(Jkr, TheFirstRowBindsCallPositionsNotNames) {
    Table t(R"({"keys":["a","b"],"rows":[[1,2],[3,4]]})");
    EXPECT_EQ(jkr_int(&t.r, t.row(0), "a", 0), 1);
    EXPECT_EQ(jkr_int(&t.r, t.row(0), "b", 0), 2);
    // A reader that skips "a" on a later row reads column a at the position it skipped.
    EXPECT_EQ(jkr_int(&t.r, t.row(1), "b", 0), 3);
    // After a reset the next row binds again, and a name no longer found maps to absent.
    jkr_reset(&t.r);
    EXPECT_EQ(jkr_int(&t.r, t.row(1), "b", 0), 4);
    EXPECT_EQ(jkr_int(&t.r, t.row(1), "zz", -9), -9);
    EXPECT_EQ(jkr_int(&t.r, t.row(0), "b", 0), 2);
    EXPECT_EQ(jkr_int(&t.r, t.row(0), "zz", -9), -9);
}

TEST(Jkr, TablesPastTheLimitsReadDefaultsWithoutOverrun) {
    // 300 keys and a row of 300 cells: column 255 and later cannot be mapped.
    std::string keys, cells;
    for (int i = 0; i < 300; i++) {
        keys += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
        cells += (i ? "," : "") + std::to_string(i);
    }
    Table t("{\"keys\":[" + keys + "],\"rows\":[[" + cells + "],[" + cells + "]]}");
    for (int row = 0; row < 2; row++) {
        EXPECT_EQ(jkr_int(&t.r, t.row(row), "c254", -1), 254);
        EXPECT_EQ(jkr_int(&t.r, t.row(row), "c255", -1), -1);
        for (int i = 2; i < 300; i++) jkr_int(&t.r, t.row(row), "c0", -1);
        EXPECT_EQ(jkr_int(&t.r, t.row(row), "c0", -1), -1) << "calls past 256 read the default";
    }
}

TEST(Jkr, MissingKeysOrRowsReadDefaults) {
    Table t(R"({"keys":"name","rows":[["a"]]})");
    EXPECT_EQ(t.r.key_count, 0u);
    EXPECT_STREQ(jkr_str(&t.r, t.row(0), "name", "none"), "none");
    EXPECT_EQ(jkr_int(&t.r, nullptr, "name", 3), 3);
}

}  // namespace
