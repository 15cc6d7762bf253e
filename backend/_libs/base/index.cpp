/*
 * Implements the index as one packed array whose entries are stride bytes apart: an 8-byte key,
 * then the payload. Every addition goes through append, which grows the array and hands back the
 * new payload. The sorted flag links additions to lookups: adders clear it, and each lookup first
 * sorts when it is clear, then binary-searches with bound. index_insert keeps the order only when
 * the flag is already set. Sorting moves whole entries, using a fixed-size std::sort for common
 * strides and a permutation walk otherwise.
 */
#include "base/index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// A payload of 4 bytes gives a stride of 12, which index_sort sends to sort_entries<12>.
size_t stride(const index_t *ix) { return size_t(ix->payload_size) + sizeof(int64_t); }

char *entry(const index_t *ix, uint64_t pos) { return static_cast<char *>(ix->entries) + pos * stride(ix); }

// Entries are packed at the payload stride, so keys may be unaligned.
int64_t key_at(const index_t *ix, uint64_t pos) {
    int64_t key;
    memcpy(&key, entry(ix, pos), sizeof key);
    return key;
}

// Grows to twice the needed count, not twice the old capacity: with count 5 and capacity 5 the
// capacity becomes 12. A failed allocation aborts, so a returned payload pointer is never null.
void grow_for_one(index_t *ix) {
    uint64_t n = ix->count + 1;
    if (n <= ix->capacity) return;
    ix->capacity = n * 2;
    void *p = realloc(ix->entries, ix->capacity * stride(ix));
    if (!p) abort();
    ix->entries = p;
}

// Returns the payload address, just past the key; a null src gives an all-zero payload.
void *fill(index_t *ix, uint64_t pos, int64_t key, const void *src) {
    char *e = entry(ix, pos);
    memcpy(e, &key, sizeof key);
    if (src) memcpy(e + sizeof key, src, ix->payload_size);
    else
        memset(e + sizeof key, 0, ix->payload_size);
    return e + sizeof key;
}

void *append(index_t *ix, int64_t key, const void *src) {
    grow_for_one(ix);
    return fill(ix, ix->count++, key, src);
}

// First position from lo whose key is not below key (upper: above key); count
// when none.
uint64_t bound(const index_t *ix, int64_t key, bool upper, uint64_t lo = 0) {
    uint64_t hi = ix->count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        int64_t k = key_at(ix, mid);
        if (k < key || (upper && k == key)) lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void sort_if_needed(index_t *ix) {
    if (!ix->sorted) index_sort(ix);
}

// The common entry sizes sort the entries themselves.
template <size_t Size>
void sort_entries(index_t *ix) {
    struct entry_bytes {
        unsigned char b[Size];
    };
    auto *first = static_cast<entry_bytes *>(ix->entries);
    std::sort(first, first + ix->count, [](const entry_bytes &x, const entry_bytes &y) {
        int64_t kx, ky;
        memcpy(&kx, x.b, sizeof kx);
        memcpy(&ky, y.b, sizeof ky);
        return kx < ky;
    });
}

// Any other size: sort (key, position) pairs, then move the entries in place
// along the permutation's cycles so the array itself never moves.
void sort_by_permutation(index_t *ix) {
    // order[k].second is the old position of the entry that belongs at k. For keys [5,1,3] it is
    // [1,2,0]: entry 1 moves to 0, entry 2 to 1, and the held entry 0 to 2. Writing to back into
    // order marks each slot as done.
    uint64_t n = ix->count;
    std::vector<std::pair<int64_t, uint64_t>> order(n);
    for (uint64_t k = 0; k < n; k++) order[k] = {key_at(ix, k), k};
    std::sort(order.begin(), order.end());
    size_t size = stride(ix);
    std::vector<char> held(size);
    for (uint64_t start = 0; start < n; start++) {
        // Either the slot is already in place or an earlier cycle has filled it.
        if (order[start].second == start) continue;
        memcpy(held.data(), entry(ix, start), size);
        uint64_t to = start;
        for (;;) {
            uint64_t from = order[to].second;
            order[to].second = to;
            if (from == start) break;
            memcpy(entry(ix, to), entry(ix, from), size);
            to = from;
        }
        memcpy(entry(ix, to), held.data(), size);
    }
}

template <typename T>
void *add_value(index_t *ix, int64_t key, T value) {
    // Never read past the argument: a payload wider than it is zero-filled.
    void *p = append(ix, key, nullptr);
    ix->sorted = 0;
    // With a uint64_t and a 4-byte payload, only the value's first 4 bytes are kept; index_add_str
    // stores the pointer's bytes.
    memcpy(p, &value, std::min<size_t>(sizeof value, ix->payload_size));
    return p;
}

}  // namespace

