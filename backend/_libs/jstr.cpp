/*
 * Builds JSON text by appending to a jstr_t, a heap buffer that is NUL-terminated again after
 * every call, and formats integers and doubles as text. Each value writer reserves room through
 * begin, which grows the buffer and inserts a comma unless the previous character opens a
 * container, follows a name or is the start. done then writes the terminator and sets the length.
 * Member-name writers append a name plus ':' so the value after them gets no comma. Strings go in
 * escaped (u-variants) or unchanged (a-variants), and the put_ helpers return the end of what they
 * wrote without writing a terminator.
 */
#include "jstr.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "str_util.h"

// ---- number texts ----------------------------------------------------------

static const char digit_table[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Copies the two digits of v from the pair table at offset v*2, so v must be below 100.
static char *put_pair(char *p, uint32_t v)
{
    memcpy(p, digit_table + v * 2, 2);
    return p + 2;
}

// v < 10^8, no leading zeros.
static char *put_lt1e8(char *p, uint32_t v)
{
    // Below 10000 the leading pair is written as one or two digits so no leading zero appears,
    // e.g. 705 gives hi 7 and lo 5, written as "7" then "05".
    if (v < 10000) {
        uint32_t hi = v / 100, lo = v % 100;
        if (hi) {
            if (hi >= 10) p = put_pair(p, hi);
            else *p++ = char('0' + hi);
            return put_pair(p, lo);
        }
        if (lo >= 10) return put_pair(p, lo);
        *p++ = char('0' + lo);
        return p;
    }
    // Larger values recurse on the upper part and pad the lower four digits, e.g. 1234567 gives
    // "123" then "45" and "67".
    p = put_lt1e8(p, v / 10000);
    uint32_t lo = v % 10000;
    p = put_pair(p, lo / 100);
    return put_pair(p, lo % 100);
}

// Exactly eight digits, leading zeros kept.
static char *put_8(char *p, uint32_t v)
{
    uint32_t hi = v / 10000, lo = v % 10000;
    p = put_pair(p, hi / 100);
    p = put_pair(p, hi % 100);
    p = put_pair(p, lo / 100);
    return put_pair(p, lo % 100);
}

static char *put_u64(char *p, uint64_t v)
{
    // Split into blocks of eight digits: only the leading block drops its zeros. For
    // 12345678901234567890 the parts are 1234, 56789012 and 34567890.
    if (v < 100000000) return put_lt1e8(p, uint32_t(v));
    if (v < 10000000000000000ull) {
        p = put_lt1e8(p, uint32_t(v / 100000000));
        return put_8(p, uint32_t(v % 100000000));
    }
    p = put_lt1e8(p, uint32_t(v / 10000000000000000ull));
    p = put_8(p, uint32_t(v / 100000000 % 100000000));
    return put_8(p, uint32_t(v % 100000000));
}

static char *put_i64(char *p, int64_t v)
{
    uint64_t u = uint64_t(v);
    if (v < 0) {
        *p++ = '-';
        // Negating in unsigned arithmetic also covers the lowest int64, whose magnitude
        // 9223372036854775808 does not fit in a signed value.
        u = 0 - u;
    }
    return put_u64(p, u);
}

// Integral doubles in the signed 64-bit range are written as integers.
static bool as_int64(double v, int64_t *out)
{
    // The negated test rejects NaN too, and the upper bound is exclusive since 2^63 is beyond
    // int64. A fractional value fails the round trip below, so 3.0 prints as "3" while 2.5 goes to
    // the general form.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
    int64_t i = int64_t(v);
    if (double(i) != v) return false;
    *out = i;
    return true;
}

// "%.16g"; 32 bytes hold its longest text.
static char *put_g16(char *p, double v)
{
    return std::to_chars(p, p + 32, v, std::chars_format::general, 16).ptr;
}

static char *put_dtoa(char *p, double v)
{
    int64_t i;
    // Infinities and NaN are written as 0.
    if (!std::isfinite(v)) {
        *p++ = '0';
        return p;
    }
    if (as_int64(v, &i)) return put_i64(p, i);
    return put_g16(p, v);
}

static char *put_dtoa_rnd(char *p, double v, int digits)
{
    int64_t i;
    // Out-of-range digit counts, non-finite and integral values fall back to put_dtoa, so 2.0 with
    // 3 digits gives "2", while 1.23456 with 2 digits gives "1.23".
    if (digits < 0 || digits > JSTR_DIGITS_MAX || !std::isfinite(v) || as_int64(v, &i))
        return put_dtoa(p, v);
    return std::to_chars(p, p + JSTR_NUM_MAX, v, std::chars_format::fixed, digits).ptr;
}

int jstr_itoa_buf(char *buf, int64_t v)
{
    char *e = put_i64(buf, v);
    *e = 0;
    return int(e - buf);
}

int jstr_utoa_buf(char *buf, uint64_t v)
{
    char *e = put_u64(buf, v);
    *e = 0;
    return int(e - buf);
}

int jstr_dtoa_buf(char *buf, double v)
{
    char *e = put_dtoa(buf, v);
    *e = 0;
    return int(e - buf);
}

int jstr_dtoa_rnd_buf(char *buf, double v, int digits)
{
    char *e = put_dtoa_rnd(buf, v, digits);
    *e = 0;
    return int(e - buf);
}

// Worker threads format numbers too, so each thread has its own result buffer.
static thread_local char num_text[JSTR_NUM_SIZE];

// The returned text is overwritten by the next call of any of these three on the same thread.
const char *jstr_itoa(int64_t v)
{
    jstr_itoa_buf(num_text, v);
    return num_text;
}

const char *jstr_dtoa(double v)
{
    jstr_dtoa_buf(num_text, v);
    return num_text;
}

const char *jstr_dtoa_rnd(double v, int digits)
{
    jstr_dtoa_rnd_buf(num_text, v, digits);
    return num_text;
}

// ---- escaping --------------------------------------------------------------

// 0: copied, 1: two-character escape, 2: \u00XX.
static const unsigned char esc_class[256] = {
    2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
};

size_t jstr_escaped_len(const char *text, size_t len)
{
    static const unsigned char extra[3] = {0, 1, 5};
    size_t n = len;
    // Class 1 adds one byte (backslash plus letter) and class 2 adds five (six output bytes for
    // one input byte), giving the exact escaped length without quotes or terminator.
    for (size_t i = 0; i < len; i++) n += extra[esc_class[(unsigned char)text[i]]];
    return n;
}

char *jstr_escape(char *dst, const char *text, size_t len)
{
    static const char hex[] = "0123456789ABCDEF";
    // run marks the first byte not yet copied, so each unescaped stretch is copied in one memcpy
    // when an escaped byte or the end is reached. dst needs room for jstr_escaped_len bytes.
    size_t run = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        unsigned char k = esc_class[c];
        if (!k) continue;
        memcpy(dst, text + run, i - run);
        dst += i - run;
        run = i + 1;
        *dst++ = '\\';
        if (k == 2) {
            memcpy(dst, "u00", 3);
            dst[3] = hex[c >> 4];
            dst[4] = hex[c & 15];
            dst += 5;
            continue;
        }
        switch (c) {
        case '\b': *dst++ = 'b'; break;
        case '\t': *dst++ = 't'; break;
        case '\n': *dst++ = 'n'; break;
        case '\f': *dst++ = 'f'; break;
        case '\r': *dst++ = 'r'; break;
        // Any other class-1 byte is written as itself after the backslash.
        default: *dst++ = char(c); break;
        }
    }
    memcpy(dst, text + run, len - run);
    return dst + (len - run);
}

