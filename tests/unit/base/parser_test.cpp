// Parsed outputs read by variables with their own tokens, conditions and value lists.
#include "base/parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/jstr.h"
#include "base/regx.h"

namespace {

// One variable's view of an output: token, match and list made and freed like the driver does.
struct Reader {
    // Tells the init and free functions how to read the token and match, so both sets of calls
    // must use the same value.
    uint32_t kind;
    void *token;
    void *match;
    vec_t *list;
    // Token, match and list are built once per reader and passed to every parser_get, so one
    // reader can query several parsed outputs.
    Reader(uint32_t k, const char *tok, const char *m = nullptr, const char *l = nullptr)
        : kind(k), token(parser_init_token(k, tok)), match(parser_init_match(k, m)), list(parser_init_list(l)) {}
    ~Reader() {
        parser_free_token(kind, token);
        parser_free_match(kind, match);
        parser_free_list(list);
    }
    std::string get(parser_t *p) {
        const char *v = parser_get(p, token, match, list);
        return v ? v : "<none>";
    }
};

// The output string must outlive the parser, since only its data pointer and its size (cast to
// int) are handed over.
std::string parse_and_get(uint32_t kind, const std::string &output, const char *token, const char *match = nullptr,
                          const char *list = nullptr) {
    parser_t p;
    parser_init(&p, kind, output.data(), int(output.size()));
    // The temporary Reader is destroyed at the end of this statement, so its token is freed before
    // parser_free runs.
    std::string v = Reader(kind, token, match, list).get(&p);
    parser_free(&p);
    return v;
}

TEST(Parser, EachKindFindsTheValueOrNone) {
    const char *arr = R"({"a":[{"n":"x","v":1},{"n":"y","v":2}]})";
    struct Case {
        uint32_t kind;
        std::string output;
        const char *token, *match, *list, *want;
    } cases[] = {
        {PARSER_JSON, R"({"t":21.5,"s":"ok"})", "t", R"({"s":"ok"})", nullptr, "21.5"},
        {PARSER_JSON, R"({"t":21.5,"s":"ok"})", "t", R"({"s":"err"})", nullptr, "<none>"},
        {PARSER_JSON, R"({"t":21.5})", "t", "s: ok", nullptr, "<none>"},  // a condition on a missing key fails
        {PARSER_JSON, R"({"t":21.5,"s":"err"})", "t", R"({null:"x","s":"ok"})", nullptr,
         "<none>"},  // a bare name is skipped
        {PARSER_JSON, arr, "a/*/v", R"({"*/n":"y"})", nullptr, "2"},
        {PARSER_JSON, arr, "a/*/v", " */n : y ", nullptr, "2"},
        {PARSER_JSON, arr, "a/*/v", "*/n: z", nullptr, "<none>"},
        {PARSER_JSON, arr, "a/*/v", nullptr, nullptr, "1"},
        {PARSER_JSON, arr, "a/1/n", nullptr, nullptr, "y"},
        {PARSER_JSON, R"([{"v":5}])", "*/v", nullptr, nullptr, "5"},             // the document is the array
        {PARSER_JSON, R"({"a":{"v":1}})", "a/*/v", nullptr, nullptr, "<none>"},  // not an array
        {PARSER_JSON, "not json", "t", nullptr, nullptr, "<none>"},
        {PARSER_REGX, "temp=25.5 C", "temp=([0-9.]+)", nullptr, nullptr, "25.5"},
        {PARSER_REGX, "temp=25.5 C", "([0-9.]+) C", nullptr, nullptr, "25.5"},
        {PARSER_REGX, "temp=25.5 C", "temp=[0-9.]+", nullptr, nullptr, "<none>"},  // no group
        {PARSER_REGX, "temp=25.5 C", "(unclosed", nullptr, nullptr, "<none>"},
        {PARSER_REGX, "temp=25.5 C", "hum=([0-9]+)", nullptr, nullptr, "<none>"},
        {PARSER_TEXT, "42", "%v%", nullptr, nullptr, "42"},
        {PARSER_TEXT, "t=42;h=7", "t=%t%;h=%h%", nullptr, nullptr, "42"},
        {PARSER_TEXT, "42", "%v%", "*error*", nullptr, "<none>"},
        {PARSER_TEXT, "an error 42", nullptr, "*error*", nullptr, "an error 42"},
        {PARSER_TEXT, "", nullptr, nullptr, nullptr, ""},
        {PARSER_RAW, "17", nullptr, nullptr, nullptr, "17"},
        {PARSER_RAW, " 21,5\n", "NO_SUCH_FORMAT", nullptr, nullptr, "21,5"},
        {PARSER_RAW, "0123456789012345678901234567890123456789", nullptr, nullptr, nullptr,
         "0123456789012345678901234567890"},
        {PARSER_RAW, std::string(40, ' ') + "42\n", nullptr, nullptr, nullptr, "42"},  // trimmed before the cut
        {PARSER_RAW, "\t\n  \r\n", nullptr, nullptr, nullptr, ""},
        {PARSER_TEXT, "\n 42 \n", "%v%", nullptr, nullptr, "42"},
        {PARSER_JSON, "  [7]\n", "0", nullptr, nullptr, "7"},
        {PARSER_RAW, "on", nullptr, nullptr, "on:1\noff:0", "1"},
        {PARSER_RAW, "ON", nullptr, nullptr, "on:1\noff:0", "<none>"},
        {PARSER_RAW, "warn 3", nullptr, nullptr, "ok*: 0\nwarn*: 1\n*: 2", "1"},  // keys are globs, first wins
    };
    // On failure, each case prints its kind, output, token and match so the failing row can be
    // found.
    for (const Case &c : cases)
        EXPECT_EQ(parse_and_get(c.kind, c.output, c.token, c.match, c.list), c.want)
            << c.kind << " " << c.output << " " << (c.token ? c.token : "-") << " " << (c.match ? c.match : "-");
}

// One parsed output answers several readers in any order, and repeated reads give the same text.
TEST(Parser, OneParsedOutputServesEveryReaderUnchanged) {
    const std::string out = R"({"t":"21,5","h":40})";
    parser_t p;
    parser_init(&p, PARSER_JSON, out.data(), int(out.size()));
    Reader t(PARSER_JSON, "t"), h(PARSER_JSON, "h");
    const char *value = parser_get(&p, t.token, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(parser_str_to_num(value, 0), 21.5);
    EXPECT_STREQ(value, "21,5");  // the conversion worked on a copy
    EXPECT_EQ(h.get(&p), "40");
    EXPECT_EQ(t.get(&p), "21,5");
    parser_free(&p);

    // An object's text is whole also after lookups inside it, and a condition may glob it.
    const std::string arr = R"({"a":[{"n":"x","v":1},{"n":"y","v":2}]})";
    parser_init(&p, PARSER_JSON, arr.data(), int(arr.size()));
    // "a/0" yields the element's whole object text. The condition on "whole" globs that text while
    // the value is read from the second element.
    Reader first(PARSER_JSON, "a/0"), v(PARSER_JSON, "a/*/v", "*/n: y"), whole(PARSER_JSON, "a/1/v", "a/0: *x*1}");
    EXPECT_EQ(v.get(&p), "2");
    EXPECT_EQ(first.get(&p), R"({"n":"x","v":1})");
    EXPECT_EQ(whole.get(&p), "2");
    parser_free(&p);

    const std::string text = "temp=25.5 C";
    // The same REGX output is read with two patterns and one of them is repeated, so the groups of
    // one lookup must not change the next.
    parser_init(&p, PARSER_REGX, text.data(), int(text.size()));
    Reader a(PARSER_REGX, "temp=([0-9.]+)"), b(PARSER_REGX, "([0-9.]+) C");
    EXPECT_EQ(a.get(&p), "25.5");
    EXPECT_EQ(b.get(&p), "25.5");
    EXPECT_EQ(a.get(&p), "25.5");
    parser_free(&p);
}

// Each case is PARSER_RAW with the format name as the token, and the expected value comes from the
// leading bytes taken big- or little-endian. The pair FF 38 gives -200 as INT16 and 65336 as
// UINT16. UINT64 is printed as signed, and fewer bytes than the type needs gives none.
TEST(Parser, RawFormatsDecodeTheFirstBytesAndNeedAllOfThem) {
    struct Case {
        const char *format;
        std::string bytes;
        const char *want;
    } cases[] = {
        {"HEX_BE_FLOAT", std::string("\x41\xAC\x00\x00", 4), "21.5"},
        {"HEX_LE_FLOAT", std::string("\x00\x00\xAC\x41", 4), "21.5"},
        {"HEX_BE_DOUBLE", std::string("\x40\x35\x80\x00\x00\x00\x00\x00", 8), "21.5"},
        {"HEX_LE_DOUBLE", std::string("\x00\x00\x00\x00\x00\x80\x35\x40", 8), "21.5"},
        {"HEX_BE_INT8", "\xFE", "-2"},
        {"HEX_LE_INT8", "\xFE", "-2"},
        {"HEX_BE_UINT8", "\xFE", "254"},
        {"HEX_LE_UINT8", "\xFE", "254"},
        {"HEX_BE_INT16", "\xFF\x38", "-200"},
        {"HEX_LE_INT16", "\x38\xFF", "-200"},
        {"HEX_BE_UINT16", "\xFF\x38", "65336"},
        {"HEX_LE_UINT16", "\x38\xFF", "65336"},
        {"HEX_BE_INT32", "\xFF\xFF\xFF\x9C", "-100"},
        {"HEX_LE_INT32", "\x9C\xFF\xFF\xFF", "-100"},
        {"HEX_BE_UINT32", "\xFF\xFF\xFF\x9C", "4294967196"},
        {"HEX_LE_UINT32", "\x9C\xFF\xFF\xFF", "4294967196"},
        {"HEX_BE_INT64", std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8), "4294967296"},
        {"HEX_LE_INT64", std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8), "4294967296"},
        {"HEX_BE_UINT64", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "-1"},  // printed as signed
        {"HEX_LE_UINT64", std::string("\x01\x00\x00\x00\x00\x00\x00\x80", 8), "-9223372036854775807"},
        {"HEX_BE_INT16", std::string("\x00\x2A\x0A", 3), "42"},  // bytes past the format are ignored
        {"HEX_BE_INT16", " \x01\n", "8193"},                     // blanks are bytes here
        {"HEX_BE_INT16", "\x01", "<none>"},                      // too short
        {"HEX_BE_DOUBLE", std::string("\x40\x35\x80\x00", 4), "<none>"},
        {"HEX_BE_UINT8", "", "<none>"},
    };
    // Unlike text output, the bytes are not trimmed, which is why the leading blank in one case
    // counts as the high byte.
    for (const Case &c : cases) EXPECT_EQ(parse_and_get(PARSER_RAW, c.bytes, c.format), c.want) << c.format;
}

