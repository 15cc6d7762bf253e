#include "base/json.h"

#include "base/file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A caller-owned parse of a private text (with the spare byte the parser may write).
struct Doc {
    std::string text;
    json_ctx_t ctx;
    json_tok_t *root = nullptr;
    explicit Doc(std::string s, int flat_level = 0) : text(std::move(s)) {
        json_init_ctx(&ctx);
        ctx.flat_level = int16_t(flat_level);
        text.push_back('\0');
        root = json_read_ctx(&ctx, text.data(), int(text.size()) - 1);
    }
    ~Doc() { json_free_ctx(&ctx); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    std::string str(const json_tok_t *t) {
        int n = 0;
        char *s = json_stringify(t, &n);
        std::string out = s ? std::string(s, size_t(n)) : "<none>";
        free(s);
        return out;
    }
};

using Heap = std::unique_ptr<char, decltype(&free)>;

TEST(JsonParse, ResultsAndLenientForms) {
    struct Case {
        std::string text;
        int error, ntok;
    } cases[] = {
        {"", 0, 0},
        {"  \n", 0, 0},
        {" 1", 0, 0},  // white space at depth 0 ends the scan before any value
        {"1,2", 0, 1},
        {"{} garbage", 0, 1},
        {"tru", 0, 1},
        {"\"a\\u00e9\"", 0, 1},
        {"{a:1}", 0, 3},      // unquoted member name
        {"[\"a\":1]", 0, 3},  // name and value inside an array
        {"[1,2,]", 0, 3},     // comma before the bracket
        {"{\"a\":1,}", 0, 3},
        {"{\"a\":{\"b\":[1,{}]},\"c\":\"\xF0\x9F\x98\x80\"}", 0, 9},
        {"]", -2, 0},
        {"}", -2, 0},
        {"[}", -2, 0},
        {":", -2, 0},
        {"{\"a\":1", -3, 0},
        {"[1,2", -3, 0},
        {"\"abc", -3, 0},
        {"\"ab\\", -3, 0},
        {"\"\\u12", -3, 0},
        {"\"\\uzzzz\"", -2, 0},
        {"\"a\\/b\"", 0, 1},  // "\/" is JSON: every reader takes it
        {"\"a\\x\"", -2, 0},
        {"\"\xC3\"", -2, 0},              // quote where a continuation byte belongs
        {"\"\xC0\x80\"", -2, 0},          // overlong
        {"\"\xED\xA0\x80\"", -2, 0},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", -2, 0},  // above U+10FFFF
        {"\"\xC3", -3, 0},
        {"[1\x7F]", -2, 0},
        {"[\xC3\xA9]", -2, 0},
        {"[1\x01]", -2, 0},
        {std::string("[1\0]", 4), -2, 0},
        {std::string("\"a\0\"", 4), -3, 0},
        // Structures that would break "the value of name k is at k + 1".
        {"{\"id\"}", -2, 0},
        {"{\"a\",\"b\":1}", -2, 0},
        {"{\"a\":}", -2, 0},
        {"{\"a\":1 2}", -2, 0},
        {"{\"a\":1 \"b\":2}", -2, 0},
        {"{\"a\"::1}", -2, 0},
        {"{\"a\":1:2}", -2, 0},
        {"{[1]}", -2, 0},
        {"{{}}", -2, 0},
        {"[{}:1]", -2, 0},
        {"[[]:1]", -2, 0},
        {"[{\"a\":1}:2]", -2, 0},
        {"[a:b:1]", -2, 0},
        {"[a:,1]", -2, 0},
        // Rows of a table: one closes and the next opens at "],[".
        {"[[1],[2],[\"a\",3]]", 0, 8},
        {"[[1],[2],]", 0, 5},
        {"[[1],[2]]]", 0, 5},
        {"[[1],[", -3, 0},
        {"[[1],[2", -3, 0},
        {"[[1],[}", -2, 0},
        {"[[1],[2}", -2, 0},
        {"{\"a\":[1],[2]}", -2, 0},
    };
    for (const auto &c : cases) {
        Doc d(c.text);
        EXPECT_EQ(d.ctx.error, c.error) << c.text;
        EXPECT_EQ(d.ctx.ntok, c.ntok) << c.text;
        EXPECT_EQ(d.root != nullptr, c.ntok > 0) << c.text;
    }
}

TEST(JsonParse, TokenLayout) {
    struct Want {
        int type, parent, start, end, size, desc;
    };
    struct Case {
        const char *text;
        int consumed, depth;
        std::vector<Want> want;
    } cases[] = {
        // depth: an object (2) holding an object (2)
        {"{\"a\":[1,\"x\"],\"b\":{}} tail",
         20,
         4,
         {{JSON_OBJECT, -1, 0, 20, 2, 6},
          {JSON_STRING, 0, 2, 3, 1, 0},
          {JSON_ARRAY, 1, 5, 12, 2, 2},
          {JSON_PRIMITIVE, 2, 6, 7, 0, 0},
          {JSON_STRING, 2, 9, 10, 0, 0},
          {JSON_STRING, 0, 14, 15, 1, 0},
          {JSON_OBJECT, 5, 17, 19, 0, 0}}},
        // Rows closed and opened at "],[", next to rows opened and closed one bracket at a time.
        {"[[1,\"a\"],[2],[[3],[4]],[]]",
         26,
         3,
         {{JSON_ARRAY, -1, 0, 26, 4, 11},
          {JSON_ARRAY, 0, 1, 8, 2, 2},
          {JSON_PRIMITIVE, 1, 2, 3, 0, 0},
          {JSON_STRING, 1, 5, 6, 0, 0},
          {JSON_ARRAY, 0, 9, 12, 1, 1},
          {JSON_PRIMITIVE, 4, 10, 11, 0, 0},
          {JSON_ARRAY, 0, 13, 22, 2, 4},
          {JSON_ARRAY, 6, 14, 17, 1, 1},
          {JSON_PRIMITIVE, 7, 15, 16, 0, 0},
          {JSON_ARRAY, 6, 18, 21, 1, 1},
          {JSON_PRIMITIVE, 9, 19, 20, 0, 0},
          {JSON_ARRAY, 0, 23, 25, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        ASSERT_TRUE(d.root);
        ASSERT_EQ(d.ctx.ntok, int(c.want.size()));
        for (size_t i = 0; i < c.want.size(); ++i) {
            const json_tok_t &t = d.ctx.tokens[i];
            const Want &w = c.want[i];
            EXPECT_EQ(t.ctx, &d.ctx);
            EXPECT_EQ(t.type, w.type) << i;
            EXPECT_EQ(t.parent, w.parent) << i;
            EXPECT_EQ(t.start, w.start) << i;
            EXPECT_EQ(t.end, w.end) << i;
            EXPECT_EQ(t.size, w.size) << i;
            EXPECT_EQ(t.descendants, w.desc) << i;
        }
        EXPECT_EQ(d.ctx.consumed, c.consumed);
        EXPECT_EQ(d.ctx.depth, c.depth);
    }
    EXPECT_EQ(Doc("{\"a\":[]}").ctx.depth, 3);
    EXPECT_EQ(Doc("12").ctx.depth, 1);
}

// Rows of plain values at the flat level stay one token each: their cells are read from the
// row's text, and everything else parses, fails and ends exactly as without the level.
TEST(JsonParse, FlatRowsStayOneToken) {
    struct Case {
        const char *text;
        int level, ntok;
        const char *rows;  // the cells of each row kept whole, "|" between cells, ";" after rows
    } cases[] = {
        {R"({"c":[[1,2,3],[4,-5,6.5e1]]})", 3, 5, "1|2|3;4|-5|6.5e1;"},
        {R"({"c":[[1,2,3],[4,-5,6.5e1]]})", 0, 11, ""},
        {R"({"c":[[1,2,3],[4,-5,6.5e1]]})", 2, 11, ""},
        {R"({"c":[[1,2,3],[4,-5,6.5e1]]})", 4, 11, ""},
        {R"([[1,"a"],[1, 2],[[1]],[true,null],[],[7]])", 2, 13, "true|null;7;"},
        {R"({"a":[1,2],"b":[3]})", 2, 5, "1|2;3;"},
        {"[1,2,3] tail", 1, 1, "1|2|3;"},
        {"[[1,2],[3,4]]", 2, 3, "1|2;3|4;"},
    };
    for (const Case &c : cases) {
        Doc d(c.text, c.level);
        ASSERT_TRUE(d.root) << c.text;
        EXPECT_EQ(d.ctx.ntok, c.ntok) << c.text;
        EXPECT_EQ(d.ctx.depth, Doc(c.text).ctx.depth) << c.text;
        EXPECT_EQ(d.ctx.consumed, Doc(c.text).ctx.consumed) << c.text;
        std::string rows;
        for (int i = 0; i < d.ctx.ntok; ++i) {
            json_tok_t cells[4];
            int n = json_flat_row(&d.ctx.tokens[i], cells, 4);
            for (int k = 0; k < n && k < 4; ++k)
                rows += d.text.substr(size_t(cells[k].start), size_t(cells[k].end - cells[k].start)) +
                        (k + 1 < n ? "|" : ";");
        }
        EXPECT_EQ(rows, c.rows) << c.text;
    }
    // Rows at every place of a 64-byte block in a text long enough for the block masks: a row
    // kept whole holds the cells the parse without the level finds, and rows with a blank or a
    // string in them are read as usual.
    for (int k = 0; k < 130; ++k) {
        const std::string num(size_t(k % 23 + 1), '7');
        std::string text = "[" + std::string(size_t(k), ' ');
        for (const std::string &row :
             {num + ",-" + num + ",1e5", num + ",2 ", num + ",\"x\"", "1," + num, num, num + ",0"})
            text += (text.back() == ']' ? ",[" : "[") + row + "]";
        text += "]";
        SCOPED_TRACE(text);
        Doc flat(text, 2), plain(text);
        ASSERT_TRUE(flat.root && plain.root);
        int whole = 0, j = 0;
        for (int i = 0; i < plain.ctx.ntok; ++j) {
            const json_tok_t &p = plain.ctx.tokens[i], &f = flat.ctx.tokens[j];
            ASSERT_TRUE(j < flat.ctx.ntok && p.start == f.start && p.end == f.end);
            json_tok_t cells[4];
            int n = json_flat_row(&f, cells, 4);
            if (!n) {
                ++i;
                continue;
            }
            ASSERT_EQ(n, p.size);
            for (int c = 0; c < n; ++c) {
                EXPECT_EQ(cells[c].start, plain.ctx.tokens[i + 1 + c].start);
                EXPECT_EQ(cells[c].end, plain.ctx.tokens[i + 1 + c].end);
            }
            i += 1 + p.descendants;
            ++whole;
        }
        EXPECT_EQ(whole, 4);
    }
    // A row of more cells than asked for still counts them all.
    Doc d("[1,2,3,4,5,6]", 1);
    json_tok_t cells[2];
    EXPECT_EQ(json_flat_row(d.root, cells, 2), 6);
    EXPECT_EQ(cells[1].start, 3);
    // Broken or cut texts fail as they fail without the level.
    for (const char *text : {"[[1,2],[1,]]", "[[1,2],[1,2", "[[1,2]", "[[1:2]]", "[[1,2]:3]", "{\"a\":[1],[2]}",
                             "[[1,2],[3,\x01]]", "[[1,2]]]", "[[1,2],[-,{]]", "[[1,2],[3,4]"}) {
        Doc flat(text, 2), plain(text);
        EXPECT_EQ(flat.root != nullptr, plain.root != nullptr) << text;
        EXPECT_EQ(flat.ctx.error, plain.ctx.error) << text;
    }
}

TEST(JsonParse, NestingCapKeepsDepthInRange) {
    auto nest = [](int levels, char open, char close) {
        return std::string(size_t(levels), open) + std::string(size_t(levels), close);
    };
    EXPECT_EQ(Doc(nest(JSON_MAX_LEVELS, '[', ']')).ctx.ntok, JSON_MAX_LEVELS);
    EXPECT_EQ(Doc(nest(JSON_MAX_LEVELS + 1, '[', ']')).ctx.error, -2);
    std::string objs;
    for (int i = 0; i < JSON_MAX_LEVELS; ++i) objs += "{\"k\":";
    objs += "1" + std::string(JSON_MAX_LEVELS, '}');
    Doc d(objs);
    ASSERT_TRUE(d.root);
    EXPECT_EQ(d.ctx.depth, 2 * JSON_MAX_LEVELS);
    EXPECT_EQ(d.str(d.root), objs);  // the stringify stack grows to fit
    EXPECT_EQ(Doc("[" + objs + "]").ctx.error, -2);
}

TEST(JsonParse, StringsUnescapeInPlace) {
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\U00E9x\"", "\xC3\xA9x"},
        {"\"\\u20AC\"", "\xE2\x82\xAC"},
        {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"\"\\ud83d\\Ude00!\"", "\xF0\x9F\x98\x80!"},
        {"\"\\uD83D\"", "\xEF\xBF\xBD"},
        {"\"\\uDE00\\uD83D\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"\\uD83D\\u0041\"", "\xEF\xBF\xBD"
                               "A"},
        {"\"\\uD83Dx\"", "\xEF\xBF\xBDx"},
        {"\"a\\u0000b\"", "a\xC0\x80"
                          "b"},  // NUL in its two-byte form: a C text holds the value whole
        {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", "\"\\\b\f\n\r\t"},
        {"\"x\\n\xC3\xA9yz0123456789abcdef\\t\"", "x\n\xC3\xA9yz0123456789abcdef\t"},
    };
    for (const auto &c : cases) {
        Doc d(c.in);
        ASSERT_TRUE(d.root) << c.in;
        EXPECT_EQ(std::string(d.text.data() + d.root->start, size_t(json_tol(d.root))), c.out) << c.in;
    }
}

// Strings and primitives are scanned a word at a time: a stop byte, an escape or a cut text at
// every offset in and around a word must end the token exactly where the byte-wise rules do.
// Offsets past 64 put every stop at every place of a 64-byte block and across its end, and the
// shorter texts leave the last bytes to the word scans.
TEST(JsonParse, WordScansStopAtEveryOffset) {
    for (int k = 0; k < 150; ++k) {
        const std::string pad(size_t(k), 'a'), tail = "0123456789abcdefgh";
        SCOPED_TRACE("offset " + std::to_string(k));
        {
            Doc d("[\"" + pad + "\"," + pad + "1]");
            ASSERT_TRUE(d.root);
            EXPECT_EQ(json_tol(d.root + 1), k);
            EXPECT_EQ(json_tol(d.root + 2), k + 1);
        }
        {
            // Escapes move the rest of the string down, across whole words and part words.
            Doc d("[\"" + pad + "\\n" + pad + "\\\"" + tail + "\\t\"]");
            ASSERT_TRUE(d.root);
            EXPECT_EQ(std::string(d.text.data() + d.root[1].start, size_t(json_tol(d.root + 1))),
                      pad + "\n" + pad + "\"" + tail + "\t");
            Doc u("\"" + pad + "\\\\" + pad + "\xC3\xA9\xE2\x82\xAC" + tail + "\"");
            ASSERT_TRUE(u.root);
            EXPECT_EQ(std::string(u.text.data(), size_t(u.root->end)),
                      "\"" + pad + "\\" + pad + "\xC3\xA9\xE2\x82\xAC" + tail);
            // Two-byte sequences passed over without an escape before them, one of them split by
            // the end of a block for some k; the blanks after the value make whole blocks.
            const std::string blanks(64, ' ');
            Doc v("[\"" + pad + "\xC3\xA9\xC2\xB0\"," + pad + "1" + blanks + "]");
            ASSERT_TRUE(v.root);
            EXPECT_EQ(std::string(v.text.data() + v.root[1].start, size_t(json_tol(v.root + 1))),
                      pad + "\xC3\xA9\xC2\xB0");
            EXPECT_EQ(json_tol(v.root + 2), k + 1);
        }
        struct Case {
            std::string text;
            int error, ntok;
        } cases[] = {
            {"\"" + pad, -3, 0},                                       // cut before the quote
            {"\"" + pad + std::string(1, '\0') + tail + "\"", -3, 0},  // NUL inside a string
            {"\"" + pad + "\xFF" + tail + "\"", -2, 0},                // not UTF-8
            {"\"" + pad + "\xC3" + "\"" + tail + "\"", -2, 0},         // a quote is no continuation
            {"[1" + pad + "+|^_~!1" + tail + "]", 0, 2},               // all primitive bytes
            {"[1" + pad + "\"" + tail + "]", -2, 0},                   // a quote ends no primitive
            {"[1" + pad + "\\" + tail + "]", -2, 0},                   // nor a backslash
            {"[1" + pad + "\x7F" + tail + "]", -2, 0},                 // nor DEL
            {"[1" + pad + "\xC3\xA9" + tail + "]", -2, 0},             // nor non-ASCII
            {"{" + pad + "x:" + pad + "y}", 0, 3},                     // colon and brace end them
            {"[" + pad + "1 ," + pad + "2\t]", 0, 3},                  // and white space
            {"1" + pad + tail, 0, 1},                                  // and the end of the text
        };
        for (const auto &c : cases) {
            Doc d(c.text);
            EXPECT_EQ(d.ctx.error, c.error) << c.text;
            EXPECT_EQ(d.ctx.ntok, c.ntok) << c.text;
        }
    }
}

// Random strings built from pieces whose outcome is known on its own (decoded bytes, or the
// error they raise), at every alignment: the word-wise scans, the in-word UTF-8 skip and the moves
// behind escapes must give the bytes and the first error a byte-by-byte reading gives, and
// leave the value after the string untouched.
TEST(JsonParse, StringPiecesAgreeWithByteRules) {
    struct Piece {
        std::string in, out;
        int error;
    } pieces[] = {
        {"a", "a", 0},
        {"zone 12", "zone 12", 0},
        {"\\\"", "\"", 0},
        {"\\\\", "\\", 0},
        {"\\t", "\t", 0},
        {"\\n", "\n", 0},
        {"\\u00e9", "\xC3\xA9", 0},
        {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80", 0},
        {"\\uD83Dx", "\xEF\xBF\xBDx", 0},
        {"\\/", "/", 0},
        {"\\q", "", -2},
        {"\\u12G4", "", -2},
        {"\xC2\xB0", "\xC2\xB0", 0},
        {"\xC3\xA9", "\xC3\xA9", 0},
        {"\xDF\xBF", "\xDF\xBF", 0},
        {"\xE2\x82\xAC", "\xE2\x82\xAC", 0},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 0},
        {"\xC3"
         "A",
         "", -2},
        {"\xC0\x80", "", -2},
        {"\xC1\xBF", "", -2},
        {"\xE0\x80\x80", "", -2},
        {"\xED\xA0\x80", "", -2},
        {"\xF4\x90\x80\x80", "", -2},
        {"\x80", "", -2},
        {std::string(1, '\0'), "", -3},
    };
    const int npieces = int(sizeof pieces / sizeof pieces[0]);
    unsigned seed = 12345;
    auto rnd = [&](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % unsigned(n));
    };
    for (int i = 0; i < 4000; ++i) {
        std::string in = std::string(size_t(rnd(72)), '-'), out = in;
        int error = 0;
        for (int k = rnd(14); k > 0; --k) {
            // Mostly pieces that parse, so that later pieces are reached.
            const Piece &p = pieces[rnd(4) ? rnd(17) : rnd(npieces)];
            in += p.in;
            out += p.out;
            if (!error) error = p.error;
        }
        SCOPED_TRACE(in);
        // Blanks after the value give the scan whole blocks to the end of the string, or not.
        Doc d("[\"" + in + "\",7" + std::string(size_t(i % 2 * 64), ' ') + "]");
        ASSERT_EQ(d.ctx.error, error);
        if (error) continue;
        ASSERT_TRUE(d.root);
        EXPECT_EQ(std::string(d.text.data() + d.root[1].start, size_t(json_tol(d.root + 1))), out);
        EXPECT_EQ(json_toi(d.root + 2), 7);
    }
}

TEST(JsonParse, TokenArrayGrowsAndContextIsReused) {
    std::string arr = "[0";
    for (int i = 1; i < 17; ++i) arr += "," + std::to_string(i);
    arr += "]";
    Doc d(arr);
    ASSERT_TRUE(d.root);
    EXPECT_EQ(d.ctx.ntok, 18);
    EXPECT_EQ(d.ctx.capacity, 18);  // sized once from the text's separators
    EXPECT_EQ(json_int(d.root, "16"), 16);

    json_tok_t *tokens = d.ctx.tokens;
    char bad[] = "{\"a\":[1,2}";
    EXPECT_FALSE(json_read_ctx(&d.ctx, bad, -1));
    EXPECT_EQ(d.ctx.error, -2);
    EXPECT_EQ(d.ctx.ntok, 0);
    char good[] = "{\"a\":[1,2]}";
    json_tok_t *root = json_read_ctx(&d.ctx, good, -1);
    ASSERT_TRUE(root);
    EXPECT_EQ(d.ctx.error, 0);
    EXPECT_EQ(d.ctx.tokens, tokens);  // no reallocation when the array is big enough
    json_free(root);                  // a caller-owned record is not freed by json_free
    EXPECT_EQ(json_int(root, "a/1"), 2);
}

TEST(JsonParse, TokenArraySizing) {
    // Separators inside strings (after escaped quotes too) are not counted; elements without
    // separators outgrow the count and the array doubles; a large array is mapped and reused.
    std::string quoted = "[", bare = "[", big = "[";
    for (int i = 0; i < 20; ++i) quoted += std::string(i ? "," : "") + "\"a,\\\"b:[{\\\\\"";
    for (int i = 0; i < 40; ++i) bare += std::to_string(i) + " ";
    for (int i = 0; i < 20000; ++i) big += std::string(i ? "," : "") + "{\"k\":" + std::to_string(i) + "}";
    struct Case {
        std::string text;
        int ntok, capacity, elements;
    } cases[] = {
        {quoted + "]", 21, 22, 20},
        {bare + "]", 41, 64, 40},
        {big + "]", 60001, 60002, 20000},
    };
    for (const auto &c : cases) {
        Doc d(c.text);
        ASSERT_TRUE(d.root) << c.text.substr(0, 40);
        EXPECT_EQ(d.ctx.ntok, c.ntok) << c.text.substr(0, 40);
        EXPECT_EQ(d.ctx.capacity, c.capacity) << c.text.substr(0, 40);
        EXPECT_EQ(d.root->size, c.elements);
    }
    // Rows kept whole are sized as the tokens they make: a reused block that fits the parse is
    // not given back as twice too large. Rows that are not kept whole still fit by doubling.
    std::string rows = "{\"c\":[", mixed = rows;
    for (int i = 0; i < 1000; ++i) rows += std::string(i ? "," : "") + "[" + std::to_string(i) + ",0,7]";
    for (int i = 0; i < 100; ++i) mixed += std::string(i ? "," : "") + "[" + std::to_string(i) + ", 0,{\"a\":[1]}]";
    Doc flat(rows + "]}", 3), full(rows + "]}"), slow(mixed + "]}", 3);
    EXPECT_EQ(flat.ctx.ntok, 1003);
    EXPECT_LE(flat.ctx.capacity, 1004);
    EXPECT_EQ(full.ctx.ntok, 4003);
    ASSERT_TRUE(slow.root);
    EXPECT_EQ(slow.ctx.ntok, 3 + 100 * 7);
    Doc d(big + "]");
    json_tok_t *tokens = d.ctx.tokens;
    std::string again = big + "]";
    again.push_back('\0');
    ASSERT_TRUE(json_read_ctx(&d.ctx, again.data(), int(again.size()) - 1));
    EXPECT_EQ(d.ctx.tokens, tokens);
    EXPECT_EQ(json_int(d.ctx.tokens, "19999/k"), 19999);
}

TEST(JsonLookup, NamesIndexesAndPaths) {
    Doc d("{\"a\":[0,{\"b\":7,\"x/y\":3}],\"c\":null,\"a\":9,k:\"v\",\"arr\":[\"n\":1,\"m\"]}");
    ASSERT_TRUE(d.root);
    struct Case {
        const char *name;
        int64_t want;
        bool found;
    } cases[] = {
        {"a/1/b", 7, true},   {"a//1/b", 7, true}, {"/a/1/b/", 7, true},  {"a/ 1/b", 7, true}, {"a/+1/b", 7, true},
        {"a/-1/b", 0, false}, {"a/2", 0, false},   {"a/x", 0, false},     {"a/0", 0, true},    {"c", 0, true},
        {"k", 0, true},       {"nope", 0, false},  {"a/1/x/y", 0, false}, {"arr/1", 0, true},  {"arr/2", 0, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_exist(d.root, c.name), c.found) << c.name;
        EXPECT_EQ(json_int_def(d.root, c.name, -5), c.found ? c.want : -5) << c.name;
    }
    EXPECT_STREQ(json_str(d.root, "arr/1"), "m");  // the element after a name-value pair
    EXPECT_STREQ(json_str(d.root, "k"), "v");
    EXPECT_EQ(json_param_int(json_path_tok(d.root, "a/1"), "x/y"), 3);
    EXPECT_EQ(json_path_tok(d.root, "//"), d.root);
    EXPECT_EQ(json_count(d.root, "a"), 2);  // first of two "a" members
    EXPECT_EQ(json_size(d.root, "k"), 1);
    EXPECT_EQ(json_parent(json_tok(d.root, "a/1/b")), json_tok(d.root, "a/1"));
    EXPECT_EQ(json_parent(json_tok(d.root, "a/1")), json_tok(d.root, "a"));
    EXPECT_EQ(json_parent(d.root), nullptr);
    EXPECT_EQ(json_tok(nullptr, "a"), nullptr);
    EXPECT_EQ(json_tok(d.root, nullptr), nullptr);
    EXPECT_EQ(json_param_tok(json_tok(d.root, "k"), "0"), nullptr);
}

TEST(JsonConvert, TextRules) {
    struct Case {
        const char *json;  // array holding the token under test, then a neighbour
        int64_t i;
        uint64_t u;
        double d;
        int b;
    } cases[] = {
        {"[\"3,25\"]", 3, 3, 3.25, 1},
        {"[\"12abc\"]", 12, 12, 12, 1},
        {"[1.9]", 1, 1, 1.9, 1},
        {"[1e3]", 1, 1, 1000, 1},
        {"[1,2]", 1, 1, 1, 1},  // the comma after a primitive is not a decimal point
        {"[\"true\"]", 1, 1, 1, 1},
        {"[tru]", 1, 1, 1, 1},
        {"[false]", 0, 0, 0, 0},
        {"[null]", 0, 0, 0, 0},
        {"[\"\"]", 0, 0, 0, 0},
        {"[\"x\"]", 0, 0, 0, 0},
        {"[0.0]", 0, 0, 0, 0},
        {"[-7]", -7, uint64_t(-7), -7, 1},
        {"[\" +42\"]", 42, 42, 42, 1},
        {"[99999999999999999999]", INT64_MAX, UINT64_MAX, 1e20, 1},
        {"[-99999999999999999999]", INT64_MIN, UINT64_MAX, -1e20, 1},
        // The edges of the 64-bit ranges: the last value that fits and the first that does not.
        {"[18446744073709551615]", INT64_MAX, UINT64_MAX, 18446744073709551615.0, 1},
        {"[18446744073709551616]", INT64_MAX, UINT64_MAX, 18446744073709551616.0, 1},
        {"[18446744073709551609]", INT64_MAX, UINT64_MAX - 6, 18446744073709551609.0, 1},
        {"[9223372036854775807]", INT64_MAX, uint64_t(INT64_MAX), 9223372036854775807.0, 1},
        {"[-9223372036854775808]", INT64_MIN, uint64_t(INT64_MIN), -9223372036854775808.0, 1},
        {"[-9223372036854775809]", INT64_MIN, uint64_t(INT64_MAX), -9223372036854775809.0, 1},
        {"[-9223372036854775808]", INT64_MIN, 9223372036854775808ull, -9.223372036854775808e18, 1},
        {"[1e999]", 1, 1, HUGE_VAL, 1},
    };
    for (const auto &c : cases) {
        Doc d(c.json);
        ASSERT_TRUE(d.root) << c.json;
        json_tok_t *t = json_tok(d.root, "0");
        EXPECT_EQ(json_toi(t), c.i) << c.json;
        EXPECT_EQ(json_toui(t), c.u) << c.json;
        EXPECT_DOUBLE_EQ(json_tod(t), c.d) << c.json;
        if (!strchr(c.json, '"')) {
            EXPECT_FLOAT_EQ(json_tof(t), float(c.d)) << c.json;
        }
        EXPECT_EQ(json_tob(t), c.b) << c.json;
    }
    Doc comma("[\"3,25\"]");
    EXPECT_FLOAT_EQ(json_tof(json_tok(comma.root, "0")), 3.0f);  // only doubles take a comma
    EXPECT_EQ(json_toi(nullptr), 0);
    EXPECT_EQ(json_tod(nullptr), 0);
    EXPECT_EQ(json_toktostr(nullptr), nullptr);
}

TEST(JsonConvert, TypeTests) {
    Doc d("[{},[],\"s\",true,false,null,12,1.5,\"-1\",\"+x\",\"-\",\"7\"]");
    ASSERT_TRUE(d.root);
    // object array str bool num int dbl null true false can_num
    const char *want[] = {
        "10000000000", "01000000000", "00100000000", "00010000101", "00010000011", "00000001001",
        "00001100001", "00001010001", "00100000001", "00100000000", "00100000000", "00100000001",
    };
    using Test = int (*)(const json_tok_t *);
    Test tests[] = {json_is_object, json_is_array, json_is_str,  json_is_bool,  json_is_num, json_is_int,
                    json_is_dbl,    json_is_null,  json_is_true, json_is_false, json_can_num};
    for (int i = 0; i < 12; ++i) {
        std::string got;
        for (Test t : tests) got += char('0' + t(json_tok(d.root, std::to_string(i).c_str())));
        EXPECT_EQ(got, want[i]) << i;
    }
    for (Test t : tests) EXPECT_EQ(t(nullptr), t == json_is_null);
}

TEST(JsonConvert, WholeNumbersAreWholeValuesInRange) {
    struct Case {
        const char *text;
        int ok;
        int64_t value;
    } cases[] = {
        {"0", 1, 0},
        {"-7", 1, -7},
        {"100", 1, 100},
        {"101", 0, 0},  // past the range
        {"-8", 0, 0},
        {"2.0", 1, 2},
        {"1e2", 1, 100},
        {"-7e0", 1, -7},
        {"2.5", 0, 0},
        {"1e3", 0, 0},
        {"1e999", 0, 0},
        {"\"5\"", 0, 0},
        {"true", 0, 0},
        {"null", 0, 0},
        {"99999999999999999999", 0, 0},
    };
    for (const Case &c : cases) {
        Doc d(std::string("[") + c.text + "]");
        ASSERT_TRUE(d.root) << c.text;
        int64_t v = 0;
        EXPECT_EQ(json_whole(json_tok(d.root, "0"), -7, 100, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int64_t v = 0;
    EXPECT_EQ(json_whole(nullptr, 0, 1, &v), 0);
}

TEST(JsonConvert, StrictWholeNumbersAreTheWholeTextInRange) {
    struct Case {
        const char *text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"-0", true, 0},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"01", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"-", false, 0},
        {"", false, 0},
        {"3x", false, 0},
        {"0x1F", false, 0},
        {"2.0", false, 0},  // a whole value, but not written as sign and digits
        {"1e1", false, 0},
    };
    for (const Case &c : cases) {
        int64_t v = -7;
        EXPECT_EQ(json_whole_text(c.text, int64_t(strlen(c.text)), INT64_MIN, INT64_MAX, &v) == 0, c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -7) << c.text;
    }
    // A token: a number, or a string holding one (the range applies to both); no other type. Its
    // value counts, not how it is written.
    Doc d("[65535,\"65535\",65536,\"\",null,true,[1],6.5535e4,\"2.0\",0.5,\"1e1\",1e20,-0.0]");
    ASSERT_TRUE(d.root);
    const int want[] = {0, 0, -1, -1, -1, -1, -1, 0, 0, -1, 0, -1, 0};
    for (int i = 0; i < 13; ++i) {
        int64_t v = 0;
        EXPECT_EQ(json_tok_whole(json_tok(d.root, std::to_string(i).c_str()), 0, 65535, &v), want[i]) << i;
    }
}

TEST(JsonConvert, StrictNumbersAreTheWholeTextAndFinite) {
    struct Case {
        const char *text;
        bool ok;
        double value;
    } cases[] = {
        {"0", true, 0},   {"-1.5e2", true, -150}, {"2.5E-1", true, 0.25}, {"1e999", false, 0}, {"2O", false, 0},
        {"1x", false, 0}, {"+1", false, 0},       {"-", false, 0},        {"", false, 0},      {"0x1F", false, 0},
        {"01", false, 0}, {"1.", false, 0},       {".5", false, 0},       {"inf", false, 0},   {"nan", false, 0},
        {" 1", false, 0}, {"1e", false, 0},       {"-0", true, 0},
    };
    for (const Case &c : cases) {
        double v = -7;
        EXPECT_EQ(json_num_text(c.text, int64_t(strlen(c.text)), &v) == 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // A token: a number, or a string holding one; null, true and "{}" are none.
    Doc d("[12,\"3.5\",\"2O\",null,true,{}]");
    ASSERT_TRUE(d.root);
    const int want[] = {0, 0, -1, -1, -1, -1};
    for (int i = 0; i < 6; ++i) {
        double v = 0;
        EXPECT_EQ(json_tok_num(json_tok(d.root, std::to_string(i).c_str()), &v), want[i]) << i;
    }
}

TEST(JsonLookup, RepeatedNamesAreFoundInEveryObject) {
    struct Case {
        const char *text;
        int32_t at;  // offset of the repeating name's quote, -1 for none
    } cases[] = {
        {R"({"a":1,"b":2})", -1},
        {R"([{"a":1},{"a":2}])", -1},  // equal names in two objects
        {R"({"a":{"a":1}})", -1},      // a name and a member of its value
        {R"({"a":1,"b":2,"a":3})", 13},
        {R"({"x":[{"k":1,"k":2}],"y":0})", 13},  // deep
        {R"({"b":1,"a":2,"b":3,"a":4})", 13},    // the first repeat in the text
        {R"({"a":1,"a":2})", 7},                 // the same name escaped
    };
    for (const Case &c : cases) {
        Doc d(c.text);
        ASSERT_TRUE(d.root) << c.text;
        const json_tok_t *t = json_repeated_name(d.root);
        EXPECT_EQ(t ? t->start - 1 : -1, c.at) << c.text;
    }
}

TEST(JsonConvert, GettersAndDefaults) {
    Doc d("{\"n\":null,\"s\":\"txt\",\"i\":5,\"f\":2.5,\"b\":true,\"l\":[\"x\",null,3]}");
    ASSERT_TRUE(d.root);
    EXPECT_EQ(json_param_int_def(d.root, "missing", 9), 9);
    EXPECT_EQ(json_param_int_def(d.root, "n", 9), 0);  // null is present
    EXPECT_EQ(json_param_dbl_def(d.root, "f", 1), 2.5);
    EXPECT_FLOAT_EQ(json_param_flt(d.root, "f"), 2.5f);
    EXPECT_EQ(json_param_bool_def(d.root, "missing", 1), 1);
    EXPECT_EQ(json_param_bool(d.root, "b"), 1);
    char def[] = "dflt";
    EXPECT_EQ(json_param_str_def(d.root, "missing", def), def);
    EXPECT_EQ(json_param_str_def(d.root, "n", def), nullptr);
    EXPECT_STREQ(json_str_def(d.root, "s", def), "txt");
    Heap a(json_param_strd(d.root, "s"), free), b(json_strd_def(d.root, "nope", "dd"), free),
        c(json_param_strd_def(d.root, "nope", "ee"), free);
    EXPECT_STREQ(a.get(), "txt");
    EXPECT_STREQ(b.get(), "dd");
    EXPECT_STREQ(c.get(), "ee");
    EXPECT_EQ(json_strd(d.root, "n"), nullptr);
    EXPECT_EQ(json_path_int(d.root, "l/2"), 3);
    EXPECT_STREQ(json_path_str(d.root, "l/0"), "x");
    EXPECT_EQ(json_uint(d.root, "i"), 5u);
    EXPECT_EQ(json_bool_def(d.root, "missing", 1), 1);
    EXPECT_EQ(json_dbl_def(d.root, "l/9", -1), -1);
    json_tok_t *l = json_tok(d.root, "l");
    EXPECT_EQ(json_in_array(l, "x"), 1);
    EXPECT_EQ(json_in_array(l, "3"), 1);
    EXPECT_EQ(json_in_array(l, nullptr), 1);
    EXPECT_EQ(json_in_array(l, "null"), 0);
    EXPECT_EQ(json_in_array(l, "y"), 0);
    EXPECT_EQ(json_in_array(d.root, "txt"), 0);
}

TEST(JsonStringify, CompactEscapedOutput) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"{ \"a\" : [ 1 , \"x\" ] , \"b\" : { } }", "{\"a\":[1,\"x\"],\"b\":{}}"},
        {"{a:1,b:tru}", "{\"a\":1,\"b\":tru}"},
        {"[\"n\":1,\"m\"]", "[\"n\":1,\"m\"]"},
        {"[1,2,]", "[1,2]"},
        {"\"q\\\"b\\\\/\\u0001\\u001f\\b\\f\\n\\r\\t\xC3\xA9\\u007f\"",
         "\"q\\\"b\\\\/\\u0001\\u001F\\b\\f\\n\\r\\t\xC3\xA9\x7F\""},
        {"\"a\\u0000b\"", "\"a\\u0000b\""},
        {"[[],{},[[]]]", "[[],{},[[]]]"},
        {"-1.5e3", "-1.5e3"},
    };
    for (const auto &c : cases) {
        Doc d(c.in);
        ASSERT_TRUE(d.root) << c.in;
        EXPECT_EQ(d.str(d.root), c.out) << c.in;
    }
    Doc d("{\"a\":{\"b\":[1,2]},\"c\":3}");
    EXPECT_EQ(d.str(json_tok(d.root, "a")), "{\"b\":[1,2]}");
    EXPECT_EQ(d.str(json_tok(d.root, "a/b/1")), "2");
    EXPECT_EQ(d.str(d.root + 1), "\"a\"");  // a name on its own
    EXPECT_EQ(d.str(nullptr), "<none>");
    Heap p(json_param_stringify(d.root, "a/b"), free);
    EXPECT_STREQ(p.get(), "[1,2]");
    EXPECT_EQ(json_param_stringify(d.root, "zz"), nullptr);

    json_buffer_t buf;
    json_init_buffer(&buf, d.root);
    EXPECT_EQ(buf.size, 32u);  // smallest power of two above 23 + 3
    int n = 0;
    EXPECT_STREQ(json_stringify_buf(&buf, json_tok(d.root, "c"), &n), "3");
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(json_stringify_buf(&buf, nullptr, &n), "");
    json_free_buffer(&buf);
    EXPECT_EQ(buf.data, nullptr);
}

TEST(JsonStringify, Replacements) {
    Doc d("{\"a\":1,\"b\":[1,2,3],\"c\":\"s\",\"d\":{}}");
    ASSERT_TRUE(d.root);
    json_replace_t rep[] = {
        {json_tok(d.root, "a"), "\"one\"", 0}, {json_tok(d.root, "b/0"), nullptr, 0},  // element left out
        {json_tok(d.root, "b/2"), "30xx", 2},  {json_tok(d.root, "c"), nullptr, 0},    // member value written as null
        {json_tok(d.root, "d"), "ignored", 0},                                         // containers are not replaced
    };
    int n = 0;
    Heap s(json_stringify_ex(d.root, rep, 5, &n), free);
    EXPECT_STREQ(s.get(), "{\"a\":\"one\",\"b\":[2,30],\"c\":null,\"d\":{}}");
    EXPECT_EQ(n, int(strlen(s.get())));
    json_replace_t first[] = {{json_tok(d.root, "b/0"), nullptr, 0}};
    Heap t(json_stringify_ex(json_tok(d.root, "b"), first, 1, nullptr), free);
    EXPECT_STREQ(t.get(), "[2,3]");
}

TEST(JsonCopy, OwnsItsSubtree) {
    json_tok_t *root = json_safe("{\"x\":0,\"a\":{\"b\":[1,\"\\u00e9\"],\"c\":{}}}", -1);
    ASSERT_TRUE(root);
    json_tok_t *a = json_tok(root, "a");
    json_tok_t *c = json_copy(a);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ctx->ntok, 1 + a->descendants);
    EXPECT_EQ(c->parent, -1);
    EXPECT_EQ(c->ctx->owns_text, 1);
    json_tok_t *name = json_copy(root + 1);  // a name alone: its value is not copied
    json_free(root);
    Heap s(json_stringify(c, nullptr), free);
    EXPECT_STREQ(s.get(), "{\"b\":[1,\"\xC3\xA9\"],\"c\":{}}");
    EXPECT_STREQ(json_str(c, "b/1"), "\xC3\xA9");
    EXPECT_EQ(json_parent(json_tok(c, "b")), c);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size, 0);
    Heap ns(json_stringify(name, nullptr), free);
    EXPECT_STREQ(ns.get(), "\"x\"");
    json_free(name);
    json_free(c);
    EXPECT_EQ(json_copy(nullptr), nullptr);
    EXPECT_EQ(json_safe("{\"a\"", -1), nullptr);
    EXPECT_EQ(json_read(nullptr, 3), nullptr);
}

