// jser: a parsed JSON value as the indented, quote-free text the console prints, and
// conversions between parsed JSON and the binary form of the ser module.
//
// Ownership: jser_verb and jser_to_json return heap texts and jser_to_ser a heap element; the
// caller frees them (free(), ser_free). The token is not changed except that jser_to_ser
// NUL-terminates member names in the parsed text, as the JSON accessors do.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "base/str.h"

// Deepest level the indentation follows; deeper values are written at this level.
#define JSER_LEVEL_MAX 100

// The indented text of the value; an empty text for none.
char *jser_verb(const json_tok_t *tok);
// Appends the indented text at level: the first line is indented by two blanks a level, or
// not at all for a negative level (the value continues a line already started).
void jser_verb_ex(str_t *s, const json_tok_t *tok, int level);

// None for a missing token or a null value at the top; false is written as null.
uint8_t *jser_to_ser(const json_tok_t *tok);
// Compact JSON text of an element within size bytes; none when it does not fit or holds no
// JSON value (blobs; inside containers they are left out).
char *jser_to_json(const uint8_t *el, int64_t size);

// Returns its argument; lets a caller check that the module is linked in.
const void *jser_test(const void *p);
