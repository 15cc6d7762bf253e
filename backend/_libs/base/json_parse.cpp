// JSON scan into tokens, parse records, file reading and subtree copies.
#include "base/json.h"

#include "base/file.h"
#include "base/json_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Token arrays of this size and more are mapped, populated in one call: a large parse otherwise
// takes a page fault per 4 KB of tokens, which costs more than the scan itself. Unmapping gives
// the memory back at once.
constexpr size_t MAP_BYTES = 256 << 10;

json_tok_t *alloc_tokens(int cap) {
    size_t bytes = sizeof(json_tok_t) * size_t(cap);
    // Cache-line aligned so that no token straddles two lines.
    if (bytes < MAP_BYTES) return (json_tok_t *)aligned_alloc(64, bytes);
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : (json_tok_t *)p;
}

void free_tokens(json_tok_t *tok, int cap) {
    size_t bytes = sizeof(json_tok_t) * size_t(cap);
    if (tok && bytes >= MAP_BYTES) munmap(tok, bytes);
    else
        free(tok);
}

// Tokens a text can need when it is valid JSON: every token but the first follows its own
// "[", "{", "," or ":" outside a string. Anything else only makes the scan grow the array as it
// goes. With a flat level, a row there is one token that its parent's separator counts: its
// own "[" and commas are not, so that the block fits the parse it is for.
int token_bound(const char *text, int len, int flat) {
    int n = 1, depth = 0;
    for (int i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"') {
            // The closing quote is the first one after an even run of backslashes.
            const char *q = text + i;
            for (;;) {
                q = (const char *)memchr(q + 1, '"', size_t(len - (q + 1 - text)));
                if (!q) return n;
                const char *b = q;
                while (b[-1] == '\\') --b;
                if ((q - b) % 2 == 0) break;
            }
            i = int(q - text);
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
            n += !(flat && c == '[' && depth == flat);
        } else if (c == ']' || c == '}') {
            --depth;
        } else {
            n += c == ':' || (c == ',' && !(flat && depth == flat));
        }
    }
    return n;
}

// Byte classes for the scan's inner loops.
// LEAD: a byte that starts a primitive (one the scan has no other case for). STRICT_STOP: the
// bytes a strict string stops at, STR_STOP's and the control bytes (RFC 8259 has them escaped).
enum : uint8_t { PRIM = 1, STR_STOP = 2, PRIM_END = 4, LEAD = 8, STRICT_STOP = 16 };

constexpr struct ByteClass {
    uint8_t c[256];
    constexpr ByteClass() : c() {
        for (int b = 0x21; b <= 0x7E; ++b) c[b] = PRIM;
        c[int(',')] = c[int(':')] = c[int(']')] = c[int('}')] = PRIM_END;
        c[0] = STR_STOP | PRIM_END;
        c[int('\t')] = c[int('\n')] = c[int('\r')] = c[int(' ')] = PRIM_END;
        c[int('"')] = c[int('\\')] = STR_STOP;
        for (int b = 0x80; b < 256; ++b) c[b] = STR_STOP;
        for (int b = 1; b < 256; ++b) c[b] |= LEAD;
        for (int b = 0; b < 256; ++b)
            if (b < 0x20 || (c[b] & STR_STOP)) c[b] |= STRICT_STOP;
        for (const char *p = "\t\n\r [{}]\":,"; *p; ++p) c[int(*p)] &= uint8_t(~LEAD);
    }
} cls;

int hex4(const char *p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int c = (unsigned char)p[i], d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = (c | 0x20) - 'a' + 10;
        else
            return -1;
        v = v << 4 | d;
    }
    return v;
}

char *put_utf8(char *w, unsigned cp) {
    if (cp < 0x80) {
        *w++ = char(cp);
    } else if (cp < 0x800) {
        *w++ = char(0xC0 | cp >> 6);
        *w++ = char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = char(0xE0 | cp >> 12);
        *w++ = char(0x80 | (cp >> 6 & 0x3F));
        *w++ = char(0x80 | (cp & 0x3F));
    } else {
        *w++ = char(0xF0 | cp >> 18);
        *w++ = char(0x80 | (cp >> 12 & 0x3F));
        *w++ = char(0x80 | (cp >> 6 & 0x3F));
        *w++ = char(0x80 | (cp & 0x3F));
    }
    return w;
}

