// Resizable bit array.
#include "base/bitmask.h"

#include <cstdlib>
#include <cstring>

namespace {

// Rounds up: 9 bits give 2 bytes, 8 give 1, 0 give none.
constexpr uint32_t bytes_for(uint32_t bits) { return bits / 8 + (bits % 8 != 0); }

// Set bits of every byte value, built at compile time.
struct Counts {
    uint8_t n[256];
    constexpr Counts() : n{} {
        // A value has the set bits of i / 2 plus its low bit: 6 gives COUNTS of 3 (2) plus 0, so
        // 2; 7 gives 3.
        for (int i = 1; i < 256; i++) n[i] = uint8_t(n[i / 2] + (i & 1));
    }
};
constexpr Counts COUNTS;

}  // namespace

void bitmask_init(bitmask_t *m) { *m = bitmask_t{}; }

void bitmask_free(bitmask_t *m) {
    free(m->bytes);
    *m = bitmask_t{};
}

// An index past count reads 0 without touching bytes, which may then be null.
int bitmask_get(const bitmask_t *m, uint32_t i) { return i < m->count ? (m->bytes[i / 8] >> (i % 8)) & 1 : 0; }

void bitmask_set(bitmask_t *m, uint32_t i, int on) {
    if (i >= m->count) return;
    uint8_t bit = uint8_t(1u << (i % 8));
    if (on) m->bytes[i / 8] |= bit;
    else
        m->bytes[i / 8] &= uint8_t(~bit);
}

void bitmask_reset(bitmask_t *m) {
    if (m->bytes) memset(m->bytes, 0, bytes_for(m->count));
}

void bitmask_resize(bitmask_t *m, uint32_t count) {
    uint32_t old_bytes = bytes_for(m->count), new_bytes = bytes_for(count);
    // Counts within the same byte share storage: going from 9 to 12 bits keeps the 2 bytes, and
    // bits 9 to 11 already read 0 because a shrink and set keep them clear.
    if (new_bytes != old_bytes) {
        // Shrinking to 0 bits frees the bytes, so bytes stays null while count is 0.
        if (!new_bytes) {
            bitmask_free(m);
            return;
        }
        m->bytes = static_cast<uint8_t *>(realloc(m->bytes, new_bytes));
        if (new_bytes > old_bytes) memset(m->bytes + old_bytes, 0, new_bytes - old_bytes);
    }
    // Bits past the new count in its last byte go, so a later growth reads them as 0.
    if (count < m->count && count % 8) m->bytes[count / 8] &= uint8_t((1u << (count % 8)) - 1);
    m->count = count;
}

uint32_t bitmask_sum(const bitmask_t *m) {
    uint32_t sum = 0;
    // Counts whole bytes, which is right only because bits past count in the last byte are kept 0.
    for (uint32_t b = 0, n = bytes_for(m->count); b < n; b++) sum += COUNTS.n[m->bytes[b]];
    return sum;
}

bool bitmask_bool(const bitmask_t *m) {
    for (uint32_t b = 0, n = bytes_for(m->count); b < n; b++)
        if (m->bytes[b]) return true;
    return false;
}
