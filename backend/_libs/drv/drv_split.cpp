// Variable file split: the table's text without its variable rows, parsed whole, and the
// byte span of every variable row, each parsed on its own when the load reaches it. A table
// of 10^5 rows then never holds half a million tokens (16 MB) at once.
#include "drv/drv_internal.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a run the scanner passes over: in a string, the quote and the backslash;
// in a container, a quote and the brackets. Plain: what a flat cell's string holds, printable
// ASCII but the quote and the backslash.
struct classes {
    bool in_string[256] = {};
    bool in_container[256] = {};
    bool plain[256] = {};
    constexpr classes() {
        in_string[unsigned('"')] = in_string[unsigned('\\')] = true;
        for (char c : {'"', '[', ']', '{', '}'}) in_container[unsigned(c)] = true;
        for (unsigned c = 0x20; c <= 0x7E; c++) plain[c] = c != '"' && c != '\\';
    }
};
constexpr classes cls;

int64_t skip_blanks(const char *text, int64_t pos, int64_t len) {
    while (pos < len && blank(text[pos])) pos++;
    return pos;
}

// Just past the string that opens at pos, -1 when it does not end.
int64_t skip_string(const char *text, int64_t pos, int64_t len) {
    for (pos++; pos < len; pos++) {
        while (pos < len && !cls.in_string[(unsigned char)text[pos]]) pos++;
        if (pos >= len) break;
        if (text[pos] == '"') return pos + 1;
        pos++;  // the escaped byte
    }
    return -1;
}

// Just past the value that starts at pos, -1 when none ends there. Only the extent: the
// parser checks what lies inside.
int64_t skip_value(const char *text, int64_t pos, int64_t len) {
    if (pos >= len) return -1;
    char c = text[pos];
    if (c == '"') return skip_string(text, pos, len);
    if (c == '[' || c == '{') {
        int64_t depth = 0;
        while (pos < len) {
            c = text[pos];
            if (c == '"') {
                pos = skip_string(text, pos, len);
                if (pos < 0) return -1;
            } else {
                if (c == '[' || c == '{') depth++;
                else if (--depth == 0)
                    return pos + 1;
                pos++;
            }
            while (pos < len && !cls.in_container[(unsigned char)text[pos]]) pos++;
        }
        return -1;
    }
    int64_t start = pos;
    while (pos < len && !blank(text[pos]) && text[pos] != ',' && text[pos] != ']' && text[pos] != '}') pos++;
    return pos > start ? pos : -1;
}

// Calls fn(key, value start) for every member of the object at pos; fn returns the end of
// the value, -1 to stop. Returns the end of the object, -1 when it does not end, fn stopped or
// a key holds an escape (it would need decoding to compare).
template <class F>
int64_t members(const char *text, int64_t pos, int64_t len, F fn) {
    if (pos >= len || text[pos] != '{') return -1;
    pos = skip_blanks(text, pos + 1, len);
    if (pos < len && text[pos] == '}') return pos + 1;
    for (;;) {
        if (pos >= len || text[pos] != '"') return -1;
        int64_t key_end = skip_string(text, pos, len);
        if (key_end < 0) return -1;
        std::string_view key(text + pos + 1, size_t(key_end - pos - 2));
        if (key.find('\\') != std::string_view::npos) return -1;
        pos = skip_blanks(text, key_end, len);
        if (pos >= len || text[pos] != ':') return -1;
        int64_t end = fn(key, skip_blanks(text, pos + 1, len));
        if (end < 0) return -1;
        pos = skip_blanks(text, end, len);
        if (pos < len && text[pos] == '}') return pos + 1;
        if (pos >= len || text[pos] != ',') return -1;
        pos = skip_blanks(text, pos + 1, len);
    }
}

// Just past a number in strict JSON form that starts at pos, -1 when none does.
int64_t simple_number(const char *t, int64_t pos, int64_t end) {
    auto digits = [&](int64_t at) {
        int64_t from = at;
        while (at < end && t[at] >= '0' && t[at] <= '9') at++;
        return at > from ? at : -1;
    };
    if (pos < end && t[pos] == '-') pos++;
    if (pos < end && t[pos] == '0') pos++;
    else if ((pos = digits(pos)) < 0)
        return -1;
    if (pos < end && t[pos] == '.' && (pos = digits(pos + 1)) < 0) return -1;
    if (pos < end && (t[pos] == 'e' || t[pos] == 'E')) {
        pos++;
        if (pos < end && (t[pos] == '+' || t[pos] == '-')) pos++;
        pos = digits(pos);
    }
    return pos;
}

