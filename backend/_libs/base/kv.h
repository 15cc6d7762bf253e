// Array of key/value texts, used for HTTP headers and request parameters.
// The caller embeds the record. Each entry's flags say which of its texts the
// list owns (KV_OWN_KEY, KV_OWN_VALUE): owned texts must come from malloc and
// are freed by kv_free or when kv_set replaces the entry; others are never
// freed. Lookups return the first matching entry; the _ci members compare
// keys without regard to ASCII case.
#pragma once
#include <cstdint>

enum : uint32_t { KV_OWN_KEY = 1, KV_OWN_VALUE = 2 };

struct kv_item_t {
    const char *key;
    const char *value;  // may be none
    uint32_t flags;
};

struct kv_t {
    kv_item_t *items;
    uint32_t count;
    uint32_t capacity;
};

void kv_init(kv_t *kv, uint32_t capacity);
void kv_realloc(kv_t *kv, uint32_t n);  // grows to n entries, never shrinks
void kv_push(kv_t *kv, const char *key, const char *value, uint32_t flags);
void kv_set(kv_t *kv, const char *key, const char *value, uint32_t flags);
int kv_index(const kv_t *kv, const char *key);  // -1 when absent
int kv_index_ci(const kv_t *kv, const char *key);

// An absent key gives the default. kv_value_str gives the value as stored
// (none included); the numeric members give 0 for a none or empty value.
const char *kv_value_str(const kv_t *kv, const char *key, const char *def);
const char *kv_value_str_ci(const kv_t *kv, const char *key, const char *def);
int64_t kv_value_int(const kv_t *kv, const char *key, int64_t def);
int64_t kv_value_int_ci(const kv_t *kv, const char *key, int64_t def);
double kv_value_dbl(const kv_t *kv, const char *key, double def);
double kv_value_dbl_ci(const kv_t *kv, const char *key, double def);

// Frees owned texts and the entries and zeroes the record; kv_init before reuse.
void kv_free(kv_t *kv);
