// Requests: getters, "@FILE:" indirection and setters on the main lines.
#include "base/cfg.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/str_util.h"

struct cfg_owned_s {
    std::vector<char *> texts;
    std::vector<std::string> bad;    // see cfg_bad
    std::vector<std::string> notes;  // see cfg_note
    const char *from = nullptr;      // file of the value the last request returned, none for a program default
};

namespace {

thread_local int file_depth;                         // "@FILE:" nesting of the current request
thread_local const char *chain[CFG_FILE_DEPTH + 1];  // main paths of the files open down to file_depth

// Why the file at path may not be opened as the next "@FILE:" of the chain (it is one of the
// chain's files, or the chain is full), in why; none when it may. chain[0] is the outermost file.
const char *refused_in_chain(cfg_t *cfg, const char *path, char *why, size_t size) {
    if (!file_depth) chain[0] = cfg->path;
    if (file_depth >= CFG_FILE_DEPTH) {
        snprintf(why, size, "@FILE: nested deeper than %d files", CFG_FILE_DEPTH);
        return why;
    }
    struct stat st;
    if (stat(path, &st)) return nullptr;  // a missing file gives the default
    for (int i = 0; i <= file_depth; i++) {
        struct stat seen;
        if (!stat(chain[i], &seen) && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) {
            snprintf(why, size, "@FILE: refers back to %s", chain[i]);
            return why;
        }
    }
    return nullptr;
}

cfg_owned_s *owned(cfg_t *cfg) {
    if (!cfg->owned) cfg->owned = new cfg_owned_s;
    return cfg->owned;
}

const char *own(cfg_t *cfg, char *text) {
    if (!text) return nullptr;
    owned(cfg)->texts.push_back(text);
    return text;
}

// Records a key the program must not run on; a key asked twice is recorded once.
void record(cfg_t *cfg, const std::string &line) {
    std::vector<std::string> &list = owned(cfg)->bad;
    if (std::find(list.begin(), list.end(), line) == list.end()) list.push_back(line);
}

void bad(cfg_t *cfg, const char *from, const char *key, const char *text, const std::string &why) {
    record(cfg, std::string(from ? from : "default") + ": " + key + "=" + text + ": " + why);
}

// "@FILE:" file[:key[:default]] - another program's setting; the key defaults to ours.
const char *indirect(cfg_t *cfg, const char *key, std::string_view spec) {
    size_t c1 = spec.find(':');
    std::string file(spec.substr(0, c1)), other_key(key), def;
    bool has_def = false;
    if (c1 != std::string_view::npos) {
        size_t c2 = spec.find(':', c1 + 1);
        other_key = spec.substr(c1 + 1, c2 == std::string_view::npos ? c2 : c2 - c1 - 1);
        if (c2 != std::string_view::npos) def = spec.substr(c2 + 1), has_def = true;
    }
    const char *from = owned(cfg)->from;
    std::string text = std::string("@FILE:") += spec;
    // file_here's rule: absolute as written, anything else ("./" and "../" too) from the
    // executable's directory, whatever the working directory is.
    const char *where = file.empty() ? nullptr : file[0] == '/' ? file.c_str() : file_here(file.c_str());
    cfg_t *other = where ? cfg_open(where, nullptr) : nullptr;
    if (!other) return has_def ? own(cfg, strdup(def.c_str())) : nullptr;
    // A file that is there but cannot be read is no missing file: its default would stand in
    // for a value the operator wrote; nor is a file that leads back into the chain.
    char why[FILE_PATH_MAX + 64];
    if (refused_in_chain(cfg, other->path, why, sizeof why) || cfg_error(other, why, sizeof why)) {
        bad(cfg, from, key, text.c_str(), why);
        cfg_free(other);
        owned(cfg)->from = from;
        return has_def ? own(cfg, strdup(def.c_str())) : nullptr;
    }
    if (!file_pathexists(other->path)) {
        // Not there (yet): the default stands, said once, since a path meant from elsewhere
        // (another directory, an older rule) would otherwise change a setting without a word.
        std::vector<std::string> &notes = owned(cfg)->notes;
        std::string line = std::string(from ? from : "default") + ": " + key + "=" + text + ": no file " + other->path +
                           (has_def ? ": its default " + def + " counts" : "");
        if (std::find(notes.begin(), notes.end(), line) == notes.end()) notes.push_back(line);
    }
    file_depth++;
    chain[file_depth] = other->path;
    const char *v = cfg_str(other, other_key.c_str(), has_def ? def.c_str() : nullptr);
    char *out = v ? strdup(v) : nullptr;
    if (v && other->owned && other->owned->from) from = own(cfg, strdup(other->owned->from));
    if (other->owned)
        for (const std::string &b : other->owned->bad) record(cfg, b);
    cfg_free(other);
    file_depth--;
    owned(cfg)->from = from;
    return own(cfg, out);
}

// After the number: the end of the text, or blanks only.
bool whole(const char *v, const char *end) {
    if (end == v) return false;
    while (*end == ' ' || *end == '\t') end++;
    return !*end;
}

bool blank(const char *v) {
    while (*v == ' ' || *v == '\t') v++;
    return !*v;
}

// The effective text read strictly by parse (false: not a number of the type or range); an
// empty text is 0. A bad text is recorded and gives the program default.
template <class T, class F>
T number(cfg_t *cfg, const char *key, const char *fmt, T def, const char *expected, F parse) {
    char buf[64];
    snprintf(buf, sizeof buf, fmt, def);
    const char *v = cfg_str(cfg, key, buf);
    T out;
    if (parse(!v || blank(v) ? "0" : v, &out)) return out;  // 0 may still be out of a range
    bad(cfg, cfg->owned ? cfg->owned->from : nullptr, key, v ? v : "", expected);
    return def;
}

bool read_int(const char *v, int64_t *out) {
    char *end;
    errno = 0;
    *out = strtoll(v, &end, 10);
    return errno != ERANGE && whole(v, end);
}

}  // namespace

