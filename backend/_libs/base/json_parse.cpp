// JSON scan into tokens, parse records, file reading and subtree copies.
#include "base/json.h"

#include "base/file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

// Token arrays of this size and more are mapped, populated in one call: a large parse otherwise
// takes a page fault per 4 KB of tokens, which costs more than the scan itself. Unmapping gives
// the memory back at once.
constexpr size_t MAP_BYTES = 256 << 10;

json_tok_t *alloc_tokens(int cap) {
    size_t bytes = sizeof(json_tok_t) * size_t(cap);
    // Cache-line aligned so that no token straddles two lines.
    if (bytes < MAP_BYTES) return (json_tok_t *)aligned_alloc(64, bytes);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : (json_tok_t *)p;
}

void free_tokens(json_tok_t *tok, int cap) {
    size_t bytes = sizeof(json_tok_t) * size_t(cap);
    if (tok && bytes >= MAP_BYTES) munmap(tok, bytes);
    else
        free(tok);
}

// Tokens a text can need when it is valid JSON: every token but the first follows its own
// "[", "{", "," or ":" outside a string. Anything else only makes the scan grow the array as it
// goes.
int token_bound(const char *text, int len) {
    int n = 1;
    for (int i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"') {
            // The closing quote is the first one after an even run of backslashes.
            const char *q = text + i;
            for (;;) {
                q = (const char *)memchr(q + 1, '"', size_t(len - (q + 1 - text)));
                if (!q) return n;
                const char *b = q;
                while (b[-1] == '\\') --b;
                if ((q - b) % 2 == 0) break;
            }
            i = int(q - text);
        }
        n += c == ',' || c == ':' || c == '[' || c == '{';
    }
    return n;
}

// Byte classes for the scan's inner loops.
enum : uint8_t { PRIM = 1, STR_STOP = 2 };

constexpr struct ByteClass {
    uint8_t c[256];
    constexpr ByteClass() : c() {
        for (int b = 0x21; b <= 0x7E; ++b) c[b] = PRIM;
        c[int(',')] = c[int(':')] = c[int(']')] = c[int('}')] = 0;
        c[0] = c[int('"')] = c[int('\\')] = STR_STOP;
        for (int b = 0x80; b < 256; ++b) c[b] = STR_STOP;
    }
} cls;

// UTF-8 automaton accepting exactly RFC 3629: no overlong forms, no surrogates, <= U+10FFFF.
enum : uint8_t { U_ACC, U_REJ, U_C1, U_C2, U_C3, U_E0, U_ED, U_F0, U_F4 };

inline uint8_t utf8_step(uint8_t s, uint8_t b) {
    bool cont = (b & 0xC0) == 0x80;
    switch (s) {
    case U_ACC:
        if (b < 0x80) return U_ACC;
        if (b < 0xC2) return U_REJ;
        if (b < 0xE0) return U_C1;
        if (b == 0xE0) return U_E0;
        if (b == 0xED) return U_ED;
        if (b < 0xF0) return U_C2;
        if (b == 0xF0) return U_F0;
        if (b < 0xF4) return U_C3;
        return b == 0xF4 ? U_F4 : U_REJ;
    case U_C1: return cont ? U_ACC : U_REJ;
    case U_C2: return cont ? U_C1 : U_REJ;
    case U_C3: return cont ? U_C2 : U_REJ;
    case U_E0: return b >= 0xA0 && b <= 0xBF ? U_C1 : U_REJ;
    case U_ED: return b >= 0x80 && b <= 0x9F ? U_C1 : U_REJ;
    case U_F0: return b >= 0x90 && b <= 0xBF ? U_C2 : U_REJ;
    case U_F4: return b >= 0x80 && b <= 0x8F ? U_C2 : U_REJ;
    default: return U_REJ;
    }
}

int hex4(const char *p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int c = (unsigned char)p[i], d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = (c | 0x20) - 'a' + 10;
        else
            return -1;
        v = v << 4 | d;
    }
    return v;
}

