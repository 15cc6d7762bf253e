// The project tree compiled into one build input {"proto": {..}, "nodes": [..]}: every
// prototype directory becomes a prototype, every node and gateway directory a node that names
// its prototype and gives the values of its parameters. Links are never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/str_util.h"
#include "build.h"
#include "build_tree.h"

const char *build_param_projects_dir = "../../data/projects";

namespace {

struct proto_t {
    std::string key;
    tree_json_t prop, content;
};

struct project_t {
    build_t *b;
    uint32_t id;
    std::string name;  // the directory name
    std::string tags;
    build_map_t<proto_t> protos;     // by path below "prototypes"
    build_map_t<std::string> nodes;  // node name -> its folder, for a second node of the same id
    jstr_t *proto_js, *nodes_js;
};

// A folder whose files' paths would not fit PATH_MAX fails the build; it is not walked.
bool too_long(build_t *b, const std::string &dir) {
    if (dir.size() + sizeof "/@content.json" <= PATH_MAX) return false;
    build_error(b, "|||- error: path longer than %d bytes: %s", PATH_MAX - 1, tree_rel(dir).c_str());
    return true;
}

// Subdirectories in byte order, so a build does not depend on the file system's order. A
// folder that cannot be read fails the build, and so do a link to a folder (never followed,
// it would leave its nodes out without a word) and a folder name that is not UTF-8 (it would
// break the compiled input far from the folder).
std::vector<std::string> subdirs(build_t *b, const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) {
        if (errno != ENOENT) build_error(b, "|||- error: %s: %s", tree_rel(dir).c_str(), strerror(errno));
        return out;
    }
    while (struct dirent *e = readdir(d)) {
        struct stat st, target;
        if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode) && fstatat(dirfd(d), e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode))
            build_error(b, "|||- error: %s/%s: a symbolic link", tree_rel(dir).c_str(), e->d_name);
        else if (S_ISDIR(st.st_mode) && str_utf8_check(e->d_name))
            build_error(b, "|||- error: %s/%s: a folder name that is not UTF-8", tree_rel(dir).c_str(), e->d_name);
        else if (S_ISDIR(st.st_mode))
            out.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string_view ext_of(std::string_view name) {
    size_t dot = name.rfind('.');
    return dot == name.npos ? "" : name.substr(dot + 1);
}

std::string join_tags(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts)
        if (!p.empty()) out.append(out.empty() ? "" : ",").append(p);
    return out;
}

// A gateway's name: six hexadecimal pairs joined by ":" or "-", or twelve digits in a row.
bool is_mac(std::string_view s) {
    auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (s.size() == 12) return std::all_of(s.begin(), s.end(), hex);
    if (s.size() != 17) return false;
    for (size_t i = 0; i < s.size(); i++)
        if (i % 3 == 2 ? s[i] != s[2] || (s[i] != ':' && s[i] != '-') : !hex(s[i])) return false;
    return true;
}

void walk_protos(project_t &p, const std::string &dir, const std::string &rel) {
    for (const std::string &name : subdirs(p.b, dir)) {
        if (build_cancel) return;
        std::string path = dir + "/" + name, r = rel.empty() ? name : rel + "/" + name;
        if (too_long(p.b, path)) continue;
        if (ext_of(name) == "prototype") {
            proto_t proto;
            proto.key = p.name + "/prototypes/" + r;
            std::replace(proto.key.begin(), proto.key.end(), '/', '_');
            proto.prop = tree_read(p.b, path, "@prop.json");
            proto.content = tree_read(p.b, path, "@content.json");
            if (proto.content.root) {
                build_log("||- %.*s", int(name.size() - 10), name.c_str());
                tree_write_proto(p.b, p.proto_js, proto.key, proto.content.root, tree_rel(path) + "/@content.json");
            }
            p.protos.emplace(r, std::move(proto));
        }
        walk_protos(p, path, r);
    }
}

// The node's value of a prototype parameter: "param_" + name, else the plain name.
const json_tok_t *node_value(const json_tok_t *prop, std::string_view name) {
    std::string key = "param_" + std::string(name);
    const json_tok_t *v = json_param_tok(prop, key.c_str());
    return v ? v : json_param_tok(prop, key.c_str() + 6);
}

