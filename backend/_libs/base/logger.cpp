#include "base/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/file.h"
#include "base/times.h"

int64_t (*logger_param_clock)() = time_ms;

enum {
    LOGGER_STAMP = 20,                   // "Mar 05 17:04:09.250 "
    LOGGER_MIN_LINE = LOGGER_STAMP + 4,  // the stamp, one character and "..."
    LOGGER_MAX_LINE = 1 << 20,
    LOGGER_REOPEN_MS = 10000,  // a log file that failed to open is tried again this often
};

static const char LOGGER_FMT_NAME[] = "%Y_%m_%d_%H_%M_%S";
static const char LOGGER_FMT_STAMP[] = "%b %d %H:%M:%S";

logger_t *logger_init() {
    logger_t *l = (logger_t *)calloc(1, sizeof(logger_t));
    l->maxline = 256;
    l->flags = 1 | LOGGER_ENABLED | LOGGER_WRITE | LOGGER_ECHO;
    l->fd = -1;
    l->stamp_sec = l->rotate_sec = -1;
    pthread_mutex_init(&l->mutex, nullptr);
    return l;
}

int logger_makedir(const char *dir) { return file_mkpath(dir, 0); }

char *logger_timetostr(char *buf, int64_t sec, int filename) {
    if (!strftime(buf, 40, filename ? LOGGER_FMT_NAME : LOGGER_FMT_STAMP, time_local(sec))) buf[0] = 0;
    return buf;
}

char *logger_get_new_file(logger_t *l, char *buf) {
    char when[40];
    logger_timetostr(when, logger_param_clock() / 1000, 1);
    int n = snprintf(buf, LOGGER_PATH, "%s/%s_%s.txt", l->dir, l->prefix, when);
    return n < LOGGER_PATH ? buf : nullptr;
}

char *logger_get_link_file(logger_t *l, char *buf) {
    int n = snprintf(buf, LOGGER_PATH, "%s/%s.txt", l->dir, l->prefix);
    return n < LOGGER_PATH ? buf : nullptr;
}

// Whether a file name is one this logger makes: its prefix, then "_" and the creation time in
// the digits of LOGGER_FMT_NAME, then ".txt". Anything else beside the logs (an operator's archive
// or notes, "log_10_..." for the logger "log_1") is never continued, counted or removed.
static bool logger_own_name(const char *name, const char *prefix, size_t plen) {
    static const char form[] = "_dddd_dd_dd_dd_dd_dd.txt";
    if (name[0] == '.' || strncmp(name, prefix, plen) != 0) return false;
    const char *tail = name + plen;
    if (strlen(tail) != sizeof form - 1) return false;
    for (size_t i = 0; i < sizeof form - 1; i++)
        if (form[i] == 'd' ? tail[i] < '0' || tail[i] > '9' : tail[i] != form[i]) return false;
    return true;
}

// Calls fn(path, mtime) for every file of this logger in its directory. Links are not followed:
// a link in the logs is never taken for a log, so no write or count reaches a file outside them.
template <class F>
static void logger_scan(logger_t *l, F fn) {
    if (!l->dir || !l->prefix) return;
    DIR *d = opendir(l->dir);
    if (!d) return;
    size_t plen = strlen(l->prefix);
    char path[LOGGER_PATH];
    struct stat st;
    while (struct dirent *e = readdir(d)) {
        if (!logger_own_name(e->d_name, l->prefix, plen)) continue;
        if (snprintf(path, sizeof path, "%s/%s", l->dir, e->d_name) >= (int)sizeof path) continue;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            fn(path, (int64_t)st.st_mtime);
    }
    closedir(d);
}

// Equal modification times are ordered by name, which carries the creation second.
static bool logger_newer(int64_t mt, const char *path, int64_t best_mt, const char *best) {
    return mt != best_mt ? mt > best_mt : strcmp(path, best) > 0;
}

int64_t logger_search_last_file(logger_t *l, char *buf) {
    int64_t best = 0;
    buf[0] = 0;
    logger_scan(l, [&](const char *path, int64_t mt) {
        if (!buf[0] || logger_newer(mt, path, best, buf)) {
            strcpy(buf, path);
            best = mt;
        }
    });
    return buf[0] ? std::max<int64_t>(best, 1) : 0;  // 0 is reserved for "none"
}

int logger_get_files_count(logger_t *l) {
    int n = 0;
    logger_scan(l, [&](const char *, int64_t) { n++; });
    return n;
}

int logger_remove_oldest_file(logger_t *l) {
    char oldest[LOGGER_PATH] = "";
    int64_t best = 0;
    logger_scan(l, [&](const char *path, int64_t mt) {
        // The file being written is never a candidate, whatever its time says.
        if (l->path && strcmp(path, l->path) == 0) return;
        if (!oldest[0] || logger_newer(best, oldest, mt, path)) {
            strcpy(oldest, path);
            best = mt;
        }
    });
    return oldest[0] ? unlink(oldest) : 1;
}

