#include "base/json.h"
#include "base/jstr.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Writer {
    jstr_t js;
    explicit Writer(uint64_t capacity = 16) { jstr_init(&js, capacity); }
    ~Writer() { jstr_free(&js); }
    std::string text() const {
        EXPECT_EQ(strlen(js.buf), js.len) << "text not terminated at len";
        return std::string(js.buf, js.len);
    }
};

std::string dbl(double v) {
    char b[JSTR_NUM_SIZE];
    int n = jstr_dtoa_buf(b, v);
    return std::string(b, size_t(n));
}

std::string dbl_rnd(double v, int digits) {
    char b[JSTR_NUM_SIZE];
    int n = jstr_dtoa_rnd_buf(b, v, digits);
    EXPECT_EQ(size_t(n), strlen(b));
    return std::string(b, size_t(n));
}

}  // namespace

// The comma rule decides separators from the last byte alone; these sequences
// cover value after name, after an opening bracket and after a closed value.
TEST(Jstr, CommaRuleAndMembers) {
    struct Case {
        const char *name;
        std::function<void(jstr_t *)> write;
        const char *want;
    } cases[] = {
        {"object members",
         [](jstr_t *j) {
             jstr_opn_obj(j);
             jstr_akey_int(j, "a", 0, 1);
             jstr_akey_ustr(j, "b", 0, "x", 0);
             jstr_cls_obj(j);
         },
         "{\"a\":1,\"b\":\"x\"}"},
        {"closed objects are separated",
         [](jstr_t *j) {
             jstr_opn_arr(j);
             jstr_int(j, 1);
             jstr_opn_obj(j);
             jstr_cls_obj(j);
             jstr_opn_obj(j);
             jstr_cls_obj(j);
             jstr_cls_arr(j);
         },
         "[1,{},{}]"},
        {"null text",
         [](jstr_t *j) {
             jstr_opn_arr(j);
             jstr_int(j, 1);
             jstr_astr(j, nullptr, 0);
             jstr_ustr(j, nullptr, 0);
             jstr_raw(j, nullptr, 0);
             jstr_base64(j, nullptr, 3);
             jstr_cls_arr(j);
         },
         "[1,null,null,null,null]"},
        {"nested containers",
         [](jstr_t *j) {
             jstr_opn_obj(j);
             jstr_akey(j, "a", 0);
             jstr_opn_arr(j);
             jstr_uint(j, UINT64_MAX);
             jstr_dbl(j, 0.5);
             jstr_cls_arr(j);
             jstr_ukey(j, "b", 0);
             jstr_opn_obj(j);
             jstr_akey_bool(j, "c", 0, 1);
             jstr_akey_bool(j, "d", 0, 0x100);  // only the low byte counts
             jstr_cls_obj(j);
             jstr_akey_dbl(j, "e", 0, NAN);
             jstr_cls_obj(j);
         },
         "{\"a\":[18446744073709551615,0.5],\"b\":{\"c\":true,\"d\":false},\"e\":0}"},
        {"raw members",
         [](jstr_t *j) {
             jstr_opn_obj(j);
             jstr_akey_raw(j, "empty", 0, "", 0);
             jstr_akey_raw(j, "nul", 0, nullptr, 0);
             jstr_akey_raw(j, "arr", 0, "[1,2]xyz", 5);
             jstr_ukey_raw(j, "e", 0, nullptr, 0);
             jstr_cls_obj(j);
         },
         "{\"nul\":null,\"arr\":[1,2],\"e\":null}"},
        {"escaped and verbatim names",
         [](jstr_t *j) {
             jstr_opn_obj(j);
             jstr_ukey_astr(j, "q\"", 0, "t\t", 0);
             jstr_akey_astr(j, "q\"", 0, "t\t", 0);
             jstr_ukey_int(j, "n", 0, INT64_MIN);
             jstr_ukey_uint(j, "u", 0, 7);
             jstr_ukey_dbl(j, "d", 0, -2.0);
             jstr_akey_uint(j, "v", 0, 0);
             jstr_cls_obj(j);
         },
         "{\"q\\\"\":\"t\\t\",\"q\"\":\"t\t\",\"n\":-9223372036854775808,\"u\":7,\"d\":-2,\"v\":0}"},
        {"explicit lengths cut texts",
         [](jstr_t *j) {
             jstr_opn_arr(j);
             jstr_ustr(j, "abcdef", 2);
             jstr_astr(j, "abcdef", 3);
             jstr_raw(j, "12345", 1);
             jstr_cls_arr(j);
         },
         "[\"ab\",\"abc\",1]"},
        {"raw appends take no comma",
         [](jstr_t *j) {
             jstr_int(j, 1);
             jstr_cat(j, "x", 0);
             jstr_cat_int(j, -42);
             jstr_cat(j, nullptr, 5);
             jstr_cat(j, "yz!", 2);
             jstr_int(j, 2);
         },
         "1x-42yz,2"},
        {"base64 values",
         [](jstr_t *j) {
             jstr_opn_obj(j);
             jstr_akey_base64(j, "a", 0, "Man", 3);
             jstr_ukey_base64(j, "b", 0, "Ma", 2);
             jstr_akey(j, "c", 0);
             jstr_base64_ex(j, "data:", 0, "M", 1);
             jstr_akey(j, "d", 0);
             jstr_base64_ex(j, "data:", 0, nullptr, 1);
             jstr_cls_obj(j);
             jstr_cat_base64(j, "\xff\xfe", 2);
             jstr_cat_base64(j, nullptr, 2);
         },
         "{\"a\":\"TWFu\",\"b\":\"TWE=\",\"c\":\"data:TQ==\",\"d\":null}//4="},
    };
    for (const auto &c : cases) {
        Writer w(0);
        c.write(&w.js);
        EXPECT_EQ(w.text(), c.want) << c.name;
    }
}

