// Line lists: parsing a configuration text, placing lines, writing the text back.
#include "base/cfg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file.h"

struct cfg_list_s {
    std::vector<cfg_line_t *> lines;
    // First line of each kind, group and key: lookups and the parser's duplicate rule.
    std::unordered_map<std::string, cfg_line_t *> first;
    std::vector<cfg_fault_t> faults;  // dropped lines of the parsed text, in order
};

namespace {

std::string line_id(uint8_t kind, const char *group, std::string_view key) {
    std::string id(1, (char)kind);
    if (group) id.append(1, '[').append(group);
    id.append(1, '\0').append(key);
    return id;
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

cfg_line_t *find(const cfg_list_t *list, uint8_t kind, const char *group, std::string_view key) {
    if (!list) return nullptr;
    auto it = list->first.find(line_id(kind, group, key));
    return it == list->first.end() ? nullptr : it->second;
}

// One line as the reader sees it (number: its line in the file, 0 for a program's line); it
// belongs to the group of the list's last line.
void parse_line(cfg_list_t *list, std::string_view s, int raw_keys, uint32_t number) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    // A CR, and the byte-order mark of a file an editor saved and cat joined to this one, are
    // blanks before a key, "[" or "#": taken into a key, a rewrite would change what it reads.
    auto lead = [&s] {
        for (size_t was = 0; was != s.size();) {
            was = s.size();
            s.remove_prefix(std::min(s.find_first_not_of(" \t\r"), s.size()));
            if (s.starts_with(BOM)) s.remove_prefix(BOM.size());
        }
    };
    lead();
    uint8_t commented = !s.empty() && s[0] == '#';
    if (commented) {
        s.remove_prefix(1);
        lead();
    }
    const char *group = list->lines.empty() ? nullptr : list->lines.back()->group;
    if (!s.empty() && s[0] == '[') {
        if (s.size() >= 2 && s.back() == ']') {
            std::string g(s.substr(1, s.size() - 2));
            cfg_list_add(list, g.c_str(), nullptr, nullptr, CFG_GROUP, 0);
        } else if (number && !commented) {
            list->faults.push_back({number, CFG_FAULT_UNPARSED, nullptr});
        }
        return;
    }
    size_t eq = s.find('=');
    // A NUL byte where the key would be (a file damaged by a power cut) leaves no key to read.
    if (s.substr(0, eq).find('\0') != std::string_view::npos) {
        list->faults.push_back({number, CFG_FAULT_NUL, nullptr});
        return;
    }
    cfg_line_t *line = nullptr;
    if (eq != std::string_view::npos) {
        std::string_view key = raw_keys ? s.substr(0, eq) : trim(s.substr(0, eq));
        if (number && !commented && trim(key).empty()) {  // no program asks for it: it sets nothing
            list->faults.push_back({number, CFG_FAULT_NO_KEY, nullptr});
            return;
        }
        if (const cfg_line_t *first = find(list, CFG_KEY, group, key)) {  // an earlier line of the key wins
            if (number) list->faults.push_back({number, CFG_FAULT_REPEATED, first});
            return;
        }
        std::string k(key), v(s.substr(eq + 1));
        line = cfg_list_add(list, group, k.c_str(), v.c_str(), CFG_KEY, commented);
        line->nul = s.find('\0') != s.npos;
    } else if (commented) {
        std::string text(trim(s));
        if (!find(list, CFG_COMMENT, group, text))
            line = cfg_list_add(list, group, text.c_str(), nullptr, CFG_COMMENT, 1);
    } else if (s.empty()) {
        line = cfg_list_add(list, group, nullptr, nullptr, CFG_COMMENT, 0);
    } else if (number) {
        // Dropped, as a line that is no key, comment or header is, but said: it is most often
        // a key whose "=" was forgotten.
        list->faults.push_back({number, CFG_FAULT_UNPARSED, nullptr});
    }
    if (line) line->number = number;
}

void line_free(cfg_line_t *line) {
    free(line->group);
    free(line->key);
    free(line->value);
    free(line);
}

}  // namespace

void cfg_list_parse_line(cfg_list_t *list, const char *raw) { parse_line(list, raw ? raw : "", 0, 0); }

cfg_list_t *cfg_list_new(void) { return new cfg_list_t; }

cfg_list_t *cfg_list_parse(const char *text, uint64_t len, int raw_keys) {
    if (!text || !len) return nullptr;
    cfg_list_t *list = cfg_list_new();
    std::string_view all(text, len);
    uint32_t number = 0;
    // A final newline ends the last line; it starts none (the writer ends every file with one).
    for (size_t at = 0; at < all.size();) {
        size_t eol = all.find('\n', at);
        if (eol == std::string_view::npos) eol = all.size();
        parse_line(list, all.substr(at, eol - at), raw_keys, ++number);
        at = eol + 1;
    }
    return list;
}

