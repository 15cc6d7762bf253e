// Reading and writing: whole files, the atomic replace, blocks at 64-bit offsets and
// cutting or inserting byte ranges inside a file.
#include "base/file.h"
#include "base/file_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Range moves go through a buffer of at most this size.
static const int64_t FILE_MOVE_CHUNK = 1048576;

int64_t file_write_all(int fd, const void *data, int64_t len, int64_t offset) {
    const char *p = static_cast<const char *>(data);
    int64_t done = 0;
    while (done < len) {
        ssize_t n = offset < 0 ? write(fd, p + done, size_t(len - done))
                               : pwrite(fd, p + done, size_t(len - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += n;
    }
    return done;
}

// Reads up to len bytes at the offset; the count read (short only at the end), or -1.
static int64_t read_all(int fd, void *buf, int64_t len, int64_t offset) {
    char *p = static_cast<char *>(buf);
    int64_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, p + done, size_t(len - done), off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

int file_open_regular(const char *path, int flags, struct stat *st) {
    return file_open_regular_at(AT_FDCWD, path, flags, st);
}

int file_open_regular_at(int dir_fd, const char *path, int flags, struct stat *st) {
    if (!path) {
        errno = EINVAL;
        return FILE_ERR_OPEN;
    }
    int nofollow = flags & FILE_OPEN_NOFOLLOW ? O_NOFOLLOW : 0;
    int mode = flags & FILE_OPEN_APPEND ? O_RDWR | O_APPEND : flags & FILE_OPEN_WRITE ? O_RDWR : O_RDONLY;
    int how = mode | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow;
    int fd = openat(dir_fd, path, how);
    // O_EXCL makes a missing file but never follows a final link; a file made meanwhile is opened.
    if (fd < 0 && errno == ENOENT && (flags & FILE_OPEN_APPEND)) {
        fd = openat(dir_fd, path, how | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) fd = openat(dir_fd, path, how);
    }
    if (fd < 0) {
        // O_NOFOLLOW answers ELOOP for a final link; a loop further up stays an open error.
        struct stat ls;
        int e = errno;
        bool link =
            e == ELOOP && nofollow && fstatat(dir_fd, path, &ls, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(ls.st_mode);
        errno = e;
        return link ? FILE_ERR_LINK : FILE_ERR_OPEN;
    }
    if (flags & FILE_OPEN_KNOWN) return fd;
    struct stat s;
    int rc = fstat(fd, &s) != 0 ? FILE_ERR_IO : !S_ISREG(s.st_mode) ? FILE_ERR_TYPE : 0;
    if (rc) {
        int e = errno;
        close(fd);
        errno = e;
        return rc;
    }
    if (st) *st = s;
    return fd;
}

void file_close_set(int *fds, uint32_t n) {
    std::sort(fds, fds + n);
    for (uint32_t i = 0, j; i < n; i = j) {
        for (j = i + 1; j < n && fds[j] == fds[j - 1] + 1;) j++;
#ifdef SYS_close_range
        if (j - i > 1 && syscall(SYS_close_range, unsigned(fds[i]), unsigned(fds[j - 1]), 0u) == 0) continue;
#endif
        for (uint32_t k = i; k < j; k++) close(fds[k]);
    }
}

const char *file_strerror(int code, int sys_errno) {
    switch (code) {
    case 0: return "";
    case FILE_ERR_TYPE: return "not a regular file";
    case FILE_ERR_LINK: return "a symbolic link";
    case FILE_ERR_SIZE: return "too large";
    default: return strerror(sys_errno);
    }
}

char *file_read_ex(const char *path, int64_t *len, int flags, int *rc) {
    if (len) *len = 0;
    int ignored;
    if (!rc) rc = &ignored;
    struct stat st;
    int fd = file_open_regular(path, flags, &st);
    if (fd < 0) {
        *rc = fd;
        return nullptr;
    }
    *rc = 0;
    // Files under /proc report size 0, so the size is only a first guess.
    int64_t cap = std::max<int64_t>(st.st_size, 4095) + 1;
    int64_t used = 0;
    char *buf = static_cast<char *>(malloc(size_t(cap)));
    while (buf) {
        ssize_t n = read(fd, buf + used, size_t(cap - 1 - used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *rc = FILE_ERR_IO;
            free(buf);
            buf = nullptr;
            break;
        }
        if (n == 0) break;
        used += n;
        if (used == cap - 1) {
            char *grown = static_cast<char *>(realloc(buf, size_t(cap *= 2)));
            if (!grown) free(buf);
            buf = grown;
        }
    }
    int e = errno;
    close(fd);
    errno = e;
    if (!buf && !*rc) *rc = FILE_ERR_SIZE;  // no memory for it
    if (!buf || used == 0) {
        free(buf);
        return nullptr;
    }
    buf[used] = 0;
    if (len) *len = used;
    return buf;
}

char *file_read(const char *path, int64_t *len) { return file_read_ex(path, len, 0, nullptr); }

char *file_read_text(const char *path) { return file_read(path, nullptr); }

// A negative length means the data is a NUL-terminated text; false for none data.
static bool data_len(const void *data, int64_t *len) {
    if (!data) return *len == 0;
    if (*len < 0) *len = int64_t(strlen(static_cast<const char *>(data)));
    return true;
}

static int64_t write_with(const char *path, const void *data, int64_t len, int flags) {
    if (!path || file_has_dotdot(path) || !data_len(data, &len)) return -1;
    int fd = open(path, flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    int64_t n = file_write_all(fd, data, len, -1);
    if (close(fd) != 0) n = -1;
    return n < 0 ? -3 : n;
}

int64_t file_write(const char *path, const void *data, int64_t len) { return write_with(path, data, len, O_TRUNC); }

int64_t file_append(const char *path, const void *data, int64_t len) { return write_with(path, data, len, O_APPEND); }

int file_create(const char *path) {
    if (!path || file_has_dotdot(path)) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

int64_t file_save(const char *path, const void *data, int64_t len) {
    if (!path || file_has_dotdot(path)) return -1;
    // Removing first gives the new content its own inode (hard links keep the old one).
    if (unlink(path) != 0 && errno == ENOENT && strchr(path, '/')) file_mkfilepath(path, 0);
    return file_write(path, data, len);
}

int file_link_target(const char *path, char *out) {
    if (!path || strlen(path) >= FILE_PATH_MAX) return -1;
    snprintf(out, FILE_PATH_MAX, "%s", path);
    // As many links as the kernel follows in one name (MAXSYMLINKS): more is a loop.
    for (int hops = 0; hops <= 40; hops++) {
        struct stat st;
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        char to[FILE_PATH_MAX];
        ssize_t n = readlink(out, to, sizeof to - 1);
        if (n < 0 || n >= ssize_t(sizeof to - 1)) return -1;
        to[n] = 0;
        if (to[0] == '/') {
            memcpy(out, to, size_t(n) + 1);
            continue;
        }
        // A relative link is read from the directory that holds it.
        const char *slash = strrchr(out, '/');
        size_t dir_len = slash ? size_t(slash - out) + 1 : 0;
        if (dir_len + size_t(n) >= FILE_PATH_MAX) return -1;
        memcpy(out + dir_len, to, size_t(n) + 1);
    }
    return -1;
}

int64_t file_solid_write(const char *path, const void *data, int64_t len) {
    if (!path || !data_len(data, &len)) return -1;
    // A linked name keeps its link: the new file replaces the one the link names, beside it
    // (on its partition, where a rename can take it).
    char target[FILE_PATH_MAX];
    if (file_link_target(path, target) != 0) return -4;
    path = target;
    char tmp[FILE_PATH_MAX];
    int n = snprintf(tmp, sizeof tmp, "%s%s", path, ".tmp");
    if (n < 0 || size_t(n) >= sizeof tmp) return -4;
    if (unlink(tmp) != 0 && errno != ENOENT) return -2;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -4;
    // The new file takes the mode of the one it replaces (a configuration installed 0644 stays
    // readable to its readers); a new file keeps 0600, and so does one where the mode cannot be
    // set (the narrower mode never exposes a secret).
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) (void)fchmod(fd, st.st_mode & 0777);
    bool ok = file_write_all(fd, data, len, -1) == len && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(tmp);
        return -3;
    }
    // rename replaces the target in one step: readers see the old or the new file.
    if (rename(tmp, path) != 0) {
        unlink(tmp);
        return -6;
    }
    char *dir = file_dir(path);
    int dfd = open(dir ? (*dir ? dir : "/") : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(dir);
    if (dfd >= 0) {
        fsync(dfd);  // makes the rename itself survive a power cut
        close(dfd);
    }
    return len;
}

int64_t file_write_block(const char *path, int64_t offset, const void *data, int64_t len) {
    if (!path || offset < 0 || len < 0 || (!data && len)) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int64_t n = file_write_all(fd, data, len, offset);
    close(fd);
    return n < 0 ? -3 : n;
}

int64_t file_read_block(const char *path, int64_t offset, void *buf, int64_t size) {
    if (!path || offset < 0 || size < 0 || (!buf && size)) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int64_t n = read_all(fd, buf, size, offset);
    close(fd);
    return n < 0 ? -3 : n;
}

int64_t file_insert_fd(int fd, int64_t offset, const void *data, int64_t len) {
    if (fd < 0 || offset < 0 || len < 0 || (!data && len)) return -1;
    int64_t end = file_fdsize(fd);
    if (offset < end && len > 0) {
        int64_t chunk = std::min(end - offset, FILE_MOVE_CHUNK);
        char *buf = static_cast<char *>(malloc(size_t(chunk)));
        if (!buf) return -1;
        // Last chunk first, so no byte is overwritten before it has been moved.
        for (int64_t pos = end; pos > offset;) {
            int64_t n = std::min(chunk, pos - offset);
            pos -= n;
            if (read_all(fd, buf, n, pos) != n || file_write_all(fd, buf, n, pos + len) != n) {
                free(buf);
                return -1;
            }
        }
        free(buf);
    }
    return file_write_all(fd, data, len, offset);
}

static bool bad_cut(int64_t offset, int64_t len, int64_t chunk) {
    return offset < 0 || len < 0 || chunk <= 0 || len > INT64_MAX - offset;
}

int file_trunc(const char *path, int64_t offset, int64_t len, int64_t chunk) {
    if (!path || bad_cut(offset, len, chunk)) return -2;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = file_trunc_fd(fd, offset, len, chunk);
    close(fd);
    return rc;
}

int file_trunc_fd(int fd, int64_t offset, int64_t len, int64_t chunk) {
    if (fd < 0 || bad_cut(offset, len, chunk)) return -2;
    int64_t end = file_fdsize(fd);
    int64_t tail = offset + len;
    int rc = 0;
    if (tail <= end && len > 0) {
        chunk = std::min({chunk, FILE_MOVE_CHUNK, std::max<int64_t>(end - tail, 1)});
        char *buf = static_cast<char *>(malloc(size_t(chunk)));
        // Lowest chunk first: the target range always lies before the source.
        for (int64_t src = tail, dst = offset; buf && rc == 0 && src < end; src += chunk, dst += chunk) {
            int64_t n = std::min(chunk, end - src);
            if (read_all(fd, buf, n, src) != n || file_write_all(fd, buf, n, dst) != n) rc = -3;
        }
        if (!buf || rc != 0 || ftruncate(fd, off_t(end - len)) != 0) rc = -3;
        free(buf);
    }
    return rc;
}

int file_set_modified(const char *path, int64_t seconds) {
    if (!path) return -1;
    struct timespec ts[2] = {{0, UTIME_OMIT}, {time_t(seconds), 0}};
    return utimensat(AT_FDCWD, path, ts, 0) == 0 ? 0 : -1;
}
