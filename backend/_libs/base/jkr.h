// jkr: columnar reader of a table written as {"keys": [names...], "rows": [[cells...]...]}.
// A reader binds each getter call position to a column while it reads its first row,
// so every caller must ask for its columns in the same fixed order on every row,
// unconditionally: a getter skipped on one row shifts every later column of that row.
// Ownership: the reader keeps pointers to the caller's parse (keys, rows, cells) and
// owns nothing; texts returned by jkr_str point into the parsed text (NUL-terminated
// in place) or are the caller's default.
// Limits: 255 columns (a key further on reads as absent), 256 cells and 256 getter
// calls per row (further calls read their default).
#pragma once

#include "base/json.h"

#include <cstdint>

#define JKR_MAX_COLUMNS 255
#define JKR_MAX_CELLS   256
#define JKR_MAX_CALLS   256

struct jkr_t {
    const json_tok_t *keys;                  // array of column names
    const json_tok_t *rows;                  // array of rows
    uint8_t map[JKR_MAX_CALLS];              // call position -> column + 1, 0 = absent
    const json_tok_t *cells[JKR_MAX_CELLS];  // cells of the current row, none = absent
    const json_tok_t *row;                   // current row
    const json_tok_t *first;                 // row that builds the map
    uint32_t key_count;                      // elements of keys, 0 when it is not an array
    uint32_t calls;                          // position of the next getter call within the row
};

// Clears the whole reader and keeps the two tokens.
void jkr_init(jkr_t *r, const json_tok_t *keys, const json_tok_t *rows);
// Forgets the current and first rows and the call position; the next row seen rebuilds
// the map.
void jkr_reset(jkr_t *r);
// The next getter reads another row even when its token lies where the last one did (rows
// parsed one at a time into one buffer); the map stays as the first row built it.
void jkr_next_row(jkr_t *r);

// The cell of the column bound to this call position in `row`, none when it is absent.
const json_tok_t *jkr_tok(jkr_t *r, const json_tok_t *row, const char *name);

// The cell of the next getter call: inline while the reader stays on a row it has entered
// after the map was built (every call but a row's first on a large table), jkr_tok otherwise.
inline const json_tok_t *jkr_cell(jkr_t *r, const json_tok_t *row, const char *name) {
    if (!row || row != r->row || row == r->first || r->calls >= JKR_MAX_CALLS) return jkr_tok(r, row, name);
    uint8_t col = r->map[r->calls++];
    return col ? r->cells[col - 1] : nullptr;
}

// Getters: the cell of the column bound to this call position in `row`, or the default
// when the cell is absent (missing, {} or past the row's end) or, for the numeric
// getters, cannot be read as a number. jkr_str gives the text of any cell type but
// null, which reads as the default.
inline int64_t jkr_int(jkr_t *r, const json_tok_t *row, const char *name, int64_t def) {
    const json_tok_t *c = jkr_cell(r, row, name);
    return c && json_can_num(c) ? json_toi(c) : def;
}
inline uint64_t jkr_uint(jkr_t *r, const json_tok_t *row, const char *name, uint64_t def) {
    const json_tok_t *c = jkr_cell(r, row, name);
    return c && json_can_num(c) ? json_toui(c) : def;
}
inline double jkr_dbl(jkr_t *r, const json_tok_t *row, const char *name, double def) {
    const json_tok_t *c = jkr_cell(r, row, name);
    return c && json_can_num(c) ? json_tod(c) : def;
}
inline const char *jkr_str(jkr_t *r, const json_tok_t *row, const char *name, const char *def) {
    const json_tok_t *c = jkr_cell(r, row, name);
    const char *s = c ? json_toktostr(c) : nullptr;
    return s ? s : def;
}
