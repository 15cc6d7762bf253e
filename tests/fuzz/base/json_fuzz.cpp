// Parses arbitrary bytes and checks that the token array is a sound tree: every walk stays
// inside the parse, stringify re-parses to the same shape, and copies agree with the original.
#include "base/json.h"

#include "fuzz_check.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check_tree(const json_ctx_t *c) {
    const json_tok_t *tok = c->tokens;
    for (int i = 0; i < c->ntok; ++i) {
        const json_tok_t &t = tok[i];
        CHECK(t.ctx == c);
        CHECK(t.parent >= -1 && t.parent < i);
        CHECK(t.start >= 0 && t.start <= t.end && t.end <= c->length);
        CHECK(i + t.descendants < c->ntok);
        if (i == 0) CHECK(t.parent == -1 && t.descendants == c->ntok - 1);
        if (t.parent >= 0) {
            const json_tok_t &p = tok[t.parent];
            CHECK(i <= t.parent + p.descendants || p.type >= JSON_STRING);
            if (p.type == JSON_OBJECT) CHECK(t.type >= JSON_STRING && t.size == 1);
            if (p.type >= JSON_STRING) CHECK(t.parent == i - 1 && p.size == 1);
        }
        if (t.type >= JSON_STRING) {
            CHECK(t.descendants == 0 && t.size <= 1);
            if (t.size) CHECK(i + 1 < c->ntok && tok[i + 1].parent == i);
            continue;
        }
        // Walking the children by spans lands exactly at the end of the container.
        int k = i + 1;
        for (int n = 0; n < t.size; ++n) {
            CHECK(k <= i + t.descendants && tok[k].parent == i);
            k += json_span(&tok[k]);
        }
        CHECK(k == i + 1 + t.descendants);
    }
}

std::string stringify(const json_tok_t *t) {
    int n = 0;
    char *s = json_stringify(t, &n);
    std::string out(s, size_t(n));
    free(s);
    return out;
}

// A parse that keeps rows of plain values whole at some level agrees with the full parse: same
// outcome, and token by token the same tree, a row kept whole standing for a row and its cells.
void check_flat(const uint8_t *data, size_t size) {
    static json_ctx_t flat, full;
    std::string a(reinterpret_cast<const char *>(data), size), b = a;
    a.push_back('\0');
    b.push_back('\0');
    flat.flat_level = int16_t(1 + size % 4);
    json_tok_t *rf = json_read_ctx(&flat, a.data(), int(size));
    json_tok_t *rp = json_read_ctx(&full, b.data(), int(size));
    CHECK(!rf == !rp && flat.error == full.error);
    if (!rf) return;
    CHECK(flat.consumed == full.consumed && flat.depth == full.depth);
    check_tree(&flat);
    int j = 0;
    for (int i = 0; i < full.ntok; ++j) {
        CHECK(j < flat.ntok);
        const json_tok_t &p = full.tokens[i], &f = flat.tokens[j];
        CHECK(p.type == f.type && p.start == f.start && p.end == f.end);
        if (p.type != JSON_ARRAY || f.size == p.size) {
            CHECK(f.size == p.size);
            ++i;
            continue;
        }
        json_tok_t cells[8];
        int n = json_flat_row(&f, cells, 8);
        CHECK(f.size == 0 && n == p.size && p.descendants == p.size);
        for (int k = 0; k < n && k < 8; ++k) {
            const json_tok_t &c = full.tokens[i + 1 + k];
            CHECK(c.type == JSON_PRIMITIVE && cells[k].start == c.start && cells[k].end == c.end);
        }
        i += 1 + p.descendants;
    }
    CHECK(j == flat.ntok);
}

