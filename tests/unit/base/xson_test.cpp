// Prototype expansion: inheritance order, targets that are not objects, unresolvable and
// cyclic directives, relative paths and the strings that pass through a re-parse.
#include "base/xson.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
    const char *cases[] = {
        R"({"proto":{"a":{"proto":"a","x":1}},"n":{"proto":"a"}})",
        R"({"proto":{"a":{"proto":"b"},"b":{"proto":"a"}},"n":{"proto":"a"}})",
        // a member deep inside a prototype naming that prototype
        R"({"proto":{"a":{"b":{"c":{"d":{"proto":"a"}}}}},"n":{"proto":"a"}})",
        // a prototype naming one whose members name it back
        R"({"proto":{"a":{"x":{"proto":"b"}},"b":{"y":{"proto":"a"}}},"n":{"proto":"a"}})",
    };
    for (const char *c : cases) {
        std::string out = expand(c);
        EXPECT_NE(out, "none") << c;
        EXPECT_NE(out.find("\"proto\":\"a\""), std::string::npos) << c << " -> " << out;
    }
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

}  // namespace
