// Lookups by name, index and path, token conversions, type tests and getters.
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Token offsets index the parse text: start is the first byte and end is one past the last, so a
// token's text is not NUL-terminated on its own.
const char *text_of(const json_tok_t *t) { return t->ctx->text + t->start; }
int len_of(const json_tok_t *t) { return t->end - t->start; }
// Gives 0 for an empty token, so convert and the literal tests below see an empty token as neither
// true nor a number.
char first(const json_tok_t *t) { return len_of(t) > 0 ? *text_of(t) : 0; }
// Lets lookups that take const tokens hand back pointers callers may write through, as
// json_toktostr does.
json_tok_t *mut(const json_tok_t *t) { return const_cast<json_tok_t *>(t); }

// The leading base-10 integer of [p, e) as strtoll/strtoull would read it.
struct Int {
    // The digits and sign are taken as strtoull would; once over is set, mag keeps its last value
    // and no later digit changes it.
    uint64_t mag = 0;
    bool neg = false, digits = false, over = false;
};

// Skips the isspace bytes (blank, tab to carriage return) and one sign, then reads digits up to
// the first other byte. Example: "-12x" gives neg, mag 12, digits true.
Int read_int(const char *p, const char *e) {
    Int v;
    while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    if (p < e && (*p == '+' || *p == '-')) v.neg = *p++ == '-';
    const char *from = p;
    // mag * 10 + d overflows exactly when mag passes UINT64_MAX / 10, or meets it with d past
    // the last digit of UINT64_MAX: constants, where a bound per digit costs a division.
    for (; p < e && *p >= '0' && *p <= '9'; ++p) {
        unsigned d = unsigned(*p - '0');
        // Example: in "18446744073709551616", at the last digit mag is 1844674407370955161, which
        // equals UINT64_MAX / 10, and 6 is past 5, so over is set.
        if (v.mag > UINT64_MAX / 10 || (v.mag == UINT64_MAX / 10 && d > UINT64_MAX % 10)) v.over = true;
        else
            v.mag = v.mag * 10 + d;
    }
    // False for "", "+" or " -", which callers read as no number at all.
    v.digits = p > from;
    return v;
}

// The leading floating-point number of [p, e) as strtod would read it (decimal forms).
template <class T>
T read_real(const char *p, const char *e, const char **stop) {
    while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    // from_chars takes no leading "+", so it is skipped here; "+-1" then reads as 0, as strtod
    // reads it.
    if (p < e && *p == '+') {
        ++p;
        if (p < e && *p == '-') return *stop = p, T(0);
    }
    T v = 0;
    auto r = std::from_chars(p, e, v);
    *stop = r.ptr;
    // No number at all gives 0, as strtod does.
    if (r.ec == std::errc::invalid_argument) return T(0);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves v unset out of range, so strtod reads a NUL-terminated copy of the
        // span it consumed to get the huge or tiny result.
        std::string s(p, r.ptr);  // saturate or flush as strtod does; rare
        return T(strtod(s.c_str(), nullptr));
    }
    return v;
}

// Conversions share the rule: empty, "f..." and "n..." are 0, "t..." is 1.
template <class T, class F>
T convert(const json_tok_t *t, F number) {
    if (!t) return T(0);
    // The type is not checked, so a string token that starts with "t", such as "tomorrow",
    // converts to 1 and "no" to 0.
    switch (first(t)) {
    case 0:
    case 'f':
    case 'n': return T(0);
    case 't': return T(1);
    default: return number(text_of(t), text_of(t) + len_of(t));
    }
}

bool named(const json_tok_t *t, const char *name, size_t nlen) {
    // Lengths must match first, so "id" never matches a name "idx".
    return size_t(len_of(t)) == nlen && !memcmp(text_of(t), name, nlen);
}

// Objects are walked name by name, where json_span(c) steps from a name to the next; the value
// sits right after its name, at c + 1. With repeated names the first one in the text wins.
json_tok_t *member(const json_tok_t *t, const char *name, size_t nlen) {
    if (t->type == JSON_OBJECT) {
        const json_tok_t *c = t + 1;
        for (int k = 0; k < t->size; ++k, c += json_span(c))
            if (named(c, name, nlen)) return mut(c + 1);
        return nullptr;
    }
    if (t->type != JSON_ARRAY) return nullptr;
    // In an array the name is an index read like strtoull, so " 1" and "1x" both pick element 1
    // and "-0" picks element 0.
    Int ix = read_int(name, name + nlen);
    // Example: for a 3-element array "3" and "-1" give null, as do "" and an index too large for
    // 64 bits.
    if (!ix.digits || ix.over || (ix.neg && ix.mag) || ix.mag >= uint64_t(t->size)) return nullptr;
    const json_tok_t *c = t + 1;
    // Elements have no index table, so reaching element k takes k steps.
    for (uint64_t k = 0; k < ix.mag; ++k) c += json_span(c);
    return mut(c);
}