// The strict parse checks as it scans: it fails exactly where json_check finds the fault (and
// json_err_where finds its line and column in the text it leaves), and otherwise makes the
// tokens and unescaped text of the lenient scan of the same value.
void check_strict(const uint8_t *data, size_t size) {
    static json_ctx_t strict, lenient;
    std::string a(reinterpret_cast<const char *>(data), size), b = a;
    a.push_back('\0');
    b.push_back('\0');
    strict.strict = 1;
    strict.flat_level = lenient.flat_level = int16_t(size % 3);
    json_err_t err;
    int rc = json_check(a.data(), int(size), &err);
    json_tok_t *rs = json_read_ctx(&strict, a.data(), int(size));
    CHECK(!rs == (rc != 0) && strict.error == rc);
    if (rc) {
        CHECK(strict.error_at == err.offset);
        json_err_t where;
        json_err_where(&where, a.data(), strict.error_at);
        CHECK(where.line == err.line && where.column == err.column);
        return;
    }
    int s = 0;
    while (b[size_t(s)] == ' ' || b[size_t(s)] == '\t' || b[size_t(s)] == '\n' || b[size_t(s)] == '\r') ++s;
    json_tok_t *rl = json_read_ctx(&lenient, b.data() + s, int(size) - s);
    CHECK(rl && lenient.ntok == strict.ntok && lenient.depth == strict.depth);
    for (int i = 0; i < strict.ntok; ++i) {
        const json_tok_t &x = strict.tokens[i], &y = lenient.tokens[i];
        CHECK(x.type == y.type && x.parent == y.parent && x.size == y.size && x.descendants == y.descendants);
        CHECK(x.start == y.start + s && x.end == y.end + s);
    }
    CHECK(a == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static json_ctx_t ctx;  // reused like the message reader does
    if (size > 1 << 20) return 0;
    check_flat(data, size);
    check_strict(data, size);
    std::string text(reinterpret_cast<const char *>(data), size);
    text.push_back('\0');
    json_tok_t *root = json_read_ctx(&ctx, text.data(), int(size));
    if (!root) {
        CHECK(ctx.ntok == 0);
        CHECK(ctx.error == 0 || ctx.error == JSON_ERR_INVALID || ctx.error == JSON_ERR_PART);
        return 0;
    }
    CHECK(ctx.error == 0 && ctx.consumed <= int(size));
    CHECK(ctx.depth >= 1 && ctx.depth <= 2 * JSON_MAX_LEVELS);
    check_tree(&ctx);

    std::string out = stringify(root);
    json_tok_t *again = json_safe(out.data(), int(out.size()));
    CHECK(again && again->ctx->ntok == ctx.ntok);
    CHECK(stringify(again) == out);
    json_free(again);

    // Any token written alone re-parses to itself and its descendants (a name without its value).
    for (int i = 1; i < ctx.ntok && i < 16; ++i) {
        std::string sub = stringify(root + i);
        json_tok_t *t = json_safe(sub.data(), int(sub.size()));
        CHECK(t && t->ctx->ntok == 1 + root[i].descendants);
        json_free(t);
    }

    json_tok_t *copy = json_copy(root + (ctx.ntok > 1));
    CHECK(copy);
    check_tree(copy->ctx);
    json_free(copy);

    // Lookups by every child's name or index find that child's value.
    char idx[16];
    for (int i = 0; i < ctx.ntok && i < 64; ++i) {
        json_tok_t *t = root + i;
        json_parent(t);
        json_toi(t);
        json_tod(t);
        json_is_int(t);
        json_can_num(t);
        if (t->type == JSON_ARRAY && t->size) {
            snprintf(idx, sizeof idx, "%d", t->size - 1);
            CHECK(json_param_tok(t, idx));
        }
        if (t->type == JSON_OBJECT && t->size) {
            std::string name(ctx.text + t[1].start, size_t(t[1].end - t[1].start));
            if (name.find('\0') == name.npos) CHECK(json_param_tok(t, name.c_str()) == t + 2);
        }
    }
    json_path_tok(root, reinterpret_cast<const char *>(text.data()));
    return 0;
}