// RFC 8259 only: each case the lenient scan takes (or reads wrongly) and where the strict
// check puts the first fault.
TEST(JsonStrict, RefusesWhatIsNotJsonAndSaysWhere) {
    struct Case {
        const char *text;
        int code;
        int at;
    } cases[] = {
        {"{'id': 1}", JSON_ERR_INVALID, 1},   // single quotes
        {"{id: 1}", JSON_ERR_INVALID, 1},     // unquoted name
        {"{\"a\":1,}", JSON_ERR_INVALID, 7},  // trailing comma in an object
        {"[1,2,]", JSON_ERR_INVALID, 5},      // and in an array
        {"[1,,2]", JSON_ERR_INVALID, 3},
        {"{\"coef\": 1e}", JSON_ERR_INVALID, 11},  // exponent without digits
        {"{\"p\": 5OO}", JSON_ERR_INVALID, 7},     // letter O for zero
        {"{\"c\":2O}", JSON_ERR_INVALID, 6},
        {"[01]", JSON_ERR_INVALID, 2},  // leading zero
        {"[1.]", JSON_ERR_INVALID, 3},
        {"[.5]", JSON_ERR_INVALID, 1},
        {"[+1]", JSON_ERR_INVALID, 1},
        {"[-]", JSON_ERR_INVALID, 2},
        {"[0x1F]", JSON_ERR_INVALID, 2},
        {"[NaN]", JSON_ERR_INVALID, 1},
        {"[tru]", JSON_ERR_INVALID, 4},  // only the three words
        {"[truex]", JSON_ERR_INVALID, 5},
        {"[True]", JSON_ERR_INVALID, 1},
        {"{\"a\":1}x", JSON_ERR_INVALID, 7},  // text after the value
        {"{\"a\":1}}", JSON_ERR_INVALID, 7},
        {"{} {}", JSON_ERR_INVALID, 3},
        {"1,2", JSON_ERR_INVALID, 1},
        {"[\"a\":1]", JSON_ERR_INVALID, 4},  // a name in an array
        {"{\"a\" 1}", JSON_ERR_INVALID, 5},
        {"{\"a\":1 \"b\":2}", JSON_ERR_INVALID, 7},
        {"[1}", JSON_ERR_INVALID, 2},
        {"[\"a\tb\"]", JSON_ERR_INVALID, 3},  // raw control byte in a string
        {"[\"\\x\"]", JSON_ERR_INVALID, 3},
        {"[\"\\u12G4\"]", JSON_ERR_INVALID, 6},
        {"[\"\xC3\"]", JSON_ERR_INVALID, 3},      // UTF-8 cut by the quote
        {"[\"\xC0\xAF\"]", JSON_ERR_INVALID, 2},  // overlong form
        {"[\"\\U0041\"]", JSON_ERR_INVALID, 3},
        {"[\"a\\u0000\\n\", \"\x01\"]", JSON_ERR_INVALID, 15},
        // A lone surrogate stands for no character: refused at its backslash.
        {"[\"a\\ud800\"]", JSON_ERR_INVALID, 3},
        {"[\"\\udc00\\ud800\"]", JSON_ERR_INVALID, 2},
        {"[\"\\ud800\\u0041\"]", JSON_ERR_INVALID, 2},
        {"[\"\\ud800\\ud800\"]", JSON_ERR_INVALID, 2},
        {"[\"\\ud83d\\ude00\", \"\\ud800x\"]", JSON_ERR_INVALID, 18},
        {"[\"\\ud800\\u", JSON_ERR_PART, 10},
        {"", JSON_ERR_PART, 0},  // no value at all
        {" \n ", JSON_ERR_PART, 3},
        {"{\"a\":[1,2", JSON_ERR_PART, 9},
        {"[\"abc", JSON_ERR_PART, 5},
        {"[1e", JSON_ERR_PART, 3},
        {"[nul", JSON_ERR_PART, 4},
        {"[1, 2e+", JSON_ERR_PART, 7},
    };
    for (const auto &c : cases) {
        json_err_t err;
        EXPECT_EQ(json_check(c.text, -1, &err), c.code) << c.text;
        EXPECT_EQ(err.offset, c.at) << c.text;
        // The record of a strict parse says the same, and the text is left as it was in front of
        // the first escape.
        std::string text = c.text;
        json_ctx_t ctx;
        json_init_ctx(&ctx);
        ctx.strict = 1;
        EXPECT_EQ(json_read_ctx(&ctx, text.data(), int(text.size())), nullptr) << c.text;
        EXPECT_EQ(ctx.error, c.code) << c.text;
        EXPECT_EQ(ctx.error_at, c.at) << c.text;
        size_t escape = std::string(c.text).find('\\');
        EXPECT_EQ(text.substr(0, escape), std::string(c.text).substr(0, escape));
        json_free_ctx(&ctx);
    }
}

