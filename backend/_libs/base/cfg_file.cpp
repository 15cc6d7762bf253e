// Files: open, lock, rewrite and change detection.
#include "base/cfg.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/sha.h"
#include "base/times.h"

namespace {

// The whole-file writer refuses ".." paths, so such files are read but never written or locked.
bool writable(const char *path) { return path && !strstr(path, ".."); }

// "/" and "." paths as given, others beside the executable.
char *resolve(const char *path) {
    if (!path) return nullptr;
    return path[0] == '/' || path[0] == '.' ? strdup(path) : file_exedir(path);
}

// The file's text (heap) and its hash, zeros when the file is missing or empty, or refused
// (*rc: FILE_ERR_* of a file that is there but cannot be read, never blocking on a FIFO).
char *read_hashed(const char *path, uint8_t hash[32], int64_t *len, int *rc) {
    *len = 0;
    *rc = 0;
    char *text = path ? file_read_ex(path, len, 0, rc) : nullptr;
    if (*rc == FILE_ERR_OPEN && errno == ENOENT) *rc = 0;
    // Its lines live as long as the program: a file of megabytes is no configuration.
    if (*len > CFG_FILE_MAX) {
        free(text);
        text = nullptr;
        *len = 0;
        *rc = FILE_ERR_SIZE;
    }
    memset(hash, 0, 32);
    if (text && *len > 0) sha256(hash, text, (size_t)*len);
    return text;
}

cfg_list_t *read_lines(const char *path, uint8_t hash[32], int *rc, int *rc_errno) {
    int64_t len;
    char *text = read_hashed(path, hash, &len, rc);
    *rc_errno = *rc ? errno : 0;
    cfg_list_t *list = cfg_list_parse(text, (uint64_t)len, 0);
    free(text);
    return list;
}

// Writes the list's text when its hash differs from the kept one; 0 or the writer's code.
int write_list(const cfg_list_t *list, const char *path, uint8_t hash[32], int refused) {
    if (refused) return refused;  // what is there was never read: it is not replaced either
    uint64_t len;
    char *text = cfg_list_text(list, &len);
    if (!text) return 0;
    uint8_t h[32];
    sha256(h, text, len);
    int rc = 0;
    if (memcmp(h, hash, sizeof h)) {
        int64_t n = writable(path) ? file_solid_write(path, text, (int64_t)len) : -1;
        if (n == (int64_t)len) memcpy(hash, h, sizeof h);
        else
            rc = n < 0 ? (int)n : -3;
    }
    free(text);
    return rc;
}

void take_over(const char *lock_path) {
    int fd = open(lock_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    futimens(fd, nullptr);  // fresh again, so the next process waits for us
    close(fd);
}

}  // namespace

cfg_t *cfg_open(const char *path, const char *def_path) {
    char *main_path = resolve(path);
    if (!main_path) return nullptr;
    cfg_t *cfg = (cfg_t *)calloc(1, sizeof *cfg);
    cfg->path = main_path;
    cfg->def_path = resolve(def_path);
    size_t n = strlen(main_path) + sizeof ".lock";
    cfg->lock_path = (char *)malloc(n);
    snprintf(cfg->lock_path, n, "%s.lock", main_path);
    cfg->made = cfg_list_new();
    cfg->parked = cfg_list_new();
    cfg_lock(cfg);
    cfg->lines = read_lines(cfg->path, cfg->hash, &cfg->error, &cfg->error_errno);
    cfg->def_lines = read_lines(cfg->def_path, cfg->def_hash, &cfg->def_error, &cfg->def_error_errno);
    cfg_unlock(cfg);
    cfg_note_faults(cfg, cfg->lines, cfg->path);
    cfg_note_faults(cfg, cfg->def_lines, cfg->def_path);
    return cfg;
}

const char *cfg_error(const cfg_t *cfg, char *buf, int size) {
    if (!cfg || !buf || size <= 0 || (!cfg->error && !cfg->def_error)) return nullptr;
    bool main = cfg->error != 0;
    snprintf(buf, (size_t)size, "%s: %s", main ? cfg->path : cfg->def_path,
             main ? file_strerror(cfg->error, cfg->error_errno) : file_strerror(cfg->def_error, cfg->def_error_errno));
    return buf;
}

int cfg_lock(cfg_t *cfg) {
    if (!cfg || !writable(cfg->lock_path)) return -1;
    int64_t start = time_clock();
    int64_t start_s = (int64_t)(time_real() / 1000000);
    int64_t mtime = file_modified(cfg->lock_path);
    // Too old, or dated after now: left behind by a crash (or a clock step), not held.
    bool stale = mtime && (mtime < start_s - CFG_LOCK_STALE_S || mtime > start_s);
    while (!stale) {
        // Exclusive create: of two processes only one can see the lock as free.
        int fd = open(cfg->lock_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            return cfg->locked = 1, 0;
        }
        if (errno != EEXIST) return -1;  // no lock possible here; go on unprotected
        if (time_clock() - start > CFG_LOCK_WAIT_MS) break;
        usleep(10000);
    }
    take_over(cfg->lock_path);
    cfg->locked = 1;
    return 0;
}

void cfg_unlock(cfg_t *cfg) {
    if (!cfg || !cfg->locked) return;
    unlink(cfg->lock_path);
    cfg->locked = 0;
}

int cfg_make(cfg_t *cfg) {
    if (!cfg || !cfg->path) return -1;
    cfg_lock(cfg);
    if (!cfg->lines) cfg->lines = cfg_list_new();
    if (cfg->def_path && !cfg->def_lines) cfg->def_lines = cfg_list_new();
    // Keys no longer requested, comments and sections go; made lines still point into these.
    cfg_list_park(cfg->lines, cfg->parked);
    cfg_list_park(cfg->def_lines, cfg->parked);
    for (int i = 0, n = cfg_list_count(cfg->made); i < n; i++) {
        const cfg_line_t *l = cfg_list_get(cfg->made, i);
        bool kv = l->kind == CFG_KEY;
        if (cfg->def_path)
            cfg_list_add(cfg->def_lines, l->group, l->key, kv ? (l->commented ? l->def_cval : l->def) : l->value,
                         l->kind, l->commented);
        cfg_list_add(cfg->lines, l->group, l->key, kv ? (l->commented ? l->main_cval : l->eff) : l->value, l->kind,
                     l->commented);
    }
    // The defaults first: a failed write there leaves config.cfg alone as well.
    int rc = cfg->def_path ? write_list(cfg->def_lines, cfg->def_path, cfg->def_hash, cfg->def_error) : 0;
    if (!rc) rc = write_list(cfg->lines, cfg->path, cfg->hash, cfg->error);
    cfg_unlock(cfg);
    return rc;
}

int cfg_save(cfg_t *cfg) {
    if (!cfg || !cfg->path) return -1;
    cfg_lock(cfg);
    int rc = write_list(cfg->lines, cfg->path, cfg->hash, cfg->error);
    cfg_unlock(cfg);
    return rc;
}

int cfg_changed(cfg_t *cfg) {
    if (!cfg) return 0;
    int64_t now = time_clock();
    if (cfg->changed_check && now - cfg->changed_check < CFG_CHANGE_PERIOD_MS) return 0;
    cfg->changed_check = now;
    uint8_t h[32];
    int64_t len;
    int rc;
    free(read_hashed(cfg->path, h, &len, &rc));
    if (!memcmp(h, cfg->hash, sizeof h)) return 0;
    memcpy(cfg->hash, h, sizeof h);
    return 1;
}