void cfg_free(cfg_t *cfg) {
    if (!cfg) return;
    if (cfg->locked) cfg_unlock(cfg);
    for (cfg_list_t *list : {cfg->lines, cfg->def_lines, cfg->made, cfg->parked}) cfg_list_free(list);
    if (cfg->owned)
        for (char *text : cfg->owned->texts) free(text);
    delete cfg->owned;
    free(cfg->path);
    free(cfg->def_path);
    free(cfg->lock_path);
    free(cfg);
}

const char *cfg_group_str(cfg_t *cfg, const char *group, const char *key, const char *def) {
    if (!cfg || !key) return nullptr;
    const cfg_line_t *d = cfg_get_line(cfg->def_lines, group, key);
    const cfg_line_t *m = cfg_get_line(cfg->lines, group, key);
    const char *dv = d && !d->commented ? d->value : nullptr;
    const char *mv = m && !m->commented ? m->value : nullptr;
    // A repeated request keeps the place and the default of the first one.
    cfg_line_t *line = cfg_get_line(cfg->made, group, key);
    if (!line) line = cfg_list_add(cfg->made, group, key, def, CFG_KEY, !def && !dv && !mv);
    line->def = dv ? dv : line->value;
    line->eff = mv ? mv : line->def;
    owned(cfg)->from = mv ? cfg->path : dv ? cfg->def_path : nullptr;
    // A NUL byte ends the kept text early: the rest of what the operator wrote would be lost.
    if (const cfg_line_t *used = mv ? m : dv ? d : nullptr; used && used->nul) {
        bad(cfg, owned(cfg)->from, key, used->value, "contains a NUL byte");
        owned(cfg)->from = nullptr;
        return line->value;
    }
    if (line->commented) {
        line->def_cval = d && d->commented ? d->value : nullptr;
        line->main_cval = m && m->commented ? m->value : line->def_cval;
    }
    // The made line keeps the "@FILE:" text, so the indirection survives rewrites.
    if (line->eff && !strncmp(line->eff, "@FILE:", 6)) return indirect(cfg, key, line->eff + 6);
    return line->eff;
}

