#include "drv/kvdb.h"

#include "base/err.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

// Lets a test make the vacuum's rename fail; otherwise the real system call.
static bool fail_rename = false;
extern "C" int rename(const char *from, const char *to) {
    if (fail_rename) {
        errno = EXDEV;
        return -1;
    }
    return int(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

// Every flush and cut of a file while a test traces them ("fdatasync <fd>", "ftruncate <fd>"),
// and a flush a test makes fail; otherwise the real system calls.
static std::vector<std::string> *io_trace = nullptr;
static int fail_fdatasync_fd = -1;
extern "C" int fdatasync(int fd) {
    if (io_trace) io_trace->push_back("fdatasync " + std::to_string(fd));
    if (fd == fail_fdatasync_fd) {
        errno = EIO;
        return -1;
    }
    return int(syscall(SYS_fdatasync, fd));
}
extern "C" int ftruncate(int fd, off_t len) {
    if (io_trace) io_trace->push_back("ftruncate " + std::to_string(fd));
    return int(syscall(SYS_ftruncate, fd, len));
}

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void spit(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

uint32_t be32(const std::string &s, size_t off) {
    return uint32_t(uint8_t(s[off])) << 24 | uint32_t(uint8_t(s[off + 1])) << 16 | uint32_t(uint8_t(s[off + 2])) << 8 |
           uint8_t(s[off + 3]);
}

void put_be32(std::string &s, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) s[off + i] = char(v >> (24 - 8 * i));
}

std::string value_of(kvdb_t *db, const char *key) {
    uint32_t len = 0;
    const char *v = kvdb_get(db, key, &len);
    return v ? std::string(v, len) : "<none>";
}

const std::string tool = std::string("/usr/bin/python3 ") + TEST_SOURCE_DIR + "/tests/unit/data/kvdb_tool.py";

class Kvdb : public ::testing::Test {
protected:
    std::string dir, path, wal, bad, temp;
    kvdb_t db;

    void SetUp() override {
        char tmpl[] = "/tmp/kvdb_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/values.kvdb";
        wal = dir + "/values.wal";
        bad = dir + "/values.bad";
        temp = dir + "/values.temp";
        fail_rename = false;
    }
    void TearDown() override {
        kvdb_close(&db);
        fs::remove_all(dir);
    }

    // Writes three records a, b, c (in that file order) and closes the file; b is
    // long enough that changes to a and c are written apart.
    const std::string b_value = std::string(1000, 'b');
    void make_abc(int wal_on = 0) {
        ASSERT_EQ(kvdb_open(&db, path.c_str(), wal_on), 0);
        kvdb_set(&db, "a", "value of a", 0);
        kvdb_set(&db, "b", b_value.data(), int64_t(b_value.size()));
        kvdb_set(&db, "c", "value of c", 0);
        ASSERT_EQ(kvdb_close(&db), 0);
    }
};

TEST_F(Kvdb, ValuesSurviveReopenWithAndWithoutLog) {
    for (int wal_on : {0, 1}) {
        fs::remove(path);
        ASSERT_EQ(kvdb_open(&db, path.c_str(), wal_on), 0);
        EXPECT_TRUE(kvdb_ready(&db));
        EXPECT_NE(kvdb_set(&db, "text", "hello", 0), nullptr);  // takes the NUL too
        EXPECT_NE(kvdb_set(&db, "bytes", "a\0b", 3), nullptr);
        char *area = kvdb_set(&db, "filled", nullptr, 4);
        ASSERT_NE(area, nullptr);
        memcpy(area, "FILL", 4);
        kvdb_set(&db, "gone", "x", 0);
        EXPECT_EQ(kvdb_delete(&db, "gone"), 0);
        EXPECT_EQ(kvdb_delete(&db, "never there"), 0);
        EXPECT_EQ(kvdb_sync(&db), 0);
        kvdb_set(&db, "unsynced", "closed", 0);  // close syncs
        EXPECT_EQ(kvdb_close(&db), 0);
        EXPECT_FALSE(fs::exists(wal)) << "an empty log is removed at close";

        ASSERT_EQ(kvdb_open(&db, path.c_str(), wal_on), 0);
        EXPECT_EQ(value_of(&db, "text"), std::string("hello", 6));
        EXPECT_EQ(value_of(&db, "bytes"), std::string("a\0b", 3));
        EXPECT_EQ(value_of(&db, "filled"), "FILL");
        EXPECT_EQ(value_of(&db, "unsynced"), std::string("closed", 7));
        EXPECT_EQ(value_of(&db, "gone"), "<none>");
        EXPECT_FALSE(kvdb_exists(&db, "gone"));
        EXPECT_EQ(kvdb_count(&db), 4u);
        kvdb_close(&db);
    }
}

TEST_F(Kvdb, RewriteInPlaceOrMoveThenVacuum) {
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    kvdb_set(&db, "k", "12345678", 0);
    kvdb_set(&db, "other", "o", 0);
    ASSERT_EQ(kvdb_sync(&db), 0);
    auto size = fs::file_size(path);
    kvdb_set(&db, "k", "short", 0);  // fits: same record
    ASSERT_EQ(kvdb_sync(&db), 0);
    EXPECT_EQ(fs::file_size(path), size);
    kvdb_set(&db, "k", "a value that no longer fits", 0);  // moves to the end
    kvdb_set(&db, "dropped", "d", 0);
    kvdb_delete(&db, "dropped");
    ASSERT_EQ(kvdb_sync(&db), 0);
    EXPECT_GT(fs::file_size(path), size);
    EXPECT_EQ(kvdb_count(&db), 2u);

    kvdb_delete(&db, "k");
    ASSERT_EQ(kvdb_close(&db), 0);
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    EXPECT_EQ(value_of(&db, "k"), "<none>");
    kvdb_set(&db, "k", "again", 0);

    auto before = fs::file_size(path);
    ASSERT_EQ(kvdb_vacuum(&db), 0);
    EXPECT_TRUE(kvdb_ready(&db));
    EXPECT_LT(fs::file_size(path), before);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(value_of(&db, "k"), std::string("again", 6));
    EXPECT_EQ(value_of(&db, "other"), std::string("o", 2));
    auto compact = fs::file_size(path);
    EXPECT_EQ(kvdb_vacuum(&db), 0);
    EXPECT_EQ(fs::file_size(path), compact) << "nothing left to compact";
}

// Values kept on another partition and linked into place: the compaction renamed its copy over
// the link, and the values left that partition.
TEST_F(Kvdb, ALinkedFileStaysLinkedThroughACompaction) {
    fs::create_directory(dir + "/part");
    fs::create_symlink("part/values.kvdb", path);
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    kvdb_set(&db, "k", "a value that no longer fits", 0);
    kvdb_set(&db, "other", "o", 0);
    ASSERT_EQ(kvdb_sync(&db), 0);
    kvdb_set(&db, "k", "a value longer than the one before it, so it moves", 0);
    ASSERT_EQ(kvdb_vacuum(&db), 0);
    ASSERT_EQ(kvdb_close(&db), 0);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_TRUE(fs::is_regular_file(dir + "/part/values.kvdb"));
    EXPECT_FALSE(fs::exists(wal)) << "the log lives beside the file the link names";
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    EXPECT_EQ(value_of(&db, "other"), std::string("o", 2));
}

TEST_F(Kvdb, KeyWalkSeesLiveRecordsOnlyAndSurvivesDeletingWhatItReturns) {
    make_abc();
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 0), 0);
    kvdb_set(&db, "a", "a value that no longer fits where a was", 0);  // a moves behind c
    kvdb_set(&db, "d", "d", 0);
    kvdb_delete(&db, "d");
    std::vector<std::string> seen;
    uint64_t pos = 0;
    while (const char *key = kvdb_next_key(&db, &pos)) {
        seen.push_back(key);
        if (seen.back() == "b") kvdb_delete(&db, key);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(kvdb_next_key(&db, &pos), nullptr) << "the end stays the end";
    pos = 0;
    seen.clear();
    while (const char *key = kvdb_next_key(&db, &pos)) seen.push_back(key);
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "a"}));
    kvdb_t closed;
    pos = 0;
    EXPECT_EQ(kvdb_next_key(&closed, &pos), nullptr);
}

