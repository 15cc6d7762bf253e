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

// RFC 8259's grammar over text[0, len), which it does not change: 0, or JSON_ERR_INVALID or
// JSON_ERR_PART with *at on the first byte that breaks it (len when the text ends too soon).
int json_strict_check(const char *text, int len, int32_t *at);

struct json_ctx_t;
// A parse record made on the heap, released with its tokens by json_free.
json_ctx_t *json_new_ctx(void);
