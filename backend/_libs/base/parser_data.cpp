// The parser's per-variable data (tokens, match data, value lists), number texts and the raw
// byte formats.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/json.h"
#include "base/jstr.h"
#include "base/parser.h"
#include "base/parser_internal.h"
#include "base/regx.h"
#include "base/str.h"

namespace {

// parser_format looks entries up by exact name in a linear scan. Each entry gives the bytes read,
// the number type, and whether the bytes come reversed: "HEX_LE_INT16" reads two bytes in reverse
// order as a signed value.
const parser_format_t formats[] = {
    {"HEX_BE_FLOAT", 4, PARSER_FLOAT, 0},   {"HEX_LE_FLOAT", 4, PARSER_FLOAT, 1},
    {"HEX_BE_DOUBLE", 8, PARSER_DOUBLE, 0}, {"HEX_LE_DOUBLE", 8, PARSER_DOUBLE, 1},
    {"HEX_BE_INT8", 1, PARSER_INT, 0},      {"HEX_LE_INT8", 1, PARSER_INT, 1},
    {"HEX_BE_UINT8", 1, PARSER_UINT, 0},    {"HEX_LE_UINT8", 1, PARSER_UINT, 1},
    {"HEX_BE_INT16", 2, PARSER_INT, 0},     {"HEX_LE_INT16", 2, PARSER_INT, 1},
    {"HEX_BE_UINT16", 2, PARSER_UINT, 0},   {"HEX_LE_UINT16", 2, PARSER_UINT, 1},
    {"HEX_BE_INT32", 4, PARSER_INT, 0},     {"HEX_LE_INT32", 4, PARSER_INT, 1},
    {"HEX_BE_UINT32", 4, PARSER_UINT, 0},   {"HEX_LE_UINT32", 4, PARSER_UINT, 1},
    {"HEX_BE_INT64", 8, PARSER_INT, 0},     {"HEX_LE_INT64", 8, PARSER_INT, 1},
    {"HEX_BE_UINT64", 8, PARSER_UINT, 0},   {"HEX_LE_UINT64", 8, PARSER_UINT, 1},
};

char *dup_view(std::string_view s) { return str_ndup(s.data(), s.size()); }

// An all-blank or empty view gives an empty view. Otherwise find_last_not_of cannot miss, since a
// blank-free character was found, so "  a b \r" becomes "a b".
std::string_view trim(std::string_view s) {
    const char *blanks = " \t\r\n\v\f";
    size_t a = s.find_first_not_of(blanks);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// Each line "key: value" of the text, split at its first ":" and trimmed; lines without one
// are skipped.
template <class F>
void each_line_pair(const char *text, F add) {
    // Lines end at '\n' and a '\r' before it goes with the trim. A last line without '\n' still
    // counts, and an empty text adds nothing. "a: b: c" gives key "a" and value "b: c".
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            add(parser_pair_t{dup_view(trim(line.substr(0, colon))), dup_view(trim(line.substr(colon + 1)))});
    }
}

// Only the vec's items array is returned; the vec_t itself is a local. parser_free_match releases
// the array by counting entries up to the none key. A text starting with '{' that is not a JSON
// object gives none rather than an empty array.
void *json_match(const char *text) {
    vec_t pairs;
    vec_init(&pairs, sizeof(parser_pair_t), 4);
    if (text[0] == '{') {
        json_tok_t *obj = json_safe(text, -1);
        if (!json_is_object(obj)) {
            json_free(obj);
            vec_free(&pairs);
            return nullptr;
        }
        const json_tok_t *t = obj + 1;
        for (int i = 0; i < obj->size; i++, t += json_span(t)) {
            // A name with no text (a bare null) would end the array early and leak what follows.
            if (const char *key = json_tos(t)) {
                parser_pair_t pair{str_dup(key), str_dup(json_tos(t + 1))};
                vec_add(&pairs, &pair);
            }
        }
        json_free(obj);
    } else {
        each_line_pair(text, [&](parser_pair_t pair) { vec_add(&pairs, &pair); });
    }
    vec_add(&pairs, nullptr);  // the none key that ends the array
    return pairs.items;
}

// Frees the texts of the first count entries but not the array holding them.
void free_pairs(parser_pair_t *pairs, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        free(pairs[i].key);
        free(pairs[i].value);
    }
}

}  // namespace

// Every kind but regx returns the caller's own text, which must therefore outlive the token;
// parser_free_token leaves it alone.
void *parser_init_token(uint32_t kind, const char *text) {
    if (kind == PARSER_REGX) return regx_init(text);
    return const_cast<char *>(text);
}

void parser_free_token(uint32_t kind, void *token) {
    if (kind == PARSER_REGX) regx_free(static_cast<regx_t *>(token));
}