// Word-at-a-time scans, eight bytes loaded with memcpy (no alignment needed). A mask sets the
// high bit of each byte that stops the scan. Taking 1 from an ASCII byte reaches its high bit
// only when the byte is 0 (after the XOR) or when the byte below it was 0 and borrowed: false
// marks can only follow a real one, so in a little-endian word the lowest mark is exact.
constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
constexpr bool LITTLE = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint64_t load8(const char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Quote, backslash, NUL and non-ASCII; strictly every control byte instead of NUL alone.
template <bool Strict>
inline uint64_t str_stops(uint64_t v) {
    return (((v ^ (ONES * '"')) - ONES) | ((v ^ (ONES * '\\')) - ONES) | (v - ONES * (Strict ? 0x20 : 1)) | v) & HIGHS;
}

constexpr uint8_t str_stop_bit(bool strict) { return strict ? STRICT_STOP : STR_STOP; }

// The byte of the lowest mark of a word (little-endian), as a 64-bit offset: unsigned, so that
// no sign extension lengthens the chain a scan of short tokens waits on.
inline long lowest_byte(uint64_t marks) { return long(unsigned(__builtin_ctzll(marks)) >> 3); }

// Byte k of a word in the text order (little-endian only).
inline int byte_at(uint64_t v, int k) { return uint8_t(v >> (k * 8)); }

// The byte at r or -1 at the end of the text.
inline int at(const char *t, int r, int len) { return r < len ? (unsigned char)t[r] : -1; }

// A well-formed two-byte UTF-8 sequence (C2..DF, 80..BF) starts at byte k of the word.
inline bool utf8_pair_at(uint64_t v, int k) {
    return k < 7 && unsigned(byte_at(v, k) - 0xC2) < 0x1E && (byte_at(v, k + 1) & 0xC0) == 0x80;
}

// Moves r to the first byte a string cannot pass over blindly and returns that byte (-1 at the
// end), taken from the word already loaded. Two-byte UTF-8 sequences (accented letters, the
// degree sign) are passed over inside the word, without a new load: their bytes never borrow,
// so the lowest mark left is still exact. Big-endian words put the false marks first, so there
// the word only finds the neighbourhood and the table decides.
template <bool Strict = false>
inline int str_span(const char *t, int &r, int len) {
    while (len - r >= 8) {
        uint64_t v = load8(t + r), m = str_stops<Strict>(v);
        if (m && !LITTLE) break;
        while (m) {
            int k = __builtin_ctzll(m) >> 3, c = byte_at(v, k);
            if (c < 0x80 || !utf8_pair_at(v, k)) {
                r += k;
                return c;
            }
            m &= ~(0xFFFFull << (k * 8));
        }
        r += 8;
    }
    while (r < len && !(cls.c[(unsigned char)t[r]] & str_stop_bit(Strict))) ++r;
    return at(t, r, len);
}

// For a primitive a cheap superset of the bytes it cannot hold: everything below "-" (blanks,
// controls, the quote and the comma among them), ":", 0x5C..0x5F and 0x7C..0x7F (backslash and
// the closing brackets; with bit 5 set, adding 4 reaches the high bit) and non-ASCII. Numbers
// and literals meet none of the extra bytes in practice, and the table has the last word.
inline uint64_t prim_marks(uint64_t v) {
    return ((v - ONES * '-') | ((v | ONES * 0x20) + ONES * 4) | ((v ^ (ONES * ':')) - ONES) | v) & HIGHS;
}

// The first byte from q on that cannot be part of a primitive, or len.
inline int prim_stop(const char *t, int q, int len) {
    while (LITTLE && len - q >= 8) {
        uint64_t v = load8(t + q), m = prim_marks(v);
        if (!m) {
            q += 8;
            continue;
        }
        int k = __builtin_ctzll(m) >> 3;
        q += k;
        if (!(cls.c[byte_at(v, k)] & PRIM)) return q;
        break;
    }
    while (q < len && (cls.c[(unsigned char)t[q]] & PRIM)) ++q;
    return q;
}

inline bool digit(int c) { return unsigned(c - '0') < 10; }

// The first byte from p on that is no digit, or len; a word at a time (timestamps have 13).
// In each byte the XOR maps the digits to 0..9, and from 10 on adding 0x76 reaches the high bit
// (without a carry out of the byte, whose own high bit is taken apart). The end itself comes
// from a shorter chain, which the scan of short numbers waits on: adding 0x46 marks 0x3A..0xB9,
// taking "0" the bytes below it and from 0xB0; a carry or borrow starts only at such a byte, so
// the lowest mark is exact. The exact marks of the word it stopped in stay in marks and the
// word's offset in word (-1 when the last bytes were taken one by one).
[[gnu::always_inline]] inline long skip_digits(const char *t, long p, long len, uint64_t &marks, long &word) {
    while (LITTLE && len - p >= 8) {
        uint64_t v = load8(t + p), a = v ^ (ONES * '0'), m = (((a & ~HIGHS) + ONES * 0x76) | a) & HIGHS;
        uint64_t first = ((v + ONES * 0x46) | (v - ONES * '0')) & HIGHS;
        if (first) {
            marks = m;
            word = p;
            return p + lowest_byte(first);
        }
        p += 8;
    }
    word = -1;
    while (p < len && digit((unsigned char)t[p])) ++p;
    return p;
}

inline long skip_digits(const char *t, long p, long len) {
    uint64_t marks;
    long word;
    return skip_digits(t, p, len, marks, word);
}

// RFC 8259's number or literal that starts at p, which the strict scan takes where the lenient
// one takes any run of printable bytes: 0 with end past it, or the error with end on the first
// byte that breaks it (the text's length when it ends too soon).
inline int strict_scalar(const char *t, long p, long len, long &end) {
    auto c = [&](long i) { return i < len ? (unsigned char)t[i] : -1; };
    auto bad = [&](long i) {
        end = i;
        return i < len ? JSON_ERR_INVALID : JSON_ERR_PART;
    };
    int b = c(p);
    if (b == 't' || b == 'f' || b == 'n') {
        for (const char *w = b == 't' ? "true" : b == 'f' ? "false" : "null"; *w; ++w, ++p)
            if (c(p) != *w) return bad(p);
        end = p;
        return 0;
    }
    if (b == '-') b = c(++p);
    uint64_t marks = 0;
    long word = -1;
    if (b == '0') ++p;
    else if (digit(b))
        p = skip_digits(t, p + 1, len, marks, word);
    else
        return bad(p);
    if (c(p) == '.') {
        // The dot is the lowest mark of the word the integer's digits ended in: a fraction that
        // ends in that word ends at its next mark, found beside the integer's end rather than
        // by a load that waits for it.
        if (uint64_t rest = word >= 0 ? marks & (marks - 1) : 0) {
            long f = word + (__builtin_ctzll(rest) >> 3);
            if (f == p + 1) return bad(f);
            p = f;
        } else {
            if (!digit(c(++p))) return bad(p);
            p = skip_digits(t, word >= 0 ? word + 8 : p + 1, len);
        }
    }
    if ((c(p) | 0x20) == 'e') {
        if (c(++p) == '+' || c(p) == '-') ++p;
        if (!digit(c(p))) return bad(p);
        p = skip_digits(t, p + 1, len);
    }
    end = p;
    return 0;
}

// The first byte from w on that is no digit, or -1 when the digits reach the last 8 bytes.
[[gnu::always_inline]] inline long digit_end(const char *t, long w, long len) {
    uint64_t marks;
    long word;
    long e = skip_digits(t, w, len, marks, word);
    return word >= 0 ? e : -1;
}

// quick_scalar's number whose first digit is at i (past its sign), v its first 8 bytes.
[[gnu::always_inline]] inline bool quick_number(const char *t, long i, long len, uint64_t v, long &e) {
    uint64_t a = v ^ (ONES * '0'), m = (((a & ~HIGHS) + ONES * 0x76) | a) & HIGHS;
    if (uint8_t(v) == '0') {
        e = i + 1;
    } else {
        // The integer's end comes from the short chain (see skip_digits), which the scan waits on.
        uint64_t first = ((v + ONES * 0x46) | (v - ONES * '0')) & HIGHS;
        if (first) {
            e = i + lowest_byte(first);
        } else {
            e = digit_end(t, i + 8, len);
            if (e < 0) return false;
            if (t[e] == '.') {
                long f = digit_end(t, e + 1, len);
                if (f <= e + 1) return false;
                e = f;
            }
            return cls.c[(unsigned char)t[e]] & PRIM_END;
        }
    }
    if (t[e] == '.') {
        // The dot is the word's lowest exact mark: the fraction ends at the next one, or runs on
        // past the word.
        if (uint64_t rest = m & (m - 1)) {
            long f = i + lowest_byte(rest);
            if (f == e + 1) return false;
            e = f;
        } else {
            long f = digit_end(t, i + 8, len);
            if (f <= e + 1) return false;
            e = f;
        }
    }
    // An exponent ("e", "E") is left to the exact path, as any fault is.
    return cls.c[(unsigned char)t[e]] & PRIM_END;
}

// True with e past the number or literal at p when it is well-formed, ends before the last 8
// bytes of the text, holds no exponent and is followed by a byte that may end it; else
// strict_scalar decides. Mostly one load for the whole value. The checks only branch: e never
// waits for them, so the next value's scan can start before they are done.
[[gnu::always_inline]] inline bool quick_scalar(const char *t, long p, long len, long &e) {
    if (!LITTLE || len - p < 16) return false;
    uint64_t v = load8(t + p);
    int b = uint8_t(v);
    if (digit(b)) return quick_number(t, p, len, v, e);
    if (b == '-') {
        uint64_t w = load8(t + p + 1);
        return digit(uint8_t(w)) && quick_number(t, p + 1, len, w, e);
    }
    auto word = [](const char *w) {
        uint64_t x = 0;
        for (int i = 0; w[i]; ++i) x |= uint64_t(uint8_t(w[i])) << (8 * i);
        return x;
    };
    if (uint32_t(v) == word("true") || uint32_t(v) == word("null")) e = p + 4;
    else if ((v & 0xFFFFFFFFFFull) == word("false"))
        e = p + 5;
    else
        return false;
    return cls.c[(unsigned char)t[e]] & PRIM_END;
}

struct Scalar {
    int rc;
    long end;
};

// A strict number or literal at p that quick_scalar did not take: 0 with end past it, or the
// error with end on the fault.
[[gnu::cold, gnu::noinline]] Scalar exact_scalar(const char *t, long p, long len) {
    Scalar s{0, 0};
    s.rc = strict_scalar(t, p, len, s.end);
    if (!s.rc && s.end < len && !(cls.c[(unsigned char)t[s.end]] & PRIM_END)) s.rc = JSON_ERR_INVALID;
    return s;
}

// Stop masks of a 64-byte block of the text, worked out apart from the position the scan is at:
// a token's end is then a shift and a bit search in a register, where a word scan has to load
// from where the previous token ended first (that chain of loads bounds a scan of short tokens).
// Bit i stands for byte base + i. Behind the scan, unescaping rewrites bytes of a block already
// masked, but only below the position read, which its bits are never asked about.
// Strict: strings stop at every control byte, rows hold JSON numbers and literals only.
template <bool Strict>
struct Blocks {
    const char *text;
    int len;
    int base = -64;
    uint64_t prim = 0;  // bytes that cannot be part of a primitive (quote and backslash too); lenient only
    uint64_t str = 0;   // bytes a string's scan stops at: quote, backslash, NUL, non-ASCII (controls)

#ifdef __SSE2__
    // The block holding p, false where it would reach past the text (the word scans take over).
    bool at(int p) {
        int b = p & ~63;
        if (b == base) return true;
        if (len - b < 64) return false;
        base = b;
        prim = str = 0;
        for (int i = 0; i < 64; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + b + i));
            auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
            // Signed compares: v + 1 below 0x22 takes the controls, the blank, DEL and every
            // byte from 0x80; v below 1 takes NUL and every byte from 0x80 (below 0x20: the
            // controls too). With bit 5 set, one compare takes "]" and "}" together (the others
            // it adds are controls).
            __m128i w = _mm_or_si128(v, _mm_set1_epi8(0x20)), q = _mm_or_si128(eq(w, '"'), eq(v, '\\'));
            __m128i p1 = _mm_or_si128(_mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x22)), q);
            __m128i p2 = _mm_or_si128(_mm_or_si128(eq(w, ','), eq(w, ':')), eq(w, '}'));
            __m128i s = _mm_or_si128(_mm_or_si128(eq(v, '"'), eq(v, '\\')),
                                     _mm_cmplt_epi8(v, _mm_set1_epi8(Strict ? 0x20 : 1)));
            // Strict rows and scalars take their ends from their grammar, not from this mask.
            if constexpr (!Strict) prim |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_or_si128(p1, p2)))) << i;
            str |= uint64_t(uint16_t(_mm_movemask_epi8(s))) << i;
        }
        return true;
    }
