// Strict checks of RFC 8259's grammar that leave the text as it is (json_check, a stream's
// check), the strict read of a file, and where a fault lies. The strict parse checks as it
// scans (json_parse.cpp) and finds each fault where json_check does.
#include "base/file.h"
#include "base/json.h"
#include "base/json_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

inline bool blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool digit(int c) { return c >= '0' && c <= '9'; }

// Bytes a string passes over without a closer look: printable ASCII but the quote and the
// backslash.
constexpr struct Plain {
    bool c[256] = {};
    constexpr Plain() {
        for (int b = 0x20; b < 0x80; ++b) c[b] = b != '"' && b != '\\';
    }
} plain;

// One pass over the text; p is left on the first byte that breaks the grammar.
struct Checker {
    const unsigned char *t;
    int len;
    int p = 0;

    int at() const { return p < len ? t[p] : -1; }
    int skip_blanks() {
        while (p < len && blank(t[p])) ++p;
        return at();
    }
    // The error for a byte that cannot come here: the text ended or the byte is wrong.
    int bad() const { return p < len ? JSON_ERR_INVALID : JSON_ERR_PART; }

    // Moves p over the bytes a string passes without a closer look, eight at a time: the high
    // bit marks a quote, a backslash, a byte below 0x20 or from 0x80. Taking from a byte borrows
    // only after a real mark, so in a little-endian word the lowest mark is exact.
    void skip_plain() {
        constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
        while (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && len - p >= 8) {
            uint64_t v;
            memcpy(&v, t + p, 8);
            uint64_t m = (((v ^ (ONES * '"')) - ONES) | ((v ^ (ONES * '\\')) - ONES) | (v - ONES * 0x20) | v) & HIGHS;
            if (m) {
                p += __builtin_ctzll(m) >> 3;
                return;
            }
            p += 8;
        }
        while (p < len && plain.c[t[p]]) ++p;
    }

    int string() {
        for (++p;;) {
            skip_plain();
            int c = at();
            if (c == '"') {
                ++p;
                return 0;
            }
            if (c == '\\') {
                int n = json_escape_span(t, p, len, &p);
                if (n < 0) return n;
                p += n;
                continue;
            }
            if (c < 0x80) return bad();  // the end, or a control byte
            uint8_t u = json_utf8_step(U_ACC, uint8_t(c));
            ++p;
            while (u != U_ACC && u != U_REJ && p < len) u = json_utf8_step(u, t[p++]);
            if (u == U_REJ) {
                --p;  // the byte the automaton refused
                return JSON_ERR_INVALID;
            }
            if (u != U_ACC) return JSON_ERR_PART;
        }
    }

    int digits() {
        if (!digit(at())) return bad();
        while (digit(at())) ++p;
        return 0;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    int number() {
        if (at() == '-') ++p;
        if (at() == '0') ++p;
        else if (int rc = digits())
            return rc;
        if (at() == '.') {
            ++p;
            if (int rc = digits()) return rc;
        }
        if ((at() | 0x20) == 'e') {
            ++p;
            if (at() == '+' || at() == '-') ++p;
            if (int rc = digits()) return rc;
        }
        return 0;
    }

    int word(const char *w) {
        for (; *w; ++w, ++p)
            if (at() != *w) return bad();
        return 0;
    }

    int scalar(int c) {
        switch (c) {
        case '"': return string();
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return c == '-' || digit(c) ? number() : bad();
        }
    }

    // Where the check goes on; the state a stream keeps between reads (json_stream_t).
    int next = JSON_STREAM_VALUE;
    int depth = 0;
    uint64_t *objects = nullptr;  // one bit per open container, set for an object
    bool stream = false;

    bool in_object() const { return objects[(depth - 1) / 64] >> ((depth - 1) % 64) & 1; }
    void push(bool object) {
        uint64_t bit = 1ull << (depth % 64);
        objects[depth / 64] = object ? objects[depth / 64] | bit : objects[depth / 64] & ~bit;
        ++depth;
    }

    // One value. A stream's check that runs out of text leaves p on the token it was in (the
    // next call reads it again), and a number or word that ends with the text may go on.
    int run() {
        for (;;) {
            if (stream && next == JSON_STREAM_AFTER && depth == 0) return 0;
            int c = skip_blanks(), mark = p, rc = 0;
            if (c < 0) return next == JSON_STREAM_AFTER && depth == 0 ? 0 : JSON_ERR_PART;
            // An empty container closes where its first member or element would start.
            if ((next == JSON_STREAM_FIRST_MEMBER && c == '}') || (next == JSON_STREAM_FIRST_VALUE && c == ']')) {
                ++p;
                --depth;
                next = JSON_STREAM_AFTER;
                continue;
            }
            switch (next) {
            case JSON_STREAM_AFTER:
                if (depth == 0) return JSON_ERR_INVALID;  // text after the value
                if (c == ',') {
                    ++p;
                    next = in_object() ? JSON_STREAM_MEMBER : JSON_STREAM_VALUE;
                } else if (c == (in_object() ? '}' : ']')) {
                    ++p;
                    --depth;
                } else {
                    return JSON_ERR_INVALID;
                }
                continue;
            case JSON_STREAM_FIRST_MEMBER:
            case JSON_STREAM_MEMBER:
                if (c != '"') return JSON_ERR_INVALID;
                rc = string();
                if (!rc && (c = skip_blanks()) != ':') rc = bad();
                if (!rc) {
                    ++p;
                    next = JSON_STREAM_VALUE;
                }
                break;
            default:
                if (c == '{' || c == '[') {
                    if (depth == JSON_MAX_LEVELS) return JSON_ERR_INVALID;
                    push(c == '{');
                    ++p;
                    next = c == '{' ? JSON_STREAM_FIRST_MEMBER : JSON_STREAM_FIRST_VALUE;
                    continue;
                }
                rc = scalar(c);
                if (!rc && stream && c != '"' && p == len) rc = JSON_ERR_PART;
                if (!rc) next = JSON_STREAM_AFTER;
            }
            if (rc == JSON_ERR_PART && stream) p = mark;
            if (rc) return rc;
        }
    }
};

}  // namespace