// Just past the flat cell at pos: a number, a string of printable ASCII without escapes,
// true, false, null or {}; -1 for any other cell.
int64_t simple_cell(const char *t, int64_t pos, int64_t end) {
    if (pos >= end) return -1;
    char c = t[pos];
    if (c == '"') {
        for (pos++; pos < end && cls.plain[(unsigned char)t[pos]];) pos++;
        return pos < end && t[pos] == '"' ? pos + 1 : -1;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return simple_number(t, pos, end);
    if (c == '{') {
        pos = skip_blanks(t, pos + 1, end);
        return pos < end && t[pos] == '}' ? pos + 1 : -1;
    }
    for (std::string_view word : {"true", "false", "null"})
        if (end - pos >= int64_t(word.size()) && std::string_view(t + pos, word.size()) == word)
            return pos + int64_t(word.size());
    return -1;
}

// Just past the row at pos when it is an array of flat cells, which the parser accepts as it
// stands, so it needs no parse here; -1 for any other row, which the parser then checks.
// Most tables hold only such rows, and the check costs a fraction of a parse. cell(from, to)
// sees each cell's extent; when it returns false the row counts as another.
template <class F>
int64_t simple_row(const char *t, int64_t pos, int64_t end, F cell) {
    if (pos >= end || t[pos] != '[') return -1;
    pos = skip_blanks(t, pos + 1, end);
    if (pos < end && t[pos] == ']') return pos + 1;
    for (;;) {
        int64_t from = pos;
        pos = simple_cell(t, pos, end);
        if (pos < 0 || !cell(from, pos)) return -1;
        pos = skip_blanks(t, pos, end);
        if (pos >= end) return -1;
        if (t[pos] == ']') return pos + 1;
        if (t[pos] != ',') return -1;
        pos = skip_blanks(t, pos + 1, end);
    }
}

// Parses one row's text as the load will, where nothing can be changed by the parse: a row
// with an escape is unescaped in place, so it is checked in a copy.
bool row_parses(drv_split_t *s, char *text, int64_t len) {
    char *at = text;
    if (memchr(text, '\\', size_t(len))) {
        if (s->scratch_size < len + 1) {
            free(s->scratch);
            s->scratch = static_cast<char *>(malloc(size_t(len) + 1));
            s->scratch_size = s->scratch ? len + 1 : 0;
            if (!s->scratch) return false;
        }
        memcpy(s->scratch, text, size_t(len));
        s->scratch[len] = '\0';
        at = s->scratch;
    }
    return json_read_ctx(&s->row_ctx, at, int(len)) && s->row_ctx.consumed == len;
}

// The spans of the rows of the array at start, each row checked once (a flat row by a scan,
// any other by the parser) so that the load will not meet a bad one halfway. Returns the end of
// the array, -1 at the first row that does not parse.
int64_t split_rows(drv_split_t *s, char *text, int64_t start, int64_t len) {
    uint32_t capacity = 0;
    int64_t pos = skip_blanks(text, start + 1, len);
    if (pos < len && text[pos] == ']') return pos + 1;
    for (;;) {
        int64_t row_end = simple_row(text, pos, len, [](int64_t, int64_t) { return true; });
        if (row_end < 0) {
            row_end = skip_value(text, pos, len);
            if (row_end < 0 || row_end - pos >= INT32_MAX || !row_parses(s, text + pos, row_end - pos)) return -1;
        }
        if (s->count == capacity) {
            capacity = capacity ? capacity * 2 : 1024;
            auto *grown = static_cast<uint32_t *>(realloc(s->spans, size_t(capacity) * 2 * sizeof(uint32_t)));
            if (!grown) return -1;
            s->spans = grown;
        }
        s->spans[2 * s->count] = uint32_t(pos);
        s->spans[2 * s->count + 1] = uint32_t(row_end);
        s->count++;
        pos = skip_blanks(text, row_end, len);
        if (pos < len && text[pos] == ']') return pos + 1;
        if (pos >= len || text[pos] != ',') return -1;
        pos = skip_blanks(text, pos + 1, len);
    }
}

// The "rows"/"vars" array of the table, [start, end) of its text, with the spans of its rows:
// found in one pass over the text, the rows checked on the way. False when the table has none
// or names a member twice on the way to it (a whole parse then decides which counts).
bool split_table(drv_split_t *s, char *text, int64_t len, int64_t *start, int64_t *end) {
    int rows_seen = 0, vars_seen = 0;
    *start = *end = -1;
    int64_t done = members(text, skip_blanks(text, 0, len), len, [&](std::string_view key, int64_t at) {
        if (key != "rows") return skip_value(text, at, len);
        if (rows_seen++) return int64_t(-1);
        return members(text, at, len, [&](std::string_view k, int64_t vs) {
            if (k != "vars") return skip_value(text, vs, len);
            if (vars_seen++ || vs >= len || text[vs] != '[') return int64_t(-1);
            *start = vs;
            *end = split_rows(s, text, vs, len);
            return *end;
        });
    });
    return done >= 0 && *start >= 0 && *end >= 0;
}

// The parse of a row of flat cells as the parser makes it, written straight into the tokens of
// an earlier parse, which is cheaper than a parse. None for any other row, or one with more
// cells than the tokens hold, which the parser then reads (and grows them).
const json_tok_t *flat_row(json_ctx_t *c, char *text, int len) {
    json_tok_t *tok = c->tokens;
    int32_t n = 1;
    bool object = false;
    int64_t end = simple_row(text, 0, len, [&](int64_t from, int64_t to) {
        if (n >= c->capacity) return false;
        char f = text[from];
        int32_t quote = f == '"';
        int32_t type = quote ? JSON_STRING : f == '{' ? JSON_OBJECT : JSON_PRIMITIVE;
        object |= type == JSON_OBJECT;
        tok[n++] = json_tok_t{c, type, 0, int32_t(from) + quote, int32_t(to) - quote, 0, 0};
        return true;
    });
    if (!tok || end != len) return nullptr;
    tok[0] = json_tok_t{c, JSON_ARRAY, -1, 0, len, n - 1, n - 1};
    c->ntok = n;
    c->error = 0;
    c->consumed = len;
    c->text = text;
    c->length = len;
    c->depth = object ? 3 : 1;  // "{" weighs 2, "[" 1
    return tok;
}

}  // namespace