// An "id" of a project or node: a whole number, as JSON writes it, that fits 32 bits.
bool whole_id(const json_tok_t *prop, uint32_t *id) {
    const json_tok_t *t = json_param_tok(prop, "id");
    std::string_view text = t && t->type == JSON_PRIMITIVE ? tree_text(t) : std::string_view();
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    uint64_t v = std::stoull(std::string(text));
    *id = uint32_t(v);
    return v <= UINT32_MAX;
}

// gw_path: the gateway folder the node is in, or none.
void write_node(project_t &p, const std::string &path, const std::string &rel, const json_tok_t *prop,
                const std::string &tags, const std::string *gw_path, const json_tok_t *gw_prop) {
    build_t *b = p.b;
    build_log("||- %s", rel.c_str());
    std::string_view gateway;
    if (gw_path) {
        gateway = tree_str(gw_prop, "mac");
        if (!is_mac(gateway)) {
            build_error(b, "|||- error: invalid mac: %s/@prop.json", tree_rel(*gw_path).c_str());
            return;
        }
    }
    std::string_view proto_path = tree_str(prop, "prototype");
    if (proto_path.empty()) {
        build_error(b, "|||- error: prototype not defined: %s/@prop.json", tree_rel(path).c_str());
        return;
    }
    auto it = p.protos.find(proto_path);
    if (it == p.protos.end()) {
        build_error(b, "|||- error: prototype not found: %.*s in %s/@prop.json", int(proto_path.size()),
                    proto_path.data(), tree_rel(path).c_str());
        return;
    }
    const proto_t &proto = it->second;
    if (!proto.content.root) {
        if (proto.content.failed) return;  // its error is logged
        build_error(b, "|||- error: prototype %.*s has no @content.json: %s/@prop.json", int(proto_path.size()),
                    proto_path.data(), tree_rel(path).c_str());
        return;
    }
    uint32_t id = 0;
    if (!whole_id(prop, &id)) {
        build_error(b, "|||- error: \"id\" is not a whole number from 0 to %u: %s/@prop.json", UINT32_MAX,
                    tree_rel(path).c_str());
        return;
    }
    jstr_t *js = p.nodes_js;
    char name[32];
    snprintf(name, sizeof name, "P%u_%c%u", p.id, ext_of(rel) == "gateway" ? 'G' : 'N', id);
    // The second node's variables would merge into the first's rows.
    if (auto [it, added] = p.nodes.emplace(name, tree_rel(path)); !added) {
        build_error(b, "|||- error: id %u of %s/@prop.json is also %s's", id, tree_rel(path).c_str(),
                    it->second.c_str());
        return;
    }
    b->node_files.emplace(name, tree_rel(path) + "/@prop.json, prototype " + p.name + "/prototypes/" +
                                    std::string(proto_path) + "/@content.json");
    jstr_opn_obj(js);
    jstr_ukey_ustr(js, "name", -1, name, -1);
    jstr_ukey_ustr(js, "proto", -1, proto.key.data(), int64_t(proto.key.size()));
    jstr_ukey_ustr(js, "gateway", -1, gateway.empty() ? "" : gateway.data(), int64_t(gateway.size()));
    std::string all = join_tags({tags, tree_str(proto.prop.root, "tags")});
    jstr_ukey_ustr(js, "tags", -1, all.empty() ? nullptr : all.c_str(), int64_t(all.size()));
    std::string_view local(build_param_local_dir ? build_param_local_dir : "");
    std::string_view zorv(path);
    if (!local.empty() && zorv.starts_with(local) && zorv.size() > local.size() && zorv[local.size()] == '/')
        zorv.remove_prefix(local.size());
    jstr_ukey_ustr(js, "zorv_path", -1, zorv.data(), int64_t(zorv.size()));
    tree_each_param(proto.content.root, [&](std::string_view n, std::string_view type, const json_tok_t *) {
        const json_tok_t *v = node_value(prop, n);
        if (v && !tree_add_typed(js, n, v, type)) tree_typed_error(p.b, tree_rel(path) + "/@prop.json", n, v);
    });
    jstr_ukey(js, "@zorv_params", -1);
    jstr_opn_obj(js);
    // The same values again: a refused one was reported above, or with its prototype.
    tree_each_param(proto.content.root, [&](std::string_view n, std::string_view type, const json_tok_t *def) {
        const json_tok_t *v = node_value(prop, n);
        (void)tree_add_typed(js, n, v ? v : def, type);
    });
    jstr_cls_obj(js);
    jstr_cls_obj(js);
}

