#include "base/jstr.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/str_util.h"

// ---- number texts ----------------------------------------------------------

char *jstr_put_u64(char *p, uint64_t v) {
    if (v <= UINT32_MAX) return jstr_put_u32(p, uint32_t(v));
    // Up to 20 digits: the leading part (at most 12 digits, so below 2^40 but maybe above
    // 2^32) and eight digits after it, leading zeros kept.
    uint64_t hi = v / 100000000;
    uint32_t lo = uint32_t(v % 100000000);
    p = hi <= UINT32_MAX ? jstr_put_u32(p, uint32_t(hi)) : jstr_put_u64(p, hi);
    for (char *q = p + 8; q > p; lo /= 100) {
        q -= 2;
        memcpy(q, jstr_digit_pairs + lo % 100 * 2, 2);
    }
    return p + 8;
}

// Integral doubles in the signed 64-bit range are written as integers.
static bool as_int64(double v, int64_t *out) {
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
    int64_t i = int64_t(v);
    if (double(i) != v) return false;
    *out = i;
    return true;
}

char *jstr_put_shortest(char *p, double v) {
    // The shortest digits come from the exponent form; the plain form is laid out from them
    // here rather than asked of the library a second time.
    char sci[JSTR_SHORTEST_MAX];
    char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char *e = static_cast<const char *>(memchr(sci, 'e', size_t(end - sci)));
    int exp = 0;
    if (e) std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
    if (!e || exp < -4 || exp >= 16) {  // also "nan" and "inf" as the library writes them
        memcpy(p, sci, size_t(end - sci));
        return p + (end - sci);
    }
    const char *d = sci;
    if (*d == '-') *p++ = *d++;
    char digits[17];
    size_t n = 0;
    for (; d < e && n < sizeof digits; d++)
        if (*d != '.') digits[n++] = *d;
    if (exp < 0) {
        size_t zeros = size_t(-exp);  // "0." and the zeros after the point: 1 to 4 characters
        memcpy(p, "0.000", zeros + 1);
        memcpy(p + zeros + 1, digits, n);
        return p + zeros + 1 + n;
    }
    size_t whole = size_t(exp) + 1;  // 1 to 16 digits before the point
    if (n <= whole) {                // integral: the digits, then zeros up to the point
        memcpy(p, digits, n);
        memset(p + n, '0', whole - n);
        return p + whole;
    }
    memcpy(p, digits, whole);
    p[whole] = '.';
    memcpy(p + whole + 1, digits + whole, n - whole);
    return p + n + 1;
}

static char *put_dtoa(char *p, double v) {
    int64_t i;
    if (!std::isfinite(v)) {
        *p++ = '0';
        return p;
    }
    if (as_int64(v, &i)) return jstr_put_int(p, i);
    return jstr_put_shortest(p, v);
}

static char *put_dtoa_rnd(char *p, double v, int digits) {
    int64_t i;
    if (as_int64(v, &i)) return jstr_put_int(p, i);  // an integral value has nothing to round
    if (digits < 0 || digits > JSTR_DIGITS_MAX || !std::isfinite(v)) return put_dtoa(p, v);
    return std::to_chars(p, p + JSTR_NUM_MAX, v, std::chars_format::fixed, digits).ptr;
}

int jstr_itoa_buf(char *buf, int64_t v) {
    char *e = jstr_put_int(buf, v);
    *e = 0;
    return int(e - buf);
}

int jstr_utoa_buf(char *buf, uint64_t v) {
    char *e = jstr_put_u64(buf, v);
    *e = 0;
    return int(e - buf);
}

int jstr_dtoa_buf(char *buf, double v) {
    char *e = put_dtoa(buf, v);
    *e = 0;
    return int(e - buf);
}

int jstr_dtoa_rnd_buf(char *buf, double v, int digits) {
    char *e = put_dtoa_rnd(buf, v, digits);
    *e = 0;
    return int(e - buf);
}

// Worker threads format numbers too, so each thread has its own result buffer.
static thread_local char num_text[JSTR_NUM_SIZE];

const char *jstr_itoa(int64_t v) {
    jstr_itoa_buf(num_text, v);
    return num_text;
}

const char *jstr_dtoa(double v) {
    jstr_dtoa_buf(num_text, v);
    return num_text;
}

const char *jstr_dtoa_rnd(double v, int digits) {
    jstr_dtoa_rnd_buf(num_text, v, digits);
    return num_text;
}

// ---- escaping --------------------------------------------------------------