json_tok_t *drv_split_read(drv_split_t *s, char *text, int64_t len) {
    *s = {};
    json_init_ctx(&s->row_ctx);
    int64_t start, end;
    if (len < INT32_MAX && split_table(s, text, len, &start, &end)) {
        // The rest of the table, with an empty row array in place of the rows.
        int64_t rest = len - (end - start) + 2;
        s->skeleton = static_cast<char *>(malloc(size_t(rest) + 1));
        if (s->skeleton) {
            memcpy(s->skeleton, text, size_t(start));
            memcpy(s->skeleton + start, "[]", 2);
            memcpy(s->skeleton + start + 2, text + end, size_t(len - end));
            s->skeleton[rest] = '\0';
            if (json_tok_t *root = json_read(s->skeleton, int(rest))) {
                s->text = text;
                return root;
            }
        }
    }
    // Anything unusual goes through one parse of the whole text, which also reports it.
    drv_split_free(s);
    return json_read(text, int(len));
}

const json_tok_t *drv_split_row(drv_split_t *s, uint32_t i) {
    if (!s->text || i >= s->count) return nullptr;
    uint32_t start = s->spans[2 * i];
    int len = int(s->spans[2 * i + 1] - start);
    if (const json_tok_t *row = flat_row(&s->row_ctx, s->text + start, len)) return row;
    return json_read_ctx(&s->row_ctx, s->text + start, len);
}

uint32_t *drv_row_marks(const uint32_t *spans, uint32_t count) {
    if (!count) return nullptr;
    const uint32_t groups = (count + DRV_ROW_MARK_STEP - 1) / DRV_ROW_MARK_STEP;
    auto *marks = static_cast<uint32_t *>(malloc((size_t(groups) + 1) * sizeof(uint32_t)));
    if (!marks) return nullptr;
    for (uint32_t g = 0; g < groups; g++) marks[g] = spans[2 * size_t(g) * DRV_ROW_MARK_STEP];
    marks[groups] = spans[2 * size_t(count) - 1];
    return marks;
}

bool drv_row_at(const char *text, int64_t len, uint32_t k, int64_t *start, int64_t *end) {
    int64_t pos = skip_blanks(text, 0, len);
    for (uint32_t j = 0;; j++) {
        int64_t e = skip_value(text, pos, len);
        if (e < 0) return false;
        if (j == k) {
            *start = pos;
            *end = e;
            return true;
        }
        pos = skip_blanks(text, e, len);
        if (pos >= len || text[pos] != ',') return false;
        pos = skip_blanks(text, pos + 1, len);
    }
}

void drv_split_free(drv_split_t *s) {
    json_free_ctx(&s->row_ctx);
    free(s->spans);
    free(s->skeleton);
    free(s->scratch);
    *s = {};
    json_init_ctx(&s->row_ctx);
}