TEST(Jstr, EscapesOnlyQuoteBackslashAndControls) {
    const char in[] = "\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9 \x00z";
    Writer w;
    jstr_ustr(&w.js, in, sizeof in - 1);  // the NUL inside the length is escaped too
    EXPECT_EQ(w.text(), "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001F\x7f\xc3\xa9 \\u0000z\"");

    Writer raw;
    jstr_astr(&raw.js, "a\tb\x1f", 0);
    EXPECT_EQ(raw.text(), "\"a\tb\x1f\"");

    // Every control byte takes the six-character form unless it has a short one.
    for (int c = 0; c < 0x20; c++) {
        char text[2] = {char(c), 0};
        Writer one;
        jstr_ustr(&one.js, text, 1);
        bool shortform = strchr("\b\f\n\r\t", c) && c;
        EXPECT_EQ(one.js.len, shortform ? 4u : 8u) << c;
    }
}

// What the writer writes, the strict reader reads back: a byte that starts no well-formed UTF-8
// sequence becomes U+FFFD, one for each such byte, and well-formed sequences pass unchanged.
TEST(Jstr, WritesOnlyUtf8ThatTheStrictReaderTakes) {
    const std::string bad = "\xEF\xBF\xBD";
    const std::string long_text(300, 'a');  // past the writer's worst-case reservation
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + bad + "b"},
        {"\xC3", bad},  // cut at the end
        {"\xC3"
         "A",
         bad + "A"},                         // cut by an ASCII byte
        {"\xE2\x82\"", bad + bad + "\\\""},  // cut by a quote, which stays escaped
        {"\x80\xBF", bad + bad},             // continuation bytes alone
        {"\xC0\xAF", bad + bad},             // overlong
        {"a\xC0\x80"
         "b",
         "a\\u0000b"},                                // the reader's NUL
        {"\xED\xA0\x80", bad + bad + bad},            // an encoded surrogate
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
        {long_text + "\xFE\x01", long_text + bad + "\\u0001"},
    };
    for (const Case &c : cases) {
        Writer w;
        jstr_opn_arr(&w.js);
        jstr_ustr(&w.js, c.in.data(), int64_t(c.in.size()));
        jstr_cls_arr(&w.js);
        EXPECT_EQ(w.text(), "[\"" + c.out + "\"]") << c.in;
        EXPECT_EQ(jstr_escaped_len(c.in.data(), c.in.size()), c.out.size()) << c.in;
        std::string text = w.text();
        json_err_t err;
        json_tok_t *root = json_read_strict(text.data(), int(text.size()), &err);
        ASSERT_NE(root, nullptr) << c.in << ": " << err.offset;
        json_free(root);
    }
}

