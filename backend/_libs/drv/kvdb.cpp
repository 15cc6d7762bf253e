// kvdb: opening, the memory image, the key index and record changes.
#include "drv/kvdb.h"
#include "drv/kvdb_internal.h"

#include "base/err.h"
#include "base/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

// The index stores record offsets and hashes them through the image, so growing
// the image moves no key pointers.
struct key_hash {
    using is_transparent = void;
    // The handle whose image holds the keys; the offset overload reads the key there at each call,
    // so both overloads hash one key alike and offsets stay right when the image moves.
    const kvdb_t *db;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
    size_t operator()(uint64_t off) const { return (*this)(kvdb_key_at(db, off)); }
};

// Brings both sides to a string_view, so a lookup by key text needs no record, and a stored offset
// compares by its key.
struct key_eq {
    using is_transparent = void;
    const kvdb_t *db;
    std::string_view key(std::string_view k) const { return k; }
    std::string_view key(uint64_t off) const { return kvdb_key_at(db, off); }
    template <class A, class B>
    bool operator()(const A &a, const B &b) const {
        return key(a) == key(b);
    }
};

}  // namespace

struct kvdb_index {
    std::unordered_set<uint64_t, key_hash, key_eq> set;
    explicit kvdb_index(const kvdb_t *db) : set(0, key_hash{db}, key_eq{db}) {}
};

namespace {

// Doubles from 1024 entries; an offset already queued is queued again, not looked up.
void dirty_add(kvdb_t *db, uint64_t off) {
    if (db->dirty_count == db->dirty_capacity) {
        db->dirty_capacity = db->dirty_capacity ? db->dirty_capacity * 2 : 1024;
        db->dirty = static_cast<uint64_t *>(realloc(db->dirty, db->dirty_capacity * sizeof *db->dirty));
    }
    db->dirty[db->dirty_count++] = off;
}

// Grows in whole memory pages.
void reserve(kvdb_t *db, uint64_t need) {
    // An existing image that is big enough is kept; otherwise the size is rounded up to whole
    // pages, at least one, so even an empty file gets an image: a need of 5000 with 4096-byte
    // pages gives 8192.
    if (need <= db->capacity && db->image) return;
    uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    db->capacity = std::max<uint64_t>((need + page - 1) / page * page, page);
    db->image = static_cast<uint8_t *>(realloc(db->image, db->capacity));
}

// A deleted record (value length field 0) passes the first test; any record must still leave room
// after its header and area for the closing NUL, and end in it.
bool record_valid(const kvdb_t *db, uint64_t off) {
    uint64_t len = kvdb_rd32(db, off), area = kvdb_rd32(db, off + 4), vlen1 = kvdb_rd32(db, off + 8);
    return (vlen1 == 0 || vlen1 - 1 <= area) && KVDB_HEADER_SIZE + area < len && db->image[off + len - 1] == 0;
}

// Where the record chain stops being readable: a length of 0 (end), the end of the
// file, or the first record that is misaligned, too short or runs past the end.
// A damaged record is never read beyond, so *damaged tells where to cut.
uint64_t chain_end(const kvdb_t *db, bool *damaged) {
    uint64_t off = 0;
    *damaged = false;
    while (off < db->length) {
        if (db->length - off < 4) break;
        uint64_t len = kvdb_rd32(db, off);
        if (len == 0) return off;
        // A length that is too short, not a multiple of 4 or past the end stops the walk with off
        // at that record, which becomes the cut point.
        if (len < KVDB_MIN_RECORD || len % 4 || len > db->length - off) break;
        off += len;
    }
    *damaged = off < db->length;
    return off;
}

// Invalid records count as deleted; of two live records with one key the later
// wins and the earlier is deleted on disk too, so it cannot come back when the
// later one is deleted.
void build_index(kvdb_t *db) {
    for (uint64_t off = 0; off < db->length; off += kvdb_rd32(db, off)) {
        if (!record_valid(db, off)) {
            // The record is marked deleted in the image only; it is not queued as dirty.
            kvdb_wr32(db, off + 8, 0);
            continue;
        }
        if (kvdb_rd32(db, off + 8) == 0) continue;
        // On a duplicate key the insert fails and it points at the earlier record.
        auto [it, fresh] = db->index->set.insert(off);
        if (fresh) continue;
        kvdb_wr32(db, *it + 8, 0);
        dirty_add(db, *it);
        // A set element cannot be replaced in place, so the earlier offset is erased and the later
        // one inserted.
        db->index->set.erase(it);
        db->index->set.insert(off);
    }
}

// Empties the file before writing so no older tail survives; a failed close also counts as
// failure.
bool write_file(const char *path, const void *data, uint64_t len) {
    int fd = kvdb_open_file(path);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, 0) == 0 && kvdb_write_at(fd, data, len, 0) && fdatasync(fd) == 0;
    return close(fd) == 0 && ok;
}