void logger_remove_old_files(logger_t *l) {
    if (!l->maxfiles) return;
    for (int n = logger_get_files_count(l); n > l->maxfiles; n--)
        if (logger_remove_oldest_file(l) != 0) break;
}

int logger_open(logger_t *l, const char *path) {
    if (!(l->flags & LOGGER_WRITE)) return -1;
    if (l->fd >= 0) close(l->fd);
    // Only a regular file, never through a link: a link or a FIFO planted under the next name
    // would take the lines (of a daemon run as root) elsewhere, or block.
    l->fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat st;
    int err = l->fd < 0 ? errno : fstat(l->fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err) {
        if (l->fd >= 0) close(l->fd);
        l->fd = -1;
        fprintf(stderr, "LOGGER: Can't open log file %s: %s\n", path, strerror(err));
        return -1;
    }
    l->size = (uint64_t)st.st_size;
    if (path != l->path) {
        free(l->path);
        l->path = strdup(path);
    }
    return l->fd;
}

// Continues the newest file of this logger, or starts one named for the current time.
static int logger_open_current(logger_t *l) {
    char buf[LOGGER_PATH];
    logger_makedir(l->dir);
    if ((logger_search_last_file(l, buf) || logger_get_new_file(l, buf)) && logger_open(l, buf) >= 0) return l->fd;
    l->reopen_ms = logger_param_clock();
    return -1;
}

void logger_start(logger_t *l) {
    if (!l || (l->flags & LOGGER_STARTED) || !(l->flags & LOGGER_ENABLED)) return;
    if (!l->title) l->title = "log";
    if (l->maxline && l->maxline < LOGGER_MIN_LINE) l->maxline = LOGGER_MIN_LINE;
    if (l->maxline > LOGGER_MAX_LINE) l->maxline = LOGGER_MAX_LINE;
    l->bufsize = l->maxline + 128;
    l->line = (char *)malloc(l->bufsize);
    l->out = (char *)malloc(l->bufsize);
    if (l->flags & LOGGER_UNIQUE) {
        char buf[LOGGER_PATH];
        snprintf(buf, sizeof buf, "%s_%u", l->title, (unsigned)(logger_param_clock() / 1000));
        l->prefix = strdup(buf);
    } else {
        l->prefix = strdup(l->title);
    }
    if (!l->dir) l->flags &= ~LOGGER_WRITE;
    if (l->flags & LOGGER_WRITE) logger_open_current(l);
    l->flags |= LOGGER_STARTED;
}

static const char *logger_stamp(logger_t *l, int64_t ms) {
    int64_t sec = ms / 1000;
    if (sec != l->stamp_sec) {
        logger_timetostr(l->stamp, sec, 0);
        l->stamp_sec = sec;
    }
    return l->stamp;
}

// Builds the line in l->line and returns its length.
static int logger_compose(logger_t *l, const char *fmt, va_list ap) {
    char *p = l->line;
    if (*fmt) {
        int64_t ms = logger_param_clock();
        memcpy(p, logger_stamp(l, ms), 15);
        unsigned frac = (unsigned)(ms % 1000);
        p[15] = '.';
        p[16] = (char)('0' + frac / 100);
        p[17] = (char)('0' + frac / 10 % 10);
        p[18] = (char)('0' + frac % 10);
        p[19] = ' ';
        int cap = (int)l->maxline + 102;
        int n = vsnprintf(l->out, (size_t)cap + 1, fmt, ap);
        n = n < 0 ? 0 : n > cap ? cap : n;
        int len = LOGGER_STAMP;
        for (int i = 0; i < n; i++) {
            char c = l->out[i];
            if (c == '\r' || c == '\n') {
                if (p[len - 1] == ' ') continue;
                c = ' ';
            }
            p[len++] = c;
        }
        if (l->maxline && len > (int)l->maxline - 3) {
            len = (int)l->maxline - 3;
            memcpy(p + len, "...", 3);
            len += 3;
        }
        p += len;
    }
    memcpy(p, "\r\n", 3);
    return (int)(p + 2 - l->line);
}

// A file that failed to open is tried again now and then, so a full or missing disk does not
// silence the process for the rest of its run.
static bool logger_file_ready(logger_t *l) {
    if (l->fd >= 0) return true;
    int64_t now = logger_param_clock();
    if (llabs(now - l->reopen_ms) < LOGGER_REOPEN_MS) return false;
    return logger_open_current(l) >= 0;
}

// A line that does not get in whole (a full disk) is cut back out, or the next line would run
// on from its fragment; the failure goes to standard error once until a line gets through again.
static void logger_write_line(logger_t *l, const char *line, int len) {
    size_t done = 0;
    ssize_t n = 0;
    // The rest of a short write is tried once more: that either gets it in or says why not.
    while (done < (size_t)len && ((n = write(l->fd, line + done, (size_t)len - done)) > 0 || (n < 0 && errno == EINTR)))
        done += (size_t)std::max<ssize_t>(n, 0);
    if (done == (size_t)len) {
        l->write_failed = false;
        return;
    }
    int err = n < 0 ? errno : ENOSPC;
    struct stat st;
    if (done && (fstat(l->fd, &st) != 0 || ftruncate(l->fd, st.st_size - (off_t)done) != 0)) err = errno;
    l->size -= (uint64_t)len;
    if (!l->write_failed) fprintf(stderr, "LOGGER: unable to write %s: %s\n", l->path, strerror(err));
    l->write_failed = true;
}

