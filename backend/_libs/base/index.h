// Multimap from signed 64-bit keys to fixed-size payloads in one contiguous
// array. Additions append unordered; the next lookup sorts once, so a batch of
// additions followed by lookups costs one sort and binary searches. One thread
// per index, no locking.
// The caller embeds the record; index_init allocates the entry array and
// index_free releases it. Payload pointers stay valid until the next addition
// (which may move the array) or index_free. Entry k starts at k * (payload
// size + 8) bytes: the key in native byte order, then the payload, so a payload
// is only as aligned as that stride makes it.
#pragma once
#include <cstdint>

struct index_t {
    void *entries;
    uint64_t count;     // entries in use
    uint64_t capacity;  // entries allocated
    uint32_t payload_size : 31;
    uint32_t sorted : 1;  // entries known to be in ascending key order
};

// The top bit of payload_size is ignored. Returns the entry array.
void *index_init(index_t *index, uint32_t payload_size, uint64_t capacity);
// Frees the entry array and zeroes the record.
void index_free(index_t *index);
// Drops every entry; keeps the memory and the sorted flag.
void index_reset(index_t *index);

// Appends an entry and clears the sorted flag. The payload is copied from src,
// or zeroed when src is none. Returns the new entry's payload.
void *index_add(index_t *index, int64_t key, const void *src);
// Typed adders: the payload is the value's own bytes, cut to the payload size
// or zero-filled up to it. index_add_str stores the text pointer, not the text.
void *index_add_uint64_t(index_t *index, int64_t key, uint64_t value);
void *index_add_int64_t(index_t *index, int64_t key, int64_t value);
void *index_add_uint32_t(index_t *index, int64_t key, uint32_t value);
void *index_add_int32_t(index_t *index, int64_t key, int32_t value);
void *index_add_uint16_t(index_t *index, int64_t key, uint16_t value);
void *index_add_int16_t(index_t *index, int64_t key, int16_t value);
void *index_add_uint8_t(index_t *index, int64_t key, uint8_t value);
void *index_add_int8_t(index_t *index, int64_t key, int8_t value);
void *index_add_double(index_t *index, int64_t key, double value);
void *index_add_float(index_t *index, int64_t key, float value);
void *index_add_str(index_t *index, int64_t key, const char *value);
// On a sorted index, inserts before the first entry whose key is not below
// key and stays sorted; otherwise appends like index_add, keeping the flag.
void *index_insert(index_t *index, int64_t key, const void *src);

// Ascending signed keys; the order among equal keys is not defined.
void index_sort(index_t *index);

// Lookups sort first when the sorted flag is clear. Positions are entry
// numbers, -1 when there is none.
int64_t index_first(index_t *index, int64_t key);       // first entry with this key
int64_t index_first_from(index_t *index, int64_t key);  // first entry with a key not below
// Number of entries with this key and the positions of the first and last of
// them (both -1 when there is none).
uint64_t index_range(index_t *index, int64_t key, int64_t *first, int64_t *last);
void *index_first_item(index_t *index, int64_t key);
// Payload or key at a position; none or -1 when it is out of range.
void *index_get_item(const index_t *index, int64_t pos);
int64_t index_get_index(const index_t *index, int64_t pos);
