// Growable array of untyped pointers. vector_init makes the record on the
// heap and vector_free releases it with its slot array; the items themselves
// always belong to the caller. Indexes outside the live range are ignored.
#pragma once
#include <cstdint>

struct vector_t {
    uint32_t capacity;
    uint32_t count;
    void **items;  // none when made with capacity 0
};

vector_t *vector_init(uint32_t capacity);
void vector_clear(vector_t *vector);
// Sets the capacity to n (at least 1, never below count); returns the new
// slot array, or none when the reallocation failed and the old one is kept.
void **vector_resize(vector_t *vector, int n);
int vector_add(vector_t *vector, void *item);     // grows by doubling; returns the index
int vector_append(vector_t *vector, void *item);  // grows by one slot; returns the index
// Stores item at index 0..count, moving the later items up; other indexes do nothing.
void vector_insert(vector_t *vector, int index, void *item);
void vector_delete(vector_t *vector, int index);
void *vector_get(const vector_t *vector, int index);
void vector_set(vector_t *vector, int index, void *item);
void vector_free(vector_t *vector);
// cmp gets pointers to two slots, as qsort gives them.
void vector_sort(vector_t *vector, int (*cmp)(const void *, const void *));
// Visits the items in order; returns the first non-zero callback result, else 0.
int vector_enum(const vector_t *vector, int (*cb)(int index, void *item));