// gw_path: the ".gateway" directory at or above dir, whose "@prop.json" is gw_prop (none when
// missing); none outside a gateway.
void walk_nodes(project_t &p, const std::string &dir, const std::string &rel, const std::string &parent_tags,
                const std::string *gw_path, const json_tok_t *gw_prop) {
    for (const std::string &name : subdirs(p.b, dir)) {
        if (name[0] == '@' || build_cancel) continue;
        std::string path = dir + "/" + name, r = rel.empty() ? name : rel + "/" + name;
        if (too_long(p.b, path)) continue;
        uint32_t errors = p.b->errors;
        tree_json_t prop = tree_read(p.b, path, "@prop.json");
        bool read = p.b->errors == errors;  // else said why, and the node is not guessed at
        if (json_param_bool(prop.root, "inactive")) continue;
        std::string tags =
            join_tags({rel.empty() ? std::string_view(p.tags) : "", parent_tags, tree_str(prop.root, "tags")});
        std::string_view ext = ext_of(name);
        const std::string *gw = ext == "gateway" ? &path : gw_path;
        const json_tok_t *gwp = ext == "gateway" ? prop.root : gw_prop;
        if (read && (ext == "node" || ext == "gateway")) write_node(p, path, r, prop.root, tags, gw, gwp);
        walk_nodes(p, path, r, tags, gw, gwp);
    }
}

// ids: the projects' folders by id, for a second project of the same id.
void parse_project(build_t *b, const std::string &name, const std::string &path, jstr_t *protos, jstr_t *nodes,
                   std::unordered_map<uint32_t, std::string> &ids) {
    uint32_t errors = b->errors;
    tree_json_t prop = tree_read(b, path, "@prop.json");
    if (b->errors != errors) return;  // said why; its nodes would be named after a guessed id
    project_t p{
        b,    uint32_t(json_param_int(prop.root, "id")), name, std::string(tree_str(prop.root, "tags")), {}, {}, protos,
        nodes};
    std::string title = name.substr(0, name.rfind('.'));
    build_log("- %s, id: %u", title.c_str(), p.id);
    if (json_param_bool(prop.root, "inactive")) {
        build_log("|- archive project (ignored)");
        return;
    }
    if (!whole_id(prop.root, &p.id)) {
        build_error(b, "|- error: \"id\" is not a whole number from 0 to %u: %s/@prop.json", UINT32_MAX,
                    tree_rel(path).c_str());
        return;
    }
    // Its nodes' names would be those of the other project's.
    if (auto [it, added] = ids.emplace(p.id, name); !added) {
        build_error(b, "|- error: id %u of %s/@prop.json is also %s's", p.id, name.c_str(), it->second.c_str());
        return;
    }
    build_log("|- parse prototypes");
    walk_protos(p, path + "/prototypes", "");
    build_log("|- parse nodes");
    walk_nodes(p, path + "/nodes", "", "", nullptr, nullptr);
}

}  // namespace

std::string build_projects_input(build_t *b) {
    const char *dir = build_param_projects_dir ? build_param_projects_dir : "";
    if (!file_isdir(dir)) return std::string();
    jstr_t protos, nodes;
    jstr_init(&protos, 4096);
    jstr_init(&nodes, 4096);
    jstr_opn_obj(&protos);
    jstr_opn_arr(&nodes);
    std::unordered_map<uint32_t, std::string> ids;
    for (const std::string &name : subdirs(b, dir)) {
        if (build_cancel) break;
        parse_project(b, name, std::string(dir) + "/" + name, &protos, &nodes, ids);
    }
    jstr_cls_obj(&protos);
    jstr_cls_arr(&nodes);
    std::string out = "{\"proto\":";
    out.append(protos.buf, protos.len).append(",\"nodes\":").append(nodes.buf, nodes.len).append("}");
    jstr_free(&protos);
    jstr_free(&nodes);
    return out;
}

bool build_projects(void) {
    if (build_on_signal) build_on_signal("building_projects_started");
    build_log("building projects started");
    build_t b;
    build_init(&b);
    std::string text = build_projects_input(&b);
    build_log("building projects finished");
    if (build_on_signal) build_on_signal("building_projects_finished");
    bool done = false;
    if (build_cancel) build_log("task cancelled");
    else
        done = build_run(&b, text.data(), int(text.size()), nullptr);
    build_free(&b);
    return done;
}
