// The trend recorder without the core: a table loaded through the client's hooks, changes pushed
// and written by the write pass, files read back with an independent big-endian decoder, the
// queries' answers compared as compact JSON, and the cleaner cutting files on disk (also while
// the main thread writes, for the tsan build).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/mtx.h"
#include "base/times.h"
#include "log_capture.h"
#include "rpc/corc.h"
#include "rpc/service.h"
#include "trends.h"

namespace fs = std::filesystem;

namespace {

// One decoded 16-byte row as the file holds it; counter is the six bits above the millisecond
// field, and the expected rows use it to show how error rows are counted.
struct Row {
    uint64_t time;
    double value;
    int error;
    int counter;
    // NaN never equals itself, so two NaN values count as equal here; without this, a row written
    // with NaN could never match its expected row.
    bool operator==(const Row &o) const {
        return time == o.time && error == o.error && counter == o.counter &&
               (value == o.value || (std::isnan(value) && std::isnan(o.value)));
    }
};

// Lets gtest print rows in failure messages, with the counter marked by a leading c.
std::ostream &operator<<(std::ostream &os, const Row &r) {
    return os << "{" << r.time << ", " << r.value << ", " << r.error << ", c" << r.counter << "}";
}

// Written by hand, not by the module's codec: the layout is what other readers rely on.
std::string raw_row(uint64_t time, double value, int error, int counter = 0) {
    // Big-endian layout: bytes 0-3 are whole seconds, 4-5 are milliseconds with the counter in the
    // top six bits, 6-7 are the error, and 8-15 are the double's bit pattern. Example:
    // 1700000001999 ms with counter 1 gives 1700000001 s and 999 | 1 << 10 = 0x7E7, so bytes 4-5
    // are 0x07 0xE7.
    uint8_t b[16];
    // The cast keeps only the low 32 bits of the seconds. 4294967297005 ms is second 4294967297,
    // stored as 1, which the wrap case expects back as 1005 ms.
    uint32_t s = uint32_t(time / 1000);
    // Milliseconds below 1000 fit in the low 10 bits (up to 1023), so the counter starts at bit
    // 10; the 16-bit cast drops any counter bits past 63.
    uint16_t ms = uint16_t(time % 1000 | counter << 10);
    uint64_t v;
    // Copies the double's bits into an integer so they can be shifted out a byte at a time.
    memcpy(&v, &value, 8);
    b[0] = uint8_t(s >> 24), b[1] = uint8_t(s >> 16), b[2] = uint8_t(s >> 8), b[3] = uint8_t(s);
    b[4] = uint8_t(ms >> 8), b[5] = uint8_t(ms);
    // Only the low 16 bits of the error are stored.
    b[6] = uint8_t(error >> 8), b[7] = uint8_t(error);
    for (int i = 0; i < 8; i++) b[8 + i] = uint8_t(v >> (56 - 8 * i));
    return std::string(reinterpret_cast<char *>(b), 16);
}

// Mirrors raw_row without the module's codec, so a change in the module's layout shows up as a
// mismatch rather than going unnoticed.
Row decode(const unsigned char *b) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | b[8 + i];
    double d;
    memcpy(&d, &v, 8);
    uint32_t s = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    int ms = b[4] << 8 | b[5];
    // Example: bytes 4-5 of 0x07 0xE7 give ms 2023. 2023 & 0x3ff = 999 is added to seconds times
    // 1000, and 2023 >> 10 = 1 is the counter.
    return {uint64_t(s) * 1000 + (ms & 0x3ff), d, b[6] << 8 | b[7], ms >> 10};
}

// A change as the tests push it; it has no counter because the write pass assigns one.
struct Change {
    uint64_t time;
    double value;
    int error;
};

// Every module parameter is a global, so each test starts from a fresh temporary directory and
// sets every parameter again; otherwise one test's settings would carry into the next.
class Trends : public ::testing::Test {
protected:
    std::string dir;

    // mkdtemp fills in the X's of tmpl. trend_param_dir keeps a pointer into dir, so tests that
    // point it at a local string set it back before that string dies. corc_param_var_size is set
    // here because load() allocates corc_vars in elements of that size.
    void SetUp() override {
        char tmpl[] = "/tmp/trends_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        trend_param_dir = dir.c_str();
        trend_param_max_rows = 3000;
        trend_param_max_answer_rows = 100000;
        trend_param_max_answer_vars = 1000;
        trend_param_max_trends_size = 0;
        trend_param_min_free_space = 0;
        trend_param_log_cln = false;
        trend_param_flush_period = 0;  // a pass writes every change pushed before it
        trend_size_check_period = 0;   // and checks every file
        trend_kept_files_max = 16384;
        trend_backdated_period = 60000;
        trend_param_max_buffered_rows = 1000000;
        corc_param_var_size = sizeof(trend_var_t);
        mtx_init();
        trend_write_init();
        trend_query_init();
    }

    // The table is unloaded before the write and query sides are freed. mtx_free then returns how
    // many names are still held, which must be 0. The log hook and switches that capture() turned
    // on are reset so the next test starts quiet.
    void TearDown() override {
        unload();
        trend_write_free();
        trend_query_free();
        if (service_logger) logger_free(service_logger);
        service_logger = nullptr;
        trend_param_log_cln = false;
        service_param_log_app = 0;
        EXPECT_EQ(mtx_free(), 0u) << "every name is let go";
        fs::remove_all(dir);
    }

    // Follows the core client's unload: trend_before_unload, then each row, then the table freed.
    // With no table loaded the count is 0 and corc_vars is null, so only trend_before_unload has
    // any effect.
    void unload() {
        trend_before_unload();
        for (int32_t i = 0; i < corc_vars_count; i++) trend_unload_var(i);
        free(corc_vars);
        corc_vars = nullptr;
        corc_vars_count = 0;
    }

    // The write path again, keeping at most n files open.
    void keep_files(uint32_t n) {
        // The write side is freed and built again around the new limit. With n = 0 no file stays
        // open between passes, as the descriptor-count test checks.
        trend_write_free();
        trend_kept_files_max = n;
        trend_write_init();
    }

    // A load of the table as the core client runs it.
    void load(std::vector<const char *> names) {
        // Any previous table is unloaded first. calloc gives one zeroed element more than the
        // count, and every row is set by name before trend_after_upload. Names may be empty,
        // dotted, repeated or null, as one test passes them.
        unload();
        corc_vars_count = int32_t(names.size());
        corc_vars = calloc(names.size() + 1, sizeof(trend_var_t));
        for (int32_t i = 0; i < corc_vars_count; i++) trend_set_var(i, names[size_t(i)]);
        trend_after_upload();
    }

    // Built from trend_param_dir at each call, so it follows tests that point the directory
    // elsewhere.
    std::string path(const std::string &name) { return std::string(trend_param_dir) + "/" + name; }

    // The process log's lines (the cleaner's too) go to log_lines.
    void capture() {
        // log_lines comes from log_capture.h and is cleared below so counts start at 0.
        // trend_param_log_cln and service_param_log_app let the cleaner's lines and the recorder's
        // own lines through; TearDown turns both off again.
        service_logger = logger_init();
        service_logger->flags = 1 | LOGGER_ENABLED;  // lines to the hook only
        service_logger->line_cb = [](const char *line, int len) { log_lines.emplace_back(line, size_t(len)); };
        trend_param_log_cln = true;
        service_param_log_app = 1;
        log_lines.clear();
    }
    // Counts lines that contain text anywhere. Tests use it to check that a message was logged
    // exactly once, not merely at all.
    size_t lines_with(const std::string &text) {
        return size_t(std::count_if(log_lines.begin(), log_lines.end(),
                                    [&](const std::string &l) { return l.find(text) != std::string::npos; }));
    }