// The copy is the caller's to free; null stays null.
char *dup(const char *s) { return s ? strdup(s) : nullptr; }

template <class T, class F>
T or_def(const json_tok_t *t, T def, F conv) {
    // The default is used only when the token is absent; a token that is present, even a null
    // literal, goes through conv.
    return t ? conv(t) : def;
}

}  // namespace

// Splits a row the scan kept whole (an array token with size 0 but content) into primitive cells
// in place. It returns the number of cells even past max, so a caller can size cells and call
// again.
int json_flat_row(const json_tok_t *row, json_tok_t *cells, int max) {
    if (!row || row->type != JSON_ARRAY || row->size) return 0;
    const char *t = row->ctx->text;
    int p = row->start + 1, e = row->end - 1, n = 0;
    // Such a row never holds blanks: "[]" and "[ ]" are the empty arrays.
    if (p >= e || (unsigned char)t[p] <= ' ') return 0;
    const int32_t parent = int32_t(row - row->ctx->tokens);
    for (;; ++n) {
        int q = p;
        while (q < e && t[q] != ',') ++q;
        // Each cell keeps ctx and the row as parent, so the getters above work on it as on any
        // parsed primitive.
        if (n < max) cells[n] = json_tok_t{row->ctx, JSON_PRIMITIVE, parent, p, q, 0, 0};
        if (q >= e) return n + 1;
        p = q + 1;
    }
}

json_tok_t *json_param_tok(const json_tok_t *tok, const char *name) {
    if (!tok || !name) return nullptr;
    // A single level only: a "/" in name is part of the name here.
    return member(tok, name, strlen(name));
}

// Split without strtok: paths may be read-only literals and callers may run on threads.
json_tok_t *json_path_tok(const json_tok_t *tok, const char *path) {
    if (!tok || !path) return nullptr;
    const json_tok_t *t = tok;
    // Empty segments are skipped, so "a//b" and "/a/b/" walk as "a/b" and an empty path yields tok
    // itself; the walk stops once a step finds nothing.
    for (const char *p = path; *p && t;) {
        const char *e = strchrnul(p, '/');
        if (e > p) t = member(t, p, size_t(e - p));
        p = *e ? e + 1 : e;
    }
    return mut(t);
}

json_tok_t *json_tok(const json_tok_t *tok, const char *name) {
    if (!name) return nullptr;
    return strchr(name, '/') ? json_path_tok(tok, name) : json_param_tok(tok, name);
}

json_tok_t *json_parent(const json_tok_t *tok) {
    if (!tok || tok->parent < 0) return nullptr;
    json_tok_t *p = tok->ctx->tokens + tok->parent;
    // A value under a name has the name token as parent; that hop is skipped so the object is
    // returned.
    if (p->type >= JSON_STRING) p = p->parent < 0 ? nullptr : tok->ctx->tokens + p->parent;
    return p;
}

int json_exist(const json_tok_t *tok, const char *name) { return json_tok(tok, name) != nullptr; }

int json_size(const json_tok_t *tok, const char *name) {
    const json_tok_t *t = json_tok(tok, name);
    // For a string this is its unescaped byte length; for a container it is its whole bracketed
    // text.
    return t ? len_of(t) : 0;
}

int json_count(const json_tok_t *tok, const char *name) {
    const json_tok_t *t = json_tok(tok, name);
    // size is the child count the scan keeps: elements of an array, members of an object.
    return t ? t->size : 0;
}

int json_in_array(const json_tok_t *tok, const char *text) {
    if (!tok || tok->type != JSON_ARRAY) return 0;
    size_t n = text ? strlen(text) : 0;
    const json_tok_t *c = tok + 1;
    for (int k = 0; k < tok->size; ++k, c += json_span(c)) {
        // A null text matches a null literal element.
        if (!text) {
            if (json_is_null(c)) return 1;
            continue;
        }
        // Skipped so that a text "null" never matches the null literal, only a string holding it.
        if (c->type == JSON_PRIMITIVE && first(c) == 'n') continue;  // its text is none
        // Compare as a C string would, without writing a NUL into the parsed text.
        const char *s = text_of(c);
        const void *nul = memchr(s, 0, size_t(len_of(c)));
        // The length up to the first NUL, so the match is as strcmp would give it.
        size_t len = nul ? size_t((const char *)nul - s) : size_t(len_of(c));
        if (len == n && !memcmp(s, text, n)) return 1;
    }
    return 0;
}