// The letter after the backslash for each byte that is escaped: 'u' for the
// six-character form, 0 for bytes copied unchanged.
struct EscTable {
    char c[256] = {};
    constexpr EscTable() {
        for (int i = 0; i < 0x20; i++) c[i] = 'u';
        c[int('\b')] = 'b';
        c[int('\t')] = 't';
        c[int('\n')] = 'n';
        c[int('\f')] = 'f';
        c[int('\r')] = 'r';
        c[int('"')] = '"';
        c[int('\\')] = '\\';
    }
};
static constexpr EscTable esc;

// Count of leading bytes that are copied unchanged: printable ASCII but the quote and the
// backslash. Eight at a time, since escapes are rare in the names and texts the system writes.
static size_t plain_run(const char *text, size_t len) {
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t x;
        memcpy(&x, text + i, 8);
        uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
        // A high bit marks a byte below 0x20, a quote, a backslash or a byte from 0x80.
        uint64_t hit = ((x - ones * 0x20) | (q - ones) | (b - ones) | x) & highs;
        if (hit) break;
    }
    while (i < len && (unsigned char)text[i] < 0x80 && !esc.c[(unsigned char)text[i]]) i++;
    return i;
}

// Bytes of the well-formed UTF-8 sequence (RFC 3629) that starts at text, 0 for none.
static size_t utf8_seq(const char *text, size_t len) {
    uint8_t s = json_utf8_step(U_ACC, uint8_t(text[0]));
    size_t n = 1;
    while (s != U_ACC && s != U_REJ && n < len) s = json_utf8_step(s, uint8_t(text[n++]));
    return s == U_ACC ? n : 0;
}

// The writer writes only UTF-8, which every reader of the system takes: a byte that starts no
// well-formed sequence (a driver's own text in another encoding, a cut sequence) is written as
// U+FFFD, the replacement character, each on its own. Three bytes, so no escape outgrows six.
static const char REPLACEMENT[] = "\xEF\xBF\xBD";

size_t jstr_escaped_len(const char *text, size_t len) {
    size_t n = len;
    for (size_t i = plain_run(text, len); i < len; i += plain_run(text + i, len - i)) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            n += esc.c[c] == 'u' ? 5 : 1;
            i++;
        } else if (json_is_nul(text + i, len - i)) {
            n += 4;
            i += 2;
        } else if (size_t k = utf8_seq(text + i, len - i)) {
            i += k;
        } else {
            n += 2;
            i++;
        }
    }
    return n;
}

char *jstr_escape(char *dst, const char *text, size_t len) {
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < len;) {
        size_t run = plain_run(text + i, len - i);
        memcpy(dst, text + i, run);
        dst += run;
        i += run;
        if (i >= len) break;
        unsigned char c = (unsigned char)text[i];
        if (json_is_nul(text + i, len - i)) {  // the reader's NUL, written back as it came
            memcpy(dst, "\\u0000", 6);
            dst += 6;
            i += 2;
            continue;
        }
        if (c >= 0x80) {
            if (size_t k = utf8_seq(text + i, len - i)) {
                memcpy(dst, text + i, k);
                dst += k;
                i += k;
            } else {
                memcpy(dst, REPLACEMENT, 3);
                dst += 3;
                i++;
            }
            continue;
        }
        i++;
        char e = esc.c[c];
        dst[0] = '\\';
        dst[1] = e;
        if (e != 'u') {
            dst += 2;
            continue;
        }
        dst[2] = '0';
        dst[3] = '0';
        dst[4] = hex[c >> 4];
        dst[5] = hex[c & 15];
        dst += 6;
    }
    return dst;
}

// ---- buffer ----------------------------------------------------------------

static void grow(jstr_t *js, uint64_t n) {
    uint64_t need = js->len + n;
    if (need < js->size) return;
    uint64_t size = need < js->size * 2 ? js->size * 2 : need + 1;
    char *buf;
    if (js->len < js->size / 2) {
        // A writer reset after a large text holds little of its block: realloc would copy the
        // whole stale block, a fresh one takes only the text.
        buf = static_cast<char *>(malloc(size));
        if (buf) {
            memcpy(buf, js->buf, js->len + 1);
            free(js->buf);
        }
    } else {
        buf = static_cast<char *>(realloc(js->buf, size));
    }
    if (!buf) abort();
    js->buf = buf;
    js->size = size;
}

static uint64_t text_len(const char *text, int64_t len) { return len > 0 ? uint64_t(len) : strlen(text); }

static char *end(jstr_t *js) { return js->buf + js->len; }

static void done(jstr_t *js, char *e) {
    *e = 0;
    js->len = uint64_t(e - js->buf);
}

