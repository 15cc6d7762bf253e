/*
 * Unit tests for the string helpers in base/str.h, covering formatting, comparison, character
 * classes, conversions, copying, trimming, separator lists, key/value arrays, glob matching, edit
 * distance, pattern scanning, replacement, escapes and random text. Most tests run a table of
 * cases in a loop. take turns a heap result into a std::string and frees it, and opt labels inputs
 * that may be null in failure messages. The glob matcher is checked against naive_match on random
 * inputs, and the scanner is driven through scan, which copies whatever str_scan stored into
 * vectors and frees the slots.
 */
#include "base/str.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace {

// Takes ownership of a returned heap text; "<null>" stands for none.
std::string take(char *p) {
    // A null result becomes the marker text, so expected nulls can be compared as strings; free
    // also receives null, which C defines as doing nothing.
    std::string s = p ? std::string(p) : std::string("<null>");
    free(p);
    return s;
}

// Non-owning counterpart of take: it frees nothing and only makes a possibly null input printable.
std::string opt(const char *p) { return p ? std::string(p) : std::string("<null>"); }

TEST(StrFormat, AllocatesExactTextAndCutsStaticBuffer) {
    // str_f allocates exactly the formatted text and returns null for a null format.
    EXPECT_EQ(take(str_f("%s-%d", "ab", 42)), "ab-42");
    EXPECT_EQ(str_f(nullptr), nullptr);
    std::string big(3000, 'x');
    EXPECT_EQ(take(str_f("%s", big.c_str())), big);
    // str writes into a fixed buffer and keeps the first 1023 characters of the 3000, while str_f
    // at the line before returns all of them; the str result is never freed.
    EXPECT_EQ(std::string(str("%s", big.c_str())), big.substr(0, 1023));
    EXPECT_EQ(str(nullptr), nullptr);
}

// The worker's str call must get its own address and must leave the main thread's text unchanged,
// which is checked after the join.
TEST(StrFormat, StaticBufferIsPerThread) {
    char *mine = str("main %d", 1);
    std::string other;
    std::thread t([&] {
        char *theirs = str("worker %d", 2);
        other = theirs;
        EXPECT_NE(theirs, mine);
    });
    t.join();
    EXPECT_STREQ(mine, "main 1");
    EXPECT_EQ(other, "worker 2");
}