char *json_toktostr(const json_tok_t *tok) {
    // A null literal gives nullptr; a string holding "null" gives its text.
    if (!tok || (tok->type == JSON_PRIMITIVE && first(tok) == 'n')) return nullptr;
    char *text = tok->ctx->text;
    // Writes into the shared parse text: the byte just past the token (a closing quote, or the
    // comma or bracket after a primitive) becomes NUL. The pointer lives as long as the parse.
    text[tok->end] = 0;
    return text + tok->start;
}

char *json_tos(const json_tok_t *tok) { return json_toktostr(tok); }

int json_tol(const json_tok_t *tok) { return tok ? len_of(tok) : 0; }

int64_t json_toi(const json_tok_t *tok) {
    return convert<int64_t>(tok, [](const char *p, const char *e) {
        Int v = read_int(p, e);
        // Saturates: "9223372036854775808" gives INT64_MAX, while "-9223372036854775808" fits
        // because neg raises the bound by one. Reading stops at the first non-digit, so "3.9"
        // gives 3 and "1e3" gives 1.
        if (v.over || v.mag > uint64_t(INT64_MAX) + v.neg) return v.neg ? INT64_MIN : INT64_MAX;
        return v.neg ? int64_t(0 - v.mag) : int64_t(v.mag);
    });
}

uint64_t json_toui(const json_tok_t *tok) {
    return convert<uint64_t>(tok, [](const char *p, const char *e) {
        Int v = read_int(p, e);
        if (v.over) return UINT64_MAX;
        // A negative value wraps as strtoull does: "-1" gives UINT64_MAX. Overflow of either sign
        // gives UINT64_MAX.
        return v.neg ? 0 - v.mag : v.mag;
    });
}

// Goes through the integer reading, so "0.5" is false and "2" true.
int json_tob(const json_tok_t *tok) { return json_toi(tok) != 0; }

float json_tof(const json_tok_t *tok) {
    return convert<float>(tok, [](const char *p, const char *e) {
        const char *stop;
        return read_real<float>(p, e, &stop);
    });
}

double json_tod(const json_tok_t *tok) {
    return convert<double>(tok, [](const char *p, const char *e) {
        const char *stop;
        double v = read_real<double>(p, e, &stop);
        // Example: "3,25" first reads 3 and stops at the comma; the copy turns that comma into "."
        // and reads 3.25. A string "1,000" reads as 1.
        if (stop < e && *stop == ',' && stop - p < 127) {
            // A decimal comma ("3,25") from locales that write one.
            char tmp[128];
            // At most 128 bytes are copied; the comma lies within them because stop - p is under
            // 127.
            size_t n = std::min(size_t(e - p), sizeof tmp);
            memcpy(tmp, p, n);
            tmp[stop - p] = '.';
            v = read_real<double>(tmp, tmp + n, &stop);
        }
        return v;
    });
}

int json_is_object(const json_tok_t *tok) { return tok && tok->type == JSON_OBJECT; }
int json_is_array(const json_tok_t *tok) { return tok && tok->type == JSON_ARRAY; }
int json_is_str(const json_tok_t *tok) { return tok && tok->type == JSON_STRING; }

int json_is_true(const json_tok_t *tok) { return tok && tok->type == JSON_PRIMITIVE && first(tok) == 't'; }

int json_is_false(const json_tok_t *tok) { return tok && tok->type == JSON_PRIMITIVE && first(tok) == 'f'; }

int json_is_bool(const json_tok_t *tok) { return json_is_true(tok) || json_is_false(tok); }

int json_is_null(const json_tok_t *tok) { return !tok || (tok->type == JSON_PRIMITIVE && first(tok) == 'n'); }

int json_is_num(const json_tok_t *tok) {
    return tok && tok->type == JSON_PRIMITIVE && !json_is_bool(tok) && !json_is_null(tok);
}

int json_is_dbl(const json_tok_t *tok) {
    if (!json_is_num(tok)) return 0;
    std::string_view s(text_of(tok), size_t(len_of(tok)));
    // Only a dot or comma counts, so "1e3" tests as an integer.
    return s.find_first_of(".,") != s.npos;
}