#else
    bool at(int) { return false; }
#endif

    // prim_stop.
    int prim_stop_at(int q) {
        while (at(q)) {
            if (uint64_t m = prim >> (q - base)) return q + __builtin_ctzll(m);
            q = base + 64;
        }
        return prim_stop(text, q, len);
    }

    // The end of the primitive that starts at q, or -1 when a byte that cannot end one stops it.
    int prim_end_at(int q) {
        q = prim_stop_at(q);
        return q < len && !(cls.c[(unsigned char)text[q]] & PRIM_END) ? -1 : q;
    }

    // str_span: r moves to the first byte a string cannot pass over blindly, which is returned.
    // A two-byte UTF-8 sequence inside the block is passed over.
    int str_span_at(int &r) {
        while (at(r)) {
            int off = r - base;
            uint64_t m = str >> off;
            while (m) {
                int k = __builtin_ctzll(m), c = (unsigned char)text[r + k];
                if (c < 0x80 || off + k == 63 || unsigned(c - 0xC2) >= 0x1E ||
                    ((unsigned char)text[r + k + 1] & 0xC0) != 0x80) {
                    r += k;
                    return c;
                }
                m &= ~(3ull << k);  // the lead byte and its continuation byte
            }
            r = base + 64;
        }
        return str_span<Strict>(text, r, len);
    }

    // A row of plain values, "[v,v,...]" with no blanks, strings or containers, opened at r: the
    // position of its "]", or -1 when it is anything else (the scan then reads it as usual). Each
    // value is what the scan's own primitive rule would take: its stop must be "," or "]".
    [[gnu::always_inline]] int row_end(int r) {
        for (++r;; ++r) {
            if (r >= len || text[r] == '[' || text[r] == '{') return -1;
            // Strict: the value's grammar gives its end, which is its stop too (a number or a
            // literal holds no byte a primitive stops at), without the stop masks' work.
            long q = 0;
            if constexpr (Strict) {
                if (!quick_scalar(text, r, len, q) && strict_scalar(text, r, len, q)) return -1;
            } else {
                q = prim_stop_at(r);
            }
            if (q <= r || q >= len) return -1;
            if (text[q] == ']') return q;
            if (text[q] != ',') return -1;
            r = q;
        }
    }
};