// A missing text gives no match data for every kind, and parser_free_match accepts that none.
void *parser_init_match(uint32_t kind, const char *text) {
    if (!text) return nullptr;
    switch (kind) {
    case PARSER_JSON: return json_match(text);
    case PARSER_TEXT: return str_dup(text);
    case PARSER_REGX: return regx_init(text);
    default: return nullptr;
    }
}

void parser_free_match(uint32_t kind, void *match) {
    if (!match) return;
    if (kind == PARSER_JSON) {
        auto *pairs = static_cast<parser_pair_t *>(match);
        uint32_t n = 0;
        while (pairs[n].key) n++;
        free_pairs(pairs, n);
        free(pairs);
    } else if (kind == PARSER_REGX) {
        regx_free(static_cast<regx_t *>(match));
    } else {
        free(match);
    }
}

// A text with no "key: value" line still gives an allocated, empty list, unlike a missing text.
vec_t *parser_init_list(const char *text) {
    if (!text) return nullptr;
    auto *list = static_cast<vec_t *>(malloc(sizeof(vec_t)));
    vec_init(list, sizeof(parser_pair_t), 4);
    each_line_pair(text, [&](parser_pair_t pair) { vec_add(list, &pair); });
    return list;
}

void parser_free_list(vec_t *list) {
    if (!list) return;
    free_pairs(static_cast<parser_pair_t *>(list->items), list->count);
    vec_free(list);
    free(list);
}

// Compares values exactly with strcmp, whereas parser_get's map_value matches each key as a glob
// pattern against the value.
const char *parser_list_key(const vec_t *list, const char *value) {
    if (!list || !value) return value;
    const auto *pairs = static_cast<const parser_pair_t *>(list->items);
    for (uint32_t i = 0; i < list->count; i++)
        if (strcmp(pairs[i].value, value) == 0) return pairs[i].key;
    return nullptr;
}

// Only the first separator becomes a point. With sep 0, "3,5" is read as "3.5", giving 3.5, and
// "1,234,5" as "1.234,5", where strtod stops at the second comma and gives 1.234.
double parser_str_to_num(const char *text, char sep) {
    if (!text || !*text) return 0;
    const char *mark = sep == '.' ? nullptr : strchr(text, sep ? sep : ',');
    if (!mark) return strtod(text, nullptr);
    // The text may belong to a shared parse: the decimal point goes into a copy.
    char *copy = str_dup(text);
    copy[mark - text] = '.';
    double v = strtod(copy, nullptr);
    free(copy);
    return v;
}

// Only the first '.' of the rounded text is replaced, so 2.5 with sep ',' is written as "2,5".
int parser_num_to_str(char *buf, char sep, double value, int digits) {
    int n = jstr_dtoa_rnd_buf(buf, value, digits);
    char *dot = sep ? strchr(buf, '.') : nullptr;
    if (dot) *dot = sep;
    return n;
}

// Reverses in place; a count of 0 or 1 leaves the bytes as they are.
void swap_bytes(uint8_t *bytes, int count) {
    for (int i = 0, j = count - 1; i < j; i++, j--) {
        uint8_t t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
}

const parser_format_t *parser_format(const char *name) {
    if (!name) return nullptr;
    for (const parser_format_t &f : formats)
        if (strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

// The caller must supply at least f->bytes bytes; get_raw checks the kept length first. After the
// optional swap, b[0] is the most significant byte of u.
char *parser_decode(const parser_format_t *f, const char *bytes) {
    uint8_t b[8];
    memcpy(b, bytes, f->bytes);
    if (f->little) swap_bytes(b, f->bytes);
    uint64_t u = 0;
    for (int i = 0; i < f->bytes; i++) u = u << 8 | b[i];
    switch (f->type) {
    case PARSER_FLOAT: {
        uint32_t u32 = uint32_t(u);
        float v;
        memcpy(&v, &u32, sizeof v);
        return str_of_flt(v);
    }
    case PARSER_DOUBLE: {
        double v;
        memcpy(&v, &u, sizeof v);
        return str_of_dbl(v);
    }
    case PARSER_INT: {
        // Traced: HEX_BE_INT16 on bytes FF FE gives u = 0xFFFE and shift 48. Shifting left puts
        // bit 15 at the top, and the arithmetic shift back yields -2.
        int shift = 64 - 8 * f->bytes;  // sign-extends the top byte read
        return str_of_int(int64_t(u << shift) >> shift);
    }
    // Values under 2^63 keep their sign-free value, so HEX_BE_UINT8 on FF prints 255.
    default: return str_of_int(int64_t(u));  // a 64-bit unsigned value prints as signed
    }
}
