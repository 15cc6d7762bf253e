// Prototype expansion: passes of write-out with directives resolved, then a fresh parse.
#include "base/xson.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

const char *xson_param_directive = "@proto";
const char *xson_param_proto_root = nullptr;
int64_t xson_param_max_size = int64_t(128) << 20;
int xson_param_strict = 0;

namespace {

// A cycle of prototypes ends the loop by itself (the count stops moving); the caps bound
// chains that keep changing the count (an error: a prototype includes itself) and the
// recursion of one pass.
constexpr int XSON_MAX_PASSES = 64;
constexpr size_t XSON_MAX_NESTED = 32;  // directives expanded inside one another in one pass
constexpr int XSON_MAX_DEPTH = JSON_MAX_LEVELS / 2;
constexpr size_t XSON_MAX_TEXT = INT32_MAX;  // the parser's offsets are 32-bit, plus its NUL

std::string_view text_of(const json_tok_t *t) { return {t->ctx->text + t->start, size_t(t->end - t->start)}; }

// Where the path value of a directive in obj points (root: the prototype root when one is
// set), unless the target is obj itself or an ancestor, which would write obj into itself.
const json_tok_t *resolve(const json_tok_t *root, const json_tok_t *obj, const json_tok_t *value) {
    std::string path(text_of(value));
    const json_tok_t *t = nullptr;
    if (xson_param_proto_root && *xson_param_proto_root) {
        t = json_tok(root, path.c_str());
    } else {
        const json_tok_t *from = json_parent(obj);
        const char *p = path.c_str();
        for (; from && !strncmp(p, "../", 3); p += 3) from = json_parent(from);
        if (*p == '/') {
            from = obj->ctx->tokens;
            p++;
        }
        t = json_tok(from, p);
    }
    if (!t || (obj >= t && obj <= t + t->descendants)) return nullptr;
    return t;
}

// Output text in a heap buffer that the next parse takes over.
struct out_t {
    char *buf = nullptr;
    size_t len = 0, cap = 0;
    size_t max = XSON_MAX_TEXT;
    bool too_big = false;

    ~out_t() { free(buf); }
    bool room(size_t n) {
        if (len + n + 1 <= cap) return true;
        size_t want = std::min(std::max(cap * 2, len + n + 1), max);
        char *p = len + n + 1 > max ? nullptr : static_cast<char *>(realloc(buf, want));
        if (!p) {
            too_big = true;
            return false;
        }
        buf = p;
        cap = want;
        return true;
    }
    void add(const char *p, size_t n) {
        if (n && room(n)) {
            memcpy(buf + len, p, n);
            len += n;
        }
    }
    void add(std::string_view s) { add(s.data(), s.size()); }
    void add(char c) { add(&c, 1); }
    char last() const { return len ? buf[len - 1] : 0; }
};

// Bytes a target's outermost expansions wrote in one pass, to name the one that grows.
struct grown_t {
    std::string_view path;
    size_t bytes;
};

struct pass_t {
    json_tok_t *toks = nullptr;
    const json_tok_t *root = nullptr;  // prototype root of this parse, or none
    std::string_view key;
    out_t out;
    std::vector<int> expanding;  // targets whose members are being written
    std::unordered_map<int, grown_t> grown;
    int depth = 0;

    int index(const json_tok_t *t) const { return int(t - toks); }

    bool is_directive(const json_tok_t *name) const {
        return name->type == JSON_STRING && name->size && name[1].type == JSON_STRING && text_of(name) == key;
    }

    // The target of a directive, unless following it would write the object into itself.
    const json_tok_t *target(const json_tok_t *obj, const json_tok_t *value) const {
        if (expanding.size() >= XSON_MAX_NESTED || depth > XSON_MAX_DEPTH) return nullptr;
        const json_tok_t *t = resolve(root, obj, value);
        if (!t) return nullptr;
        for (int e : expanding)
            if (e == index(t)) return nullptr;
        return t;
    }

