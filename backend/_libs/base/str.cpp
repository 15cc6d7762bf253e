// str_t buffer, scalar texts and the in-place JSON builder.
#include "base/str.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Lengths are kept in 32 bits and handed out as int; refuse anything that
// would not fit rather than wrap.
static const uint64_t STR_LEN_LIMIT = 0x7ffffff0u;

// Every allocation in the module goes through here. A failed realloc ends the process, so no
// caller ever checks for null.
static void *xrealloc(void *p, size_t n) {
    p = realloc(p, n);
    if (!p) abort();
    return p;
}

// ---- buffer ----------------------------------------------------------------

str_t *str_init(int capacity) {
    str_t *s = static_cast<str_t *>(xrealloc(nullptr, sizeof(str_t)));
    // The text area is allocated one byte past size, so the empty text's NUL always fits. A
    // capacity of 0 or less gives size 0 and a single byte.
    s->size = capacity > 0 ? uint32_t(capacity) : 0;
    s->len = 0;
    s->data = static_cast<char *>(xrealloc(nullptr, size_t(s->size) + 1));
    s->data[0] = 0;
    return s;
}

// Takes ownership of text: it becomes the buffer. When text is null or too long, it is freed and
// an empty record is returned instead.
str_t *str_init_by_text(char *text) {
    size_t n = text ? strlen(text) : 0;
    if (!text || n >= STR_LEN_LIMIT) {
        free(text);
        return str_init(0);
    }
    str_t *s = static_cast<str_t *>(xrealloc(nullptr, sizeof(str_t)));
    s->data = text;
    s->len = uint32_t(n);
    // size counts the NUL here, matching the bytes strlen measured, so an append of even one byte
    // grows the buffer.
    s->size = uint32_t(n + 1);
    return s;
}

void str_free(str_t *s) {
    if (!s) return;
    free(s->data);
    free(s);
}

// Frees only the record. The text keeps its allocation and passes to the caller, so s must not be
// used afterwards.
char *str_to_text(str_t *s) {
    if (!s) return nullptr;
    char *text = s->data;
    free(s);
    return text;
}

int str_len(const char *text) { return text ? int(strlen(text)) : 0; }

// Grows only when need is not below size, so after the call need < size and a NUL can go at index
// need. Doubling keeps appends amortized: with size 256, need 300 gives 512 and need 1000 gives
// 1001.
void str_realloc(str_t *s, uint32_t need) {
    if (!s || need < s->size) return;
    uint64_t twice = uint64_t(s->size) * 2;
    s->size = need < twice ? uint32_t(twice) : need + 1;
    s->data = static_cast<char *>(xrealloc(s->data, s->size));
}

// Makes room for n more bytes and returns where they go, or null when the
// text would outgrow the length limit.
static char *reserve(str_t *s, uint64_t n) {
    // The sum is taken in 64 bits, so a huge n cannot wrap below the limit. On refusal the text
    // stays as it was.
    if (s->len + n >= STR_LEN_LIMIT) return nullptr;
    str_realloc(s, uint32_t(s->len + n));
    return s->data + s->len;
}

// e must lie within the room reserve made; the need < size rule leaves the byte at e free for the
// NUL.
static int finish(str_t *s, char *e) {
    *e = 0;
    s->len = uint32_t(e - s->data);
    return int(s->len);
}

// Returns the new length. A null or empty input, or one that would pass the limit, leaves the
// buffer unchanged and returns its current length.
int str_append_ex(str_t *s, const void *bytes, int n) {
    if (!s) return 0;
    if (!bytes || n == 0) return int(s->len);
    size_t len = n < 0 ? strlen(static_cast<const char *>(bytes)) : size_t(n);
    char *p = reserve(s, len);
    if (!p) return int(s->len);
    memcpy(p, bytes, len);
    return finish(s, p + len);
}

int str_append(str_t *s, const char *text) { return str_append_ex(s, text, -1); }

// The separator goes in only when something is already there: appending "a" then "b" with ","
// gives "a,b". A null text adds neither.
int str_append_list(str_t *s, const char *sep, const char *text) {
    if (!s) return 0;
    if (!text) return int(s->len);
    if (s->len) str_append(s, sep);
    return str_append(s, text);
}

void str_reset(str_t *s) {
    if (!s) return;
    s->len = 0;
    s->data[0] = 0;
}

int str_append_int(str_t *s, int64_t v) {
    char b[JSTR_NUM_SIZE];
    return str_append_ex(s, b, jstr_itoa_buf(b, v));
}

int str_append_dbl(str_t *s, double v) {
    char b[JSTR_NUM_SIZE];
    return str_append_ex(s, b, jstr_dtoa_buf(b, v));
}

