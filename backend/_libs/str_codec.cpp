// Base64, hexadecimal and URL codecs of the str module.
#include "str_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes to allocate for n input bytes, including the terminating NUL. For n = 2 this gives 2*4/3 +
// 5 = 7, which covers the 5 bytes of "xxx=" plus NUL.
int str_base64_encode_size(int n) {
    return n * 4 / 3 + 5;
}

int str_base64_encode_buf(char *out, const void *bytes, int n) {
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    char *o = out;
    int i = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
        *o++ = B64[v >> 18];
        *o++ = B64[(v >> 12) & 63];
        *o++ = B64[(v >> 6) & 63];
        *o++ = B64[v & 63];
    }
    // One or two leftover bytes remain: one byte yields two digits and "==", two bytes yield three
    // digits and "=".
    if (i < n) {
        uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < n ? uint32_t(b[i + 1]) << 8 : 0);
        *o++ = B64[v >> 18];
        *o++ = B64[(v >> 12) & 63];
        *o++ = i + 1 < n ? B64[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = 0;
    // The text length, not counting the terminating NUL.
    return int(o - out);
}

char *str_base64_encode(const void *bytes, int n) {
    if (!bytes)
        return nullptr;
    // A negative n treats the bytes as NUL-terminated text.
    if (n < 0)
        n = int(strlen(static_cast<const char *>(bytes)));
    char *out = static_cast<char *>(malloc(size_t(str_base64_encode_size(n))));
    str_base64_encode_buf(out, bytes, n);
    return out;
}