// Moves the plain bytes from r down to w (w < r) until the next byte a string stops at, and
// returns that byte as str_span does. Byte by byte: the runs between escapes are mostly short,
// and splitting words for them was slower; but eight bytes to one bound check while they last.
template <bool Strict = false>
inline int str_move(char *t, int &r, int &w, int len) {
    while (len - r >= 8) {
        const char *s = t + r;
        char *d = t + w;
        int i = 0;
        for (; i < 8; ++i) {
            if (cls.c[(unsigned char)s[i]] & str_stop_bit(Strict)) break;
            d[i] = s[i];
        }
        r += i;
        w += i;
        if (i < 8) return (unsigned char)t[r];
    }
    while (r < len && !(cls.c[(unsigned char)t[r]] & str_stop_bit(Strict))) t[w++] = t[r++];
    return at(t, r, len);
}

// The byte a one-letter escape stands for, 0 for the others.
constexpr struct EscapeByte {
    char c[256];
    constexpr EscapeByte() : c() {
        c[int('"')] = '"';
        c[int('\\')] = '\\';
        c[int('/')] = '/';
        c[int('b')] = '\b';
        c[int('f')] = '\f';
        c[int('n')] = '\n';
        c[int('r')] = '\r';
        c[int('t')] = '\t';
    }
} esc;

// Decodes the escape whose backslash is at r into w, one that is not a one-letter escape (esc):
// a "\u" escape; advances both, or returns the error of any other.
int escape_u(char *t, int &r, int &w, int len) {
    int e = r + 1 < len ? t[r + 1] : 0;
    if (e == 0) return JSON_ERR_PART;
    if (e != 'u' && e != 'U') return JSON_ERR_INVALID;
    r += 2;
    if (r + 4 > len) return JSON_ERR_PART;
    int cp = hex4(t + r);
    if (cp < 0) return JSON_ERR_INVALID;
    r += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        int lo = -1;
        if (cp < 0xDC00 && r + 6 <= len && t[r] == '\\' && (t[r + 1] | 0x20) == 'u') lo = hex4(t + r + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            r += 6;
        } else {
            cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
    }
    if (cp == 0) {
        // NUL as its two-byte form (as modified UTF-8 has it), which no reader takes raw: a
        // C text then holds the whole value, and a name holding it names nothing rather than
        // the text in front of it. The writer writes it back as "\u0000".
        memcpy(t + w, JSON_NUL, 2);
        w += 2;
        return 0;
    }
    w = int(put_utf8(t + w, unsigned(cp)) - t);
    return 0;
}

