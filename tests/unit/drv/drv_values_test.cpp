/*
 * Tests that variable values are saved to and loaded from a key-value database file opened in a
 * fresh temporary directory with its write-ahead log on. The fixture sends the module's log lines
 * into log_lines and installs variable tables through use, which points drv_vars and
 * drv_vars_count at its vector. Tests write records through drv_save_values or drv_values_put, or
 * set raw bytes with kvdb_set. They then read them back with drv_values_get into a freshly built
 * table and compare the fields.
 */
#include "drv/drv_values.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Shared by every test; SetUp clears it before hooking the logger, so lines from earlier tests
// never leak in.
std::vector<std::string> log_lines;

// Lines longer than 255 characters are cut by vsnprintf, so expectations must stay short.
void capture_log(const char *format, ...) {
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    log_lines.push_back(line);
}

class DrvValues : public ::testing::Test {
protected:
    std::string dir, path;
    std::vector<drv_var_t> vars;

    void SetUp() override {
        char tmpl[] = "/tmp/drv_values_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/values.kvdb";
        ASSERT_EQ(kvdb_open(&drv_values, path.c_str(), 1), 0);
        log_lines.clear();
        drv_values_on_log = capture_log;
    }
    void TearDown() override {
        // The hook is removed first and the table emptied before the database closes, so no later
        // call logs into a finished test or reads freed payloads.
        drv_values_on_log = nullptr;
        use({});
        kvdb_close(&drv_values);
        fs::remove_all(dir);
    }

    // Installs a table; payloads are heap copies as the framework keeps them.
    void use(std::vector<drv_var_t> table) {
        // The fixture owns every payload of the installed table, so a vector a test still needs
        // must be moved out of vars before the next use.
        for (drv_var_t &v : vars) free(v.payload);
        vars = std::move(table);
        drv_vars = vars.data();
        drv_vars_count = uint32_t(vars.size());
    }

    void reopen() {
        kvdb_close(&drv_values);
        ASSERT_EQ(kvdb_open(&drv_values, path.c_str(), 1), 0);
    }
};

// The payload is a strdup copy, because use later frees it; a null payload leaves payload null and
// payload_len 0.
drv_var_t var(const char *name, uint8_t state, int64_t time, double value, int16_t error, const char *payload) {
    drv_var_t v{};
    v.name = name;
    v.state = state;
    v.time = time;
    v.value = value;
    v.error = error;
    if (payload) {
        v.payload = strdup(payload);
        v.payload_len = uint32_t(strlen(payload));
    }
    return v;
}

const uint8_t dirty_value = DRV_STATE_DIRTY | DRV_STATE_HAS_VALUE;

TEST_F(DrvValues, DirtyVariablesSurviveARestart) {
    use({
        var("temp", dirty_value, 1700000000123, 21.5, 0, R"({"unit":"C"})"),
        var("never", DRV_STATE_DIRTY, 1700000000000, 0, 4000, nullptr),
        var("negative", dirty_value, -5, -1e300, -7, nullptr),
        var("clean", DRV_STATE_HAS_VALUE, 99, 1, 0, nullptr),
        var(nullptr, dirty_value, 1, 2, 0, nullptr),
    });
    // Four entries are dirty, the unnamed one among them; the checks expect the counter reset and
    // the dirty flag cleared on every entry.
    drv_need_save = 4;
    drv_save_values();
    EXPECT_EQ(drv_need_save, 0u);
    for (const drv_var_t &v : vars) EXPECT_FALSE(v.state & DRV_STATE_DIRTY);
    EXPECT_EQ(log_lines, (std::vector<std::string>{"save 4 values", "saved"}));
    // The entry without the dirty flag gets no record at all.
    EXPECT_FALSE(kvdb_exists(&drv_values, "clean")) << "only dirty variables are written";

    // Head layout, big-endian: time, value, error, payload length.
    uint32_t len;
    // The "never" entry has no value and no payload, so its record is the bare head of 22 bytes (8
    // + 8 + 6 in the table below).
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(kvdb_get(&drv_values, "never", &len));
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(len, uint32_t(DRV_VALUES_HEAD));
    const uint8_t head[DRV_VALUES_HEAD] = {0,    0,    0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00,  // 1700000000000
                                           0x00, 0x10, 0,    0,    0,    0,    0,    0,     // DBL_MIN
                                           0x0F, 0xA0, 0,    0,    0,    0};                // 4000, no payload
    EXPECT_EQ(memcmp(rec, head, sizeof head), 0);

    // Closing and reopening makes the reads below come from the file, not from the open image.
    reopen();
    std::vector<drv_var_t> fresh = {var("temp", 0, 0, 0, 0, nullptr), var("never", DRV_STATE_HAS_VALUE, 0, 5, 0, "[1]"),
                                    var("negative", 0, 0, 0, 0, nullptr), var("clean", 0, 0, 0, 0, nullptr)};
    // The saved table leaves vars before use runs, so its payloads survive for the comparison and
    // are freed at the end.
    std::vector<drv_var_t> saved = std::move(vars);
    vars.clear();
    use(fresh);
    // "never" starts with a value of 5 and a payload; loading must clear both, not keep them.
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(saved[i].name);
        ASSERT_EQ(drv_values_get(&drv_values, &vars[i]), 1);
        EXPECT_EQ(int64_t(vars[i].time), int64_t(saved[i].time));
        EXPECT_EQ(vars[i].error, saved[i].error);
        EXPECT_EQ(bool(vars[i].state & DRV_STATE_HAS_VALUE), bool(saved[i].state & DRV_STATE_HAS_VALUE));
        EXPECT_EQ(vars[i].value, saved[i].state & DRV_STATE_HAS_VALUE ? saved[i].value : 0);
        EXPECT_STREQ(vars[i].payload, saved[i].payload);
        EXPECT_EQ(vars[i].payload_len, saved[i].payload_len);
    }
    // A missing record returns 0 and leaves the entry untouched.
    EXPECT_EQ(drv_values_get(&drv_values, &vars[3]), 0);
    for (drv_var_t &v : saved) free(v.payload);
}