char *jstr_room_grow(jstr_t *js, uint64_t n) {
    grow(js, n + 1);
    return end(js);
}

char *jstr_put_ustr(char *p, const char *text, uint64_t len) {
    *p++ = '"';
    p = jstr_escape(p, text, len);
    *p++ = '"';
    return p;
}

char *jstr_put_dbl_rnd_any(char *p, double v, int digits) { return put_dtoa_rnd(p, v, digits); }

void jstr_init(jstr_t *js, uint64_t capacity) {
    js->size = capacity + 1;
    js->len = 0;
    js->buf = static_cast<char *>(malloc(js->size));
    if (!js->buf) abort();
    js->buf[0] = 0;
}

void jstr_free(jstr_t *js) {
    free(js->buf);
    js->buf = nullptr;
    js->len = 0;
    js->size = 0;
}

uint64_t jstr_shrink(jstr_t *js, uint64_t keep) {
    uint64_t had = js->size;
    if (had <= keep + 1) {
        jstr_reset(js);
        return 0;
    }
    jstr_free(js);
    jstr_init(js, keep);
    return had - js->size;
}

uint64_t jstr_shrink_unused(jstr_t *js, uint64_t *peak, uint64_t keep) {
    uint64_t need = *peak;
    *peak = 0;
    return 2 * need < js->size ? jstr_shrink(js, keep) : 0;
}

void jstr_reset(jstr_t *js) {
    js->len = 0;
    if (js->buf) js->buf[0] = 0;
}

void jstr_cat(jstr_t *js, const char *text, int64_t len) {
    if (!text) return;
    uint64_t n = text_len(text, len);
    grow(js, n + 1);
    memcpy(end(js), text, n);
    done(js, end(js) + n);
}

void jstr_cat_int(jstr_t *js, int64_t v) {
    grow(js, 32);
    done(js, jstr_put_int(end(js), v));
}

// Base64 text of the bytes at p; room for str_base64_encode_size(n) is reserved.
static char *put_base64(char *p, const void *bytes, uint64_t n) { return p + str_base64_encode_buf(p, bytes, int(n)); }

void jstr_cat_base64(jstr_t *js, const void *bytes, int64_t len) {
    if (!bytes) return;
    uint64_t n = text_len(static_cast<const char *>(bytes), len);
    grow(js, str_base64_encode_size(int(n)));
    done(js, put_base64(end(js), bytes, n));
}

// ---- values ----------------------------------------------------------------

// Reserves n bytes plus one for a comma and returns where the value goes.
static char *begin(jstr_t *js, uint64_t n) {
    grow(js, n + 1);
    char *p = end(js);
    if (js->len) {
        char last = p[-1];
        if (last != ':' && last != '[' && last != '{' && last != 0) *p++ = ',';
    }
    return p;
}

static void put_null(jstr_t *js) { done(js, static_cast<char *>(memcpy(begin(js, 5), "null", 4)) + 4); }

void jstr_ustr(jstr_t *js, const char *text, int64_t len) {
    if (!text) return put_null(js);
    uint64_t n = text_len(text, len);
    // Short texts reserve for the worst case and skip the counting pass.
    uint64_t en = n <= 256 ? n * 6 : jstr_escaped_len(text, n);
    done(js, jstr_put_ustr(begin(js, en + 3), text, n));
}

void jstr_astr(jstr_t *js, const char *text, int64_t len) {
    if (!text) return put_null(js);
    uint64_t n = text_len(text, len);
    char *p = begin(js, n + 3);
    *p++ = '"';
    memcpy(p, text, n);
    p += n;
    *p++ = '"';
    done(js, p);
}

void jstr_raw(jstr_t *js, const char *text, int64_t len) {
    if (!text) return put_null(js);
    uint64_t n = text_len(text, len);
    char *p = begin(js, n + 1);
    memcpy(p, text, n);
    done(js, p + n);
}

void jstr_base64_ex(jstr_t *js, const char *prefix, int64_t plen, const void *bytes, int64_t len) {
    if (!bytes) return put_null(js);
    uint64_t pn = prefix ? text_len(prefix, plen) : 0;
    uint64_t n = text_len(static_cast<const char *>(bytes), len);
    char *p = begin(js, pn + str_base64_encode_size(int(n)) + 2);
    *p++ = '"';
    if (pn) memcpy(p, prefix, pn);
    p = put_base64(p + pn, bytes, n);
    *p++ = '"';
    done(js, p);
}

void jstr_base64(jstr_t *js, const void *bytes, int64_t len) { jstr_base64_ex(js, nullptr, 0, bytes, len); }

