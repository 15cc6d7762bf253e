// Helpers shared by the json_*.cpp sources; not part of the module's interface.
#pragma once

#include <cstdint>

// UTF-8 automaton accepting exactly RFC 3629: no overlong forms, no surrogates, <= U+10FFFF.
enum : uint8_t { U_ACC, U_REJ, U_C1, U_C2, U_C3, U_E0, U_ED, U_F0, U_F4 };

inline uint8_t json_utf8_step(uint8_t s, uint8_t b) {
    bool cont = (b & 0xC0) == 0x80;
    switch (s) {
    case U_ACC:
        if (b < 0x80) return U_ACC;
        if (b < 0xC2) return U_REJ;
        if (b < 0xE0) return U_C1;
        if (b == 0xE0) return U_E0;
        if (b == 0xED) return U_ED;
        if (b < 0xF0) return U_C2;
        if (b == 0xF0) return U_F0;
        if (b < 0xF4) return U_C3;
        return b == 0xF4 ? U_F4 : U_REJ;
    case U_C1: return cont ? U_ACC : U_REJ;
    case U_C2: return cont ? U_C1 : U_REJ;
    case U_C3: return cont ? U_C2 : U_REJ;
    case U_E0: return b >= 0xA0 && b <= 0xBF ? U_C1 : U_REJ;
    case U_ED: return b >= 0x80 && b <= 0x9F ? U_C1 : U_REJ;
    case U_F0: return b >= 0x90 && b <= 0xBF ? U_C2 : U_REJ;
    case U_F4: return b >= 0x80 && b <= 0x8F ? U_C2 : U_REJ;
    default: return U_REJ;
    }
}

inline int json_hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The escape whose backslash is at t[r], read strictly: the bytes it takes (2, 6, or 12 for a
// surrogate pair), or JSON_ERR_INVALID or JSON_ERR_PART with *bad on the byte that breaks it
// (len when the text ends too soon). RFC 8259's grammar lets a lone surrogate through, but it
// stands for no character (a raw encoded one is refused as UTF-8): it is refused at its
// backslash, as I-JSON does.
inline int json_escape_span(const unsigned char *t, int r, int len, int *bad) {
    auto at = [&](int i) { return i < len ? int(t[i]) : -1; };
    auto fail = [&](int i) {
        *bad = at(i) < 0 ? len : i;
        return at(i) < 0 ? -3 : -2;  // JSON_ERR_PART, JSON_ERR_INVALID
    };
    int e = at(r + 1);
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') return 2;
    if (e != 'u') return fail(r + 1);
    int cp = 0;
    for (int i = r + 2; i < r + 6; ++i) {
        int d = json_hex_digit(at(i));
        if (d < 0) return fail(i);
        cp = cp << 4 | d;
    }
    if (cp < 0xD800 || cp > 0xDFFF) return 6;
    if (cp >= 0xDC00) return fail(r);
    // A high surrogate: "\u" and a low one, DC00..DFFF, must follow.
    for (int i = 0; i < 6; ++i) {
        int b = at(r + 6 + i), ok;
        if (b < 0) return fail(r + 6 + i);
        switch (i) {
        case 0: ok = b == '\\'; break;
        case 1: ok = b == 'u'; break;
        case 2: ok = (b | 0x20) == 'd'; break;
        case 3: ok = (b | 0x20) >= 'c' && (b | 0x20) <= 'f'; break;
        default: ok = json_hex_digit(b) >= 0;
        }
        if (!ok) return fail(r);
    }
    return 12;
}

// RFC 8259's grammar over text[0, len), which it does not change: 0, or JSON_ERR_INVALID or
// JSON_ERR_PART with *at on the first byte that breaks it (len when the text ends too soon).
int json_strict_check(const char *text, int len, int32_t *at);

struct json_ctx_t;
// A parse record made on the heap, released with its tokens by json_free.
json_ctx_t *json_new_ctx(void);