// Numbers and literals with a long text after them, as in a table's rows, where a strict parse
// reads them from a word of the text: each fault is still found where json_check finds it, and
// each valid value is taken whole, wherever in its row it stands.
TEST(JsonStrict, ValuesFollowedByLongTextAreCheckedWhole) {
    const std::vector<std::string> bad = {"01",
                                          "-01",
                                          "00",
                                          "1.",
                                          "-",
                                          "-.5",
                                          "1.2.3",
                                          "1.5e",
                                          "1e+",
                                          "0x1F",
                                          "12345678901234567x",
                                          "123456789.",
                                          "-12345678.x",
                                          "1234567890123.5.",
                                          "1.234567.8",
                                          "12.x5",
                                          "1-2",
                                          "truex",
                                          "nul",
                                          "fals",
                                          "2O",
                                          "1234567.",
                                          "1234567.e",
                                          "-0012",
                                          "-x",
                                          "1.2345678.9"};
    const std::vector<std::string> good = {"0",
                                           "-0",
                                           "7",
                                           "-40",
                                           "523.7",
                                           "0.5",
                                           "-0.25",
                                           "1718000000000",
                                           "12345678.5",
                                           "123456789.25",
                                           "7.0000001234",
                                           "-3.25",
                                           "-1234567890123456789",
                                           "1E5",
                                           "-1.5e-3",
                                           "1234567.8",
                                           "123456.7890123",
                                           "-1234567.5",
                                           "true",
                                           "null",
                                           "false"};
    for (int where = 0; where < 2; ++where) {
        for (bool ok : {false, true}) {
            for (const std::string &v : ok ? good : bad) {
                std::string text =
                    where ? "[1,2," + v + ",3,4,5,6,7,8,9,10]" : "{\"v\":" + v + ",\"w\":[1,2,3,4,5,6,7,8]}";
                json_err_t want;
                EXPECT_EQ(json_check(text.data(), int(text.size()), &want) == 0, ok) << text;
                json_err_t got;
                json_tok_t *root = json_read_strict(text.data(), int(text.size()), &got);
                EXPECT_EQ(root != nullptr, ok) << text;
                if (!ok) {
                    EXPECT_EQ(got.code, want.code) << text;
                    EXPECT_EQ(got.offset, want.offset) << text;
                    continue;
                }
                const json_tok_t *t = where ? root + 3 : root + 2;
                EXPECT_EQ(std::string(text.data() + t->start, size_t(t->end - t->start)), v) << text;
                json_free(root);
            }
        }
    }
}

