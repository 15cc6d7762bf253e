// Node templates: the node's members fill the placeholders of its "vars" text, whose
// definitions then enter the model under the node's name as prefix; scripts are kept per node.
#include <string>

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
    void fill(std::string &out, std::string_view t) const {
        out.clear();
        for (size_t i = 0; i < t.size();) {
            size_t q = t[i] == '"' && i + 1 < t.size() && t[i + 1] == '%' ? i + 1
                       : t[i] == '%'                                      ? i
                                                                          : std::string_view::npos;
            size_t e = q == std::string_view::npos ? q : t.find('%', q + 1);
            if (e != std::string_view::npos) {
                std::string_view key = t.substr(q + 1, e - q - 1);
                if (q > i && e + 1 < t.size() && t[e + 1] == '"') {
                    if (auto it = quoted.find(key); it != quoted.end()) {
                        out += it->second;
                        i = e + 2;
                        continue;
                    }
                } else if (q == i) {
                    if (auto it = bare.find(key); it != bare.end()) {
                        out += it->second;
                        i = e + 1;
                        continue;
                    }
                }
            }
            size_t next = t.find_first_of("\"%", i + 1);
            if (next == std::string_view::npos) next = t.size();
            out.append(t, i, next - i);
            i = next;
        }
    }
};

void store_scripts(build_t *b, const json_tok_t *node, const std::string &name, const std::string &gateway) {
    std::vector<std::string> texts;
    const json_tok_t *list = json_param_tok(node, "scripts");
    if (list && list->type == JSON_ARRAY && list->size) {
        const json_tok_t *s = list + 1;
        for (int k = 0; k < list->size; k++, s += json_span(s))
            if (s->type == JSON_STRING) texts.emplace_back(text_of(s));
    } else if (const json_tok_t *s = json_param_tok(node, "script"); s && s->type == JSON_STRING) {
        texts.emplace_back(text_of(s));
    }
    if (texts.empty()) return;
    if (!build_name_ok(name)) {
        build_error("|- error: node %s: invalid name for scripts", name.c_str());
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

}  // namespace

void build_parse_nodes(build_t *b, const json_tok_t *nodes) {
    if (!nodes || nodes->type != JSON_ARRAY) return;
    build_log("parse nodes");
    uint32_t count = uint32_t(nodes->size);
    const json_tok_t *node = nodes + 1;
    for (uint32_t k = 0; k < count; k++, node += json_span(node)) {
        if (node->type != JSON_OBJECT) continue;
        const json_tok_t *n = json_param_tok(node, "name");
        std::string name = n && !json_is_null(n) ? std::string(text_of(n)) : "node" + std::to_string(k + 1);
        const json_tok_t *g = json_param_tok(node, "gateway");
        std::string gateway = g && g->type == JSON_STRING ? std::string(text_of(g)) : std::string();
        build_log("- %u/%u %s", k, count, name.c_str());
        // A directive still there named no prototype (or one of a cycle): the node would make nothing.
        const json_tok_t *proto = xson_param_directive ? json_param_tok(node, xson_param_directive) : nullptr;
        if (proto && proto->type == JSON_STRING) {
            build_error("|- error: node %s: prototype not found: %.*s", name.c_str(), int(proto->end - proto->start),
                        proto->ctx->text + proto->start);
            continue;
        }
        if (!gateway.empty() && gateway != BUILD_LOCAL && !build_name_ok(gateway)) {
            build_error("|- error: node %s: invalid gateway name %s", name.c_str(), gateway.c_str());
            continue;
        }

        placeholders_t ph;
        ph.bare.emplace("name", escaped(name));
        const json_tok_t *vars = nullptr;
        const json_tok_t *m = node + 1;
        for (int i = 0; i < node->size; i++, m += json_span(m)) {
            std::string_view key = text_of(m);
            if (key == "vars") vars = m + 1;
            else if (key != "name")
                ph.add(b, key, m + 1);
        }
        if (vars) {
            int len = 0;
            const char *json = json_stringify_buf(&b->jbuf, vars, &len);
            ph.fill(b->node_text, std::string_view(json, size_t(len)));
            // The parse stays valid until the next node's: the rows keep copies of their texts.
            json_tok_t *list = json_read_ctx(&b->node_ctx, b->node_text.data(), int(b->node_text.size()));
            if (!list || list->type != JSON_ARRAY) {
                build_error("|- error: node %s: its \"vars\" are not a list of variables", name.c_str());
            } else {
                const json_tok_t *d = list + 1;
                for (int i = 0; i < list->size; i++, d += json_span(d))
                    build_parse_var(b, uint32_t(i), d, gateway, name);
            }
        }
        store_scripts(b, node, name, gateway);
    }
}
