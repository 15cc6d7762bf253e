// Prototypes of the project tree: typed parameters, one variable template per driver entry and
// the scripts with their start lines, written as one member of the build input's "proto".
#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "build.h"
#include "build_tree.h"

namespace {

// Drivers whose server row is marked "physical", unless the entry has a non-null "drv_meter" (see
// is_physical).
const char *const PHYSICAL[] = {"drv_netbus", "drv_serbus", "drv_tunbus", "drv_unified",
                                "drv_pubsub", "drv_web",    "drv_shell",  "drv_locate"};

// Calls f(name, value) for each member of an object in order; a null or non-object token gives no
// calls. It relies on each key token being followed directly by its value token, k + 1, and on
// json_span(k) stepping past the key together with its whole value.
template <class F>
void each_member(const json_tok_t *obj, F f) {
    if (!obj || obj->type != JSON_OBJECT) return;
    const json_tok_t *k = obj + 1;
    for (int i = 0; i < obj->size; i++, k += json_span(k)) f(tree_text(k), k + 1);
}

// Passes the length explicitly, so the name need not end in a NUL; views into token text do not.
void key(jstr_t *js, std::string_view name) { jstr_ukey(js, name.data(), int64_t(name.size())); }

// Writes the token as JSON text, and writes null when json_stringify returns nothing; the returned
// text is freed here.
void raw_json(jstr_t *js, const json_tok_t *tok) {
    int len = 0;
    char *text = json_stringify(tok, &len);
    jstr_raw(js, text ? text : "null", text ? len : 4);
    free(text);
}

// True when any member name starts with prefix; a null or non-object e gives false.
bool has_prefix(const json_tok_t *e, std::string_view prefix) {
    bool found = false;
    each_member(e, [&](std::string_view n, const json_tok_t *) { found = found || n.starts_with(prefix); });
    return found;
}

// Members "<prefix>" + x written as x; "drv_" passes over the node's "drv_node_" members.
void stripped(jstr_t *js, const json_tok_t *e, std::string_view prefix) {
    // For example, with prefix "drv_", "drv_addr" is written as "addr" and "drv_node_addr" is
    // skipped; with prefix "drv_node_" the same member is written as "addr".
    each_member(e, [&](std::string_view n, const json_tok_t *v) {
        if (!n.starts_with(prefix) || (prefix == "drv_" && n.starts_with("drv_node_"))) return;
        tree_add_token(js, n.substr(prefix.size()), v);
    });
}

// "service_local_" or "service_remote_" members as one "@" + s object per service s.
void service_groups(jstr_t *js, const json_tok_t *e, std::string_view prefix) {
    // Groups keep the order in which their service first appears, found by a linear search, so the
    // output follows the file's order; the views point into the entry's token text.
    struct group_t {
        std::string_view service;
        std::vector<std::pair<std::string_view, const json_tok_t *>> members;
    };
    std::vector<group_t> groups;
    each_member(e, [&](std::string_view n, const json_tok_t *v) {
        if (!n.starts_with(prefix)) return;
        std::string_view rest = n.substr(prefix.size());
        // For example, "service_local_mqtt__topic" gives service "mqtt" and member "topic";
        // "service_local_mqtt" without "__" still creates the group, so an empty "@mqtt":{} is
        // written.
        size_t cut = rest.find("__");
        std::string_view s = rest.substr(0, cut), x = cut == rest.npos ? "" : rest.substr(cut + 2);
        auto g = std::find_if(groups.begin(), groups.end(), [&](const group_t &g) { return g.service == s; });
        if (g == groups.end()) g = groups.insert(groups.end(), {s, {}});
        if (!x.empty()) g->members.emplace_back(x, v);
    });
    for (const group_t &g : groups) {
        key(js, "@" + std::string(g.service));
        jstr_opn_obj(js);
        for (const auto &[x, v] : g.members) tree_add_token(js, x, v);
        jstr_cls_obj(js);
    }
}

// A non-null "drv_meter" makes any driver non-physical; otherwise only the names in PHYSICAL
// count.
bool is_physical(std::string_view d, const json_tok_t *e) {
    const json_tok_t *meter = json_param_tok(e, "drv_meter");
    if (meter && !json_is_null(meter)) return false;
    return std::find(std::begin(PHYSICAL), std::end(PHYSICAL), d) != std::end(PHYSICAL);
}

// e: the entry, none when it is not an object.
void server_row(jstr_t *js, std::string_view d, const json_tok_t *e) {
    // A null e (a non-object entry) still gets the row, but no service groups.
    bool obj = e != nullptr;
    std::string_view gateway = tree_str(e, "gateway");
    // An empty "gateway" or BUILD_LOCAL means local; a local gateway name is then left out of the
    // row, while a remote one is copied.
    bool local = gateway.empty() || gateway == BUILD_LOCAL;
    key(js, "@server");
    jstr_opn_obj(js);
    // 1 only for "drv_alert", 0 for every other driver.
    jstr_ukey_int(js, "alarm", -1, d == "drv_alert");
    each_member(e, [&](std::string_view n, const json_tok_t *v) {
        // "extra_server_" is 13 characters, so "extra_server_tags" is written as "tags"; other
        // extra_, service_ and drv_ members and "name" are not copied.
        if (n.starts_with("extra_server_")) tree_add_token(js, n.substr(13), v);
        else if (!n.starts_with("service_") && !n.starts_with("extra_") && !n.starts_with("drv_") && n != "name" &&
                 !(n == "gateway" && local))
            tree_add_token(js, n, v);
    });
    if (is_physical(d, e)) jstr_ukey_int(js, "physical", -1, 1);
    key(js, "driver");
    jstr_opn_obj(js);
    jstr_ukey_ustr(js, "name", -1, d.data(), int64_t(d.size()));
    stripped(js, e, "drv_");
    // The "node" object appears only when the entry has some "drv_node_" member.
    if (has_prefix(e, "drv_node_")) {
        key(js, "node");
        jstr_opn_obj(js);
        stripped(js, e, "drv_node_");
        jstr_cls_obj(js);
    }
    jstr_cls_obj(js);
    // A fixed text whose %...% names match the keys write_node gives each node: name, gateway,
    // zorv_path, tags and @zorv_params.
    jstr_raw(js,
             "\"node\":{\"name\":\"%name%\",\"gateway\":\"%gateway%\",\"path\":\"%zorv_path%\",\"tags\":\"%tags%\","
             "\"params\":\"%@zorv_params%\"}",
             -1);
    // On a local gateway the local groups go straight into the row and the remote ones under
    // "remote"; on a remote gateway this is reversed, with the local groups under "local".
    if (obj && local) {
        service_groups(js, e, "service_local_");
        if (has_prefix(e, "service_remote_")) {
            key(js, "remote");
            jstr_opn_obj(js);
            service_groups(js, e, "service_remote_");
            jstr_cls_obj(js);
        }
    } else if (obj) {
        key(js, "local");
        jstr_opn_obj(js);
        service_groups(js, e, "service_local_");
        jstr_cls_obj(js);
        service_groups(js, e, "service_remote_");
    }
    jstr_cls_obj(js);
}

// One variable definition template of driver d from an entry of "_drivers".
void var_template(jstr_t *js, std::string_view d, const json_tok_t *entry) {
    // A non-object entry is treated as having no members, so its template holds only the driver
    // name and empty objects.
    const json_tok_t *e = entry->type == JSON_OBJECT ? entry : nullptr;
    jstr_opn_obj(js);
    // Only members with none of the three prefixes go on the template's top level; the prefixed
    // ones are sorted into driver, node and service objects below.
    each_member(e, [&](std::string_view n, const json_tok_t *v) {
        if (!n.starts_with("drv_") && !n.starts_with("extra_") && !n.starts_with("service_")) tree_add_token(js, n, v);
    });
    key(js, "driver");
    jstr_opn_obj(js);
    jstr_ukey_ustr(js, "name", -1, d.data(), int64_t(d.size()));
    // An alert's "extra_server_tags" also becomes the driver's "tags"; other drivers ignore it
    // here.
    if (const json_tok_t *tags = json_param_tok(e, "extra_server_tags"); tags && d == "drv_alert")
        tree_add_token(js, "tags", tags);
    stripped(js, e, "drv_");
    key(js, "node");
    jstr_opn_obj(js);
    stripped(js, e, "drv_node_");
    jstr_cls_obj(js);
    jstr_cls_obj(js);
    if (has_prefix(e, "service_remote_")) {
        key(js, "remote");
        jstr_opn_obj(js);
        service_groups(js, e, "service_remote_");
        jstr_cls_obj(js);
    }
    // "local" holds the local service groups, then the "@server" row, then "@trends" when the
    // entry's "trend" is true.
    key(js, "local");
    jstr_opn_obj(js);
    service_groups(js, e, "service_local_");
    server_row(js, d, e);
    if (json_param_bool(e, "trend")) jstr_raw(js, "\"@trends\":{}", -1);
    jstr_cls_obj(js);
    jstr_cls_obj(js);
}

// Nothing, as null, [] for "_drivers" and {} for a driver's list are (tools that write an empty
// map and an empty list alike).
bool none(const json_tok_t *t, int empty) { return json_is_null(t) || (t->type == empty && !t->size); }

// A "_drivers" that is not an object of arrays made no variable of what it held, and the build
// went on without a word.
uint32_t write_vars(build_t *b, jstr_t *js, const json_tok_t *drivers, const std::string &file) {
    // The number of templates written, which tree_write_proto logs.
    uint32_t count = 0;
    key(js, "vars");
    jstr_opn_arr(js);
    // A missing "_drivers", null or [] gives no error and no variables; each_member ignores any
    // non-object.
    if (drivers && drivers->type != JSON_OBJECT && !none(drivers, JSON_ARRAY))
        build_error(b, "|||- error: %s: \"_drivers\" is not an object of drivers", file.c_str());
    each_member(drivers, [&](std::string_view d, const json_tok_t *list) {
        // A driver whose list is null or {} is skipped without error; any other non-array fails
        // the build and writes nothing for that driver.
        if (list->type != JSON_ARRAY) {
            if (none(list, JSON_OBJECT)) return;
            build_error(b, "|||- error: %s: \"_drivers\" member \"%.*s\" is not an array of variables", file.c_str(),
                        int(d.size()), d.data());
            return;
        }
        const json_tok_t *e = list + 1;
        for (int i = 0; i < list->size; i++, e += json_span(e)) {
            // Only an object entry whose "extra_server_active" is exactly false is skipped; a
            // missing flag, any other value, and non-object entries all give a template.
            if (e->type == JSON_OBJECT && json_is_false(json_param_tok(e, "extra_server_active"))) continue;
            var_template(js, d, e);
            count++;
        }
    });
    jstr_cls_arr(js);
    return count;
}

// A script with its start lines ("period=", "cron=", "trigger=", "timeout=") in front.
void write_scripts(jstr_t *js, const json_tok_t *scripts) {
    // The caller passes only a non-empty array.
    key(js, "scripts");
    jstr_opn_arr(js);
    const json_tok_t *s = scripts + 1;
    for (int i = 0; i < scripts->size; i++, s += json_span(s)) {
        const json_tok_t *defaults = json_param_tok(s, "_defaults");
        // Skipped: a non-object script, one without "_defaults", and one whose "inactive" is true.
        if (s->type != JSON_OBJECT || !defaults || json_param_bool(s, "inactive")) continue;
        // The script's own value wins unless it is null; then "_defaults" is used; a null there
        // counts as absent.
        auto pick = [&](const char *name) -> const json_tok_t * {
            const json_tok_t *t = json_param_tok(s, name);
            t = t && !json_is_null(t) ? t : json_param_tok(defaults, name);
            return t && !json_is_null(t) ? t : nullptr;
        };
        const json_tok_t *start = pick("start");
        std::string_view how = start ? tree_text(start) : "";
        std::string text;
        auto line = [&](const char *name, bool quoted) {
            const json_tok_t *v = pick(name);
            if (!v) return;
            std::string_view q = quoted ? "\"" : "";
            text.append(name).append("=").append(q).append(tree_text(v)).append(q).append(";\n");
        };
        // Only these three starts give a line; period stays bare and the others are quoted, e.g.
        // period 60 gives "period=60;" and cron "0 * * * *" gives "cron="0 * * * *";".
        if (how == "period" || how == "cron" || how == "trigger") line(std::string(how).c_str(), how != "period");
        line("timeout", false);
        // The blank line separating start lines from the script appears only when some line was
        // written.
        if (!text.empty()) text += "\n";
        // A missing or non-string "content" gives an empty body, but the script is still written.
        text += tree_str(s, "content");
        jstr_ustr(js, text.data(), int64_t(text.size()));
    }
    jstr_cls_arr(js);
}

}  // namespace

