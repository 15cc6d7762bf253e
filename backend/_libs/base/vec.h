// Growable array of fixed-size elements stored by value. The caller embeds
// the record; vec_init fills it and vec_free releases the storage. Pointers
// returned by vec_add are invalidated by the next vec_add that grows it.
#pragma once
#include <cstdint>

struct vec_t {
    uint32_t count;
    uint32_t capacity;
    uint32_t elem_size;
    void *items;  // capacity * elem_size bytes; none while capacity is 0
};

void vec_init(vec_t *vec, uint32_t elem_size, uint32_t capacity);
// Appends one element copied from src (none = a zeroed slot); returns the slot.
void *vec_add(vec_t *vec, const void *src);
void vec_reset(vec_t *vec);
void vec_sort(vec_t *vec, int (*cmp)(const void *, const void *));
// Frees the storage and zeroes the record; vec_init again before reuse.
void vec_free(vec_t *vec);