void *index_init(index_t *index, uint32_t payload_size, uint64_t capacity) {
    index->count = 0;
    index->capacity = capacity;
    // The top bit is masked so the value fits the 31-bit field.
    index->payload_size = payload_size & 0x7fffffffu;
    index->sorted = 0;
    // With capacity 0 the array stays null until the first append reallocs it.
    index->entries = capacity ? malloc(capacity * stride(index)) : nullptr;
    if (capacity && !index->entries) abort();
    return index->entries;
}

void index_free(index_t *index) {
    free(index->entries);
    *index = index_t{};
}

// Empty with the flag set is still consistent, since zero entries are in order.
void index_reset(index_t *index) { index->count = 0; }

void *index_add(index_t *index, int64_t key, const void *src) {
    index->sorted = 0;
    return append(index, key, src);
}

void *index_add_uint64_t(index_t *index, int64_t key, uint64_t value) { return add_value(index, key, value); }
void *index_add_int64_t(index_t *index, int64_t key, int64_t value) { return add_value(index, key, value); }
void *index_add_uint32_t(index_t *index, int64_t key, uint32_t value) { return add_value(index, key, value); }
void *index_add_int32_t(index_t *index, int64_t key, int32_t value) { return add_value(index, key, value); }
void *index_add_uint16_t(index_t *index, int64_t key, uint16_t value) { return add_value(index, key, value); }
void *index_add_int16_t(index_t *index, int64_t key, int16_t value) { return add_value(index, key, value); }
void *index_add_uint8_t(index_t *index, int64_t key, uint8_t value) { return add_value(index, key, value); }
void *index_add_int8_t(index_t *index, int64_t key, int8_t value) { return add_value(index, key, value); }
void *index_add_double(index_t *index, int64_t key, double value) { return add_value(index, key, value); }
void *index_add_float(index_t *index, int64_t key, float value) { return add_value(index, key, value); }
void *index_add_str(index_t *index, int64_t key, const char *value) { return add_value(index, key, value); }

void *index_insert(index_t *index, int64_t key, const void *src) {
    // When bound returns count, every key is below the new one, so appending keeps a sorted index
    // sorted. An unsorted index always appends here.
    uint64_t pos = index->sorted ? bound(index, key, false) : index->count;
    if (pos == index->count) return append(index, key, src);
    grow_for_one(index);
    // The regions overlap, so memmove shifts the tail one stride up after growing.
    memmove(entry(index, pos + 1), entry(index, pos), (index->count - pos) * stride(index));
    index->count++;
    return fill(index, pos, key, src);
}

void index_sort(index_t *index) {
    uint64_t n = index->count;
    uint64_t i = 1;
    // Keys often arrive in order (table rows); then there is nothing to move.
    while (i < n && key_at(index, i - 1) <= key_at(index, i)) i++;
    if (i < n) {
        switch (stride(index)) {
        case 8: sort_entries<8>(index); break;
        case 12: sort_entries<12>(index); break;
        case 16: sort_entries<16>(index); break;
        case 24: sort_entries<24>(index); break;
        case 32: sort_entries<32>(index); break;
        default: sort_by_permutation(index); break;
        }
    }
    index->sorted = 1;
}

int64_t index_first(index_t *index, int64_t key) {
    sort_if_needed(index);
    uint64_t pos = bound(index, key, false);
    return pos < index->count && key_at(index, pos) == key ? int64_t(pos) : -1;
}

int64_t index_first_from(index_t *index, int64_t key) {
    sort_if_needed(index);
    uint64_t pos = bound(index, key, false);
    return pos < index->count ? int64_t(pos) : -1;
}

uint64_t index_range(index_t *index, int64_t key, int64_t *first, int64_t *last) {
    int64_t pos = index_first(index, key);
    if (pos < 0) {
        *first = *last = -1;
        return 0;
    }
    // The run of equal keys starts at pos. For keys [1,3,3,5] and key 3: first is 1, end is 3,
    // last is 2, and the count is 2.
    uint64_t end = bound(index, key, true, uint64_t(pos));
    *first = pos;
    *last = int64_t(end) - 1;
    return end - uint64_t(pos);
}

// A miss yields -1, which index_get_item turns into null.
void *index_first_item(index_t *index, int64_t key) { return index_get_item(index, index_first(index, key)); }

void *index_get_item(const index_t *index, int64_t pos) {
    if (pos < 0 || uint64_t(pos) >= index->count) return nullptr;
    return entry(index, uint64_t(pos)) + sizeof(int64_t);
}

int64_t index_get_index(const index_t *index, int64_t pos) {
    if (pos < 0 || uint64_t(pos) >= index->count) return -1;
    return key_at(index, uint64_t(pos));
}