// A strict parse checks as it scans, unescaping each string once it is whole: a fault after
// strings it unescaped is still found at its line and column in the text it leaves.
TEST(JsonStrict, FaultsAfterUnescapedStringsKeepTheirLines) {
    for (std::string text : {std::string("{\n  \"a\": \"x\\ny\\u000A\",\n  \"b\": [1, 2,]\n}"),
                             std::string("[\"\\n\\n\\n\",\n\"q\\n\\t\\q\"]")}) {
        json_err_t want;
        ASSERT_EQ(json_check(text.data(), int(text.size()), &want), JSON_ERR_INVALID);
        json_err_t got;
        EXPECT_EQ(json_read_strict(text.data(), int(text.size()), &got), nullptr);
        EXPECT_EQ(got.code, want.code);
        EXPECT_EQ(got.offset, want.offset);
        EXPECT_EQ(got.line, want.line) << text;
        EXPECT_EQ(got.column, want.column) << text;
    }
}

// The check passes over plain string bytes a word at a time: a byte that stops it is found at
// every offset, whatever the bytes around it.
TEST(JsonStrict, StringFaultsAreFoundAtEveryOffset) {
    for (int k = 0; k < 140; ++k) {
        for (const char *stop : {"\x01", "\x1f", "\xff", "\xc3(", "\\q"}) {
            // A tail long enough for the scan's 64-byte blocks, and one too short for them.
            for (size_t tail : {20, 200}) {
                std::string text = "[\"" + std::string(size_t(k), 'a') + stop + std::string(tail, 'b') + "\"]";
                int at = 2 + k + (stop[0] == '\xc3' || stop[0] == '\\');
                json_err_t err;
                EXPECT_EQ(json_check(text.data(), int(text.size()), &err), JSON_ERR_INVALID) << k;
                EXPECT_EQ(err.offset, at) << k << " " << int((unsigned char)stop[0]);
                EXPECT_EQ(json_read_strict(text.data(), int(text.size()), &err), nullptr);
                EXPECT_EQ(err.offset, at) << k << " " << int((unsigned char)stop[0]);
            }
        }
        std::string ok = "[\"" + std::string(size_t(k), 'a') + "\xc3\xa9\\\"\x7f\"]";
        EXPECT_EQ(json_check(ok.data(), int(ok.size()), nullptr), 0) << k;
    }
}

