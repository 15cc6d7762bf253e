// Base64, hexadecimal, URL and UTF-8/UTF-16 codecs of the str module.
#include "base/str_util.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Standard base64 alphabet; a character's index is its 6-bit value.
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table: -1 marks bytes outside the alphabet, which the decoders skip. '=' maps to 0, so
// padding fills a group with zero bits and is counted separately.
constexpr std::array<int8_t, 256> make_b64_values() {
    std::array<int8_t, 256> v{};
    for (auto &x : v) x = -1;
    for (int i = 0; i < 64; i++) v[uint8_t(B64[i])] = int8_t(i);
    v['='] = 0;
    return v;
}
constexpr auto B64_VALUE = make_b64_values();

// Value of one hex digit in either case, or -1 for anything else.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A negative n means up to the NUL; 0 stays 0.
int text_len(const void *in, int n) { return n < 0 ? int(strlen(static_cast<const char *>(in))) : n; }

// Shape shared by the allocating wrappers: none for none, n < 0 is the NUL-terminated length.
template <typename Size, typename Fill>
char *coded_copy(const void *in, int n, Size size, Fill fill) {
    if (!in) return nullptr;
    n = text_len(in, n);
    char *out = static_cast<char *>(malloc(size_t(size(n))));
    fill(out, in, n);
    return out;
}

enum class UrlTable { rfc3986, html5 };

// Each entry is the character to emit for that byte, or 0 when the byte must be percent-encoded.
// Both kinds keep letters, digits, '-', '.' and '_'. rfc3986 also keeps '~'; html5 keeps '*' and
// writes a space as '+'.
constexpr std::array<char, 256> make_url_table(UrlTable kind) {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; c++) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || c == '-' || c == '.' || c == '_') t[size_t(c)] = char(c);
    }
    if (kind == UrlTable::rfc3986) {
        t['~'] = '~';
    } else {
        t['*'] = '*';
        t[' '] = '+';
    }
    return t;
}
// str_urlencode reads this table directly, so it needs no prior init call.
constexpr auto URL_KEEP = make_url_table(UrlTable::rfc3986);

}  // namespace

// ---- base64

int str_base64_encode_size(int n) { return int(int64_t(n) * 4 / 3 + 5); }