// The log may be emptied only once the file holds its changes for good: a crash between an
// unflushed write and the cut would lose both copies.
TEST_F(Kvdb, TheFileIsFlushedBeforeTheLogIsEmptiedAndAFailedFlushKeepsTheLog) {
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    std::vector<std::string> trace;
    io_trace = &trace;
    kvdb_set(&db, "a", "1", 0);
    EXPECT_EQ(kvdb_sync(&db), 0);
    std::string flush_db = "fdatasync " + std::to_string(db.fd), cut_wal = "ftruncate " + std::to_string(db.wal_fd);
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()), (std::vector<std::string>{flush_db, cut_wal}));

    trace.clear();
    kvdb_set(&db, "b", "2", 0);
    fail_fdatasync_fd = db.fd;
    EXPECT_EQ(kvdb_sync(&db), KVDB_ERROR_FSYNC_DB_FILE);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), cut_wal), 1) << "only the cut before the log was written";
    EXPECT_NE(trace.back(), cut_wal);
    EXPECT_GT(fs::file_size(wal), 0u) << "the log still holds the change";

    // The next save replays the log and meets the same failure: the log, the only flushed copy of
    // the change, is neither cut nor rewritten.
    trace.clear();
    kvdb_set(&db, "c", "3", 0);
    std::string log = slurp(wal);
    EXPECT_EQ(kvdb_sync(&db), KVDB_ERROR_FSYNC_DB_FILE);
    fail_fdatasync_fd = -1;
    io_trace = nullptr;
    EXPECT_EQ(std::count(trace.begin(), trace.end(), cut_wal), 0);
    EXPECT_EQ(slurp(wal), log);
    EXPECT_EQ(kvdb_sync(&db), 0) << "and once the file can be flushed, everything goes out";
    EXPECT_EQ(fs::file_size(wal), 0u);
}

