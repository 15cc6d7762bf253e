// Blocks faulted in with one call.
#include "base/mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

void mem_prefault(void *p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (!p || bytes < 65536) return;
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t first = (uintptr_t(p) + page - 1) & ~(page - 1);
    uintptr_t end = (uintptr_t(p) + bytes) & ~(page - 1);
    // Refused on older kernels: the pages then fault as they are touched.
    if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

void *mem_calloc(size_t count, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
    // calloc would zero a reused block page by page, taking each fault on the way.
    void *p = malloc(bytes ? bytes : 1);
    if (!p) return nullptr;
    mem_prefault(p, bytes);
    memset(p, 0, bytes);
    return p;
}
