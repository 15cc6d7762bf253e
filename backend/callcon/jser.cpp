// jser: indented text of parsed JSON, and JSON to and from the ser binary form.
#include "jser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ser.h"

namespace {

// Holds 70 + 70 + 62 = 202 blanks, so indent can take up to 2 * (JSER_LEVEL_MAX + 1) of them. That
// is the member line of the deepest object: its d is clamped to 100, so the line is indented 2 *
// 101 blanks.
const char BLANKS[] = "                                                                      "
                      "                                                                      "
                      "                                                              ";
static_assert(sizeof BLANKS - 1 == 2 * (JSER_LEVEL_MAX + 1), "deepest member line indentation");

// n must not exceed the blanks in BLANKS; every caller passes at most 2 * (JSER_LEVEL_MAX + 1).
void indent(str_t *s, int n) { str_append_ex(s, BLANKS, n); }

// The token's text up to an embedded NUL, if any.
std::string_view text_of(const json_tok_t *t) {
    const char *p = t->ctx->text + t->start;
    // Bounded by the token's end, so a NUL that json_toktostr wrote after a member name ends the
    // view there instead of reading past it.
    return {p, strnlen(p, size_t(t->end - t->start))};
}

// Direct children of a container: the tokens after it whose parent it is.
template <typename F>
void children(const json_tok_t *tok, F f) {
    const json_tok_t *first = tok->ctx->tokens, *end = first + tok->ctx->ntok;
    int32_t self = int32_t(tok - first);
    // Stepping by json_span lands on the next sibling, whatever the child holds. For [1,[2,3],4]
    // the children are tokens 1, 2 and 5. The loop stops at the token array's end or at the first
    // token with another parent.
    for (const json_tok_t *c = tok + 1; c < end && c->parent == self; c += json_span(c)) f(c);
}

// Writes each line of text with a closing '\n', even the last one. The first line is indented only
// for a non-negative level; an empty text writes nothing.
void verb_text(str_t *s, std::string_view text, int level, int d) {
    for (bool first = true; !text.empty(); first = false) {
        size_t nl = text.find('\n');
        if (!first || level >= 0) indent(s, 2 * d);
        str_append_ex(s, text.data(), int(std::min(nl, text.size())));
        str_append_ex(s, "\n", 1);
        // For "a\nb", nl = 1 first, so "a\n" is written and 2 bytes dropped. Then nl is npos,
        // "b\n" is written and the rest dropped. A trailing '\n' adds no empty line.
        text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
    }
}

}  // namespace

void jser_verb_ex(str_t *s, const json_tok_t *tok, int level) {
    if (!s || !tok) return;
    // d is the depth whatever the sign, clamped: level 7 gives 7, -3 gives 3, and -250 or 250 give
    // 100.
    int d = level >= 0 ? std::min(level, JSER_LEVEL_MAX) : (level < -JSER_LEVEL_MAX ? JSER_LEVEL_MAX : -level);
    // Scalars are written as their raw token text, so strings appear without quotes.
    if (tok->type == JSON_STRING || tok->type == JSON_PRIMITIVE) {
        verb_text(s, text_of(tok), level, d);
        return;
    }
    // Tokens of any other type write nothing.
    if (tok->type != JSON_OBJECT && tok->type != JSON_ARRAY) return;
    bool object = tok->type == JSON_OBJECT;
    if (level >= 0) indent(s, 2 * d);
    str_append_ex(s, object ? "{\n" : "[\n", 2);
    children(tok, [&](const json_tok_t *c) {
        if (!object) {
            // An array element goes on its own line, one level deeper than the bracket.
            jser_verb_ex(s, c, d + 1);
            return;
        }
        indent(s, 2 * (d + 1));
        std::string_view name = text_of(c);
        str_append_ex(s, name.data(), int(name.size()));
        str_append_ex(s, ": ", 2);
        // The value continues the "name: " line at d + 2. With d = 0, the name sits at 2 blanks,
        // an object value's members at 6 and its closing brace at 4.
        if (c->size) jser_verb_ex(s, c + 1, -(d + 2));
        // An empty value writes nothing: end the member's line so the next one has its own.
        if (s->data[s->len - 1] != '\n') str_append_ex(s, "\n", 1);
    });
    // The closing bracket lines up with the opening one.
    indent(s, 2 * d);
    str_append_ex(s, object ? "}\n" : "]\n", 2);
}

