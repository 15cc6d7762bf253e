// Columnar table reader: the call position of a getter picks its column.
#include "base/jkr.h"

#include <algorithm>
#include <cstring>

namespace {

bool absent_cell(const json_tok_t *c) { return c->type == JSON_OBJECT && c->size == 0; }

// Switches to `row`: its cells, then absent slots up to the key count.
void enter(jkr_t *r, const json_tok_t *row) {
    r->row = row;
    if (!r->first) r->first = row;
    r->calls = 0;
    uint32_t n = 0;
    if (row->type == JSON_ARRAY) {
        const json_tok_t *c = row + 1;
        for (; n < uint32_t(row->size) && n < JKR_MAX_CELLS; n++, c += json_span(c))
            r->cells[n] = absent_cell(c) ? nullptr : c;
    }
    std::fill(r->cells + n, r->cells + std::max(n, std::min<uint32_t>(r->key_count, JKR_MAX_CELLS)), nullptr);
}

// Column number plus one of `name` among the keys, 0 when it is not there or lies past
// the columns a map entry can hold.
uint8_t column_of(const jkr_t *r, const char *name) {
    if (!name || !r->key_count) return 0;
    size_t len = strlen(name);
    const json_tok_t *k = r->keys + 1;
    uint32_t n = std::min<uint32_t>(r->key_count, JKR_MAX_COLUMNS);
    for (uint32_t i = 0; i < n; i++, k += json_span(k)) {
        if (k->type == JSON_STRING && size_t(k->end - k->start) == len && !memcmp(k->ctx->text + k->start, name, len))
            return uint8_t(i + 1);
    }
    return 0;
}

const json_tok_t *cell(jkr_t *r, const json_tok_t *row, const char *name) {
    if (!row) return nullptr;
    if (row != r->row) enter(r, row);
    if (r->calls >= JKR_MAX_CALLS) return nullptr;
    uint32_t pos = r->calls++;
    // A name missing from the keys maps to absent even after a reset: a stale column
    // would hand this getter another column's cells.
    if (row == r->first) r->map[pos] = column_of(r, name);
    uint8_t col = r->map[pos];
    return col ? r->cells[col - 1] : nullptr;
}

}  // namespace

void jkr_init(jkr_t *r, const json_tok_t *keys, const json_tok_t *rows) {
    memset(r, 0, sizeof *r);
    r->keys = keys;
    r->rows = rows;
    r->key_count = keys && keys->type == JSON_ARRAY ? uint32_t(keys->size) : 0;
}

void jkr_reset(jkr_t *r) {
    r->row = nullptr;
    r->first = nullptr;
    r->calls = 0;
}

void jkr_next_row(jkr_t *r) {
    r->row = nullptr;
    // No token lies at the reader's own address, so no later row rebuilds the map.
    if (r->first) r->first = reinterpret_cast<const json_tok_t *>(r);
}

const json_tok_t *jkr_tok(jkr_t *r, const json_tok_t *row, const char *name) { return cell(r, row, name); }