const char *cfg_str(cfg_t *cfg, const char *key, const char *def) { return cfg_group_str(cfg, nullptr, key, def); }

const char *cfg_str_freedef(cfg_t *cfg, const char *key, char *def) {
    const char *v = cfg_str(cfg, key, def);  // the made line holds its own copy of def
    free(def);
    return v;
}

int64_t cfg_int(cfg_t *cfg, const char *key, int64_t def) {
    return number(cfg, key, "%jd", (intmax_t)def, "not a whole number", read_int);
}

int64_t cfg_int_in(cfg_t *cfg, const char *key, int64_t def, int64_t lo, int64_t hi) {
    char expected[80];
    snprintf(expected, sizeof expected, "not a whole number from %jd to %jd", (intmax_t)lo, (intmax_t)hi);
    return number(cfg, key, "%jd", (intmax_t)def, expected, [lo, hi](const char *v, intmax_t *out) {
        int64_t n;
        return read_int(v, &n) && n >= lo && n <= hi && (*out = n, true);
    });
}

int cfg_flag(cfg_t *cfg, const char *key, int def) { return cfg_int(cfg, key, def) != 0; }

uint64_t cfg_uint(cfg_t *cfg, const char *key, uint64_t def) {
    return number(cfg, key, "%ju", (uintmax_t)def, "not a whole number from 0 to 18446744073709551615",
                  [](const char *v, uintmax_t *out) {
                      char *end;
                      errno = 0;
                      *out = strtoull(v, &end, 10);
                      // strtoull would read "-1" as the largest number.
                      return !strchr(v, '-') && errno != ERANGE && whole(v, end);
                  });
}

double cfg_dbl(cfg_t *cfg, const char *key, double def) {
    return number(cfg, key, "%.16g", def, "not a finite decimal number", [](const char *v, double *out) {
        char *end;
        *out = strtod(v, &end);
        // strtod also reads hexadecimal, "inf" and "nan".
        return isfinite(*out) && !strpbrk(v, "xX") && whole(v, end);
    });
}

void cfg_note_faults(cfg_t *cfg, const cfg_list_t *list, const char *path) {
    cfg_fault_t f;
    for (int i = 0; cfg_list_fault(list, i, &f); i++) {
        std::string at = std::string(path) + ": line " + std::to_string(f.number) + ": ";
        if (f.kind == CFG_FAULT_NUL) {
            record(cfg, at + "contains a NUL byte");
            continue;
        }
        if (f.kind == CFG_FAULT_NO_KEY) {
            owned(cfg)->notes.push_back(at + "no key before \"=\", not used");
            continue;
        }
        if (f.kind == CFG_FAULT_UNPARSED) {
            owned(cfg)->notes.push_back(at + "neither a key with \"=\", a comment nor a [group] header, not used");
            continue;
        }
        std::string counts = "line " + std::to_string(f.first->number) + " counts";
        if (f.first->commented) counts += " (commented: the key takes its default)";
        owned(cfg)->notes.push_back(at + f.first->key + " given again, not used: " + counts);
    }
}