    // A missing file reads as no bytes and gives an empty vector. A trailing partial row fails the
    // size check but is left out of the rows.
    std::vector<Row> rows(const std::string &name) {
        std::ifstream in(path(name), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(data.size() % 16, 0u) << name << " holds whole rows";
        std::vector<Row> out;
        for (size_t i = 0; i + 16 <= data.size(); i += 16)
            out.push_back(decode((const unsigned char *)data.data() + i));
        return out;
    }

    // Private to the owner, as the write path makes its files.
    void put_file(const std::string &name, const std::string &bytes) {
        // Overwrites any earlier content. Mode 0600 matches what RowsAreByteExactAndFilesPrivate
        // expects of the files the write path makes.
        std::ofstream(path(name), std::ios::binary) << bytes;
        fs::permissions(path(name), fs::perms::owner_read | fs::perms::owner_write);
    }

    // Rows at from + 1000, from + 2000, ... with the values 0, 1, ...
    void put_steps(const std::string &name, int n, uint64_t from = 0) {
        // Example: put_steps("v", 3) writes (1000, 0), (2000, 1), (3000, 2). With from =
        // 1700000000000, each time is shifted by that much.
        std::string s;
        for (int i = 0; i < n; i++) s += raw_row(from + uint64_t(i + 1) * 1000, i, 0);
        put_file(name, s);
    }

    // All of a pass's changes go to one row and end in a single trend_write_out. With
    // trend_param_flush_period 0 that call writes them, so how changes are split into passes
    // decides what folds together in the cases.
    void pass(int32_t row, std::vector<Change> changes) {
        for (const Change &c : changes) trend_push_var_change(row, c.time, c.value, c.error);
        trend_write_out();
    }

    template <class F>
    std::string query(F fn, const std::string &params) {
        // The answer is copied into a string before the tokens are freed. A null answer becomes
        // "<params>", so refusals compare like any other answer.
        json_tok_t *p = json_safe(params.c_str(), int(params.size()));
        const char *answer = fn(p);
        std::string out = answer ? answer : "<params>";
        json_free(p);
        return out;
    }
    std::string read(const std::string &p) {
        // trend_read's second argument is always 0 in these tests.
        return query([](const json_tok_t *t) { return trend_read(t, 0); }, p);
    }
    std::string log(const std::string &p) { return query(trend_log, p); }
    std::string slice(const std::string &p) { return query(trend_slice, p); }
    int write(const std::string &params) {
        // Returns trend_write's code as is: 0 when the change is queued, otherwise one of the
        // codes the write tests expect.
        json_tok_t *p = json_safe(params.c_str(), int(params.size()));
        int rc = trend_write(p);
        json_free(p);
        return rc;
    }
};

// Each case lists passes of changes for one variable and the rows the file must hold afterwards.
// The expected counters show the rule: an error row adds one to the counter of the row before it,
// and a good row repeats that counter.
TEST_F(Trends, WritePassFoldsRepeatsErrorsAndLateChangesIntoOrderedRows) {
    const double nan = std::nan("");
    struct Case {
        const char *what;
        std::vector<std::vector<Change>> passes;
        std::vector<Row> want;
    } cases[] = {
        {"three equal changes give one row", {{{1000, 1, 0}, {2000, 1, 0}, {3000, 1, 0}}}, {{1000, 1, 0, 0}}},
        {"an error after a good value of the pass becomes that value",
         {{{1000, 1, 0}, {2000, 0, 4108}}},
         {{1000, 1, 0, 0}}},
        {"the replacement looks only at the pass's own good values",
         {{{1000, 1, 0}}, {{2000, 0, 4108}}},
         {{1000, 1, 0, 0}, {2000, 0, 4108, 1}}},
        {"other error codes stay", {{{1000, 1, 0}, {2000, 0, 77}}}, {{1000, 1, 0, 0}, {2000, 0, 77, 1}}},
        {"a first row in error counts one error", {{{1000, 0, 5}}}, {{1000, 0, 5, 1}}},
        {"NaN never equals the row before", {{{1000, nan, 0}, {2000, nan, 0}}}, {{1000, nan, 0, 0}, {2000, nan, 0, 0}}},
        {"equal times keep their arrival order", {{{1000, 1, 0}, {1000, 2, 0}}}, {{1000, 1, 0, 0}, {1000, 2, 0, 0}}},
        {"arrival order is sorted by time",
         {{{3000, 3, 0}, {1000, 1, 0}, {2000, 2, 0}}},
         {{1000, 1, 0, 0}, {2000, 2, 0, 0}, {3000, 3, 0, 0}}},
        {"error rows after a late change are rolled back and written again with their own codes",
         {{{1000, 1, 0}}, {{2000, 0, 4100}}, {{3000, 0, 4109}}, {{4000, 0, 4108}}, {{1500, 2, 0}}},
         {{1000, 1, 0, 0}, {1500, 2, 0, 0}, {2000, 0, 4100, 1}, {3000, 0, 4109, 2}, {4000, 0, 4108, 3}}},
        {"a change older than a good row is dropped, a newer one of the pass is kept",
         {{{1000, 1, 0}, {2000, 2, 0}}, {{1500, 3, 0}, {2500, 4, 0}}},
         {{1000, 1, 0, 0}, {2000, 2, 0, 0}, {2500, 4, 0, 0}}},
        {"rolled-back error rows are written again when a good row stops the roll-back",
         {{{1000, 1, 0}}, {{2000, 0, 7}}, {{500, 5, 0}}},
         {{1000, 1, 0, 0}, {2000, 0, 7, 1}}},
        {"everything rolled back: the file starts again in time order",
         {{{2000, 0, 7}}, {{3000, 0, 8}}, {{1000, 1, 0}}},
         {{1000, 1, 0, 0}, {2000, 0, 7, 1}, {3000, 0, 8, 2}}},
        {"seconds past 32 bits wrap", {{{4294967296000ull + 1005, 1, 0}}}, {{1005, 1, 0, 0}}},
    };
    // load and remove give each case an empty file and a fresh record, so no case sees another's
    // last row. Trace of the roll-back case: 1000 good, then errors at 2000, 3000 and 4000 with
    // counters 1, 2 and 3. The late good 1500 rolls the error rows back and goes in after 1000;
    // the error rows are then written again with their own codes and counters.
    for (const Case &c : cases) {
        load({"v"});
        fs::remove(path("v"));
        for (const auto &p : c.passes) pass(0, p);
        EXPECT_EQ(rows("v"), c.want) << c.what;
    }
}

// Each pass holds one error with a different code, so none folds into another. Row i gets counter
// (i + 1) mod 64: the 63rd row has 63, the 64th wraps to 0 and the 65th has 1, all that six bits
// allow.
TEST_F(Trends, ErrorCounterWrapsAtSixtyFour) {
    load({"v"});
    for (int i = 0; i < 65; i++) pass(0, {{uint64_t(i + 1) * 1000, 0, 100 + i}});
    std::vector<Row> r = rows("v");
    ASSERT_EQ(r.size(), 65u);
    EXPECT_EQ(r[62].counter, 63);
    EXPECT_EQ(r[63].counter, 0);
    EXPECT_EQ(r[64].counter, 1);
}

TEST_F(Trends, RowsAreByteExactAndFilesPrivate) {
    load({"v"});
    // The second change is an error, so its row gets counter 1. The expected bytes come from
    // raw_row, not from the module.
    pass(0, {{1700000000123, -2.5, 0}, {1700000001999, 0, 4321}});
    std::ifstream in(path("v"), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data, raw_row(1700000000123, -2.5, 0, 0) + raw_row(1700000001999, 0, 4321, 1));
    // Masking with perms::all drops the file-type bits, so only the mode is compared.
    EXPECT_EQ(fs::status(path("v")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// What a crash leaves at the end of a file, a row cut short or blocks of zeros the file grew by
// and never got written (they stayed in the middle, rows at time 0, out of time order), is cut
// before rows are appended.
TEST_F(Trends, PartialRowOrZerosLeftByACrashAreCutBeforeAppending) {
    struct Case {
        const char *what;
        std::string file;
        std::vector<Row> want;
    } cases[] = {
        {"partial row", raw_row(1000, 1, 0) + std::string(5, '\x7f'), {{1000, 1, 0, 0}, {2000, 2, 0, 0}}},
        {"zero rows", raw_row(1000, 1, 0) + std::string(100 * 16, '\0'), {{1000, 1, 0, 0}, {2000, 2, 0, 0}}},
        {"zero rows and part of one",
         raw_row(1000, 1, 0) + std::string(16 + 7, '\0'),
         {{1000, 1, 0, 0}, {2000, 2, 0, 0}}},
        {"only zeros", std::string(32, '\0'), {{2000, 2, 0, 0}}},
        {"a zero value at time 0 before good rows stays",
         raw_row(0, 0, 0) + raw_row(1000, 1, 0),
         {{0, 0, 0, 0}, {1000, 1, 0, 0}, {2000, 2, 0, 0}}},
    };
    // put_file runs before load, so the load finds the damaged file; one pass then appends 2000. A
    // 5-byte tail, or zeros after the last real row, is cut. A zero row followed by a real row is
    // not at the end, so it stays.
    for (const Case &c : cases) {
        put_file("v", c.file);
        load({"v"});
        pass(0, {{2000, 2, 0}});
        EXPECT_EQ(rows("v"), c.want) << c.what;
    }
}

TEST_F(Trends, FileThatCannotBeOpenedLosesThatPassOnly) {
    // A directory at the file's name makes the first pass's open fail. Once the directory is gone,
    // the next pass makes the file, which holds only that pass's row.
    load({"v"});
    fs::create_directory(path("v"));
    pass(0, {{1000, 1, 0}});
    fs::remove(path("v"));
    pass(0, {{2000, 2, 0}});
    EXPECT_EQ(rows("v"), (std::vector<Row>{{2000, 2, 0, 0}}));
}

TEST_F(Trends, KeptOpenFileCutOrRemovedMeanwhileIsFollowed) {
    // Each step changes the file behind the write path between passes and checks where the next
    // row lands: after an in-place cut, into a file made again, into a file renamed over the name,
    // and nowhere when a fifo takes the name.
    load({"v"});
    pass(0, {{1000, 1, 0}, {2000, 2, 0}});
    fs::resize_file(path("v"), 16);  // as the cleaner cuts
    pass(0, {{3000, 3, 0}});
    EXPECT_EQ(rows("v"), (std::vector<Row>{{1000, 1, 0, 0}, {3000, 3, 0, 0}})) << "appended after the rows left";
    fs::remove(path("v"));
    // 4000 repeats the value 3 of the removed file's last row. It is still written, because the
    // new file has no row for it to repeat.
    pass(0, {{4000, 3, 0}});
    EXPECT_EQ(rows("v"), (std::vector<Row>{{4000, 3, 0, 0}}))
        << "a removed file is made again, not written into the void, and starts with the value";
    put_file("other", raw_row(500, 9, 0));
    fs::rename(path("other"), path("v"));
    pass(0, {{5000, 5, 0}});
    EXPECT_EQ(rows("v"), (std::vector<Row>{{500, 9, 0, 0}, {5000, 5, 0, 0}})) << "a file renamed over it is followed";
    fs::remove(path("v"));
    // mkfifo puts a fifo where the removed file was, under the same name.
    ASSERT_EQ(mkfifo(path("v").c_str(), 0600), 0);
    pass(0, {{6000, 6, 0}});
    EXPECT_EQ(fs::status(path("v")).type(), fs::file_type::fifo) << "a fifo in its place is not written";
}

TEST_F(Trends, FileOrDirectoryChangedOutsideIsFollowedByItsName) {
    // The trend directory is dir/p/t; each case changes something under the writer's feet
    // between two passes, and says where the rows written before it must be found; with the
    // file kept open or opened at every pass, its size checked at every pass or once an hour
    // (what the watch does not see, a cut in place, waits for that check).
    std::string top = dir + "/p", t = top + "/t";
    // Each case changes the tree between the second and third passes and names where the first two
    // rows must stay.
    struct Case {
        const char *what;
        std::function<void()> change;
        std::string old_file;   // where rows 1 and 2 stay
        std::vector<Row> want;  // the variable's file afterwards
        bool named = true;      // a name changes: seen before the size check is due
    } cases[] = {
        {"renamed away: a new file under the name",
         [&] { fs::rename(t + "/v", t + "/v.old"); },
         t + "/v.old",
         {{3000, 3, 0, 0}}},
        {"the directory moved and a link to a copy put in its place",
         [&] {
             // fs::copy without the recursive option copies the files directly in t. The copy
             // therefore holds rows 1 and 2, the name's file ends with three rows, and t.old/v
             // keeps two.
             fs::rename(t, top + "/t.old");
             fs::copy(top + "/t.old", top + "/copy");
             fs::create_directory_symlink(top + "/copy", t);
         },
         top + "/t.old/v",
         {{1000, 1, 0, 0}, {2000, 2, 0, 0}, {3000, 3, 0, 0}}},
        {"its parent moved and a link to a copy put in its place (no event in the directory)",
         [&] {
             // Here the copy must be recursive to reach p/t/v. The renamed tree keeps the old
             // file, which must get nothing more.
             fs::rename(top, dir + "/p.old");
             fs::copy(dir + "/p.old", dir + "/copy", fs::copy_options::recursive);
             fs::create_directory_symlink(dir + "/copy", top);
         },
         dir + "/p.old/t/v",
         {{1000, 1, 0, 0}, {2000, 2, 0, 0}, {3000, 3, 0, 0}}},
        {"a file with a later row renamed over it: the change before that row is not appended",
         [&] {
             // 5000 is later than the 3000 of the next pass, so that change falls before the
             // file's last row and is dropped.
             std::ofstream(t + "/other", std::ios::binary) << raw_row(5000, 9, 0);
             fs::rename(t + "/other", t + "/v");
         },
         "",
         {{5000, 9, 0, 0}}},
        {"cut inside a row: the append starts at a whole row",
         [&] { fs::resize_file(t + "/v", 16 + 7); },
         "",
         {{1000, 1, 0, 0}, {3000, 3, 0, 0}},
         false},
    };
    // trend_param_dir points into t; it is set back to dir at the end, before t goes out of scope.
    trend_param_dir = t.c_str();
    // Four rounds: files kept open or not, and sizes checked at every pass or hourly. Cases with
    // no name change are skipped when the check is hourly, because an in-place cut is then not
    // seen until the check falls due.
    for (uint32_t kept : {16384u, 0u})
        for (int64_t check_period : {0, 3600000}) {
            keep_files(kept);
            trend_size_check_period = check_period;
            for (const Case &c : cases) {
                if (check_period && !c.named) continue;
                std::string what = std::string(c.what) + (kept ? ", kept open" : ", not kept open") +
                                   (check_period ? ", size checked hourly" : "");
                // Each case starts from a new tree in which the variable's file does not exist
                // yet.
                fs::remove_all(top);
                fs::remove_all(dir + "/p.old");
                fs::remove_all(dir + "/copy");
                fs::create_directories(t);
                load({"v"});
                pass(0, {{1000, 1, 0}});
                pass(0, {{2000, 2, 0}});  // an open of a file checked in this round
                c.change();
                pass(0, {{3000, 3, 0}});
                EXPECT_EQ(rows("v"), c.want) << what;
                if (!c.old_file.empty()) {
                    // 32 bytes are the two rows written before the change.
                    EXPECT_EQ(fs::file_size(c.old_file), 32u) << what << ": the old file gets nothing";
                }
                load({});  // the kept descriptors go before the next case's tree
                trend_dir_close();
            }
        }
    trend_param_dir = dir.c_str();
}

TEST_F(Trends, LateChangeAfterTheCleanerCutRollsBackTheRowsThatAreLeft) {
    load({"v"});
    // After these two passes the rows are: 1000 good with counter 0, 2000 error 7 with counter 1,
    // and 3000 error 8 with counter 2.
    pass(0, {{1000, 1, 0}, {2000, 0, 7}});
    pass(0, {{3000, 0, 8}});
    ASSERT_EQ(file_trunc(path("v").c_str(), 0, 16, 4096), 0);  // the cleaner's cut of the oldest row
    // After the cut no good row is left, so both error rows are rolled back. 2500 goes between
    // them and takes counter 1 from the 2000 row before it, and 3000 keeps counter 2.
    pass(0, {{2500, 2, 0}});
    EXPECT_EQ(rows("v"), (std::vector<Row>{{2000, 0, 7, 1}, {2500, 2, 0, 1}, {3000, 0, 8, 2}}));
}

TEST_F(Trends, FilesNotKeptOpenAreAllClosedAfterThePassAndAFlush) {
    // Counts the entries of /proc/self/fd. The directory iterator's own descriptor appears in
    // every count, so only changes between counts matter.
    auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
    keep_files(0);
    constexpr int NAMES = 150;  // more than the descriptors closed at once
    std::vector<std::string> names;
    for (int i = 0; i < NAMES; i++) names.push_back("v" + std::to_string(i));
    std::vector<const char *> rows_of;
    for (const std::string &n : names) rows_of.push_back(n.c_str());
    load(rows_of);
    // Measured after the load, so only descriptors that the passes or the flush leave open would
    // change it.
    auto before = open_fds();
    for (int64_t t : {1000, 2000}) {
        for (int32_t row = 0; row < NAMES; row++) trend_push_var_change(row, uint64_t(t), double(t + row), 0);
        trend_write_out();
        EXPECT_EQ(open_fds(), before) << "after the pass at " << t;
    }
    // trend_flush writes the change pushed for v7, as a query does, and must not leave its file
    // open either. v7 then holds three rows and every other file two.
    trend_push_var_change(7, 3000, 1, 0);
    trend_flush("v7");
    EXPECT_EQ(open_fds(), before) << "after a query's flush";
    for (int32_t row : {0, 7, NAMES - 1}) EXPECT_EQ(rows(names[size_t(row)]).size(), row == 7 ? 3u : 2u) << row;
}

TEST_F(Trends, ShortWriteIsCutBackToWholeRows) {
    load({"v"});
    pass(0, {{1000, 1, 0}});
    // The file-size limit is lowered so writes past 40 bytes fail. SIGXFSZ is ignored so that the
    // failing write returns an error instead of the signal killing the process.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto *prev = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    tight.rlim_cur = 40;  // room for one more row and a half
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The file holds 16 bytes. Three rows need 48 more but only 24 fit, so the write comes up
    // short.
    pass(0, {{2000, 2, 0}, {3000, 3, 0}, {4000, 4, 0}});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(rows("v"), (std::vector<Row>{{1000, 1, 0, 0}})) << "the failed pass leaves no partial row";
    // 5000 repeats the value 1 of the row that survived and is skipped; 6000 brings 5 and is
    // written.
    pass(0, {{5000, 1, 0}, {6000, 5, 0}});
    EXPECT_EQ(rows("v"), (std::vector<Row>{{1000, 1, 0, 0}, {6000, 5, 0, 0}}))
        << "the last row is read again: a repeat of it is still skipped";
}

TEST_F(Trends, UnusableAndDuplicateNamesNeverShareOrEscapeTheDirectory) {
    // Rows 1 to 4 and 6 are an empty name, dot names, a slash and a null, and none gets a record.
    // Row 5 repeats a.
    load({"a", "", ".", "..", "x/y", "a", nullptr});
    for (int32_t row : {1, 2, 3, 4, 6}) EXPECT_EQ(trend_var(row), nullptr) << "row " << row;
    EXPECT_EQ(trend_var(5), trend_var(0)) << "a repeated name shares the first row's record";
    // Changes pushed through row 0 and row 5 interleave in time and land in the one file in time
    // order.
    trend_push_var_change(0, 1000, 1, 0);
    trend_push_var_change(5, 2000, 2, 0);
    trend_push_var_change(0, 3000, 3, 0);
    trend_write_out();
    EXPECT_EQ(rows("a"), (std::vector<Row>{{1000, 1, 0, 0}, {2000, 2, 0, 0}, {3000, 3, 0, 0}}));
    // Only a was made in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Trends, TimeSearchFindsTheLastRowBeforeTheTarget) {
    // A fixed seed makes every round repeat the same way on each run.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        // Small files, and files of many windows whose rows crowd and jump apart, so guesses from
        // the times miss and the search must narrow down anyway.
        int n = 1 + int(rng() % (round % 3 ? 40 : 5000));
        std::vector<uint64_t> times;
        uint64_t t = 1000;
        std::string bytes;
        for (int i = 0; i < n; i++) {
            // One step in 50 jumps up to 10^7 ms ahead; the rest move 0, 1000 or 2000 ms, so equal
            // times are common.
            t += rng() % 50 == 0 ? rng() % 10000000 : (rng() % 3) * 1000;  // duplicates on purpose
            times.push_back(t);
            bytes += raw_row(t, i, 0);
        }
        put_file("s", bytes);
        trend_file_t f;
        ASSERT_EQ(trend_open_read(&f, "s"), 0);
        for (int probe = 0; probe < 30; probe++) {
            // lo and hi pick a random range [lo, hi] of row indices, with hi never below lo.
            uint64_t lo = rng() % uint64_t(n), hi = lo + rng() % (uint64_t(n) - lo);
            // Odd probes aim at an existing time or 1 ms to either side of it. Even probes pick
            // any time from 500 up to past the last row.
            uint64_t target = probe % 2 ? times[lo + rng() % (hi - lo + 1)] + rng() % 3 - 1 : 500 + rng() % (t + 2000);
            uint64_t got = trend_search(&f, lo, hi, target);
            // The expected answer comes from a linear scan: the last index in range whose time is
            // below target, or lo if there is none. An equal time does not count as before.
            uint64_t want = lo;
            for (uint64_t i = lo; i <= hi; i++)
                if (times[i] < target) want = i;
            ASSERT_EQ(got, want) << "round " << round << " rows " << n << " target " << target
                                 << ": the last row before it, else the first of the range";
        }
        EXPECT_EQ(f.error, 0);
        trend_close(&f);
    }
}

TEST_F(Trends, FilesPastFourGiBAreReadByPosition) {
    // A sparse file: 5 GiB of zero rows (time 0, in order), then three real ones.
    constexpr uint64_t ZERO_ROWS = (uint64_t(5) << 30) / 16;
    {
        // This only creates the empty file. resize_file then extends it without writing, so where
        // the file system supports holes the zeros take no blocks.
        std::ofstream out(path("big"), std::ios::binary);
        ASSERT_TRUE(out);
    }
    std::error_code ec;
    // 5 GiB / 16 gives 335544320 zero rows. All have time 0, so the file stays in time order.
    fs::resize_file(path("big"), ZERO_ROWS * 16, ec);
    // A file system that cannot hold a file this large skips the test rather than failing it.
    if (ec) GTEST_SKIP() << "no sparse 5 GiB file here: " << ec.message();
    {
        // The three real rows are appended after the zeros, from byte offset 5 GiB.
        std::ofstream out(path("big"), std::ios::binary | std::ios::app);
        out << raw_row(1700000001000, 1, 0) + raw_row(1700000002000, 2, 0) + raw_row(1700000003000, 3, 0);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A map of the whole file needs as much address space as the file: where there is plenty
    // (64 bits) a limit of 1 GiB above what the process holds shows that none is made.
    struct rlimit old;
    // VmSize is in kB, hence the shift by 10. The new limit is the current size plus 1 GiB, never
    // above the old limit; sanitizer builds leave the limit alone.
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit tight = old;
    std::ifstream status("/proc/self/status");
    for (std::string line; sizeof(void *) == 8 && std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, (std::stoull(line.substr(7)) << 10) + (rlim_t(1) << 30));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
#endif
    // All five queries run under the tight limit, which is lifted before any answer is compared.
    std::string last = read(R"([["big",0,0,2]])");
    std::string range = read(R"([["big",1700000001500,1700000009000]])");
    std::string sampled = read(R"([["big",1,1700000009000,2,true]])");
    std::string at = slice(R"({"time":1700000002500,"vars":["big"]})");
    std::string rows = log(R"({"time1":1700000001000,"time2":1700000009000,"vars":["big"]})");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
#endif
    // The file holds ZERO_ROWS + 3 = 335544323 rows.
    std::string total = std::to_string(ZERO_ROWS + 3);
    // Each row is sent as [time, value]. The first time is counted from the answer's time1 and
    // each later one from the row before. With time1 0, 1700000002000 is absolute and the next row
    // comes 1000 ms later.
    EXPECT_EQ(last, R"({"time1":0,"time2":0,"data":[[[1700000002000,2],[1000,3]]],"total":[)" + total + "]}");
    EXPECT_EQ(range,
              R"({"time1":1700000001500,"time2":1700000009000,"data":[[[-500,1],[1000,2],[1000,3]]],"total":[3]})");
    // The row in force before time1 1 is the last zero row, at time 0, hence -1. It counts in the
    // total of 4 together with the three real rows.
    EXPECT_EQ(sampled, R"({"time1":1,"time2":1700000009000,"data":[[[-1,0],[1700000001000,1]]],"total":[4]})");
    EXPECT_EQ(at, "[[1700000002000,2]]");
    // log also starts from the row in force before time1, here the last zero row, so its offset is
    // -1700000001000.
    EXPECT_EQ(
        rows,
        R"({"time1":1700000001000,"time2":1700000009000,"total":4,"data":[[[-1700000001000,0],[1700000001000,1],[1000,2],[1000,3]]]})");
}

TEST_F(Trends, RowsThatCannotBeReadAreReported) {
    put_steps("v", 300);
    trend_file_t f;
    ASSERT_EQ(trend_open_read(&f, "v"), 0);
    // The open happened at 300 rows. The file now holds one, so row 250 lies past its end.
    fs::resize_file(path("v"), 16);  // cut by another program meanwhile
    trend_change_t c;
    trend_row(&f, 250, &c);
    EXPECT_NE(f.error, 0) << "a short read is an error, not a row";
    trend_close(&f);
}

TEST_F(Trends, ReadAnswers) {
    // v has rows at 1000 to 10000 ms with values 0 to 9.
    put_steps("v", 10);
    // r: 1000 1 | 2000 err (c1) | 3000 2 (c1) | 4000 3 | 5000 4
    put_file("m", raw_row(1000, 1, 0, 0) + raw_row(2000, 0, 9, 1) + raw_row(3000, 2, 0, 1) + raw_row(4000, 3, 0, 1) +
                      raw_row(5000, 4, 0, 1));
    // sparse has three rows a second apart, then jumps of 47 s and 50 s, so sampling by time and
    // sampling by index pick different rows.
    put_file("sparse", raw_row(1000, 0, 0) + raw_row(2000, 1, 0) + raw_row(3000, 2, 0) + raw_row(50000, 3, 0) +
                           raw_row(100000, 4, 0));
    // dup has three rows that share time 1000.
    put_file("dup", raw_row(1000, 0, 0) + raw_row(1000, 1, 0) + raw_row(1000, 2, 0) + raw_row(1003, 3, 0) +
                        raw_row(2000, 4, 0));
    // A file with no rows, which the cases answer like a missing one.
    put_file("empty", "");
    struct Case {
        const char *what, *params, *want;
    } cases[] = {
        {"no times: the last rows up to the limit, total of the file", R"([["v",0,0,3]])",
         R"({"time1":0,"time2":0,"data":[[[8000,7],[1000,8],[1000,9]]],"total":[10]})"},
        {"the rows in force just before time1 and time2 bound the range", R"([["v",3000,5000]])",
         R"({"time1":3000,"time2":5000,"data":[[[-1000,1],[1000,2],[1000,3]]],"total":[3]})"},
        {"sampled by index", R"([["v",1,10000,4]])",
         R"({"time1":1,"time2":10000,"data":[[[999,0],[2000,2],[2000,4],[2000,6]]],"total":[9]})"},
        {"as many rows as samples: a row the index lands on twice is sent once", R"([["v",1,4500,4]])",
         R"({"time1":1,"time2":4500,"data":[[[999,0],[1000,1],[1000,2]]],"total":[4]})"},
        {"sampled by time over sparse rows", R"([["sparse",1,200000,3,true]])",
         R"({"time1":1,"time2":200000,"data":[[[999,0],[2000,2],[47000,3]]],"total":[5]})"},
        {"by time never past the range's last row", R"([["dup",1001,1500,2,true]])",
         R"({"time1":1001,"time2":1500,"data":[[[-1,2],[3,3]]],"total":[2]})"},
        {"error rows between two good samples: a marker", R"([["m",1,6000,2]])",
         R"({"time1":1,"time2":6000,"data":[[[999,1],[1,1,3020],[2000,2]]],"total":[5]})"},
        {"a limit of 0 gives no rows", R"([["v",1,10000,0]])", R"({"time1":1,"time2":10000,"data":[[]],"total":[9]})"},
        {"the key caps the limit; every spec answers in order", R"([["missing",5],["empty"],[],7,["v",0,0,99999]])",
         R"({"time1":0,"time2":0,"data":[[],[],[],[],[[1000,0],[1000,1],[1000,2],[1000,3],[1000,4],[1000,5],[1000,6],[1000,7],[1000,8],[1000,9]]],"total":[0,0,0,0,10]})"},
        {"unusable names touch no file", R"([["../v"],["a/v"],[null],["v\u0000x"],[{}],["."]])",
         R"({"time1":0,"time2":0,"data":[[],[],[],[],[],[]],"total":[0,0,0,0,0,0]})"},
        {"no specs", "[]", R"({"time1":18446744073709551615,"time2":0,"data":[],"total":[]})"},
        {"params not an array", R"({"a":1})", "<params>"},
    };
    // Trace of the 3000-5000 case: the row in force before 3000 is 2000 (value 1) and the one
    // before 5000 is 4000, so three rows are counted and sent, the first at 2000 - 3000 = -1000.
    // An answer's time1 and time2 are the least time1 and the greatest time2 of its specs; with no
    // specs they stay at 2^64 - 1 and 0.
    for (const Case &c : cases) EXPECT_EQ(read(c.params), c.want) << c.what;
    // Lowering the key to 5 caps both specs' 99999: the first spec gets the file's last five rows,
    // the second five samples of the nine rows from 1 to 10000.
    trend_param_max_rows = 5;
    EXPECT_EQ(read(R"([["v",0,0,99999],["v",1,10000,99999]])"),
              R"({"time1":0,"time2":10000,"data":[[[6000,5],[1000,6],[1000,7],[1000,8],[1000,9]],)"
              R"([[1000,0],[1000,1],[2000,3],[1000,4],[2000,6]]],"total":[10,9]})")
        << "the key caps what a spec asks for";
}

TEST_F(Trends, AnswersStayWithinTheirBounds) {
    put_steps("v", 10);
    put_steps("w", 10);
    // Bounds small enough for the cases: 12 rows and 3 names per answer.
    trend_param_max_answer_rows = 12;
    trend_param_max_answer_vars = 3;
    // Three copies of v: one read of its ten rows, with the two copies answered as [].
    std::string copies = R"({"time1":1,"time2":20000,"vars":["v")";
    for (int i = 0; i < 2; i++) copies += R"(,"v")";
    copies += "]}";
    // Over the bounds: v and w hold 20 rows against 12, four names against 3, 7 + 7 samples asked
    // against 12 rows, and four specs against 3.
    struct Case {
        const char *what;
        const char *(*fn)(const json_tok_t *);
        std::string params;
        const char *want;  // none: refused
    } cases[] = {
        {"rows up to the bound", trend_log, R"({"time1":1,"time2":20000,"vars":["v"]})",
         R"({"time1":1,"time2":20000,"total":10,"data":[[[999,0],[1000,1],[1000,2],[1000,3],[1000,4],[1000,5],[1000,6],[1000,7],[1000,8],[1000,9]]]})"},
        {"copies of a name are answered once", trend_log, copies,
         R"({"time1":1,"time2":20000,"total":10,"data":[[[999,0],[1000,1],[1000,2],[1000,3],[1000,4],[1000,5],[1000,6],[1000,7],[1000,8],[1000,9]],[],[]]})"},
        {"rows past the bound", trend_log, R"({"time1":1,"time2":20000,"vars":["v","w"]})", nullptr},
        {"more names than the bound", trend_slice, R"({"time":5000,"vars":["v","w","x","y"]})", nullptr},
        {"names up to the bound", trend_slice, R"({"time":5000,"vars":["v","w","x"]})", "[[4000,3],[4000,3],[]]"},
        {"samples past the bound", [](const json_tok_t *t) { return trend_read(t, 0); },
         R"([["v",1,20000,7],["w",1,20000,7]])", nullptr},
        {"specs past the bound", [](const json_tok_t *t) { return trend_read(t, 0); }, "[[],[],[],[]]", nullptr},
    };
    // A refused query returns null and leaves trend_query_refusal set; an answered one is compared
    // as text.
    for (const Case &c : cases) {
        json_tok_t *p = json_safe(c.params.c_str(), int(c.params.size()));
        const char *answer = c.fn(p);
        if (c.want) EXPECT_STREQ(answer, c.want) << c.what;
        else {
            EXPECT_EQ(answer, nullptr) << c.what;
            EXPECT_NE(trend_query_refusal, nullptr) << c.what << ": the refusal says why";
        }
        json_free(p);
    }
    // Set back here too, although SetUp sets both again for the next test.
    trend_param_max_answer_rows = 100000;
    trend_param_max_answer_vars = 1000;
}

// A variable's name may be a link to its file on another disk: writes and reads go to that file
// and the link stays. What is no regular file, behind a link or not, is neither written nor
// read, and "read", "log" and "slice" fail (3025) rather than answer it as having no history,
// which a name without a file has.
TEST_F(Trends, ReadsAndWritesTheFileALinkNamesAndOnlyARegularOne) {
    capture();
    // v's file is moved to other and reached through a link. fifo and d are links to a fifo and a
    // directory there, dangling points at nothing, and plain_fifo is a fifo in the trend directory
    // itself.
    std::string t = dir + "/t", other = dir + "/other";
    fs::create_directories(t);
    fs::create_directories(other + "/d");
    trend_param_dir = t.c_str();
    put_steps("v", 2);
    fs::rename(path("v"), other + "/v");
    fs::create_symlink(other + "/v", path("v"));
    ASSERT_EQ(mkfifo((other + "/fifo").c_str(), 0600), 0);
    fs::create_symlink(other + "/fifo", path("fifo"));
    fs::create_symlink(other + "/nowhere", path("dangling"));
    fs::create_symlink(other + "/d", path("d"));
    ASSERT_EQ(mkfifo(path("plain_fifo").c_str(), 0600), 0);
    // Only v, fifo and dangling are variables; d, plain_fifo and short are only queried.
    load({"v", "fifo", "dangling"});
    pass(0, {{3000, 3, 0}});
    EXPECT_TRUE(fs::is_symlink(path("v")));
    // The row goes through the link into the moved file, after its two rows.
    EXPECT_EQ(rows("v"), (std::vector<Row>{{1000, 0, 0, 0}, {2000, 1, 0, 0}, {3000, 3, 0, 0}}));
    EXPECT_EQ(read(R"([["v",0,0,3],["missing"]])"),
              R"({"time1":0,"time2":0,"data":[[[1000,0],[1000,1],[1000,3]],[]],"total":[3,0]})");
    pass(1, {{3000, 3, 0}});
    pass(2, {{3000, 3, 0}});
    EXPECT_EQ(lines_with("write error: fifo (not a regular file)"), 1u);
    EXPECT_EQ(lines_with("write error: dangling (a symbolic link whose file is missing)"), 1u);
    EXPECT_FALSE(fs::exists(other + "/nowhere")) << "no file made where the link's disk may be unmounted";
    EXPECT_EQ(write(R"(["dangling",3000,1,0])"), TREND_ERROR_NOT_STORED);
    // A kernel file that says it holds a page and reads short: rows that cannot be read.
    const char *sys = "/sys/devices/system/cpu/online";
    // The case runs only where this /sys file exists and reports a size of at least 64 bytes.
    bool short_file = fs::is_regular_file(sys) && fs::file_size(sys) >= 64;
    if (short_file) fs::create_symlink(sys, path("short"));
    // Each bad name is asked beside v, which alone would be answered, so the whole query fails
    // because of the one name, and the refusal must name it.
    for (const char *name : {"fifo", "plain_fifo", "d", "dangling", "short"}) {
        if (!strcmp(name, "short") && !short_file) continue;
        std::string spec = std::string(R"([["v"],[")") + name + R"(",0,0,3]])";
        std::string vars = std::string(R"("vars":["v",")") + name + R"("]})";
        auto failed = [&](const char *what, const std::string &answer) {
            EXPECT_EQ(answer, "<params>") << what << " " << name;
            EXPECT_EQ(trend_query_code, TREND_ERROR_NOT_READ) << what << " " << name;
            EXPECT_NE(std::string(trend_query_refusal ? trend_query_refusal : "").find(name), std::string::npos);
        };
        failed("read", read(spec));
        failed("log", query(trend_log, R"({"time1":0,"time2":5000,)" + vars));
        failed("slice", query(trend_slice, R"({"time":5000,)" + vars));
    }
    // t dies at the end of the test, so trend_param_dir is pointed back at dir.
    trend_param_dir = dir.c_str();
}

TEST_F(Trends, LogAndSliceAnswers) {
    put_steps("v", 10);
    put_steps("w", 2);
    struct Case {
        const char *what;
        const char *(*fn)(const json_tok_t *);
        const char *params, *want;
    } cases[] = {
        {"every row of each name; a repeated name is locked and answered once", trend_log,
         R"({"time1":7500,"time2":20000,"vars":["w","v","missing","w"]})",
         R"({"time1":7500,"time2":20000,"total":5,"data":[[[-5500,1]],[[-500,6],[1000,7],[1000,8],[1000,9]],[],[]]})"},
        {"without time2 the rows are counted but not sent", trend_log, R"({"time1":1,"vars":["v"]})",
         R"({"time1":1,"time2":0,"total":10,"data":[[]]})"},
        {"a reversed range counts its rows and sends none", trend_log, R"({"time1":5000,"time2":2000,"vars":["v"]})",
         R"({"time1":5000,"time2":2000,"total":1,"data":[[]]})"},
        {"the row in force, absolute time; before the first row nothing", trend_slice,
         R"({"time":2500,"vars":["v","missing","v",null]})", R"([[2000,1],[],[],[]])"},
        {"before the first row", trend_slice, R"({"time":500,"vars":["v"]})", "[[]]"},
        {"a time as a text that is wholly one (the console sends texts)", trend_slice,
         R"({"time":"2500","vars":["v"]})", "[[2000,1]]"},
    };
    // First case: w's only row before 7500 is 2000, sent at 2000 - 7500 = -5500. v's row in force
    // is 7000, sent at -500, followed by three more rows. total is 1 + 4 = 5 across names, and the
    // repeated w and the missing name get [].
    for (const Case &c : cases) EXPECT_EQ(query(c.fn, c.params), c.want) << c.what;
    // With max_rows at 3, time2 drops to 3000, where v's third row is; w's two rows fit below it,
    // while total still counts all 12 rows.
    trend_param_max_rows = 3;
    EXPECT_EQ(log(R"({"time1":1,"time2":20000,"vars":["v","w"]})"),
              R"({"time1":1,"time2":3000,"total":12,"data":[[[999,0],[1000,1],[1000,2]],[[999,0],[1000,1]]]})")
        << "the row limit lowers time2 for every variable";
}

TEST_F(Trends, MalformedParamsAreRefusedNotReadAsSomeOtherNumber) {
    put_steps("v", 10);
    // A plain function pointer, so the lambda cannot capture; trend_read's second argument is 0.
    const char *(*read0)(const json_tok_t *) = [](const json_tok_t *t) { return trend_read(t, 0); };
    struct Case {
        const char *what;
        const char *(*fn)(const json_tok_t *);
        const char *params;
    } cases[] = {
        {"a negative time would wrap to 2^64 - 5", read0, R"([["v",-5]])"},
        {"a text that is no number", read0, R"([["v","abc"]])"},
        {"a time past the whole numbers of a double", read0, R"([["v",1e+30]])"},
        {"time2 as well", read0, R"([["v",1,1e+20]])"},
        {"a fractional time", read0, R"([["v",1.5]])"},
        {"a null time", read0, R"([["v",null]])"},
        {"max_rows of the wrong kind", read0, R"([["v",0,0,"y"]])"},
        {"a fractional max_rows", read0, R"([["v",0,0,1.5]])"},
        {"by_time that is no boolean", read0, R"([["v",0,0,3,"yes"]])"},
        {"a sixth cell", read0, R"([["v",0,0,3,false,1]])"},
        {"a bad spec after good ones", read0, R"([["v",0,0,3],["v",-1]])"},
        {"log: a negative time1", trend_log, R"({"time1":-5,"time2":10,"vars":["v"]})"},
        {"log: a time2 of the wrong kind", trend_log, R"({"time1":1,"time2":"abc","vars":["v"]})"},
        {"log: a time2 past the whole numbers", trend_log, R"({"time1":1,"time2":1e+30,"vars":["v"]})"},
        {"slice: no time", trend_slice, R"({"vars":["v"]})"},
        {"slice: a negative time", trend_slice, R"({"time":-1,"vars":["v"]})"},
        {"slice: a text with more than a number", trend_slice, R"({"time":"1x","vars":["v"]})"},
        {"log: params not an object", trend_log, R"([1,5,["v"]])"},
        {"slice: params not an object", trend_slice, "5000"},
    };
    // Every case must be refused outright, not read as some other number.
    for (const Case &c : cases) {
        EXPECT_EQ(query(c.fn, c.params), "<params>") << c.what;
        EXPECT_NE(trend_query_refusal, nullptr) << c.what << ": the refusal says which param";
    }
    // What the params may be: times as texts, a limit of 0 or below for the totals only.
    EXPECT_EQ(read(R"([["v","3000","5000",5,1]])"),
              R"({"time1":3000,"time2":5000,"data":[[[-1000,1],[1000,2],[1000,3]]],"total":[3]})");
    // A limit below 1 sends no rows but still counts them: 9, as in ReadAnswers.
    EXPECT_EQ(read(R"([["v",1,10000,-5]])"), R"({"time1":1,"time2":10000,"data":[[]],"total":[9]})");
    // by_time is a switch: true, false, or a number (or a text that is wholly one), on unless 0.
    put_file("sparse", raw_row(1000, 0, 0) + raw_row(2000, 1, 0) + raw_row(3000, 2, 0) + raw_row(50000, 3, 0) +
                           raw_row(100000, 4, 0));
    // Answers for sparse over 1 to 200000 with 3 samples, taken by time and by index.
    const char *by_time = R"({"time1":1,"time2":200000,"data":[[[999,0],[2000,2],[47000,3]]],"total":[5]})";
    const char *by_index = R"({"time1":1,"time2":200000,"data":[[[999,0],[1000,1],[1000,2]]],"total":[5]})";
    struct Switch {
        const char *cell, *want;
    } switches[] = {{"true", by_time},    {"1", by_time},       {"2", by_time},      {"-1", by_time},
                    {"0.5", by_time},     {R"("2")", by_time},  {"false", by_index}, {"0", by_index},
                    {R"("0")", by_index}, {"null", "<params>"}, {"[1]", "<params>"}, {R"("on")", "<params>"}};
    // Any number but 0, or a text that is wholly a number, turns by_time on. null, arrays and
    // other texts are refused.
    for (const Switch &c : switches)
        EXPECT_EQ(read(std::string(R"([["sparse",1,200000,3,)") + c.cell + "]]"), c.want) << "by_time " << c.cell;
    // The answer's time1 is 5, the least of the three specs, so the third spec's row at 2000 is
    // sent at 2000 - 5 = 1995, not relative to that spec's own 3000.
    EXPECT_EQ(read(R"([["v",5,1,3],["v",5000,3000],["v",3000,3000]])"),
              R"({"time1":5,"time2":3000,"data":[[],[],[[1995,1]]],"total":[0,0,1]})")
        << "a reversed range holds no rows, not the file's first; an instant holds the row in force";
}

TEST_F(Trends, LogAnswersEveryNameWithFewDescriptorsLeft) {
    constexpr int NAMES = 60;  // all locked at once: within what the thread sanitizer tracks
    std::string vars;
    for (int i = 0; i < NAMES; i++) {
        put_steps("v" + std::to_string(i), 2);
        vars += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
    }
    // Counted after the files are made, so the query gets only 16 descriptors beyond those already
    // in use.
    int open_now = int(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit tight = old;
    tight.rlim_cur = rlim_t(open_now + 16);  // far fewer than the names
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string answer = log(R"({"time1":1,"time2":5000,"vars":[)" + vars + "]}");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    json_tok_t *t = json_safe(answer.c_str(), int(answer.size()));
    const json_tok_t *data = json_param_tok(t, "data");
    // data must hold one array per name.
    ASSERT_TRUE(data && data->size == NAMES) << answer.substr(0, 200);
    int empty = 0;
    const json_tok_t *a = data + 1;
    // json_span skips a whole token with its contents, so a moves from one name's answer to the
    // next.
    for (int i = 0; i < NAMES; i++, a += json_span(a)) empty += a->size == 0;
    EXPECT_EQ(empty, 0) << "every name is answered with its rows";
    json_free(t);
}

TEST_F(Trends, WriteQueuesAChangeForTheNextPass) {
    load({"a", "b"});
    struct Case {
        const char *params;
        int code;
    } cases[] = {
        {R"(["a",1000,1.5,0])", 0},
        {R"([1,1000,2,4321])", 0},
        {R"(["nope",1000,1,0])", 3021},
        {R"([2,1000,1,0])", 3021},
        {R"([-1,1000,1,0])", 3021},
        {R"([4294967296,1000,1,0])", 3021},
        {R"(["a",1000,1])", 2456},
        {R"({"a":1})", 2456},
        {R"([0.5,1000,1,0])", 2456},
        {R"([null,1000,1,0])", 2456},
        {R"([true,1000,1,0])", 2456},
        {R"(["a",1e+30,1,0])", 2456},
        // Values by the rule of "set": a number, or a text that is wholly one; an error code
        // that the file's 16 bits hold.
        {R"([1,2000,"3","7"])", 0},
        {R"(["a",1000,"abc",0])", 2456},
        {R"(["a",1000,null,0])", 2456},
        {R"(["a",1000,[5],0])", 2456},
        {R"(["a",1000,"12abc",0])", 2456},
        {R"(["a",1000,1,70000])", 2456},
        {R"(["a",1000,1,-1])", 2456},
        {R"(["a",1000,1,1.5])", 2456},
        {R"(["a","1x",1,0])", 2456},
    };
    // Names the table lacks, and rows outside it (2, -1, 2^32), give 3021. Malformed cells give
    // 2456 and must set a refusal.
    for (const Case &c : cases) {
        EXPECT_EQ(write(c.params), c.code) << c.params;
        if (c.code == 2456) {
            EXPECT_NE(trend_query_refusal, nullptr) << c.params << ": the refusal says which cell";
        }
    }
    struct Says {
        const char *params, *refusal;
    } says[] = {
        {R"(["a",1000,1])", "params: [name or row, time, value, error]"},
        {R"([0.5,1000,1,0])", "row: a variable name or a whole row number"},
        {R"(["a","1x",1,0])", "time: a whole number of ms from 0 to 4294967295999"},
        {R"(["a",1000,[5],0])", "value: a number"},
        {R"(["a",1000,1,70000])", "error: a whole number from 0 to 65535"},
    };
    // Each refusal names the cell and the form it must take.
    for (const Says &c : says) {
        write(c.params);
        EXPECT_STREQ(trend_query_refusal, c.refusal) << c.params;
    }
    // Rows from the future would hold back the variable's changes until then; seconds past
    // 32 bits would be stored wrapped to 1970.
    int64_t now = time_ms();
    for (int64_t t : {now + 60000, int64_t(4294967296000), int64_t(-1)})
        EXPECT_EQ(write(R"(["a",)" + std::to_string(t) + ",9,0]"), 2456) << t;
    EXPECT_EQ(write(R"(["a",)" + std::to_string(now) + ",9,0]"), 0) << "now is fine";
    EXPECT_FALSE(fs::exists(path("a"))) << "nothing is written before the pass";
    // Only now are the queued changes written. a gets 1.5 at 1000 and 9 at now; b gets two error
    // rows with counters 1 and 2, the second with value 3 and error 7 given as texts.
    trend_write_out();
    EXPECT_EQ(rows("a"), (std::vector<Row>{{1000, 1.5, 0, 0}, {uint64_t(now), 9, 0, 0}}));
    EXPECT_EQ(rows("b"), (std::vector<Row>{{1000, 2, 4321, 1}, {2000, 3, 7, 2}}));
    EXPECT_FALSE(fs::exists(path("nope")));
}

TEST_F(Trends, ChangesBeforeTheGoodLastRowAreDroppedAndSaidOnceAsItStartsAndEnds) {
    capture();
    load({"v", "w"});
    // Both files end at 10000 with value 1.
    pass(0, {{10000, 1, 0}});
    pass(1, {{10000, 1, 0}});
    // The clock stepped back 5 s: every change of v until it passes 10 s again.
    for (uint64_t t = 5000; t <= 9000; t += 1000) pass(0, {{t, double(t), 0}});
    EXPECT_EQ(lines_with("! v: changes before its file's last row (10000 ms) are not written"), 1u)
        << "once as it starts, naming the variable and its file's last time";
    // 10500 is after the last row, so it is written, and the closing line counts the 5 dropped.
    pass(0, {{10500, 2, 0}});
    EXPECT_EQ(lines_with("! v: changes are written again; 5 before its file's last row were not"), 1u);
    EXPECT_EQ(rows("v"), (std::vector<Row>{{10000, 1, 0, 0}, {10500, 2, 0, 0}}));
    // 10000 is now before the last row 10500, so a second episode starts; 11000 is written.
    pass(0, {{10000, 3, 0}, {11000, 4, 0}});  // one late change beside a newer one
    // w's pass writes normally, so no line names w.
    pass(1, {{12000, 2, 0}});
    EXPECT_EQ(lines_with("! v: changes before"), 2u) << "a new episode is said again";
    EXPECT_EQ(lines_with("! w:"), 0u) << "another variable is not named";
}

// A clock step back gives every variable's every write backdated lines: the first writes of a
// period say theirs, the rest are summed up in one line once it is over.
TEST_F(Trends, AClockStepBackLogsBoundedBackdatedLinesAndCountsTheRest) {
    constexpr int VARS = 100, PASSES = 20;
    std::vector<std::string> names;
    for (int i = 0; i < VARS; i++) names.push_back("v" + std::to_string(i));
    std::vector<const char *> table;
    for (const std::string &n : names) table.push_back(n.c_str());
    // One change per variable in a single pass, so each call is 100 writes.
    auto all = [&](uint64_t time) {
        for (int32_t row = 0; row < VARS; row++) trend_push_var_change(row, time, double(time), 0);
        trend_write_out();
    };
    capture();
    load(table);
    // Every file ends at 100000. The 20 passes that follow are all before it: 2000 backdated
    // writes in one period.
    all(100000);
    for (int k = 0; k < PASSES; k++) all(50000 + uint64_t(k) * 1000);
    // 3 lines for each of the period's first 10 writes; the other 1990 are left for the summary.
    EXPECT_EQ(lines_with("backdated"), 3u * 10) << "the lines of the period's first 10 writes";
    EXPECT_EQ(lines_with(": changes before its file's last row ("), 10u) << "and only theirs start an episode's lines";
    for (const std::string &n : names) EXPECT_EQ(rows(n), (std::vector<Row>{{100000, 100000, 0, 0}})) << n;
    load(table);  // a reload ends the period
    // 2000 - 10 = 1990 writes, each of which had one change that was not written.
    EXPECT_EQ(lines_with("backdated: 1990 more writes with changes before their file's last row in "), 1u);
    EXPECT_EQ(lines_with("; 1990 of their changes were not written"), 1u);
    trend_backdated_period = 0;  // every pass is a period of its own
    log_lines.clear();
    // 60000 gives 100 backdated writes: 10 logged with their lines, and 90 summed up by the next
    // pass at 100500, which also ends each episode.
    all(60000);
    all(100500);
    EXPECT_EQ(lines_with("backdated"), 3u * 10 + 1) << "the next pass sums the period up";
    EXPECT_EQ(lines_with("backdated: 90 more writes"), 1u);
    EXPECT_EQ(lines_with(": changes are written again;"), lines_with(": changes before its file's last row ("))
        << "an episode's end is said where its start was";
    EXPECT_EQ(rows("v0"), (std::vector<Row>{{100000, 100000, 0, 0}, {100500, 100500, 0, 0}}));
}

TEST_F(Trends, WriteBeforeTheFilesGoodLastRowIsRefusedNotAnsweredTrueAndDropped) {
    load({"a"});
    pass(0, {{5000, 1, 0}});
    // 1000 is before the good last row at 5000, so it is refused and nothing is queued.
    EXPECT_EQ(write(R"(["a",1000,5,0])"), TREND_ERROR_ROLLBACK);
    EXPECT_NE(trend_query_refusal, nullptr) << "the refusal says why";
    // trend_write_all writes every queued change, so an accepted one would be in the file by now.
    trend_write_all();
    EXPECT_EQ(rows("a"), (std::vector<Row>{{5000, 1, 0, 0}})) << "nothing queued, the file unchanged";
    // After an error row the write pass rolls back and takes the row in order.
    pass(0, {{6000, 0, 7}});
    // With an error row last, changes from the good row's time 5000 on are taken and placed in
    // time order before that error row.
    EXPECT_EQ(write(R"(["a",5500,3,0])"), 0);
    EXPECT_EQ(write(R"(["a",5000,2,0])"), 0) << "the good last row's own time is written too";
    trend_write_all();
    EXPECT_EQ(rows("a"), (std::vector<Row>{{5000, 1, 0, 0}, {5000, 2, 0, 0}, {5500, 3, 0, 0}, {6000, 0, 7, 1}}));
}

TEST_F(Trends, WriteComparesWithTheFilesLastGoodRowWhateverIsKnownOfIt) {
    // Each case: the file as found, whether a pass wrote it since the load, the row asked for.
    struct Case {
        const char *what;
        std::string file;
        bool written;
        uint64_t time;
        int code;
    } cases[] = {
        {"good last row, first request after the load", raw_row(5000, 1, 0), false, 1000, TREND_ERROR_ROLLBACK},
        {"error rows after a good one, first request", raw_row(5000, 1, 0) + raw_row(6000, 0, 7, 1), false, 1000,
         TREND_ERROR_ROLLBACK},
        {"error rows after a good one, written since", raw_row(5000, 1, 0), true, 1000, TREND_ERROR_ROLLBACK},
        {"between the good row and the error rows", raw_row(5000, 1, 0) + raw_row(6000, 0, 7, 1), false, 5500, 0},
        {"only error rows", raw_row(5000, 0, 7, 1) + raw_row(6000, 0, 8, 2), false, 1000, 0},
        {"no file", "", false, 1000, 0},
    };
    // load({}) first, so the file is replaced while no variable holds it; it is then put back as
    // the case finds it and loaded.
    for (const Case &c : cases) {
        load({});
        fs::remove(path("a"));
        if (!c.file.empty()) put_file("a", c.file);
        load({"a"});
        // For written cases, a pass adds an error row at 6000 after the file's good row.
        if (c.written) pass(0, {{6000, 0, 7}});
        EXPECT_EQ(write(R"(["a",)" + std::to_string(c.time) + ",5,0]"), c.code) << c.what;
        // The row count if nothing is added: the file's rows, plus the pass's row when there was
        // one.
        size_t before = c.file.size() / 16 + (c.written ? 1 : 0);
        trend_write_all();
        std::vector<Row> got = rows("a");
        // Answered true: the row is in the file; refused: nothing changed.
        bool stored = std::find(got.begin(), got.end(), Row{c.time, 5, 0, 0}) != got.end();
        EXPECT_EQ(stored, c.code == 0) << c.what;
        if (c.code) {
            EXPECT_EQ(got.size(), before) << c.what;
        }
    }
}

TEST_F(Trends, TrendDirectoryRemovedWhileRunningIsMadeAgain) {
    std::string sub = dir + "/t";
    // sub lives to the end of the test, and trend_param_dir is set back before it dies.
    trend_param_dir = sub.c_str();
    load({"a"});
    pass(0, {{1000, 1, 0}});
    fs::remove_all(sub);
    pass(0, {{2000, 2, 0}});
    EXPECT_EQ(rows("a"), (std::vector<Row>{{2000, 2, 0, 0}})) << "the next pass makes the directory again";
    fs::remove_all(sub);
    EXPECT_EQ(write(R"(["a",3000,3,0])"), 0) << "\"write\" makes it too";
    trend_write_all();
    EXPECT_EQ(rows("a"), (std::vector<Row>{{3000, 3, 0, 0}}));
    // While it cannot be made, "write" says so instead of answering true.
    fs::remove_all(sub);
    // A regular file at the directory's name, so the directory cannot be made.
    std::ofstream(sub) << "a file in its place";
    EXPECT_EQ(write(R"(["a",4000,4,0])"), TREND_ERROR_NOT_STORED);
    EXPECT_NE(trend_query_refusal, nullptr);
    // The table is dropped and trend_dir_close called before trend_param_dir is pointed back.
    load({});
    trend_dir_close();
    trend_param_dir = dir.c_str();
}

// A subscription's answer replays changes the file may have: those not after its last row are
// not taken again (folded into one pass with their good value, the error row would be rolled
// back and lost), the later ones are. A gap the core could not replay is marked in every file.
TEST_F(Trends, ReplayedRowsTheFileHasStayAsTheyAreAndAGapIsMarked) {
    // The file already ends with 1000 good and 2000 error 4108 with counter 1.
    put_file("a", raw_row(1000, 5, 0) + raw_row(2000, 0, 4108, 1));
    load({"a", "b"});
    // 1000 and 2000 are already in the file and are not taken again. 3000 is later, so it is
    // appended with counter 1 from the row before.
    for (Change c : std::vector<Change>{{1000, 5, 0}, {2000, 0, 4108}, {3000, 6, 0}})
        trend_push_replayed(0, c.time, c.value, c.error);
    trend_write_out();
    EXPECT_EQ(rows("a"), (std::vector<Row>{{1000, 5, 0, 0}, {2000, 0, 4108, 1}, {3000, 6, 0, 1}}));
    // The gap at 3500 is marked in every variable's file: a with its last value 6 and counter 2,
    // and b, which had no file, with value 0 and counter 1.
    trend_history_lost(3500);
    // A replayed change after the gap is appended after the marker.
    trend_push_replayed(0, 4000, 7, 0);
    trend_write_out();
    EXPECT_EQ(rows("a"), (std::vector<Row>{{1000, 5, 0, 0},
                                           {2000, 0, 4108, 1},
                                           {3000, 6, 0, 1},
                                           {3500, 6, TREND_ERROR_HISTORY_LOST, 2},
                                           {4000, 7, 0, 2}}));
    EXPECT_EQ(rows("b"), (std::vector<Row>{{3500, 0, TREND_ERROR_HISTORY_LOST, 1}}));
}

TEST_F(Trends, BufferedChangesWaitTheirPeriodYetQueriesReloadAndStopFindThem) {
    // An hour's flush period, so a pass buffers its changes instead of writing them.
    trend_param_flush_period = 3600000;
    load({"a", "b", "c", "d"});
    for (int32_t row : {0, 1, 2, 3}) trend_push_var_change(row, 1000, 1, 0);
    trend_push_var_change(0, 2000, 2, 0);
    trend_write_out();
    for (const char *name : {"a", "b", "c", "d"}) EXPECT_FALSE(fs::exists(path(name))) << name << " waits";
    // Each query writes what its variables hold first; the others keep waiting.
    EXPECT_EQ(read(R"([["a",0,0]])"), R"({"time1":0,"time2":0,"data":[[[1000,1],[1000,2]]],"total":[2]})");
    EXPECT_EQ(log(R"({"time1":0,"time2":5000,"vars":["b"]})"),
              R"({"time1":0,"time2":5000,"total":1,"data":[[[1000,1]]]})");
    EXPECT_EQ(slice(R"({"time":5000,"vars":["c"]})"), R"([[1000,1]])");
    EXPECT_FALSE(fs::exists(path("d")));
    // Folding goes on across a query's write: a repeat stays out, the next change goes in.
    pass(0, {{3000, 2, 0}, {4000, 3, 0}});
    // 3000 repeats the value 2 that was already written and is folded away. 4000 stays buffered,
    // so the file keeps two rows until the query writes it.
    EXPECT_EQ(rows("a").size(), 2u);
    EXPECT_EQ(read(R"([["a",0,0]])"), R"({"time1":0,"time2":0,"data":[[[1000,1],[1000,2],[2000,3]]],"total":[3]})");
    // Over the bound, the oldest files are written at once.
    trend_param_max_buffered_rows = 2;
    // d's buffer grows to three changes, over the bound of 2, so d is written at once with all
    // three.
    pass(3, {{2000, 2, 0}, {3000, 3, 0}});
    EXPECT_EQ(rows("d").size(), 3u);
    // A reload writes everything buffered, and so does the stop (the test's tear-down).
    pass(1, {{2000, 2, 0}});
    trend_param_max_buffered_rows = 1000000;
    // With the bound back up, c's new change waits, and c still holds the one row its slice wrote.
    pass(2, {{2000, 2, 0}});
    EXPECT_EQ(rows("c").size(), 1u);
    // The reload writes what b and c still hold in the buffer.
    load({"a", "b", "c", "d"});
    EXPECT_EQ(rows("b").size(), 2u);
    EXPECT_EQ(rows("c").size(), 2u);
}

TEST_F(Trends, BufferingFoldsAnErrorOnlyIntoAGoodValueOfItsOwnPass) {
    trend_param_flush_period = 3600000;  // every pass below waits in the buffer
    struct Case {
        const char *what;
        std::vector<std::vector<Change>> passes;
        std::vector<Row> want;
    } cases[] = {
        {"an outage in later passes stays, however long the rows waited",
         {{{1000, 5, 0}}, {{2300, 0, 4109}}, {{2600, 6, 0}}},
         {{1000, 5, 0, 0}, {2300, 0, 4109, 1}, {2600, 6, 0, 1}}},
        {"within one pass it is folded",
         {{{1000, 5, 0}, {2300, 0, 4109}}, {{2600, 6, 0}}},
         {{1000, 5, 0, 0}, {2600, 6, 0, 0}}},
    };
    // Each case is written out by trend_write_all after its passes, so only the pass boundaries
    // differ: an error folds into a good value of its own pass, never into one from an earlier
    // pass that is still buffered.
    for (const Case &c : cases) {
        load({"v"});
        fs::remove(path("v"));
        for (const auto &p : c.passes) pass(0, p);
        trend_write_all();
        EXPECT_EQ(rows("v"), c.want) << c.what;
    }
}

TEST_F(Trends, WrittenChangesLeaveTheBufferBound) {
    trend_param_flush_period = 60000;
    trend_param_max_buffered_rows = 5;
    load({"v"});
    // Six changes in one pass, over the bound of 5, so they are written at once.
    pass(0, {{1000, 1, 0}, {2000, 2, 0}, {3000, 3, 0}, {4000, 4, 0}, {5000, 5, 0}, {6000, 6, 0}});
    ASSERT_EQ(rows("v").size(), 6u) << "over the bound the file is written at once";
    pass(0, {{7000, 7, 0}});
    EXPECT_EQ(rows("v").size(), 6u) << "one buffered change is within the bound: it waits its period";
}

class Cleaner : public Trends {
protected:
    // 65536 rows of 16 bytes make 1 MiB, the unit of the size limits.
    static constexpr int MIB_ROWS = 65536;

    static constexpr uint64_t RECENT = 1700000000000;  // rows of 2023: past the cleaner's date floor
    // The hooks as they are before a test replaces them; TearDown puts them back.
    int64_t (*free_space)(const char *) = trend_on_free_space;
    int (*drop)(int, int64_t) = trend_on_drop;

    void SetUp() override {
        Trends::SetUp();
        trend_param_cleanup_buffer_size = 4096;
    }
    void TearDown() override {
        trend_on_free_space = free_space;
        trend_on_drop = drop;
        Trends::TearDown();
    }
    // A full file system that cannot drop blocks in place (tmpfs, and any but ext4 and XFS).
    void no_room_no_drop() {
        // No free space and no drop in place, so the cleaner has to cut some other way or not at
        // all, as the no-room test expects.
        trend_on_free_space = [](const char *) -> int64_t { return 0; };
        trend_on_drop = [](int, int64_t) { return errno = EOPNOTSUPP, -1; };
    }
    std::string bytes(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // lstat gives the name's own inode, not a link target's, and 0 stands for a missing name.
    ino_t inode(const std::string &name) {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // A file no variable names counts as the recorder's only with rows it could have written.
    void put_stale(const std::string &name, int n) { put_steps(name, n, 1700000000000); }
    // 0 for a missing file, so deleted files compare as empty.
    uint64_t size(const std::string &name) { return fs::exists(path(name)) ? fs::file_size(path(name)) : 0; }
    // Static, because the lambdas given to trend_on_free_space become plain function pointers and
    // cannot capture.
    static inline int64_t fake_free;
    // A file system bytes short of a 1 MiB free-space limit.
    void short_by(int64_t bytes) {
        // min_free_space is in MiB: 1 asks for 1 MiB free, and the hook reports that many bytes
        // less. Example: short_by(160) reports 1048416 bytes free.
        trend_param_min_free_space = 1;
        fake_free = (int64_t(1) << 20) - bytes;
        trend_on_free_space = [](const char *) { return fake_free; };
    }
    int64_t whole_disk_mib() {
        struct statvfs v;
        EXPECT_EQ(statvfs(dir.c_str(), &v), 0);
        // Total blocks times fragment size, in whole MiB.
        return int64_t(uint64_t(v.f_blocks) * v.f_frsize >> 20);
    }
};

TEST_F(Cleaner, CutsStaleFilesFirstThenEveryFileTheSameShareKeepingTheNewestRows) {
    load({"v"});
    put_stale("old", MIB_ROWS / 4);
    put_steps("v", MIB_ROWS * 3 / 2);
    trend_param_max_trends_size = 1;  // 0.75 MiB too much
    // Trace: 0.25 MiB stale plus 1.5 MiB current is 0.75 MiB over the 1 MiB limit. The stale file
    // gives all of its 0.25 MiB and the current one the other 0.5 MiB, a third of it; the return
    // is the 786432 bytes freed.
    EXPECT_EQ(trend_clean_now(), uint64_t(MIB_ROWS) * 16 * 3 / 4);
    EXPECT_FALSE(fs::exists(path("old"))) << "a stale file cut to nothing is deleted";
    std::vector<Row> r = rows("v");
    ASSERT_EQ(r.size(), size_t(MIB_ROWS)) << "a third of the current file went";
    // Rows 1 to 32768 went, so the first row left is row 32769, at 32769000 ms.
    EXPECT_EQ(r.front().time, uint64_t(MIB_ROWS / 2 + 1) * 1000) << "the oldest rows went";
    EXPECT_EQ(r.back().time, uint64_t(MIB_ROWS * 3 / 2) * 1000);
    EXPECT_EQ(trend_clean_now(), 0u) << "within the limit nothing more is cut";
}

TEST_F(Cleaner, StaleFilesAloneWhenTheyAreEnough) {
    load({"v"});
    put_stale("old", MIB_ROWS * 3 / 4);
    // 0.75 + 0.5 MiB is 0.25 MiB over, which the stale file gives alone by dropping from 0.75 to
    // 0.5 MiB.
    put_steps("v", MIB_ROWS / 2);
    trend_param_max_trends_size = 1;
    trend_clean_now();
    EXPECT_EQ(size("v"), uint64_t(MIB_ROWS) * 16 / 2) << "the current file is untouched";
    EXPECT_EQ(size("old"), uint64_t(MIB_ROWS) * 16 / 2);
}

TEST_F(Cleaner, AShortfallOfAllThatCanGoKeepsTheLastRowAndNoTableDeletesNothing) {
    put_steps("v", 10);
    put_stale("old", 10);
    put_file("zero", "");
    // 304 bytes short: v can give 9 of its 10 rows (144 B), and the stale file all 160 B.
    short_by(9 * 16 + 10 * 16);
    load({"v"});
    trend_clean_now();
    EXPECT_EQ(rows("v"), (std::vector<Row>{{10000, 9, 0, 0}})) << "the last row of a current variable stays";
    EXPECT_FALSE(fs::exists(path("old")));
    EXPECT_FALSE(fs::exists(path("zero")));
    put_stale("old", 10);
    load({});  // a missing variable file: no row loaded
    // Without a table, old is cut as a current file would be and keeps its last row.
    short_by(9 * 16);
    trend_clean_now();
    EXPECT_EQ(rows("old").size(), 1u) << "without a table no file counts as stale";
    trend_param_min_free_space = 0;
    trend_param_max_trends_size = 0;
    put_stale("old", 10);
    EXPECT_EQ(trend_clean_now(), 0u) << "both rules off";
    EXPECT_EQ(rows("old").size(), 10u);
    trend_param_dir = "/nonexistent/trends";
    trend_param_min_free_space = 1;
    EXPECT_EQ(trend_clean_now(), 0u) << "a missing directory frees nothing";
}

TEST_F(Cleaner, FollowsALinkedDirectoryAndCutsOnlyTrendFiles) {
    std::string real = dir + "/real", link = dir + "/link";
    fs::create_directory(real);
    fs::create_directory_symlink(real, link);
    trend_param_dir = link.c_str();
    load({"v"});
    put_steps("v", MIB_ROWS * 3 / 2);
    put_stale("old", MIB_ROWS / 4);
    // Group-readable, so not private like the files the recorder makes.
    std::ofstream(path("notes.txt")) << std::string(MIB_ROWS * 4, 'n');  // another program's file
    fs::permissions(path("notes.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // 26 bytes, not a whole number of rows.
    std::ofstream(path("half")) << "a row and a half: not ours";
    fs::permissions(path("half"), fs::perms::owner_read | fs::perms::owner_write);
    trend_param_max_trends_size = 1;
    EXPECT_GT(trend_clean_now(), 0u) << "the size behind the link counts";
    EXPECT_FALSE(fs::exists(path("old")));
    // Below the 1.5 MiB that v started with.
    EXPECT_LT(size("v"), uint64_t(MIB_ROWS) * 24);
    trend_param_max_trends_size = 0;
    // Short by all but one row of v, so v keeps only its last row.
    short_by(int64_t(size("v")) - 16);
    trend_clean_now();
    EXPECT_EQ(rows("v").size(), 1u);
    EXPECT_EQ(size("notes.txt"), uint64_t(MIB_ROWS) * 4) << "a foreign file is never cut or deleted";
    EXPECT_TRUE(fs::exists(path("half")));
    trend_param_dir = dir.c_str();
}

TEST_F(Cleaner, LimitsPastTheFileSystemAreOffAndSaySo) {
    capture();
    struct Case {
        int64_t *key;
        const char *name;
        int64_t mib;
    } cases[] = {
        {&trend_param_max_trends_size, "max_trends_size", 9999999999999},   // bytes past 2^63
        {&trend_param_max_trends_size, "max_trends_size", 17592186044417},  // 2^64 + 1 MiB: wraps to 1 MiB
        {&trend_param_min_free_space, "min_free_space", 99999999999999},
        {&trend_param_min_free_space, "min_free_space", whole_disk_mib() + 1},
    };
    load({"v"});
    // Each case turns on one limit at a value beyond the file system, with both limits cleared
    // first. 17592186044417 MiB is 2^44 + 1 MiB, and in bytes that is 2^64 + 2^20, which wraps in
    // 64 bits to 1 MiB, a limit these files would exceed.
    for (const Case &c : cases) {
        put_steps("v", 10);
        put_stale("old", 10);
        log_lines.clear();
        trend_param_max_trends_size = trend_param_min_free_space = 0;
        *c.key = c.mib;
        EXPECT_EQ(trend_clean_now(), 0u) << c.name << " " << c.mib;
        EXPECT_EQ(rows("v").size() + rows("old").size(), 20u) << c.name << " " << c.mib << ": nothing is cut";
        std::string said = std::string(c.name) + " " + std::to_string(c.mib) + " MiB is more than the file system";
        EXPECT_GT(lines_with(said), 0u) << said;
    }
}

TEST_F(Cleaner, FreeSpaceOtherFilesHoldCostsOnlyWhatTheTrendsGrewWhenTheDiskWouldNotHoldIt) {
    capture();
    load({"v"});
    put_steps("v", 100);
    // 100 rows are 1600 B, and keeping the last row the file can give 1584 B, far under 512 KiB.
    short_by(512 << 10);  // far more than the 1584 B the file can give
    EXPECT_EQ(trend_clean_now(), 0u) << "the first look only measures";
    EXPECT_EQ(rows("v").size(), 100u);
    EXPECT_EQ(lines_with("min_free_space cannot be met: 524288 B short, the trend files can give 1584 B"), 1u);
    // 150 rows: 800 B grown since the last run, with the same free space reported.
    put_steps("v", 150);
    EXPECT_EQ(trend_clean_now(), 0u) << "800 B grown, and the disk holds that much again";
    put_steps("v", 200);
    fake_free = 799;
    // 200 rows grew another 800 B, and 799 B free would not hold that again, so 800 B (50 rows) go
    // and 150 remain, starting at row 51.
    EXPECT_EQ(trend_clean_now(), 800u) << "the disk would not hold the growth again: that much goes";
    std::vector<Row> r = rows("v");
    ASSERT_EQ(r.size(), 150u);
    EXPECT_EQ(r.front().time, 51000u) << "the oldest rows went";
    // 160 B short is 10 rows, which the file can give in full.
    short_by(160);
    EXPECT_EQ(trend_clean_now(), 160u) << "a shortfall the files can meet is taken whole";
    EXPECT_EQ(rows("v").size(), 140u);
}

TEST_F(Cleaner, LeavesForeignFilesAloneAndUncounted) {
    fs::create_directory(dir + "/elsewhere");
    std::string outside = dir + "/elsewhere/data";
    std::string steps;
    // Rows at 1000 to 100000 ms, times in 1970.
    for (int i = 0; i < 100; i++) steps += raw_row(uint64_t(i + 1) * 1000, i, 0);
    std::ofstream(outside, std::ios::binary) << steps;
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
    // A second name for the outside file, inside the trend directory.
    fs::create_hard_link(outside, path("link"));
    std::mt19937 rnd(7);
    // Random bytes from a seeded generator.
    auto noise = [&](size_t n) {
        std::string b(n, 0);
        for (char &ch : b) ch = char(rnd());
        return b;
    };
    put_file("key", noise(1024));                    // private, whole "rows": another program's key
    put_file("big", noise(4 << 20));                 // larger than the limit below
    put_file("zeros.img", std::string(1 << 20, 0));  // rows of 1970 in time order: not the recorder's
    load({"v"});
    put_steps("v", 100);
    put_stale("old", 100);
    trend_param_max_trends_size = 1;
    EXPECT_EQ(trend_clean_now(), 0u) << "the foreign file does not count in the trends' size";
    EXPECT_EQ(rows("v").size(), 100u);
    trend_param_max_trends_size = 0;
    // Short by 99 rows of v and all 100 rows of old, so v keeps one row and old goes.
    short_by(99 * 16 + 100 * 16);
    trend_clean_now();
    EXPECT_EQ(rows("v").size(), 1u) << "the cleaner did cut what is its own";
    EXPECT_FALSE(fs::exists(path("old")));
    EXPECT_EQ(fs::file_size(outside), steps.size()) << "rows before 2000 are not the recorder's, linked or not";
    EXPECT_TRUE(fs::exists(path("link")));
    EXPECT_EQ(size("key"), 1024u);
    EXPECT_EQ(size("big"), 4u << 20);
    EXPECT_EQ(size("zeros.img"), 1u << 20);
}

TEST_F(Cleaner, AKillDuringACutLeavesTheFileWholeOrCut) {
    // 2 MiB moved a row at a time: the cut takes long enough for most kills to land inside it,
    // and the test stays short under emulation.
    constexpr int ROWS = 1 << 17;
    trend_param_cleanup_buffer_size = TREND_ROW_SIZE;
    load({"v"});
    put_steps("v", ROWS);
    std::string whole;
    {
        std::ifstream in(path("v"), std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // For each delay the whole file is put back, and a child running the cut is killed after that
    // many ms; the parent only reads what is left.
    for (int delay_ms : {1, 3, 10, 30, 100}) {
        put_file("v", whole);
        trend_param_max_trends_size = 1;  // half of it goes
        // The cut runs in its own process, so SIGKILL stops it wherever it happens to be.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            trend_clean_now();
            _exit(0);
        }
        usleep(useconds_t(delay_ms) * 1000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Whole, or exactly its newer half.
        std::string now;
        {
            std::ifstream in(path("v"), std::ios::binary);
            now.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        bool kept = now.size() == whole.size() && now == whole;
        // Cut means exactly the newer half: the second half of whole, byte for byte.
        bool cut = now.size() == whole.size() / 2 && now.compare(0, now.size(), whole, now.size(), now.size()) == 0;
        EXPECT_TRUE(kept || cut) << delay_ms << " ms: " << now.size() << " bytes, neither whole nor cut";
        trend_param_max_trends_size = 0;
    }
    // A leftover copy directory with a copy in it, as a kill leaves them.
    fs::create_directory(path(".~cut"));
    put_file(".~cut/v", raw_row(1000, 1, 0));  // as a kill during the copy leaves it
    trend_clean_now();
    EXPECT_FALSE(fs::exists(path(".~cut"))) << "a copy left by a kill goes at the next run";
}

// A hard-link backup of the directory gives every trend file a second link.
TEST_F(Cleaner, CountsFilesWithASecondLinkAndCutsThemByACopyThatLeavesTheOtherLinkWhole) {
    load({"v"});
    // 1.5 MiB and 0.25 MiB of rows counted from RECENT.
    put_steps("v", MIB_ROWS * 3 / 2, RECENT);
    put_steps("old", MIB_ROWS / 4, RECENT);
    fs::create_directory(dir + "/backup");
    std::string whole_v = bytes(path("v")), whole_old = bytes(path("old"));
    // Each file now has a second link in backup.
    for (const char *name : {"v", "old"}) fs::create_hard_link(path(name), dir + "/backup/" + name);
    trend_param_max_trends_size = 1;
    // The same 0.75 MiB as without the links.
    EXPECT_EQ(trend_clean_now(), uint64_t(MIB_ROWS) * 16 * 3 / 4) << "linked files count in the size";
    EXPECT_FALSE(fs::exists(path("old"))) << "a stale file cut to nothing loses its name here";
    std::vector<Row> r = rows("v");
    ASSERT_EQ(r.size(), size_t(MIB_ROWS));
    EXPECT_EQ(r.front().time, RECENT + uint64_t(MIB_ROWS / 2 + 1) * 1000) << "the oldest rows went";
    EXPECT_EQ(fs::hard_link_count(path("v")), 1u) << "the cut made a new file";
    EXPECT_EQ(bytes(dir + "/backup/v"), whole_v) << "the other link keeps the whole old content";
    EXPECT_EQ(bytes(dir + "/backup/old"), whole_old);
}

// Variables' names that are links to their files on another disk: the files they name count
// in the size and are cut there, by a copy renamed beside them (a second hard link keeps the
// whole old content), and the links stay; the write path's kept descriptor follows the cut file,
// whose replacement no watch of the trend directory sees.
TEST_F(Cleaner, CutsTheFileALinkNamesBesideItAndCountsItsSize) {
    std::string t = dir + "/t", other = dir + "/other";
    fs::create_directories(t);
    fs::create_directories(other);
    trend_param_dir = t.c_str();
    trend_size_check_period = 3600000;  // a kept file is not looked at every pass, as on a site
    load({"v", "w"});
    put_steps("v", MIB_ROWS * 3 / 2, RECENT);
    put_steps("w", MIB_ROWS / 2, RECENT);
    for (const char *name : {"v", "w"}) {
        // Each file moves to other, and its name becomes a link to it.
        fs::rename(path(name), other + "/" + name);
        fs::create_symlink(other + "/" + name, path(name));
    }
    // A second hard link to w's file, inside other.
    fs::create_hard_link(other + "/w", other + "/w.backup");
    std::string whole_w = bytes(other + "/w");
    // last is later than v's newest row, so the pass appends it and v's file stays open.
    uint64_t last = RECENT + uint64_t(MIB_ROWS) * 2000;
    pass(0, {{last, 1, 0}});  // v's file is kept open
    trend_param_max_trends_size = 1;
    // The files behind the links hold 2 MiB and one row, 1 MiB and a row over the limit.
    EXPECT_GT(trend_clean_now(), uint64_t(MIB_ROWS) * 16 * 3 / 4) << "the files the links name count";
    for (const char *name : {"v", "w"}) EXPECT_TRUE(fs::is_symlink(path(name))) << name << ": the link stays";
    EXPECT_LT(fs::file_size(other + "/v"), uint64_t(MIB_ROWS) * 16);
    EXPECT_LT(fs::file_size(other + "/w"), whole_w.size());
    EXPECT_EQ(bytes(other + "/w.backup"), whole_w) << "another hard link keeps the whole old content";
    EXPECT_FALSE(fs::exists(other + "/.~cut"));
    // With the size check hourly, this row must still land in the cut file.
    pass(0, {{last + 1000, 2, 0}});
    EXPECT_EQ(rows("v").back(), (Row{last + 1000, 2, 0, 0})) << "a row after the cut is in the cut file";
    trend_param_dir = dir.c_str();
}

TEST_F(Cleaner, WithNoRoomForACopyAndNoDropInPlaceTheRowsKeptMoveForward) {
    no_room_no_drop();
    load({"v", "w"});
    trend_param_min_free_space = 1;
    trend_clean_now();  // an empty directory: the files below are all growth, which a full disk cannot hold
    put_steps("v", 1000);
    put_steps("w", 1000);
    fs::create_directory(dir + "/backup");
    fs::create_hard_link(path("w"), dir + "/backup/w");
    std::string whole_w = bytes(path("w"));
    ino_t before = inode("v");
    // v gives 999 of its 1000 rows in place. w has a second link and cannot be cut in place, and
    // no copy fits, so it gives nothing.
    EXPECT_EQ(trend_clean_now(), 999u * 16);
    EXPECT_EQ(rows("v"), (std::vector<Row>{{1000000, 999, 0, 0}})) << "the newest row is kept";
    EXPECT_EQ(inode("v"), before) << "cut in place, no copy tried";
    EXPECT_EQ(bytes(path("w")), whole_w) << "a file with another link is never cut in place";
    EXPECT_EQ(bytes(dir + "/backup/w"), whole_w);
}

TEST_F(Cleaner, WhateverIsAtTheCopysNameIsNeitherWaitedOnNorWrittenThrough) {
    // The cleaner's copy directory, and a file outside the trend directory.
    std::string sub = path(".~cut"), notes = dir + "/elsewhere/notes";
    std::string text(1600, 't');
    fs::create_directory(dir + "/elsewhere");
    struct Case {
        const char *what;
        std::function<void()> put;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo((sub + "/v").c_str(), 0600), 0); }},
        {"a hard link to a file elsewhere",
         [&] {
             std::ofstream(notes) << text;
             fs::create_hard_link(notes, sub + "/v");
         }},
        {"a copy a kill left", [&] { std::ofstream(sub + "/v") << raw_row(RECENT, 1, 0); }},
    };
    load({"v"});
    for (const Case &c : cases) {
        put_steps("v", MIB_ROWS * 3 / 2);
        fs::create_directory(sub);
        c.put();
        trend_param_max_trends_size = 1;
        // The cut runs in a child, so a cleaner stuck on the fifo can be killed.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            trend_clean_now();
            _exit(0);
        }
        int status = 0;
        // Polls every 10 ms for up to 3000 tries, about 30 s.
        for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(10000);
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << c.what << ": the cleaner still waits after 30 s";
        }
        // 1.5 MiB down to 1 MiB leaves 65536 rows.
        EXPECT_EQ(rows("v").size(), size_t(MIB_ROWS)) << c.what << ": the file is cut";
        EXPECT_FALSE(fs::exists(sub)) << c.what << ": the cleaner's directory goes after the cut";
        if (fs::exists(notes)) {
            EXPECT_EQ(bytes(notes), text) << c.what << ": the file elsewhere is untouched";
        }
        fs::remove_all(sub);
        trend_param_max_trends_size = 0;
    }
}

TEST_F(Cleaner, DeletesOnlyCopiesItMade) {
    trend_on_drop = [](int, int64_t) { return errno = EOPNOTSUPP, -1; };  // in place by whole rows
    struct File {
        const char *name;
        uint64_t from;
        bool copied;
    };
    struct Case {
        const char *what;
        File a, b;
    } cases[] = {
        {"a variable named as the old name of another's copy",
         {"x", RECENT, true},
         {"x.~cut", RECENT + 100000000, true}},
        {"a variable named as the cleaner's directory: cuts go in place",
         {"y", RECENT, false},
         {".~cut", RECENT + 100000000, false}},
    };
    // A foreign file whose name ends like a cut copy; it must survive every case.
    std::string report = "another program's report\n" + std::string(1600, 'r');
    std::ofstream(path("report.~cut")) << report;
    trend_param_max_trends_size = 1;  // half of each file goes
    for (const Case &c : cases) {
        // Each case loads two variables whose names clash with names the cleaner uses.
        load({c.a.name, c.b.name});
        ino_t was[2];
        for (const File *f : {&c.a, &c.b}) {
            put_steps(f->name, MIB_ROWS, f->from);
            // was[0] is a's inode and was[1] is b's. A changed inode means the cut went by a copy,
            // an unchanged one that it went in place.
            was[f == &c.b] = inode(f->name);
        }
        trend_clean_now();
        EXPECT_EQ(bytes(path("report.~cut")), report) << c.what << ": a foreign file with the old copy suffix stays";
        for (const File *f : {&c.a, &c.b}) {
            std::vector<Row> r = rows(f->name);
            ASSERT_EQ(r.size(), size_t(MIB_ROWS / 2)) << c.what << ": " << f->name << " lost its own oldest rows only";
            EXPECT_EQ(r.front().time, f->from + uint64_t(MIB_ROWS / 2 + 1) * 1000) << c.what << ": " << f->name;
            EXPECT_EQ(inode(f->name) != was[f == &c.b], f->copied) << c.what << ": " << f->name;
            // Removed, so the next case's names start without files.
            fs::remove(path(f->name));
        }
    }
}

// A write pass starts, the cleaner puts the cut copy of b in place of b, and the pass reaches b:
// its row goes to the copy, not to the replaced file the kept descriptor still holds.
TEST_F(Cleaner, ACopyPutInPlaceWhileAWritePassRunsGetsThatPassRow) {
    static std::atomic<int> calls;
    // Static for the same reason as fake_free: the hook and the callback are plain function
    // pointers.
    static std::atomic<bool> in_cut, a_written;
    static auto until = [](const std::atomic<bool> &flag) {
        // Waits in 1 ms steps, up to about 30 s, for flag.
        for (int i = 0; i < 30000 && !flag; i++) usleep(1000);
        return bool(flag);
    };
    trend_size_check_period = 3600000;  // a kept file is not looked at every pass, as on a site
    capture();
    // Lines from the write side still reach the hook below.
    trend_param_log_cln = false;  // the cleaner's thread logs nothing
    service_logger->line_cb = [](const char *line, int len) {
        log_lines.emplace_back(line, size_t(len));
        // The line logged when a is written marks the point from which b's cut may go on.
        if (strstr(line, "write: a [")) a_written = true;
    };
    load({"a", "b"});
    pass(0, {{RECENT, 1, 0}});
    pass(1, {{RECENT, 1, 0}, {RECENT + 1000, 2, 0}, {RECENT + 2000, 3, 0}, {RECENT + 3000, 4, 0}});
    short_by(16);  // b's oldest row goes; a keeps its only row
    calls = 0, in_cut = a_written = false;
    // The first call is the space check, the second the cut of b, under b's name: it waits there
    // until the pass, which began meanwhile, wrote a.
    trend_on_free_space = [](const char *) {
        // The second call holds the cleaner inside b's cut until the write pass has written a, so
        // the pass is under way when the cut copy takes b's place.
        if (++calls == 2) in_cut = true, until(a_written);
        return fake_free;
    };
    std::thread cleaner([] { trend_clean_now(); });
    ASSERT_TRUE(until(in_cut)) << "the cleaner reaches b";
    // Both changes go into one pass: a is written first, which releases the cleaner, and then b.
    trend_push_var_change(0, RECENT + 5000, 5, 0);
    trend_push_var_change(1, RECENT + 5000, 5, 0);
    trend_write_out();
    cleaner.join();
    EXPECT_TRUE(a_written);
    EXPECT_EQ(
        rows("b"),
        (std::vector<Row>{
            {RECENT + 1000, 2, 0, 0}, {RECENT + 2000, 3, 0, 0}, {RECENT + 3000, 4, 0, 0}, {RECENT + 5000, 5, 0, 0}}));
}

// A reload names a stale file after the listing: it stays, and its bytes are taken from the
// files as they are then, not counted as freed.
TEST_F(Cleaner, AStaleFileThatStaysCountsAsNotFreed) {
    // Static, so the plain-pointer callback can reach it. exchange clears it before the call, so
    // it runs only once.
    static std::function<void()> on_list;
    capture();
    service_logger->line_cb = [](const char *line, int len) {
        log_lines.emplace_back(line, size_t(len));
        if (on_list && strstr(line, "files to cleanup:")) std::exchange(on_list, nullptr)();
    };
    load({"v"});
    put_steps("v", 10, RECENT);
    put_stale("old", 10);
    short_by(160);  // all of the stale file
    // Runs when the cleaner logs its file list. The reload makes old a variable, so it is no
    // longer stale.
    on_list = [this] { load({"v", "old"}); };
    EXPECT_EQ(trend_clean_now(), 160u);
    // 20 rows less 160 B leaves 10 rows, whichever files they came from.
    EXPECT_EQ(rows("v").size() + rows("old").size(), 10u) << "160 B went indeed, from both files";
}

TEST_F(Cleaner, CutsRaceNeitherTheWritePassNorTheQueries) {
    load({"v", "w"});
    put_stale("old", 4096);
    short_by(1 << 20);  // a full disk that other files hold: each run takes what the files grew
    std::atomic<bool> stop{false};
    // The cleaner runs again and again on its own thread while the main thread writes and queries.
    std::thread worker([&] {
        while (!stop) trend_clean_now();
    });
    for (uint64_t i = 1; i <= 300; i++) {
        pass(0, {{i * 1000, double(i), 0}});
        // Every seventh change of w is an error with code 9.
        pass(1, {{i * 1000, double(i), i % 7 ? 0 : 9}});
        read(R"([["v",1,400000,5],["w"]])");
        slice(R"({"time":100000,"vars":["v","w","v"]})");
    }
    stop = true;
    worker.join();
    for (const char *name : {"v", "w"}) {
        std::vector<Row> r = rows(name);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().time, 300000u) << name << " keeps its newest row";
        // Rows stay in time order through every cut.
        for (size_t k = 1; k < r.size(); k++) EXPECT_LE(r[k - 1].time, r[k].time) << name;
    }
}

}  // namespace
