// Node templates: the node's members fill the placeholders of its "vars" text, whose
// definitions then enter the model under the node's name as prefix; scripts are kept per node.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/jstr.h"
#include "base/xson.h"
#include "build.h"

namespace {

std::string_view text_of(const json_tok_t *t) { return {t->ctx->text + t->start, size_t(t->end - t->start)}; }

std::string escaped(std::string_view text) {
    std::string s(jstr_escaped_len(text.data(), text.size()), '\0');
    jstr_escape(s.data(), text.data(), text.size());
    return s;
}

struct placeholders_t {
    build_map_t<std::string> quoted;  // "%x%" with its double quotes: the member's JSON text
    build_map_t<std::string> bare;    // %x%: the member's value as text, escaped for a JSON string

    void add(build_t *b, std::string_view key, const json_tok_t *val) {
        int len = 0;
        const char *json = json_stringify_buf(&b->jbuf, val, &len);
        quoted.emplace(key, std::string(json, size_t(len)));
        if (key.starts_with('@')) return;
        if (json_is_null(val)) bare.emplace(key, std::string());
        else
            bare.emplace(key, escaped(val->type == JSON_STRING ? text_of(val) : std::string_view(json, size_t(len))));
    }

    // One pass: a replacement is never scanned again, so a value holding "%y%" stays as it is.
    // Only a "%" can start a placeholder: the scan jumps from one to the next.
    void fill(std::string &out, std::string_view t) const {
        out.clear();
        for (size_t i = 0; i < t.size();) {
            size_t p = t.find('%', i);
            if (p == std::string_view::npos) {
                out.append(t, i);
                break;
            }
            if (size_t e = t.find('%', p + 1); e != std::string_view::npos) {
                std::string_view key = t.substr(p + 1, e - p - 1);
                if (p > i && t[p - 1] == '"' && e + 1 < t.size() && t[e + 1] == '"')
                    if (auto it = quoted.find(key); it != quoted.end()) {
                        out.append(t, i, p - 1 - i).append(it->second);
                        i = e + 2;
                        continue;
                    }
                if (auto it = bare.find(key); it != bare.end()) {
                    out.append(t, i, p - i).append(it->second);
                    i = e + 1;
                    continue;
                }
            }
            out.append(t, i, p + 1 - i);
            i = p + 1;
        }
    }
};

// A node as the expansion writes it: its own members (less the directive when it has a
// prototype), then the prototype's members it lacks.
struct node_view_t {
    const json_tok_t *own, *proto;
    std::string_view key;

    bool skipped(const json_tok_t *m) const { return proto && text_of(m) == key; }
    bool own_has(std::string_view name) const {
        const json_tok_t *m = own + 1;
        for (int i = 0; i < own->size; i++, m += json_span(m))
            if (!skipped(m) && text_of(m) == name) return true;
        return false;
    }
    // f(name token) per member in written order until f returns true; that member or none.
    template <class F>
    const json_tok_t *each(F f) const {
        const json_tok_t *m = own + 1;
        for (int i = 0; i < own->size; i++, m += json_span(m))
            if (!skipped(m) && f(m)) return m;
        m = proto ? proto + 1 : nullptr;
        for (int i = 0; proto && i < proto->size; i++, m += json_span(m))
            if (!own_has(text_of(m)) && f(m)) return m;
        return nullptr;
    }
    const json_tok_t *find(std::string_view name) const {
        const json_tok_t *m = each([&](const json_tok_t *m) { return text_of(m) == name; });
        return m ? m + 1 : nullptr;
    }
};

void store_scripts(build_t *b, const node_view_t &node, const std::string &name, const std::string &gateway) {
    std::vector<std::string> texts;
    const json_tok_t *list = node.find("scripts");
    if (list && list->type == JSON_ARRAY && list->size) {
        const json_tok_t *s = list + 1;
        for (int k = 0; k < list->size; k++, s += json_span(s))
            if (s->type == JSON_STRING) texts.emplace_back(text_of(s));
    } else if (const json_tok_t *s = node.find("script"); s && s->type == JSON_STRING) {
        texts.emplace_back(text_of(s));
    }
    if (texts.empty()) return;
    if (!build_name_ok(name)) {
        build_error(b, "|- error: node %s: invalid name for scripts", name.c_str());
        return;
    }
    build_dev_t *dev = build_get_dev(b, gateway.empty() ? BUILD_LOCAL : gateway);
    auto it = dev->script_index.find(name);
    build_script_t *sc = it != dev->script_index.end() ? it->second : nullptr;
    if (!sc) {
        sc = &dev->scripts.emplace_back();
        sc->key = name;
        dev->script_index.emplace(sc->key, sc);
    }
    sc->texts = std::move(texts);
}

// True when every directive of the parse that names a path is a node's in "nodes" and names
// a prototype object without directives: the expansion would copy the node's first one into
// it in one pass, and build_parse_nodes reads it in place instead. One that resolves nowhere
// might after a pass: it takes the expansion. The parse's own bytes, never fewer than the
// expansion writes, keep the expansion's size bound.
bool node_protos_only(const json_tok_t *root, std::string_view key) {
    const json_ctx_t *ctx = root->ctx;
    std::vector<int32_t> names;
    for (int32_t i = 0; i < ctx->ntok; i++)
        if (xson_directive_name(ctx->tokens + i, key)) names.push_back(i);
    const json_tok_t *nodes = json_param_tok(root, "nodes");
    if (names.empty() || !nodes || nodes->type != JSON_ARRAY) return false;
    int32_t nodes_at = int32_t(nodes - ctx->tokens);
    int64_t max = xson_param_max_size > 0 ? std::min<int64_t>(xson_param_max_size, INT32_MAX) : INT32_MAX;
    int64_t size = root->end - root->start;
    std::vector<const json_tok_t *> targets;
    for (int32_t i : names) {
        const json_tok_t *name = ctx->tokens + i;
        if (!name->size || name[1].type != JSON_STRING) continue;  // never resolves
        const json_tok_t *obj = ctx->tokens + name->parent;
        if (obj->parent != nodes_at) return false;
        const json_tok_t *t = xson_target(obj, name + 1);
        if (!t || t->type != JSON_OBJECT) return false;
        targets.push_back(t);
        size += t->end - t->start;
    }
    for (const json_tok_t *t : targets) {
        int32_t at = int32_t(t - ctx->tokens);
        auto next = std::upper_bound(names.begin(), names.end(), at);
        if (next != names.end() && *next <= at + t->descendants) return false;
    }
    return !targets.empty() && size < max;
}

}  // namespace