// Reads a string from r, its first byte after the quote, unescaping in place. Returns the end
// of the unescaped bytes and leaves r on the closing quote, or returns an error.
inline int read_string(char *t, int &r, int len) {
    int w = r;
    for (;;) {
        int c;
        if (w == r) {
            c = str_span(t, r, len);
            w = r;
        } else {
            c = str_move(t, r, w, len);
        }
        if (c <= 0) return JSON_ERR_PART;
        if (c == '"') return w;
        if (c == '\\') {
            if (char d = r + 1 < len ? esc.c[(unsigned char)t[r + 1]] : 0) {
                t[w++] = d;
                r += 2;
            } else if (int rc = escape_u(t, r, w, len)) {
                return rc;
            }
            continue;
        }
        uint8_t u = json_utf8_step(U_ACC, uint8_t(c));
        t[w++] = t[r++];
        while (u != U_ACC) {
            if (u == U_REJ) return JSON_ERR_INVALID;
            if (r >= len || t[r] == 0) return JSON_ERR_PART;
            u = json_utf8_step(u, (unsigned char)t[r]);
            t[w++] = t[r++];
        }
    }
}

// read_string, strictly (RFC 8259, see json_escape_span): on a fault r is where json_check
// finds it, and a line feed unescaped in front of it becomes a blank (see read_strict).
inline int read_string_strict(char *t, int &r, int len) {
    int w = r;
    const int from = r;
    auto fail = [&](int rc) {
        for (char *c = t + from, *e = t + w; (c = (char *)memchr(c, '\n', size_t(e - c))); ++c) *c = ' ';
        return rc;
    };
    for (;;) {
        int c;
        if (w == r) {
            c = str_span<true>(t, r, len);
            w = r;
        } else {
            c = str_move<true>(t, r, w, len);
        }
        if (c == '"') return w;
        if (c < 0) return fail(JSON_ERR_PART);
        if (c == '\\') {
            // The one-letter escapes are json_escape_span's two-byte ones.
            if (char d = r + 1 < len ? esc.c[(unsigned char)t[r + 1]] : 0) {
                t[w++] = d;
                r += 2;
                continue;
            }
            int bad = 0, n = json_escape_span((const unsigned char *)t, r, len, &bad);
            if (n < 0) {
                r = bad;
                return fail(n);
            }
            escape_u(t, r, w, len);
            continue;
        }
        if (c < 0x80) return fail(JSON_ERR_INVALID);  // a control byte
        for (uint8_t u = json_utf8_step(U_ACC, uint8_t(c));;) {
            if (u == U_REJ) return fail(JSON_ERR_INVALID);
            t[w++] = t[r++];
            if (u == U_ACC) break;
            if (r >= len) return fail(JSON_ERR_PART);
            u = json_utf8_step(u, (unsigned char)t[r]);
        }
    }
}

// Sizes the token array: the first time in a parse from the whole text, so that valid JSON
// takes one allocation (with an eighth more in a reused context, whose next text may be a
// little longer); a text that outgrows that count is not valid JSON, and the array doubles.
struct Growth {
    json_ctx_t *ctx;
    bool counted = false;

    bool grow(int n) {
        int cap = ctx->capacity;
        int need = counted ? cap * 2 : token_bound(ctx->text, ctx->length, ctx->flat_level);
        int ncap = std::max(cap && !counted ? need + need / 8 : need, cap + 16);
        ncap += ncap & 1;  // whole cache lines: aligned_alloc takes sizes in multiples of 64
        counted = true;
        json_tok_t *p = alloc_tokens(ncap);
        if (!p) return false;
        if (n) memcpy(p, ctx->tokens, sizeof(json_tok_t) * size_t(n));
        free_tokens(ctx->tokens, cap);
        ctx->tokens = p;
        ctx->capacity = ncap;
        return true;
    }
};

// The scan keeps its whole state in locals, so that the stores into the text and the tokens
// cannot make the compiler reload it. stype is the type of the super token (0 for none).
// Flat: rows at ctx->flat_level are kept whole; a parse without keeps one register more free
// in its loop.
// Strict: RFC 8259 is checked as the scan goes, each fault where json_check finds it. What may
// come next follows from the byte before (past blanks), which is never one a string's
// unescaping changed: read when a token starts, it keeps the loop's registers free.
// pos: where the scan starts (a strict parse starts at its value, past leading white space).
// On a failure ctx->error_at is the offset of the fault and ntok the tokens made.

