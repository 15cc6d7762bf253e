// Output parser: a command's output parsed once (parser_t) serves every variable that reads it
// with the same kind; each variable applies its own token, match data and value list
// (parser_get). Kinds: JSON (token: a key path, optionally with one "*" over an array's
// elements; match: pairs of key path and glob pattern), regular expression (token: a regx_t
// whose group 1 is the value), text (token: a "%name%" template; match: one glob pattern) and
// raw (token: a byte format name such as "HEX_BE_INT16"; the first bytes of the output as
// they came, or without a format the first bytes of the trimmed output). Every kind but the
// binary formats sees the output with its surrounding blanks and line ends removed.
// Ownership: the caller allocates the parser_t; parser_init copies what it keeps and
// parser_free releases it. A value from parser_get points into the parser, the token or the
// list and is valid until the next parser_get on the same parser. Token, match and list are
// made by their _init functions and released by the matching _free ones. Main thread only.
#pragma once

#include <cstdint>

#include "base/vec.h"

enum : uint32_t {
    PARSER_RAW = 0,
    PARSER_TEXT = 1,
    PARSER_REGX = 2,
    PARSER_JSON = 3,
};

#define PARSER_RAW_MAX 31  // output bytes the raw kind keeps

struct parser_t {
    uint32_t kind;
    void *data;                    // JSON: the parse (none when not valid JSON); text, regx: a copy of the trimmed
                                   // output; raw: its first PARSER_RAW_MAX bytes
    int length;                    // bytes of data (text, regx) or of raw (raw kind)
    char raw[PARSER_RAW_MAX + 1];  // the output's first bytes, untrimmed
    char *scan;                    // made by the last template scan or raw decoding
};

// A value-list entry (key, value) or a JSON match condition (key path, pattern).
struct parser_pair_t {
    char *key;
    char *value;
};

void parser_init(parser_t *p, uint32_t kind, const char *text, int length);
void parser_free(parser_t *p);
const char *parser_get(parser_t *p, void *token, const void *match, const vec_t *list);

// Token: a regx_t for the regx kind; the text itself (not copied) for the others.
void *parser_init_token(uint32_t kind, const char *text);
void parser_free_token(uint32_t kind, void *token);
// JSON: parser_pair_t array ended by a none key, from an object text ("{...}") or from lines
// "key: pattern"; text: a copy used as one glob pattern; regx: compiled, unused; raw: none.
void *parser_init_match(uint32_t kind, const char *text);
void parser_free_match(uint32_t kind, void *match);
// Lines "key: value" (trimmed; lines without ":" skipped) into a vec_t of parser_pair_t.
vec_t *parser_init_list(const char *text);
void parser_free_list(vec_t *list);
// The key of the first entry whose value is exactly the text; none when no entry has it; the
// text itself without a list or a text.
const char *parser_list_key(const vec_t *list, const char *value);

// Leading number of the text, 0 for none or empty; the first separator (sep 0 = ",") counts
// as the decimal point. The text is not changed.
double parser_str_to_num(const char *text, char sep);
// The value rounded to digits (jstr_dtoa_rnd_buf) into buf of JSTR_NUM_SIZE bytes; a non-zero
// sep replaces the decimal point. Returns the length.
int parser_num_to_str(char *buf, char sep, double value, int digits);
void swap_bytes(uint8_t *bytes, int count);