int str_base64_encode_buf(char *out, const void *bytes, int n) {
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    char *o = out;
    int i = 0;
    // Each 3 input bytes form a 24-bit value, split into four 6-bit indices.
    for (; i + 2 < n; i += 3) {
        uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
        *o++ = B64[v >> 18];
        *o++ = B64[(v >> 12) & 63];
        *o++ = B64[(v >> 6) & 63];
        *o++ = B64[v & 63];
    }
    // One or two leftover bytes give four characters ending in one or two '=': "Ma" is 0x4D6100
    // and encodes as "TWE=".
    if (i < n) {
        uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < n ? uint32_t(b[i + 1]) << 8 : 0);
        *o++ = B64[v >> 18];
        *o++ = B64[(v >> 12) & 63];
        *o++ = i + 1 < n ? B64[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = 0;
    // Returns the character count without the NUL. An n of 0 or less writes only the NUL.
    return int(o - out);
}

char *str_base64_encode(const void *bytes, int n) {
    return coded_copy(bytes, n, str_base64_encode_size, str_base64_encode_buf);
}

// out needs 3 bytes for each 4 alphabet symbols. Returns the bytes written, or 0 for a null text.
int str_base64_decode_buf(void *out, const char *text, int n) {
    if (!text) return 0;
    n = text_len(text, n);
    uint8_t *o = static_cast<uint8_t *>(out);
    uint32_t group = 0;
    int have = 0, pads = 0, len = 0;
    // Stops at n or the first NUL. Characters outside the alphabet, such as line breaks, are
    // skipped.
    for (int i = 0; i < n && text[i]; i++) {
        int v = B64_VALUE[uint8_t(text[i])];
        if (v < 0) continue;
        pads += text[i] == '=';
        group = group << 6 | uint32_t(v);
        if (++have < 4) continue;
        // Three or more '=' in one group rejects the whole text with 0, even when earlier groups
        // were already written.
        if (pads >= 3) return 0;
        int keep = 3 - pads;
        // The kept bytes come off the top of the 24-bit group, at shifts of 16, 8, then 0.
        for (int k = 0; k < keep; k++) o[len++] = uint8_t(group >> (16 - 8 * k));
        // A padded group is the last one decoded. Anything after it is ignored, as is an
        // incomplete group at the end.
        if (pads) break;
        group = 0;
        have = 0;
    }
    return len;
}

char *str_base64_decode(const char *text, int n, int *out_len) {
    if (out_len) *out_len = 0;
    if (!text) return nullptr;
    n = text_len(text, n);
    int count = 0;
    for (int i = 0; i < n && text[i]; i++) count += B64_VALUE[uint8_t(text[i])] >= 0;
    // Only a non-zero multiple of four symbols, padding included, is accepted; that count sizes
    // the buffer.
    if (count == 0 || count % 4) return nullptr;
    char *out = static_cast<char *>(malloc(size_t(count / 4 * 3 + 1)));
    int len = str_base64_decode_buf(out, text, n);
    // A text that decodes to no bytes is refused and its buffer freed, so null covers both bad and
    // empty input.
    if (!len) {
        free(out);
        return nullptr;
    }
    // The spare byte lets the result end in a NUL and be used as text.
    out[len] = 0;
    if (out_len) *out_len = len;
    return out;
}

// ---- hexadecimal

char *str_hex(char *out, const void *bytes, int n) {
    // Upper-case digits, two per byte, so out needs 2n+1 bytes.
    static const char digits[] = "0123456789ABCDEF";
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    for (int i = 0; i < n; i++) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    out[n > 0 ? 2 * n : 0] = 0;
    return out;
}

char *str_hexa(const void *bytes, int n) {
    return coded_copy(
        bytes, n, [](int len) { return 2 * len + 1; }, str_hex);
}

int str_hextobin_ex(void *out, int out_size, const char *hex, int len) {
    if (out_size <= 0) return 0;
    // The whole output is zeroed first, so bytes beyond the decoded count read as 0.
    memset(out, 0, size_t(out_size));
    if (!hex) return 0;
    if (len <= 0) len = int(strlen(hex));
    // An odd trailing digit is dropped and output stops at out_size: "abc" gives the single byte
    // 0xAB.
    int count = std::min(out_size, len / 2);
    uint8_t *o = static_cast<uint8_t *>(out);
    for (int i = 0; i < count; i++) {
        // Non-hexadecimal characters count as 0.
        int hi = std::max(hex_value(hex[2 * i]), 0), lo = std::max(hex_value(hex[2 * i + 1]), 0);
        o[i] = uint8_t(hi << 4 | lo);
    }
    return count;
}

uint8_t *str_hextobin(const char *hex, int *out_len) {
    if (out_len) *out_len = 0;
    if (!hex) return nullptr;
    // One byte per two digits plus a spare, so even an empty text gets a buffer. out_len receives
    // the decoded count.
    int size = int(strlen(hex) / 2);
    uint8_t *out = static_cast<uint8_t *>(malloc(size_t(size) + 1));
    int len = str_hextobin_ex(out, size, hex, 0);
    if (out_len) *out_len = len;
    return out;
}

void str_printhex(const void *bytes, int n) {
    char *text = str_hexa(bytes, n);
    printf("\n%s\n", text ? text : "");
    free(text);
}

// ---- URL encoding

char str_rfc3986[256];
// Both tables stay all zero, as static storage, until str_url_encoder_rfc_tables_init fills them.
char str_html5[256];

void str_url_encoder_rfc_tables_init(void) {
    memcpy(str_rfc3986, URL_KEEP.data(), sizeof str_rfc3986);
    auto html5 = make_url_table(UrlTable::html5);
    memcpy(str_html5, html5.data(), sizeof str_html5);
}

// Percent-encodes, with lower-case hex, each byte the rfc3986 table does not keep; a space becomes
// "%20". out needs 3n+1 bytes, and a null text writes only the NUL.
int str_urlencode(char *out, const char *text, int n) {
    static const char digits[] = "0123456789abcdef";
    char *o = out;
    if (text) {
        n = text_len(text, n);
        for (int i = 0; i < n; i++) {
            uint8_t c = uint8_t(text[i]);
            if (URL_KEEP[c]) {
                *o++ = URL_KEEP[c];
            } else {
                *o++ = '%';
                *o++ = digits[c >> 4];
                *o++ = digits[c & 15];
            }
        }
    }
    *o = 0;
    return int(o - out);
}

char *str_urlencode_a(const char *text, int n) {
    return coded_copy(
        text, n, [](int len) { return 3 * len + 1; },
        [](char *out, const void *in, int len) { str_urlencode(out, static_cast<const char *>(in), len); });
}

// Stops at n, when n is not negative, or at the NUL. A '%' not followed by two hex digits in range
// is copied as is, and '+' is not turned into a space. "a%2Fb" gives "a/b", and the output is
// never longer than the input.
int str_urldecode(char *out, const char *text, int n) {
    char *o = out;
    for (int i = 0; text && (n < 0 || i < n) && text[i]; i++) {
        // A digit beyond n or past the NUL is never read: the first check fails first.
        int hi = -1, lo = -1;
        if (text[i] == '%' && (n < 0 || i + 2 < n) && (hi = hex_value(text[i + 1])) >= 0 &&
            (lo = hex_value(text[i + 2])) >= 0) {
            *o++ = char(hi << 4 | lo);
            // Together with the loop's i++, this moves past the '%' and both digits.
            i += 2;
        } else {
            *o++ = text[i];
        }
    }
    *o = 0;
    return int(o - out);
}

// ---- UTF-8 and UTF-16

namespace {

// Length of the well-formed RFC 3629 sequence at s (0 when it is not one) and its code point.
int utf8_sequence(const uint8_t *s, uint32_t *cp) {
    uint8_t c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    int len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes 80..C1 and F5..FF reach the final else and are refused; C0 and C1 could only
    // start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        else if (c == 0xED)
            hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        else if (c == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The lead byte keeps 7 - len payload bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    uint32_t v = c & (0x7F >> len);
    for (int i = 1; i < len; i++) {
        uint8_t b = s[i];  // a NUL fails the range test, so the text's end is never passed
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        v = v << 6 | (b & 0x3F);
    }
    *cp = v;
    return len;
}

// Writes 1 to 4 bytes with no NUL and returns the count. cp must not exceed 0x10FFFF, which the
// callers here ensure.
int put_utf8(char *out, uint32_t cp) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | cp >> 6);
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | cp >> 12);
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | cp >> 18);
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

