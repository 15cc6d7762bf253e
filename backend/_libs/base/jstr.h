// jstr: compact JSON text written front to back into a growable buffer.
// The writer keeps no nesting stack: a comma goes in front of a value or a
// member name unless the text is empty or ends with ":", "[", "{" or NUL, so the
// caller opens and closes objects and arrays in a sound order itself.
// The caller embeds a jstr_t, sets it up with jstr_init and frees it with
// jstr_free; buf is NUL-terminated after every call. Text lengths of 0 or less
// mean "up to the NUL". jstr_itoa/jstr_dtoa/jstr_dtoa_rnd return one shared
// per-thread buffer that the next of these calls overwrites.
// The module also owns the number-to-text rules that other modules reuse.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest number text is the fixed form of the largest double with the most
// decimals: sign, 309 digits, point, 23 decimals. Buffers add the NUL.
#define JSTR_NUM_MAX      334
#define JSTR_NUM_SIZE     (JSTR_NUM_MAX + 1)
// Most decimals of the fixed form; more digits switch to the shortest form.
#define JSTR_DIGITS_MAX   23
// Longest text of jstr_put_shortest: sign, 17 digits, point, "e-308".
#define JSTR_SHORTEST_MAX 24

struct jstr_t {
    char *buf;
    uint64_t len;
    uint64_t size;
};

void jstr_init(jstr_t *js, uint64_t capacity);
void jstr_free(jstr_t *js);
void jstr_reset(jstr_t *js);
// Empties the writer and, when its block grew past keep bytes for one large text, gives the
// block back for one of keep bytes. Returns the bytes given back.
uint64_t jstr_shrink(jstr_t *js, uint64_t keep);
// jstr_shrink unless the texts since the last call needed half of the block (*peak, their
// longest, is taken and cleared): a steady load would only grow it again.
uint64_t jstr_shrink_unused(jstr_t *js, uint64_t *peak, uint64_t keep);

// Raw appends: no comma rule.
void jstr_cat(jstr_t *js, const char *text, int64_t len);
void jstr_cat_int(jstr_t *js, int64_t v);
void jstr_cat_base64(jstr_t *js, const void *bytes, int64_t len);

// Number texts into a caller buffer of JSTR_NUM_SIZE bytes (NUL-terminated);
// return the character count.
int jstr_itoa_buf(char *buf, int64_t v);
int jstr_utoa_buf(char *buf, uint64_t v);
int jstr_dtoa_buf(char *buf, double v);
int jstr_dtoa_rnd_buf(char *buf, double v, int digits);
const char *jstr_itoa(int64_t v);
const char *jstr_dtoa(double v);
const char *jstr_dtoa_rnd(double v, int digits);

// Direct writing for hot loops that know their sizes: jstr_room makes room for n more bytes
// (and the NUL) and returns the end of the text, the jstr_put_* write there and return the
// new end, and jstr_commit makes it the end of the text. No comma rule. Room needed:
// jstr_put_ustr 6 * len + 2, jstr_put_int 20, jstr_put_dbl_rnd JSTR_NUM_MAX. The room test,
// the commit and the writers of integral numbers are inline: an "update" pass writes three
// cells for each of 10^5 and more rows.
char *jstr_room_grow(jstr_t *js, uint64_t n);
inline char *jstr_room(jstr_t *js, uint64_t n) {
    if (js->len + n + 1 < js->size) return js->buf + js->len;
    return jstr_room_grow(js, n);
}
inline void jstr_commit(jstr_t *js, char *end) {
    *end = 0;
    js->len = uint64_t(end - js->buf);
}
char *jstr_put_ustr(char *p, const char *text, uint64_t len);

