// kvdb: writing back through the log, replaying the log, and compaction.
#include "drv/kvdb.h"
#include "drv/kvdb_internal.h"

#include "base/crc.h"
#include "base/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct run_t {
    uint64_t start, end;
};

bool vanished(const char *path) {
    struct stat st;
    return stat(path, &st) != 0 && errno == ENOENT;
}

// The whole valid image into a database file that was removed under us.
int recreate(kvdb_t *db) {
    close(db->fd);
    db->fd = kvdb_open_file(db->path);
    if (db->fd < 0) return -1;
    if (!kvdb_write_at(db->fd, db->image, db->length, 0)) return KVDB_ERROR_WRITE_DB_FILE;
    if (fdatasync(db->fd) != 0) return KVDB_ERROR_FSYNC_DB_FILE;
    // Older chunks left in the log must not be laid over the fresh copy.
    if (db->wal_fd >= 0 && ftruncate(db->wal_fd, 0) != 0) return KVDB_ERROR_WRITE_WAL_FILE;
    db->dirty_count = 0;
    return 0;
}

// Clean bytes between two dirty records are the same in the image and the file,
// so a short gap is written along rather than paying a system call per record.
constexpr uint64_t join_gap = 512;

// Dirty records joined into runs of nearby records, each record once.
std::vector<run_t> dirty_runs(kvdb_t *db) {
    std::sort(db->dirty, db->dirty + db->dirty_count);
    std::vector<run_t> runs;
    for (uint64_t i = 0; i < db->dirty_count; i++) {
        uint64_t off = db->dirty[i];
        uint64_t end = off + kvdb_rd32(db, off);
        if (!runs.empty() && off <= runs.back().end + join_gap) runs.back().end = std::max(runs.back().end, end);
        else
            runs.push_back({off, end});
    }
    return runs;
}

int write_wal(kvdb_t *db, const std::vector<run_t> &runs) {
    uint64_t total = 0;
    for (const run_t &r : runs) total += KVDB_WAL_HEADER_SIZE + r.end - r.start;
    std::vector<uint8_t> buf(total);
    uint8_t *p = buf.data();
    for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
        uint64_t len = r->end - r->start;
        htonllb(p, len + KVDB_WAL_HEADER_SIZE);
        htonllb(p + 8, r->start);
        htonlb(p + 16, crc32(db->image + r->start, len));
        memcpy(p + KVDB_WAL_HEADER_SIZE, db->image + r->start, len);
        p += KVDB_WAL_HEADER_SIZE + len;
    }
    // The first header goes in last: a log cut short by a kill or a full disk then starts with
    // zeros and is dropped whole, never replayed in part.
    bool written = ftruncate(db->wal_fd, 0) == 0 &&
                   kvdb_write_at(db->wal_fd, buf.data() + KVDB_WAL_HEADER_SIZE, total - KVDB_WAL_HEADER_SIZE,
                                 KVDB_WAL_HEADER_SIZE) &&
                   kvdb_write_at(db->wal_fd, buf.data(), KVDB_WAL_HEADER_SIZE, 0);
    // A fragment is emptied out again, or it would stop the save at close; should even that fail,
    // its zero first header still keeps it from being replayed.
    if (!written && ftruncate(db->wal_fd, 0) != 0) return KVDB_ERROR_WRITE_WAL_FILE;
    if (!written) return KVDB_ERROR_WRITE_WAL_FILE;
    return fdatasync(db->wal_fd) == 0 ? 0 : KVDB_ERROR_FSYNC_WAL_FILE;
}

