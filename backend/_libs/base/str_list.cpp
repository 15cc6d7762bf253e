// Separator-delimited lists and parallel key/value arrays of the str module.
#include "base/str_util.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using std::string_view;

// Walks the elements of a list; a missing or empty separator makes the whole list one element.
struct ListWalk {
    string_view rest, sep;
    bool done = false;

    ListWalk(const char *list, const char *s) : rest(list), sep(s ? s : "") {}

    bool next(string_view *elem) {
        // done is set once the final element is handed out, so a trailing separator still yields
        // an empty last element: "a," gives "a" then "", and "" gives one empty element.
        if (done) return false;
        size_t at = sep.empty() ? string_view::npos : rest.find(sep);
        if (at == string_view::npos) {
            *elem = rest;
            done = true;
        } else {
            *elem = rest.substr(0, at);
            // Skips the whole separator, so "a::b" with "::" yields "a" and "b".
            rest.remove_prefix(at + sep.size());
        }
        return true;
    }
};

// Position of the element in the list, -1 when absent.
int find_elem(const char *list, const char *elem, const char *sep) {
    ListWalk walk(list, sep);
    string_view e;
    // Whole elements are compared, so "ab" is not found in "abc,d"; the first of duplicate
    // elements wins.
    for (int i = 0; walk.next(&e); i++)
        if (e == elem) return i;
    return -1;
}

bool usable(const char *text) { return text && *text; }

// Cuts the list in place before its last separator and returns a copy of the
// part after it; a list without separator is returned whole and emptied.
char *cut_last(char *list, const char *sep) {
    if (!usable(list) || !usable(sep)) return nullptr;
    char *at = str_rstr(list, sep);
    // The copy is made before the NUL is written, since without a separator the tail is the list
    // itself; "1,2,3" becomes "1,2" and "3" is returned.
    char *tail = str_dup(at ? at + strlen(sep) : list);
    *(at ? at : list) = 0;
    return tail;
}

}  // namespace

// The variadic arguments are read twice, first to size and then to copy, and must end with a null
// pointer: "," with "a", "bc" needs 4 bytes plus the NUL, and a null or empty separator joins the
// parts directly.
char *str_list(const char *sep, const char *first, ...) {
    if (!first) return nullptr;
    size_t sl = sep ? strlen(sep) : 0, len = strlen(first);
    va_list ap;
    va_start(ap, first);
    for (const char *t; (t = va_arg(ap, const char *));) len += sl + strlen(t);
    va_end(ap);
    char *out = static_cast<char *>(malloc(len + 1));
    char *o = stpcpy(out, first);
    va_start(ap, first);
    for (const char *t; (t = va_arg(ap, const char *));) {
        if (sl) o = stpcpy(o, sep);
        o = stpcpy(o, t);
    }
    va_end(ap);
    return out;
}

// A null list counts 0, an empty one counts 1, and each separator adds one: "a,,b" counts 3.
int str_list_count(const char *list, const char *sep) {
    if (!list) return 0;
    ListWalk walk(list, sep);
    string_view e;
    int n = 0;
    while (walk.next(&e)) n++;
    return n;
}

// A copy of the zero-based element, or null when the index is past the end.
char *str_list_item(const char *list, const char *sep, int index) {
    if (!list || index < 0) return nullptr;
    ListWalk walk(list, sep);
    string_view e;
    for (int i = 0; walk.next(&e); i++)
        if (i == index) return str_ndup(e.data(), e.size());
    return nullptr;
}

int str_inlist(const char *list, const char *elem, const char *sep) {
    return list && elem && find_elem(list, elem, sep) >= 0;
}

int str_list_index(const char *list, const char *elem, const char *sep) {
    if (!usable(list) || !usable(elem) || !usable(sep)) return -1;
    // Only a list that holds a separator is searched.
    if (strlen(list) < strlen(elem) + strlen(sep)) return -1;
    return find_elem(list, elem, sep);
}

// For "4,5,16" this reads 16; without a separator the whole list is read, and a null list gives 0
// through str_to_int.
int64_t str_list_last_int(const char *list, const char *sep) {
    if (!usable(sep)) return 0;
    const char *at = str_rstr(list, sep);
    return str_to_int(at ? at + strlen(sep) : list);
}

int64_t str_list_pop_last_int(char *list, const char *sep) {
    char *tail = cut_last(list, sep);
    int64_t v = str_to_int(tail);
    free(tail);
    return v;
}

char *str_list_pop_last(char *list, const char *sep) { return cut_last(list, sep); }

// For "a,b,c" this returns "a" and moves the rest, with its NUL, to the front, leaving "b,c".
char *str_list_pop_first(char *list, const char *sep) {
    if (!usable(list) || !usable(sep)) return nullptr;
    char *at = strstr(list, sep);
    if (!at) {
        char *out = str_dup(list);
        *list = 0;
        return out;
    }
    char *out = str_ndup(list, size_t(at - list));
    const char *rest = at + strlen(sep);
    memmove(list, rest, strlen(rest) + 1);
    return out;
}

char *str_value_of_key(const char *key, const char *const *keys, char *const *values, int n) {
    for (int i = 0; key && i < n; i++)
        if (keys[i] && !strcmp(keys[i], key)) return values[i];
    return nullptr;
}

// Only the pointer is replaced and the previous value is not freed here; nothing is added when the
// key is absent.
int str_set_value_of_key(const char *key, char *value, const char *const *keys, char **values, int n) {
    for (int i = 0; key && i < n; i++) {
        if (keys[i] && !strcmp(keys[i], key)) {
            values[i] = value;
            return 1;
        }
    }
    return 0;
}

// Nulling each slot means a repeated call frees only null pointers.
void str_free_arr(char **arr, int n) {
    for (int i = 0; arr && i < n; i++) {
        free(arr[i]);
        arr[i] = nullptr;
    }
}
