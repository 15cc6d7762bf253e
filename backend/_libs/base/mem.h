// mem: large blocks whose pages are faulted in with one call instead of one trap per page.
// A table of 10^5 records touches thousands of fresh pages while it loads; each first touch
// is a page fault, and on a virtualised host a fault costs more than the work done on the
// page. The kernel fills the pages in one pass when asked up front. Where it cannot
// (kernels before 5.14), the pages come one by one as before.
// Ownership: mem_calloc returns a block for free(); nothing is kept here.
#pragma once

#include <cstddef>

// Faults in the whole pages inside [p, p + bytes), writable; the bytes are not changed.
// Blocks under 64 KiB are left alone: their few faults cost less than the call.
void mem_prefault(void *p, size_t bytes);
// calloc(count, size) with its pages faulted in; none when count * size overflows or
// memory runs out.
void *mem_calloc(size_t count, size_t size);
