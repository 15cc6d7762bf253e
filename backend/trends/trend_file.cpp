// Trend files: path, open, row codec, reads by position and the time search.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/hton.h"
#include "rpc/service.h"
#include "trends.h"

const char *trend_param_dir = "../../data/trends";

namespace {

constexpr uint16_t MS_MASK = 0x3ff;
constexpr int COUNTER_SHIFT = 10;

// The write path's hold on the trend directory: its descriptor, so an open looks up one name
// instead of the whole path, and a watch on its names, so that a file the write path knows is
// checked again only after a name in the directory was removed or renamed.
struct dir_watch_t {
    std::string path;  // trend_param_dir when the two were taken
    int dir = -1;
    dev_t dev = 0;  // the directory's identity: another one under its name (a link to a copy
    ino_t ino = 0;  // on another disk) is followed even when no event tells of it
    int inotify = -1;
    uint32_t changes = 1;  // moves at every event; a record checked at another count checks again
};
dir_watch_t watch;

// Never 0, the count of a record not checked yet.
void watch_moved(void) {
    if (++watch.changes == 0) watch.changes = 1;
}

void watch_close(void) {
    if (watch.dir >= 0) close(watch.dir);
    if (watch.inotify >= 0) close(watch.inotify);
    watch.dir = watch.inotify = -1;
    watch_moved();
}

void watch_open(void) {
    watch_close();
    watch.path = trend_param_dir;
    watch.dir = open(trend_param_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (watch.dir < 0 || fstat(watch.dir, &st) != 0) return;
    watch.dev = st.st_dev, watch.ino = st.st_ino;
    constexpr uint32_t EVENTS = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    watch.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.inotify >= 0 && inotify_add_watch(watch.inotify, trend_param_dir, EVENTS) < 0) {
        close(watch.inotify);
        watch.inotify = -1;
    }
}

// Opens a name of the trend directory with file_open_regular's flags (the write path through the
// directory's descriptor, so an open looks up one name instead of the whole path): a link is
// followed to its file, which must be a regular one, and a FIFO is never waited on. The
// descriptor, or -1 with *err: the errno, FILE_ERR_TYPE, or ENOLINK for a link whose file is
// missing (a disk not mounted), which is not a variable without history.
int open_name(const char *name, int flags, bool by_dir, struct stat *st, int *err) {
    if (!trend_name_ok(name)) return *err = EINVAL, -1;
    char path[4096];
    by_dir = by_dir && watch.dir >= 0 && watch.path == trend_param_dir;
    if (!by_dir && snprintf(path, sizeof(path), "%s/%s", trend_param_dir, name) >= int(sizeof(path)))
        return *err = ENAMETOOLONG, -1;
    int dir = by_dir ? watch.dir : AT_FDCWD;
    const char *at = by_dir ? name : path;
    int fd = file_open_regular_at(dir, at, flags, st);
    if (fd >= 0) return fd;
    int e = errno;
    struct stat ls;
    *err = fd == FILE_ERR_TYPE ? fd : e == ENOENT && fstatat(dir, at, &ls, AT_SYMLINK_NOFOLLOW) == 0 ? ENOLINK : e;
    return -1;
}

// The size of a regular file that still has a name (with name, that name), or -1 with errno set.
int64_t regular_size(int fd, const char *name) {
    struct stat st, named;
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return errno = EINVAL, -1;
    if (st.st_nlink == 0) return errno = ESTALE, -1;
    if (name) {
        // A file renamed away, or a directory moved, keeps its descriptor: the name must still be it.
        bool by_dir = watch.dir >= 0 && watch.path == trend_param_dir;
        std::string path = by_dir ? name : std::string(trend_param_dir) + "/" + name;
        // A link names its file: that file must be the one held.
        if (fstatat(by_dir ? watch.dir : AT_FDCWD, path.c_str(), &named, 0) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino)
            return errno = ESTALE, -1;
    }
    return st.st_size;
}

// Queries read rows through two windows of consecutive rows, each filled by one pread: a search
// or a run of rows then costs a read or two instead of a map of the whole file, which would
// fault its pages in again at every query and cannot hold a file larger than the address space.
// A run of rows is read 128 at a time; a probe (a search, a sample) reads 8 around its row:
// copying what the query does not use costs more than the call itself.
constexpr uint32_t WINDOW_ROWS = 128, PROBE_ROWS = 8;

struct window_t {
    int fd = -1;
    uint64_t first = 0;
    uint32_t rows = 0;
    uint8_t data[WINDOW_ROWS * TREND_ROW_SIZE];
};

thread_local window_t windows[2];
thread_local unsigned recent;  // the window used last

// Drops what the windows hold of a descriptor that is being opened or closed.
void forget(int fd) {
    for (window_t &w : windows)
        if (w.fd == fd) w.fd = -1;
}

window_t *cached(int fd, uint64_t i) {
    for (unsigned k = 0; k < 2; k++) {
        window_t &w = windows[k];
        if (w.fd == fd && i >= w.first && i - w.first < w.rows) {
            recent = k;
            return &w;
        }
    }
    return nullptr;
}

// Rows first..first+n-1 into the window used least lately. A failed read leaves zero rows and
// the error in the file record, for the query to drop its answer.
window_t *fill(trend_file_t *f, uint64_t first, uint32_t n) {
    recent ^= 1;
    window_t &w = windows[recent];
    size_t len = size_t(n) * TREND_ROW_SIZE;
    ssize_t got = pread(f->fd, w.data, len, off_t(first * TREND_ROW_SIZE));
    if (got != ssize_t(len)) {
        if (!f->error) f->error = got < 0 ? errno : ENODATA;
        memset(w.data, 0, len);
    }
    w.fd = f->fd, w.first = first, w.rows = n;
    return &w;
}

// Row i (below count); a miss reads the rows from i on, the order in which answers walk them,
// and a whole window when the rows just before it were read last.
const uint8_t *row_at(trend_file_t *f, uint64_t i) {
    window_t *w = cached(f->fd, i);
    if (!w) {
        const window_t &last = windows[recent];
        uint32_t n = last.fd == f->fd && last.first + last.rows == i ? WINDOW_ROWS : PROBE_ROWS;
        w = fill(f, i, uint32_t(std::min<uint64_t>(n, f->count - i)));
    }
    return w->data + (i - w->first) * TREND_ROW_SIZE;
}

uint64_t time_of(const uint8_t *p) { return uint64_t(ntohlb(p)) * 1000 + (uint16_t(ntohsb(p + 4)) & MS_MASK); }

// The first row of a..b-1 whose time is not before t, b when none is (for rows in time order).
// The rows between two known ones are guessed by their times, which finds the row of evenly
// spread rows at the first read; every other guess halves the range, so any file takes
// O(log n) reads.
uint64_t lower_bound(trend_file_t *f, uint64_t a, uint64_t b, uint64_t t) {
    if (a >= b) return a;
    uint64_t ta = trend_time(f, a), tb = trend_time(f, b - 1);
    if (ta >= t) return a;
    if (tb < t) return b;
    uint64_t lo = a, hi = b - 1;  // time(lo) < t <= time(hi)
    for (bool guess = true; hi - lo > 1; guess = !guess) {
        uint64_t g = lo + (hi - lo) / 2;
        if (guess && tb > ta) g = lo + uint64_t(double(hi - lo) * (double(t - ta) / double(tb - ta)));
        g = std::clamp(g, lo + 1, hi - 1);
        // The rows of a window within lo+1..hi-1, around g.
        window_t *w = cached(f->fd, g);
        if (!w) {
            uint64_t first = g > lo + PROBE_ROWS / 2 ? g - PROBE_ROWS / 2 : lo + 1;
            uint64_t n = std::min<uint64_t>(PROBE_ROWS, hi - first);
            w = fill(f, first, uint32_t(n));
        }
        uint64_t w0 = std::max(w->first, lo + 1), w1 = std::min(w->first + w->rows, hi);
        auto time_in = [w](uint64_t i) { return time_of(w->data + (i - w->first) * TREND_ROW_SIZE); };
        uint64_t t0 = time_in(w0), t1 = time_in(w1 - 1);
        if (t0 >= t) {
            hi = w0, tb = t0;
        } else if (t1 < t) {
            lo = w1 - 1, ta = t1;
        } else {
            // time(w0) < t <= time(w1 - 1): the row is in the window.
            uint64_t l = w0, h = w1 - 1;
            while (h - l > 1) {
                uint64_t m = l + (h - l) / 2;
                if (time_in(m) < t) l = m;
                else
                    h = m;
            }
            return h;
        }
    }
    return hi;
}

}  // namespace