void jstr_int(jstr_t *js, int64_t v) { done(js, jstr_put_int(begin(js, 32), v)); }

void jstr_uint(jstr_t *js, uint64_t v) { done(js, jstr_put_u64(begin(js, 32), v)); }

void jstr_dbl(jstr_t *js, double v) { done(js, put_dtoa(begin(js, 32), v)); }

void jstr_dbl_rnd(jstr_t *js, double v, int digits) {
    // The fixed form of a large value runs far past 32 bytes.
    done(js, put_dtoa_rnd(begin(js, JSTR_NUM_SIZE), v, digits));
}

static void put_char(jstr_t *js, char c, bool comma) {
    char *p;
    if (comma) {
        p = begin(js, 2);
    } else {
        grow(js, 2);
        p = end(js);
    }
    *p++ = c;
    done(js, p);
}

void jstr_opn_obj(jstr_t *js) { put_char(js, '{', true); }
void jstr_opn_arr(jstr_t *js) { put_char(js, '[', true); }
void jstr_cls_obj(jstr_t *js) { put_char(js, '}', false); }
void jstr_cls_arr(jstr_t *js) { put_char(js, ']', false); }

// ---- member names ----------------------------------------------------------

void jstr_ukey(jstr_t *js, const char *key, int64_t klen) {
    jstr_ustr(js, key, klen);
    jstr_cat(js, ":", 1);
}

void jstr_akey(jstr_t *js, const char *key, int64_t klen) {
    jstr_astr(js, key, klen);
    jstr_cat(js, ":", 1);
}

// Member writers: a name writer followed by a value writer.
#define MEMBER(fn, key_fn, value_fn, T)                       \
    void fn(jstr_t *js, const char *key, int64_t klen, T v) { \
        key_fn(js, key, klen);                                \
        value_fn(js, v);                                      \
    }
#define MEMBER_LEN(fn, key_fn, value_fn, T)                                \
    void fn(jstr_t *js, const char *key, int64_t klen, T v, int64_t len) { \
        key_fn(js, key, klen);                                             \
        value_fn(js, v, len);                                              \
    }

MEMBER_LEN(jstr_ukey_ustr, jstr_ukey, jstr_ustr, const char *)
MEMBER_LEN(jstr_ukey_astr, jstr_ukey, jstr_ustr, const char *)  // an escaped name gets an escaped value
MEMBER_LEN(jstr_ukey_raw, jstr_ukey, jstr_raw, const char *)
MEMBER_LEN(jstr_ukey_base64, jstr_ukey, jstr_base64, const void *)
MEMBER(jstr_ukey_int, jstr_ukey, jstr_int, int64_t)
MEMBER(jstr_ukey_uint, jstr_ukey, jstr_uint, uint64_t)
MEMBER(jstr_ukey_dbl, jstr_ukey, jstr_dbl, double)

MEMBER_LEN(jstr_akey_ustr, jstr_akey, jstr_ustr, const char *)
MEMBER_LEN(jstr_akey_astr, jstr_akey, jstr_astr, const char *)
MEMBER_LEN(jstr_akey_base64, jstr_akey, jstr_base64, const void *)
MEMBER(jstr_akey_int, jstr_akey, jstr_int, int64_t)
MEMBER(jstr_akey_uint, jstr_akey, jstr_uint, uint64_t)
MEMBER(jstr_akey_dbl, jstr_akey, jstr_dbl, double)

void jstr_akey_raw(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len) {
    if (text && text_len(text, len) == 0) return;
    jstr_akey(js, key, klen);
    jstr_raw(js, text, len);
}

void jstr_akey_bool(jstr_t *js, const char *key, int64_t klen, int flag) {
    jstr_akey(js, key, klen);
    if (flag & 0xff) jstr_raw(js, "true", 4);
    else
        jstr_raw(js, "false", 5);
}

void jstr_run_flush(jstr_t *js, jstr_run_t *run) {
    if (int64_t(run->last) - run->first >= 2) {
        jstr_opn_arr(js);
        jstr_int(js, run->first);
        jstr_int(js, run->last);
        jstr_cls_arr(js);
    } else {
        for (int64_t r = run->first; r <= run->last; r++) jstr_int(js, r);
    }
    *run = jstr_run_t{};
}

void jstr_run_add(jstr_t *js, jstr_run_t *run, int32_t index) {
    bool open = run->first <= run->last;
    if (open && index == run->last) return;
    if (open && int64_t(index) == int64_t(run->last) + 1) {
        run->last = index;
        return;
    }
    jstr_run_flush(js, run);
    *run = {index, index};
}
