/*
 * Turns the words of a Modbus variable table into codes. regfmt_code tries the bit form first and
 * then the fixed format names, and regfmt_type matches a register type by its digit or its
 * two-letter word. Name matching goes through same_word, which accepts only the listed lower-case
 * spelling or its full upper-case form. Every function is stateless and reads only constant
 * tables.
 */
#include "base/regfmt.h"

namespace {

// Lower case as listed, or the same all upper case, nothing in between.
bool same_word(std::string_view text, std::string_view lower) {
    // Both spellings are tracked in one pass: "Int16" fails both, because 'I' breaks the
    // lower-case match and 'n' breaks the upper-case one.
    if (text.size() != lower.size()) return false;
    bool as_lower = true, as_upper = true;
    for (size_t i = 0; i < text.size(); i++) {
        char c = lower[i];
        char up = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        as_lower = as_lower && text[i] == c;
        as_upper = as_upper && text[i] == up;
    }
    return as_lower || as_upper;
}

// "bit5", "bit_5", "BIT_05", "b0010": three characters skipped, then an
// optional "_", then the bit number 0..15 in one or two digits.
int bit_format(std::string_view s) {
    if (s.size() < 4 || (s[0] != 'b' && s[0] != 'B')) return -1;
    // s[3] exists because the size is at least 4, and characters 1 and 2 are never checked. For
    // example "bit_5" gives num "5", while "b0010" has '1' at s[3], so num is "10" and the result
    // is 10.
    std::string_view num = s.substr(s[3] == '_' ? 4 : 3);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (num.size() == 1 && digit(num[0])) return num[0] - '0';
    if (num.size() == 2 && digit(num[0]) && digit(num[1])) {
        int n = (num[0] - '0') * 10 + (num[1] - '0');
        // "bit05" gives 5, while "bit16" is refused; no form longer than two digits is accepted.
        return n <= 15 ? n : -1;
    }
    return -1;
}

// Offsets added to a base code for the byte orders; abcd is the base itself, offset 0.
constexpr int CDAB = 1, BADC = 2, DCBA = 3;

constexpr struct {
    std::string_view name;
    int code;
} formats[] = {
    {"int16", REGFMT_INT16},
    {"uint16", REGFMT_UINT16},
    {"float_abcd", REGFMT_FLOAT_ABCD},
    {"float_cdab", REGFMT_FLOAT_ABCD + CDAB},
    {"float_badc", REGFMT_FLOAT_ABCD + BADC},
    {"float_dcba", REGFMT_FLOAT_ABCD + DCBA},
    {"int32_abcd", REGFMT_INT32_ABCD},
    {"int32_cdab", REGFMT_INT32_ABCD + CDAB},
    {"int32_badc", REGFMT_INT32_ABCD + BADC},
    {"int32_dcba", REGFMT_INT32_ABCD + DCBA},
    {"uint32_abcd", REGFMT_UINT32_ABCD},
    {"uint32_cdab", REGFMT_UINT32_ABCD + CDAB},
    {"uint32_badc", REGFMT_UINT32_ABCD + BADC},
    {"uint32_dcba", REGFMT_UINT32_ABCD + DCBA},
};

constexpr struct {
    std::string_view lower, digit;
    int type;
} types[] = {
    {"cl", "1", REGFMT_COILS},
    {"di", "2", REGFMT_DISCRETE},
    {"hr", "3", REGFMT_HOLDING},
    {"ir", "4", REGFMT_INPUT},
};

}  // namespace

int regfmt_code(std::string_view name) {
    int bit = bit_format(name);
    // A bit form gives 100..115.
    if (bit >= 0) return REGFMT_BIT0 + bit;
    for (const auto &f : formats)
        if (same_word(name, f.name)) return f.code;
    return -1;
}

// Codes 10..13, 20..23 and 30..33: the type in the tens, the byte order in the units.
int regfmt_regs(int code) { return code >= REGFMT_FLOAT_ABCD && code < 40 && code % 10 < 4 ? 2 : 1; }

int regfmt_type(std::string_view word) {
    for (const auto &t : types)
        if (word == t.digit || same_word(word, t.lower)) return t.type;
    return -1;
}