bool trend_name_ok(const char *name) {
    return name && *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

int trend_open_read(trend_file_t *f, const char *name) {
    *f = {.fd = -1, .count = 0, .error = 0};
    struct stat st;
    int e = 0, fd = open_name(name, 0, false, &st, &e);
    if (fd < 0) return e;
    *f = {.fd = fd, .count = uint64_t(st.st_size) / TREND_ROW_SIZE, .error = 0};
    forget(fd);
    return 0;
}

const char *trend_strerror(int e) {
    if (e == ENOLINK) return "a symbolic link whose file is missing";
    return e < 0 ? file_strerror(e, 0) : strerror(e);
}

namespace {

int attach_size(trend_file_t *f, int fd, int64_t size) {
    *f = {.fd = fd, .count = uint64_t(size) / TREND_ROW_SIZE, .error = 0};
    // A row cut short by a crash or a full disk would shift every later row.
    if (uint64_t(size) != f->count * TREND_ROW_SIZE && ftruncate(fd, off_t(f->count * TREND_ROW_SIZE)) != 0)
        return errno;
    return 0;
}

// The rows before a run of rows of zero bytes at the end of the file (all of them when it has
// none, or it cannot be read).
uint64_t before_zero_tail(int fd, uint64_t rows) {
    constexpr uint64_t BLOCK = 64;
    static const uint8_t zero[TREND_ROW_SIZE] = {};
    uint8_t buf[BLOCK * TREND_ROW_SIZE];
    for (uint64_t keep = rows; keep > 0;) {
        uint64_t n = std::min(keep, BLOCK), first = keep - n;
        if (pread(fd, buf, n * TREND_ROW_SIZE, off_t(first * TREND_ROW_SIZE)) != ssize_t(n * TREND_ROW_SIZE))
            return rows;
        for (uint64_t i = n; i-- > 0;)
            if (memcmp(buf + i * TREND_ROW_SIZE, zero, TREND_ROW_SIZE)) return first + i + 1;
        keep = first;
    }
    return 0;
}

}  // namespace

int trend_attach_write(trend_file_t *f, int fd, const char *name) {
    *f = {.fd = fd, .count = 0, .error = 0};
    int64_t size = regular_size(fd, name);
    return size < 0 ? errno : attach_size(f, fd, size);
}

int trend_open_write(trend_file_t *f, const char *name, const uint64_t *rows) {
    struct stat st;
    int e = 0, fd = open_name(name, FILE_OPEN_APPEND | (rows ? FILE_OPEN_KNOWN : 0), true, &st, &e);
    *f = {.fd = fd, .count = 0, .error = 0};
    // Just opened by its name (and checked by the open unless trusted): the name is not looked at again.
    if (fd >= 0 && rows) f->count = *rows;
    else if (fd >= 0)
        e = attach_size(f, fd, st.st_size);
    if (e) trend_close(f);
    return e;
}

bool trend_holds_rows(int fd, uint64_t rows) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0 && uint64_t(st.st_size) == rows * TREND_ROW_SIZE;
}

