// Prototype expansion: inheritance order, targets that are not objects, unresolvable and
// cyclic directives, relative paths and the strings that pass through a re-parse.
#include "base/xson.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

struct Params {
    const char *directive, *root;
    Params(const char *d, const char *r) : directive(xson_param_directive), root(xson_param_proto_root) {
        xson_param_directive = d;
        xson_param_proto_root = r;
    }
    ~Params() {
        xson_param_directive = directive;
        xson_param_proto_root = root;
    }
};

// The compact text of the expansion, or "none".
std::string expand(std::string text) {
    json_tok_t *t = xson(text.data(), int(text.size()));
    if (!t) return "none";
    char *s = json_stringify(t, nullptr);
    std::string out = s ? s : "";
    free(s);
    json_free(t);
    return out;
}

TEST(Xson, ResolvesPrototypesFromTheRoot) {
    Params p("proto", "proto");
    struct Case {
        const char *in, *out;
    } cases[] = {
        // own members first, then those of the prototype the node lacks
        {R"({"proto":{"a":{"x":1,"y":2}},"n":{"proto":"a","y":3}})",
         R"({"proto":{"a":{"x":1,"y":2}},"n":{"y":3,"x":1}})"},
        // a target that is not an object replaces the node
        {R"({"proto":{"k":5},"n":{"proto":"k"}})", R"({"proto":{"k":5},"n":5})"},
        // a missing target stays as an ordinary member
        {R"({"proto":{},"n":{"proto":"gone","x":1}})", R"({"proto":{},"n":{"proto":"gone","x":1}})"},
        // chains resolve over passes, nearest prototype first
        {R"({"proto":{"a":{"x":1,"z":1},"b":{"proto":"a","y":2,"z":2}},"n":{"proto":"b"}})",
         R"({"proto":{"a":{"x":1,"z":1},"b":{"y":2,"z":2,"x":1}},"n":{"y":2,"z":2,"x":1}})"},
        // prototypes inside a prototype expand with it; a path names a nested prototype
        {R"({"proto":{"a":{"v":1},"g":{"b":{"w":2}},"c":{"in":{"proto":"a"}}},"n":{"proto":"c","m":{"proto":"g/b"}}})",
         R"({"proto":{"a":{"v":1},"g":{"b":{"w":2}},"c":{"in":{"v":1}}},"n":{"m":{"w":2},"in":{"v":1}}})"},
        // inside arrays too
        {R"({"proto":{"a":{"v":1}},"nodes":[{"proto":"a"},{"proto":"a","v":2}]})",
         R"({"proto":{"a":{"v":1}},"nodes":[{"v":1},{"v":2}]})"},
    };
    for (const Case &c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
}

TEST(Xson, CyclesEndWithTheirDirectivesUnresolved) {
    Params p("proto", "proto");
    struct Case {
        const char *in, *out;
    } cases[] = {
        {R"({"proto":{"a":{"proto":"a","x":1}},"n":{"proto":"a"}})",
         R"({"proto":{"a":{"proto":"a","x":1}},"n":{"proto":"a","x":1}})"},
        {R"({"proto":{"a":{"proto":"b"},"b":{"proto":"a"}},"n":{"proto":"a"}})",
         R"({"proto":{"a":{"proto":"a"},"b":{"proto":"b"}},"n":{"proto":"b"}})"},
        // a member deep inside a prototype naming that prototype: one level per pass, and the
        // count of directives stays
        {R"({"proto":{"a":{"b":{"d":{"proto":"a"}}}},"n":{"proto":"a"}})",
         R"({"proto":{"a":{"b":{"d":{"proto":"a"}}}},"n":{"b":{"d":{"proto":"a"}}}})"},
        {R"({"proto":{"a":{"x":{"proto":"b"}},"b":{"y":{"proto":"a"}}},"n":{"proto":"a"}})",
         R"({"proto":{"a":{"x":{"y":{"x":{"proto":"b"}}}},"b":{"y":{"x":{"y":{"proto":"a"}}}}},"n":{"x":{"y":{"proto":"a"}}}})"},
    };
    for (const Case &c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
}

// A prototype that includes itself twice doubles the text at every pass: the expansion stops
// and names it. The size bound stops any expansion that outgrows it, naming what grew.
TEST(Xson, BoundsNameThePrototype) {
    Params p("proto", "proto");
    int64_t max = xson_param_max_size;
    struct Case {
        const char *in;
        int64_t max;
        int code;
        const char *proto;
    } cases[] = {
        {R"({"proto":{"a":{"x":{"proto":"a"},"y":{"proto":"a"}}},"nodes":[{"proto":"a"}]})", max, XSON_ERR_DEPTH, "a"},
        {R"({"proto":{"o":{"v":1},"big":{"t":"0123456789012345678901234567890123456789"}},"n":[{"proto":"big"},)"
         R"({"proto":"o"},{"proto":"big"}]})",
         100, XSON_ERR_SIZE, "big"},
    };
    for (const Case &c : cases) {
        xson_param_max_size = c.max;
        std::string text = c.in;
        xson_err_t err;
        EXPECT_EQ(xson(text.data(), int(text.size()), &err), nullptr) << c.in;
        EXPECT_EQ(err.code, c.code) << c.in;
        EXPECT_STREQ(err.proto, c.proto) << c.in;
    }
    xson_param_max_size = max;
}

TEST(Xson, ParseErrorsGiveTheParsersReasonAndOffset) {
    Params p("proto", "proto");
    struct Case {
        const char *in;
        int strict, json_error, offset;
    } cases[] = {
        {"{\"a\":1 \"b\":2}", 0, JSON_ERR_INVALID, 7},
        {"{\"a\":[1,2", 0, JSON_ERR_PART, 9},
        {"{\"a\":1,}", 1, JSON_ERR_INVALID, 7},  // the lenient scan takes the comma
        {"{'a':1}", 1, JSON_ERR_INVALID, 1},
    };
    for (const Case &c : cases) {
        std::string text = c.in;
        xson_err_t err;
        xson_param_strict = c.strict;
        EXPECT_EQ(xson(text.data(), int(text.size()), &err), nullptr) << c.in;
        xson_param_strict = 0;
        EXPECT_EQ(err.code, XSON_ERR_PARSE) << c.in;
        EXPECT_EQ(err.json_error, c.json_error) << c.in;
        EXPECT_EQ(err.offset, c.offset) << c.in;
    }
    // A failed strict parse keeps the lines of the text: line and column come from the offset.
    std::string text = "{\n  \"a\": \"\\n\",\n  \"b\": 1e\n}";
    xson_err_t err;
    xson_param_strict = 1;
    EXPECT_EQ(xson(text.data(), int(text.size()), &err), nullptr);
    xson_param_strict = 0;
    json_err_t where{};
    json_err_where(&where, text.c_str(), err.offset);
    EXPECT_EQ(where.line, 3);
    EXPECT_EQ(where.column, 10);
}

TEST(Xson, RelativeAndAbsolutePathsWithoutARoot) {
    Params p("@proto", nullptr);
    struct Case {
        const char *in, *out;
    } cases[] = {
        {R"({"a":{"x":1},"n":{"@proto":"a"}})", R"({"a":{"x":1},"n":{"x":1}})"},
        {R"({"a":{"x":1},"g":{"n":{"@proto":"../a"}}})", R"({"a":{"x":1},"g":{"n":{"x":1}}})"},
        {R"({"a":{"x":1},"g":{"h":{"n":{"@proto":"/a"}}}})", R"({"a":{"x":1},"g":{"h":{"n":{"x":1}}}})"},
        {R"({"g":{"a":{"x":1},"n":{"@proto":"a"}},"a":{"y":2}})", R"({"g":{"a":{"x":1},"n":{"x":1}},"a":{"y":2}})"},
        {R"({"l":[{"x":1},{"@proto":"0"}]})", R"({"l":[{"x":1},{"x":1}]})"},
    };
    for (const Case &c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
}

TEST(Xson, TextWithoutDirectivesIsItsFirstParse) {
    Params p("proto", "proto");
    std::string text = R"({"a":{"x":"\u0041"}})";
    json_tok_t *t = xson(text.data(), int(text.size()));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ctx->text, text.data());  // no re-parse, no copy
    json_free(t);
    EXPECT_EQ(expand("{\"a\":"), "none");
}

TEST(Xson, StringsSurviveTheRewrite) {
    Params p("proto", "proto");
    std::string text = R"({"proto":{"a":{"s":"q\"b\\c\u0001\b\t\n\f\r\u001Fé/"}},"n":{"proto":"a"}})";
    json_tok_t *t = xson(text.data(), int(text.size()));
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(json_str(t, "n/s"), "q\"b\\c\x01\b\t\n\f\r\x1f\xc3\xa9/");
    json_free(t);
}

#if defined(__SANITIZE_ADDRESS__)
#define XSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XSON_ASAN 1
#endif
#endif

int64_t rss_bytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

// The token array of a re-parse large enough to be mapped goes back whole at json_free: twenty
// expansions of some 2 MB of tokens leave the resident size where the first left it.
TEST(Xson, RepeatedLargeExpansionsKeepMemoryFlat) {
#ifdef XSON_ASAN
    GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
#endif
    Params p("proto", "proto");
    std::string text = R"({"proto":{"a":{"x":1,"y":[2,3],"z":"s"}},"nodes":[)";
    for (int i = 0; i < 10000; i++) text += i ? R"(,{"proto":"a"})" : R"({"proto":"a"})";
    text += "]}";
    int64_t first = 0;
    for (int i = 0; i < 20; i++) {
        std::string copy = text;
        json_tok_t *t = xson(copy.data(), int(copy.size()));
        ASSERT_NE(t, nullptr);
        ASSERT_GT(t->ctx->ntok, 80000);
        json_free(t);
        if (i == 0) first = rss_bytes();
    }
    EXPECT_LT(rss_bytes() - first, int64_t(8) << 20);
}

}  // namespace