// ---- buffer ----------------------------------------------------------------

static void grow(jstr_t *js, uint64_t n)
{
    // Ensures len+n stays below size, so the byte at len+n is free for a terminator. Capacity
    // doubles when that suffices, otherwise becomes need+1; e.g. len 10, size 16 and n 20 give 32.
    // A failed allocation aborts.
    uint64_t need = js->len + n;
    if (need < js->size) return;
    js->size = need < js->size * 2 ? js->size * 2 : need + 1;
    js->buf = static_cast<char *>(realloc(js->buf, js->size));
    if (!js->buf) abort();
}

static uint64_t text_len(const char *text, int64_t len)
{
    // A length of zero or less means the text is NUL-terminated and is measured with strlen.
    return len > 0 ? uint64_t(len) : strlen(text);
}

static char *end(jstr_t *js)
{
    return js->buf + js->len;
}

static void done(jstr_t *js, char *e)
{
    *e = 0;
    js->len = uint64_t(e - js->buf);
}

void jstr_init(jstr_t *js, uint64_t capacity)
{
    // One byte beyond the requested capacity holds the terminator.
    js->size = capacity + 1;
    js->len = 0;
    js->buf = static_cast<char *>(malloc(js->size));
    if (!js->buf) abort();
    js->buf[0] = 0;
}

