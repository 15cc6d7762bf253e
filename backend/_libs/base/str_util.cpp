// Formatting, null-safe tests, conversions, copies and trimming of the str module.
#include "base/str_util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

template <typename Pred>
bool all_of_text(const char *text, Pred pred) {
    // Null or empty text never matches, so str_is_int("") is 0.
    if (!text || !*text) return false;
    std::string_view v(text);
    // The uint8_t cast keeps bytes above 127 from reaching the ctype predicates as negative
    // values.
    return std::all_of(v.begin(), v.end(), [&](char c) { return pred(uint8_t(c)); });
}

bool is_upper_hex(int c) { return isdigit(c) || (c >= 'A' && c <= 'F'); }

// Removes leading and trailing characters matching pred in place; the rest moves to the front.
template <typename Pred>
char *trim_if(char *text, Pred pred) {
    if (!text) return nullptr;
    char *start = text;
    while (*start && pred(uint8_t(*start))) start++;
    size_t len = strlen(start);
    while (len && pred(uint8_t(start[len - 1]))) len--;
    // The kept part moves to the start of the same buffer, so the caller's pointer stays valid: "
    // ab " becomes "ab".
    memmove(text, start, len);
    text[len] = 0;
    return text;
}

unsigned bytes_divisions(uint64_t *bytes) {
    unsigned d = 0;
    // Stopping after 5 divisions keeps the index inside STR_SIZES: 1536 gives 1 and "KB", and
    // UINT64_MAX ends at 16383 "PB", which still fits a uint16_t.
    for (; d < 5 && *bytes >= 1024; d++) *bytes /= 1024;
    return d;
}

}  // namespace

// ---- formatting

char *str_f(const char *fmt, ...) {
    if (!fmt) return nullptr;
    va_list ap, again;
    va_start(ap, fmt);
    // The measuring vsnprintf consumes ap, so a copy is kept for the writing pass; a negative
    // length from a bad format yields an empty text.
    va_copy(again, ap);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *out = static_cast<char *>(malloc(size_t(len < 0 ? 0 : len) + 1));
    if (len < 0) *out = 0;
    else
        vsnprintf(out, size_t(len) + 1, fmt, again);
    va_end(again);
    return out;
}

char *str(const char *fmt, ...) {
    // Per thread, because worker threads format log lines too.
    static thread_local char buf[1024];
    if (!fmt) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    // Longer output is cut to 1023 characters plus the NUL, and every call returns the same
    // buffer.
    if (vsnprintf(buf, sizeof buf, fmt, ap) < 0) buf[0] = 0;
    va_end(ap);
    return buf;
}

// ---- comparisons and tests

char *str_start(const char *text, const char *prefix) {
    // Returns text itself, not the part after the prefix; an empty prefix matches any text.
    if (!text || !prefix || strncmp(text, prefix, strlen(prefix))) return nullptr;
    return const_cast<char *>(text);
}

char *str_end(const char *text, const char *suffix) {
    if (!text || !suffix) return nullptr;
    size_t tl = strlen(text), sl = strlen(suffix);
    if (sl > tl || memcmp(text + tl - sl, suffix, sl)) return nullptr;
    return const_cast<char *>(text + tl - sl);
}

char *str_rstr(const char *text, const char *part) {
    if (!text || !part) return nullptr;
    // rfind gives the last occurrence; an empty part points at the terminating NUL.
    size_t at = std::string_view(text).rfind(part);
    return at == std::string_view::npos ? nullptr : const_cast<char *>(text + at);
}

char *str_str(const char *text, const char *part) {
    if (!text || !part) return nullptr;
    return const_cast<char *>(strstr(text, part));
}

int str_equal(const char *a, const char *b) { return str_diff(a, b) == 0; }

int str_diff(const char *a, const char *b) {
    // A null text sorts before any other and two nulls are equal: (null, "a") gives -1.
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    return strcmp(a, b);
}

int str_cmp(const char *a, const char *b) { return str_diff(a, b); }

int str_is_subpath(const char *prefix, const char *path) {
    if (!prefix || !path) return 0;
    size_t len = strlen(prefix);
    // The prefix must end at a path boundary: "/a" covers "/a" and "/a/b" but not "/ab".
    return !strncmp(path, prefix, len) && (path[len] == '/' || path[len] == 0);
}

int str_is_int(const char *text) { return all_of_text(text, isdigit); }

int str_is_float(const char *text) {
    if (!text || !*text) return 0;
    char *end;
    // strtod must consume the whole text, so "1.5x" fails while leading blanks are accepted.
    strtod(text, &end);
    return *end == 0;
}

int str_is_hex(const char *text) { return all_of_text(text, isxdigit); }

int str_is_hex_uc(const char *text) { return all_of_text(text, is_upper_hex); }

// Twelve uppercase hex digits with no separators, as in "A1B2C3D4E5F6".
int str_is_mac(const char *text) { return str_is_hex_uc(text) && strlen(text) == 12; }

