// Variable references in expressions and scripts: "$name" becomes the core row it names, in
// the node's own name space first ("$x" in node P reads P_x), then the project's, then the
// global one.
#include <string>

#include "build.h"

namespace {

const char ERR_TEXT[] = "\"#ERR\"";  // a string, so the table stays valid JSON

struct suffix_t {
    std::string_view text;
    char letter;
};
const suffix_t SUFFIXES[] = {{"__time", 'T'}, {"__value", 'V'}, {"__error", 'E'}};

bool ident(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

struct ref_t {
    const build_var_t *var;  // none when not found
    const suffix_t *suffix;  // none for a plain reference
};

// Looks up the reference w written in the name space of prefix p.
ref_t resolve(const build_srv_t *core, std::string_view p, std::string_view w) {
    ref_t r{nullptr, nullptr};
    size_t cut = w.size();
    for (const suffix_t &s : SUFFIXES)
        if (size_t at = w.find(s.text); at != std::string_view::npos && at < cut) {
            cut = at;
            r.suffix = &s;
        }
    std::string_view base = w.substr(0, cut);
    if (!core) return r;
    if (p.empty()) {
        r.var = build_find_var(core, base);
        return r;
    }
    std::string name = std::string(p) + "_" + std::string(base);
    r.var = build_find_var(core, name);
    if (size_t us = p.find('_'); !r.var && us != std::string_view::npos) {
        name = std::string(p.substr(0, us)) + "_" + std::string(base);
        r.var = build_find_var(core, name);
    }
    if (!r.var) r.var = build_find_var(core, base);
    return r;
}

// Copies text into out, but hands each reference after a "$" (perhaps empty) to ref, which
// writes what stands for it into out; a false from ref ends the walk and is returned.
template <class Ref>
bool walk_refs(std::string_view text, std::string *out, Ref ref) {
    for (size_t i = 0; i < text.size();) {
        *out += text[i];
        if (text[i++] != '$') continue;
        size_t j = i;
        while (j < text.size() && ident(text[j])) j++;
        if (!ref(text.substr(i, j - i))) return false;
        i = j;
    }
    return true;
}

// An expression with every reference replaced by its row ("$V3"), or "#ERR" with *bad the
// reference that names no row.
std::string rewrite_expr(const build_srv_t *core, std::string_view p, std::string_view text, std::string_view *bad) {
    std::string out;
    out.reserve(text.size() + 8);
    bool ok = walk_refs(text, &out, [&](std::string_view w) {
        if (w.empty() && p.empty()) return true;
        ref_t r = resolve(core, p, w);
        if (!r.var) *bad = w;
        if (!r.var) return false;
        if (r.suffix) out += r.suffix->letter;
        out += std::to_string(r.var->ordinal);
        return true;
    });
    return ok ? out : ERR_TEXT;
}

// A script with every reference written as the full core name it resolves to.
std::string rewrite_script(const build_srv_t *core, std::string_view k, std::string_view text) {
    std::string out;
    out.reserve(text.size() + 64);
    walk_refs(text, &out, [&](std::string_view w) {
        ref_t r = resolve(core, k, w);
        if (r.var) {
            out += r.var->name;
            if (r.suffix) out += r.suffix->text;
        } else {
            out += k;
            out += '_';
            out += w;
        }
        return true;
    });
    return out;
}

}  // namespace

void build_parse_expr(build_t *b) {
    struct column_t {
        const char *service, *name;
    };
    static const column_t columns[] = {
        {"drv_alert", "signal"},   {"drv_alert", "setpoint"}, {"drv_alert", "deviation"},
        {"drv_alert", "deadband"}, {"drv_alert", "delay"},    {"drv_alert", "remote_alarm"},
        {"drv_calc", "expr"},      {"core", "group_vars"},    {"core", "group_inv"},
    };
    build_log("parse expressions");
    uint32_t done = 0;
    for (build_dev_t &dev : b->devs) {
        const build_srv_t *core = build_find_srv(&dev, "core");
        for (build_srv_t &srv : dev.services) {
            std::vector<uint32_t> ids;
            for (const column_t &c : columns)
                if (srv.name == c.service)
                    if (auto it = srv.var_cols.ids.find(std::string_view(c.name)); it != srv.var_cols.ids.end())
                        ids.push_back(it->second);
            if (srv.name != "drv_alert" && srv.name != "drv_calc" && srv.name != "core") continue;
            for (build_var_t &v : srv.vars) {
                if (++done % 1000 == 0) build_log("- %u/%u", done, b->task_vars);
                for (build_cell_t &cell : v.params)
                    for (uint32_t id : ids)
                        if (cell.col == id && cell.view().find('$') != std::string_view::npos) {
                            std::string_view bad;
                            std::string text = rewrite_expr(core, v.prefix, cell.view(), &bad);
                            if (text == ERR_TEXT)
                                build_error(b, "|- error: %s%.*s%svariable %s, %s column %s: unknown reference $%.*s",
                                            v.prefix.empty() ? "" : "node ", int(v.prefix.size()), v.prefix.data(),
                                            v.prefix.empty() ? "" : ", ", v.name.c_str(), srv.name.c_str(),
                                            srv.var_cols.names[id].c_str(), int(bad.size()), bad.data());
                            build_set_cell(&v, &cell, text);
                        }
            }
        }
        for (build_script_t &sc : dev.scripts)
            for (std::string &text : sc.texts) text = rewrite_script(core, sc.key, text);
    }
}