// A name ending in .kvdb keeps its dot and loses the rest, others get a dot: x.kvdb with wal gives
// x.wal, and x.db gives x.db.wal.
char *sibling(const char *path, const char *ext) {
    std::string_view p(path);
    size_t stem = p.ends_with(".kvdb") ? p.size() - 4 : p.size();
    const char *dot = p.ends_with(".kvdb") ? "" : ".";
    size_t n = stem + strlen(dot) + strlen(ext) + 1;
    char *s = static_cast<char *>(malloc(n));
    memcpy(s, path, stem);
    strcpy(s + stem, dot);
    strcat(s, ext);
    return s;
}

// Reads the file, stops at a 0 length, saves a damaged file to the "bad" sibling
// and cuts the database back to its last good record.
int load(kvdb_t *db) {
    int64_t size = kvdb_fd_size(db->fd);
    if (size < 0) return KVDB_ERROR_READ_DB_FILE;
    reserve(db, uint64_t(size));
    if (kvdb_read_at(db->fd, db->image, uint64_t(size), 0) != size) {
        free(db->image);
        db->image = nullptr;
        db->capacity = 0;
        return KVDB_ERROR_READ_DB_FILE;
    }
    db->length = uint64_t(size);
    bool damaged;
    uint64_t end = chain_end(db, &damaged);
    // The bad copy holds the whole file as read, taken before length is cut; with no damage there
    // is nothing to save.
    bool bad_saved = !damaged || write_file(db->bad_path, db->image, db->length);
    // A 0 length before the end cuts too, without damage: then the file is only truncated.
    bool cut = end < db->length;
    db->length = end;
    build_index(db);
    if (!cut) return 0;
    bool ok = ftruncate(db->fd, off_t(end)) == 0;
    // After damage the good prefix is written back whole, carrying the deletions build_index made
    // in the image.
    if (damaged) ok = ok && kvdb_write_at(db->fd, db->image, end, 0) && fdatasync(db->fd) == 0;
    if (!ok || !bad_saved) return damaged ? KVDB_ERROR_BAD_RECORD : KVDB_ERROR_WRITE_DB_FILE;
    // kvdb_open sets ready only for 0, so this is what leaves a handle ready after
    // KVDB_ERROR_BAD_RECORD.
    db->ready = 1;
    return damaged ? KVDB_ERROR_BAD_RECORD : 0;
}

}  // namespace

// area takes the whole record but the header, key and NUL, so the rounding padding falls to the
// value area: key 3 and value 5 need 21 bytes, rounded to 24; area is 24-3-13 = 8, the value plus
// 3 zeros; the key sits at 20 and the NUL at 23.
void kvdb_put_record(uint8_t *rec, std::string_view key, const void *value, uint64_t v) {
    uint64_t len = kvdb_record_size(key.size(), v);
    uint64_t area = len - key.size() - 13;
    htonlb(rec, uint32_t(len));
    htonlb(rec + 4, uint32_t(area));
    htonlb(rec + 8, uint32_t(v + 1));
    uint8_t *val = rec + KVDB_HEADER_SIZE;
    if (value) memcpy(val, value, v);
    memset(val + (value ? v : 0), 0, area - (value ? v : 0));
    memcpy(val + area, key.data(), key.size());
    rec[len - 1] = 0;
}

