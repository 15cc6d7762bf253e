/*
 * Tests the growable text buffer str_t and the JSON writers built on it: append and growth rules,
 * scalar and number texts, JSON string escaping, object and array builders, decimal rounding, a
 * typed object maker and key lookups in raw JSON text. Str frees a buffer through str_free when it
 * goes out of scope. text checks the invariants each buffer must keep, data terminated at len and
 * len below size, before returning the contents.
 */
#include "base/str.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

struct StrDeleter {
    void operator()(str_t *s) const { str_free(s); }
};
using Str = std::unique_ptr<str_t, StrDeleter>;

// Takes a heap text returned by the module.
std::string take(char *t) {
    if (!t) return "<none>";
    std::string r(t);
    free(t);
    return r;
}

std::string text(const str_t *s) {
    EXPECT_EQ(strlen(s->data), s->len) << "text not terminated at len";
    EXPECT_LT(s->len, s->size);
    return std::string(s->data, s->len);
}

}  // namespace

TEST(Str, GrowthRule) {
    Str a(str_init(0));
    // From size 0, needing 3 bytes gives size 4, the extra byte holding the terminator.
    EXPECT_EQ(str_append_ex(a.get(), "abc", 3), 3);
    EXPECT_EQ(a->size, 4u);  // need 3 is not below twice 0

    Str b(str_init(10));
    // Eight characters and the terminator fit in 10 bytes; the next two need 10, and the size
    // doubles to 20.
    str_append(b.get(), "12345678");
    EXPECT_EQ(b->size, 10u);
    str_append_ex(b.get(), "9a", 2);
    EXPECT_EQ(b->size, 20u);  // need 10 is not below 10
    EXPECT_EQ(text(b.get()), "123456789a");

    str_realloc(b.get(), 100);
    // Asking for 100 reserves 101, one byte for the terminator.
    EXPECT_EQ(b->size, 101u);
    char *kept = b->data;
    str_reset(b.get());
    EXPECT_EQ(text(b.get()), "");
    EXPECT_EQ(b->data, kept);
}

TEST(Str, Appends) {
    Str s(str_init(4));
    // n 0 appends nothing while -1 takes strlen; the return value is the length after the call,
    // which is why appending null still returns 3.
    EXPECT_EQ(str_append_ex(s.get(), "xyz", 0), 0);
    EXPECT_EQ(str_append_ex(s.get(), nullptr, 5), 0);
    EXPECT_EQ(str_append_ex(s.get(), "xyz", -1), 3);
    EXPECT_EQ(str_append(s.get(), nullptr), 3);
    str_reset(s.get());

    str_append_list(s.get(), ",", "a");  // no separator in front of the first item
    // A null item adds nothing, not even the separator.
    str_append_list(s.get(), ",", nullptr);
    str_append_list(s.get(), ", ", "b");
    str_append_int(s.get(), INT64_MIN);
    // NaN is written as 0, and 1e18 in full digits without an exponent.
    str_append_dbl(s.get(), NAN);
    str_append_dbl(s.get(), 1e18);
    str_append_dbl(s.get(), 0.25);
    EXPECT_EQ(text(s.get()), "a, b-9223372036854775808"
                             "0"
                             "1000000000000000000"
                             "0.25");

    // Null records and texts are accepted.
    EXPECT_EQ(str_append(nullptr, "x"), 0);
    str_reset(nullptr);
    str_free(nullptr);
    EXPECT_EQ(str_to_text(nullptr), nullptr);
    EXPECT_EQ(str_len(nullptr), 0);
    EXPECT_EQ(str_len("abc"), 3);

    // The buffer takes over the strdup'd text as it is: len 5 and size 6.
    str_t *owned = str_init_by_text(strdup("hello"));
    EXPECT_EQ(owned->len, 5u);
    EXPECT_EQ(owned->size, 6u);
    str_append(owned, "!");
    // The heap text handed back is freed by take.
    EXPECT_EQ(take(str_to_text(owned)), "hello!");
    // A null text gives an empty buffer, so the text returned is "".
    EXPECT_EQ(take(str_to_text(str_init_by_text(nullptr))), "");
}

