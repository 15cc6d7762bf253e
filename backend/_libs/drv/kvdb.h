// kvdb: a small single-file key/value store for state that must survive a restart.
// The whole file is held in memory; changes are made in the image and written back
// record by record at kvdb_sync, optionally through a write-ahead log ("wal" sibling)
// so that a crash mid-write is repaired at the next open. A damaged file is copied to
// the "bad" sibling and cut back to its last good record; kvdb_vacuum compacts through
// the "temp" sibling.
// Ownership: the handle owns its paths, image, index and dirty list; kvdb_close frees
// them. Pointers returned by kvdb_get and kvdb_set point into the image and stay valid
// until the next kvdb_set that appends, kvdb_vacuum or kvdb_close. The index refers
// to its handle, so an open handle must stay at its address. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

#define KVDB_ERROR_OPEN_PARAMS      3600
#define KVDB_ERROR_OPEN_DB_FILE     3601
#define KVDB_ERROR_OPEN_WAL_FILE    3602  // returned, but never registered by name
#define KVDB_ERROR_READ_DB_FILE     3603
#define KVDB_ERROR_BAD_RECORD       3604
#define KVDB_ERROR_DB_NOT_READY     3605
#define KVDB_ERROR_WRITE_WAL_FILE   3606
#define KVDB_ERROR_FSYNC_WAL_FILE   3607
#define KVDB_ERROR_WAL_FILESIZE     3608
#define KVDB_ERROR_READ_WAL_FILE    3609
#define KVDB_ERROR_WAL_RECORD_SIZE  3610
#define KVDB_ERROR_WAL_RECORD_CRC   3611
#define KVDB_ERROR_WRITE_DB_FILE    3612
#define KVDB_ERROR_FSYNC_DB_FILE    3613
#define KVDB_ERROR_WRITE_TEMP_FILE  3614
#define KVDB_ERROR_RENAME_TEMP_FILE 3615
#define KVDB_ERROR_OPEN_TEMP_FILE   3616

// File layout (big-endian): records from offset 0, each at a multiple of 4:
//   u32 record length L (multiple of 4, 0 ends the sequence), u32 value area size K,
//   u32 value length + 1 (0 = deleted), K bytes value area, key bytes, NUL (ends at L).
#define KVDB_HEADER_SIZE     12
#define KVDB_MIN_RECORD      16  // header, empty value area, key NUL, rounded to 4
// Log chunk: u64 length (data + 32), u64 file offset, u32 CRC-32 of data, 12 zero bytes.
#define KVDB_WAL_HEADER_SIZE 32

struct kvdb_index;  // key -> record offset, hashed through the image

struct kvdb_t {
    char *path = nullptr;
    char *temp_path = nullptr;
    char *bad_path = nullptr;
    char *wal_path = nullptr;
    int fd = -1;
    kvdb_index *index = nullptr;
    uint8_t *image = nullptr;
    uint64_t capacity = 0;
    uint64_t length = 0;        // valid bytes of the image
    uint64_t *dirty = nullptr;  // offsets of records changed since the last sync
    uint64_t dirty_count = 0;
    uint64_t dirty_capacity = 0;
    int wal_fd = -1;
    int wal_on = 0;
    int ready = 0;
    int closing = 0;
};

void kvdb_init_errors();

// A handle is opened once and closed once; kvdb_close also cleans up after a failed open.
// 0, or an error code; after KVDB_ERROR_BAD_RECORD the handle may still be ready.
int kvdb_open(kvdb_t *db, const char *path, int wal_on);
int kvdb_ready(const kvdb_t *db);
// Value bytes inside the image, or none; *len gets the value length (0 when absent).
const char *kvdb_get(kvdb_t *db, const char *key, uint32_t *len);
// The record's value area of len bytes. len <= 0 with a value takes strlen + 1; with no
// value the caller fills the area. None when not ready, no key or the record is too big.
char *kvdb_set(kvdb_t *db, const char *key, const void *value, int64_t len);
int kvdb_delete(kvdb_t *db, const char *key);
int kvdb_exists(kvdb_t *db, const char *key);
// Key walk in file order: the key of the first live record at or after *pos (start at 0), or
// none at the end; *pos moves past it. The key points into the image like kvdb_get's value;
// deleting the key just returned does not disturb the walk.
const char *kvdb_next_key(const kvdb_t *db, uint64_t *pos);
uint64_t kvdb_count(const kvdb_t *db);
int kvdb_sync(kvdb_t *db);
int kvdb_vacuum(kvdb_t *db);
int kvdb_close(kvdb_t *db);