char *put_utf8(char *w, unsigned cp) {
    if (cp < 0x80) {
        *w++ = char(cp);
    } else if (cp < 0x800) {
        *w++ = char(0xC0 | cp >> 6);
        *w++ = char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = char(0xE0 | cp >> 12);
        *w++ = char(0x80 | (cp >> 6 & 0x3F));
        *w++ = char(0x80 | (cp & 0x3F));
    } else {
        *w++ = char(0xF0 | cp >> 18);
        *w++ = char(0x80 | (cp >> 12 & 0x3F));
        *w++ = char(0x80 | (cp >> 6 & 0x3F));
        *w++ = char(0x80 | (cp & 0x3F));
    }
    return w;
}

// First byte at or after r that a string cannot pass over blindly: quote, backslash, NUL or
// non-ASCII. Eight bytes at a time where the text allows.
inline int str_span(const char *t, int r, int len) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (r + 8 <= len) {
        uint64_t v;
        memcpy(&v, t + r, 8);
        uint64_t q = v ^ (ones * '"'), b = v ^ (ones * '\\');
        uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((v - ones) & ~v) | v;
        if (hit & highs) break;
        r += 8;
    }
    while (r < len && !(cls.c[(unsigned char)t[r]] & STR_STOP)) ++r;
    return r;
}

struct Scan {
    json_ctx_t *ctx;
    char *text;
    int len;
    json_tok_t *tok;
    int n = 0, cap;
    int super = -1;
    int depth = 0, maxdepth = 1, levels = 0;
    bool counted = false;

    // The first time, the whole text says how many tokens it can need, so valid JSON takes one
    // allocation (with an eighth more in a reused context, whose next text may be a little
    // longer); a text that outgrows that count is not valid JSON, and the array doubles.
    bool grow() {
        int need = counted ? cap * 2 : token_bound(text, len);
        int ncap = std::max(cap && !counted ? need + need / 8 : need, cap + 16);
        ncap += ncap & 1;  // whole cache lines: aligned_alloc takes sizes in multiples of 64
        counted = true;
        json_tok_t *p = alloc_tokens(ncap);
        if (!p) return false;
        if (n) memcpy(p, tok, sizeof(json_tok_t) * size_t(n));
        free_tokens(tok, cap);
        ctx->tokens = tok = p;
        ctx->capacity = cap = ncap;
        return true;
    }

    // A direct child of an object must be a name, and each name needs its value before the
    // next name or the closing brace; a name takes exactly one value. Anything else would break
    // "the value of name k is at k + 1" that every walk relies on.
    bool may_attach(bool container) const {
        if (super < 0) return true;
        const json_tok_t &s = tok[super];
        if (s.type == JSON_OBJECT) return !container && names_done(super);
        if (s.type == JSON_ARRAY) return true;
        return s.size == 0;
    }
    bool names_done(int obj) const { return n - 1 == obj || tok[n - 1].parent != obj; }

    int make(int type, int start) {
        if (n == cap && !grow()) return -1;
        json_tok_t &t = tok[n];
        t.ctx = ctx;
        t.type = type;
        t.parent = super;
        t.start = start;
        t.end = -1;
        t.size = 0;
        t.descendants = 0;
        if (super >= 0) tok[super].size++;
        return n++;
    }

    int open(int type, int pos) {
        if (!may_attach(true) || levels == JSON_MAX_LEVELS) return JSON_ERR_INVALID;
        int i = make(type, pos);
        if (i < 0) return JSON_ERR_INVALID;
        depth += type == JSON_OBJECT ? 2 : 1;
        if (depth > maxdepth) maxdepth = depth;
        ++levels;
        super = i;
        return 0;
    }

    int close(int type) {
        if (n == 0 || super < 0) return JSON_ERR_INVALID;
        int o = super;
        if (tok[o].type >= JSON_STRING) {
            if (tok[o].size == 0) return JSON_ERR_INVALID;
            o = tok[o].parent;
        }
        if (tok[o].type != type || (type == JSON_OBJECT && !names_done(o))) return JSON_ERR_INVALID;
        return o;
    }