void jstr_free(jstr_t *js)
{
    // A later grow allocates anew, because realloc of a null pointer allocates.
    free(js->buf);
    js->buf = nullptr;
    js->len = 0;
    js->size = 0;
}

void jstr_reset(jstr_t *js)
{
    // Keeps the allocation for reuse.
    js->len = 0;
    if (js->buf) js->buf[0] = 0;
}

void jstr_cat(jstr_t *js, const char *text, int64_t len)
{
    if (!text) return;
    uint64_t n = text_len(text, len);
    // Appends with no comma, so it also serves for separators and fragments. The extra byte is for
    // the terminator.
    grow(js, n + 1);
    memcpy(end(js), text, n);
    done(js, end(js) + n);
}

void jstr_cat_int(jstr_t *js, int64_t v)
{
    // Also no comma; 32 bytes exceed the 20 digits and sign of any int64.
    grow(js, 32);
    done(js, put_i64(end(js), v));
}

// Base64 text of the bytes at p; room for str_base64_encode_size(n) is reserved.
static char *put_base64(char *p, const void *bytes, uint64_t n)
{
    return p + str_base64_encode_buf(p, bytes, int(n));
}

void jstr_cat_base64(jstr_t *js, const void *bytes, int64_t len)
{
    if (!bytes) return;
    uint64_t n = text_len(static_cast<const char *>(bytes), len);
    grow(js, str_base64_encode_size(int(n)));
    done(js, put_base64(end(js), bytes, n));
}

// ---- values ----------------------------------------------------------------

// Reserves n bytes plus one for a comma and returns where the value goes.
static char *begin(jstr_t *js, uint64_t n)
{
    // The extra byte covers the comma. Callers count the terminator in n.
    grow(js, n + 1);
    char *p = end(js);
    if (js->len) {
        char last = p[-1];
        if (last != ':' && last != '[' && last != '{' && last != 0) *p++ = ',';
    }
    return p;
}

static void put_null(jstr_t *js)
{
    // memcpy returns its destination, so the end lands four bytes past where begin placed the
    // value.
    done(js, static_cast<char *>(memcpy(begin(js, 5), "null", 4)) + 4);
}

void jstr_ustr(jstr_t *js, const char *text, int64_t len)
{
    if (!text) return put_null(js);
    uint64_t n = text_len(text, len);
    uint64_t en = jstr_escaped_len(text, n);
    // Three extra bytes hold two quotes and the terminator. The escaped length is measured first
    // so that one grow covers the whole value.
    char *p = begin(js, en + 3);
    *p++ = '"';
    p = jstr_escape(p, text, n);
    *p++ = '"';
    done(js, p);
}

void jstr_astr(jstr_t *js, const char *text, int64_t len)
{
    if (!text) return put_null(js);
    uint64_t n = text_len(text, len);
    // Copied between quotes unchanged, with no escaping.
    char *p = begin(js, n + 3);
    *p++ = '"';
    memcpy(p, text, n);
    p += n;
    *p++ = '"';
    done(js, p);
}

void jstr_raw(jstr_t *js, const char *text, int64_t len)
{
    if (!text) return put_null(js);
    uint64_t n = text_len(text, len);
    // Written unchanged and without quotes.
    char *p = begin(js, n + 1);
    memcpy(p, text, n);
    done(js, p + n);
}

void jstr_base64_ex(jstr_t *js, const char *prefix, int64_t plen, const void *bytes, int64_t len)
{
    if (!bytes) return put_null(js);
    uint64_t pn = prefix ? text_len(prefix, plen) : 0;
    uint64_t n = text_len(static_cast<const char *>(bytes), len);
    // The prefix sits inside the quotes, ahead of the Base64 text.
    char *p = begin(js, pn + str_base64_encode_size(int(n)) + 2);
    *p++ = '"';
    if (pn) memcpy(p, prefix, pn);
    p = put_base64(p + pn, bytes, n);
    *p++ = '"';
    done(js, p);
}