// As these cases show, a separator of 0 reads "3,14" as 3.14, and '.' is read even when ',' is the
// separator. With '.' as the separator, "3,14" stops at the comma and gives 3. Reading stops at
// the first non-number character ("12 C" gives 12), and unreadable, empty or null text gives 0.
TEST(Parser, NumbersReadAndWrittenWithADecimalSeparator) {
    struct In {
        const char *text;
        char sep;
        double want;
    } in[] = {{"3,14", 0, 3.14}, {"3.14", ',', 3.14}, {"3,14", '.', 3}, {"2;5", ';', 2.5},
              {"12 C", 0, 12},   {"abc", 0, 0},       {"", 0, 0},       {nullptr, 0, 0}};
    for (const In &c : in) EXPECT_DOUBLE_EQ(parser_str_to_num(c.text, c.sep), c.want) << (c.text ? c.text : "none");
    struct Out {
        double value;
        int digits;
        char sep;
        const char *want;
    } out[] = {{1.5, 2, ',', "1,50"}, {7.0, 2, 0, "7"}, {1.26, 1, 0, "1.3"}, {-0.5, 3, ',', "-0,500"}};
    // With a separator given, trailing zeros stay ("1,50", "-0,500"). With 0, "7" has none, while
    // 1.26 is rounded to one digit as "1.3".
    for (const Out &c : out) {
        char buf[JSTR_NUM_SIZE];
        parser_num_to_str(buf, c.sep, c.value, c.digits);
        EXPECT_STREQ(buf, c.want) << c.value;
    }
}

