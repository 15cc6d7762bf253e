// ring: a fixed-capacity ring of fixed-size records, oldest dropped first. The ring owns its
// storage; what a record points to belongs to the caller, who frees it in the overwrite
// callback, called for every record that is overwritten, dropped by a reset or freed.
#pragma once

#include <cstdint>

struct ring_t {
    uint32_t count;
    uint32_t capacity;
    uint32_t record_size;
    uint32_t head;  // slot of the next write
    uint8_t *data;
    void (*on_overwrite)(void *record);  // none = nothing to release
};

// Zero-filled storage for capacity records.
void ring_init(ring_t *r, uint32_t capacity, uint32_t record_size, void (*on_overwrite)(void *record));
// Copies the record (when given) into the next slot and returns the slot; a full ring first
// hands its oldest record to the overwrite callback. None when the capacity is 0.
void *ring_push(ring_t *r, const void *record);
// The i-th record, oldest first; none outside 0 .. count-1.
void *ring_get(const ring_t *r, uint32_t i);
void *ring_first(const ring_t *r);
void *ring_last(const ring_t *r);
// Releases every record through the callback and empties the ring.
void ring_reset(ring_t *r);
void ring_free(ring_t *r);
// Only grows; the records then lie oldest first from the start, new slots are zero.
void ring_resize(ring_t *r, uint32_t capacity);
