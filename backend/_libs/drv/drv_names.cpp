// Name index of the variable table.
#include "drv/drv_internal.h"

#include "base/mem.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

uint32_t hash_of(std::string_view name) { return uint32_t(std::hash<std::string_view>()(name)); }

// The bits of a slot above the index: the top of the name's hash, so most probes that meet
// another name tell it without reading that name.
uint32_t tag_of(const drv_names_t *n, uint32_t hash) { return uint32_t(uint64_t(hash) >> n->shift); }

// The slot holding the name, or the empty slot where it would go.
uint32_t *slot_of(const drv_names_t *n, const drv_var_t *vars, std::string_view name, uint32_t hash) {
    uint32_t tag = tag_of(n, hash), low = (1u << n->shift) - 1;
    for (uint32_t i = hash & n->mask;; i = (i + 1) & n->mask) {
        uint32_t *s = &n->slots[i];
        if (!*s || (tag_of(n, *s) == tag && name == vars[(*s & low) - 1].name)) return s;
    }
}

}  // namespace

void drv_names_build(drv_names_t *n, const drv_var_t *vars, uint32_t count) {
    drv_names_free(n);
    if (!count) return;
    // A table comes from a file under 2 GiB, so count * 2 cannot overflow and the index
    // leaves at least one bit of the slot for the tag.
    uint32_t size = std::bit_ceil(count * 2u);
    n->slots = static_cast<uint32_t *>(mem_calloc(size, sizeof(uint32_t)));
    if (!n->slots) return;
    n->mask = size - 1;
    n->shift = uint32_t(std::bit_width(count));
    // Each insert lands on a random slot of a block far larger than the cache: the slot of the
    // name AHEAD rows on is fetched while this one goes in, in the hash slot this one frees.
    constexpr uint32_t AHEAD = 16;
    uint32_t hashes[AHEAD];
    for (uint32_t i = 0; i < count + AHEAD; i++) {
        if (uint32_t at = i - AHEAD; i >= AHEAD && vars[at].name) {
            uint32_t hash = hashes[at % AHEAD];
            *slot_of(n, vars, vars[at].name, hash) = (at + 1) | uint32_t(uint64_t(tag_of(n, hash)) << n->shift);
        }
        if (i < count && vars[i].name) {
            hashes[i % AHEAD] = hash_of(vars[i].name);
            __builtin_prefetch(&n->slots[hashes[i % AHEAD] & n->mask], 1);
        }
    }
}

int64_t drv_names_find(const drv_names_t *n, const drv_var_t *vars, const char *name) {
    if (!n->slots || !name) return -1;
    std::string_view key(name);
    uint32_t s = *slot_of(n, vars, key, hash_of(key));
    return s ? int64_t(s & ((1u << n->shift) - 1)) - 1 : -1;
}

void drv_names_free(drv_names_t *n) {
    free(n->slots);
    *n = {};
}