    int string(int &pos) {
        if (!may_attach(false)) return JSON_ERR_INVALID;
        int i = make(JSON_STRING, pos + 1);
        if (i < 0) return JSON_ERR_INVALID;
        char *text = this->text;  // a local: stores through it cannot alias the scan state
        int r = pos + 1, w = r;
        for (;;) {
            if (w == r) {
                r = w = str_span(text, r, len);
            } else {
                while (r < len && !(cls.c[(unsigned char)text[r]] & STR_STOP)) text[w++] = text[r++];
            }
            if (r >= len || text[r] == 0) return JSON_ERR_PART;
            unsigned char c = (unsigned char)text[r];
            if (c == '"') break;
            if (c == '\\') {
                int e = r + 1 < len ? text[r + 1] : 0;
                if (r + 1 >= len || e == 0) return JSON_ERR_PART;
                r += 2;
                switch (e) {
                case '"':
                case '\\': text[w++] = char(e); continue;
                case 'b': text[w++] = '\b'; continue;
                case 'f': text[w++] = '\f'; continue;
                case 'n': text[w++] = '\n'; continue;
                case 'r': text[w++] = '\r'; continue;
                case 't': text[w++] = '\t'; continue;
                case 'u':
                case 'U': break;
                default: return JSON_ERR_INVALID;
                }
                if (r + 4 > len) return JSON_ERR_PART;
                int cp = hex4(text + r);
                if (cp < 0) return JSON_ERR_INVALID;
                r += 4;
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    int lo = -1;
                    if (cp < 0xDC00 && r + 6 <= len && text[r] == '\\' && (text[r + 1] | 0x20) == 'u')
                        lo = hex4(text + r + 2);
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        r += 6;
                    } else {
                        cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
                    }
                }
                w = int(put_utf8(text + w, unsigned(cp)) - text);
                continue;
            }
            uint8_t u = utf8_step(U_ACC, c);
            text[w++] = text[r++];
            while (u != U_ACC) {
                if (u == U_REJ) return JSON_ERR_INVALID;
                if (r >= len || text[r] == 0) return JSON_ERR_PART;
                u = utf8_step(u, (unsigned char)text[r]);
                text[w++] = text[r++];
            }
        }
        tok[i].end = w;
        pos = r;
        return 0;
    }

    int primitive(int &pos) {
        if (!may_attach(false)) return JSON_ERR_INVALID;
        int q = pos;
        while (q < len && (cls.c[(unsigned char)text[q]] & PRIM)) ++q;
        if (q < len) {
            switch (text[q]) {
            case 0:
            case '\t':
            case '\n':
            case '\r':
            case ' ':
            case ',':
            case ':':
            case ']':
            case '}': break;
            default: return JSON_ERR_INVALID;
            }
        }
        int i = make(JSON_PRIMITIVE, pos);
        if (i < 0) return JSON_ERR_INVALID;
        tok[i].end = q;
        pos = q - 1;
        return 0;
    }

    int run() {
        int pos = 0;
        for (; pos < len; ++pos) {
            int rc = 0;
            switch (text[pos]) {
            case 0: return JSON_ERR_INVALID;
            case '\t':
            case '\n':
            case '\r':
            case ' ': break;
            case '{': rc = open(JSON_OBJECT, pos); break;
            case '[': rc = open(JSON_ARRAY, pos); break;
            case '}':
            case ']': {
                int type = text[pos] == '}' ? JSON_OBJECT : JSON_ARRAY;
                int o = close(type);
                if (o < 0) return o;
                tok[o].end = pos + 1;
                tok[o].descendants = n - o - 1;
                super = tok[o].parent;
                depth -= type == JSON_OBJECT ? 2 : 1;
                --levels;
                break;
            }
            case '"': rc = string(pos); break;
            case ':': {
                // Only a fresh scalar child of the open container may become a name.
                int last = n - 1;
                if (super < 0 || tok[super].type >= JSON_STRING || last == super || tok[last].parent != super ||
                    tok[last].type < JSON_STRING || tok[last].size)
                    return JSON_ERR_INVALID;
                super = last;
                break;
            }
            case ',':
                if (super < 0) return JSON_ERR_INVALID;
                if (tok[super].type >= JSON_STRING) {
                    if (tok[super].size == 0) return JSON_ERR_INVALID;
                    super = tok[super].parent;
                } else if (tok[super].type == JSON_OBJECT && !names_done(super)) {
                    return JSON_ERR_INVALID;
                }
                break;
            default: rc = primitive(pos); break;
            }
            if (rc) return rc;
            if (depth == 0) {
                ctx->consumed = pos + 1;
                return 0;
            }
        }
        ctx->consumed = pos;
        return levels ? JSON_ERR_PART : 0;
    }
};

