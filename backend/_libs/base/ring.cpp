/*
 * Keeps records in one flat block of capacity × record_size bytes, with head marking the next
 * write and count the records held. ring_push writes at head and advances it, wrapping to 0; once
 * the ring is full it first hands the slot's old record to on_overwrite. ring_get maps an age
 * index to a slot from head and count, and ring_resize copies the records oldest first into a
 * larger block.
 */
#include "base/ring.h"

#include <cstdlib>
#include <cstring>

namespace {

// The size_t cast keeps the product from overflowing 32 bits.
uint8_t *slot(const ring_t *r, uint32_t pos) { return r->data + size_t(pos) * r->record_size; }

}  // namespace

void ring_init(ring_t *r, uint32_t capacity, uint32_t record_size, void (*on_overwrite)(void *record)) {
    *r = {};
    r->capacity = capacity;
    r->record_size = record_size;
    r->on_overwrite = on_overwrite;
    // A zero capacity or record size leaves data null, so ring_push then returns none.
    if (capacity && record_size) r->data = static_cast<uint8_t *>(calloc(capacity, record_size));
}

void *ring_push(ring_t *r, const void *record) {
    if (!r->data) return nullptr;
    uint8_t *p = slot(r, r->head);
    // In a full ring the slot at head holds the oldest record.
    if (r->count == r->capacity) {
        if (r->on_overwrite) r->on_overwrite(p);
    } else {
        r->count++;
    }
    // Without a record the slot keeps its old bytes, and the caller fills it through the returned
    // pointer.
    if (record) memcpy(p, record, r->record_size);
    r->head = r->head + 1 == r->capacity ? 0 : r->head + 1;
    return p;
}

void *ring_get(const ring_t *r, uint32_t i) {
    if (i >= r->count) return nullptr;
    // The oldest record sits at head once the ring has wrapped, else at 0.
    uint64_t pos = uint64_t(r->head) + r->capacity - r->count + i;
    return slot(r, uint32_t(pos % r->capacity));
}

void *ring_first(const ring_t *r) { return ring_get(r, 0); }

// The guard keeps count - 1 from wrapping around when the ring is empty.
void *ring_last(const ring_t *r) { return r->count ? ring_get(r, r->count - 1) : nullptr; }

void ring_reset(ring_t *r) {
    if (r->on_overwrite)
        for (uint32_t i = 0; i < r->count; i++) r->on_overwrite(ring_get(r, i));
    r->count = r->head = 0;
}

void ring_free(ring_t *r) {
    ring_reset(r);
    free(r->data);
    r->data = nullptr;
    r->capacity = 0;
}

void ring_resize(ring_t *r, uint32_t capacity) {
    // A ring set up with record_size 0 can never be given storage.
    if (capacity <= r->capacity || !r->record_size) return;
    uint8_t *data = static_cast<uint8_t *>(calloc(capacity, r->record_size));
    for (uint32_t i = 0; i < r->count; i++) memcpy(data + size_t(i) * r->record_size, ring_get(r, i), r->record_size);
    free(r->data);
    r->data = data;
    r->capacity = capacity;
    // count is at most the old capacity, which is below the new one, so this needs no wrap.
    r->head = r->count;  // below the new capacity, which is larger than the old
}
