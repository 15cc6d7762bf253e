/*
 * Keeps caller-owned pointers in a heap record whose slot array is sized only through
 * vector_resize. vector_add doubles the capacity, vector_append adds one slot, vector_insert grows
 * to twice the new count, and vector_delete halves the capacity once count falls to a quarter of
 * it, so a long run of deletes gives memory back.
 */
#include "base/vector.h"

#include <cstdlib>
#include <cstring>

vector_t *vector_init(uint32_t capacity) {
    auto *vector = static_cast<vector_t *>(calloc(1, sizeof(vector_t)));
    vector->capacity = capacity;
    if (capacity) vector->items = static_cast<void **>(calloc(capacity, sizeof(void *)));
    return vector;
}

void vector_clear(vector_t *vector) { vector->count = 0; }

void **vector_resize(vector_t *vector, int n) {
    if (n <= 0) n = 1;
    // Shrinking below count would leave live items outside the storage.
    uint32_t cap = uint32_t(n) < vector->count ? vector->count : uint32_t(n);
    auto *items = static_cast<void **>(realloc(vector->items, size_t(cap) * sizeof(void *)));
    if (!items) return nullptr;
    vector->items = items;
    vector->capacity = cap;
    return items;
}

static int store(vector_t *vector, void *item) {
    vector->items[vector->count] = item;
    return int(vector->count++);
}

int vector_add(vector_t *vector, void *item) {
    // From capacity 0 the adds grow it to 1, then 2, 4, 8.
    if (vector->count == vector->capacity) vector_resize(vector, vector->capacity ? int(vector->capacity * 2) : 1);
    return store(vector, item);
}

int vector_append(vector_t *vector, void *item) {
    if (vector->count == vector->capacity) vector_resize(vector, int(vector->capacity + 1));
    return store(vector, item);
}

void vector_insert(vector_t *vector, int index, void *item) {
    if (index < 0 || uint32_t(index) > vector->count) return;
    uint32_t n = vector->count + 1;
    if (n >= vector->capacity) vector_resize(vector, int(n * 2));
    // Moves the count - index slots from index up by one; index equal to count moves none and
    // appends.
    memmove(vector->items + index + 1, vector->items + index, (vector->count - index) * sizeof(void *));
    vector->items[index] = item;
    vector->count = n;
}

void vector_delete(vector_t *vector, int index) {
    if (index < 0 || uint32_t(index) >= vector->count) return;
    memmove(vector->items + index, vector->items + index + 1, (vector->count - index - 1) * sizeof(void *));
    // The vacated last slot is cleared, so no stale pointer is left past count.
    vector->items[--vector->count] = nullptr;
    // Capacity 16 with count 5: one delete leaves 4 = 16/4, so the capacity falls to 8; at count 0
    // the slots are kept.
    if (vector->count > 0 && vector->count == vector->capacity / 4) vector_resize(vector, int(vector->capacity / 2));
}

void *vector_get(const vector_t *vector, int index) {
    if (index < 0 || uint32_t(index) >= vector->count) return nullptr;
    return vector->items[index];
}

void vector_set(vector_t *vector, int index, void *item) {
    if (index >= 0 && uint32_t(index) < vector->count) vector->items[index] = item;
}

void vector_free(vector_t *vector) {
    if (!vector) return;
    free(vector->items);
    free(vector);
}

void vector_sort(vector_t *vector, int (*cmp)(const void *, const void *)) {
    if (vector->count > 1) qsort(vector->items, vector->count, sizeof(void *), cmp);
}

int vector_enum(const vector_t *vector, int (*cb)(int index, void *item)) {
    for (uint32_t i = 0; i < vector->count; i++)
        if (int rc = cb(int(i), vector->items[i])) return rc;
    return 0;
}
