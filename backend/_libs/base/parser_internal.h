// What the parser's files share: the byte formats of the raw kind.
#pragma once

#include <cstdint>

enum : uint8_t { PARSER_INT, PARSER_UINT, PARSER_FLOAT, PARSER_DOUBLE };

struct parser_format_t {
    const char *name;
    uint8_t bytes;
    uint8_t type;
    uint8_t little;  // the bytes are read in reverse order
};

const parser_format_t *parser_format(const char *name);  // none for an unknown name
// The number in the first f->bytes bytes as a heap text.
char *parser_decode(const parser_format_t *f, const char *bytes);