inline constexpr char jstr_digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// One or two digits of v < 100.
inline char *jstr_put_u100(char *p, uint32_t v) {
    if (v < 10) {
        *p = char('0' + v);
        return p + 1;
    }
    __builtin_memcpy(p, jstr_digit_pairs + v * 2, 2);
    return p + 2;
}
// Below 10^6, the bulk of the integers written (register values, indexes, time steps), the
// digits go out by magnitude: a division by a constant per pair and no loop. Above, the
// digits are counted first and the text is filled from its end two digits at a time.
inline char *jstr_put_u32(char *p, uint32_t v) {
    if (v < 100) return jstr_put_u100(p, v);
    if (v < 10000) {
        p = jstr_put_u100(p, v / 100);
        __builtin_memcpy(p, jstr_digit_pairs + v % 100 * 2, 2);
        return p + 2;
    }
    if (v < 1000000) {
        const uint32_t low = v % 10000;
        p = jstr_put_u100(p, v / 10000);
        __builtin_memcpy(p, jstr_digit_pairs + low / 100 * 2, 2);
        __builtin_memcpy(p + 2, jstr_digit_pairs + low % 100 * 2, 2);
        return p + 4;
    }
    static constexpr uint32_t below[10] = {0, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    unsigned t = unsigned(32 - __builtin_clz(v)) * 1233 >> 12;  // log10 from the bit length
    char *end = p + t + 1 - (v < below[t]), *q = end;
    for (; v >= 100; v /= 100) {
        q -= 2;
        __builtin_memcpy(q, jstr_digit_pairs + v % 100 * 2, 2);
    }
    if (v >= 10) __builtin_memcpy(q - 2, jstr_digit_pairs + v * 2, 2);
    else
        q[-1] = char('0' + v);
    return end;
}
char *jstr_put_u64(char *p, uint64_t v);
inline char *jstr_put_int(char *p, int64_t v) {
    uint64_t u = uint64_t(v);
    if (v < 0) {
        *p++ = '-';
        u = 0 - u;
    }
    return u <= UINT32_MAX ? jstr_put_u32(p, uint32_t(u)) : jstr_put_u64(p, u);
}
// The fewest significant digits (at most 17) that read back as exactly v, laid out as "%g"
// lays out its text: the exponent form when the exponent is below -4 or 16 and more, the plain
// form otherwise; NaN and the infinities as the system library writes them. The numbers on
// the wire are values a peer writes back: 16 digits would make FLT_MAX a larger number.
// Writes at most JSTR_SHORTEST_MAX bytes, no NUL.
char *jstr_put_shortest(char *p, double v);
// Integral values of up to 32 bits go out inline, the rest through jstr_put_dbl_rnd_any; both
// write what jstr_dtoa_rnd does. jstr_put_dbl_int32 writes only the former and returns none
// for any other value, for callers that look up the digits only when they count.
char *jstr_put_dbl_rnd_any(char *p, double v, int digits);
inline char *jstr_put_dbl_int32(char *p, double v) {
    if (!(v > -4294967296.0 && v < 4294967296.0)) return nullptr;
    int64_t i = int64_t(v);
    return double(i) == v ? jstr_put_int(p, i) : nullptr;
}
inline char *jstr_put_dbl_rnd(char *p, double v, int digits) {
    char *end = jstr_put_dbl_int32(p, v);
    return end ? end : jstr_put_dbl_rnd_any(p, v, digits);
}

// JSON string escaping shared with the str module: the length of the escaped
// text (quotes not counted) and the writer, which returns the end of its output.
// The output is UTF-8 whatever the input: each byte that starts no well-formed
// sequence is written as U+FFFD (three bytes), so the strict reader takes it back;
// 0xC0 0x80, the reader's NUL, as "\u0000".
size_t jstr_escaped_len(const char *text, size_t len);
char *jstr_escape(char *dst, const char *text, size_t len);

// Values (comma rule first). A null text writes null.
void jstr_ustr(jstr_t *js, const char *text, int64_t len);
void jstr_astr(jstr_t *js, const char *text, int64_t len);
void jstr_raw(jstr_t *js, const char *text, int64_t len);
void jstr_base64(jstr_t *js, const void *bytes, int64_t len);
void jstr_base64_ex(jstr_t *js, const char *prefix, int64_t plen, const void *bytes, int64_t len);
void jstr_int(jstr_t *js, int64_t v);
void jstr_uint(jstr_t *js, uint64_t v);
void jstr_dbl(jstr_t *js, double v);
void jstr_dbl_rnd(jstr_t *js, double v, int digits);
void jstr_opn_obj(jstr_t *js);
void jstr_opn_arr(jstr_t *js);
void jstr_cls_obj(jstr_t *js);
void jstr_cls_arr(jstr_t *js);

// Member names: u = escaped, a = verbatim; both end with ":".
void jstr_ukey(jstr_t *js, const char *key, int64_t klen);
void jstr_akey(jstr_t *js, const char *key, int64_t klen);

void jstr_ukey_ustr(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len);
void jstr_ukey_astr(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len);
void jstr_ukey_raw(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len);
void jstr_ukey_base64(jstr_t *js, const char *key, int64_t klen, const void *bytes, int64_t len);
void jstr_ukey_int(jstr_t *js, const char *key, int64_t klen, int64_t v);
void jstr_ukey_uint(jstr_t *js, const char *key, int64_t klen, uint64_t v);
void jstr_ukey_dbl(jstr_t *js, const char *key, int64_t klen, double v);

void jstr_akey_ustr(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len);
void jstr_akey_astr(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len);
// Writes nothing at all, name included, for a non-null empty raw text.
void jstr_akey_raw(jstr_t *js, const char *key, int64_t klen, const char *text, int64_t len);
void jstr_akey_base64(jstr_t *js, const char *key, int64_t klen, const void *bytes, int64_t len);
void jstr_akey_int(jstr_t *js, const char *key, int64_t klen, int64_t v);
void jstr_akey_uint(jstr_t *js, const char *key, int64_t klen, uint64_t v);
void jstr_akey_dbl(jstr_t *js, const char *key, int64_t klen, double v);
void jstr_akey_bool(jstr_t *js, const char *key, int64_t klen, int flag);

// Index lists as runs: three or more consecutive indexes go out as [first, last], shorter runs
// as plain indexes, so a contiguous list costs a few bytes instead of a number per index. An
// index equal to the run's last adds nothing. The run starts empty; flush writes what is left.
struct jstr_run_t {
    int32_t first = 0, last = -1;
};
void jstr_run_add(jstr_t *js, jstr_run_t *run, int32_t index);
void jstr_run_flush(jstr_t *js, jstr_run_t *run);