namespace {

// The trend directory's stat, made first when it is missing: 0, or the errno of why it is not there.
int dir_ready(struct stat *st) {
    if (stat(trend_param_dir, st) == 0) return S_ISDIR(st->st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    // Removed while the daemon runs: made again, as at the start, rather than every row lost.
    if (file_mkpath(trend_param_dir, 0750) != 0) return errno ? errno : EIO;
    service_log_app(0, "made %s again", trend_param_dir);
    return stat(trend_param_dir, st) == 0 ? 0 : errno;
}

}  // namespace

int trend_dir_ready(void) {
    struct stat st;
    return dir_ready(&st);
}

uint32_t trend_dir_changes(bool moved) {
    struct stat st;
    if (dir_ready(&st) != 0 || watch.dir < 0 || watch.path != trend_param_dir || st.st_dev != watch.dev ||
        st.st_ino != watch.ino)
        watch_open();
    // Unwatched, every write checks its file.
    if (watch.inotify < 0) {
        watch_moved();
        return watch.changes;
    }
    alignas(struct inotify_event) char buf[4096];
    bool any = false, gone = false;
    for (ssize_t n; (n = read(watch.inotify, buf, sizeof buf)) > 0;) {
        any = true;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone = true;
            at += ssize_t(sizeof *e + e->len);
        }
    }
    // The directory itself went: its path is opened again, as an open by path would.
    if (gone) watch_open();
    else if (any || moved)
        watch_moved();
    return watch.changes;
}

void trend_dir_close(void) {
    watch_close();
    watch.path.clear();
}

void trend_close(trend_file_t *f) {
    if (f->fd >= 0) {
        forget(f->fd);
        close(f->fd);
    }
    *f = {.fd = -1, .count = 0, .error = 0};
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

void trend_row(trend_file_t *f, uint64_t i, trend_change_t *c) { trend_decode(row_at(f, i), c); }

uint64_t trend_time(trend_file_t *f, uint64_t i) { return time_of(row_at(f, i)); }

int trend_read_row(const trend_file_t *f, uint64_t i, trend_change_t *c) {
    uint8_t buf[TREND_ROW_SIZE];
    if (pread(f->fd, buf, sizeof(buf), off_t(i * TREND_ROW_SIZE)) != ssize_t(sizeof(buf))) return -1;
    trend_decode(buf, c);
    return 0;
}

uint64_t trend_search(trend_file_t *f, uint64_t lo, uint64_t hi, uint64_t t) {
    uint64_t p = lower_bound(f, lo, hi + 1, t);
    return p > lo ? p - 1 : lo;
}

int trend_cut_zero_tail(trend_file_t *f, const char *name) {
    uint64_t keep = before_zero_tail(f->fd, f->count);
    if (keep == f->count) return 0;
    if (ftruncate(f->fd, off_t(keep * TREND_ROW_SIZE)) != 0) return errno;
    service_log_app(0, "%s: %ju rows of zero bytes at its end cut", name, uintmax_t(f->count - keep));
    f->count = keep;
    return 0;
}
