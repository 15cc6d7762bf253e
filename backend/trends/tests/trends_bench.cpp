// Recording 10^4 variables that change every 100 ms, and a "read" of 3000 samples by time from a
// 10^6-row file, beside SQLite doing the same: one table, one transaction per 100 ms tick (WAL,
// synchronous=NORMAL: like the trend files, no flush per tick), recorded both without an index
// and with an index on time (what its read needs). Reads run with the file in the page cache and
// with its pages dropped before each read (posix_fadvise; "resident_pages" counts what the kernel
// kept of them), as a trend not read for a while is.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mtx.h"
#include "rpc/corc.h"
#include "trends.h"

namespace fs = std::filesystem;

namespace {

constexpr int VARS = 10000;
constexpr int QUERY_ROWS = 1000000;
constexpr int SAMPLES = 3000;
constexpr uint64_t T0 = 1700000000000;
constexpr uint64_t TICK_MS = 100;

// Under $TMPDIR when set: the evicted reads need a file system whose pages can be dropped (not tmpfs).
std::string temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/trends_bench.XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "/tmp";
}

struct Table {
    std::vector<std::string> names;

    Table(const std::string &dir, int n) {
        static std::string keep;
        keep = dir;
        trend_param_dir = keep.c_str();
        trend_param_max_rows = SAMPLES;
        corc_param_var_size = sizeof(trend_var_t);
        mtx_init();
        trend_write_init();
        trend_query_init();
        trend_before_unload();
        names.reserve(size_t(n));
        for (int i = 0; i < n; i++) names.push_back("var" + std::to_string(i));
        corc_vars_count = n;
        corc_vars = calloc(size_t(n), sizeof(trend_var_t));
        for (int i = 0; i < n; i++) trend_set_var(i, names[size_t(i)].c_str());
        trend_after_upload();
    }
    ~Table() {
        trend_before_unload();
        for (int32_t i = 0; i < corc_vars_count; i++) trend_unload_var(i);
        free(corc_vars);
        corc_vars = nullptr;
        corc_vars_count = 0;
        trend_write_free();
        trend_query_free();
        mtx_free();
    }
};

// Rows per second; the CPU time of one iteration against 100 ms is the share of a core.
void count_rows(benchmark::State &state) { state.SetItemsProcessed(int64_t(state.iterations()) * VARS); }

