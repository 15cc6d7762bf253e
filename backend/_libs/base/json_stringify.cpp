// Writing a parsed subtree back as compact JSON text.
#include "base/json.h"
#include "base/jstr.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps room for extra bytes plus the closing NUL by doubling the block from its size (or from 1)
// until it fits. For example, len 0, size 0 and extra 5 need 6 bytes, so the block grows 1, 2, 4,
// 8.
void reserve(json_buffer_t *b, size_t extra) {
    size_t need = b->len + extra + 1;
    if (need <= b->size) return;
    size_t s = b->size ? b->size : 1;
    while (s < need) s *= 2;
    b->data = (char *)realloc(b->data, s);
    b->size = uint32_t(s);
}

void put(json_buffer_t *b, const char *s, size_t n) {
    reserve(b, n);
    memcpy(b->data + b->len, s, n);
    b->len += uint32_t(n);
}

void put_char(json_buffer_t *b, char c) {
    reserve(b, 1);
    b->data[b->len++] = c;
}

// Escaping is the writer's, so parsed and written JSON follow one rule.
void put_quoted(json_buffer_t *b, const char *s, size_t n) {
    // Reserves the exact escaped length plus both quotes, so jstr_escape writes straight into the
    // block and len is set from where it stopped.
    reserve(b, jstr_escaped_len(s, n) + 2);
    char *p = b->data + b->len;
    *p++ = '"';
    p = jstr_escape(p, s, n);
    *p++ = '"';
    b->len = uint32_t(p - b->data);
}

// The frame stack lives in the token context, so stringifying writes to it. It starts at 16 frames
// and doubles when full.
json_frame_t *push(json_ctx_t *c, int &sp) {
    if (sp == c->stack_cap) {
        int cap = c->stack_cap < 16 ? 16 : c->stack_cap * 2;
        c->stack = (json_frame_t *)realloc(c->stack, sizeof(json_frame_t) * size_t(cap));
        c->stack_cap = int16_t(cap);
    }
    return &c->stack[sp++];
}

// Tokens lie in document order, so one forward scan from root covers the subtree. Each frame
// counts the children it has seen against the number it expects and is popped when they match. A
// name frame expects one child, its value, and writes no closer.
char *walk(json_buffer_t *b, const json_tok_t *root, const json_replace_t *rep, int nrep, int *len) {
    b->len = 0;
    // Even with no root, the block must exist to hold the terminating NUL written below.
    reserve(b, 0);
    if (root) {
        json_ctx_t *c = root->ctx;
        const json_tok_t *base = c->tokens, *end = base + c->ntok;
        const char *text = c->text;
        int sp = 0;
        for (const json_tok_t *t = root; t < end; ++t) {
            json_frame_t *top = sp ? &c->stack[sp - 1] : nullptr;
            if (top) top->visited++;
            // A string token with a child count, inside a container, is a member name.
            bool name = top && t->type >= JSON_STRING && t->size;
            while (nrep > 0 && rep->tok < t) ++rep, --nrep;
            // Only scalar values can be replaced; names and containers never match.
            bool listed = nrep > 0 && rep->tok == t && t->type >= JSON_STRING && !name;
            const char *rtext = listed ? rep->text : nullptr;
            size_t rlen = rtext ? size_t(rep->len > 0 ? rep->len : int(strlen(rtext))) : 0;
            // A listed value without text becomes null under a name, so the member stays
            // well-formed.
            if (listed && !rtext && top && base[top->tok].type >= JSON_STRING) rtext = "null", rlen = 4;
            if (!listed || rtext) {  // a listed array element without text is left out
                // The count of written children means the first child gets no comma and a left-out
                // element adds none. Under a name frame written is 0, so the value follows the
                // colon directly.
                if (top && top->written++) put_char(b, ',');
                const char *s = text + t->start;
                size_t n = size_t(t->end - t->start);
                if (rtext) {
                    put(b, rtext, rlen);
                } else if (t->type <= JSON_ARRAY || name) {
                    if (name) {
                        put_quoted(b, s, n);  // unquoted names are quoted on the way out
                        put_char(b, ':');
                    } else {
                        put_char(b, t->type == JSON_OBJECT ? '{' : '[');
                    }
                    int32_t idx = int32_t(t - base), expected = name ? 1 : t->size;
                    *push(c, sp) = json_frame_t{idx, 0, 0, expected};
                } else if (t->type == JSON_STRING) {
                    put_quoted(b, s, n);
                } else {
                    put(b, s, n);
                }
            }
            // One token may end several containers at once: the last number in [[1]] fills the
            // inner array and then the outer one, so both close.
            while (sp && c->stack[sp - 1].visited == c->stack[sp - 1].expected) {
                int type = base[c->stack[--sp].tok].type;
                if (type <= JSON_ARRAY) put_char(b, type == JSON_OBJECT ? '}' : ']');
            }
            // An empty stack means the root's subtree is done, and a scalar root stops after its
            // one token.
            if (!sp) break;
        }
    }
    b->data[b->len] = 0;
    if (len) *len = int(b->len);
    return b->data;
}

}  // namespace

void json_init_buffer(json_buffer_t *buf, const json_tok_t *tok) {
    if (!buf) return;
    *buf = json_buffer_t{};
    if (!tok) return;
    // Starts with the smallest power of two above the token's text length plus 3. A 10-byte token
    // gives 13, so the block is 16 bytes.
    size_t want = size_t(tok->end - tok->start) + 3, s = 1;
    while (s <= want) s *= 2;
    buf->data = (char *)malloc(s);
    buf->size = uint32_t(s);
    buf->data[0] = 0;
}

void json_free_buffer(json_buffer_t *buf) {
    if (!buf) return;
    free(buf->data);
    *buf = json_buffer_t{};
}

char *json_stringify_ex_buf(json_buffer_t *buf, const json_tok_t *tok, const json_replace_t *rep, int nrep, int *len) {
    if (!buf) {
        if (len) *len = 0;
        return nullptr;
    }
    // A null list means no replacements, whatever nrep says.
    return walk(buf, tok, rep, rep ? nrep : 0, len);
}

char *json_stringify_ex(const json_tok_t *tok, const json_replace_t *rep, int nrep, int *len) {
    if (!tok) {
        if (len) *len = 0;
        return nullptr;
    }
    json_buffer_t b;
    json_init_buffer(&b, tok);
    // The returned text is b's heap block; once b goes out of scope, the caller is left holding
    // it.
    return json_stringify_ex_buf(&b, tok, rep, nrep, len);
}

char *json_stringify_buf(json_buffer_t *buf, const json_tok_t *tok, int *len) {
    return json_stringify_ex_buf(buf, tok, nullptr, 0, len);
}

char *json_stringify(const json_tok_t *tok, int *len) { return json_stringify_ex(tok, nullptr, 0, len); }

// When json_tok yields null, the result is nullptr and no text is written.
char *json_param_stringify(const json_tok_t *tok, const char *name) {
    return json_stringify(json_tok(tok, name), nullptr);
}