void sync_dir(const char *path) {
    char *dir = file_dir(path);
    int fd = open(dir ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(dir);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Size of the file with every live record shrunk to its value.
uint64_t compact_size(const kvdb_t *db) {
    uint64_t size = 0;
    for (uint64_t off = 0; off < db->length; off += kvdb_rd32(db, off)) {
        uint32_t vlen1 = kvdb_rd32(db, off + 8);
        if (vlen1) size += kvdb_record_size(kvdb_key_at(db, off).size(), vlen1 - 1);
    }
    return size;
}

int write_compact(const kvdb_t *db, uint64_t size) {
    int fd = open(db->temp_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return KVDB_ERROR_OPEN_TEMP_FILE;
    std::vector<uint8_t> buf(size);
    uint64_t pos = 0;
    for (uint64_t off = 0; off < db->length; off += kvdb_rd32(db, off)) {
        uint32_t vlen1 = kvdb_rd32(db, off + 8);
        if (!vlen1) continue;
        std::string_view key = kvdb_key_at(db, off);
        kvdb_put_record(buf.data() + pos, key, db->image + off + KVDB_HEADER_SIZE, vlen1 - 1);
        pos += kvdb_record_size(key.size(), vlen1 - 1);
    }
    // Flushed before the rename, or a crash could leave a short file under the database name.
    bool ok = kvdb_write_at(fd, buf.data(), size, 0) && fsync(fd) == 0;
    if (close(fd) != 0 || !ok) {
        unlink(db->temp_path);
        return KVDB_ERROR_WRITE_TEMP_FILE;
    }
    return 0;
}

}  // namespace

// The log is one commit: it is checked whole before any chunk is applied, so a log cut short or
// damaged changes nothing (the file was not touched before the log was flushed whole).
int kvdb_replay(kvdb_t *db) {
    int64_t size = kvdb_fd_size(db->wal_fd);
    if (size < 0) return KVDB_ERROR_READ_WAL_FILE;
    if (size < KVDB_WAL_HEADER_SIZE) return KVDB_ERROR_WAL_FILESIZE;
    // The checksum covers the data only. A chunk rewrites records in place or appends them,
    // so it cannot start past the file plus all the log carries: a damaged offset beyond
    // that would grow the file to any size, and the next load would try to hold it all.
    int64_t db_size = kvdb_fd_size(db->fd);
    if (db_size < 0) return KVDB_ERROR_READ_DB_FILE;
    uint64_t limit = uint64_t(db_size) + uint64_t(size);
    std::vector<uint8_t> log(static_cast<size_t>(size));
    if (kvdb_read_at(db->wal_fd, log.data(), log.size(), 0) != size) return KVDB_ERROR_READ_WAL_FILE;
    for (uint64_t pos = 0; pos < log.size();) {
        const uint8_t *h = log.data() + pos;
        if (log.size() - pos < KVDB_WAL_HEADER_SIZE) return KVDB_ERROR_WAL_RECORD_SIZE;
        uint64_t chunk = ntohllb(h), off = ntohllb(h + 8);
        if (chunk < KVDB_WAL_HEADER_SIZE || chunk > log.size() - pos) return KVDB_ERROR_WAL_RECORD_SIZE;
        uint64_t len = chunk - KVDB_WAL_HEADER_SIZE;
        if (len % 4 || off % 4 || off > limit) return KVDB_ERROR_WAL_RECORD_SIZE;
        if (crc32(h + KVDB_WAL_HEADER_SIZE, len) != ntohlb(h + 16)) return KVDB_ERROR_WAL_RECORD_CRC;
        pos += chunk;
    }
    for (uint64_t pos = 0; pos < log.size();) {
        const uint8_t *h = log.data() + pos;
        uint64_t chunk = ntohllb(h);
        if (!kvdb_write_at(db->fd, h + KVDB_WAL_HEADER_SIZE, chunk - KVDB_WAL_HEADER_SIZE, ntohllb(h + 8)))
            return KVDB_ERROR_WRITE_DB_FILE;
        pos += chunk;
    }
    if (fdatasync(db->fd) != 0) return KVDB_ERROR_FSYNC_DB_FILE;
    return ftruncate(db->wal_fd, 0) == 0 ? 0 : KVDB_ERROR_WRITE_WAL_FILE;
}

int kvdb_sync(kvdb_t *db) {
    if (!db || !db->ready) return KVDB_ERROR_DB_NOT_READY;
    if (db->fd < 0 || vanished(db->path)) return recreate(db);
    if (db->wal_on) {
        if (db->wal_fd < 0 || vanished(db->wal_path)) {
            if (db->wal_fd >= 0) close(db->wal_fd);
            db->wal_fd = kvdb_open_file(db->wal_path);
            if (db->wal_fd < 0) return KVDB_ERROR_OPEN_WAL_FILE;
        }
        if (kvdb_fd_size(db->wal_fd) != 0) {
            int rc = kvdb_replay(db);
            // A log that could not be laid over the file is the only good copy of its commit.
            if (rc && (db->closing || !kvdb_log_unusable(rc))) return rc;
            if (rc && ftruncate(db->wal_fd, 0) != 0) return KVDB_ERROR_WRITE_WAL_FILE;
        }
    }
    if (db->dirty_count == 0) return 0;
    std::vector<run_t> runs = dirty_runs(db);
    if (db->wal_on) {
        int rc = write_wal(db, runs);
        if (rc) return rc;
    }
    // Highest offsets first: a record that moved is appended after its old copy, so an
    // interrupted write leaves both copies (the later wins at load) rather than neither.
    for (auto r = runs.rbegin(); r != runs.rend(); ++r)
        if (!kvdb_write_at(db->fd, db->image + r->start, r->end - r->start, r->start)) return KVDB_ERROR_WRITE_DB_FILE;
    if (db->wal_on) {
        if (fdatasync(db->fd) != 0) return KVDB_ERROR_FSYNC_DB_FILE;
        if (ftruncate(db->wal_fd, 0) != 0) return KVDB_ERROR_WRITE_WAL_FILE;
    }
    db->dirty_count = 0;
    return 0;
}

int kvdb_vacuum(kvdb_t *db) {
    if (!db || !db->ready) return KVDB_ERROR_DB_NOT_READY;
    int rc = kvdb_sync(db);
    if (rc) return rc;
    uint64_t size = compact_size(db);
    if (size >= db->length) return 0;
    rc = write_compact(db, size);
    if (rc) return rc;
    char *path = strdup(db->path);
    char *temp = strdup(db->temp_path);
    int wal_on = db->wal_on;
    kvdb_close(db);
    if (rename(temp, path) != 0) rc = KVDB_ERROR_RENAME_TEMP_FILE;
    else
        sync_dir(path);
    // Also after a failed rename: the original file is still there and stays in use.
    int open_rc = kvdb_open(db, path, wal_on);
    unlink(temp);
    free(path);
    free(temp);
    return rc ? rc : open_rc;
}
