// The values database file (and its write-ahead log) as a crash or a bad disk may leave them.
// Input: a flag byte (bit 0: log on), with the log on a 16-bit big-endian log length and the
// log bytes, then the database bytes. Opening must repair or refuse, never crash; once open,
// a write, a sync and a vacuum must leave a file that reopens cleanly with the value in it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "drv/kvdb.h"
#include "fuzz_check.h"

namespace {

std::string dir, path, wal;

// Syncs are frequent here: a memory file system keeps them cheap where there is one.
bool setup() {
    char shm[] = "/dev/shm/kvdb_fuzz.XXXXXX", tmp[] = "/tmp/kvdb_fuzz.XXXXXX";
    const char *d = mkdtemp(shm);
    if (!d) d = mkdtemp(tmp);
    if (!d) abort();
    dir = d;
    path = dir + "/values.kvdb";
    wal = dir + "/values.wal";
    kvdb_init_errors();
    return true;
}

void write(const std::string &p, const uint8_t *data, size_t size) {
    FILE *f = fopen(p.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

bool has(kvdb_t *db, const char *key, const char *value) {
    uint32_t len = 0;
    const char *v = kvdb_get(db, key, &len);
    return v && len == strlen(value) + 1 && !memcmp(v, value, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size < 1 || size > 1 << 16) return 0;
    int wal_on = data[0] & 1;
    data++, size--;
    unlink(wal.c_str());
    if (wal_on && size >= 2) {
        size_t n = size_t(data[0]) << 8 | data[1];
        n = n < size - 2 ? n : size - 2;
        write(wal, data + 2, n);
        data += 2 + n, size -= 2 + n;
    }
    write(path, data, size);

    kvdb_t db;
    int e = kvdb_open(&db, path.c_str(), wal_on);
    if (kvdb_ready(&db)) {
        uint32_t len;
        kvdb_get(&db, "a", &len);
        kvdb_exists(&db, "temp");
        CHECK(kvdb_set(&db, "fuzz", "value", 0));
        kvdb_delete(&db, "x");
        CHECK(kvdb_sync(&db) == 0);
        CHECK(kvdb_vacuum(&db) == 0);
        CHECK(has(&db, "fuzz", "value"));
        uint64_t count = kvdb_count(&db);
        kvdb_close(&db);

        kvdb_t again;
        CHECK(kvdb_open(&again, path.c_str(), wal_on) == 0);
        CHECK(has(&again, "fuzz", "value") && !kvdb_exists(&again, "x") && kvdb_count(&again) == count);
        kvdb_close(&again);
    } else {
        CHECK(e != 0);
        kvdb_close(&db);
    }
    return 0;
}