TEST(StrCompare, PositionsAndNulls) {
    const char *t = "abcabc";
    // str_start returns the text itself when the prefix matches.
    EXPECT_EQ(str_start(t, "abc"), t);
    EXPECT_EQ(str_start(t, "b"), nullptr);
    EXPECT_EQ(str_start(nullptr, "a"), nullptr);
    // str_end points at where the suffix begins: in "abcabc", "bc" starts at offset 4.
    EXPECT_EQ(str_end(t, "bc"), t + 4);
    EXPECT_EQ(str_end("c", "abc"), nullptr);
    // str_rstr finds the last occurrence, at offset 3; an empty pattern matches at the end, offset
    // 6.
    EXPECT_EQ(str_rstr(t, "abc"), t + 3);
    EXPECT_EQ(str_rstr(t, ""), t + 6);
    EXPECT_EQ(str_rstr(t, "x"), nullptr);
    EXPECT_EQ(str_str(t, "ca"), t + 2);
    EXPECT_EQ(str_str(nullptr, "a"), nullptr);

    EXPECT_TRUE(str_equal(nullptr, nullptr));
    EXPECT_FALSE(str_equal("a", nullptr));
    EXPECT_TRUE(str_equal("a", "a"));
    EXPECT_EQ(str_diff(nullptr, nullptr), 0);
    // A null text sorts before the empty text.
    EXPECT_LT(str_cmp(nullptr, ""), 0);
    EXPECT_GT(str_cmp("", nullptr), 0);
    EXPECT_LT(str_cmp("a", "b"), 0);
    EXPECT_GT(str_cmp("\xff", "a"), 0);  // byte-wise, unsigned

    // A prefix covers the same path or one continuing with a slash, so "/a" covers "/a/b" but not
    // "/ab"; a null on either side gives 0.
    struct Case {
        const char *prefix, *path;
        int want;
    } cases[] = {{"/a", "/a", 1},   {"/a", "/a/b", 1},  {"/a", "/ab", 0},
                 {"/a/b", "/a", 0}, {nullptr, "/a", 0}, {"/a", nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(str_is_subpath(c.prefix, c.path), c.want) << opt(c.prefix) << " " << opt(c.path);
}

// Each case carries the function's name so a failure message says which check failed.
TEST(StrTests, CharacterClasses) {
    using Fn = int (*)(const char *);
    struct Case {
        Fn fn;
        const char *name, *text;
        int want;
    } cases[] = {
        {str_is_int, "int", "0123", 1},
        {str_is_int, "int", "-1", 0},
        {str_is_int, "int", "", 0},
        {str_is_int, "int", nullptr, 0},
        {str_is_float, "float", "-1.5e3", 1},
        {str_is_float, "float", "1.5x", 0},
        {str_is_float, "float", "", 0},
        {str_is_hex, "hex", "09afAF", 1},
        {str_is_hex, "hex", "0g", 0},
        {str_is_hex_uc, "hex_uc", "09AF", 1},
        {str_is_hex_uc, "hex_uc", "09af", 0},
        {str_is_mac, "mac", "0012AB34CD56", 1},
        {str_is_mac, "mac", "0012AB34CD5", 0},
        {str_is_mac, "mac", "0012ab34cd56", 0},
        {str_is_num, "num", "12", 1},
        {str_is_num, "num", "-1.5", 1},
        {str_is_num, "num", "5.", 1},
        {str_is_num, "num", "-", 1},
        {str_is_num, "num", ".5", 0},
        {str_is_num, "num", "-.5", 0},
        {str_is_num, "num", "1.2.3", 0},
        {str_is_num, "num", "1e3", 0},
        {str_is_num, "num", "", 0},
        {str_is_num, "num", nullptr, 0},
    };
    // The str_is_num cases show an optional leading minus and a dot only after a digit: "5." and
    // even "-" pass, while ".5", "-.5", a second dot and an exponent fail.
    for (const auto &c : cases) EXPECT_EQ(c.fn(c.text), c.want) << c.name << " " << opt(c.text);
}

TEST(StrConvert, NumbersAndBooleans) {
    // Parsing stops at the first non-digit, and an overflowing value saturates at INT64_MAX
    // instead of wrapping.
    EXPECT_EQ(str_to_int("-42abc"), -42);
    EXPECT_EQ(str_to_int("99999999999999999999"), INT64_MAX);
    EXPECT_EQ(str_to_int(nullptr), 0);
    // The full 20-digit UINT64_MAX parses exactly, and larger values saturate to it.
    EXPECT_EQ(str_to_uint("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(str_to_uint("99999999999999999999"), UINT64_MAX);
    EXPECT_EQ(str_to_uint(" -5"), 0u);  // must not wrap to a huge value
    EXPECT_DOUBLE_EQ(str_to_dbl("2.5x"), 2.5);
    EXPECT_FLOAT_EQ(str_to_flt("-0.25"), -0.25f);
    EXPECT_EQ(str_to_dbl(nullptr), 0);

    // The cases show the first character deciding: "t0" is true and "f1" false, a nonzero number
    // is true, and "yes" is false.
    struct Case {
        const char *text;
        int want;
    } cases[] = {{nullptr, 0}, {"", 0},  {"false", 0}, {"f1", 0}, {"true", 1},
                 {"t0", 1},    {"0", 0}, {"7", 1},     {"-1", 1}, {"yes", 0}};
    for (const auto &c : cases) EXPECT_EQ(str_to_bool(c.text), c.want) << opt(c.text);
}

// The number is the byte count divided by 1024 with truncation, so 1536 gives 1 KB. For
// UINT64_MAX, five divisions give (2^64 - 1) / 2^50 = 16383 PB.
TEST(StrConvert, ByteSizes) {
    struct Case {
        uint64_t bytes;
        uint16_t num;
        const char *unit;
    } cases[] = {{0, 0, "B"},     {1023, 1023, "B"},     {1024, 1, "KB"},
                 {1536, 1, "KB"}, {5ull << 30, 5, "GB"}, {UINT64_MAX, 16383, "PB"}};  // at most five divisions
    for (const auto &c : cases) {
        EXPECT_EQ(str_to_bytes_num(c.bytes), c.num) << c.bytes;
        EXPECT_STREQ(str_to_bytes_unit(c.bytes), c.unit) << c.bytes;
    }
}

TEST(StrConvert, CaseInPlace) {
    // The conversion works in place and returns its argument; the byte above ASCII is left as it
    // is.
    char t[] = "aB1z\xe9";
    EXPECT_STREQ(str_to_upper(t), "AB1Z\xe9");
    EXPECT_STREQ(str_to_lower(t), "ab1z\xe9");
    EXPECT_EQ(str_to_lower(nullptr), nullptr);
}

TEST(StrCopy, DupNdupVal) {
    EXPECT_EQ(str_dup(nullptr), nullptr);
    EXPECT_EQ(take(str_ndup("abcdef", 3)), "abc");
    // str_ndup copies at most n bytes and stops at the NUL. A null source or a zero count yields
    // an empty heap text, not null.
    EXPECT_EQ(take(str_ndup("ab", 100)), "ab");  // never reads past the NUL
    EXPECT_EQ(take(str_ndup(nullptr, 5)), "");
    EXPECT_EQ(take(str_ndup("ab", 0)), "");
    EXPECT_STREQ(str_val(nullptr), "");
}

// The result, terminator included, fits in size bytes, and a cut text ends in "...". With size 10,
// six characters, three dots and the NUL make ten. At sizes 4, 3 and 1 only as many dots as fit
// remain, and a null text gives null.
TEST(StrCopy, Short) {
    const char *twenty = "abcdefghijklmnopqrst";
    struct Case {
        const char *text;
        int size;
        const char *want;
    } cases[] = {{twenty, 10, "abcdef..."}, {twenty, 21, twenty}, {twenty, 20, "abcdefghijklmnop..."},
                 {"abcdef", 4, "..."},      {"abcdef", 3, ".."},  {"abcdef", 1, ""},
                 {"abcdef", 0, ""},         {"", 1, ""},          {nullptr, 10, "<null>"}};
    for (const auto &c : cases) EXPECT_EQ(take(str_short(c.text, c.size)), c.want) << opt(c.text) << " " << c.size;
}

// A trailing number is incremented without leading zeros, so "a007" gives "a8"; a text without one
// gets "1" appended. A text of digits only is treated that way too ("123" gives "1231"), and the
// count goes past 32 bits.
TEST(StrCopy, Next) {
    struct Case {
        const char *text, *want;
    } cases[] = {{"var9", "var10"},  {"var", "var1"}, {"123", "1231"},
                 {"", "1"},          {"a007", "a8"},  {"x4294967295", "x4294967296"},
                 {nullptr, "<null>"}};
    for (const auto &c : cases) EXPECT_EQ(take(str_next(c.text)), c.want) << opt(c.text);
}

TEST(StrCopy, CatGrowsHeapText) {
    // str_cat reallocates *t starting from null, ignores a null appendix, and returns null when
    // given no target; str_cat_int prints even INT64_MIN in full.
    char *t = nullptr;
    str_cat(&t, "ab");
    str_cat(&t, nullptr);
    str_cat(&t, "cd");
    str_cat_int(&t, -12);
    str_cat_int(&t, INT64_MIN);
    EXPECT_EQ(take(t), "abcd-12-9223372036854775808");
    EXPECT_EQ(str_cat(nullptr, "x"), nullptr);
}

TEST(StrTrim, WhiteSpaceCharacterAndPrefix) {
    struct Case {
        const char *in, *want;
        char c;  // 0: white space
    } cases[] = {{" \t\n\v\f\rab c \r\n", "ab c", 0},
                 {"   ", "", 0},
                 {"", "", 0},
                 {"xxaxbxx", "axb", 'x'},
                 {"xxx", "", 'x'},
                 {"ab", "ab", 'x'}};
    for (const auto &c : cases) {
        std::string buf(c.in);
        // The trimmed text is moved to the start of the buffer, so the returned pointer always
        // equals the buffer, as the next check requires.
        char *r = c.c ? str_trim_ex(buf.data(), c.c) : str_trim(buf.data());
        EXPECT_EQ(r, buf.data());
        EXPECT_STREQ(r, c.want) << "[" << c.in << "]";
    }
    EXPECT_EQ(str_trim(nullptr), nullptr);

    char t[] = "http://host";
    // A prefix that doesn't match leaves the text untouched and returns 0; a match is cut off in
    // place and returns 1.
    EXPECT_EQ(str_prefix(t, "https://"), 0);
    EXPECT_STREQ(t, "http://host");
    EXPECT_EQ(str_prefix(t, "http://"), 1);
    EXPECT_STREQ(t, "host");
    EXPECT_EQ(str_prefix(nullptr, "a"), 0);
}

TEST(StrList, JoinCountItemMembership) {
    // Items are read up to the first null. A null separator just concatenates them, and no items
    // at all gives null.
    EXPECT_EQ(take(str_list(",", "a", "b", "c", nullptr)), "a,b,c");
    EXPECT_EQ(take(str_list(nullptr, "a", "b", nullptr)), "ab");
    EXPECT_EQ(take(str_list("::", "a", nullptr)), "a");
    EXPECT_EQ(str_list(",", nullptr, nullptr), nullptr);

    // The count is separators plus one, so an empty field counts and an empty text is one field. A
    // null text is zero fields, and a null or empty separator makes the whole text one field.
    EXPECT_EQ(str_list_count("a,b,,c", ","), 4);
    EXPECT_EQ(str_list_count("", ","), 1);
    EXPECT_EQ(str_list_count(nullptr, ","), 0);
    EXPECT_EQ(str_list_count("a,b", nullptr), 1);
    EXPECT_EQ(str_list_count("a,b", ""), 1);
    EXPECT_EQ(str_list_count("a::b::c", "::"), 3);

    // Indices start at 0. An empty field comes back as empty text, an index past the end as null,
    // and an empty separator returns the whole text.
    EXPECT_EQ(take(str_list_item("a,b,,c", ",", 2)), "");
    EXPECT_EQ(take(str_list_item("a,b,,c", ",", 3)), "c");
    EXPECT_EQ(take(str_list_item("a,b,,c", ",", 4)), "<null>");
    EXPECT_EQ(take(str_list_item("a,b", "", 0)), "a,b");
    EXPECT_EQ(take(str_list_item("a::b", "::", 1)), "b");

    // Membership compares whole fields: "b" is not a member of "a,bc", and "a,b" is only matched
    // when the separator is empty and the whole text is compared.
    EXPECT_EQ(str_inlist("a,b", "b", ","), 1);
    EXPECT_EQ(str_inlist("a,b", "a,b", ","), 0);
    EXPECT_EQ(str_inlist("a,bc", "b", ","), 0);
    EXPECT_EQ(str_inlist("a,b", "a,b", ""), 1);
    EXPECT_EQ(str_inlist(nullptr, "a", ","), 0);
}

// The index counts from 0 and is -1 when absent. An empty element, an empty separator or a null
// list also give -1.
TEST(StrList, Index) {
    struct Case {
        const char *list, *elem, *sep;
        int want;
    } cases[] = {{"a,b,c", "c", ",", 2}, {"a,b,c", "x", ",", -1}, {"a,", "a", ",", 0},
                 {"a", "a", ",", -1},  // a list must hold a separator
                 {"a,b", "", ",", -1},   {"a,b", "a", "", -1},    {nullptr, "a", ",", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(str_list_index(c.list, c.elem, c.sep), c.want) << opt(c.list) << " " << opt(c.elem);
}

TEST(StrList, LastAndPop) {
    // The number after the last separator is read; without a separator the whole text is the
    // number, and an empty separator gives 0.
    EXPECT_EQ(str_list_last_int("a.b.42", "."), 42);
    EXPECT_EQ(str_list_last_int("17", "."), 17);
    EXPECT_EQ(str_list_last_int("a.5", ""), 0);

    char l[] = "dev.3.12";
    // Each pop cuts the text in place at the last separator and returns the number that stood
    // after it.
    EXPECT_EQ(str_list_pop_last_int(l, "."), 12);
    EXPECT_STREQ(l, "dev.3");
    EXPECT_EQ(str_list_pop_last_int(l, "."), 3);
    EXPECT_EQ(str_list_pop_last_int(l, "."), 0);
    EXPECT_STREQ(l, "");  // a list without separator is used up, so pop loops end

    char m[] = "a::bb::c";
    // Pops return heap copies of the removed field and shorten the text in place; an emptied list
    // yields null from either end.
    EXPECT_EQ(take(str_list_pop_last(m, "::")), "c");
    EXPECT_STREQ(m, "a::bb");
    EXPECT_EQ(take(str_list_pop_first(m, "::")), "a");
    EXPECT_STREQ(m, "bb");
    EXPECT_EQ(take(str_list_pop_first(m, "::")), "bb");
    EXPECT_STREQ(m, "");
    EXPECT_EQ(take(str_list_pop_first(m, "::")), "<null>");
    EXPECT_EQ(take(str_list_pop_last(m, "::")), "<null>");

    char n[] = "x,y";
    // An empty separator removes nothing and returns null.
    EXPECT_EQ(take(str_list_pop_last(n, "")), "<null>");
    EXPECT_STREQ(n, "x,y");
}

TEST(StrKeyValue, FindSetFree) {
    const char *keys[] = {"a", nullptr, "b", "a"};
    char *values[] = {str_dup("1"), nullptr, str_dup("2"), str_dup("3")};
    // The first matching key wins, so "a" gives the value at index 0, not "3"; null keys are
    // skipped.
    EXPECT_STREQ(str_value_of_key("a", keys, values, 4), "1");
    EXPECT_EQ(str_value_of_key("c", keys, values, 4), nullptr);
    EXPECT_EQ(str_value_of_key(nullptr, keys, values, 4), nullptr);
    char *nine = str_dup("9");
    char *old = values[2];
    // The new pointer is stored as given and the old one is not freed, which is why the test frees
    // it itself; an unknown key returns 0.
    EXPECT_EQ(str_set_value_of_key("b", nine, keys, values, 4), 1);
    EXPECT_EQ(values[2], nine);
    free(old);
    EXPECT_EQ(str_set_value_of_key("z", nine, keys, values, 4), 0);
    // Every entry is freed and set to null, including the stored "9".
    str_free_arr(values, 4);
    EXPECT_EQ(values[0], nullptr);
}

// The glob rules written as plain recursion, to check the memoised matcher against.
int naive_match(const char *t, const char *p) {
    if (!*p) return !*t;
    if (*p == '?') return *t && naive_match(t + 1, p + 1);
    if (*p == '*') {
        if (*t == '*') return naive_match(t + 1, p + 1);
        if (!*t) return !p[1];
        return naive_match(t, p + 1) || naive_match(t + 1, p);
    }
    return *p == *t && naive_match(t + 1, p + 1);
}

// Two swapped letters cost 2, so plain insert/delete/replace edits are counted. Case is ignored,
// and a null side counts as empty, giving the other side's length.
TEST(StrDistance, EditsWithoutCase) {
    struct {
        const char *a, *b;
        size_t want;
    } cases[] = {
        {"tcp_prot", "tcp_port", 2},
        {"TCP_PORT", "tcp_port", 0},
        {"setpiont", "setpoint", 2},
        {"exp", "expr", 1},
        {"", "abc", 3},
        {nullptr, "ab", 2},
        {"abc", nullptr, 3},
        {"kitten", "sitting", 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_distance(c.a, c.b), c.want) << (c.a ? c.a : "<none>") << " ~ " << (c.b ? c.b : "<none>");
}

// "a*xb" fails against "a*b" because the text's star must pair with the pattern's star, leaving
// "xb" against "b". Matching is case sensitive, and a null on either side gives 0.
TEST(StrMatch, GlobCases) {
    struct Case {
        const char *text, *pattern;
        int want;
    } cases[] = {
        {"abc", "a*c", 1},
        {"ac", "a*c", 1},
        {"abbbc", "a*c", 1},
        {"ab", "a*c", 0},
        {"x", "?", 1},
        {"", "?", 0},
        {"", "*", 1},
        {"a*xb", "a*b", 0},
        {"a*b", "a*b", 1},
        {"abc", "abc", 1},
        {"abc", "ab", 0},
        {"ab", "abc", 0},
        {"a", "a*", 1},
        {"a", "a**", 0},
        {"abcd", "*b?d", 1},
        {"abcbd", "*b?d", 0},
        {"/api/v1/x", "/api/*", 1},
        {"ABC", "abc", 0},
        {nullptr, "*", 0},
        {"a", nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_match(c.text, c.pattern), c.want) << opt(c.text) << " ~ " << opt(c.pattern);
}

// A random text of up to max characters drawn from the alphabet.
std::string gen(std::mt19937 &rng, const char *alphabet, unsigned max) {
    // The length is drawn from 0 to max inclusive, and each character from the alphabet.
    std::string s(rng() % (max + 1), ' ');
    for (auto &c : s) c = alphabet[rng() % strlen(alphabet)];
    return s;
}

TEST(StrMatch, AgreesWithPlainRecursionOnRandomInputs) {
    // The fixed seed makes every run use the same 20000 pairs. Stars in the texts exercise the
    // star-against-star rule, and ASSERT stops at the first disagreement.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; i++) {
        std::string t = gen(rng, "ab*", 9), p = gen(rng, "ab*?", 7);
        ASSERT_EQ(str_match(t.c_str(), p.c_str()), naive_match(t.c_str(), p.c_str())) << t << " ~ " << p;
    }
}

TEST(StrMatch, ManyStarsDoNotBacktrackExponentially) {
    // Plain recursion would try about 10^13 splits here before failing.
    std::string text(200, 'a');
    EXPECT_EQ(str_match(text.c_str(), "*a*a*a*a*a*a*a*a*b"), 0);
    std::string long_text(5000, 'a');
    // 5000 characters against eight stars must finish and match; only a result from the last
    // position onward is needed.
    EXPECT_EQ(str_match((long_text + "b").c_str(), "*a*a*a*a*a*a*a*a*b"), 1);
}

// n holds str_scan's return value; names and values list the filled slots in order.
struct ScanResult {
    int n;
    std::vector<std::string> names, values;
};

ScanResult scan(const char *text, const char *pattern, int room = 4) {
    // Every slot starts as a non-null marker, so the later loop and the frees rely on str_scan
    // writing null into each slot it does not fill.
    std::vector<char *> names(size_t(room), reinterpret_cast<char *>(1)), values(names);
    ScanResult r{str_scan(text, pattern, names.data(), values.data(), room), {}, {}};
    for (int i = 0; i < room; i++) {
        if (names[size_t(i)]) {  // every slot is cleared first
            r.names.push_back(names[size_t(i)]);
            r.values.push_back(values[size_t(i)]);
        }
    }
    str_free_arr(names.data(), room);
    str_free_arr(values.data(), room);
    return r;
}

TEST(StrScan, Captures) {
    // Names keep their percent signs, and the captured values run up to the following literal
    // text.
    auto r = scan("a=1;b=2", "a=%x%;b=%y%");
    EXPECT_EQ(r.n, 2);
    EXPECT_EQ(r.names, (std::vector<std::string>{"%x%", "%y%"}));
    EXPECT_EQ(r.values, (std::vector<std::string>{"1", "2"}));

    r = scan("a=1;b=2;c=3", "a=%x%;b=%y%;c=%z%", 2);  // counted but not stored
    // With room for two, three captures are still counted but only two are stored.
    EXPECT_EQ(r.n, 3);
    EXPECT_EQ(r.values, (std::vector<std::string>{"1", "2"}));

    // Blanks after a name are passed over in the pattern, so the line feed is no
    // delimiter and the last value runs to the end of the text.
    r = scan("id: 7 name: pump 1\n", "*id:%id% name:%name%\n");
    EXPECT_EQ(r.values, (std::vector<std::string>{"7 ", "pump 1\n"}));

    EXPECT_EQ(str_scan("a=1;b=2", "a=%x%;b=%y%", nullptr, nullptr, 3), 2);  // count only
    // Without captures the result is 0 when the texts are equal and -1 otherwise, as are a null
    // text and a missing delimiter.
    EXPECT_EQ(scan("abc", "abc").n, 0);
    EXPECT_EQ(scan("abd", "abc").n, -1);
    EXPECT_EQ(scan(nullptr, "abc").n, -1);
    EXPECT_EQ(scan("a=1", "a=%x%;").n, -1);  // no delimiter: capture dropped
    EXPECT_EQ(scan("xyz", "x?z").n, -1);     // without captures only literal equality counts
}

TEST(StrScan, ValueHelpers) {
    struct Case {
        const char *text, *pattern, *want;
    } cases[] = {
        {"temp= 25.5 C", "temp=%t% C", "25.5 "},
        {" 42", "%v%", "42"},
        {"temp= 25.5", "temp=%t% C", "<null>"},
        {"xx T=3;", "*T=%t%;", "3"},
        {"noise T=9 end", "*T=%t% end", "9 "},
        {"v=7 rest", "v=%v%*", "7 rest"},
        {"abc", "abc", "<null>"},
        {nullptr, "%v%", "<null>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(str_scan_value(c.text, c.pattern)), c.want) << opt(c.text) << " ~ " << c.pattern;
    EXPECT_EQ(str_scan_value_int("count=12 ok", "count=%n% ok"), 12);
    // No match gives 0.
    EXPECT_EQ(str_scan_value_int("bad", "count=%n%"), 0);
}

TEST(StrScan, AlwaysTerminatesOnRandomInputs) {
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; i++) {
        // Percent signs in the patterns create unbalanced names; every scan must return, with a
        // result of at least -1.
        std::string t = gen(rng, "ab; =", 12), p = gen(rng, "ab;*?% ", 10);
        auto r = scan(t.c_str(), p.c_str(), 2);
        ASSERT_GE(r.n, -1);
    }
}

TEST(StrReplace, ReplaceAndFormat) {
    struct Case {
        const char *text, *pattern, *rep, *want;
    } cases[] = {{"aaa", "aa", "b", "ba"},        {"abc", "", "x", "abc"},     {"abc", nullptr, "x", "abc"},
                 {"a.b.c", ".", "::", "a::b::c"}, {"a.b", ".", nullptr, "ab"}, {"xx", "x", "xx", "xxxx"},
                 {nullptr, "a", "b", "<null>"}};
    for (const auto &c : cases) EXPECT_EQ(take(str_replace(c.text, c.pattern, c.rep)), c.want) << opt(c.text);

    // Empty and null keys are skipped, and a null value deletes its key. With all five keys, "%v%"
    // inside the value inserted for "%name%" becomes "1", so "x%v%" yields "x1".
    const char *keys[] = {"%name%", "", nullptr, "%v%", "%gone%"};
    const char *values[] = {"x%v%", "!", "!", "1", nullptr};
    // Inserted text is never searched again for the same key; later keys do see it.
    EXPECT_EQ(take(str_format("a%name%b%name%", keys, values, 1)), "ax%v%bx%v%");
    EXPECT_EQ(take(str_format("a%name%b%gone%c", keys, values, 5)), "ax1bc");
    EXPECT_EQ(str_format(nullptr, keys, values, 5), nullptr);

    // A small starting size makes the appends grow the buffer; str_format_str rewrites its content
    // and length in place, and a null buffer is accepted.
    str_t *b = str_init(4);
    str_append(b, "<%v%>");
    str_format_str(b, keys, values, 5);
    EXPECT_STREQ(b->data, "<1>");
    EXPECT_EQ(b->len, 3u);
    str_append(b, "-%v%-%v%-%v%");  // the buffer still grows correctly after the swap
    EXPECT_STREQ(b->data, "<1>-%v%-%v%-%v%");
    EXPECT_EQ(b->len, strlen(b->data));
    str_free(b);
    str_format_str(nullptr, keys, values, 5);
}

TEST(StrEscapes, UnescapeAndColorize) {
    struct Case {
        const char *in, *want;
    } cases[] = {{"a\\nb\\tc", "a\nb\tc"},
                 {"\\r\\b\\f", "\r\b\f"},
                 {"\\\"q\\\\", "\"q\\"},
                 {"\\x\\", "\\x\\"},
                 {"\\\\n", "\\n"}};
    for (const auto &c : cases) EXPECT_EQ(take(str_unescape(c.in)), c.want) << c.in;
    EXPECT_EQ(str_unescape(nullptr), nullptr);

    // Colours 9 and 2 show the two wrapped forms, while 16 returns the text without codes.
    EXPECT_EQ(take(str_colorize("hi", 9)), "\33[1;31mhi\33[0m");
    EXPECT_EQ(take(str_colorize("hi", 2)), "\33[0;32mhi\33[0m");
    EXPECT_EQ(take(str_colorize("hi", 16)), "hi");
}

TEST(StrRandom, AlphabetsAndUniqueness) {
    struct Case {
        // std::function lets all three generators share one table. A length of 0 gives null, two
        // draws of 300 differ, and every character comes from the case's alphabet.
        std::function<char *(int)> fn;
        const char *alphabet;
    } cases[] = {{str_random, "0123456789abcdef"},
                 {str_random_ex, "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ"},
                 {str_random_password, "23456789ABCDEFHKLMNPQRSTUVWXYZabcdefhikmnpqrstuvwxyz"}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.fn(0), nullptr);
        std::string a = take(c.fn(300)), b = take(c.fn(300));
        ASSERT_EQ(a.size(), 300u);
        EXPECT_NE(a, b);
        EXPECT_EQ(a.find_first_not_of(c.alphabet), std::string::npos) << a;
        // Every character of the alphabet shows up in a long enough draw.
        std::string many = take(c.fn(5000));
        for (const char *p = c.alphabet; *p; p++) EXPECT_NE(many.find(*p), std::string::npos) << *p;
    }
}

}  // namespace