TEST(JsonStrict, ReadsEveryJsonValueLikeTheLenientScan) {
    struct Case {
        const char *text, *compact;
    } cases[] = {
        {" \t\r\n{ \"a\" : [ 1 , -0.5e+3 , true , false , null ] , \"b\" : { } }\n ",
         "{\"a\":[1,-0.5e+3,true,false,null],\"b\":{}}"},
        {"\"\\/\\u00e9\"", "\"/\xC3\xA9\""},
        {" 12 ", "12"},
        {"[0, -0, 0.0, 1E9, 2e-1]", "[0,-0,0.0,1E9,2e-1]"},
        {"[\"\xF0\x9F\x98\x80\"]", "[\"\xF0\x9F\x98\x80\"]"},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        text.push_back('\0');
        json_err_t err{1, 1, 1, 1, 1, 1};
        json_tok_t *root = json_read_strict(text.data(), int(text.size()) - 1, &err);
        ASSERT_TRUE(root) << c.text;
        EXPECT_EQ(err.code, 0);
        char *out = json_stringify(root, nullptr);
        EXPECT_STREQ(out, c.compact) << c.text;
        free(out);
        json_free(root);
    }
    // A caller-owned strict record keeps its flat rows.
    Doc d("", 2);
    d.text = " [[1,2],[3,4]] ";
    d.ctx.strict = 1;
    ASSERT_TRUE(json_read_ctx(&d.ctx, d.text.data(), int(d.text.size())));
    EXPECT_EQ(d.ctx.ntok, 3);
    json_tok_t cells[4];
    EXPECT_EQ(json_flat_row(d.ctx.tokens + 2, cells, 4), 2);
    EXPECT_EQ(json_toi(cells + 1), 4);
    // A strict row's values end where their grammar ends: one that is no number or literal
    // fails where json_check finds it, the rest stay flat.
    for (const char *text : {"[[01,2]]", "[[1.,2]]", "[[-,1]]", "[[tru,1]]", "[[1e,2]]", "[[1,2x]]", "[[1,2],[3,nul]]",
                             "[[1,+2]]", "[[1,2],[.5,3]]", "[[1,-2.5e3],[true,null,false]]"}) {
        Doc row("", 2);
        row.text = text;
        row.ctx.strict = 1;
        json_err_t err{};
        int code = json_check(row.text.data(), int(row.text.size()), &err);
        bool ok = json_read_ctx(&row.ctx, row.text.data(), int(row.text.size())) != nullptr;
        EXPECT_EQ(ok, code == 0) << text;
        if (ok) EXPECT_EQ(row.ctx.ntok, 3) << text;
        else
            EXPECT_EQ(row.ctx.error_at, err.offset) << text;
    }
}

