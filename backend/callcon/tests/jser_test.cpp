/*
 * Checks the JSON side of the ser format: jser_verb renders a parsed JSON tree as indented plain
 * text, and jser_to_ser and jser_to_json convert between parsed JSON and ser buffers. Parsed and
 * Element free the parsed tree or ser buffer when each test ends, and take turns a malloc'd result
 * into a std::string. Round trips go from JSON text to a parsed tree, then to ser with
 * jser_to_ser, then back to JSON with jser_to_json.
 */
#include "jser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "ser.h"

namespace {

struct Parsed {
    json_tok_t *root;
    // The tree lives exactly as long as the Parsed object, and root is null when parsing fails.
    explicit Parsed(const char *text) : root(json_safe(text, -1)) {}
    ~Parsed() { json_free(root); }
};

std::string take(char *text) {
    std::string s = text ? text : "<none>";
    free(text);
    return s;
}

std::string verb(const char *json) {
    Parsed p(json);
    // EXPECT rather than ASSERT because ASSERT cannot return from a function with a value, so a
    // failed parse is recorded and the null root is still rendered.
    EXPECT_NE(p.root, nullptr) << json;
    return take(jser_verb(p.root));
}

// Indentation example: top-level members sit at two spaces, so b's value level is four, its
// elements go two deeper to six, and the closing bracket returns to four.
TEST(JserVerb, GoldenTexts) {
    struct Case {
        const char *json;
        const char *text;
    } cases[] = {
        {R"({"a":1,"b":[true,"x"]})", "{\n  a: 1\n  b: [\n      true\n      x\n    ]\n}\n"},
        {R"("one\ntwo")", "one\ntwo\n"},
        {R"({"m":"one\ntwo"})", "{\n  m: one\n    two\n}\n"},
        {R"("")", ""},
        {"null", "null\n"},
        {R"("a\"b\\c")", "a\"b\\c\n"},
        {"[]", "[\n]\n"},
        {"{}", "{\n}\n"},
        // A trailing line feed ends the last line; it does not open another.
        {R"(["x\n"])", "[\n  x\n]\n"},
        {R"(["a\n\nb"])", "[\n  a\n  \n  b\n]\n"},
        // Nested members continue the member's line and indent from its value level.
        {R"({"o":{"k":[1,{"z":null}]}})",
         "{\n  o: {\n      k: [\n          1\n          {\n            z: null\n          }\n"
         "        ]\n    }\n}\n"},
        // An empty string element disappears; an empty member value still ends its line.
        {R"(["",2])", "[\n  2\n]\n"},
        {R"({"a":"","b":2})", "{\n  a: \n  b: 2\n}\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(verb(c.json), c.text) << c.json;
}

TEST(JserVerb, LevelsAndMissingToken) {
    // The member value has two lines, so the output shows where continuation lines are indented at
    // each level.
    Parsed p(R"({"a":"x\ny"})");
    str_t *s = str_init(16);
    // Level 1 shifts every line by two spaces, including the opening brace.
    jser_verb_ex(s, p.root, 1);
    EXPECT_EQ(std::string(s->data, s->len), "  {\n    a: x\n      y\n  }\n");
    str_reset(s);
    // Level -1 leaves the first line unindented, as if it continued a line already started, while
    // the nested lines keep the level-1 indentation.
    jser_verb_ex(s, p.root, -1);
    EXPECT_EQ(std::string(s->data, s->len), "{\n    a: x\n      y\n  }\n");
    str_free(s);
    // A null token renders as empty text, not as a null result.
    EXPECT_EQ(take(jser_verb(nullptr)), "");
}

TEST(JserVerb, IndentationIsCappedForDeepNesting) {
    std::string json(150, '['), close(150, ']');
    json += "7" + close;
    std::string text = verb(json.c_str());
    size_t widest = 0;
    // Measures the leading spaces of each line; the deepest element would otherwise need far more
    // than 200.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != text.npos; at = nl + 1)
        widest = std::max(widest, text.find_first_not_of(' ', at) - at);
    EXPECT_EQ(widest, 200u);
    EXPECT_NE(text.find(std::string(200, ' ') + "7\n"), text.npos);
}

struct Element {
    uint8_t *el;
    explicit Element(uint8_t *e) : el(e) {}
    ~Element() { ser_free(el); }
};

// The ser buffer is sized by ser_size from its own header before it is converted back.
std::string round_trip(const char *json) {
    Parsed p(json);
    Element e(jser_to_ser(p.root));
    return take(jser_to_json(e.el, ser_size(e.el)));
}

TEST(JserConvert, JsonThroughSerAndBack) {
    struct Case {
        const char *json;
        const char *back;
    } cases[] = {
        {"false", "null"},
        {"true", "true"},
        {"0", "0"},
        {"-128", "-128"},
        {"4294967296", "4294967296"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"2.5", "2.5"},
        {"1e5", "100000"},
        {R"("t\"x\n")", R"("t\"x\n")"},
        {"[]", "[]"},
        {R"({"a":1,"b":[true,false,null,"s",-3.25],"c":{"d":{}},"e":""})",
         R"({"a":1,"b":[true,null,null,"s",-3.25],"c":{"d":{}},"e":""})"},
    };
    for (const auto &c : cases) EXPECT_EQ(round_trip(c.json), c.back) << c.json;
}

TEST(JserConvert, TypesChosenForJson) {
    // Each number gets the smallest type: 200 fits UINT8, -200 needs INT16, and 70000 needs
    // UINT32; the text "1,5" stays a string.
    Parsed p(R"({"small":200,"neg":-200,"big":70000,"dbl":1.5,"comma":"1,5","t":true})");
    Element e(jser_to_ser(p.root));
    int64_t n = ser_size(e.el);
    struct Case {
        const char *name;
        int type;
    } cases[] = {{"small", SER_UINT8}, {"neg", SER_INT16}, {"big", SER_UINT32},
                 {"dbl", SER_DBL},     {"comma", SER_STR}, {"t", SER_TRUE}};
    for (const auto &c : cases) EXPECT_EQ(ser_type(des_object_object(e.el, n, c.name)), c.type) << c.name;

    Parsed null_top("null");
    // A top-level null and a missing tree both give no buffer.
    EXPECT_EQ(jser_to_ser(null_top.root), nullptr);
    EXPECT_EQ(jser_to_ser(nullptr), nullptr);
}

TEST(JserConvert, SerOnlyValuesToJson) {
    Element obj(ser_object());
    // The blob member is left out of the output, and the member holding a null string comes out as
    // JSON null.
    ser_object_flt(&obj.el, "f", 0.1f);
    ser_object_blob(&obj.el, "b", "xy", 2);
    ser_object_uint64(&obj.el, "u", UINT64_MAX);
    ser_object_str(&obj.el, "none", nullptr);
    // Floats inside containers follow the builder's double rule, at the top "%.8g".
    EXPECT_EQ(take(jser_to_json(obj.el, ser_size(obj.el))),
              R"({"f":0.10000000149011612,"u":18446744073709551615,"none":null})");
    Element f(ser_flt(0.1f));
    EXPECT_EQ(take(jser_to_json(f.el, ser_size(f.el))), "0.1");
    // NaN is written as 0.
    Element d(ser_dbl(NAN));
    EXPECT_EQ(take(jser_to_json(d.el, ser_size(d.el))), "0");
    Element b(ser_blob("xy", 2));
    // A top-level blob has no JSON form, and a length one byte short of the buffer is refused.
    EXPECT_EQ(jser_to_json(b.el, ser_size(b.el)), nullptr);
    EXPECT_EQ(jser_to_json(obj.el, ser_size(obj.el) - 1), nullptr);
}

TEST(JserConvert, DeepHostileNestingDoesNotExhaustTheStack) {
    // 100000 arrays, each holding the next, with four-byte size and count fields throughout
    // so every header has the same length.
    const int depth = 100000;
    std::string buf;
    for (int i = 0; i < depth; i++) {
        uint8_t h[9] = {SER_ARRAY};
        // The size field covers the remaining headers plus the final null byte: the innermost
        // array has size 1, the one around it 10. The high bit selects the four-byte form.
        ser_buf_uint32(h + 1, uint32_t((depth - 1 - i) * 9 + 1) | 0x80000000u);
        ser_buf_uint32(h + 5, 1 | 0x80000000u);
        buf.append(reinterpret_cast<char *>(h), 9);
    }
    // The one-byte null that the innermost array holds.
    buf += char(SER_NULL);
    char *text = jser_to_json(reinterpret_cast<const uint8_t *>(buf.data()), int64_t(buf.size()));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, 3), "[[[");
    free(text);
}

}  // namespace