json_tok_t *build_expand(build_t *b, char *text, int len, xson_err_t *err) {
    b->node_protos = false;
    json_tok_t *root = xson_parse(text, len, err);
    if (root && node_protos_only(root, xson_param_directive ? xson_param_directive : "")) {
        b->node_protos = true;
        return root;
    }
    return xson_expand(root, err);
}

void build_parse_nodes(build_t *b, const json_tok_t *nodes) {
    if (!nodes || nodes->type != JSON_ARRAY) return;
    build_log("parse nodes");
    std::string_view key = xson_param_directive ? xson_param_directive : "";
    uint32_t count = uint32_t(nodes->size);
    std::unordered_set<std::string> names;
    const json_tok_t *each = nodes + 1;
    for (uint32_t k = 0; k < count; k++, each += json_span(each)) {
        if (each->type != JSON_OBJECT) continue;
        // A directive still there named no prototype (or one of a cycle), unless build_expand
        // left the nodes' prototypes to this loop.
        const json_tok_t *proto = xson_param_directive ? json_param_tok(each, xson_param_directive) : nullptr;
        const json_tok_t *target =
            proto && proto->type == JSON_STRING && b->node_protos ? xson_target(each, proto) : nullptr;
        node_view_t node{each, target && target->type == JSON_OBJECT ? target : nullptr, key};
        const json_tok_t *n = node.find("name");
        std::string name = n && !json_is_null(n) ? std::string(text_of(n)) : "node" + std::to_string(k + 1);
        const json_tok_t *g = node.find("gateway");
        std::string gateway = g && g->type == JSON_STRING ? std::string(text_of(g)) : std::string();
        build_log("- %u/%u %s", k, count, name.c_str());
        // Its variables would merge into the other node's rows.
        if (!names.insert(name).second) {
            build_error(b, "|- error: node %s defined twice", name.c_str());
            continue;
        }
        // The node would make nothing.
        if (proto && proto->type == JSON_STRING && !node.proto) {
            build_error(b, "|- error: node %s: prototype not found: %.*s", name.c_str(), int(proto->end - proto->start),
                        proto->ctx->text + proto->start);
            continue;
        }
        if (!gateway.empty() && gateway != BUILD_LOCAL && !build_name_ok(gateway)) {
            build_error(b, "|- error: node %s: invalid gateway name %s", name.c_str(), gateway.c_str());
            continue;
        }

        placeholders_t ph;
        ph.bare.emplace("name", escaped(name));
        const json_tok_t *vars = nullptr;
        node.each([&](const json_tok_t *m) {
            std::string_view key = text_of(m);
            if (key == "vars") vars = m + 1;
            else if (key != "name")
                ph.add(b, key, m + 1);
            return false;
        });
        if (vars) {
            // Nodes of one prototype share its "vars": their text is made once.
            if (vars != b->vars_tok) {
                int len = 0;
                const char *json = json_stringify_buf(&b->jbuf, vars, &len);
                b->vars_json.assign(json, size_t(len));
                b->vars_tok = vars;
            }
            ph.fill(b->node_text, b->vars_json);
            // The parse stays valid until the next node's: the rows keep copies of their texts.
            json_tok_t *list = json_read_ctx(&b->node_ctx, b->node_text.data(), int(b->node_text.size()));
            if (!list || list->type != JSON_ARRAY) {
                build_error(b, "|- error: node %s: its \"vars\" are not a list of variables", name.c_str());
            } else {
                const json_tok_t *d = list + 1;
                for (int i = 0; i < list->size; i++, d += json_span(d))
                    build_parse_var(b, uint32_t(i), d, gateway, name);
            }
        }
        store_scripts(b, node, name, gateway);
    }
}
