/*
 * Grows an array of fixed-size elements copied in by value; vec_add is the only call that
 * reallocates, and vec_reset empties the array but keeps its storage.
 */
#include "base/vec.h"

#include <cstdlib>
#include <cstring>

void vec_init(vec_t *vec, uint32_t elem_size, uint32_t capacity) {
    vec->count = 0;
    vec->capacity = capacity;
    vec->elem_size = elem_size;
    vec->items = capacity ? malloc(size_t(capacity) * elem_size) : nullptr;
}

void *vec_add(vec_t *vec, const void *src) {
    uint32_t n = vec->count + 1;
    if (n > vec->capacity) {
        // Doubles the needed count: count 3 at capacity 3 grows to 8.
        vec->capacity = n * 2;
        vec->items = realloc(vec->items, size_t(vec->capacity) * vec->elem_size);
    }
    void *slot = static_cast<char *>(vec->items) + size_t(vec->count) * vec->elem_size;
    if (src) memcpy(slot, src, vec->elem_size);
    else
        memset(slot, 0, vec->elem_size);
    vec->count = n;
    return slot;
}

void vec_reset(vec_t *vec) { vec->count = 0; }

void vec_sort(vec_t *vec, int (*cmp)(const void *, const void *)) {
    if (vec->count > 1) qsort(vec->items, vec->count, vec->elem_size, cmp);
}

void vec_free(vec_t *vec) {
    free(vec->items);
    *vec = vec_t{};
}