// Heads a new file with the count of the lines a full file dropped before it.
static void logger_write_dropped(logger_t *l, int64_t ms) {
    char note[96];
    int len = snprintf(note, sizeof note, "%.15s.%03u LOGGER: %u lines dropped: the log file was full\r\n",
                       logger_stamp(l, ms), (unsigned)(ms % 1000), l->dropped);
    l->dropped = 0;
    l->size += (uint64_t)len;
    logger_write_line(l, note, len);
}

// Returns false when the line is dropped: no file open, or filtered out.
static bool logger_write_file(logger_t *l, int len) {
    if (!logger_file_ready(l)) return false;
    if (l->filter && !strstr(l->line, l->filter)) return false;
    l->size += (uint64_t)len;
    int64_t ms = logger_param_clock(), sec = ms / 1000;
    // The line that fills a file opens the next one. Within the second of the last rotation the
    // next name is the current file's own: the lines of the rest of that second are dropped and
    // counted, so a flood never grows a file past its limit.
    if (l->maxsize && l->size >= l->maxsize) {
        char buf[LOGGER_PATH];
        const char *next = sec == l->rotate_sec ? l->path : logger_get_new_file(l, buf);
        if (next && l->path && strcmp(next, l->path) == 0) {
            l->rotate_sec = sec;
            l->size -= (uint64_t)len;
            l->dropped++;
            return true;
        }
        close(l->fd);
        l->fd = -1;
        if (!next || logger_open(l, next) < 0) {
            l->reopen_ms = sec * 1000;
            return true;
        }
        l->rotate_sec = sec;
        logger_remove_old_files(l);
        if (l->dropped) logger_write_dropped(l, ms);
        l->size += (uint64_t)len;
    }
    logger_write_line(l, l->line, len);
    return true;
}

static void logger_print(logger_t *l, int len) {
    unsigned mode = l->flags & LOGGER_PRINT_MASK;
    if (!mode) return;
    char *p = l->line;
    if (mode == 2 && len >= 26) {
        // Short form: time of day and milliseconds, then the message without its first 6 characters.
        memmove(p + 20, p + 26, (size_t)(len - 26) + 1);
        p += 7;
        len -= 13;
    }
    if (l->flags & LOGGER_ECHO) {
        fwrite(p, 1, (size_t)len, stdout);
        fflush(stdout);
    }
    if (l->line_cb) l->line_cb(p, len);
}

void logger_v(logger_t *l, const char *fmt, va_list ap) {
    if (!l || !fmt || !(l->flags & LOGGER_ENABLED)) return;
    bool locked = l->flags & LOGGER_MUTEX;
    if (locked) pthread_mutex_lock(&l->mutex);
    logger_start(l);
    int len = logger_compose(l, fmt, ap);
    if (!(l->flags & LOGGER_WRITE) || logger_write_file(l, len)) logger_print(l, len);
    if (locked) pthread_mutex_unlock(&l->mutex);
}

void logger(logger_t *l, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logger_v(l, fmt, ap);
    va_end(ap);
}

void logger_stop(logger_t *l) {
    if (!l) return;
    bool locked = l->flags & LOGGER_MUTEX;
    if (locked) pthread_mutex_lock(&l->mutex);
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
    free(l->prefix);
    free(l->path);
    free(l->line);
    free(l->out);
    l->prefix = l->path = l->line = l->out = nullptr;
    l->bufsize = 0;
    l->size = 0;
    l->reopen_ms = 0;
    l->write_failed = false;
    l->dropped = 0;
    l->stamp_sec = l->rotate_sec = -1;
    l->flags &= ~LOGGER_STARTED;
    if (locked) pthread_mutex_unlock(&l->mutex);
}

void logger_free(logger_t *l) {
    if (!l) return;
    logger_stop(l);
    pthread_mutex_destroy(&l->mutex);
    free(l);
}

int64_t logger_strtotime(const char *line) {
    if (!line || strnlen(line, 19) < 19) return 0;
    char stamp[16];
    memcpy(stamp, line, 15);
    stamp[15] = 0;
    // The stamp has no year: take it from the current local time.
    struct tm now = *time_local(logger_param_clock() / 1000);
    struct tm tm = now;
    if (!strptime(stamp, LOGGER_FMT_STAMP, &tm)) return 0;
    // Stamps are never in the future: a December line read in January is last year's.
    if (tm.tm_mon > now.tm_mon) tm.tm_year--;
    tm.tm_isdst = 0;
    return (int64_t)timegm(&tm) * 1000 + strtoll(line + 16, nullptr, 10);
}