void json_err_where(json_err_t *err, const char *text, int32_t offset) {
    err->offset = offset;
    err->line = 1;
    const char *line = text;
    for (const char *q = text; (q = (const char *)memchr(q, '\n', size_t(text + offset - q))); line = ++q) ++err->line;
    err->column = int32_t(text + offset - line) + 1;
}

int json_strict_check(const char *text, int len, int32_t *at) {
    uint64_t objects[sizeof json_stream_t::objects / sizeof(uint64_t)];
    Checker c{(const unsigned char *)text, len};
    c.objects = objects;
    int rc = c.run();
    *at = rc ? c.p : 0;
    return rc;
}

void json_stream_init(json_stream_t *s) {
    s->pos = 0;
    s->depth = 0;
    s->next = JSON_STREAM_VALUE;
}

int json_stream_check(json_stream_t *s, const char *text, int len) {
    Checker c{(const unsigned char *)text, len, s->pos};
    c.next = s->next;
    c.depth = s->depth;
    c.objects = s->objects;
    c.stream = true;
    int rc = c.run();
    s->pos = c.p;
    s->next = int8_t(c.next);
    s->depth = int16_t(c.depth);
    return rc;
}

int json_check(const char *text, int len, json_err_t *err) {
    json_err_t ignored;
    if (!err) err = &ignored;
    *err = json_err_t{};
    if (!text) len = 0;
    else if (len < 0)
        len = int(strlen(text));
    int32_t at = 0;
    err->code = json_strict_check(text, len, &at);
    if (err->code) json_err_where(err, text ? text : "", at);
    return err->code;
}

json_tok_t *json_read_strict(char *text, int len, json_err_t *err) {
    json_err_t ignored;
    if (!err) err = &ignored;
    *err = json_err_t{};
    if (!text) return nullptr;
    if (len < 0) len = int(strlen(text));
    json_ctx_t *ctx = json_new_ctx();
    ctx->strict = 1;
    json_tok_t *root = json_read_ctx(ctx, text, len);
    if (!root) {
        // A failed strict parse keeps the text's lines as given (see json_read_ctx).
        err->code = ctx->error ? int(ctx->error) : int(JSON_ERR_INVALID);
        json_err_where(err, text, ctx->error_at);
        json_free_ctx(ctx);
        free(ctx);
    }
    return root;
}

void json_blank_bom(char *text, int64_t len) {
    if (text && len >= 3 && !memcmp(text, "\xEF\xBB\xBF", 3)) memset(text, ' ', 3);
}

int64_t json_blanks(const char *text, int64_t len) {
    int64_t n = 0;
    while (text && n < len && (text[n] == ' ' || text[n] == '\t' || text[n] == '\r' || text[n] == '\n')) n++;
    return n;
}

json_tok_t *json_open_strict(const char *path, json_err_t *err) { return json_open_strict_ex(path, 0, err); }

json_tok_t *json_open_strict_ex(const char *path, int flags, json_err_t *err) {
    json_err_t ignored;
    if (!err) err = &ignored;
    *err = json_err_t{};
    int64_t len = 0;
    int rc = 0;
    char *text = file_read_ex(path, &len, flags, &rc);
    if (rc || len >= INT32_MAX) {
        err->code = JSON_ERR_FILE;
        err->file_code = rc ? rc : FILE_ERR_SIZE;
        err->sys_errno = rc == FILE_ERR_OPEN || rc == FILE_ERR_IO ? errno : 0;
        free(text);
        return nullptr;
    }
    json_blank_bom(text, len);
    // An empty file is a text that ends before its value: the check says so.
    char none[1] = {0};
    json_tok_t *root = json_read_strict(text ? text : none, int(len), err);
    if (root) root->ctx->owns_text = 1;
    else
        free(text);
    return root;
}

const char *json_err_text(const json_err_t *err, char *buf, int size) {
    if (!buf || size <= 0) return "";
    buf[0] = 0;
    if (!err || !err->code) return buf;
    if (err->code == JSON_ERR_FILE) snprintf(buf, size_t(size), "%s", file_strerror(err->file_code, err->sys_errno));
    else
        snprintf(buf, size_t(size), "line %d, column %d: %s", err->line, err->column,
                 err->code == JSON_ERR_PART ? "JSON text ends too soon" : "invalid JSON");
    return buf;
}