int json_is_int(const json_tok_t *tok) { return json_is_num(tok) && !json_is_dbl(tok); }

int json_whole(const json_tok_t *tok, int64_t lo, int64_t hi, int64_t *out) {
    return json_is_num(tok) && json_whole_value(text_of(tok), len_of(tok), lo, hi, out) == 0;
}

int json_can_num(const json_tok_t *tok) {
    if (!tok) return 0;
    if (tok->type == JSON_PRIMITIVE) return 1;
    if (tok->type != JSON_STRING) return 0;
    const char *s = text_of(tok);
    // Primitives always pass; a string passes when an optional sign is followed by a digit: "+5kg"
    // passes, " 5" does not.
    int n = len_of(tok), i = n > 0 && (s[0] == '+' || s[0] == '-');
    return i < n && s[i] >= '0' && s[i] <= '9';
}

// Looks at every object in the subtree and returns, of all names repeated within one object, the
// repeat that comes first in the text. Example: {"a":1,"b":2,"a":3} gives the second "a".
const json_tok_t *json_repeated_name(const json_tok_t *tok) {
    if (!tok) return nullptr;
    const json_tok_t *first = nullptr;
    std::vector<std::pair<std::string_view, const json_tok_t *>> names;
    const json_tok_t *end = tok + 1 + tok->descendants;
    for (const json_tok_t *o = tok; o < end; o++) {
        if (o->type != JSON_OBJECT || o->size < 2) continue;
        names.clear();
        const json_tok_t *k = o + 1;
        for (int32_t i = 0; i < o->size; i++) {
            names.emplace_back(std::string_view(text_of(k), size_t(len_of(k))), k);
            const json_tok_t *v = k + 1;
            // A name with a value (size 1) is followed by the value's 1 + descendants tokens; the
            // next name comes after them.
            k = k->size ? v + 1 + v->descendants : v;
        }
        std::sort(names.begin(), names.end());  // equal names in text order: tokens follow the text
        for (size_t i = 1; i < names.size(); i++)
            if (names[i].first == names[i - 1].first && (!first || names[i].second < first)) first = names[i].second;
    }
    return first;
}

int json_num_text(const char *text, int64_t len, double *out) {
    const char *p = text, *e = text + len;
    auto digits = [&] {
        const char *at = p;
        while (p < e && *p >= '0' && *p <= '9') p++;
        return p > at;
    };
    if (p < e && *p == '-') p++;
    // Refuses a lone "-", leading zeros such as "01", and a start with no digit; a single "0"
    // passes.
    if (p == e || (*p == '0' && p + 1 < e && p[1] >= '0' && p[1] <= '9') || !digits()) return -1;
    // A dot needs digits after it: "1." is refused.
    if (p < e && *p == '.' && (++p, !digits())) return -1;
    if (p < e && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < e && (*p == '+' || *p == '-')) p++;
        if (!digits()) return -1;
    }
    double v = 0;
    // from_chars refuses a value out of double's range, too large or too small to hold.
    if (p != e || std::from_chars(text, e, v).ec != std::errc() || !std::isfinite(v)) return -1;
    *out = v;
    return 0;
}

int json_tok_num(const json_tok_t *tok, double *out) {
    if (!tok || (tok->type != JSON_PRIMITIVE && tok->type != JSON_STRING)) return -1;
    return json_num_text(text_of(tok), len_of(tok), out);
}

int json_whole_text(const char *text, int64_t len, int64_t lo, int64_t hi, int64_t *out) {
    // Only a "-" is skipped as a sign, so "+5" is refused; "-0" gives 0 and "00" is refused.
    const char *e = text + len, *d = text + (len > 0 && *text == '-');
    // Sign and digits only: "2.0", "1e3" and "1e999" are numbers but not whole ones as written.
    if (d == e || (*d == '0' && e - d > 1)) return -1;
    for (const char *q = d; q < e; ++q)
        if (*q < '0' || *q > '9') return -1;
    Int v = read_int(text, e);
    // The same saturation bound as json_toi, but out of range is refused rather than clamped.
    if (v.over || v.mag > uint64_t(INT64_MAX) + v.neg) return -1;
    int64_t n = v.neg ? int64_t(0 - v.mag) : int64_t(v.mag);
    if (n < lo || n > hi) return -1;
    *out = n;
    return 0;
}