char *jser_verb(const json_tok_t *tok) {
    str_t *s = str_init(64);
    // Level 0: the outermost bracket or scalar starts at the left margin.
    jser_verb_ex(s, tok, 0);
    return str_to_text(s);
}

// ---- JSON to ser ----------------------------------------------------------------------------

namespace {

// A scalar token as the type and data that ser_new takes.
struct scalar_t {
    int type;
    int64_t i;
    double d;
    // Points at i, at d or into the parsed text, so the record must outlive the ser_new call that
    // reads it.
    const void *data;
    // A byte count only for strings; 0 for every other type.
    int64_t size;
};

// Fills the caller's record: data may point into it, so it must not be a copy that dies here.
void scalar_of(const json_tok_t *t, scalar_t &v) {
    v = {SER_NULL, 0, 0, nullptr, 0};
    std::string_view text = text_of(t);
    if (t->type == JSON_STRING) {
        v.type = SER_STR;
        // Not NUL-terminated here: size gives the length.
        v.data = text.data();
        v.size = int64_t(text.size());
    } else if (text.empty() || text[0] == 'n' || text[0] == 'f') {
        // null, and false, which is written as null
    } else if (text[0] == 't') {
        v.type = SER_TRUE;
    } else if (text.find_first_of(".,eE") != text.npos) {
        // An exponent makes a double as well: read as an integer, 1e5 would become 1.
        v.type = SER_DBL;
        v.d = json_tod(t);
        // Points into the record itself, which is why scalar_of fills the caller's record.
        v.data = &v.d;
    } else {
        v.i = json_toi(t);
        v.type = ser_int_type(v.i);
        // The host is little-endian: a narrower type reads the low bytes of the 64-bit value.
        v.data = &v.i;
    }
}

uint8_t *to_ser(const json_tok_t *tok) {
    if (tok->type != JSON_OBJECT && tok->type != JSON_ARRAY) {
        scalar_t v;
        scalar_of(tok, v);
        return ser_new(v.type, v.data, v.size);
    }
    bool object = tok->type == JSON_OBJECT;
    // ser_object_set and ser_array_push take &el, so the element may move as it grows; only el is
    // kept.
    uint8_t *el = object ? ser_object() : ser_array();
    children(tok, [&](const json_tok_t *c) {
        // After a failure el is null and the remaining children are skipped.
        if (!el) return;
        const char *name = object ? json_toktostr(c) : nullptr;
        // A member whose name token has no value token is stored as null.
        const json_tok_t *value = object ? (c->size ? c + 1 : nullptr) : c;
        int rc;
        if (!value) {
            rc = ser_object_null(&el, name);
        } else if (value->type == JSON_OBJECT || value->type == JSON_ARRAY) {
            uint8_t *sub = to_ser(value);
            int type = ser_type(sub);
            rc = !sub     ? SER_ERR_INVALID
                 : object ? ser_object_set(&el, name, type, sub, ser_size(sub))
                          : ser_array_push(&el, type, sub, ser_size(sub));
            // The nested element was copied in by size, so it is freed here in every case. A null
            // sub, from a failure below, fails this container too.
            ser_free(sub);
        } else {
            scalar_t v;
            scalar_of(value, v);
            rc = object ? ser_object_set(&el, name, v.type, v.data, v.size)
                        : ser_array_push(&el, v.type, v.data, v.size);
        }
        if (rc) {
            // The partial container is discarded, and the failure travels up as a null to each
            // enclosing level.
            ser_free(el);
            el = nullptr;
        }
    });
    return el;
}

}  // namespace

uint8_t *jser_to_ser(const json_tok_t *tok) {
    // Only a null at the top gives no element; nested nulls become SER_NULL entries.
    if (!tok || (tok->type == JSON_PRIMITIVE && text_of(tok).starts_with('n'))) return nullptr;
    return to_ser(tok);
}

// ---- ser to JSON ----------------------------------------------------------------------------