int str_is_num(const char *text) {
    if (!text || !*text) return 0;
    // One leading minus is skipped; at most one dot is allowed and not as the first character
    // after it, so "5." passes while ".5" and "1.2.3" fail.
    const char *s = text + (*text == '-');
    bool dot = false;
    for (const char *p = s; *p; p++) {
        if (*p == '.') {
            if (dot || p == s) return 0;
            dot = true;
        } else if (!isdigit(uint8_t(*p))) {
            return 0;
        }
    }
    return 1;
}

// ---- conversions

int64_t str_to_int(const char *text) { return text ? strtoll(text, nullptr, 10) : 0; }

uint64_t str_to_uint(const char *text) {
    if (!text) return 0;
    // Blanks are skipped here so that a minus after them is still caught.
    const char *s = text;
    while (isspace(uint8_t(*s))) s++;
    // strtoull would negate "-5" into a huge value; a negative reading saturates at 0.
    return *s == '-' ? 0 : strtoull(s, nullptr, 10);
}

float str_to_flt(const char *text) { return text ? strtof(text, nullptr) : 0; }

double str_to_dbl(const char *text) { return text ? strtod(text, nullptr) : 0; }

int str_to_bool(const char *text) {
    // "t..." gives 1 and "f..." gives 0; any other text is 1 only when it reads as a nonzero
    // integer, so "yes" is 0.
    if (!text || !*text || *text == 'f') return 0;
    return *text == 't' || str_to_int(text) != 0;
}

const char *const STR_SIZES[6] = {"B", "KB", "MB", "GB", "TB", "PB"};

uint16_t str_to_bytes_num(uint64_t bytes) {
    bytes_divisions(&bytes);
    return uint16_t(bytes);
}

const char *str_to_bytes_unit(uint64_t bytes) { return STR_SIZES[bytes_divisions(&bytes)]; }

char *str_to_lower(char *text) {
    for (char *p = text; p && *p; p++) *p = char(tolower(uint8_t(*p)));
    return text;
}

char *str_to_upper(char *text) {
    for (char *p = text; p && *p; p++) *p = char(toupper(uint8_t(*p)));
    return text;
}

// ---- copies and appends

char *str_dup(const char *text) { return text ? strdup(text) : nullptr; }

char *str_ndup(const char *text, size_t n) {
    // Never reads past the source's NUL even when n is larger.
    size_t len = text ? strnlen(text, n) : 0;
    // A null source yields an allocated empty text, not null.
    char *out = static_cast<char *>(malloc(len + 1));
    if (len) memcpy(out, text, len);
    out[len] = 0;
    return out;
}

const char *str_val(const char *text) { return text ? text : ""; }

char *str_short(const char *text, int size) {
    if (!text) return nullptr;
    size_t len = strlen(text);
    if (size > 0 && len < size_t(size)) return str_dup(text);
    // Text of size or more characters keeps size-1 of them with up to three turned into dots:
    // "abcdefgh" with size 6 gives "ab...", and a size of 0 or 1 gives "".
    size_t keep = size > 1 ? size_t(size) - 1 : 0;
    char *out = str_ndup(text, keep);
    size_t dots = std::min<size_t>(3, keep);
    memset(out + keep - dots, '.', dots);
    return out;
}

char *str_next(const char *text) {
    if (!text) return nullptr;
    size_t len = strlen(text), digits = 0;
    while (digits < len && isdigit(uint8_t(text[len - 1 - digits]))) digits++;
    // With no trailing digits, or only digits, a 1 is appended: "abc" gives "abc1" and "12" gives
    // "121".
    if (digits == 0 || digits == len) return str_f("%s1", text);
    size_t head = len - digits;
    // 64-bit so long counters do not wrap back to 0.
    unsigned long long number = strtoull(text + head, nullptr, 10);
    // Leading zeros are not kept: "a007" gives "a8" and "file9" gives "file10".
    return str_f("%.*s%llu", int(head), text, number + 1);
}

char *str_cat(char **text, const char *add) {
    if (!text) return nullptr;
    if (!add) return *text;
    if (!*text) return *text = str_dup(add);
    size_t len = strlen(*text), more = strlen(add);
    // *text is replaced by the reallocated block, so earlier copies of that pointer must not be
    // used afterwards.
    char *out = static_cast<char *>(realloc(*text, len + more + 1));
    memcpy(out + len, add, more + 1);
    return *text = out;
}

char *str_cat_int(char **text, int64_t value) {
    // 24 bytes hold the longest int64 text, "-9223372036854775808" with its 20 characters, plus
    // the NUL.
    char buf[24];
    snprintf(buf, sizeof buf, "%" PRId64, value);
    return str_cat(text, buf);
}

// ---- trimming

char *str_trim(char *text) { return trim_if(text, isspace); }

char *str_trim_ex(char *text, char c) {
    return trim_if(text, [c](uint8_t x) { return x == uint8_t(c); });
}

int str_prefix(char *text, const char *prefix) {
    if (!str_start(text, prefix)) return 0;
    size_t pl = strlen(prefix);
    // Moves the remainder with its NUL to the front; 1 is returned only when the prefix was there.
    memmove(text, text + pl, strlen(text + pl) + 1);
    return 1;
}