TEST_F(Kvdb, FailedRenameKeepsTheOriginalInUse) {
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    kvdb_set(&db, "a", "1", 0);
    kvdb_set(&db, "a", "longer than before", 0);
    fail_rename = true;
    EXPECT_EQ(kvdb_vacuum(&db), KVDB_ERROR_RENAME_TEMP_FILE);
    fail_rename = false;
    EXPECT_TRUE(kvdb_ready(&db));
    EXPECT_FALSE(fs::exists(temp));
    kvdb_set(&db, "b", "after", 0);
    EXPECT_EQ(kvdb_close(&db), 0);
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    EXPECT_EQ(value_of(&db, "a"), std::string("longer than before", 19));
    EXPECT_EQ(value_of(&db, "b"), std::string("after", 6));
}

TEST_F(Kvdb, SiblingNames) {
    struct Case {
        const char *name, *wal, *temp, *bad;
    } cases[] = {
        {"values.kvdb", "values.wal", "values.temp", "values.bad"},
        {"state.db", "state.db.wal", "state.db.temp", "state.db.bad"},
        {"plain", "plain.wal", "plain.temp", "plain.bad"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(kvdb_open(&db, (dir + "/" + c.name).c_str(), 1), 0);
        EXPECT_EQ(std::string(db.wal_path), dir + "/" + c.wal);
        EXPECT_EQ(std::string(db.temp_path), dir + "/" + c.temp);
        EXPECT_EQ(std::string(db.bad_path), dir + "/" + c.bad);
        EXPECT_TRUE(fs::exists(dir + "/" + c.wal));
        EXPECT_EQ(fs::status(dir + "/" + c.name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        kvdb_close(&db);
    }
}

TEST_F(Kvdb, DamagedFileKeepsEveryIntactRecord) {
    struct Case {
        const char *what;
        std::function<void(std::string &, size_t b, size_t c)> damage;
        int rc;
        const char *kept;  // keys still readable
        bool cut_at_c;     // the file ends where c started
    } cases[] = {
        {"truncated image", [](std::string &s, size_t, size_t) { s.resize(s.size() - 4); }, KVDB_ERROR_BAD_RECORD, "ab",
         true},
        {"short record", [](std::string &s, size_t, size_t c) { put_be32(s, c, 8); }, KVDB_ERROR_BAD_RECORD, "ab",
         true},
        {"length not a multiple of 4", [](std::string &s, size_t, size_t c) { put_be32(s, c, be32(s, c) - 2); },
         KVDB_ERROR_BAD_RECORD, "ab", true},
        {"length near 4 GiB", [](std::string &s, size_t, size_t c) { put_be32(s, c, 0xFFFFFFFC); },
         KVDB_ERROR_BAD_RECORD, "ab", true},
        {"stray tail bytes", [](std::string &s, size_t, size_t) { s += "xy"; }, KVDB_ERROR_BAD_RECORD, "abc", false},
        {"zero length ends the file", [](std::string &s, size_t, size_t c) { put_be32(s, c, 0); }, 0, "ab", true},
        {"key without its NUL", [](std::string &s, size_t, size_t c) { s[c - 1] = 'z'; }, 0, "ac", false},
        {"value longer than its area", [](std::string &s, size_t b, size_t) { put_be32(s, b + 8, 0x7FFFFFFF); }, 0,
         "ac", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        fs::remove(bad);
        make_abc();
        std::string file = slurp(path);
        size_t b = be32(file, 0), c_off = b + be32(file, b);
        c.damage(file, b, c_off);
        spit(path, file);

        EXPECT_EQ(kvdb_open(&db, path.c_str(), 0), c.rc);
        EXPECT_TRUE(kvdb_ready(&db));
        for (const char *k : {"a", "b", "c"}) EXPECT_EQ(kvdb_exists(&db, k), strchr(c.kept, *k) != nullptr) << k;
        if (c.rc) EXPECT_EQ(slurp(bad), file) << "the bad copy holds the whole damaged file";
        else
            EXPECT_FALSE(fs::exists(bad));
        uint64_t expect_size = c.cut_at_c ? c_off : file.size() - (c.rc ? 2 : 0);
        EXPECT_EQ(fs::file_size(path), expect_size);

        // Still usable, and a new record lands after the good ones.
        kvdb_set(&db, "new", "n", 0);
        EXPECT_EQ(kvdb_close(&db), 0);
        EXPECT_EQ(kvdb_open(&db, path.c_str(), 0), 0);
        EXPECT_EQ(value_of(&db, "new"), std::string("n", 2));
        kvdb_close(&db);
    }
}

// A child makes its changes and dies after the log was flushed but before the
// database file was written.
std::string crash_after_log(const std::string &path, const std::string &wal, void (*change)(kvdb_t *)) {
    pid_t pid = fork();
    if (pid == 0) {
        kvdb_t child;
        if (kvdb_open(&child, path.c_str(), 1) != 0) _exit(2);
        change(&child);
        int ro = open(path.c_str(), O_RDONLY);
        dup2(ro, child.fd);
        _exit(kvdb_sync(&child) == KVDB_ERROR_WRITE_DB_FILE ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return slurp(wal);
}

TEST_F(Kvdb, LogLeftByACrashIsReplayed) {
    struct Case {
        const char *what;
        std::function<void(std::string &)> damage;
        int rc;  // of the replay, seen at close
    } cases[] = {
        {"intact", [](std::string &) {}, 0},
        // Chunks go highest offset first, so c's chunk is the first one: a damaged second chunk
        // must not leave c's change applied without a's (a commit torn in two).
        {"bad CRC in the second chunk", [](std::string &w) { w[be32(w, 4) + 16] ^= 1; }, KVDB_ERROR_WAL_RECORD_CRC},
        {"second chunk cut short", [](std::string &w) { w.resize(w.size() - 4); }, KVDB_ERROR_WAL_RECORD_SIZE},
        {"chunk length below its header", [](std::string &w) { w[be32(w, 4) + 7] = 8; }, KVDB_ERROR_WAL_RECORD_SIZE},
        {"first header not written yet", [](std::string &w) { std::fill_n(w.begin(), 32, '\0'); },
         KVDB_ERROR_WAL_RECORD_SIZE},
        {"shorter than a header", [](std::string &w) { w.resize(20); }, KVDB_ERROR_WAL_FILESIZE},
        {"a trailing piece shorter than a header", [](std::string &w) { w.append(6, '\x01'); },
         KVDB_ERROR_WAL_RECORD_SIZE},
        // The checksum does not cover the offset: one far past the end must not grow the file.
        {"first chunk's offset 1 TiB further", [](std::string &w) { w[10] ^= 1; }, KVDB_ERROR_WAL_RECORD_SIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        make_abc(1);
        std::string log = crash_after_log(path, wal, [](kvdb_t *d) {  // a and c: two chunks
            kvdb_set(d, "a", "value of A", 0);
            kvdb_set(d, "c", "value of C", 0);
        });
        ASSERT_FALSE(log.empty());
        ASSERT_EQ(slurp(path).find("value of A"), std::string::npos) << "the child must not have written the file";
        c.damage(log);

        // Replay at the final sync of a handle opened before the log came back.
        fs::remove(wal);
        ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
        spit(wal, log);
        EXPECT_EQ(kvdb_close(&db), c.rc);

        // And again at open, which drops what it cannot apply.
        ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
        EXPECT_EQ(fs::file_size(wal), 0u);
        EXPECT_EQ(value_of(&db, "a"), std::string(c.rc ? "value of a" : "value of A", 11));
        EXPECT_EQ(value_of(&db, "b"), b_value);
        EXPECT_EQ(value_of(&db, "c"), std::string(c.rc ? "value of c" : "value of C", 11));
        kvdb_close(&db);
    }
}

TEST_F(Kvdb, InterruptedMoveKeepsTheNewCopyAndDeletesForGood) {
    make_abc(1);
    std::string log = crash_after_log(path, wal, [](kvdb_t *d) { kvdb_set(d, "a", "a value that has to move", 0); });
    // A write of the file without its log stopped after the first run, the moved copy (written
    // first): the old copy stays live too.
    std::string file = slurp(path);
    size_t at = size_t(be32(log, 12)), len = size_t(be32(log, 4)) - 32;
    file.resize(std::max(file.size(), at + len));
    file.replace(at, len, log, 32, len);
    spit(path, file);
    fs::remove(wal);
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    EXPECT_EQ(value_of(&db, "a"), std::string("a value that has to move", 25));
    EXPECT_EQ(kvdb_count(&db), 3u);
    kvdb_delete(&db, "a");
    ASSERT_EQ(kvdb_close(&db), 0);
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    EXPECT_FALSE(kvdb_exists(&db, "a")) << "the older copy came back";
}

// A save that fills the disk part way through its log (a file size limit stands in for the full
// disk): the part that got in must neither reach the file (c changed without a) nor stop the save
// at close once there is room again.
TEST_F(Kvdb, SaveThatFillsTheDiskLeavesNoPartOfItsLog) {
    make_abc(1);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        kvdb_t child;
        if (kvdb_open(&child, path.c_str(), 1) != 0) _exit(2);
        kvdb_set(&child, "a", "value of A", 0);
        kvdb_set(&child, "c", "value of C", 0);
        struct rlimit old, lim;
        getrlimit(RLIMIT_FSIZE, &old);
        lim = {96, old.rlim_max};  // c's whole chunk and part of a's
        setrlimit(RLIMIT_FSIZE, &lim);
        if (kvdb_sync(&child) != KVDB_ERROR_WRITE_WAL_FILE) _exit(3);
        if (fs::file_size(wal) != 0) _exit(4);
        setrlimit(RLIMIT_FSIZE, &old);
        _exit(kvdb_close(&child) == 0 ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    EXPECT_EQ(value_of(&db, "a"), std::string("value of A", 11));
    EXPECT_EQ(value_of(&db, "c"), std::string("value of C", 11));
}

namespace {

constexpr int crash_keys = 200;

// Round r's value of key i; lengths vary from round to round so that records move and the file grows.
std::string round_value(uint32_t r, int i) {
    std::string v = "round " + std::to_string(r) + " key " + std::to_string(i) + " ";
    return v + std::string((r * 7 + uint32_t(i)) % 64, 'x');
}

// Saves round after round, compacting now and then, and reports each saved round on fd.
[[noreturn]] void save_rounds(const std::string &path, uint32_t first, int fd) {
    kvdb_t w;
    if (kvdb_open(&w, path.c_str(), 1) != 0) _exit(2);
    for (uint32_t r = first;; r++) {
        for (int i = 0; i < crash_keys; i++) {
            std::string v = round_value(r, i);
            kvdb_set(&w, ("key" + std::to_string(i)).c_str(), v.data(), int64_t(v.size()));
        }
        if (kvdb_sync(&w) != 0 || (r % 16 == 0 && kvdb_vacuum(&w) != 0)) _exit(3);
        if (write(fd, &r, sizeof r) != sizeof r) _exit(4);
    }
}

// The round every key holds, or -1 when the keys disagree or a value is not a whole round's.
int64_t stored_round(kvdb_t *db) {
    uint32_t r = 0;
    if (sscanf(value_of(db, "key0").c_str(), "round %u", &r) != 1) return -1;
    for (int i = 0; i < crash_keys; i++)
        if (value_of(db, ("key" + std::to_string(i)).c_str()) != round_value(r, i)) return -1;
    return r;
}

}  // namespace

// A writer killed at random moments, inside a save or between two: every reopen finds one whole
// round in every key, never older than the last save the writer saw succeed.
TEST_F(Kvdb, WriterKilledAtRandomMomentsLeavesTheLastCommittedRound) {
    std::mt19937 rng(7);
    int64_t acked = -1, logs_left = 0;
    for (int kill_no = 0; kill_no < 40; kill_no++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            save_rounds(path, uint32_t(acked + 1), fds[1]);
        }
        close(fds[1]);
        // Every other kill waits for the writer's first save, so that a slow start (a sanitizer
        // build) still leaves kills that land in the middle of saves, not only during the open.
        struct pollfd first = {.fd = fds[0], .events = POLLIN, .revents = 0};
        if (kill_no % 2) poll(&first, 1, 5000);
        usleep(useconds_t(rng() % 20000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        int64_t last = acked;
        for (uint32_t r; read(fds[0], &r, sizeof r) == sizeof r;) last = r;
        close(fds[0]);
        if (fs::exists(wal) && fs::file_size(wal) > 0) logs_left++;

        ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
        if (last < 0 && kvdb_count(&db) == 0) {
            kvdb_close(&db);
            continue;
        }
        int64_t got = stored_round(&db);
        ASSERT_TRUE(got >= last && got <= last + 1) << "kill " << kill_no << ": round " << got << ", saved " << last;
        kvdb_close(&db);
        acked = got;
    }
    EXPECT_GT(logs_left, 0) << "no kill landed inside a save";
}

TEST_F(Kvdb, IndependentReaderAgrees) {
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 0), 0);
    std::map<std::string, std::string> want;
    for (int i = 0; i < 50; i++) {
        std::string k = "var" + std::to_string(i), v(size_t(i % 7), char('A' + i % 26));
        kvdb_set(&db, k.c_str(), v.data(), int64_t(v.size()));
    }
    kvdb_set(&db, "var3", "grown well beyond its first size", 0);
    kvdb_delete(&db, "var4");
    kvdb_set(&db, "empty", nullptr, 0);
    ASSERT_EQ(kvdb_close(&db), 0);
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 0), 0);
    std::string expect = "{";
    std::map<std::string, std::string> sorted;
    for (int i = 0; i < 50; i++) {
        std::string k = "var" + std::to_string(i);
        if (kvdb_exists(&db, k.c_str())) sorted[k] = value_of(&db, k.c_str());
    }
    sorted["empty"] = value_of(&db, "empty");
    for (auto &[k, v] : sorted) {
        char hex[3];
        expect += (expect.size() > 1 ? ", \"" : "\"") + k + "\": \"";
        for (unsigned char ch : v) snprintf(hex, sizeof hex, "%02x", ch), expect += hex;
        expect += "\"";
    }
    expect += "}\n";
    EXPECT_EQ(sorted.count("var4"), 0u);
    ASSERT_EQ(system((tool + " dump " + path + " > " + dir + "/dump").c_str()), 0);
    EXPECT_EQ(slurp(dir + "/dump"), expect);
    kvdb_close(&db);

    // A log written by the other side is accepted: same header layout and CRC.
    ASSERT_EQ(system((tool + " wal " + path + " " + wal + " var20 50595448").c_str()), 0);
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    EXPECT_EQ(value_of(&db, "var20"), "PYTH");
}

TEST_F(Kvdb, VanishedFilesAreRecreatedAtSync) {
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    kvdb_set(&db, "a", "1", 0);
    ASSERT_EQ(kvdb_sync(&db), 0);
    fs::remove(path);
    fs::remove(wal);
    kvdb_set(&db, "b", "2", 0);
    EXPECT_EQ(kvdb_sync(&db), 0);
    fs::remove(wal);
    kvdb_set(&db, "c", "3", 0);
    EXPECT_EQ(kvdb_sync(&db), 0);
    EXPECT_TRUE(fs::exists(wal));
    kvdb_close(&db);
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 1), 0);
    EXPECT_EQ(kvdb_count(&db), 3u);
}

TEST_F(Kvdb, ValueTakenFromTheImageWhileItGrows) {
    ASSERT_EQ(kvdb_open(&db, path.c_str(), 0), 0);
    kvdb_set(&db, "src", "copied from inside the image", 0);
    for (int i = 0; i < 1000; i++) {
        uint32_t len;
        const char *v = kvdb_get(&db, "src", &len);
        ASSERT_NE(kvdb_set(&db, ("copy" + std::to_string(i)).c_str(), v, len), nullptr);
    }
    EXPECT_EQ(value_of(&db, "copy999"), value_of(&db, "src"));
}

TEST_F(Kvdb, NotReadyAndBadArguments) {
    EXPECT_EQ(kvdb_open(nullptr, "x", 0), KVDB_ERROR_OPEN_PARAMS);
    EXPECT_STREQ(errexst(KVDB_ERROR_BAD_RECORD), "KVDB_ERROR_BAD_RECORD");
    EXPECT_STREQ(errexst(KVDB_ERROR_OPEN_TEMP_FILE), "KVDB_ERROR_OPEN_TEMP_FILE");
    EXPECT_EQ(errexst(KVDB_ERROR_OPEN_WAL_FILE), nullptr);
    EXPECT_EQ(kvdb_open(&db, nullptr, 0), KVDB_ERROR_OPEN_PARAMS);
    EXPECT_EQ(kvdb_open(&db, (dir + "/missing/dir/values.kvdb").c_str(), 0), KVDB_ERROR_OPEN_DB_FILE);
    EXPECT_FALSE(kvdb_ready(&db));
    uint32_t len = 7;
    EXPECT_EQ(kvdb_get(&db, "a", &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kvdb_set(&db, "a", "1", 0), nullptr);
    EXPECT_EQ(kvdb_delete(&db, "a"), KVDB_ERROR_DB_NOT_READY);
    EXPECT_EQ(kvdb_sync(&db), KVDB_ERROR_DB_NOT_READY);
    EXPECT_EQ(kvdb_vacuum(&db), KVDB_ERROR_DB_NOT_READY);
    EXPECT_EQ(kvdb_close(&db), KVDB_ERROR_DB_NOT_READY);

    ASSERT_EQ(kvdb_open(&db, path.c_str(), 0), 0);
    EXPECT_EQ(kvdb_set(&db, nullptr, "1", 0), nullptr);
    EXPECT_EQ(kvdb_set(&db, "huge", nullptr, int64_t(UINT32_MAX)), nullptr);
}

}  // namespace