// ---- scalar texts ----------------------------------------------------------

static int put_literal(char *buf, const char *lit) {
    size_t n = strlen(lit);
    memcpy(buf, lit, n + 1);
    return int(n);
}

// "%.*g" with a buffer of size bytes (NUL included).
static int put_g(char *buf, size_t size, double v, int precision) {
    // One byte is held back from to_chars for the terminating NUL.
    char *e = std::to_chars(buf, buf + size - 1, v, std::chars_format::general, precision).ptr;
    *e = 0;
    return int(e - buf);
}

int str_of_null_ex(char *buf) { return put_literal(buf, "null"); }
int str_of_true_ex(char *buf) { return put_literal(buf, "true"); }
int str_of_false_ex(char *buf) { return put_literal(buf, "false"); }
int str_of_int_ex(char *buf, int64_t v) { return jstr_itoa_buf(buf, v); }
int str_of_uint_ex(char *buf, uint64_t v) { return jstr_utoa_buf(buf, v); }
int str_of_flt_ex(char *buf, float v) { return put_g(buf, STR_FLT_SIZE, v, 8); }
int str_of_dbl_ex(char *buf, double v) {
    char *e = jstr_put_shortest(buf, v);
    *e = 0;
    return int(e - buf);
}

static char *heap_text(size_t size) { return static_cast<char *>(xrealloc(nullptr, size)); }

static char *heap_literal(const char *lit) {
    char *t = heap_text(strlen(lit) + 1);
    put_literal(t, lit);
    return t;
}

char *str_of_null() { return heap_literal("null"); }
char *str_of_true() { return heap_literal("true"); }
char *str_of_false() { return heap_literal("false"); }

// Allocates a fixed size for fmt to fill, so size must cover the longest output of fmt, as the
// STR_*_SIZE constants are meant to.
template <class T>
static char *heap_of(size_t size, int (*fmt)(char *, T), T v) {
    char *t = heap_text(size);
    fmt(t, v);
    return t;
}

char *str_of_int(int64_t v) { return heap_of(STR_INT_SIZE, str_of_int_ex, v); }
char *str_of_uint(uint64_t v) { return heap_of(STR_INT_SIZE, str_of_uint_ex, v); }
char *str_of_flt(float v) { return heap_of(STR_FLT_SIZE, str_of_flt_ex, v); }
char *str_of_dbl(double v) { return heap_of(STR_DBL_SIZE, str_of_dbl_ex, v); }

// ---- JSON strings ----------------------------------------------------------

int str_json_append_ex(str_t *s, const char *text, int n) {
    if (!s) return 0;
    // A null text becomes the bare JSON literal null, without quotes.
    if (!text) return str_append_ex(s, "null", 4);
    size_t len = n < 0 ? strlen(text) : size_t(n);
    // Room for the escaped bytes plus the two quotes is reserved once, so the writes below need no
    // further checks.
    char *p = reserve(s, uint64_t(jstr_escaped_len(text, len)) + 2);
    if (!p) return int(s->len);
    *p++ = '"';
    p = jstr_escape(p, text, len);
    *p++ = '"';
    return finish(s, p);
}

int str_json_append(str_t *s, const char *text) { return str_json_append_ex(s, text, -1); }

char *str_of_str_ex(const char *text, int n) {
    if (!text) return str_of_null();
    // Starts with room for the text, two quotes and the NUL. Escaping that makes the text longer
    // is covered by reserve.
    str_t *s = str_init((n < 0 ? str_len(text) : n) + 3);
    str_json_append_ex(s, text, n);
    return str_to_text(s);
}

char *str_of_str(const char *text) { return str_of_str_ex(text, -1); }

// ---- builder ---------------------------------------------------------------

static str_t *reset_builder(str_t *s, const char *empty) {
    // Discards any content; str_realloc(s, 3) leaves room for the two brackets and the NUL.
    if (!s) return nullptr;
    s->len = 0;
    str_realloc(s, 3);
    str_append_ex(s, empty, 2);
    return s;
}

str_t *str_json_object() { return reset_builder(str_init(256), "{}"); }
str_t *str_json_array() { return reset_builder(str_init(256), "[]"); }
str_t *str_json_reset_object(str_t *s) { return reset_builder(s, "{}"); }
str_t *str_json_reset_array(str_t *s) { return reset_builder(s, "[]"); }

// The builder keeps no kind flag. The first byte, set by reset_builder, decides whether keys are
// written and which bracket closes.
static bool is_object(const str_t *s) { return s->data[0] == '{'; }