int cfg_list_fault(const cfg_list_t *list, int index, cfg_fault_t *out) {
    if (!list || index < 0 || size_t(index) >= list->faults.size()) return 0;
    *out = list->faults[size_t(index)];
    return 1;
}

cfg_list_t *cfg_list_read(const char *path, int raw_keys) {
    int64_t len = 0;
    char *text = file_read(path, &len);
    cfg_list_t *list = cfg_list_parse(text, (uint64_t)len, raw_keys);
    free(text);
    return list;
}

void cfg_list_free(cfg_list_t *list) {
    if (!list) return;
    for (cfg_line_t *line : list->lines) line_free(line);
    delete list;
}

cfg_line_t *cfg_list_add(cfg_list_t *list, const char *group, const char *key, const char *value, uint8_t kind,
                         uint8_t commented) {
    auto &lines = list->lines;
    auto at = lines.end();
    if (kind == CFG_KEY && !cfg_same_group(lines.empty() ? nullptr : lines.back()->group, group)) {
        auto last = std::find_if(lines.rbegin(), lines.rend(),
                                 [&](const cfg_line_t *l) { return cfg_same_group(l->group, group); });
        if (last != lines.rend()) at = last.base();
        else if (group)
            cfg_list_add(list, group, nullptr, nullptr, CFG_GROUP, 0), at = lines.end();
        else
            at = lines.begin();  // ungrouped keys stay above the first header
    }
    cfg_line_t *line = (cfg_line_t *)calloc(1, sizeof *line);
    line->group = group ? strdup(group) : nullptr;
    line->key = key ? strdup(key) : nullptr;
    line->value = value ? strdup(value) : nullptr;
    line->eff = line->def = line->main_cval = line->def_cval = line->value;
    line->kind = kind;
    line->commented = commented;
    lines.insert(at, line);
    if (key && kind != CFG_GROUP) list->first.emplace(line_id(kind, group, key), line);
    return line;
}

void cfg_list_park(cfg_list_t *from, cfg_list_t *to) {
    if (!from) return;
    to->lines.insert(to->lines.end(), from->lines.begin(), from->lines.end());
    from->lines.clear();
    from->first.clear();
}

char *cfg_list_text(const cfg_list_t *list, uint64_t *len) {
    *len = 0;
    if (!list || list->lines.empty()) return nullptr;
    std::string text;
    bool written = false;
    for (const cfg_line_t *l : list->lines) {
        bool blank = l->kind == CFG_COMMENT && !l->key;
        if (blank && !written) continue;
        if (written) text += '\n';
        written = true;
        if (l->kind == CFG_GROUP) {
            text.append("[").append(l->group ? l->group : "").append("]");
        } else if (l->kind == CFG_KEY) {
            if (l->commented || !l->value) text += "# ";
            text.append(l->key).append("=").append(l->value ? l->value : "<string>");
        } else if (!blank) {
            text.append("# ").append(l->key);
        }
    }
    // A final newline, so that a line appended with "echo key=value >>" stays a line of its own.
    if (written) text += '\n';
    *len = text.size();
    return strdup(text.c_str());
}

int cfg_same_group(const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); }

int cfg_list_count(const cfg_list_t *list) { return list ? (int)list->lines.size() : 0; }

cfg_line_t *cfg_list_get(const cfg_list_t *list, int index) {
    if (!list || index < 0 || index >= (int)list->lines.size()) return nullptr;
    return list->lines[index];
}

cfg_line_t *cfg_get_line(const cfg_list_t *list, const char *group, const char *key) {
    return key ? find(list, CFG_KEY, group, key) : nullptr;
}

int cfg_get_index(const cfg_list_t *list, const char *group, const char *key) {
    const cfg_line_t *line = cfg_get_line(list, group, key);
    if (!line) return -1;
    return (int)(std::find(list->lines.begin(), list->lines.end(), line) - list->lines.begin());
}

const char *cfg_get_value(const cfg_list_t *list, const char *group, const char *key) {
    const cfg_line_t *line = cfg_get_line(list, group, key);
    return line && !line->commented ? line->value : nullptr;
}

void cfg_debug(const cfg_list_t *list, const char *title) {
    printf("\n\n------------------ cfg vector %s ------------------\n\n", title ? title : "");
    if (!list) return;
    for (const cfg_line_t *l : list->lines)
        printf("%s %u %s \t| %s \t| %s \n", l->commented ? "#" : " ", (unsigned)l->kind, l->group ? l->group : "",
               l->key ? l->key : "", l->value ? l->value : "");
}
