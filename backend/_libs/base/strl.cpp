#include "base/strl.h"

#include <cstring>

namespace strl {

size_t strlcpy(char *dst, const char *src, size_t size) {
    size_t len = src ? strlen(src) : 0;
    if (size) {
        size_t n = len < size ? len : size - 1;
        if (n) memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

size_t strlcat(char *dst, const char *src, size_t size) {
    // A destination without a NUL inside size is left alone, as in BSD.
    size_t used = strnlen(dst, size);
    if (used == size) return size + (src ? strlen(src) : 0);
    return used + strlcpy(dst + used, src, size - used);
}

}  // namespace strl
