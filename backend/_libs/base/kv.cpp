/*
 * Keeps key/value text pairs in one growable array searched front to back, so a lookup costs one
 * string compare per entry and the first match wins. kv_push appends without checking for an
 * existing key, while kv_set replaces the first exact match in place and frees the texts the old
 * entry owned. Every typed getter goes through kv_index or kv_index_ci and then converts the value
 * it finds.
 */
#include "base/kv.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

void kv_init(kv_t *kv, uint32_t capacity) {
    *kv = kv_t{};
    // With a capacity of 0 nothing is allocated, and items stays none until the first push.
    kv_realloc(kv, capacity);
}

void kv_realloc(kv_t *kv, uint32_t n) {
    if (kv->capacity >= n) return;
    kv->items = static_cast<kv_item_t *>(realloc(kv->items, size_t(n) * sizeof(kv_item_t)));
    kv->capacity = n;
}

void kv_push(kv_t *kv, const char *key, const char *value, uint32_t flags) {
    if (!kv || !key) return;
    uint32_t n = kv->count + 1;
    // Growth doubles the needed count: a full list of 4 entries grows to 10 entries on its fifth
    // push.
    if (n > kv->capacity) kv_realloc(kv, n * 2);
    kv->items[kv->count] = {key, value, flags};
    kv->count = n;
}

static void free_owned(const kv_item_t &item, const char *new_key, const char *new_value) {
    // The caller may hand back the very text the entry owns; keep it alive then.
    if ((item.flags & KV_OWN_KEY) && item.key != new_key) free(const_cast<char *>(item.key));
    if ((item.flags & KV_OWN_VALUE) && item.value != new_value) free(const_cast<char *>(item.value));
}

void kv_set(kv_t *kv, const char *key, const char *value, uint32_t flags) {
    int i = kv_index(kv, key);
    if (i < 0) return kv_push(kv, key, value, flags);
    kv_item_t &item = kv->items[i];
    free_owned(item, key, value);
    // The new flags replace the old ones, so ownership follows the texts just handed in.
    item = {key, value, flags};
}

template <int (*Cmp)(const char *, const char *)>
static int find(const kv_t *kv, const char *key) {
    if (!kv || !key) return -1;
    for (uint32_t i = 0; i < kv->count; i++)
        if (Cmp(kv->items[i].key, key) == 0) return int(i);
    return -1;
}

int kv_index(const kv_t *kv, const char *key) { return find<strcmp>(kv, key); }

int kv_index_ci(const kv_t *kv, const char *key) { return find<strcasecmp>(kv, key); }

// Looks the key up and converts its value: absent gives def, none or empty gives 0.
template <typename T>
static T value_num(const kv_t *kv, int i, T def, T (*conv)(const char *)) {
    if (i < 0) return def;
    const char *v = kv->items[i].value;
    return v && *v ? conv(v) : T(0);
}

// strtoll and strtod stop at the first character that is not part of a number: "12abc" gives 12
// and "abc" gives 0.
static int64_t to_int(const char *s) { return strtoll(s, nullptr, 10); }

static double to_dbl(const char *s) { return strtod(s, nullptr); }

const char *kv_value_str(const kv_t *kv, const char *key, const char *def) {
    int i = kv_index(kv, key);
    return i < 0 ? def : kv->items[i].value;
}

const char *kv_value_str_ci(const kv_t *kv, const char *key, const char *def) {
    int i = kv_index_ci(kv, key);
    return i < 0 ? def : kv->items[i].value;
}

int64_t kv_value_int(const kv_t *kv, const char *key, int64_t def) {
    return value_num(kv, kv_index(kv, key), def, to_int);
}

int64_t kv_value_int_ci(const kv_t *kv, const char *key, int64_t def) {
    return value_num(kv, kv_index_ci(kv, key), def, to_int);
}

double kv_value_dbl(const kv_t *kv, const char *key, double def) {
    return value_num(kv, kv_index(kv, key), def, to_dbl);
}

double kv_value_dbl_ci(const kv_t *kv, const char *key, double def) {
    return value_num(kv, kv_index_ci(kv, key), def, to_dbl);
}

void kv_free(kv_t *kv) {
    if (!kv) return;
    // Passing none as the new texts lets free_owned release every owned key and value.
    for (uint32_t i = 0; i < kv->count; i++) free_owned(kv->items[i], nullptr, nullptr);
    free(kv->items);
    *kv = kv_t{};
}