// A stream check fed a text in two pieces, cut at every byte, ends where one call on the whole
// text ends, and a value ends only once a byte after it came (a number may go on).
TEST(JsonStrict, StreamCheckResumesWhereTheLastReadStopped) {
    struct Case {
        const char *text;
        int code, pos;
    } cases[] = {
        {"{\"class\":\"TPV\",\"a\":[1,-2.5e3,true,null,{}],\"s\":\"\\u00e9\\/\"}\r\n{", 0, 58},
        {"  [\"x\"] 42", 0, 7},
        {"42", JSON_ERR_PART, 0},  // may go on
        {"42 ", 0, 2},
        {"true,", 0, 4},
        {"{\"a\":1,}", JSON_ERR_INVALID, 7},
        {"{\"a\":5OO}", JSON_ERR_INVALID, 6},
        {"[\"abc", JSON_ERR_PART, 1},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        json_stream_t whole;
        json_stream_init(&whole);
        EXPECT_EQ(json_stream_check(&whole, text.data(), int(text.size())), c.code) << c.text;
        EXPECT_EQ(whole.pos, c.pos) << c.text;
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            json_stream_t s;
            json_stream_init(&s);
            std::string head = text.substr(0, cut);  // exactly the bytes given
            int rc = json_stream_check(&s, head.data(), int(cut));
            // What was read stays read: the next call goes on from the last whole token.
            if (&c == cases && cut == 21) {
                EXPECT_EQ(s.pos, 20);
            }
            if (rc == JSON_ERR_PART) rc = json_stream_check(&s, text.data(), int(text.size()));
            EXPECT_EQ(rc, c.code) << c.text << " cut at " << cut;
            EXPECT_EQ(s.pos, c.pos) << c.text << " cut at " << cut;
        }
    }
}