template <bool Flat, bool Strict>
int scan(json_ctx_t *ctx, Growth &g, int &ntok, int &maxdepth, int pos0) {
    long pos = pos0;
    char *text = ctx->text;
    const int len = ctx->length;
    json_tok_t *tok = ctx->tokens;
    int cap = ctx->capacity;
    const int flat = Flat ? ctx->flat_level : 0;
    int n = 0, super = -1, stype = 0, depth = 0, levels = 0;
    maxdepth = 1;
    Blocks<Strict> blk{text, len};

    auto room = [&] {
        if (n < cap) return true;
        if (!g.grow(n)) return false;
        tok = ctx->tokens;
        cap = ctx->capacity;
        return true;
    };
    // counted: the parent's size grows here; the element loop adds its own from the token count.
    // The helpers of the scan are inlined by force: the scan is at the compiler's inlining limit,
    // where one more call for a string or a token costs a fifth more instructions.
    auto put = [&](int type, int start, int end, bool counted = true) __attribute__((always_inline)) {
        tok[n] = json_tok_t{ctx, type, super, start, end, 0, 0};
        if (counted && super >= 0) tok[super].size++;
        return n++;
    };
    // The container o ends with its bracket at p.
    auto close = [&](int o, int p) {
        tok[o].end = p + 1;
        tok[o].descendants = n - o - 1;
    };
    // The last token made is not a name of obj still waiting for its value.
    auto names_done = [&](int obj) { return n - 1 == obj || tok[n - 1].parent != obj; };
    // A direct child of an object must be a name, and each name needs its value before the
    // next name or the closing brace; a name takes exactly one value. Anything else would break
    // "the value of name k is at k + 1" that every walk relies on.
    auto may_attach = [&](bool container) {
        if (Strict || stype == JSON_ARRAY || super < 0) return true;  // strictly checked before
        if (stype == JSON_OBJECT) return !container && names_done(super);
        return tok[super].size == 0;
    };
    auto comma = [&] {
        if (super < 0) return false;
        if (stype >= JSON_STRING) {
            if (tok[super].size == 0) return false;
            super = tok[super].parent;
            stype = tok[super].type;
            return true;
        }
        return stype != JSON_OBJECT || names_done(super);
    };

    // A string whose opening quote is at p: its token, with pos left on its closing quote.
    auto string_at = [&](int p, bool counted = true) __attribute__((always_inline)) {
        // Most strings hold no escape and no byte the word scan cannot pass over.
        int r = p + 1, c = blk.str_span_at(r), w = r;
        if (c != '"') [[unlikely]] {
            w = Strict ? read_string_strict(text, r, len) : read_string(text, r, len);
        }
        if (w < 0) {
            pos = r;
            return w;
        }
        put(JSON_STRING, p + 1, w, counted);
        pos = r;
        return 0;
    };
    // A primitive starting at p: its token, with q just past it, or the error with pos on the
    // fault.
    auto scalar_at = [&](long p, long &q, bool counted = true) __attribute__((always_inline)) {
        if constexpr (Strict) {
            if (!quick_scalar(text, p, len, q)) [[unlikely]] {
                Scalar x = exact_scalar(text, p, len);
                if (x.rc) {
                    pos = x.end;
                    return x.rc;
                }
                q = x.end;
            }
        } else {
            q = blk.prim_end_at(int(p));
            if (q < 0) {
                pos = blk.prim_stop_at(int(p));
                return int(JSON_ERR_INVALID);
            }
        }
        if (!room()) {
            pos = p;
            return int(JSON_ERR_INVALID);
        }
        put(JSON_PRIMITIVE, int(p), int(q), counted);
        return 0;
    };
    // The same with pos left on its last byte.
    auto primitive_at = [&](long p) __attribute__((always_inline)) {
        long q;
        int rc = scalar_at(p, q);
        if (!rc) pos = q - 1;
        return rc;
    };

    // Failures are rare: the offset is stored only then, the loop keeps pos in a register.
    auto fail = [&](int rc) {
        ctx->error_at = pos;
        ntok = n;
        return rc;
    };
    // The byte before p, past blanks; 0 before the value (a strict scan starts at it).
    auto before = [&](int p) {
        while (--p >= 0 && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) {}
        return p >= 0 ? text[p] : '\0';
    };
    // Strictly a value comes first, or after "[", ":" or an array's ",".
    auto no_value = [&] {
        if constexpr (!Strict) return false;
        char b = before(pos);
        return !(b == 0 || b == '[' || b == ':' || (b == ',' && stype == JSON_ARRAY));
    };
    // The scan ends after the first value at the top level (or white space before one).
    auto finish = [&] {
        ctx->consumed = pos + 1;
        ntok = n;
        return 0;
    };
    for (; pos < len; ++pos) {
        switch (text[pos]) {
        case 0: return fail(JSON_ERR_INVALID);
        case '\t':
        case '\n':
        case '\r':
        case ' ':
            if (depth == 0) return finish();
            continue;
        case '[':
            if (Flat && levels + 1 == flat) [[unlikely]] {
                int q = blk.row_end(pos);
                if (q >= 0) {
                    if (no_value() || !may_attach(true) || levels == JSON_MAX_LEVELS || !room())
                        return fail(JSON_ERR_INVALID);
                    maxdepth = std::max(maxdepth, depth + 1);
                    put(JSON_ARRAY, pos, q + 1);
                    pos = q;
                    if (super < 0) return finish();
                    // The rows of a table follow each other as ",[": taken here in a run.
                    while (stype == JSON_ARRAY && len - pos > 2 && text[pos + 1] == ',' && text[pos + 2] == '[' &&
                           (q = blk.row_end(pos + 2)) >= 0) {
                        if (!room()) return fail(JSON_ERR_INVALID);
                        put(JSON_ARRAY, pos + 2, q + 1);
                        pos = q;
                    }
                    break;
                }
            }
            [[fallthrough]];
        case '{': {
            int type = text[pos] == '{' ? JSON_OBJECT : JSON_ARRAY;
            if (no_value() || !may_attach(true) || levels == JSON_MAX_LEVELS || !room()) return fail(JSON_ERR_INVALID);
            super = put(type, pos, -1);
            stype = type;
            depth += type == JSON_OBJECT ? 2 : 1;
            maxdepth = std::max(maxdepth, depth);
            ++levels;
            goto elements;
        }
        case '}':
        case ']': {
            int type = text[pos] == '}' ? JSON_OBJECT : JSON_ARRAY;
            if (Strict && before(pos) == ',') return fail(JSON_ERR_INVALID);  // the rest as leniently
            if (super < 0) return fail(JSON_ERR_INVALID);
            int o = super;
            if (stype >= JSON_STRING) {
                if (tok[o].size == 0) return fail(JSON_ERR_INVALID);
                o = tok[o].parent;
            }
            if (tok[o].type != type || (type == JSON_OBJECT && !names_done(o))) return fail(JSON_ERR_INVALID);
            close(o, pos);
            super = tok[o].parent;
            stype = super >= 0 ? tok[super].type : 0;
            depth -= type == JSON_OBJECT ? 2 : 1;
            --levels;
            if (depth == 0) return finish();
            break;
        }
        case '"': {
            if constexpr (Strict) {
                // A member's name after "{" or ",", else a value.
                char b = stype == JSON_OBJECT ? before(pos) : 0;
                if (stype == JSON_OBJECT ? b != '{' && b != ',' : no_value()) return fail(JSON_ERR_INVALID);
            }
            if (!may_attach(false) || !room()) return fail(JSON_ERR_INVALID);
            if (int rc = string_at(pos)) return fail(rc);
            if (super < 0) return finish();
            break;
        }
        case ':': {
            // Only a fresh scalar child of the open container may become a name.
            int last = n - 1;
            if (Strict && (stype != JSON_OBJECT || tok[last].type != JSON_STRING)) return fail(JSON_ERR_INVALID);
            if (super < 0 || stype >= JSON_STRING || last == super || tok[last].parent != super ||
                tok[last].type < JSON_STRING || tok[last].size)
                return fail(JSON_ERR_INVALID);
            super = last;
            stype = tok[last].type;
            continue;
        }
        case ',':
            if constexpr (Strict) {
                char b = before(pos);
                if (b == 0 || b == ',' || b == '[' || b == '{' || b == ':') return fail(JSON_ERR_INVALID);
            }
            if (!comma()) return fail(JSON_ERR_INVALID);
            goto elements;
        default: {
            if (no_value() || !may_attach(false)) return fail(JSON_ERR_INVALID);
            if (int rc = primitive_at(pos)) return fail(rc);
            if (super < 0) return finish();
            break;
        }
        }
        // After a value: its comma is taken here, without a round through the switch.
        if (pos + 1 < len && text[pos + 1] == ',') {
            ++pos;
            if (!comma()) return fail(JSON_ERR_INVALID);
        }
    elements:
        // The elements of an array, plain values and their commas, are taken in a loop of their
        // own: none of the checks that members and the top level need apply to them.
        // Strictly only right after "[" or ",": a value that ends without one is left to the switch.
        // The members of an object likewise, strictly: a name, its colon and a plain value, then a
        // comma. Whatever else comes (blanks, containers, the closing brace, faults) is left to
        // the switch where it stands, which then goes on as if it had taken each byte itself.
        if constexpr (Strict) {
            while (stype == JSON_OBJECT && (text[pos] == '{' || text[pos] == ',') && len - pos > 2 &&
                   text[pos + 1] == '"' && n < cap) {
                if (int rc = string_at(int(pos + 1))) return fail(rc);
                if (len - pos < 3 || text[pos + 1] != ':') break;
                ++pos;
                super = n - 1;
                stype = JSON_STRING;
                int c = (unsigned char)text[pos + 1];
                if (c == '"' && n < cap) {
                    if (int rc = string_at(int(pos + 1))) return fail(rc);
                } else if (cls.c[c] & LEAD) {
                    if (int rc = primitive_at(pos + 1)) return fail(rc);
                } else {
                    break;
                }
                if (pos + 1 >= len || text[pos + 1] != ',') break;
                ++pos;
                super = tok[super].parent;
                stype = JSON_OBJECT;
            }
        }
        if (Strict && text[pos] != '[' && text[pos] != ',') continue;
        {
            // r: the byte after the last one taken, where the next element starts.
            long r = pos + 1;
            // The tokens made here from "from" on are elements of super, added to its size when
            // the loop leaves it; rows: super's parent once a row closed here (an array).
            int from = n, rows = -1;
            while (stype == JSON_ARRAY && r < len) {
                int c = (unsigned char)text[r];
                if (cls.c[c] & LEAD) {
                    if (int rc = scalar_at(r, r, false)) return fail(rc);
                } else if (c == '"') {
                    if (!room()) {
                        pos = r - 1;
                        return fail(JSON_ERR_INVALID);
                    }
                    if (int rc = string_at(int(r), false)) return fail(rc);
                    r = pos + 1;
                } else {
                    break;
                }
                if (r < len && text[r] == ',') {
                    ++r;
                    continue;
                }
                // "],[" between the rows of a table: the row closes and the next one opens here,
                // at the same depth, instead of a round through the switch for each of the three
                // bytes. A row at the flat level is left to the switch, which tries to keep the
                // next whole.
                if (len - r > 2 && text[r] == ']' && text[r + 1] == ',' && text[r + 2] == '[' &&
                    !(Flat && levels == flat)) {
                    int up = rows;
                    if (up < 0) {
                        up = tok[super].parent;
                        if (up < 0 || tok[up].type != JSON_ARRAY) break;
                        rows = up;
                    }
                    if (!room()) {
                        pos = r - 1;
                        return fail(JSON_ERR_INVALID);
                    }
                    close(super, int(r));
                    tok[super].size += n - from;
                    super = up;
                    r += 2;
                    super = put(JSON_ARRAY, int(r), -1);
                    from = n;
                    ++r;
                    continue;
                }
                break;
            }
            if (n > from) tok[super].size += n - from;
            pos = r - 1;
        }
    }
    ctx->consumed = pos;
    ntok = n;
    if (levels) ctx->error_at = len;
    return levels ? JSON_ERR_PART : 0;
}

}  // namespace