void cfg_note_unknown(cfg_t *cfg) {
    if (!cfg) return;
    auto named = [](const cfg_line_t *l) { return l->key + (l->group ? std::string(" in [") + l->group + "]" : ""); };
    for (int i = 0, n = cfg_list_count(cfg->lines); i < n; i++) {
        const cfg_line_t *l = cfg_list_get(cfg->lines, i);
        // Comments, blank lines, headers and commented keys set nothing; lines the program set are its own.
        if (l->kind != CFG_KEY || l->commented || !l->number || cfg_get_line(cfg->made, l->group, l->key)) continue;
        // A key an earlier build wrote back with its default, which its config.default still gives.
        const cfg_line_t *d = cfg_get_line(cfg->def_lines, l->group, l->key);
        if (d && !d->commented && d->value && l->value && !strcmp(d->value, l->value)) continue;
        const cfg_line_t *near = nullptr;
        size_t near_d = SIZE_MAX;
        for (int j = 0, m = cfg_list_count(cfg->made); j < m; j++) {
            const cfg_line_t *k = cfg_list_get(cfg->made, j);
            if (size_t dist; k->kind == CFG_KEY && (dist = str_distance(l->key, k->key)) < near_d)
                near_d = dist, near = k;
        }
        // A key that far is no hint: most of its letters would have to change.
        if (near_d > std::max<size_t>(2, strlen(l->key) / 2)) near = nullptr;
        std::string line = std::string(cfg->path) + ": line " + std::to_string(l->number) + ": unknown key " +
                           named(l) + ", not used" + (near ? " (nearest known: " + named(near) + ")" : "");
        std::vector<std::string> &notes = owned(cfg)->notes;
        if (std::find(notes.begin(), notes.end(), line) == notes.end()) notes.push_back(line);
    }
}

const char *cfg_note(const cfg_t *cfg, int index) {
    if (!cfg || !cfg->owned || index < 0 || index >= (int)cfg->owned->notes.size()) return nullptr;
    return cfg->owned->notes[(size_t)index].c_str();
}

const char *cfg_bad(const cfg_t *cfg, int index) {
    if (!cfg || !cfg->owned || index < 0 || index >= (int)cfg->owned->bad.size()) return nullptr;
    return cfg->owned->bad[(size_t)index].c_str();
}

const char *cfg_str_valid(cfg_t *cfg, const char *key, const char *def, bool (*valid)(const char *text),
                          const char *expected) {
    const char *v = cfg_str(cfg, key, def);
    if (!v || valid(v)) return v;
    bad(cfg, cfg->owned ? cfg->owned->from : nullptr, key, v, expected);
    return def;
}

const char *cfg_path(cfg_t *cfg, const char *key, const char *def) {
    const char *v = cfg_str(cfg, key, def);
    if (!v || v[0] == '/' || strstr(v, "://")) return v;
    const char *here = file_here(v);
    return here ? own(cfg, strdup(here)) : nullptr;
}

void cfg_line(cfg_t *cfg, const char *raw) {
    if (cfg) cfg_list_parse_line(cfg->made, raw);
}

int cfg_exist(cfg_t *cfg, const char *key) { return cfg && cfg_get_line(cfg->lines, nullptr, key) ? 1 : 0; }

int cfg_count(cfg_t *cfg) { return cfg ? cfg_list_count(cfg->lines) : 0; }

const char *cfg_set_group_str(cfg_t *cfg, const char *group, const char *key, const char *value) {
    if (!cfg || !key) return nullptr;
    if (!cfg->lines) cfg->lines = cfg_list_new();
    cfg_line_t *line = cfg_get_line(cfg->lines, group, key);
    if (!line) return cfg_list_add(cfg->lines, group, key, value, CFG_KEY, !value)->value;
    if (value) {
        own(cfg, line->value);  // made lines may still point at the old value
        line->value = strdup(value);
    }
    line->commented = !value;
    return line->value;
}

const char *cfg_set_str(cfg_t *cfg, const char *key, const char *value) {
    return cfg_set_group_str(cfg, nullptr, key, value);
}

int64_t cfg_set_group_int(cfg_t *cfg, const char *group, const char *key, int64_t value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%jd", (intmax_t)value);
    return cfg_set_group_str(cfg, group, key, buf) ? value : 0;
}

uint64_t cfg_set_group_uint(cfg_t *cfg, const char *group, const char *key, uint64_t value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ju", (uintmax_t)value);
    return cfg_set_group_str(cfg, group, key, buf) ? value : 0;
}

int64_t cfg_set_int(cfg_t *cfg, const char *key, int64_t value) { return cfg_set_group_int(cfg, nullptr, key, value); }

uint64_t cfg_set_uint(cfg_t *cfg, const char *key, uint64_t value) {
    return cfg_set_group_uint(cfg, nullptr, key, value);
}