void jstr_base64(jstr_t *js, const void *bytes, int64_t len)
{
    jstr_base64_ex(js, nullptr, 0, bytes, len);
}

void jstr_int(jstr_t *js, int64_t v)
{
    done(js, put_i64(begin(js, 32), v));
}

void jstr_uint(jstr_t *js, uint64_t v)
{
    done(js, put_u64(begin(js, 32), v));
}

void jstr_dbl(jstr_t *js, double v)
{
    done(js, put_dtoa(begin(js, 32), v));
}

void jstr_dbl_rnd(jstr_t *js, double v, int digits)
{
    // The fixed form of a large value runs far past 32 bytes.
    done(js, put_dtoa_rnd(begin(js, JSTR_NUM_SIZE), v, digits));
}

static void put_char(jstr_t *js, char c, bool comma)
{
    char *p;
    // Opening brackets are values and take a comma like any other. Closing ones follow the last
    // member directly.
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

void jstr_ukey(jstr_t *js, const char *key, int64_t klen)
{
    jstr_ustr(js, key, klen);
    // jstr_cat adds the ':' without a comma, and begin then puts none before the value.
    jstr_cat(js, ":", 1);
}

void jstr_akey(jstr_t *js, const char *key, int64_t klen)
{
    jstr_astr(js, key, klen);
    jstr_cat(js, ":", 1);
}

void jstr_ukey_ustr(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len)
{
    jstr_ukey(js, key, klen);
    jstr_ustr(js, text, len);
}

// An escaped name gets an escaped value as well.
void jstr_ukey_astr(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len)
{
    jstr_ukey_ustr(js, key, klen, text, len);
}

void jstr_ukey_raw(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len)
{
    jstr_ukey(js, key, klen);
    jstr_raw(js, text, len);
}

void jstr_ukey_base64(jstr_t *js, const char *key, int64_t klen, const void *bytes, int64_t len)
{
    jstr_ukey(js, key, klen);
    jstr_base64(js, bytes, len);
}

void jstr_ukey_int(jstr_t *js, const char *key, int64_t klen, int64_t v)
{
    jstr_ukey(js, key, klen);
    jstr_int(js, v);
}

void jstr_ukey_uint(jstr_t *js, const char *key, int64_t klen, uint64_t v)
{
    jstr_ukey(js, key, klen);
    jstr_uint(js, v);
}

void jstr_ukey_dbl(jstr_t *js, const char *key, int64_t klen, double v)
{
    jstr_ukey(js, key, klen);
    jstr_dbl(js, v);
}

void jstr_akey_ustr(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len)
{
    jstr_akey(js, key, klen);
    jstr_ustr(js, text, len);
}

void jstr_akey_astr(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len)
{
    jstr_akey(js, key, klen);
    jstr_astr(js, text, len);
}

void jstr_akey_raw(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len)
{
    // A present but empty text drops the whole member, name included, while a null text still
    // writes the name with null.
    if (text && text_len(text, len) == 0) return;
    jstr_akey(js, key, klen);
    jstr_raw(js, text, len);
}

void jstr_akey_base64(jstr_t *js, const char *key, int64_t klen, const void *bytes, int64_t len)
{
    jstr_akey(js, key, klen);
    jstr_base64(js, bytes, len);
}

void jstr_akey_int(jstr_t *js, const char *key, int64_t klen, int64_t v)
{
    jstr_akey(js, key, klen);
    jstr_int(js, v);
}

void jstr_akey_uint(jstr_t *js, const char *key, int64_t klen, uint64_t v)
{
    jstr_akey(js, key, klen);
    jstr_uint(js, v);
}

void jstr_akey_dbl(jstr_t *js, const char *key, int64_t klen, double v)
{
    jstr_akey(js, key, klen);
    jstr_dbl(js, v);
}

void jstr_akey_bool(jstr_t *js, const char *key, int64_t klen, int flag)
{
    jstr_akey(js, key, klen);
    // Only the low byte of flag counts, so 256 writes false.
    if (flag & 0xff) jstr_raw(js, "true", 4);
    else jstr_raw(js, "false", 5);
}