// Reopens the closing bracket and separates from the previous member.
static void add_begin(str_t *s) {
    // Drops the closing bracket. A length still above 1 means members follow the opening bracket,
    // so a comma is needed: "{}" becomes "{" with no comma, while {"a":1} becomes {"a":1, before
    // the next member.
    if (s->len) s->len--;
    if (s->len > 1) str_append_ex(s, ",", 1);
}

static void add_end(str_t *s) {
    if (s->data[0] == '[') str_append_ex(s, "]", 1);
    else if (is_object(s))
        str_append_ex(s, "}", 1);
}

// quote wraps the value in quotes without escaping it, and a null value becomes null unquoted. The
// key is also written as given.
static void add_text(str_t *s, const char *key, const char *value, int quote) {
    add_begin(s);
    if (is_object(s)) {
        str_append_ex(s, "\"", 1);
        str_append(s, key);
        str_append_ex(s, "\":", 2);
    }
    if (!value) {
        str_append_ex(s, "null", 4);
    } else if (quote) {
        str_append_ex(s, "\"", 1);
        str_append(s, value);
        str_append_ex(s, "\"", 1);
    } else {
        str_append(s, value);
    }
    add_end(s);
}

// Builder addition whose key is written as an escaped JSON string.
static void add_begin_escaped(str_t *s, const char *key) {
    add_begin(s);
    if (is_object(s)) {
        // A null key is written as the empty key "".
        str_json_append_ex(s, key ? key : "", -1);
        str_append_ex(s, ":", 1);
    }
}

void str_json_add(str_t *s, const char *key, const char *value, int quote) {
    if (s) add_text(s, key, value, quote);
}

void str_json_add_str(str_t *s, const char *key, const char *text) {
    if (!s) return;
    add_begin_escaped(s, key);
    str_json_append(s, text);
    add_end(s);
}

void str_json_add_obj(str_t *s, const char *key, const char *json) {
    if (!s) return;
    add_begin_escaped(s, key);
    str_append(s, json ? json : "null");
    add_end(s);
}

void str_json_add_base64(str_t *s, const char *key, const void *bytes, int n) {
    if (!s) return;
    add_begin_escaped(s, key);
    if (!bytes) {
        str_append_ex(s, "null", 4);
    } else {
        int len = n < 0 ? str_len(static_cast<const char *>(bytes)) : n;
        // The encode size already counts the NUL; the 4 extra bytes cover the two quotes.
        char *p = reserve(s, uint64_t(str_base64_encode_size(len)) + 4);
        if (p) {
            *p++ = '"';
            p += str_base64_encode_buf(p, bytes, len);
            *p++ = '"';
            finish(s, p);
        }
    }
    add_end(s);
}

void str_json_add_null(str_t *s, const char *key) { str_json_add(s, key, "null", 0); }
void str_json_add_true(str_t *s, const char *key) { str_json_add(s, key, "true", 0); }
void str_json_add_false(str_t *s, const char *key) { str_json_add(s, key, "false", 0); }

void str_json_add_bool(str_t *s, const char *key, int flag) { str_json_add(s, key, flag ? "true" : "false", 0); }

void str_json_add_int(str_t *s, const char *key, int64_t v) {
    char b[JSTR_NUM_SIZE];
    str_of_int_ex(b, v);
    str_json_add(s, key, b, 0);
}

void str_json_add_uint(str_t *s, const char *key, uint64_t v) {
    char b[JSTR_NUM_SIZE];
    str_of_uint_ex(b, v);
    str_json_add(s, key, b, 0);
}

void str_json_add_flt(str_t *s, const char *key, float v) {
    char b[STR_FLT_SIZE];
    // JSON has no NaN or infinity, so a non-finite value is written as 0. The double and rounded
    // variants below follow the same rule.
    if (std::isfinite(v)) str_of_flt_ex(b, v);
    else
        put_literal(b, "0");
    str_json_add(s, key, b, 0);
}

void str_json_add_dbl(str_t *s, const char *key, double v) {
    char b[STR_DBL_SIZE];
    if (std::isfinite(v)) str_of_dbl_ex(b, v);
    else
        put_literal(b, "0");
    str_json_add(s, key, b, 0);
}

void str_json_add_dbl_round(str_t *s, const char *key, double v, int precision) {
    char b[STR_ROUND_SIZE];
    if (std::isfinite(v)) str_round(b, v, precision);
    else
        put_literal(b, "0");
    str_json_add(s, key, b, 0);
}

