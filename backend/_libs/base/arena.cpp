// Text arena: a list of blocks, newest first.
#include "base/arena.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Block header only: each block's text bytes follow this header in the same allocation, so text_of
// returns the address just past it.
struct arena_block_t {
    arena_block_t *next;
};

namespace {

constexpr size_t FIRST_BLOCK = 4096;
constexpr size_t MAX_BLOCK = 1 << 20;

char *text_of(arena_block_t *b) { return reinterpret_cast<char *>(b + 1); }

}  // namespace

void arena_init(arena_t *a) { *a = {}; }

char *arena_strndup(arena_t *a, const char *text, size_t len) {
    // A new block is taken when there is none or the rest of head cannot hold the text and its
    // NUL; the old block's unused tail stays unused.
    if (!a->head || a->size - a->used < len + 1) {
        // Example: a head of 4096 bytes and len 10 gives 8192; len 2000000 gives a block of
        // 2000001, above the cap.
        size_t size = std::max(len + 1, std::min(MAX_BLOCK, a->head ? a->size * 2 : FIRST_BLOCK));
        auto *b = static_cast<arena_block_t *>(malloc(sizeof(arena_block_t) + size));
        if (!b) return nullptr;
        b->next = a->head;
        a->head = b;
        a->used = 0;
        a->size = size;
        a->total += sizeof(arena_block_t) + size;
    }
    char *out = text_of(a->head) + a->used;
    memcpy(out, text, len);
    out[len] = '\0';
    a->used += len + 1;
    return out;
}

void arena_free(arena_t *a) {
    for (arena_block_t *b = a->head; b;) {
        arena_block_t *next = b->next;
        free(b);
        b = next;
    }
    *a = {};
}