TEST(Str, ScalarTexts) {
    char b[STR_ROUND_SIZE];
    // The count returned must match the text written.
    auto ex = [&](int n) {
        EXPECT_EQ(n, int(strlen(b)));
        return std::string(b);
    };
    struct Case {
        std::string got;
        const char *want;
    } cases[] = {
        {ex(str_of_null_ex(b)), "null"},
        {ex(str_of_true_ex(b)), "true"},
        {ex(str_of_false_ex(b)), "false"},
        {ex(str_of_int_ex(b, INT64_MIN)), "-9223372036854775808"},
        {ex(str_of_uint_ex(b, UINT64_MAX)), "18446744073709551615"},
        {ex(str_of_flt_ex(b, 0.1f)), "0.1"},
        {ex(str_of_flt_ex(b, 1.0f / 3)), "0.33333334"},
        {ex(str_of_flt_ex(b, -3.4028235e38f)), "-3.4028235e+38"},
        {ex(str_of_dbl_ex(b, 1e16)), "1e+16"},
        {ex(str_of_dbl_ex(b, -2.2250738585072014e-308)), "-2.2250738585072014e-308"},
        {ex(str_of_dbl_ex(b, 1e15)), "1000000000000000"},
        {ex(str_of_dbl_ex(b, FLT_MAX)), "3.4028234663852886e+38"},
        {ex(str_of_dbl_ex(b, 5.0)), "5"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);

    EXPECT_EQ(take(str_of_null()), "null");
    EXPECT_EQ(take(str_of_true()), "true");
    EXPECT_EQ(take(str_of_false()), "false");
    EXPECT_EQ(take(str_of_int(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(take(str_of_uint(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(take(str_of_flt(-3.4028235e38f)), "-3.4028235e+38");
    EXPECT_EQ(take(str_of_dbl(-2.2250738585072014e-308)), "-2.2250738585072014e-308");

    // Floats follow "%.8g" exactly; doubles read back as the same double, NaN and the
    // infinities are written as "%g" writes them.
    for (double v : {0.1, 1.0 / 7, 123456789.0, 1e-300, 6.02214076e23, -0.0, double(NAN), double(INFINITY)}) {
        char want[64];
        snprintf(want, sizeof want, "%g", v);
        str_of_dbl_ex(b, v);
        // Finite doubles are checked by reading them back with strtod rather than by text; NaN and
        // infinity must match %g.
        if (std::isfinite(v)) EXPECT_EQ(strtod(b, nullptr), v) << b;
        else
            EXPECT_STREQ(b, want);
        float f = float(v);
        snprintf(want, sizeof want, "%.8g", double(f));
        str_of_flt_ex(b, f);
        EXPECT_STREQ(b, want);
    }
}

TEST(Str, JsonStringText) {
    struct Case {
        const char *in;
        int n;
        const char *want;
    } cases[] = {
        {"\x01", -1, "\"\\u0001\""}, {"\xc3\xa9/", -1, "\"\xc3\xa9/\""},      {"", -1, "\"\""},
        {"abc", 0, "\"\""},          {"a\"b\\c\n", -1, "\"a\\\"b\\\\c\\n\""}, {"ab\0c", 4, "\"ab\\u0000c\""},
        {nullptr, -1, "null"},
    };
    for (const auto &c : cases) {
        Str s(str_init(0));
        str_json_append_ex(s.get(), c.in, c.n);
        EXPECT_EQ(text(s.get()), c.want);
        // The allocating form must give the same text as the appending form.
        EXPECT_EQ(take(str_of_str_ex(c.in, c.n)), c.want);
    }
    EXPECT_EQ(take(str_of_str("x\ty")), "\"x\\ty\"");
}

TEST(Str, Builder) {
    Str o(str_json_object());
    EXPECT_EQ(text(o.get()), "{}");
    // Keys are escaped and members joined by commas inside the braces.
    str_json_add_int(o.get(), "a", 1);
    str_json_add_str(o.get(), "b", "x\"y");
    EXPECT_EQ(text(o.get()), "{\"a\":1,\"b\":\"x\\\"y\"}");

    Str a(str_json_array());
    EXPECT_EQ(text(a.get()), "[]");
    // In an array the key is dropped, whether given or null.
    str_json_add_true(a.get(), "ignored");
    str_json_add_true(a.get(), nullptr);
    EXPECT_EQ(text(a.get()), "[true,true]");

    str_json_reset_object(o.get());
    str_json_add(o.get(), "k\"", "v", 1);       // verbatim key and value
    str_json_add_str(o.get(), "k\"", nullptr);  // escaped key, null text
    str_json_add_obj(o.get(), "o", "[1,{}]");
    str_json_add_obj(o.get(), "p", nullptr);
    str_json_add_null(o.get(), "n");
    str_json_add_false(o.get(), "f");
    // Any nonzero value writes true.
    str_json_add_bool(o.get(), "t", 2);
    str_json_add_uint(o.get(), "u", UINT64_MAX);
    str_json_add_int(o.get(), "i", INT64_MIN);
    str_json_add_flt(o.get(), "fl", 0.1f);
    // NaN and infinity both write 0; the rounding adder keeps the given decimals, so 2.345 at 1
    // gives 2.3.
    str_json_add_dbl(o.get(), "nan", NAN);
    str_json_add_dbl(o.get(), "big", 1e16);  // exponent form, unlike the writer
    str_json_add_dbl_round(o.get(), "r", 2.345, 1);
    str_json_add_dbl_round(o.get(), "inf", INFINITY, 1);
    str_json_add_base64(o.get(), "b\n", "Man", 3);
    str_json_add_base64(o.get(), "nb", nullptr, 3);
    EXPECT_EQ(text(o.get()), "{\"k\"\":\"v\",\"k\\\"\":null,\"o\":[1,{}],\"p\":null,\"n\":null,\"f\":false,\"t\":true,"
                             "\"u\":18446744073709551615,\"i\":-9223372036854775808,\"fl\":0.1,\"nan\":0,\"big\":1e+16,"
                             "\"r\":2.3,\"inf\":0,\"b\\n\":\"TWFu\",\"nb\":null}");

    // A reset makes room for its three bytes even in a buffer of size 0.
    Str z(str_init(0));
    str_json_reset_array(z.get());
    str_json_add_base64(z.get(), "k", "\xff", 1);
    // The most negative double at the most digits is about the widest number the adder can write,
    // and the length check ties the text to JSTR_NUM_MAX.
    str_json_add_dbl_round(z.get(), "k", -std::numeric_limits<double>::max(), JSTR_DIGITS_MAX);
    std::string t = text(z.get());
    EXPECT_EQ(t.substr(0, 9), "[\"/w==\",-");
    EXPECT_EQ(t.size(), 9 + JSTR_NUM_MAX);

    // An empty buffer takes a base64 value without a bracket or comma.
    Str e(str_init(0));
    str_json_add_base64(e.get(), "k", "Ma", 2);
    EXPECT_EQ(text(e.get()), "\"TWE=\"");
}

TEST(Str, Round) {
    struct Case {
        double v;
        int precision;
        const char *want;
    } cases[] = {
        {1234.5, -2, "1200"},
        {1234.5, 2, "1234.50"},
        {1250, -2, "1300"},  // half away from zero
        {-1250, -2, "-1300"},
        {-3, -2, "0"},                        // no "-0"
        {1e20, -3, "100000000000000000000"},  // all digits, never the exponent form
        {123456789, -1, "123456790"},
        {2.5, 0, "2"},
        {5e-324, -400, "0"},
        {1.5, 100, "1.50000000000000000000000"},  // decimals capped to fit the buffer
    };
    // precision counts decimals, and a negative one rounds to tens, hundreds and so on: 1234.5 at
    // -2 gives 1200, at 2 it is padded to 1234.50; the return is the text's length.
    for (const auto &c : cases) {
        char b[STR_ROUND_SIZE];
        EXPECT_EQ(str_round(b, c.v, c.precision), int(strlen(c.want)));
        EXPECT_STREQ(b, c.want) << c.v << " " << c.precision;
    }
    char b[STR_ROUND_SIZE];
    // The largest double is written in full, 309 digits, which STR_ROUND_SIZE must hold.
    EXPECT_EQ(str_round(b, std::numeric_limits<double>::max(), -300), 309);
}

TEST(Str, TypedObject) {
    // Each key is a type letter, an underscore and the member name, followed by its value; a null
    // key ends the list, and a null text value leaves its member out.
    EXPECT_EQ(take(str_fjo("i_n", 5, "s_t", (const char *)nullptr, (const char *)nullptr)), "{\"n\":5}");
    EXPECT_EQ(
        take(str_fjo("b_t", 7, "b_f", 0, "x", "u_u", 4000000000u, "j_j", int64_t(1) << 40, "d_d", 0.5, "d_n",
                     double(NAN), "s_s", "a\"", "o_o", "[1]", "o_none", (const char *)nullptr, (const char *)nullptr)),
        "{\"t\":true,\"f\":false,\"u\":4000000000,\"j\":1099511627776,\"d\":0.5,\"n\":0,"
        "\"s\":\"a\\\"\",\"o\":[1]}");
    EXPECT_EQ(take(str_fjo(nullptr)), "{}");
    // An unknown type letter ends the process with exit code 1.
    EXPECT_EXIT(str_fjo("z_bad", 1, (const char *)nullptr), testing::ExitedWithCode(1), "");
}

TEST(Str, FastLookups) {
    std::string long_key(257, 'k');
    std::string long_text = "{\"" + long_key + "\":1}";
    struct Case {
        const char *text;
        const char *key;
        int64_t want;
    } ints[] = {
        {"{\"a\": 42}", "a", 42},
        {"{\"x\":1,\"a\":\t-7,\"b\":2}", "a", -7},
        {"{\"a\":5000000000}", "a", 5000000000},
        {"{\"a\":99999999999999999999}", "a", INT64_MAX},  // saturates at 64 bits
        {"{\"a\":12abc}", "a", 12},
        {"{\"a\":}", "a", 0},
        {"{\"a\":1}", "b", 0},
        {"{\"a\":1}", "", 0},
        {"", "a", 0},
        {nullptr, "a", 0},
        {"{\"a\":1}", nullptr, 0},
        {long_text.c_str(), long_key.c_str(), 0},
    };
    // Whitespace may precede the value; digits are read up to the first non-digit and saturate at
    // INT64_MAX; a missing key or value, null or empty input, and the 257-character key all give
    // 0.
    for (const auto &c : ints) EXPECT_EQ(str_fast_json_int(c.text, c.key), c.want) << (c.text ? c.text : "");

    struct StrCase {
        const char *text;
        const char *key;
        const char *want;
    } strs[] = {
        {"{\"s\":\"a\\\"b\"}", "s", "a\\\"b"},
        {"{\"s\" : \"x\"}", "s", "x"},
        {"{\"s\":\"\"}", "s", ""},
        {"{\"s\":5}", "s", "<none>"},
        {"{\"s\":\"open", "s", "<none>"},
        {"{\"s\":\"ab\\", "s", "<none>"},
        {"{\"s\":\"x\"}", "t", "<none>"},
        {long_text.c_str(), long_key.c_str(), "<none>"},
    };
    // The value comes back with its escapes left as written; a non-string, unterminated or missing
    // value returns null.
    for (const auto &c : strs) EXPECT_EQ(take(str_fast_json_str(c.text, c.key)), c.want) << c.text;

    // A key at the very end of the text is not read past.
    char *tail = strdup("{\"a\"");
    EXPECT_EQ(str_fast_json_int(tail, "a"), 0);
    EXPECT_EQ(str_fast_json_str(tail, "a"), nullptr);
    free(tail);
}
