// JSON views of configuration files for the web pages.
#include "base/cfg.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Key lines with a value, commented or not; with groups, each group's keys in its own object.
void write_lines(jstr_t *js, const cfg_list_t *list, bool groups) {
    // Writes exactly one JSON object; a null list, as cfg_list_read gives for an empty or
    // unreadable file, counts 0 lines and yields {}.
    jstr_opn_obj(js);
    const char *open_group = nullptr;
    for (int i = 0, n = cfg_list_count(list); i < n; i++) {
        const cfg_line_t *l = cfg_list_get(list, i);
        // Blank lines, comments, headers and keys without a value are skipped; a commented key
        // with a value is still written.
        if (l->kind != CFG_KEY || !l->value) continue;
        // Only a change of group opens a new object, so consecutive keys of one group share it;
        // without groups open_group stays null and every key lands in the outer object.
        if (groups && !cfg_same_group(open_group, l->group)) {
            if (open_group) jstr_cls_obj(js);
            open_group = l->group;
            // A key with no group after a grouped one goes to the outer object.
            if (open_group) {
                jstr_ukey(js, open_group, 0);
                jstr_opn_obj(js);
            }
        }
        jstr_ukey_ustr(js, l->key, 0, l->value, 0);
    }
    if (open_group) jstr_cls_obj(js);
    jstr_cls_obj(js);
}

void write_file(const char *path, jstr_t *js, bool groups) {
    cfg_list_t *list = cfg_list_read(path, 1);
    write_lines(js, list, groups);
    cfg_list_free(list);
}

bool is_dir(const char *dir, const dirent *e) {
    // Only when the file system reports DT_UNKNOWN is stat asked, and stat follows links, so a
    // link to a directory counts there but not where d_type says DT_LNK.
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
    struct stat st;
    std::string path = std::string(dir) + "/" + e->d_name;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

char *cfg_get_json(cfg_t *cfg) {
    jstr_t js;
    jstr_init(&js, 256);
    jstr_opn_obj(&js);
    if (cfg && cfg->lines) {
        jstr_ukey(&js, "current", 0);
        write_lines(&js, cfg->lines, true);
    }
    if (cfg && cfg->def_lines) {
        jstr_ukey(&js, "default", 0);
        write_lines(&js, cfg->def_lines, true);
    }
    jstr_cls_obj(&js);
    return js.buf;  // the text is the caller's now
}

void cfg_get_config_json(const char *path, jstr_t *js) { write_file(path, js, false); }

void cfg_get_schema_json(const char *path, jstr_t *js) { write_file(path, js, true); }

void cfg_get_configs_json(const char *dir, const char *entry, const char *data_name, const char *schema_name,
                          jstr_t *js) {
    std::vector<std::string> names;
    // A null dir opens nothing and gives {}, which also keeps the path building below from using a
    // null pointer.
    if (DIR *d = dir ? opendir(dir) : nullptr) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.' && (!entry || !strcmp(entry, e->d_name)) && is_dir(dir, e))
                names.emplace_back(e->d_name);
        closedir(d);
    }
    // Sorted, as readdir's order is unspecified, so the keys come out in a fixed order.
    std::sort(names.begin(), names.end());
    jstr_opn_obj(js);
    for (const std::string &name : names) {
        std::string base = std::string(dir) + "/" + name + "/";
        jstr_ukey(js, name.c_str(), (int64_t)name.size());
        jstr_opn_obj(js);
        jstr_ukey(js, "schema", 0);
        cfg_get_schema_json((base + (schema_name ? schema_name : "")).c_str(), js);
        jstr_ukey(js, "data", 0);
        cfg_get_schema_json((base + (data_name ? data_name : "")).c_str(), js);
        jstr_cls_obj(js);
    }
    jstr_cls_obj(js);
}