// For example, "../../data/projects/a.project/nodes" gives "a.project/nodes"; the '/' check keeps
// a sibling such as "projects2/x" whole, and paths outside the root are returned unchanged.
std::string tree_rel(const std::string &path) {
    std::string_view root(build_param_projects_dir ? build_param_projects_dir : "");
    std::string_view p(path);
    if (!root.empty() && p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/')
        p.remove_prefix(root.size() + 1);
    return std::string(p);
}

tree_json_t tree_read(build_t *b, const std::string &dir, const char *name) {
    tree_json_t out;
    std::string path = dir + "/" + name;
    // The tree is written by others: a link could hand any file of the device to the build,
    // and a FIFO or a device would block it; a typo must not reach a table as a plausible
    // value. A missing file is no content; any other file that gives none fails the build.
    json_err_t err;
    out.root = json_open_strict_ex(path.c_str(), FILE_OPEN_NOFOLLOW, &err);
    if (out.root) {
        // A repeated name is reported with the file's own text, then the tree is freed and marked
        // failed, so callers such as write_node do not report it a second time.
        if (json_repeated_name(out.root)) {
            char *written = file_read(path.c_str(), nullptr);  // the parse unescaped its strings in place
            tree_repeated_name(b, tree_rel(path), out.root, "|||- ", written);
            free(written);
            json_free(out.root);
            out.root = nullptr;
            out.failed = true;
        }
        return out;
    }
    // Only a file that does not exist stays silent: root null and failed false.
    if (err.code == JSON_ERR_FILE && err.file_code == FILE_ERR_OPEN && err.sys_errno == ENOENT) return out;
    char why[160];
    build_error(b, "|||- error: %s: %s", tree_rel(path).c_str(), json_err_text(&err, why, sizeof why));
    out.failed = true;
    return out;
}

bool tree_repeated_name(build_t *b, const std::string &file, const json_tok_t *root, const char *indent,
                        const char *written) {
    const json_tok_t *name = json_repeated_name(root);
    // No repeated name: nothing is reported and false is returned.
    if (!name) return false;
    // The place in the text as written: an escape such as "\n" in an earlier string is a line
    // end in the parse's own text.
    const char *at =
        written && strnlen(written, size_t(name->start)) >= size_t(name->start) ? written : root->ctx->text;
    json_err_t where;
    json_err_where(&where, at, name->start - 1);  // at its opening quote
    std::string_view text = tree_text(name);
    build_error(b, "%serror: %s: line %d, column %d: repeated name \"%.*s\"", indent, file.c_str(), int(where.line),
                int(where.column), int(text.size()), text.data());
    return true;
}

// A view into the parse's text, valid only while that parse lives; for string tokens it is the
// content inside the quotes.
std::string_view tree_text(const json_tok_t *t) { return {t->ctx->text + t->start, size_t(t->end - t->start)}; }

// Empty for a missing member, a non-string member or a null obj.
std::string_view tree_str(const json_tok_t *obj, const char *name) {
    const json_tok_t *t = json_param_tok(obj, name);
    return t && t->type == JSON_STRING ? tree_text(t) : std::string_view();
}

// Strings stay strings and true and false become 1 and 0; numbers, null, objects and arrays are
// written as JSON.
void tree_add_token(jstr_t *js, std::string_view name, const json_tok_t *tok) {
    key(js, name);
    if (tok->type == JSON_STRING) jstr_ustr(js, tree_text(tok).data(), int64_t(tok->end - tok->start));
    else if (json_is_true(tok))
        jstr_raw(js, "1", 1);
    else if (json_is_false(tok))
        jstr_raw(js, "0", 1);
    else
        raw_json(js, tok);
}

bool tree_add_typed(jstr_t *js, std::string_view name, const json_tok_t *value, std::string_view type) {
    key(js, name);
    // A missing or null value is written as null and counts as accepted.
    if (!value || json_is_null(value)) {
        jstr_raw(js, "null", 4);
        return true;
    }
    // Token types not above JSON_ARRAY get no text, so a number parameter given one is refused,
    // and a checkbox one is on only when json_is_true says so.
    std::string text(value->type <= JSON_ARRAY ? std::string_view("") : tree_text(value));
    if (type == "number") {
        char *end = nullptr;
        // The whole text must parse, so "12.5" and the string "3" pass, while "12abc", "inf" and
        // "nan" write null and return false.
        double v = text.empty() ? NAN : strtod(text.c_str(), &end);
        if (!std::isfinite(v) || !end || *end) {
            jstr_raw(js, "null", 4);
            return false;
        }
        jstr_dbl(js, v);
    } else if (type == "checkbox") {
        // On for true, the text "true" or a non-zero number, so "0" is off and 2 is on; a checkbox
        // is never refused.
        bool on = json_is_true(value) || text == "true" || (json_can_num(value) && strtod(text.c_str(), nullptr));
        jstr_raw(js, on ? "1" : "0", 1);
    } else if (value->type == JSON_STRING || value->type == JSON_PRIMITIVE) {
        jstr_ustr(js, text.data(), int64_t(text.size()));
    } else {
        int len = 0;
        char *json = json_stringify(value, &len);
        jstr_ustr(js, json, len);
        free(json);
    }
    return true;
}

// Called only after tree_add_typed refuses a value, which happens only for "number" parameters.
void tree_typed_error(build_t *b, const std::string &file, std::string_view name, const json_tok_t *value) {
    int len = 0;
    char *json = json_stringify(value, &len);
    build_error(b, "|||- error: %s: parameter %.*s: %.*s is not a number", file.c_str(), int(name.size()), name.data(),
                len, json ? json : "");
    free(json);
}

void tree_write_proto(build_t *b, jstr_t *js, const std::string &name, const json_tok_t *content,
                      const std::string &file) {
    // The prototype's member holds each parameter's default, then "vars", then "scripts" only when
    // that array is non-empty.
    key(js, name);
    jstr_opn_obj(js);
    tree_each_param(content, [&](std::string_view n, std::string_view type, const json_tok_t *def) {
        if (!tree_add_typed(js, n, def, type)) tree_typed_error(b, file, n, def);
    });
    const json_tok_t *params = json_param_tok(content, "params");
    build_log("|||- %u parameters", params && params->type == JSON_ARRAY ? uint32_t(params->size) : 0u);
    build_log("|||- %u vars", write_vars(b, js, json_param_tok(content, "_drivers"), file));
    if (const json_tok_t *s = json_param_tok(content, "scripts"); s && s->type == JSON_ARRAY && s->size)
        write_scripts(js, s);
    jstr_cls_obj(js);
}
