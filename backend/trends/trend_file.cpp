// Trend files: path, open, row codec and the time search.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The size of a regular file that still has a name, or -1 with errno set.
int64_t regular_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return errno = EINVAL, -1;
    if (st.st_nlink == 0) return errno = ESTALE, -1;
    return st.st_size;
}

}  // namespace

bool trend_name_ok(const char *name) {
    return name && *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

int trend_open_read(trend_file_t *f, const char *name) {
    *f = {.fd = open_path(name, O_RDONLY, 0), .count = 0, .map = nullptr};
    int64_t size = f->fd < 0 ? -1 : regular_size(f->fd);
    int e = size < 0 ? errno : uint64_t(size) > SIZE_MAX ? EFBIG : 0;
    f->count = uint64_t(std::max<int64_t>(size, 0)) / TREND_ROW_SIZE;
    if (!e && f->count > 0) {
        void *m = mmap(nullptr, size_t(f->count * TREND_ROW_SIZE), PROT_READ, MAP_SHARED, f->fd, 0);
        if (m == MAP_FAILED) e = errno;
        else
            f->map = static_cast<const uint8_t *>(m);
    }
    if (e) trend_close(f);
    return e;
}

int trend_attach_write(trend_file_t *f, int fd) {
    *f = {.fd = fd, .count = 0, .map = nullptr};
    int64_t size = regular_size(fd);
    if (size < 0) return errno;
    f->count = uint64_t(size) / TREND_ROW_SIZE;
    // A row cut short by a crash or a full disk would shift every later row.
    if (uint64_t(size) != f->count * TREND_ROW_SIZE && ftruncate(fd, off_t(f->count * TREND_ROW_SIZE)) != 0)
        return errno;
    return 0;
}

int trend_open_write(trend_file_t *f, const char *name) {
    int fd = open_path(name, O_RDWR | O_CREAT, 0600);
    int e = fd < 0 ? errno : trend_attach_write(f, fd);
    if (e) {
        *f = {.fd = fd, .count = 0, .map = nullptr};
        trend_close(f);
    }
    return e;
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