// A record saved before a value that is not a finite number became an error holds it with
// error 0: loaded as it is, every subscriber would read a good 0.
TEST_F(DrvValues, AValueSavedNotFiniteIsLoadedAsNoReading) {
    // The stored value and error, and the error expected after loading; a non-zero stored error is
    // kept as it is.
    struct Case {
        double saved;
        int16_t error, loaded_error;
    } cases[] = {{std::nan(""), 0, DRV_ERROR_NOT_FINITE},
                 {INFINITY, 0, DRV_ERROR_NOT_FINITE},
                 {-INFINITY, 0, DRV_ERROR_NOT_FINITE},
                 {std::nan(""), 2, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.saved);
        use({var("v", dirty_value, 9, c.saved, c.error, nullptr)});
        ASSERT_EQ(drv_values_put(&drv_values, &vars[0]), 0);
        // The reset entry ensures every field checked below comes from the record.
        use({var("v", 0, 0, 0, 0, nullptr)});
        EXPECT_EQ(drv_values_get(&drv_values, &vars[0]), 1);
        EXPECT_EQ(vars[0].value, 0);
        EXPECT_EQ(vars[0].error, c.loaded_error);
        EXPECT_FALSE(vars[0].state & DRV_STATE_HAS_VALUE) << "a later error 0 must not make its 0 a reading";
    }
}

// Raw records: the 22-byte head plus a 2-byte payload makes 24 bytes, and 21 bytes falls short of
// the head. A rejected record returns 0 and keeps the old payload. An accepted one replaces it,
// with null when the declared length runs past the bytes present.
TEST_F(DrvValues, ShortRecordsAndCutPayloads) {
    struct Case {
        const char *what;
        std::string record;
        int applied;
        const char *payload;
    } cases[] = {
        {"shorter than the head", std::string(21, '\0'), 0, "old"},
        {"payload longer than the record",
         std::string("\0\0\0\0\0\0\0\x09"
                     "\x3f\xf0\0\0\0\0\0\0"
                     "\0\x02"
                     "\0\0\0\x09"
                     "{}",
                     24),
         1, nullptr},
        {"payload length far beyond 32 bits",
         std::string("\0\0\0\0\0\0\0\x09"
                     "\x3f\xf0\0\0\0\0\0\0"
                     "\0\x02"
                     "\xff\xff\xff\xff"
                     "{}",
                     24),
         1, nullptr},
        {"whole payload",
         std::string("\0\0\0\0\0\0\0\x09"
                     "\x3f\xf0\0\0\0\0\0\0"
                     "\0\x02"
                     "\0\0\0\x02"
                     "{}",
                     24),
         1, "{}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The explicit size keeps the embedded zero bytes of the record.
        ASSERT_NE(kvdb_set(&drv_values, "v", c.record.data(), int64_t(c.record.size())), nullptr);
        use({var("v", 0, 0, 0, 0, "old")});
        EXPECT_EQ(drv_values_get(&drv_values, &vars[0]), c.applied);
        EXPECT_STREQ(vars[0].payload, c.payload);
        // A rejected record leaves the other fields as they were, so there is nothing more to
        // check.
        if (!c.applied) continue;
        EXPECT_EQ(int64_t(vars[0].time), 9);
        EXPECT_EQ(vars[0].value, 1.0);
        EXPECT_EQ(vars[0].error, 2);
        EXPECT_TRUE(vars[0].state & DRV_STATE_HAS_VALUE);
    }
}

// With the database closed, a save changes nothing: the flags, the counter and the log stay as
// they were.
TEST_F(DrvValues, NothingIsSavedWithoutAReadyDatabase) {
    kvdb_close(&drv_values);
    use({var("temp", dirty_value, 1, 2, 0, nullptr)});
    drv_need_save = 1;
    drv_save_values();
    EXPECT_TRUE(vars[0].state & DRV_STATE_DIRTY);
    EXPECT_EQ(drv_need_save, 1u);
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(DrvValues, AFailedSaveIsLoggedAsFailedNotAsSaved) {
    use({var("temp", dirty_value, 1, 2, 0, nullptr)});
    drv_need_save = 1;
    int ro = open("/dev/null", O_RDONLY);
    ASSERT_GE(ro, 0);
    // The log's descriptor becomes a read-only one, so the sync fails while writing the log.
    ASSERT_GE(dup2(ro, drv_values.wal_fd), 0);  // the write-ahead log now refuses every write
    close(ro);
    drv_save_values();
    // The failure is logged under its error name, and no "saved" line follows.
    EXPECT_EQ(log_lines, (std::vector<std::string>{"save 1 values", "save failed: KVDB_ERROR_WRITE_WAL_FILE"}));
}

}  // namespace