int kvdb_open_file(const char *path) { return open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

bool kvdb_write_at(int fd, const void *data, uint64_t len, uint64_t offset) {
    const char *p = static_cast<const char *>(data);
    while (len) {
        ssize_t n = pwrite(fd, p, len, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes would loop forever, so it fails.
        if (n <= 0) return false;
        p += n, len -= uint64_t(n), offset += uint64_t(n);
    }
    return true;
}

int64_t kvdb_read_at(int fd, void *buf, uint64_t len, uint64_t offset) {
    char *p = static_cast<char *>(buf);
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, p + done, len - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += uint64_t(n);
    }
    return int64_t(done);
}

int64_t kvdb_fd_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

void kvdb_init_errors() {
    ERRREG(KVDB_ERROR_OPEN_PARAMS);
    ERRREG(KVDB_ERROR_OPEN_DB_FILE);
    ERRREG(KVDB_ERROR_READ_DB_FILE);
    ERRREG(KVDB_ERROR_BAD_RECORD);
    ERRREG(KVDB_ERROR_DB_NOT_READY);
    ERRREG(KVDB_ERROR_WRITE_WAL_FILE);
    ERRREG(KVDB_ERROR_FSYNC_WAL_FILE);
    ERRREG(KVDB_ERROR_WAL_FILESIZE);
    ERRREG(KVDB_ERROR_READ_WAL_FILE);
    ERRREG(KVDB_ERROR_WAL_RECORD_SIZE);
    ERRREG(KVDB_ERROR_WAL_RECORD_CRC);
    ERRREG(KVDB_ERROR_WRITE_DB_FILE);
    ERRREG(KVDB_ERROR_FSYNC_DB_FILE);
    ERRREG(KVDB_ERROR_WRITE_TEMP_FILE);
    ERRREG(KVDB_ERROR_RENAME_TEMP_FILE);
    ERRREG(KVDB_ERROR_OPEN_TEMP_FILE);
}

int kvdb_open(kvdb_t *db, const char *path, int wal_on) {
    kvdb_init_errors();
    if (!db || !path || !*path) return KVDB_ERROR_OPEN_PARAMS;
    // A linked file stays linked: its log, temporary copy and compaction live beside the file
    // the link names, where the compacted copy is renamed over it.
    *db = kvdb_t{};
    char target[FILE_PATH_MAX];
    if (file_link_target(path, target) != 0) return KVDB_ERROR_OPEN_PARAMS;
    // path now points to the local buffer; each kept copy is made from it by strdup or sibling.
    path = target;
    db->wal_on = wal_on ? 1 : 0;
    db->path = strdup(path);
    db->wal_path = sibling(path, "wal");
    db->temp_path = sibling(path, "temp");
    db->bad_path = sibling(path, "bad");
    db->index = new kvdb_index(db);
    unlink(db->temp_path);
    db->fd = kvdb_open_file(path);
    if (db->fd < 0) return KVDB_ERROR_OPEN_DB_FILE;
    if (db->wal_on) {
        db->wal_fd = kvdb_open_file(db->wal_path);
        if (db->wal_fd < 0) return KVDB_ERROR_OPEN_WAL_FILE;
        // A damaged log is dropped; one that could not be applied stays for the next open, and
        // the file, which may hold part of it, is not loaded meanwhile.
        int rc = kvdb_fd_size(db->wal_fd) != 0 ? kvdb_replay(db) : 0;
        // Any other replay error ends the open before the file is loaded; a log error empties the
        // log and the open goes on.
        if (rc && !kvdb_log_unusable(rc)) return rc;
        if (rc && ftruncate(db->wal_fd, 0) != 0) return KVDB_ERROR_OPEN_WAL_FILE;
    }
    // Loading comes after the replay so the image includes whatever the log applied.
    int rc = load(db);
    if (rc == 0) db->ready = 1;
    return rc;
}

int kvdb_ready(const kvdb_t *db) { return db && db->ready; }

const char *kvdb_get(kvdb_t *db, const char *key, uint32_t *len) {
    if (len) *len = 0;
    if (!db || !db->ready || !key) return nullptr;
    auto it = db->index->set.find(std::string_view(key));
    if (it == db->index->set.end()) return nullptr;
    // The field stores the length plus 1, so a stored 6 gives 5.
    if (len) *len = kvdb_rd32(db, *it + 8) - 1;
    return reinterpret_cast<const char *>(db->image + *it + KVDB_HEADER_SIZE);
}

int kvdb_exists(kvdb_t *db, const char *key) { return kvdb_get(db, key, nullptr) != nullptr; }

const char *kvdb_next_key(const kvdb_t *db, uint64_t *pos) {
    if (!db || !db->ready || !pos) return nullptr;
    while (*pos < db->length) {
        uint64_t off = *pos;
        *pos += kvdb_rd32(db, off);
        if (kvdb_rd32(db, off + 8)) return kvdb_key_at(db, off).data();
    }
    return nullptr;
}

uint64_t kvdb_count(const kvdb_t *db) { return db && db->index ? db->index->set.size() : 0; }

char *kvdb_set(kvdb_t *db, const char *key, const void *value, int64_t len) {
    if (!db || !db->ready || !key) return nullptr;
    const char *src = static_cast<const char *>(value);
    // A value with len <= 0 includes its NUL, so "ab" gives 3; no value takes len, a negative one
    // as 0.
    uint64_t v = src && len <= 0 ? strlen(src) + 1 : uint64_t(std::max<int64_t>(len, 0));
    uint64_t k = strlen(key);
    uint64_t need = kvdb_record_size(k, v);
    if (need > UINT32_MAX) return nullptr;
    auto &set = db->index->set;
    auto it = set.find(std::string_view(key, k));
    if (it != set.end()) {
        uint64_t off = *it;
        // A record big enough is reused in place; memmove because the source may lie inside this
        // very area.
        if (kvdb_rd32(db, off) >= need) {
            uint8_t *area = db->image + off + KVDB_HEADER_SIZE;
            if (src) memmove(area, src, v);
            memset(area + v, 0, kvdb_rd32(db, off + 4) - v);
            kvdb_wr32(db, off + 8, uint32_t(v + 1));
            dirty_add(db, off);
            return reinterpret_cast<char *>(area);
        }
        // Too small: the old record is deleted and a new one appended.
        kvdb_wr32(db, off + 8, 0);
        dirty_add(db, off);
        set.erase(it);
    }
    // The value may lie in the image, which can move when it grows.
    const uint8_t *old = db->image;
    uintptr_t at = uintptr_t(src) - uintptr_t(old);
    // at wraps around for a source below the image, so one comparison with length tells whether
    // src lies in it.
    bool src_in = src && old && at < db->length;
    uint64_t off = db->length;
    reserve(db, off + need);
    if (src_in) src = reinterpret_cast<const char *>(db->image + at);
    kvdb_put_record(db->image + off, std::string_view(key, k), src, v);
    db->length += need;
    // Inserted only after the record is written, since hashing reads the key from the image.
    set.insert(off);
    dirty_add(db, off);
    return reinterpret_cast<char *>(db->image + off + KVDB_HEADER_SIZE);
}

int kvdb_delete(kvdb_t *db, const char *key) {
    if (!db || !db->ready) return KVDB_ERROR_DB_NOT_READY;
    if (!key) return 0;
    auto it = db->index->set.find(std::string_view(key));
    if (it == db->index->set.end()) return 0;
    kvdb_wr32(db, *it + 8, 0);
    dirty_add(db, *it);
    db->index->set.erase(it);
    return 0;
}

int kvdb_close(kvdb_t *db) {
    if (!db) return KVDB_ERROR_OPEN_PARAMS;
    // Stays DB_NOT_READY when the file was never opened.
    int rc = KVDB_ERROR_DB_NOT_READY;
    if (db->fd >= 0) {
        db->closing = 1;
        rc = kvdb_sync(db);
        close(db->fd);
    }
    if (db->wal_fd >= 0) {
        bool empty = kvdb_fd_size(db->wal_fd) == 0;
        close(db->wal_fd);
        // The log file is removed only when empty; a log that still holds data stays for the next
        // open.
        if (empty) unlink(db->wal_path);
    }
    free(db->image);
    delete db->index;
    free(db->dirty);
    free(db->path);
    free(db->temp_path);
    free(db->bad_path);
    free(db->wal_path);
    *db = kvdb_t{};
    return rc;
}