constexpr uint32_t REPLACEMENT = 0xFFFD;

bool is_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Code unit of "\uXXXX" (either u/U, any hex case) at s, or -1.
long u_escape(const char *s, const char *end) {
    // Needs all six characters before end; the four digits give a value from 0 to 0xFFFF.
    if (end - s < 6 || s[0] != '\\' || (s[1] != 'u' && s[1] != 'U')) return -1;
    long v = 0;
    for (int i = 2; i < 6; i++) {
        int d = hex_value(s[i]);
        if (d < 0) return -1;
        v = v << 4 | d;
    }
    return v;
}

}  // namespace

// Returns a pointer to the first ill-formed sequence, or to U+FFFE or U+FFFF. Returns null when
// the whole text passes or text is null.
char *str_utf8_check(const char *text) {
    if (!text) return nullptr;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    while (*s) {
        uint32_t cp;
        int len = utf8_sequence(s, &cp);
        if (!len || cp == 0xFFFE || cp == 0xFFFF) return const_cast<char *>(reinterpret_cast<const char *>(s));
        s += len;
    }
    return nullptr;
}

uint8_t *str_utf8tou16(const char *text, int *out_len) {
    if (out_len) *out_len = 0;
    if (!text) return nullptr;
    size_t n = strlen(text);
    // Two output bytes per input byte always suffice: a pair takes 4 bytes from a 4-byte sequence.
    uint8_t *out = static_cast<uint8_t *>(malloc(2 * n + 1));
    uint8_t *o = out;
    // Units go out big-endian, high byte first, with no byte-order mark and no NUL after them.
    auto put_unit = [&o](uint32_t u) {
        *o++ = uint8_t(u >> 8);
        *o++ = uint8_t(u);
    };
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    while (*s) {
        uint32_t cp;
        int len = utf8_sequence(s, &cp);
        if (!len) {
            s++;  // stray byte: passed over
            continue;
        }
        s += len;
        if (cp < 0x10000) {
            put_unit(cp);
        } else {
            // A code point above U+FFFF becomes a surrogate pair: U+1F600 leaves 0xF600, giving
            // D83D then DE00.
            cp -= 0x10000;
            put_unit(0xD800 | cp >> 10);
            put_unit(0xDC00 | (cp & 0x3FF));
        }
    }
    // out_len counts bytes, two per unit.
    if (out_len) *out_len = int(o - out);
    return out;
}

// Writes at most 3 bytes, without a NUL, and returns the count.
int str_u16tou8(char *out, uint16_t code) {
    // A lone surrogate has no UTF-8 form.
    return put_utf8(out, is_surrogate(code) ? REPLACEMENT : code);
}

int str_u16_decode(char *out, const char *text, int n) {
    char *o = out;
    if (text) {
        const char *s = text, *end = text + text_len(text, n);
        while (s < end && *s) {
            long u = u_escape(s, end);
            if (u < 0) {
                *o++ = *s++;
                continue;
            }
            s += 6;
            uint32_t cp = uint32_t(u);
            // A low surrogate is sought only right after a high one. If the next escape is not
            // one, it stays in place for the next pass and the high surrogate becomes U+FFFD.
            long low = u >= 0xD800 && u <= 0xDBFF ? u_escape(s, end) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + uint32_t(low - 0xDC00);
                s += 6;
            } else if (is_surrogate(cp)) {
                cp = REPLACEMENT;
            }
            // Never longer than the escape it replaces: 6 -> at most 3, 12 -> 4.
            o += put_utf8(o, cp);
        }
    }
    *o = 0;
    return int(o - out);
}

char *str_u16_decode_a(const char *text, int n) {
    // len + 1 bytes suffice because decoding never makes the text longer than its escapes.
    return coded_copy(
        text, n, [](int len) { return len + 1; },
        [](char *out, const void *in, int len) { str_u16_decode(out, static_cast<const char *>(in), len); });
}
