// Reading the "update" messages of another service: 10^5 rows and more a second, so the rows
// that a parse kept whole (json_flat_row) are read straight from their text.
#include "drv/drv.h"

namespace {

// A cell that is a plain decimal integer (a sign and up to 18 digits, not "-0") is read at
// once, exactly as the parser's conversions would read it; any other text is left to them.
bool plain_int(const json_tok_t *t, int64_t *out) {
    const char *p = t->ctx->text + t->start, *e = t->ctx->text + t->end;
    bool neg = p < e && *p == '-';
    p += neg;
    if (p == e || e - p > 18) return false;
    int64_t v = 0;
    for (; p < e; p++) {
        unsigned d = unsigned(*p - '0');
        if (d > 9) return false;
        v = v * 10 + d;
    }
    if (neg && v == 0) return false;  // the parser's double is -0
    *out = neg ? -v : v;
    return true;
}

int64_t cell_int(const json_tok_t *t) {
    int64_t v;
    return plain_int(t, &v) ? v : json_toi(t);
}

// Below 2^63 both roundings of the exact integer give the same double.
double cell_dbl(const json_tok_t *t) {
    int64_t v;
    return plain_int(t, &v) ? double(v) : json_tod(t);
}

// The run of 1 to 18 digits at p in a row kept whole: its value and the byte after it, none
// for any other run. The row's "]" stops every run, so the byte after a digit is always there:
// two digits a turn. Bytes are read unsigned and digits kept in 64 bits: no widening in the loop.
inline const char *digit_run(const char *p, uint64_t *out) {
    const char *first = p;
    uint64_t v = uint64_t(uint8_t(*p)) - '0';
    if (v > 9) return nullptr;
    for (p++;; p += 2) {
        uint64_t d0 = uint64_t(uint8_t(p[0])) - '0';
        if (d0 > 9) break;
        uint64_t d1 = uint64_t(uint8_t(p[1])) - '0';
        if (d1 > 9) {
            v = v * 10 + d0;
            p++;
            break;
        }
        v = v * 100 + d0 * 10 + d1;
    }
    if (p - first > 18) return nullptr;
    *out = v;
    return p;
}

// A plain integer cell of a row kept whole, as plain_int reads a token: the byte after its
// digits, none when it is not one.
inline const char *plain_cell(const char *p, int64_t *out) {
    uint64_t v;
    if (*p != '-') {
        if (!(p = digit_run(p, &v))) return nullptr;
        *out = int64_t(v);
        return p;
    }
    if (!(p = digit_run(p + 1, &v)) || v == 0) return nullptr;  // the parser's double of "-0" is -0
    *out = -int64_t(v);
    return p;
}

// The value cell of a row kept whole, as cell_dbl reads a token: a plain integer at once, any
// other number through the parser's conversion; the byte after the cell. Cells of such a row
// hold no strings, so a "," or the row's "]" ends each.
inline const char *value_cell(const json_tok_t *row, const char *p, double *out) {
    int64_t v;
    if (const char *e = plain_cell(p, &v); e && (*e == ',' || *e == ']')) {
        *out = double(v);
        return e;
    }
    const char *text = row->ctx->text, *q = p;
    while (*q != ',' && *q != ']') ++q;
    const json_tok_t cell{row->ctx, JSON_PRIMITIVE, int32_t(row - row->ctx->tokens), int(p - text), int(q - text), 0,
                          0};
    *out = json_tod(&cell);
    return q;
}

// A row kept whole of three or four cells: index, step, value and error, the value any number
// and the others plain integers. False for any other row, which is then read cell by cell.
bool read_plain_row(const char *text, const json_tok_t *t, drv_update_row_t *r, int64_t *step) {
    const char *p = text + t->start + 1;
    int64_t index, error = 0;
    double value;
    if (!(p = plain_cell(p, &index)) || *p++ != ',') return false;
    // The rows of one reading share its time: a step of 0 is the most common cell.
    if (p[0] == '0' && p[1] == ',') {
        *step = 0;
        p += 2;
    } else if (!(p = plain_cell(p, step)) || *p++ != ',') {
        return false;
    }
    p = value_cell(t, p, &value);
    if (*p == ',' && !(p = plain_cell(p + 1, &error))) return false;
    if (*p != ']') return false;
    r->index = index;
    r->value = value;
    r->error = int16_t(error);
    r->payload = nullptr;
    return true;
}

// Cells of a row of tokens, or of a row kept whole that is not all plain integers.
int row_cells(const json_tok_t *t, json_tok_t flat[5], const json_tok_t *cell[5]) {
    int size = t->size;
    if (size == 0) {
        size = json_flat_row(t, flat, 5);
        for (int c = 0; c < size && c < 5; c++) cell[c] = &flat[c];
    } else {
        cell[0] = t + 1;
        for (int c = 1; c < size && c < 5; c++) cell[c] = cell[c - 1] + json_span(cell[c - 1]);
    }
    return size;
}

}  // namespace

void drv_read_update(const json_tok_t *data, void (*row)(void *ctx, const drv_update_row_t *r), void *ctx) {
    drv_update_row_t r{};
    r.time = json_int(data, "time");
    const json_tok_t *changes = json_tok(data, "changes");
    if (!changes || !json_is_array(changes) || r.time == 0) return;
    const json_tok_t *t = changes + 1;
    const char *text = changes->ctx->text;
    json_tok_t flat[5];
    for (int k = 0, n = changes->size; k < n; k++, t += json_span(t)) {
        if (t->type != JSON_ARRAY) continue;
        int64_t step;
        if (t->size != 0 || !read_plain_row(text, t, &r, &step)) {
            const json_tok_t *cell[5];
            int size = row_cells(t, flat, cell);
            if (size < 3) continue;
            r.index = cell_int(cell[0]);
            step = cell_int(cell[1]);
            r.value = cell_dbl(cell[2]);
            r.error = size > 3 ? int16_t(cell_int(cell[3])) : 0;
            r.payload = size > 4 ? cell[4] : nullptr;
        }
        // A hostile step must not run the time past its range.
        if (__builtin_add_overflow(r.time, step, &r.time)) r.time = r.time < 0 ? INT64_MAX : INT64_MIN;
        row(ctx, &r);
    }
}
