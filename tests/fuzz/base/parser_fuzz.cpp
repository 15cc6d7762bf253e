// Command outputs, as any program may print them, through every parser kind with tokens, match
// conditions and value lists from the input: a value is a text that holds what the kind promises,
// one parse serves every reader unchanged, and numbers convert both ways within their buffers.
// Regular expressions come from a fixed set: they are configuration compiled by the C library,
// and what is fuzzed here is the output they run on.
//
// Input: kind and flags, a selector, the lengths of token, match and list, those three texts,
// then the output (any bytes).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/jstr.h"
#include "base/parser.h"
#include "fuzz_check.h"

namespace {

enum : uint8_t { HAS_TOKEN = 0x04, HAS_MATCH = 0x08, HAS_LIST = 0x10 };

const char *const patterns[] = {"([0-9.]+)", "temp=([-0-9.]+)", "^(.*)$", "([a-z]+)=([0-9]+)?", "(", "x*(y)|(z)"};
const char *const types[] = {"FLOAT", "DOUBLE", "INT8",  "UINT8",  "INT16", "UINT16",
                             "INT32", "UINT32", "INT64", "UINT64", "NOPE"};
const int type_bytes[] = {4, 8, 1, 1, 2, 2, 4, 4, 8, 8, 0};
const char seps[] = {0, ',', '.', ';'};

struct Reader {
    uint32_t kind;
    void *token;
    void *match;
    vec_t *list;
    Reader(uint32_t k, const char *tok, const char *m, const char *l)
        : kind(k), token(parser_init_token(k, tok)), match(parser_init_match(k, m)), list(parser_init_list(l)) {}
    ~Reader() {
        parser_free_token(kind, token);
        parser_free_match(kind, match);
        parser_free_list(list);
    }
    const char *get(parser_t *p) const { return parser_get(p, token, match, list); }
};

// The output less its surrounding blanks, cut to at most max bytes and at a NUL.
std::string trimmed(const std::string &s, size_t max) {
    size_t a = 0, b = s.size();
    while (a < b && isspace(uint8_t(s[a]))) a++;
    while (b > a && isspace(uint8_t(s[b - 1]))) b--;
    std::string t = s.substr(a, std::min(b - a, max));
    return t.substr(0, strnlen(t.c_str(), t.size()));
}

void check_numbers(const char *value, char sep, int digits) {
    double v = parser_str_to_num(value, sep);
    char buf[JSTR_NUM_SIZE];
    int n = parser_num_to_str(buf, sep, v, digits);
    CHECK(n >= 0 && n < JSTR_NUM_SIZE && size_t(n) == strlen(buf));
    if (std::isfinite(v)) CHECK(std::isfinite(parser_str_to_num(buf, sep)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5 || size > 65536) return 0;
    uint8_t flags = data[0], select = data[1];
    size_t lengths[3] = {data[2], data[3], data[4]}, at = 5;
    std::string texts[3];
    for (int i = 0; i < 3; i++) {
        size_t n = std::min(lengths[i], size - at);
        texts[i].assign(reinterpret_cast<const char *>(data) + at, n);
        at += n;
    }
    std::string output(reinterpret_cast<const char *>(data) + at, size - at);
    uint32_t kind = flags & 3;
    char sep = seps[flags >> 5 & 3];

    std::string token = texts[0];
    int format_bytes = -1;  // raw kind: the bytes its format needs, -1 without a format
    if (kind == PARSER_REGX) {
        token = patterns[select % (sizeof patterns / sizeof *patterns)];
    } else if (kind == PARSER_RAW && (flags & HAS_TOKEN)) {
        size_t type = size_t(select >> 1) % (sizeof types / sizeof *types);
        token = std::string("HEX_") + (select & 1 ? "LE_" : "BE_") + types[type];
        format_bytes = type_bytes[type] ? type_bytes[type] : -1;
    }
    const char *match = flags & HAS_MATCH ? texts[1].c_str() : nullptr;
    if (kind == PARSER_REGX && match) match = patterns[(select >> 4) % (sizeof patterns / sizeof *patterns)];
    const char *list = flags & HAS_LIST ? texts[2].c_str() : nullptr;
    Reader a(kind, flags & HAS_TOKEN || kind == PARSER_REGX ? token.c_str() : nullptr, match, list);
    // A second reader of the same parse, as a neighbouring variable would have.
    Reader b(kind,
             kind == PARSER_REGX   ? "([0-9]+)"
             : kind == PARSER_JSON ? "a/*/v"
                                   : nullptr,
             kind == PARSER_JSON ? "*/n: y" : nullptr, nullptr);

    parser_t p;
    parser_init(&p, kind, output.data(), int(output.size()));
    const char *first = a.get(&p);
    std::string value = first ? first : "";
    if (const char *other = b.get(&p)) check_numbers(other, sep, select & 31);
    const char *again = a.get(&p);  // the first value is gone now: only its copy is compared
    CHECK(!first == !again);
    CHECK(!again || value == again);

    if (kind == PARSER_RAW && !list) {
        size_t kept = std::min(output.size(), size_t(PARSER_RAW_MAX));
        if (format_bytes > 0) {
            CHECK(!again == (kept < size_t(format_bytes)));
            char *end = nullptr;
            if (again) strtod(again, &end);
            CHECK(!again || (end != again && *end == 0));  // a whole number text
        } else {
            // Trimmed first, then cut: the value is the start of the trimmed output.
            CHECK(again && value == trimmed(output, PARSER_RAW_MAX));
        }
    }
    if (kind == PARSER_TEXT && !(flags & (HAS_TOKEN | HAS_MATCH)) && !list)
        CHECK(again && value == trimmed(output, output.size()));
    if (again) {
        check_numbers(value.c_str(), sep, select & 31);
        if (const char *key = parser_list_key(a.list, value.c_str()); key && a.list) {
            const auto *pairs = static_cast<const parser_pair_t *>(a.list->items);
            bool found = false;
            for (uint32_t i = 0; i < a.list->count && !found; i++) found = key == pairs[i].key;
            CHECK(found);
        }
    }
    parser_free(&p);
    return 0;
}