    // True when some directive of the parse would resolve where it stands: otherwise a pass
    // would write the same text again.
    bool any_resolves() {
        const json_ctx_t *ctx = toks->ctx;
        for (int i = 0; i < ctx->ntok; i++) {
            const json_tok_t *name = toks + i;
            if (!is_directive(name) || name->parent < 0) continue;
            depth = 0;
            for (const json_tok_t *p = json_parent(name + 1); p; p = json_parent(p)) depth++;
            if (target(toks + name->parent, name + 1)) return true;
        }
        return false;
    }

    void put_string(std::string_view s) {
        static const char hex[] = "0123456789ABCDEF";
        out.add('"');
        size_t run = 0;
        for (size_t i = 0; i < s.size(); i++) {
            unsigned char c = (unsigned char)s[i];
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.add(s.data() + run, i - run);
            run = i + 1;
            char esc[6] = {'\\', 0, 0, 0, 0, 0};
            switch (c) {
            case '"': esc[1] = '"'; break;
            case '\\': esc[1] = '\\'; break;
            case '\b': esc[1] = 'b'; break;
            case '\t': esc[1] = 't'; break;
            case '\n': esc[1] = 'n'; break;
            case '\f': esc[1] = 'f'; break;
            case '\r': esc[1] = 'r'; break;
            default:
                memcpy(esc + 1, "u00", 3);
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 15];
                out.add(esc, 6);
                continue;
            }
            out.add(esc, 2);
        }
        out.add(s.data() + run, s.size() - run);
        out.add('"');
    }

    void put_member(const json_tok_t *name) {
        if (out.last() != '{') out.add(',');
        put_string(text_of(name));
        out.add(':');
        put(name + 1);
    }

    void put_object(const json_tok_t *t) {
        const json_tok_t *found = nullptr, *path = nullptr;
        const json_tok_t *m = t + 1;
        for (int k = 0; k < t->size && !found; k++, m += json_span(m))
            if (is_directive(m)) found = target(t, path = m + 1);
        if (found && expanding.empty()) {
            size_t before = out.len;
            put_expanded(t, found);
            grown_t &g = grown.try_emplace(index(found), grown_t{text_of(path), 0}).first->second;
            g.bytes += out.len - before;
            return;
        }
        put_expanded(t, found);
    }

    void put_expanded(const json_tok_t *t, const json_tok_t *found) {
        if (found && found->type != JSON_OBJECT) {
            expanding.push_back(index(found));
            put(found);
            expanding.pop_back();
            return;
        }
        out.add('{');
        std::vector<std::string_view> own;
        const json_tok_t *m = t + 1;
        for (int k = 0; k < t->size; k++, m += json_span(m)) {
            if (found && text_of(m) == key) continue;
            if (found) own.push_back(text_of(m));
            put_member(m);
        }
        if (found) {
            expanding.push_back(index(found));
            m = found + 1;
            for (int k = 0; k < found->size; k++, m += json_span(m))
                if (std::find(own.begin(), own.end(), text_of(m)) == own.end()) put_member(m);
            expanding.pop_back();
        }
        out.add('}');
    }

    void put(const json_tok_t *t) {
        if (out.too_big) return;
        switch (t->type) {
        case JSON_STRING: return put_string(text_of(t));
        case JSON_PRIMITIVE: return out.add(text_of(t));
        case JSON_ARRAY: {
            depth++;
            out.add('[');
            const json_tok_t *c = t + 1;
            for (int k = 0; k < t->size; k++, c += json_span(c)) {
                if (k) out.add(',');
                put(c);
            }
            out.add(']');
            depth--;
            return;
        }
        default:
            depth++;
            put_object(t);
            depth--;
        }
    }

    // The written text parsed, owning its text; none when it failed.
    json_tok_t *reparse() {
        if (!out.room(0)) return nullptr;
        out.buf[out.len] = 0;
        json_tok_t *t = json_read(out.buf, int(out.len));
        if (!t) return nullptr;
        // One allocator for the tokens: the parse made them and json_free releases them.
        t->ctx->owns_text = 1;
        out.buf = nullptr;
        return t;
    }

