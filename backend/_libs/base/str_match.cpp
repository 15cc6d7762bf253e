// Glob match, template scan, replacement, escapes, colours and edit distance of the str module.
#include "base/str.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Anchored glob with "*" and "?". A "*" facing a literal "*" in the text takes
// exactly that character. Once the pattern has two stars, failed (text position,
// star) states are remembered so crafted inputs cannot make backtracking exponential.
struct Glob {
    const char *text, *pat;
    size_t tn, stars;
    uint8_t *failed = nullptr;  // (tn + 1) x stars bits

    size_t bit(size_t t, size_t star) const { return t * stars + star; }

    // k is the number of stars in the pattern before p.
    bool match(size_t t, size_t p, size_t k) {
        for (; pat[p] != '*'; t++, p++) {
            if (!pat[p]) return t == tn;
            if (t == tn || (pat[p] != '?' && pat[p] != text[t])) return false;
        }
        // Recursion only happens here, so its depth is bounded by the number of stars.
        for (;; t++) {
            if (t < tn && text[t] == '*') return match(t + 1, p + 1, k + 1);
            if (t == tn) return pat[p + 1] == 0;
            size_t b = bit(t, k);
            if (failed && (failed[b / 8] >> (b % 8) & 1)) continue;
            if (match(t, p + 1, k + 1)) return true;
            if (failed) failed[b / 8] |= uint8_t(1 << (b % 8));
        }
    }
};

bool is_blank(char c) { return c >= 0x01 && c <= 0x20; }

}  // namespace

size_t str_distance(const char *a, const char *b) {
    a = a ? a : "";
    b = b ? b : "";
    size_t n = strlen(b);
    std::vector<size_t> row(n + 1);
    for (size_t j = 0; j <= n; j++) row[j] = j;
    for (size_t i = 1; a[i - 1]; i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= n; j++) {
            size_t up = row[j];
            bool same = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + !same});
            diag = up;
        }
    }
    return row[n];
}

int str_match(const char *text, const char *pattern) {
    if (!text || !pattern) return 0;
    size_t stars = 0;
    for (const char *p = pattern; *p; p++) stars += *p == '*';
    Glob g{text, pattern, strlen(text), stars};
    if (stars < 2) return g.match(0, 0, 0);
    size_t bytes = ((g.tn + 1) * stars + 7) / 8;
    uint8_t small[128] = {};
    std::vector<uint8_t> big;
    if (bytes <= sizeof small) {
        g.failed = small;
    } else {
        big.assign(bytes, 0);
        g.failed = big.data();
    }
    return g.match(0, 0, 0);
}

int str_scan(const char *text, const char *pattern, char **names, char **values, int n) {
    if (!names || !values) n = 0;  // count only
    for (int i = 0; i < n; i++) names[i] = values[i] = nullptr;
    if (!text || !pattern) return -1;
    const char *t = text, *p = pattern, *star = nullptr;
    int count = 0;
    for (;;) {
        if (*p == '%') {
            const char *name = p++;
            while (*p && *p != '%') p++;
            if (*p) p++;
            size_t name_len = size_t(p - name);
            while (is_blank(*p)) p++;
            while (is_blank(*t)) t++;
            const char *value = t;
            if (!*p || ((*p == '*' || *p == '?') && !p[1])) {
                t += strlen(t);
            } else {
                // Only characters above 0x20 can delimit, so blanks inside a value stay.
                while (*t && (is_blank(*t) || *t != *p)) t++;
                if (!*t) break;  // no delimiter: this capture is dropped
            }
            if (count < n) {
                names[count] = str_ndup(name, name_len);
                values[count] = str_ndup(value, size_t(t - value));
            }
            count++;
            if (*t) {
                t++;
                p++;
            }
        } else if (*p == '*') {
            if (!*t) break;
            if (p[1] != '%')
                while (*t && *t != p[1]) t++;
            star = p++;
        } else if (*p == '?') {
            if (!*t) break;
            t++;
            p++;
        } else if (!*p && !*t) {
            break;
        } else if (*p == *t) {
            t++;
            p++;
        } else if (star) {
            p = star;
        } else {
            break;
        }
    }
    if (count) return count;
    return strcmp(text, pattern) ? -1 : 0;
}

char *str_scan_value(const char *text, const char *pattern) {
    char *name, *value;
    if (str_scan(text, pattern, &name, &value, 1) <= 0) return nullptr;
    free(name);
    return value;
}

int64_t str_scan_value_int(const char *text, const char *pattern) {
    char *value = str_scan_value(text, pattern);
    int64_t v = str_to_int(value);
    free(value);
    return v;
}

char *str_replace(const char *text, const char *pattern, const char *replacement) {
    if (!text) return nullptr;
    if (!pattern || !*pattern) return str_dup(text);
    if (!replacement) replacement = "";
    size_t pl = strlen(pattern), rl = strlen(replacement), count = 0;
    for (const char *s = strstr(text, pattern); s; s = strstr(s + pl, pattern)) count++;
    char *out = static_cast<char *>(malloc(strlen(text) + count * rl - count * pl + 1));
    char *o = out;
    const char *s = text;
    for (const char *hit; (hit = strstr(s, pattern)); s = hit + pl) {
        memcpy(o, s, size_t(hit - s));
        o += hit - s;
        memcpy(o, replacement, rl);
        o += rl;
    }
    strcpy(o, s);
    return out;
}

char *str_format(const char *tmpl, const char *const *keys, const char *const *values, int n) {
    char *out = str_dup(tmpl);
    // Replacing each key over the whole text never searches an inserted value again.
    for (int i = 0; out && i < n; i++) {
        if (!keys[i] || !*keys[i]) continue;
        char *next = str_replace(out, keys[i], values[i]);
        free(out);
        out = next;
    }
    return out;
}

void str_format_str(str_t *s, const char *const *keys, const char *const *values, int n) {
    if (!s) return;
    char *out = str_format(s->data, keys, values, n);
    free(s->data);
    s->data = out;
    s->len = uint32_t(strlen(out));
    s->size = s->len + 1;  // as for a text taken over by str_init_by_text
}

namespace {

// The byte a backslash escape stands for, or 0 when it is not one.
char escaped(char c) {
    switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'b': return '\b';
    case 'f': return '\f';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
    }
}

}  // namespace

char *str_unescape(const char *text) {
    if (!text) return nullptr;
    char *out = static_cast<char *>(malloc(strlen(text) + 1));
    char *o = out;
    for (const char *s = text; *s; s++) {
        char e = *s == '\\' ? escaped(s[1]) : 0;
        if (e) {
            *o++ = e;
            s++;
        } else {
            *o++ = *s;
        }
    }
    *o = 0;
    return out;
}

char *str_colorize(const char *text, unsigned color) {
    if (!text) return nullptr;
    if (color >= 16) return str_dup(text);
    return str_f("\33[%u;3%um%s\33[0m", (color >> 3) & 1, color & 7, text);
}