int str_round(char *buf, double v, int precision) {
    if (precision < 0) {
        // For precision -2, m is 100: 1234.5 / 100 = 12.345 rounds to 12, which gives 1200 and the
        // text "1200".
        double m = std::pow(10.0, -precision);
        // Beyond 10^308 every finite value rounds to 0; a result that
        // overflows keeps the value itself.
        double r = std::isfinite(m) ? std::round(v / m) * m : 0.0;
        // Adding 0.0 turns a negative zero into plain zero, so -4 rounded at precision -1 writes
        // "0", not "-0".
        v = (std::isfinite(r) || !std::isfinite(v) ? r : v) + 0.0;
        precision = 0;
    }
    // Caps the decimals so the fixed form stays within JSTR_NUM_MAX characters of buf.
    if (precision > JSTR_DIGITS_MAX) precision = JSTR_DIGITS_MAX;
    char *e = std::to_chars(buf, buf + JSTR_NUM_MAX, v, std::chars_format::fixed, precision).ptr;
    *e = 0;
    return int(e - buf);
}

// ---- typed object ----------------------------------------------------------

char *str_fjo(const char *name, ...) {
    str_t *s = str_json_object();
    va_list ap;
    va_start(ap, name);
    // The list ends at the first null name. Each name's first letter picks the type read next from
    // the arguments, and the text after the prefix and underscore is the key.
    for (const char *nm = name; nm; nm = va_arg(ap, const char *)) {
        if (!nm[0] || nm[1] != '_') continue;
        const char *key = nm + 2;
        switch (nm[0]) {
        case 'b': str_json_add_bool(s, key, va_arg(ap, int)); break;
        // va_arg reads exactly the named width, so the caller must pass int32, uint32, int64 or
        // double values to match each prefix.
        case 'i': str_json_add_int(s, key, va_arg(ap, int32_t)); break;
        case 'u': str_json_add_uint(s, key, va_arg(ap, uint32_t)); break;
        case 'j': str_json_add_int(s, key, va_arg(ap, int64_t)); break;
        case 'd': str_json_add_dbl(s, key, va_arg(ap, double)); break;
        case 's': {
            const char *t = va_arg(ap, const char *);
            // A null text leaves the member out entirely, whereas str_json_add_str would write
            // null.
            if (t) str_json_add_str(s, key, t);
            break;
        }
        case 'o': {
            const char *t = va_arg(ap, const char *);
            if (t) str_json_add_obj(s, key, t);
            break;
        }
        default:
            // Any other prefix prints the offending name and ends the process with status 1.
            printf("str_fjo wrong param %s\n params must start with prefix b_, i_, u_, j_, d_, s_, o_\n", nm);
            fflush(stdout);
            exit(1);
        }
    }
    va_end(ap);
    return str_to_text(s);
}

// ---- lookups without parsing -----------------------------------------------

// Position just after the first occurrence of the key in double quotes.
static const char *fast_find(const char *text, const char *key) {
    if (!text || !key || !*text) return nullptr;
    size_t kl = strlen(key);
    // The key plus two quotes and the NUL must fit in quoted. Longer or empty keys give no match.
    if (kl == 0 || kl > 256) return nullptr;
    char quoted[256 + 3];
    quoted[0] = '"';
    memcpy(quoted + 1, key, kl);
    quoted[kl + 1] = '"';
    quoted[kl + 2] = 0;
    // The first occurrence anywhere in the text is taken, whether it stands as a key, a value or
    // deeper inside.
    const char *p = strstr(text, quoted);
    return p ? p + kl + 2 : nullptr;
}

int64_t str_fast_json_int(const char *text, const char *key) {
    const char *p = fast_find(text, key);
    if (!p) return 0;
    // Steps over the byte after the closing quote, normally the colon, then any further colons and
    // whitespace. In {"id": 42} with key id this reaches 42} and returns 42.
    if (*p) p++;
    p += strspn(p, ": \t\r\n");
    // An empty value, where a comma, brace or the end follows, gives 0. Text that strtoll cannot
    // read also gives 0.
    if (strcspn(p, ",}") == 0) return 0;
    return strtoll(p, nullptr, 10);
}

char *str_fast_json_str(const char *text, const char *key) {
    const char *p = fast_find(text, key);
    if (!p || !(p = strchr(p, '"'))) return nullptr;
    const char *start = ++p;
    // A backslash skips the byte after it, so an escaped quote does not end the value. An unclosed
    // string gives null.
    while (*p != '"') {
        if (!*p) return nullptr;
        if (*p == '\\' && !*++p) return nullptr;
        p++;
    }
    // The bytes are copied as they stand, with escapes not decoded: {"n":"a\"b"} yields a\"b.
    size_t n = size_t(p - start);
    char *t = heap_text(n + 1);
    memcpy(t, start, n);
    t[n] = 0;
    return t;
}
