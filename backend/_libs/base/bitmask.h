// bitmask: a resizable array of bits. Bit i is bit i % 8 of byte i / 8, so the bytes can be
// stored or sent as they are. The caller embeds the record; bitmask_free releases the bytes.
#pragma once

#include <cstdint>

struct bitmask_t {
    uint32_t count;  // bits
    uint8_t *bytes;  // (count + 7) / 8 bytes; none while count is 0
};

void bitmask_init(bitmask_t *m);  // empty
void bitmask_free(bitmask_t *m);
int bitmask_get(const bitmask_t *m, uint32_t i);     // 0 beyond the count
void bitmask_set(bitmask_t *m, uint32_t i, int on);  // nothing beyond the count
void bitmask_reset(bitmask_t *m);                    // every bit 0
// New bits are 0; bits past a shrunk count are dropped, so growing again shows zeros.
void bitmask_resize(bitmask_t *m, uint32_t count);
uint32_t bitmask_sum(const bitmask_t *m);  // set bits
bool bitmask_bool(const bitmask_t *m);     // any bit set