json_ctx_t *new_ctx() {
    auto *c = (json_ctx_t *)malloc(sizeof(json_ctx_t));
    json_init_ctx(c);
    c->heap = 1;
    return c;
}

void drop_ctx(json_ctx_t *c) {
    if (c->owns_text) free(c->text);
    json_free_ctx(c);
    free(c);
}

// Parses into a fresh record; on success it owns text when owns is set, else the caller does.
json_tok_t *read_new(char *text, int len, bool owns) {
    json_ctx_t *c = new_ctx();
    json_tok_t *root = json_read_ctx(c, text, len);
    if (root) c->owns_text = owns;
    else
        drop_ctx(c);
    return root;
}

}  // namespace

void json_init_ctx(json_ctx_t *ctx) {
    if (ctx) *ctx = json_ctx_t{};
}

void json_free_ctx(json_ctx_t *ctx) {
    if (!ctx) return;
    free_tokens(ctx->tokens, ctx->capacity);
    free(ctx->stack);
    ctx->tokens = nullptr;
    ctx->stack = nullptr;
    ctx->ntok = ctx->capacity = 0;
    ctx->stack_cap = 0;
}

json_tok_t *json_read_ctx(json_ctx_t *ctx, char *text, int len) {
    if (!ctx) return nullptr;
    ctx->ntok = 0;
    ctx->error = 0;
    ctx->consumed = 0;
    if (!text) return nullptr;
    if (len < 0) len = int(strlen(text));
    ctx->text = text;
    ctx->length = len;
    Scan s{ctx, text, len, ctx->tokens, 0, ctx->capacity};
    if (s.cap == 0 && !s.grow()) return nullptr;
    int rc = s.run();
    if (rc) {
        ctx->error = int8_t(rc);
        return nullptr;
    }
    ctx->ntok = s.n;
    ctx->depth = int16_t(s.maxdepth);
    return s.n ? ctx->tokens : nullptr;
}

json_tok_t *json_read(char *text, int len) {
    if (!text || !len || !*text) return nullptr;
    return read_new(text, len, false);
}

json_tok_t *json_safe(const char *text, int len) {
    if (!text) return nullptr;
    size_t n = len < 0 ? strlen(text) : size_t(len);
    char *copy = (char *)malloc(n + 1);
    memcpy(copy, text, n);
    copy[n] = 0;
    json_tok_t *root = read_new(copy, int(n), true);
    if (!root) free(copy);
    return root;
}

void json_free(json_tok_t *tok) {
    if (tok && tok->ctx && tok->ctx->heap) drop_ctx(tok->ctx);
}

json_tok_t *json_open(const char *path) {
    // Status first: opening a FIFO or a device could block or have side effects.
    if (!path || strstr(path, "..") || !file_isfile(path)) return nullptr;
    int64_t len = 0;
    char *buf = file_read(path, &len);
    if (!buf || len >= INT32_MAX) {
        free(buf);
        return nullptr;
    }
    json_tok_t *root = read_new(buf, int(len), true);
    if (!root) free(buf);
    return root;
}

json_tok_t *json_open_subpath(const char *dir, const char *name) {
    if (!dir || !name) return nullptr;
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || size_t(n) >= sizeof path) return nullptr;
    return json_open(path);
}

json_tok_t *json_copy(const json_tok_t *tok) {
    if (!tok || !tok->ctx) return nullptr;
    const json_ctx_t *src = tok->ctx;
    int ntok = 1 + tok->descendants, base = int(tok - src->tokens);
    int tlen = tok->end - tok->start;
    json_ctx_t *c = new_ctx();
    c->tokens = (json_tok_t *)malloc(sizeof(json_tok_t) * size_t(ntok));
    c->text = (char *)malloc(size_t(tlen) + 1);
    memcpy(c->text, src->text + tok->start, size_t(tlen));
    c->text[tlen] = 0;
    c->owns_text = 1;
    c->length = tlen;
    c->ntok = ntok;
    c->depth = src->depth;
    for (int i = 0; i < ntok; ++i) {
        json_tok_t t = tok[i];
        t.ctx = c;
        t.start -= tok->start;
        t.end -= tok->start;
        t.parent = i ? t.parent - base : -1;
        c->tokens[i] = t;
    }
    if (c->tokens[0].type >= JSON_STRING) c->tokens[0].size = 0;  // a name's value stays behind
    return c->tokens;
}