namespace {

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One JSON text, RFC 8259 only, with white space around it.
int read_strict(json_ctx_t *ctx, Growth &g, int &n, int &maxdepth) {
    char *text = ctx->text;
    const int len = ctx->length;
    int start = 0;
    while (start < len && blank(text[start])) ++start;
    if (start == len) {
        ctx->error_at = len;
        return JSON_ERR_PART;
    }
    int rc =
        ctx->flat_level ? scan<true, true>(ctx, g, n, maxdepth, start) : scan<false, true>(ctx, g, n, maxdepth, start);
    if (!rc) {
        int e = ctx->consumed;
        while (e < len && blank(text[e])) ++e;
        if (e == len) return 0;
        ctx->error_at = e;  // text after the value
        rc = JSON_ERR_INVALID;
    }
    // Strings in front of the fault may be unescaped already, but the text keeps its lines as
    // given, so that json_err_where finds the fault's line and column: a line feed that an
    // escape made (no string holds a raw one) becomes a blank.
    for (const json_tok_t *t = ctx->tokens, *e = t + n; t < e; ++t)
        if (t->type == JSON_STRING)
            for (char *c = text + t->start, *ce = text + t->end; (c = (char *)memchr(c, '\n', size_t(ce - c))); ++c)
                *c = ' ';
    return rc;
}

}  // namespace

