// Random texts of the str module. They serve as session keys and passwords,
// so they come from the kernel's generator rather than a time-seeded rand().
#include "base/str_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace {

void fill_random(uint8_t *buf, size_t n) {
    while (n) {
        ssize_t got = getrandom(buf, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            abort();  // no safe fallback for secrets
        }
        buf += got;
        n -= size_t(got);
    }
}

// Each character from one random byte; bytes at or above the largest multiple
// of the alphabet size are drawn again so that no character is favoured.
char *random_text(int len, const char *alphabet) {
    if (len <= 0) return nullptr;
    unsigned size = unsigned(strlen(alphabet)), limit = 256 / size * size;
    char *out = static_cast<char *>(malloc(size_t(len) + 1));
    uint8_t pool[64];
    size_t used = sizeof pool;
    for (int i = 0; i < len;) {
        if (used == sizeof pool) {
            fill_random(pool, sizeof pool);
            used = 0;
        }
        uint8_t b = pool[used++];
        if (b < limit) out[i++] = alphabet[b % size];
    }
    out[len] = 0;
    return out;
}

}  // namespace

char *str_random(int len) { return random_text(len, "0123456789abcdef"); }

char *str_random_ex(int len) { return random_text(len, "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ"); }

char *str_random_password(int len) { return random_text(len, "23456789ABCDEFHKLMNPQRSTUVWXYZabcdefhikmnpqrstuvwxyz"); }