// The lenient scan keeps its own first fault too (it stops there, so the offset is where).
TEST(JsonParse, KeepsTheOffsetOfItsFirstFault) {
    struct Case {
        const char *text;
        int code, at;
    } cases[] = {
        {"{\"a\":1]", JSON_ERR_INVALID, 6},   {"[1,\"x\"\x01]", JSON_ERR_INVALID, 6},
        {"[\"a\\qb\"]", JSON_ERR_INVALID, 3}, {"{\"a\":[1,2", JSON_ERR_PART, 9},
        {"[1,2\x80]", JSON_ERR_INVALID, 4},
    };
    for (const auto &c : cases) {
        Doc d(c.text);
        EXPECT_EQ(d.root, nullptr) << c.text;
        EXPECT_EQ(d.ctx.error, c.code) << c.text;
        EXPECT_EQ(d.ctx.error_at, c.at) << c.text;
    }
}

class JsonOpen : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/json_test.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0); }
    void write(const std::string &name, const std::string &body) {
        std::ofstream(dir + "/" + name, std::ios::binary) << body;
    }
};

TEST_F(JsonOpen, ReadsRegularFilesOnly) {
    write("ok.json", "{\"v\":[1,2]}");
    write("empty.json", "");
    write("bad.json", "{\"v\":");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);  // must not block on open
    // As an editor may save it: a byte-order mark and a line feed before the value.
    write("bom.json", "\xEF\xBB\xBF\n{\"v\":[1,2]}");
    for (const char *name : {"ok.json", "bom.json"}) {
        json_tok_t *t = json_open_subpath(dir.c_str(), name);
        ASSERT_TRUE(t) << name;
        EXPECT_EQ(json_int(t, "v/1"), 2) << name;
        json_free(t);
    }
    const std::string cases[] = {"empty.json", "bad.json", "fifo", "missing.json", "."};
    for (const auto &n : cases) EXPECT_EQ(json_open_subpath(dir.c_str(), n.c_str()), nullptr) << n;
    EXPECT_EQ(json_open((dir + "/../" + dir.substr(5) + "/ok.json").c_str()), nullptr);
    EXPECT_EQ(json_open(nullptr), nullptr);
    EXPECT_EQ(json_open_subpath(nullptr, "ok.json"), nullptr);
    // A joined path beyond the limit fails instead of opening a cut-off name.
    write("ok.j", "[1]");
    std::string pad = dir + std::string(4090 - dir.size(), '/');  // pad + "/ok.j": 4095 bytes
    json_tok_t *u = json_open_subpath(pad.c_str(), "ok.j");
    EXPECT_TRUE(u);
    json_free(u);
    EXPECT_EQ(json_open_subpath(pad.c_str(), "ok.json"), nullptr);  // cut, it would name ok.j
}

