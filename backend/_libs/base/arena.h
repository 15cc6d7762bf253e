// arena: texts copied into a few large blocks and freed all at once, for many short texts
// that live and die together (a variable table's names and column texts): no allocation
// header per text, and one free gives the whole set back.
// Ownership: the arena owns every text it returns; texts stay valid and in place until
// arena_free. Blocks grow from 4 KiB to 1 MiB, a longer text gets a block of its own.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

struct arena_block_t;

struct arena_t {
    arena_block_t *head;  // newest block, the one texts are taken from
    size_t used;          // bytes taken from head
    size_t size;          // bytes of text head holds
    size_t total;         // bytes of every block, headers included
};

void arena_init(arena_t *a);
// A NUL-terminated copy of the len bytes at text.
char *arena_strndup(arena_t *a, const char *text, size_t len);
void arena_free(arena_t *a);