    // The path of the target whose expansions wrote the most, for the error.
    void name_growth(xson_err_t *err) const {
        const grown_t *most = nullptr;
        for (const auto &[i, g] : grown)
            if (!most || g.bytes > most->bytes) most = &g;
        std::string_view path = most ? most->path : std::string_view();
        size_t n = std::min(path.size(), sizeof err->proto - 1);
        memcpy(err->proto, path.data(), n);
        err->proto[n] = 0;
    }
};

}  // namespace

bool xson_directive_name(const json_tok_t *t, std::string_view key) {
    return t->type == JSON_STRING && t->parent >= 0 && t->ctx->tokens[t->parent].type == JSON_OBJECT &&
           text_of(t) == key;
}

namespace {

int count_directive_names(const json_tok_t *root, std::string_view key) {
    const json_ctx_t *ctx = root->ctx;
    int n = 0;
    for (int i = 0; i < ctx->ntok; i++) {
        if (xson_directive_name(ctx->tokens + i, key)) n++;
    }
    return n;
}

}  // namespace

json_tok_t *xson_parse(char *text, int len, xson_err_t *err) {
    xson_err_t ignored;
    if (!err) err = &ignored;
    *err = xson_err_t{};
    if (!text || len <= 0) return nullptr;
    auto *ctx = static_cast<json_ctx_t *>(malloc(sizeof(json_ctx_t)));
    json_init_ctx(ctx);
    ctx->heap = 1;  // json_free releases the record with its tokens
    ctx->strict = int8_t(xson_param_strict != 0);
    json_tok_t *t = json_read_ctx(ctx, text, len);
    if (!t) {
        err->code = XSON_ERR_PARSE;
        err->json_error = ctx->error;
        err->offset = ctx->error_at;
        json_free_ctx(ctx);
        free(ctx);
    }
    return t;
}

const json_tok_t *xson_target(const json_tok_t *obj, const json_tok_t *path) {
    const char *root_key = xson_param_proto_root && *xson_param_proto_root ? xson_param_proto_root : nullptr;
    return resolve(root_key ? json_tok(obj->ctx->tokens, root_key) : nullptr, obj, path);
}

json_tok_t *xson_expand(json_tok_t *tok, xson_err_t *err) {
    xson_err_t ignored;
    if (!err) err = &ignored;
    std::string_view key = xson_param_directive ? xson_param_directive : "";
    const char *root_key = xson_param_proto_root && *xson_param_proto_root ? xson_param_proto_root : nullptr;
    size_t max = xson_param_max_size > 0 ? std::min(size_t(xson_param_max_size), XSON_MAX_TEXT) : XSON_MAX_TEXT;
    int previous = 0, grew = 0;
    for (int pass = 0; tok; pass++) {
        int count = count_directive_names(tok, key);
        if (count == previous) break;
        // Resolving directives leaves fewer or as many; more after a pass that made more come
        // only from a prototype expanded inside itself, which would double at every pass.
        grew = previous && count > previous ? grew + 1 : 0;
        if (grew == 2) {
            err->code = XSON_ERR_DEPTH;  // named by the pass before
            json_free(tok);
            return nullptr;
        }
        pass_t p;
        p.toks = tok;
        p.key = key;
        p.out.max = max;
        p.root = root_key ? json_tok(tok, root_key) : nullptr;
        // A pass that resolves nothing writes the same text again; its parse would end the loop.
        if (!p.any_resolves()) break;
        if (pass == XSON_MAX_PASSES) {
            err->code = XSON_ERR_DEPTH;  // named by the pass before
            json_free(tok);
            return nullptr;
        }
        p.depth = 0;
        p.put(tok);
        p.name_growth(err);  // before the parse its paths point into goes
        json_free(tok);
        if (p.out.too_big) {
            err->code = XSON_ERR_SIZE;
            return nullptr;
        }
        tok = p.reparse();
        if (!tok) err->code = XSON_ERR_PARSE;
        previous = count;
    }
    if (tok) err->proto[0] = 0;
    return tok;
}

json_tok_t *xson(char *text, int len, xson_err_t *err) { return xson_expand(xson_parse(text, len, err), err); }
