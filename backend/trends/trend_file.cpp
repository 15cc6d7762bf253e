// Trend files: path, open, row codec and the time search.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/hton.h"
#include "trends.h"

const char *trend_param_dir = "../../data/trends";

namespace {

constexpr uint16_t MS_MASK = 0x3ff;
constexpr int COUNTER_SHIFT = 10;

int open_path(const char *name, int flags, mode_t mode) {
    char path[4096];
    if (!trend_name_ok(name)) return errno = EINVAL, -1;
    if (snprintf(path, sizeof(path), "%s/%s", trend_param_dir, name) >= int(sizeof(path)))
        return errno = ENAMETOOLONG, -1;
    // A link or a fifo put there by someone else is never followed or waited on.
    return open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
}

// Opens and checks for a regular file; returns its size or -1 with errno set.
int64_t open_regular(trend_file_t *f, const char *name, int flags, mode_t mode) {
    *f = {.fd = open_path(name, flags, mode), .count = 0, .map = nullptr};
    if (f->fd < 0) return -1;
    struct stat st;
    int e = fstat(f->fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (e) {
        trend_close(f);
        return errno = e, -1;
    }
    f->count = uint64_t(st.st_size) / TREND_ROW_SIZE;
    return st.st_size;
}

}  // namespace

bool trend_name_ok(const char *name) {
    return name && *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

int trend_open_read(trend_file_t *f, const char *name) {
    if (open_regular(f, name, O_RDONLY, 0) < 0) return errno;
    uint64_t bytes = f->count * TREND_ROW_SIZE;
    if (bytes == 0) return 0;
    if (bytes > SIZE_MAX) {
        trend_close(f);
        return EFBIG;
    }
    void *m = mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED, f->fd, 0);
    if (m == MAP_FAILED) {
        int e = errno;
        trend_close(f);
        return e;
    }
    f->map = static_cast<const uint8_t *>(m);
    return 0;
}

int trend_open_write(trend_file_t *f, const char *name) {
    int64_t size = open_regular(f, name, O_RDWR | O_CREAT, 0600);
    if (size < 0) return errno;
    // A row cut short by a crash or a full disk would shift every later row.
    if (uint64_t(size) != f->count * TREND_ROW_SIZE && ftruncate(f->fd, off_t(f->count * TREND_ROW_SIZE)) != 0) {
        int e = errno;
        trend_close(f);
        return e;
    }
    return 0;
}

void trend_close(trend_file_t *f) {
    if (f->map) munmap(const_cast<uint8_t *>(f->map), size_t(f->count * TREND_ROW_SIZE));
    if (f->fd >= 0) close(f->fd);
    *f = {.fd = -1, .count = 0, .map = nullptr};
}

void trend_encode(uint8_t *out, const trend_change_t *c) {
    // Times past 2^32 s wrap: the seconds field is 32 bits.
    htonlb(out, uint32_t(c->time / 1000));
    htonsb(out + 4, uint16_t((c->time % 1000) | (uint16_t(c->counter & 0x3f) << COUNTER_SHIFT)));
    htonsb(out + 6, c->error);
    htondb(out + 8, c->value);
}

void trend_decode(const uint8_t *in, trend_change_t *c) {
    uint16_t ms = uint16_t(ntohsb(in + 4));
    c->time = uint64_t(ntohlb(in)) * 1000 + (ms & MS_MASK);
    c->counter = uint8_t(ms >> COUNTER_SHIFT);
    c->error = uint16_t(ntohsb(in + 6));
    c->value = ntohdb(in + 8);
}

void trend_row(const trend_file_t *f, uint64_t i, trend_change_t *c) { trend_decode(f->map + i * TREND_ROW_SIZE, c); }

uint64_t trend_time(const trend_file_t *f, uint64_t i) {
    const uint8_t *p = f->map + i * TREND_ROW_SIZE;
    return uint64_t(ntohlb(p)) * 1000 + (uint16_t(ntohsb(p + 4)) & MS_MASK);
}

int trend_read_row(const trend_file_t *f, uint64_t i, trend_change_t *c) {
    uint8_t buf[TREND_ROW_SIZE];
    if (pread(f->fd, buf, sizeof(buf), off_t(i * TREND_ROW_SIZE)) != ssize_t(sizeof(buf))) return -1;
    trend_decode(buf, c);
    return 0;
}

uint64_t trend_search(const trend_file_t *f, uint64_t lo, uint64_t hi, uint64_t t) {
    const uint64_t first = lo, last = hi;
    uint64_t cand = lo;
    bool exact = false;
    while (hi - lo >= 2 && !exact) {
        uint64_t mid = lo + (hi - lo) / 2;
        uint64_t tm = trend_time(f, mid);
        if (tm > t) hi = mid - 1;
        else if (tm == t)
            cand = mid, exact = true;
        else
            lo = mid + 1;
    }
    if (!exact) cand = trend_time(f, hi) == t ? hi : lo;
    if (trend_time(f, cand) >= t) {
        for (uint64_t i = cand; i > first; i--)
            if (trend_time(f, i - 1) < t) return i - 1;
        return cand;
    }
    while (cand < last && trend_time(f, cand + 1) <= t) cand++;
    return cand;
}