void BM_TrendsRecord(benchmark::State &state) {
    std::string dir = temp_dir();
    {
        Table table(dir, VARS);
        uint64_t t = T0;
        // The files are written once a second of changes, as the default flush period does.
        trend_param_flush_period = 0;
        auto tick = [&t] {
            t += TICK_MS;
            for (int i = 0; i < VARS; i++) trend_push_var_change(i, t, double(t % 1000 + uint64_t(i)), 0);
            if (t % 1000 == 0) trend_write_out();
        };
        tick();
        trend_write_out();  // the files exist from here on, as they do after the first minutes of a run
        for (auto _ : state) tick();
        count_rows(state);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_TrendsRecord)->UseRealTime()->Unit(benchmark::kMillisecond);

// What syncing the trend files would cost (the write path syncs none): a flush period's rows (10)
// appended to each of SYNC_FILES files, then nothing, an fdatasync of each file, or one syncfs.
enum { NO_SYNC, SYNC_EACH, SYNC_FS };
void BM_AppendSync(benchmark::State &state, int mode) {
    constexpr int SYNC_FILES = 1000;
    std::string dir = temp_dir();
    std::vector<int> fds;
    for (int i = 0; i < SYNC_FILES; i++)
        fds.push_back(open((dir + "/v" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    uint8_t rows[10 * TREND_ROW_SIZE] = {};
    for (auto _ : state) {
        for (int fd : fds) {
            if (write(fd, rows, sizeof rows) != ssize_t(sizeof rows)) state.SkipWithError("write");
            if (mode == SYNC_EACH) fdatasync(fd);
        }
        if (mode == SYNC_FS) syncfs(fds[0]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * SYNC_FILES);
    for (int fd : fds) close(fd);
    fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_AppendSync, none, NO_SYNC)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AppendSync, fdatasync_each, SYNC_EACH)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AppendSync, syncfs_once, SYNC_FS)->UseRealTime()->Unit(benchmark::kMillisecond);

sqlite3 *open_db(const std::string &dir, bool time_index) {
    sqlite3 *db = nullptr;
    sqlite3_open((dir + "/trends.db").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS rows(var INTEGER, time INTEGER, error INTEGER, value REAL);",
                 nullptr, nullptr, nullptr);
    if (time_index) sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS rows_time ON rows(time);", nullptr, nullptr, nullptr);
    return db;
}

// Writes the file's dirty pages and asks the kernel to drop all of them; the pages it still
// holds after (a page the kernel keeps mapped or busy stays).
int64_t evict(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int64_t resident = -1;
    if (fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 && fstat(fd, &st) == 0 &&
        st.st_size > 0) {
        size_t pages = (size_t(st.st_size) + 4095) / 4096;
        void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        std::vector<unsigned char> in(pages + 1);
        if (map != MAP_FAILED && mincore(map, size_t(st.st_size), in.data()) == 0) {
            resident = 0;
            for (size_t i = 0; i < pages; i++) resident += in[i] & 1;
        }
        if (map != MAP_FAILED) munmap(map, size_t(st.st_size));
    }
    close(fd);
    return resident;
}

void BM_SqliteRecord(benchmark::State &state, bool time_index) {
    std::string dir = temp_dir();
    sqlite3 *db = open_db(dir, time_index);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?,?,?,?)", -1, &ins, nullptr);
    uint64_t t = T0;
    for (auto _ : state) {
        t += TICK_MS;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < VARS; i++) {
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_int64(ins, 2, int64_t(t));
            sqlite3_bind_int(ins, 3, 0);
            sqlite3_bind_double(ins, 4, double(t % 1000 + uint64_t(i)));
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    count_rows(state);
    sqlite3_finalize(ins);
    sqlite3_close(db);
    fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_SqliteRecord, no_index, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteRecord, time_index, true)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10^6 rows 100 ms apart, every tenth in error so samples see markers, appended 16 bytes at a
// time as the write pass grows a file: a file written in one block sits in the page cache in
// large pages and would read faster than any real trend file does.
void grow_file(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    uint8_t row[TREND_ROW_SIZE];
    for (int i = 0; i < QUERY_ROWS; i++) {
        trend_change_t c{.time = T0 + uint64_t(i) * TICK_MS,
                         .value = double(i),
                         .error = uint16_t(i % 10 == 9 ? 77 : 0),
                         .counter = uint8_t((i + 1) / 10 % 64),
                         .known = false,
                         .pass = 0};
        trend_encode(row, &c);
        if (pwrite(fd, row, sizeof(row), off_t(i) * TREND_ROW_SIZE) != ssize_t(sizeof(row))) abort();
    }
    close(fd);
}

// The "read" of params from a grown file; cold: its pages dropped before each read.
void read_grown(benchmark::State &state, const std::string &params, bool cold = false) {
    std::string dir = temp_dir();
    {
        Table table(dir, 1);
        const std::string path = dir + "/var0";
        grow_file(path);
        json_tok_t *p = json_safe(params.c_str(), int(params.size()));
        size_t bytes = 0;
        int64_t resident = 0;
        for (auto _ : state) {
            if (cold) {
                state.PauseTiming();
                resident = std::max(resident, evict(path));
                state.ResumeTiming();
            }
            const char *answer = trend_read(p, 0);
            bytes = answer ? strlen(answer) : 0;
            benchmark::DoNotOptimize(answer);
        }
        state.counters["answer_bytes"] = double(bytes);
        if (cold) state.counters["resident_pages"] = double(resident);
        json_free(p);
    }
    fs::remove_all(dir);
}

void BM_TrendsReadByTime(benchmark::State &state, bool cold) {
    read_grown(state,
               "[[\"var0\"," + std::to_string(T0) + "," + std::to_string(T0 + uint64_t(QUERY_ROWS) * TICK_MS) + "," +
                   std::to_string(SAMPLES) + ",true]]",
               cold);
}
BENCHMARK_CAPTURE(BM_TrendsReadByTime, cached, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrendsReadByTime, evicted, true)->Unit(benchmark::kMillisecond);

// The last ten rows: what a screen asks for the current trend.
void BM_TrendsReadLast10(benchmark::State &state) { read_grown(state, "[[\"var0\",0,0,10]]"); }
BENCHMARK(BM_TrendsReadLast10)->Unit(benchmark::kMicrosecond);

// The most work one request may cause at the default bounds, over a 10^7-row file without
// error rows (no markers, so every row of the budget is a search): 1000 specs of 100 samples by
// time (every variable and row the bounds allow), and 100 specs of 3000, refused once the rows
// run out. Written in blocks: the read path does not care how the file grew.
void worst_request(benchmark::State &state, int specs, int samples) {
    constexpr int BIG_ROWS = 10000000, BLOCK = 65536;
    std::string dir = temp_dir();
    {
        Table table(dir, 1);
        trend_param_max_rows = 3000;
        int fd = open((dir + "/var0").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<uint8_t> block(size_t(BLOCK) * TREND_ROW_SIZE);
        for (int i = 0; i < BIG_ROWS; i += BLOCK) {
            for (int k = 0; k < BLOCK; k++) {
                trend_change_t c{.time = T0 + uint64_t(i + k) * TICK_MS,
                                 .value = double(i + k),
                                 .error = 0,
                                 .counter = 0,
                                 .known = false,
                                 .pass = 0};
                trend_encode(block.data() + size_t(k) * TREND_ROW_SIZE, &c);
            }
            if (write(fd, block.data(), block.size()) != ssize_t(block.size())) abort();
        }
        close(fd);
        std::string spec = "[\"var0\"," + std::to_string(T0) + "," + std::to_string(T0 + uint64_t(BIG_ROWS) * TICK_MS) +
                           "," + std::to_string(samples) + ",true]";
        std::string params = "[" + spec;
        for (int i = 1; i < specs; i++) params += "," + spec;
        params += "]";
        json_tok_t *p = json_safe(params.c_str(), int(params.size()));
        bool refused = false;
        for (auto _ : state) {
            const char *answer = trend_read(p, 0);
            refused = !answer;
            benchmark::DoNotOptimize(answer);
        }
        state.counters["refused"] = refused;
        json_free(p);
    }
    fs::remove_all(dir);
}
void BM_TrendsWorstAnswer(benchmark::State &state) { worst_request(state, 1000, 100); }
BENCHMARK(BM_TrendsWorstAnswer)->Unit(benchmark::kMillisecond);
void BM_TrendsWorstRefused(benchmark::State &state) { worst_request(state, 100, 3000); }
BENCHMARK(BM_TrendsWorstRefused)->Unit(benchmark::kMillisecond);

// The same samples: for each target time the last row before it, through the index. Cold: the
// database closed (its own page cache gone) and its file's pages dropped before each read.
void BM_SqliteReadByTime(benchmark::State &state, bool cold) {
    std::string dir = temp_dir();
    sqlite3 *db = open_db(dir, true);
    sqlite3_stmt *ins = nullptr, *sel = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(0,?,?,?)", -1, &ins, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < QUERY_ROWS; i++) {
        sqlite3_bind_int64(ins, 1, int64_t(T0 + uint64_t(i) * TICK_MS));
        sqlite3_bind_int(ins, 2, i % 10 == 9 ? 77 : 0);
        sqlite3_bind_double(ins, 3, double(i));
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(ins);
    // Every row in the database file itself, none left in the write-ahead log.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    const char *select = "SELECT time, value, error FROM rows WHERE time < ? ORDER BY time DESC LIMIT 1";
    sqlite3_prepare_v2(db, select, -1, &sel, nullptr);
    int64_t step = int64_t(QUERY_ROWS - 1) * int64_t(TICK_MS) / SAMPLES;
    int64_t resident = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            sqlite3_finalize(sel);
            sqlite3_close(db);
            resident = std::max(resident, evict(dir + "/trends.db"));
            db = open_db(dir, true);
            sqlite3_prepare_v2(db, select, -1, &sel, nullptr);
            state.ResumeTiming();
        }
        double sum = 0;
        for (int k = 0; k < SAMPLES; k++) {
            sqlite3_bind_int64(sel, 1, int64_t(T0) + step * k + 1);
            if (sqlite3_step(sel) == SQLITE_ROW) sum += sqlite3_column_double(sel, 1);
            sqlite3_reset(sel);
        }
        benchmark::DoNotOptimize(sum);
    }
    if (cold) state.counters["resident_pages"] = double(resident);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_SqliteReadByTime, cached, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteReadByTime, evicted, true)->Unit(benchmark::kMillisecond);

}  // namespace