json_ctx_t *json_new_ctx(void) {
    auto *c = (json_ctx_t *)malloc(sizeof(json_ctx_t));
    json_init_ctx(c);
    c->heap = 1;
    return c;
}

namespace {

void drop_ctx(json_ctx_t *c) {
    if (c->owns_text) free(c->text);
    json_free_ctx(c);
    free(c);
}

// Parses into a fresh record; on success it owns text when owns is set, else the caller does.
json_tok_t *read_new(char *text, int len, bool owns) {
    json_ctx_t *c = json_new_ctx();
    json_tok_t *root = json_read_ctx(c, text, len);
    if (root) c->owns_text = owns;
    else
        drop_ctx(c);
    return root;
}

}  // namespace

void json_init_ctx(json_ctx_t *ctx) {
    if (ctx) *ctx = json_ctx_t{};
}

void json_free_ctx(json_ctx_t *ctx) {
    if (!ctx) return;
    free_tokens(ctx->tokens, ctx->capacity);
    free(ctx->stack);
    ctx->tokens = nullptr;
    ctx->stack = nullptr;
    ctx->ntok = ctx->capacity = 0;
    ctx->stack_cap = 0;
}

json_tok_t *json_read_ctx(json_ctx_t *ctx, char *text, int len) {
    if (!ctx) return nullptr;
    ctx->ntok = 0;
    ctx->error = 0;
    ctx->error_at = 0;
    ctx->consumed = 0;
    if (!text) return nullptr;
    if (len < 0) len = int(strlen(text));
    ctx->text = text;
    ctx->length = len;
    Growth g{ctx};
    if (ctx->capacity == 0 && !g.grow(0)) return nullptr;
    int n = 0, maxdepth = 1, rc;
    if (ctx->strict) [[unlikely]] {
        rc = read_strict(ctx, g, n, maxdepth);
    } else {
        rc = ctx->flat_level ? scan<true, false>(ctx, g, n, maxdepth, 0) : scan<false, false>(ctx, g, n, maxdepth, 0);
    }
    if (rc) {
        ctx->error = int8_t(rc);
        return nullptr;
    }
    ctx->ntok = n;
    ctx->depth = int16_t(maxdepth);
    return n ? ctx->tokens : nullptr;
}

json_tok_t *json_read(char *text, int len) {
    if (!text || !len || !*text) return nullptr;
    return read_new(text, len, false);
}

json_tok_t *json_safe(const char *text, int len) {
    if (!text) return nullptr;
    size_t n = len < 0 ? strlen(text) : size_t(len);
    char *copy = (char *)malloc(n + 1);
    memcpy(copy, text, n);
    copy[n] = 0;
    json_tok_t *root = read_new(copy, int(n), true);
    if (!root) free(copy);
    return root;
}

void json_free(json_tok_t *tok) {
    if (tok && tok->ctx && tok->ctx->heap) drop_ctx(tok->ctx);
}

json_tok_t *json_open(const char *path) {
    // file_read opens regular files only, without blocking; a link is followed to one.
    if (!path || strstr(path, "..")) return nullptr;
    int64_t len = 0;
    char *buf = file_read(path, &len);
    if (!buf || len >= INT32_MAX) {
        free(buf);
        return nullptr;
    }
    // An editor's byte-order mark and blanks before the value would end the scan before it;
    // moved out, as the parse owns and frees the buffer from its start.
    json_blank_bom(buf, len);
    int64_t skip = json_blanks(buf, len);
    memmove(buf, buf + skip, size_t(len - skip) + 1);
    len -= skip;
    json_tok_t *root = read_new(buf, int(len), true);
    if (!root) free(buf);
    return root;
}

json_tok_t *json_open_subpath(const char *dir, const char *name) {
    if (!dir || !name) return nullptr;
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || size_t(n) >= sizeof path) return nullptr;
    return json_open(path);
}

json_tok_t *json_copy(const json_tok_t *tok) {
    if (!tok || !tok->ctx) return nullptr;
    const json_ctx_t *src = tok->ctx;
    int ntok = 1 + tok->descendants, base = int(tok - src->tokens);
    int tlen = tok->end - tok->start;
    json_ctx_t *c = json_new_ctx();
    c->tokens = (json_tok_t *)malloc(sizeof(json_tok_t) * size_t(ntok));
    c->text = (char *)malloc(size_t(tlen) + 1);
    memcpy(c->text, src->text + tok->start, size_t(tlen));
    c->text[tlen] = 0;
    c->owns_text = 1;
    c->length = tlen;
    c->ntok = ntok;
    c->depth = src->depth;
    for (int i = 0; i < ntok; ++i) {
        json_tok_t t = tok[i];
        t.ctx = c;
        t.start -= tok->start;
        t.end -= tok->start;
        t.parent = i ? t.parent - base : -1;
        c->tokens[i] = t;
    }
    if (c->tokens[0].type >= JSON_STRING) c->tokens[0].size = 0;  // a name's value stays behind
    return c->tokens;
}
