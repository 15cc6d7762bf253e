// Bounded copy and append with the BSD semantics: size is the destination's
// whole size, the result is NUL-terminated whenever size is not 0, and the
// return value is the length of the text that was meant to be made (a result
// >= size means it was cut). A null source counts as empty.
// They live in namespace strl so they never clash with a C library that
// declares its own strlcpy/strlcat; call them as strl::strlcpy.
#pragma once

#include <cstddef>

namespace strl {

size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);

}  // namespace strl
