// Helpers shared by the kvdb*.cpp sources; not part of the module's interface.
#pragma once

#include "drv/kvdb.h"

#include "base/hton.h"

#include <cstdint>
#include <string_view>

inline uint32_t kvdb_rd32(const kvdb_t *db, uint64_t off) { return ntohlb(db->image + off); }
inline void kvdb_wr32(kvdb_t *db, uint64_t off, uint32_t v) { htonlb(db->image + off, v); }

// Length of a new record for a key of k bytes and a value of v bytes.
inline uint64_t kvdb_record_size(uint64_t k, uint64_t v) { return (KVDB_HEADER_SIZE + v + k + 1 + 3) & ~uint64_t(3); }

// Key of a record already known to be valid: after the value area, up to the final NUL.
inline std::string_view kvdb_key_at(const kvdb_t *db, uint64_t off) {
    uint64_t start = off + KVDB_HEADER_SIZE + kvdb_rd32(db, off + 4);
    return {reinterpret_cast<const char *>(db->image + start), size_t(off + kvdb_rd32(db, off) - 1 - start)};
}

// Writes a complete record of kvdb_record_size bytes at rec; a none value leaves
// the value area zero.
void kvdb_put_record(uint8_t *rec, std::string_view key, const void *value, uint64_t v);

// Whole-buffer positional I/O, retried on EINTR and short transfers. Reads count
// the bytes got (short only at the end of the file) or -1.
bool kvdb_write_at(int fd, const void *data, uint64_t len, uint64_t offset);
int64_t kvdb_read_at(int fd, void *buf, uint64_t len, uint64_t offset);
int64_t kvdb_fd_size(int fd);  // -1 on error

// Applies the log to the database file when every chunk is good, and then empties it.
int kvdb_replay(kvdb_t *db);
// The replay failed on the log itself (cut short, damaged, unreadable), before the file was touched:
// the log can be dropped. Otherwise the file may hold part of it and the log must stay.
inline bool kvdb_log_unusable(int rc) {
    return rc == KVDB_ERROR_WAL_FILESIZE || rc == KVDB_ERROR_READ_WAL_FILE || rc == KVDB_ERROR_WAL_RECORD_SIZE ||
           rc == KVDB_ERROR_WAL_RECORD_CRC;
}

// Opens (creating, mode 0600) a file of the database read-write; -1 on failure.
int kvdb_open_file(const char *path);