// The two-digit table writer must agree with printf at every digit-count
// boundary and on random values of every magnitude.
TEST(Jstr, IntegersMatchPrintf) {
    // The writer switches from 32-bit to 64-bit arithmetic at 2^32.
    std::vector<int64_t> vals = {0, INT64_MIN, INT64_MAX, 4294967295, 4294967296, -4294967296, 4294967297};
    for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10) {
        for (int64_t v : {p - 1, p, p + 1, p * 10 - 1}) {
            vals.push_back(v);
            vals.push_back(-v);
        }
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; i++) vals.push_back(int64_t(rng() >> (rng() % 64)));

    for (int64_t v : vals) {
        char want[32], got[JSTR_NUM_SIZE];
        snprintf(want, sizeof want, "%" PRId64, v);
        EXPECT_EQ(jstr_itoa_buf(got, v), int(strlen(want)));
        ASSERT_STREQ(got, want);
        ASSERT_STREQ(jstr_itoa(v), want);
        uint64_t u = uint64_t(v);
        snprintf(want, sizeof want, "%" PRIu64, u);
        EXPECT_EQ(jstr_utoa_buf(got, u), int(strlen(want)));
        ASSERT_STREQ(got, want);
    }
}

TEST(Jstr, DoubleTexts) {
    struct Case {
        double v;
        const char *want;
    } cases[] = {
        {5.0, "5"},
        {-0.0, "0"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9223372036854775808.0, "9.223372036854776e+18"},
        {1e16, "10000000000000000"},
        {0.1, "0.1"},
        {1e-7, "1e-07"},
        {1e-5, "1e-05"},
        {0.0001, "0.0001"},
        {1.0 / 3, "0.3333333333333333"},
        {-1.5e300, "-1.5e+300"},
        {NAN, "0"},
        {INFINITY, "0"},
        {-INFINITY, "0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dbl(c.v), c.want) << c.v;
        EXPECT_STREQ(jstr_dtoa(c.v), c.want);
    }

    // A number a peer writes back must be the same number: 16 digits made FLT_MAX a larger
    // value and 0.1f another double. Every other value is "%.*g" at the fewest digits that
    // read back as the same double.
    std::mt19937_64 rng(11);
    std::vector<double> values = {FLT_MAX, double(0.1f), DBL_MAX, DBL_MIN, 5e-324, 0.3, 1.0 / 3};
    for (int i = 0; i < 5000; i++) {
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        values.push_back(double(float(v)));
    }
    for (double v : values) {
        if (!std::isfinite(v) || (std::fabs(v) < 9.2e18 && v == std::trunc(v))) continue;
        char want[64];
        for (int digits = 1; digits <= 17; digits++) {
            snprintf(want, sizeof want, "%.*g", digits, v);
            if (strtod(want, nullptr) == v) break;
        }
        ASSERT_EQ(dbl(v), want);
    }
    EXPECT_EQ(dbl(FLT_MAX), "3.4028234663852886e+38");
}

TEST(Jstr, RoundedDoubleTexts) {
    struct Case {
        double v;
        int digits;
        const char *want;
    } cases[] = {
        {2.5, 0, "2"},  // the library rounds half to even
        {3.5, 0, "4"},
        {3.14159, 2, "3.14"},
        {7.0, 2, "7"},
        {-7.0, -1, "-7"},  // integral values are integers whatever the digits
        {12345.0, 24, "12345"},
        {-0.0, 2, "0"},
        {3.14159, 24, "3.14159"},
        {3.14159, -1, "3.14159"},
        {0.1, 23, "0.10000000000000000555112"},
        {-0.125, 2, "-0.12"},
        {NAN, 3, "0"},
        {-INFINITY, 3, "0"},
        {9223372036854775808.0, 1, "9223372036854775808.0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dbl_rnd(c.v, c.digits), c.want) << c.v << " " << c.digits;
        EXPECT_STREQ(jstr_dtoa_rnd(c.v, c.digits), c.want);
    }

    // The longest number text: the most negative double with 23 decimals.
    std::string longest = dbl_rnd(-std::numeric_limits<double>::max(), JSTR_DIGITS_MAX);
    EXPECT_EQ(longest.size(), size_t(JSTR_NUM_MAX));
    EXPECT_EQ(longest.substr(0, 5), "-1797");
    EXPECT_EQ(longest.substr(longest.size() - 24), "." + std::string(23, '0'));

    // The writer reserves room for it too, from an empty buffer and after text.
    for (uint64_t cap : {0u, 40u}) {
        Writer w(cap);
        jstr_opn_arr(&w.js);
        jstr_dbl_rnd(&w.js, -std::numeric_limits<double>::max(), JSTR_DIGITS_MAX);
        jstr_dbl_rnd(&w.js, 1.25, 1);
        jstr_cls_arr(&w.js);
        EXPECT_EQ(w.text(), "[" + longest + ",1.2]");
    }
}

TEST(Jstr, GrowthAndReuse) {
    Writer w(0);
    EXPECT_EQ(w.js.size, 1u);
    jstr_cat(&w.js, "abc", 0);
    EXPECT_EQ(w.js.size, 5u);  // need + 1 on the first write
    EXPECT_EQ(w.text(), "abc");

    Writer d(7);
    jstr_cat(&d.js, "abcd", 4);
    EXPECT_EQ(d.js.size, 8u);
    jstr_cat(&d.js, "efgh", 4);
    EXPECT_EQ(d.js.size, 16u);  // doubled
    char *kept = d.js.buf;
    jstr_reset(&d.js);
    EXPECT_EQ(d.text(), "");
    EXPECT_EQ(d.js.buf, kept);
    jstr_int(&d.js, 3);  // an empty text takes no comma
    EXPECT_EQ(d.text(), "3");

    std::string big(10000, 'x');
    jstr_ustr(&d.js, big.c_str(), 0);
    EXPECT_EQ(d.js.len, 1 + 1 + 10002u);

    jstr_free(&d.js);
    EXPECT_EQ(d.js.buf, nullptr);
    EXPECT_EQ(d.js.len, 0u);
    EXPECT_EQ(d.js.size, 0u);
}

// The direct writers are the value writers without the comma rule: the same text for every
// value, each within the room the header names (a fresh writer makes room for exactly that,
// so an overrun shows under the sanitizers).
TEST(Jstr, DirectWritersMatchValueWriters) {
    std::vector<double> doubles = {0.0, -0.0, 1.0, -1.0, 0.1, 2.5, -2.675, 1e-7, 5e-324, 1e300, -1.5e300,
                                   123456789012345678.0, 9223372036854775808.0, -9223372036854775808.0,
                                   std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::min(), NAN, -NAN, INFINITY, -INFINITY,
                                   // the inline integral path ends at 2^32
                                   4294967295.0, 4294967296.0, -4294967295.0, -4294967296.0, 4294967295.5, -0.0};
    std::mt19937_64 rng(13);
    for (int i = 0; i < 300; i++) {
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        doubles.push_back(v);
        doubles.push_back(double(int64_t(rng()) >> (rng() % 64)) / 1000);
    }
    for (double v : doubles) {
        for (int digits : {-1, 0, 1, 2, 5, 15, JSTR_DIGITS_MAX, JSTR_DIGITS_MAX + 1}) {
            Writer want, got(0);
            jstr_dbl_rnd(&want.js, v, digits);
            jstr_commit(&got.js, jstr_put_dbl_rnd(jstr_room(&got.js, JSTR_NUM_MAX), v, digits));
            ASSERT_EQ(got.text(), want.text()) << v << " " << digits;
        }
    }
    for (int64_t v :
         {int64_t(0), int64_t(-1), INT64_MIN, INT64_MAX, int64_t(1797197418928), -int64_t(140737488355328)}) {
        Writer want, got(0);
        jstr_int(&want.js, v);
        jstr_commit(&got.js, jstr_put_int(jstr_room(&got.js, 20), v));
        ASSERT_EQ(got.text(), want.text());
    }
    // Every count of digits, at its edges, against the standard library's text.
    uint64_t ten = 1;
    for (int e = 0; e < 20; e++, ten *= 10) {
        for (uint64_t v : {ten - 1, ten, ten + 1, ten + 99, ten * 5}) {
            char buf[24];
            ASSERT_EQ(std::string(buf, jstr_put_u64(buf, v)), std::to_string(v)) << v;
            if (v > uint64_t(INT64_MAX)) continue;
            ASSERT_EQ(std::string(buf, jstr_put_int(buf, -int64_t(v))), std::to_string(-int64_t(v))) << v;
        }
    }
    for (std::string text : {std::string(), std::string("q\"uote\\"), std::string(300, 'x'), std::string(300, '\x01'),
                             std::string("a\0b", 3)}) {
        Writer want, got(0);
        jstr_ustr(&want.js, text.data(), int64_t(text.size()));
        jstr_commit(&got.js, jstr_put_ustr(jstr_room(&got.js, 6 * text.size() + 2), text.data(), text.size()));
        ASSERT_EQ(got.text(), want.text());
    }

    // Direct text continues the writer's text and keeps the comma rule working after it.
    Writer w;
    jstr_opn_arr(&w.js);
    char *p = jstr_room(&w.js, 40);
    *p++ = '1';
    jstr_commit(&w.js, p);
    jstr_int(&w.js, 2);
    jstr_cls_arr(&w.js);
    EXPECT_EQ(w.text(), "[1,2]");
}

// Worker threads format numbers while the main thread holds its own result.
TEST(Jstr, SharedResultIsPerThread) {
    const char *mine = jstr_itoa(12345);
    const char *theirs = nullptr;
    std::thread t([&] {
        theirs = jstr_dtoa(0.5);
        EXPECT_STREQ(theirs, "0.5");
    });
    t.join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "12345");
}

// Index lists as runs: the text a subscription's "vars" gets from a list in order.
TEST(Jstr, IndexRuns) {
    struct Case {
        std::vector<int32_t> indexes;
        const char *want;
    } cases[] = {
        {{}, "[]"},
        {{5}, "[5]"},
        {{1, 2}, "[1,2]"},
        {{1, 2, 3}, "[[1,3]]"},
        {{0, 1, 2, 3, 3, 4, 7, 9, 10, 11}, "[[0,4],7,[9,11]]"},
        {{4, 5, 6, 8, 2, 3, 4}, "[[4,6],8,[2,4]]"},
        {{INT32_MAX - 2, INT32_MAX - 1, INT32_MAX, INT32_MIN}, "[[2147483645,2147483647],-2147483648]"},
    };
    for (const Case &c : cases) {
        jstr_t js;
        jstr_init(&js, 16);
        jstr_opn_arr(&js);
        jstr_run_t run;
        for (int32_t i : c.indexes) jstr_run_add(&js, &run, i);
        jstr_run_flush(&js, &run);
        jstr_cls_arr(&js);
        EXPECT_EQ(std::string(js.buf, size_t(js.len)), c.want);
        jstr_free(&js);
    }
}

// A block stays while the texts since the last call needed half of it, and the peak starts
// again from 0 after each call: the next quiet period gives the block back.
TEST(Jstr, ShrinkUnusedKeepsABlockInUse) {
    jstr_t js;
    jstr_init(&js, 16);
    jstr_raw(&js, std::string(100000, 'x').c_str(), 100000);
    uint64_t size = js.size, peak = (size + 1) / 2;
    jstr_reset(&js);
    EXPECT_EQ(jstr_shrink_unused(&js, &peak, 16), 0u);
    EXPECT_EQ(js.size, size);
    EXPECT_EQ(peak, 0u);
    EXPECT_EQ(jstr_shrink_unused(&js, &peak, 16), size - 17);
    EXPECT_EQ(js.size, 17u);
    jstr_free(&js);
}