// List lines are "key:value" with blanks trimmed, and a line without ':' is dropped, so three
// lines give 2 entries. parser_list_key maps a value back to its key, gives null for an unknown
// value, and returns the value itself when the list is null.
TEST(Parser, ValueListMapsBothWays) {
    vec_t *list = parser_init_list(" on : 1\nbroken line\noff:0\n");
    ASSERT_EQ(list->count, 2u);
    EXPECT_STREQ(parser_list_key(list, "0"), "off");
    EXPECT_STREQ(parser_list_key(list, "1"), "on");
    EXPECT_EQ(parser_list_key(list, "5"), nullptr);
    EXPECT_STREQ(parser_list_key(nullptr, "5"), "5");
    parser_free_list(list);
    EXPECT_EQ(parser_init_list(nullptr), nullptr);
}

// Group 0 and groups out of range give null, as does a group that took no part, and a failed match
// clears the groups. A pattern that does not compile is compared to the whole text exactly, so
// "a(" matches only itself, not when it is embedded.
TEST(Regx, GroupsOfTheLastMatchAndExactComparisonForABadPattern) {
    regx_t *r = regx_init("([a-z]+)=([0-9]+)?");
    const char *text = "key=";
    ASSERT_TRUE(regx_match(r, text));
    EXPECT_STREQ(regx_group(r, 1), "key");
    EXPECT_EQ(regx_group(r, 2), nullptr);  // took no part
    EXPECT_EQ(regx_group(r, 3), nullptr);
    EXPECT_EQ(regx_group(r, 0), nullptr);
    EXPECT_STREQ(text, "key=");
    EXPECT_FALSE(regx_match(r, "123"));
    EXPECT_EQ(regx_group(r, 1), nullptr);
    regx_free(r);
    regx_t *bad = regx_init("a(");
    EXPECT_TRUE(regx_match(bad, "a("));
    EXPECT_FALSE(regx_match(bad, "xa(x"));
    EXPECT_EQ(regx_group(bad, 1), nullptr);
    regx_free(bad);
    EXPECT_EQ(regx_init(nullptr), nullptr);
}

}  // namespace