// A strict file open tells what is wrong with the file from where its text is wrong.
TEST_F(JsonOpen, StrictOpenNamesFileErrorsAndLineAndColumn) {
    write("ok.json", " {\"v\": [1, 2]}\n");
    write("bad.json", "{\n  \"vars\": [\n    {\"name\": \"a\", \"coef\": 2O}\n  ]\n}\n");
    write("empty.json", "");
    write("bom.json", "\xEF\xBB\xBF{\"v\": [1, 2]}");  // as Windows editors save it
    write("bom_only.json", "\xEF\xBB\xBF");
    write("bom_twice.json", "\xEF\xBB\xBF\xEF\xBB\xBF[]");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir + "/ok.json").c_str(), (dir + "/link").c_str()), 0);
    json_err_t err;
    for (const char *name : {"ok.json", "link", "bom.json"}) {
        json_tok_t *t = json_open_strict((dir + "/" + name).c_str(), &err);
        ASSERT_TRUE(t) << name;
        EXPECT_EQ(json_int(t, "v/1"), 2);
        json_free(t);
    }
    struct Case {
        const char *name;
        int code, file_code, line, column;
        const char *text;
    } cases[] = {
        {"bad.json", JSON_ERR_INVALID, 0, 3, 28, "line 3, column 28: invalid JSON"},
        {"empty.json", JSON_ERR_PART, 0, 1, 1, "line 1, column 1: JSON text ends too soon"},
        {"bom_only.json", JSON_ERR_PART, 0, 1, 4, "line 1, column 4: JSON text ends too soon"},
        {"bom_twice.json", JSON_ERR_INVALID, 0, 1, 4, "line 1, column 4: invalid JSON"},
        {"fifo", JSON_ERR_FILE, FILE_ERR_TYPE, 0, 0, "not a regular file"},
        {"link", JSON_ERR_FILE, FILE_ERR_LINK, 0, 0, "a symbolic link"},  // with FILE_OPEN_NOFOLLOW
        {"missing", JSON_ERR_FILE, FILE_ERR_OPEN, 0, 0, "No such file or directory"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_open_strict_ex((dir + "/" + c.name).c_str(), FILE_OPEN_NOFOLLOW, &err), nullptr) << c.name;
        EXPECT_EQ(err.code, c.code) << c.name;
        EXPECT_EQ(err.file_code, c.file_code) << c.name;
        EXPECT_EQ(err.line, c.line) << c.name;
        EXPECT_EQ(err.column, c.column) << c.name;
        char buf[96];
        EXPECT_STREQ(json_err_text(&err, buf, sizeof buf), c.text) << c.name;
    }
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// Random documents from python's json (ASCII-escaped and raw UTF-8, astral characters,
// control bytes, nesting), parsed and written back here, compared semantically by python.
TEST(JsonRoundTrip, AgreesWithPython) {
    const char *gen = R"PY(
import json, random
r = random.Random(7)
def s():
    pool = 'ab/\\"\n\t\x01\x1f\x7f \u00e9\u20ac\U0001F600\U00010000\U0010FFFF'
    return ''.join(r.choice(pool) for _ in range(r.randint(0, 12)))
def v(d):
    k = r.randint(0, 9 if d < 5 else 4)
    if k == 0: return None
    if k == 1: return r.random() < 0.5
    if k == 2: return r.randint(-2**63, 2**63 - 1)
    if k == 3: return r.uniform(-1e300, 1e300) * r.choice([1, 1e-300, 1e-10])
    if k == 4: return s()
    if k < 7: return [v(d + 1) for _ in range(r.randint(0, 5))]
    return {s(): v(d + 1) for _ in range(r.randint(0, 5))}
for i in range(400):
    print(json.dumps(v(0), ensure_ascii=bool(i % 2), indent=None if i % 3 else 1).replace('\n', ' '))
)PY";
    std::string dir = testing::TempDir();
    std::string gen_path = dir + "/json_gen.py", ours_path = dir + "/json_ours.txt", in_path = dir + "/json_in.txt";
    std::ofstream(gen_path) << gen;
    std::string docs = run("/usr/bin/python3 " + gen_path);
    std::ofstream(in_path) << docs;
    std::ofstream ours(ours_path, std::ios::binary);
    json_ctx_t ctx;
    json_init_ctx(&ctx);
    size_t pos = 0;
    int lines = 0;
    while (pos < docs.size()) {
        size_t nl = docs.find('\n', pos);
        std::string line = docs.substr(pos, nl - pos);
        pos = nl + 1;
        line.push_back('\0');
        json_tok_t *root = json_read_ctx(&ctx, line.data(), int(line.size()) - 1);
        ASSERT_TRUE(root) << line;
        int n = 0;
        Heap s(json_stringify(root, &n), free);
        ours << std::string(s.get(), size_t(n)) << '\n';
        ++lines;
    }
    json_free_ctx(&ctx);
    ours.close();
    EXPECT_EQ(lines, 400);
    std::string cmp = run("/usr/bin/python3 -c \"import json,sys\n"
                          "a=open(sys.argv[1],encoding='utf-8').read().splitlines()\n"
                          "b=open(sys.argv[2],encoding='utf-8').read().splitlines()\n"
                          "bad=[i for i,(x,y) in enumerate(zip(a,b)) if json.loads(x)!=json.loads(y)]\n"
                          "print(len(a),len(b),bad[:5])\" " +
                          in_path + " " + ours_path);
    EXPECT_EQ(cmp, "400 400 []\n");
}

}  // namespace

// A number or literal that crosses a 64-byte block of the text, at every offset, valid or not:
// the strict parse takes it or refuses it where json_check does.
TEST(JsonStrict, ValuesAcrossBlockBoundariesAtEveryOffset) {
    const char *values[] = {
        "-",    "01",     "1.",    ".5",  "1e",   "1e+",   "--1", "1.2.3", "1e2e3", "1.5e3",
        "-0",   "0.0e-0", "1E+9",  "-01", "1e05", "1e+-5", "1-2", "12.x5", "0.5",   "-12345678.25e-12",
        "true", "nul",    "falsey"};
    for (const char *v : values) {
        for (int at = 0; at < 140; ++at) {
            std::string text = "[\"" + std::string(size_t(at), 'a') + "\"," + v + ",1," + std::string(70, ' ') + "2]";
            json_err_t want;
            int code = json_check(text.data(), int(text.size()), &want);
            json_err_t got;
            json_tok_t *root = json_read_strict(text.data(), int(text.size()), &got);
            EXPECT_EQ(root != nullptr, code == 0) << text;
            EXPECT_EQ(got.code, want.code) << text;
            EXPECT_EQ(got.offset, want.offset) << text;
            if (root) {
                EXPECT_EQ(std::string(text.data() + root[2].start, size_t(root[2].end - root[2].start)), v);
            }
            json_free(root);
        }
    }
}