namespace {

struct value_t {
    // kind tells which one field holds the value: i for INT, u for UINT, d for FLT and DBL, s for
    // STR.
    enum { NONE, NUL, TRUE, INT, UINT, FLT, DBL, STR, CONTAINER } kind;
    int64_t i;
    uint64_t u;
    double d;
    const char *s;
};

// A checked element as a JSON value; blobs and unknown types give NONE.
value_t value_of(const uint8_t *el, int64_t n) {
    value_t v{value_t::NONE, 0, 0, 0, nullptr};
    switch (ser_type(el)) {
    case SER_NULL: v.kind = value_t::NUL; break;
    case SER_TRUE: v.kind = value_t::TRUE; break;
    case SER_INT8: v.kind = value_t::INT, v.i = des_int8(el, n); break;
    case SER_INT16: v.kind = value_t::INT, v.i = des_int16(el, n); break;
    case SER_INT32: v.kind = value_t::INT, v.i = des_int32(el, n); break;
    case SER_INT64: v.kind = value_t::INT, v.i = des_int64(el, n); break;
    case SER_UINT8: v.kind = value_t::UINT, v.u = des_uint8(el, n); break;
    case SER_UINT16: v.kind = value_t::UINT, v.u = des_uint16(el, n); break;
    case SER_UINT32: v.kind = value_t::UINT, v.u = des_uint32(el, n); break;
    case SER_UINT64: v.kind = value_t::UINT, v.u = des_uint64(el, n); break;
    case SER_FLT: v.kind = value_t::FLT, v.d = des_flt(el, n); break;
    case SER_DBL: v.kind = value_t::DBL, v.d = des_dbl(el, n); break;
    case SER_STR: v.kind = value_t::STR, v.s = des_str(el, n); break;
    case SER_OBJECT:
    // Containers carry no scalar; to_json walks their entries.
    case SER_ARRAY: v.kind = value_t::CONTAINER; break;
    default: break;
    }
    return v;
}

// add_entry and to_json call each other for nested containers.
char *to_json(const uint8_t *el, int64_t n, int depth);

// name is null for array entries, which the str_json_add functions receive as they are.
void add_entry(str_t *s, const char *name, const uint8_t *el, int depth) {
    value_t v = value_of(el, ser_size(el));
    switch (v.kind) {
    case value_t::NUL: str_json_add_null(s, name); break;
    case value_t::TRUE: str_json_add_true(s, name); break;
    case value_t::INT: str_json_add_int(s, name, v.i); break;
    case value_t::UINT: str_json_add_uint(s, name, v.u); break;
    case value_t::FLT:
    case value_t::DBL: str_json_add_dbl(s, name, v.d); break;
    case value_t::STR: str_json_add_str(s, name, v.s); break;
    case value_t::CONTAINER:
        // A nested container that fails is left out, as are NONE entries such as blobs.
        if (char *sub = to_json(el, ser_size(el), depth + 1)) {
            str_json_add_obj(s, name, sub);
            free(sub);
        }
        break;
    case value_t::NONE: break;
    }
}

char *to_json(const uint8_t *el, int64_t n, int depth) {
    // ser_valid receives the type byte and bound n, so nothing past n is read.
    if (!el || n <= 0 || !ser_valid(el, el[0], n)) return nullptr;
    value_t v = value_of(el, n);
    switch (v.kind) {
    case value_t::NUL: return str_of_null();
    case value_t::TRUE: return str_of_true();
    case value_t::INT: return str_of_int(v.i);
    case value_t::UINT: return str_of_uint(v.u);
    case value_t::FLT: return std::isfinite(v.d) ? str_of_flt(float(v.d)) : str_of_int(0);
    // JSON has no NaN or infinity, so a non-finite float or double is written as 0.
    case value_t::DBL: return std::isfinite(v.d) ? str_of_dbl(v.d) : str_of_int(0);
    case value_t::STR: return str_of_str(v.s);
    case value_t::NONE: return nullptr;
    case value_t::CONTAINER: break;
    }
    // Nesting is bounded as in the parser, so hostile input cannot exhaust the stack.
    if (depth >= JSON_MAX_LEVELS) return nullptr;
    // The first byte is the element's type.
    bool object = el[0] == SER_OBJECT;
    str_t *s = object ? str_json_object() : str_json_array();
    // The iterators advance pos. For objects they set name for each entry; for arrays it stays
    // null.
    int64_t pos = 0;
    const char *name = nullptr;
    while (const uint8_t *entry = object ? des_object_iter(el, n, &pos, &name) : des_array_iter(el, n, &pos))
        add_entry(s, name, entry, depth);
    return str_to_text(s);
}

}  // namespace

// Depth starts at 0, so nesting is limited to JSON_MAX_LEVELS below the top element.
char *jser_to_json(const uint8_t *el, int64_t size) { return to_json(el, size, 0); }

const void *jser_test(const void *p) { return p; }