int json_whole_value(const char *text, int64_t len, int64_t lo, int64_t hi, int64_t *out) {
    if (json_whole_text(text, len, lo, hi, out) == 0) return 0;  // digits: exact past 2^53 too
    double d;
    // Written forms that are not plain digits: "2.0" gives 2 and "1e3" 1000, while "2.5" is
    // refused. -2^63 fits in int64_t, so the lower bound is inclusive and the upper one exclusive.
    if (json_num_text(text, len, &d) != 0 || d != std::trunc(d) || d < -0x1p63 || d >= 0x1p63) return -1;
    int64_t n = int64_t(d);
    if (n < lo || n > hi) return -1;
    *out = n;
    return 0;
}

int json_tok_whole(const json_tok_t *tok, int64_t lo, int64_t hi, int64_t *out) {
    // A string token is read too, so "\"42\"" gives 42.
    if (!tok || (tok->type != JSON_PRIMITIVE && tok->type != JSON_STRING)) return -1;
    return json_whole_value(text_of(tok), len_of(tok), lo, hi, out);
}

char *json_param_str(const json_tok_t *tok, const char *name) { return json_toktostr(json_param_tok(tok, name)); }
char *json_param_str_def(const json_tok_t *tok, const char *name, char *def) {
    return or_def(json_param_tok(tok, name), def, json_toktostr);
}
// Returns a heap copy that the caller frees; the plain str getters point into the parse text.
char *json_param_strd(const json_tok_t *tok, const char *name) { return dup(json_param_str(tok, name)); }
char *json_param_strd_def(const json_tok_t *tok, const char *name, const char *def) {
    // def is only read here, by dup, never written.
    return dup(or_def(json_param_tok(tok, name), (char *)def, json_toktostr));
}
int64_t json_param_int(const json_tok_t *tok, const char *name) { return json_toi(json_param_tok(tok, name)); }
int64_t json_param_int_def(const json_tok_t *tok, const char *name, int64_t def) {
    return or_def(json_param_tok(tok, name), def, json_toi);
}
float json_param_flt(const json_tok_t *tok, const char *name) { return json_tof(json_param_tok(tok, name)); }
float json_param_flt_def(const json_tok_t *tok, const char *name, float def) {
    return or_def(json_param_tok(tok, name), def, json_tof);
}
double json_param_dbl(const json_tok_t *tok, const char *name) { return json_tod(json_param_tok(tok, name)); }
double json_param_dbl_def(const json_tok_t *tok, const char *name, double def) {
    return or_def(json_param_tok(tok, name), def, json_tod);
}
int json_param_bool(const json_tok_t *tok, const char *name) { return json_tob(json_param_tok(tok, name)); }
int json_param_bool_def(const json_tok_t *tok, const char *name, int def) {
    return or_def(json_param_tok(tok, name), def, json_tob);
}

char *json_path_str(const json_tok_t *tok, const char *path) { return json_toktostr(json_path_tok(tok, path)); }
int64_t json_path_int(const json_tok_t *tok, const char *path) { return json_toi(json_path_tok(tok, path)); }
double json_path_dbl(const json_tok_t *tok, const char *path) { return json_tod(json_path_tok(tok, path)); }

// name may be a single name or a path with "/".
char *json_str(const json_tok_t *tok, const char *name) { return json_toktostr(json_tok(tok, name)); }
char *json_strd(const json_tok_t *tok, const char *name) { return dup(json_str(tok, name)); }
int64_t json_int(const json_tok_t *tok, const char *name) { return json_toi(json_tok(tok, name)); }
uint64_t json_uint(const json_tok_t *tok, const char *name) { return json_toui(json_tok(tok, name)); }
double json_dbl(const json_tok_t *tok, const char *name) { return json_tod(json_tok(tok, name)); }
int json_bool(const json_tok_t *tok, const char *name) { return json_tob(json_tok(tok, name)); }

char *json_str_def(const json_tok_t *tok, const char *name, char *def) {
    // When the token is absent, def comes back as the same pointer, not a copy.
    return or_def(json_tok(tok, name), def, json_toktostr);
}
char *json_strd_def(const json_tok_t *tok, const char *name, const char *def) {
    return dup(or_def(json_tok(tok, name), (char *)def, json_toktostr));
}
int64_t json_int_def(const json_tok_t *tok, const char *name, int64_t def) {
    return or_def(json_tok(tok, name), def, json_toi);
}
double json_dbl_def(const json_tok_t *tok, const char *name, double def) {
    return or_def(json_tok(tok, name), def, json_tod);
}
int json_bool_def(const json_tok_t *tok, const char *name, int def) {
    return or_def(json_tok(tok, name), def, json_tob);
}
