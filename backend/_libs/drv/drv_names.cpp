// Name index of the variable table.
#include "drv/drv_internal.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

uint32_t hash_of(std::string_view name) { return uint32_t(std::hash<std::string_view>()(name)); }

// The slot holding the name, or the empty slot where it would go.
uint32_t *slot_of(const drv_names_t *n, const drv_var_t *vars, std::string_view name) {
    for (uint32_t i = hash_of(name) & n->mask;; i = (i + 1) & n->mask) {
        uint32_t *s = &n->slots[i];
        if (!*s || name == vars[*s - 1].name) return s;
    }
}

}  // namespace

void drv_names_build(drv_names_t *n, const drv_var_t *vars, uint32_t count) {
    drv_names_free(n);
    if (!count) return;
    // A table comes from a file under 2 GiB, so count * 2 cannot overflow.
    uint32_t size = std::bit_ceil(count * 2u);
    n->slots = static_cast<uint32_t *>(calloc(size, sizeof(uint32_t)));
    if (!n->slots) return;
    n->mask = size - 1;
    for (uint32_t i = 0; i < count; i++)
        if (vars[i].name) *slot_of(n, vars, vars[i].name) = i + 1;
}

int64_t drv_names_find(const drv_names_t *n, const drv_var_t *vars, const char *name) {
    if (!n->slots || !name) return -1;
    uint32_t s = *slot_of(n, vars, name);
    return s ? int64_t(s) - 1 : -1;
}

void drv_names_free(drv_names_t *n) {
    free(n->slots);
    *n = {};
}
