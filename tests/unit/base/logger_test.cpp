#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

int64_t fake_ms;
int64_t fake_clock() { return fake_ms; }

// 5 March 2024 17:04:09.250 UTC
constexpr int64_t T0 = 1709658249250;

std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void put(const fs::path &p, const std::string &text, time_t mtime) {
    std::ofstream(p, std::ios::binary) << text;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

std::vector<std::string> names(const fs::path &dir) {
    std::vector<std::string> v;
    for (auto &e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> captured;
void capture(const char *line, int len) { captured.emplace_back(line, (size_t)len); }

class Logger : public ::testing::Test {
protected:
    fs::path dir;
    std::string dirs;
    logger_t *l = nullptr;

    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        logger_param_clock = fake_clock;
        fake_ms = T0;
        captured.clear();
        char tmpl[] = "/tmp/logger_test_XXXXXX";
        dir = mkdtemp(tmpl);
        dirs = dir.string();
        l = make("t");
    }
    void TearDown() override {
        logger_free(l);
        fs::remove_all(dir);
    }
    logger_t *make(const char *title) {
        logger_t *n = logger_init();
        n->title = title;
        n->dir = dirs.c_str();
        n->flags &= ~LOGGER_ECHO;
        return n;
    }
};

TEST_F(Logger, LineBytesInFile) {
    struct Case {
        uint32_t maxline;
        const char *msg;
        std::string want;  // after the stamp
    } cases[] = {
        {256, "hello %d", "hello 7"},
        {256, "a\r\nb", "a b"},  // CR becomes a blank, the LF after it is dropped
        {256, "a \nb", "a b"},   // no second blank after one already written
        {256, "a\n\n\nb", "a b"},
        {256, "\nx", "x"},                     // the stamp's blank absorbs a leading line break
        {30, "1234567", "1234567"},            // stamp + message = maxline - 3: kept whole
        {30, "12345678", "1234567..."},        // one more: cut to exactly maxline
        {5, "abcdefgh", "a..."},               // a tiny maxline is raised so the stamp survives
        {0, "%0300d", std::string(102, '0')},  // no cut, but the message is still bounded
    };
    const std::string stamp = "Mar 05 17:04:09.250 ";
    for (auto &c : cases) {
        SCOPED_TRACE(c.msg);
        fs::remove_all(dir);
        logger_t *x = make("t");
        x->maxline = c.maxline;
        logger(x, c.msg, 7);
        logger_free(x);
        EXPECT_EQ(names(dir), std::vector<std::string>{"t_2024_03_05_17_04_09.txt"});
        EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_09.txt"), stamp + c.want + "\r\n");
    }
}

TEST_F(Logger, EmptyFormatWritesBareLineEnd) {
    const char *empty = "";
    logger(l, "%s", "");
    logger(l, empty);
    logger(l, nullptr);
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_09.txt"), "Mar 05 17:04:09.250 \r\n\r\n");
}

TEST_F(Logger, StampFollowsClockAcrossSeconds) {
    // The cached second text must be refreshed when the second changes, not only the milliseconds.
    for (int64_t t : {T0, T0 + 749, T0 + 750, T0 + 60750, T0 + 60751}) {
        fake_ms = t;
        logger(l, "x");
    }
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_09.txt"),
              "Mar 05 17:04:09.250 x\r\nMar 05 17:04:09.999 x\r\nMar 05 17:04:10.000 x\r\n"
              "Mar 05 17:05:10.000 x\r\nMar 05 17:05:10.001 x\r\n");
}

TEST_F(Logger, PrintModes) {
    struct Case {
        uint8_t mode;
        const char *want;
    } cases[] = {
        {1, "Mar 05 17:04:09.250  SRV | started\r\n"},
        {3, "Mar 05 17:04:09.250  SRV | started\r\n"},
        {2, "17:04:09.250  started\r\n"},
    };
    for (auto &c : cases) {
        captured.clear();
        logger_t *x = make("t");
        x->flags = (uint8_t)((x->flags & ~LOGGER_PRINT_MASK) | c.mode);
        x->line_cb = capture;
        const char *empty = "";
        logger(x, " SRV | started");
        logger(x, empty);
        logger_free(x);
        ASSERT_EQ(captured.size(), 2u);
        EXPECT_EQ(captured[0], c.want);
        EXPECT_EQ(captured[1], "\r\n");
    }
    // The file always gets the full line, whatever the print mode.
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_09.txt").substr(0, 36), "Mar 05 17:04:09.250  SRV | started\r\n");
}

TEST_F(Logger, FilterDropsOtherLinesEntirely) {
    l->filter = "keep";
    l->line_cb = capture;
    logger(l, "drop me");
    logger(l, "keep me");
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_09.txt"), "Mar 05 17:04:09.250 keep me\r\n");
    EXPECT_EQ(captured.size(), 1u);
}

TEST_F(Logger, DisabledOrDirlessLoggerTouchesNoFiles) {
    logger_t *off = make("t");
    std::string sub = (dir / "sub").string();
    off->dir = sub.c_str();
    off->flags &= ~LOGGER_ENABLED;
    logger_start(off);
    logger(off, "x");
    EXPECT_FALSE(fs::exists(dir / "sub"));
    logger_free(off);

    logger_t *nodir = make("t");
    nodir->dir = nullptr;
    nodir->line_cb = capture;
    logger(nodir, "x");
    EXPECT_EQ(captured.size(), 1u);  // still printed
    logger_free(nodir);
    EXPECT_TRUE(names(dir).empty());
}

TEST_F(Logger, StartContinuesNewestFileThenRotatesOnSize) {
    // Names deliberately disagree with modification times: the newest by time is continued.
    put(dir / "t_2024_01_01_00_00_00.txt", std::string(90, 'n'), 2000);
    put(dir / "t_2024_02_01_00_00_00.txt", "o", 1000);
    l->maxsize = 120;
    logger(l, "%28s", "a");  // 50 bytes: 140 >= 120, so it opens a new file
    fake_ms += 1000;
    logger(l, "%28s", "b");  // 100 < 120: same file
    fake_ms += 1000;
    logger(l, "%28s", "c");  // 150: next file
    EXPECT_EQ(slurp(dir / "t_2024_01_01_00_00_00.txt"), std::string(90, 'n'));
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_09.txt").size(), 100u);
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_11.txt").size(), 50u);

    logger_free(l);
    l = make("t");
    logger(l, "d");  // a restart continues the newest file
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_11.txt").size(), 73u);
}

TEST_F(Logger, RotationAppendsToAFileOfTheSameSecond) {
    put(dir / "t_2024_03_05_17_04_09.txt", "old\r\n", T0 / 1000 - 10);
    put(dir / "t_2024_03_05_17_04_00.txt", std::string(200, 'x'), T0 / 1000);
    l->maxsize = 100;
    logger(l, "y");
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_00.txt").size(), 200u);
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_09.txt"), "old\r\nMar 05 17:04:09.250 y\r\n");
}

TEST_F(Logger, FloodWithinOneSecondNeverGrowsAFilePastItsLimit) {
    // Rotation names files by the second: a second's flood beyond one file is dropped and counted.
    l->maxsize = 100;
    for (int i = 0; i < 50; i++) logger(l, "%20s", "a");  // 42 bytes a line
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_09.txt").size(), 84u);
    fake_ms += 1000;
    logger(l, "%20s", "b");
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_04_10.txt"),
              "Mar 05 17:04:10.250 LOGGER: 48 lines dropped: the log file was full\r\n"
              "Mar 05 17:04:10.250                    b\r\n");
}

TEST_F(Logger, RotationKeepsMaxfilesByModificationTime) {
    // Six files of this logger; the oldest by time has the newest name.
    const char *mine[] = {"t_2000_01_01_00_00_05.txt", "t_2000_01_01_00_00_01.txt", "t_2000_01_01_00_00_02.txt",
                          "t_2000_01_01_00_00_03.txt", "t_2000_01_01_00_00_04.txt", "t_2000_01_01_00_00_06.txt"};
    for (int i = 0; i < 6; i++) put(dir / mine[i], std::string(500, 'x'), 1000 + i);
    // Never counted: another prefix, one that only starts like ours, and hidden files.
    const char *others[] = {"u_2000_01_01_00_00_00.txt", "tt_2000_01_01_00_00_00.txt", ".t_2000_01_01_00_00_00.txt"};
    for (auto *o : others) put(dir / o, "", 1);
    l->maxsize = 100;
    l->maxfiles = 5;
    logger(l, "x");
    EXPECT_FALSE(fs::exists(dir / mine[0]));
    EXPECT_FALSE(fs::exists(dir / mine[1]));
    EXPECT_EQ(logger_get_files_count(l), 5);
    for (auto *o : others) EXPECT_TRUE(fs::exists(dir / o)) << o;
    EXPECT_TRUE(fs::exists(dir / "t_2024_03_05_17_04_09.txt"));
}

// Only names of the logger's own form are its files: an operator's archive or notes beside them,
// another logger's files and links are never continued, counted or removed, even when newer or
// older than every log.
TEST_F(Logger, ForeignFilesAndLinksAreNeverContinuedCountedOrRemoved) {
    fs::create_directory(dir / "outside");
    put(dir / "outside" / "victim.txt", "victim\n", 9000);
    put(dir / "t_2024_03_05_17_00_00.txt", "own\r\n", 1000);
    struct Foreign {
        const char *name;
        time_t mtime;
    } foreign[] = {
        {"t_log_before_upgrade.tar.gz", 5000}, {"t_notes.txt", 1},
        {"t_2024_03_05_17_00_00.txt.1", 5000}, {"t_2024_03_05_17_00_0.txt", 5000},
        {"t_1_2024_03_05_17_00_00.txt", 1},
    };
    for (auto &f : foreign) put(dir / f.name, "keep", f.mtime);
    // A link under a log's name, to a file newer than every log.
    fs::create_symlink(dir / "outside" / "victim.txt", dir / "t_2024_03_05_17_00_01.txt");
    l->maxsize = 100;
    l->maxfiles = 1;
    logger(l, "x");
    EXPECT_EQ(slurp(dir / "t_2024_03_05_17_00_00.txt"), "own\r\nMar 05 17:04:09.250 x\r\n");
    EXPECT_EQ(logger_get_files_count(l), 1);
    logger(l, "%80s", "y");  // fills the file: rotation, then one file is kept
    EXPECT_FALSE(fs::exists(dir / "t_2024_03_05_17_00_00.txt"));
    EXPECT_TRUE(fs::exists(dir / "t_2024_03_05_17_04_09.txt"));
    for (auto &f : foreign) EXPECT_EQ(slurp(dir / f.name), "keep") << f.name;
    EXPECT_TRUE(fs::is_symlink(dir / "t_2024_03_05_17_00_01.txt"));
    EXPECT_EQ(slurp(dir / "outside" / "victim.txt"), "victim\n");
}

// A link planted under the name of the next file is not written through.
TEST_F(Logger, LinkUnderTheNewFileNameIsNotFollowed) {
    put(dir / "victim.txt", "victim\n", 1000);
    fs::create_symlink(dir / "victim.txt", dir / "t_2024_03_05_17_04_09.txt");
    l->line_cb = capture;
    logger(l, "x");
    EXPECT_EQ(slurp(dir / "victim.txt"), "victim\n");
    EXPECT_TRUE(captured.empty());  // no file: the line is neither written nor printed
}

TEST_F(Logger, CurrentFileIsNeverRemoved) {
    // Older files stamped in the future (clock set back) look newer than the file being written.
    l->maxsize = 60;
    l->maxfiles = 1;
    logger(l, "%20s", "a");
    put(dir / "t_2099_01_01_00_00_00.txt", "", 4102444800);
    put(dir / "t_2099_01_01_00_00_01.txt", "", 4102444801);
    fake_ms += 2000;
    logger(l, "%20s", "b");  // 84 >= 60: rotate, then trim to one file
    EXPECT_EQ(names(dir), std::vector<std::string>{"t_2024_03_05_17_04_11.txt"});
}

TEST_F(Logger, ZeroLimitsMeanNoLimit) {
    l->maxsize = 0;
    l->maxfiles = 0;
    for (int i = 0; i < 50; i++, fake_ms += 1000) logger(l, "line %d", i);
    EXPECT_EQ(names(dir).size(), 1u);
    logger_free(l);
    fs::remove_all(dir / "t_2024_03_05_17_04_09.txt");

    l = make("t");
    l->maxsize = 30;  // every line after the first fills its file
    for (int i = 0; i < 5; i++, fake_ms += 1000) logger(l, "line %d", i);
    EXPECT_EQ(names(dir).size(), 5u);
}

TEST_F(Logger, FilesAreCreatedWith0644) {
    mode_t old = umask(0);
    logger(l, "x");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir / "t_2024_03_05_17_04_09.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Logger, FailedOpenIsRetriedLater) {
    // A regular file where the log directory should be makes every open fail.
    put(dir / "blocker", "", 1000);
    std::string bad = (dir / "blocker" / "logs").string();
    l->dir = bad.c_str();
    l->line_cb = capture;
    logger(l, "lost");
    EXPECT_TRUE(captured.empty());  // not opened: neither written nor printed
    fs::remove(dir / "blocker");
    fake_ms += 5000;
    logger(l, "too early");
    EXPECT_FALSE(fs::exists(dir / "blocker"));
    fake_ms += 5000;
    logger(l, "back");
    EXPECT_EQ(slurp(dir / "blocker" / "logs" / "t_2024_03_05_17_04_19.txt"), "Mar 05 17:04:19.250 back\r\n");
}

// A full disk (a file size limit stands in for it, in a child so that nothing else of the test
// meets the limit): a line that gets in only in part is cut back out, so no fragment runs into the
// next line, and the failure is reported once, with its reason, not once per line.
TEST_F(Logger, LineThatDoesNotFitIsCutBackAndReportedOnce) {
    logger(l, "first");
    fs::path file = dir / "t_2024_03_05_17_04_09.txt";
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit old, lim;
        getrlimit(RLIMIT_FSIZE, &old);
        lim = {rlim_t(fs::file_size(file) + 10), old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lim);
        for (int i = 0; i < 3; i++) logger(l, "does not fit %d", i);
        setrlimit(RLIMIT_FSIZE, &old);
        logger(l, "back");
        _exit(0);
    }
    close(err[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
    close(err[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(slurp(file), "Mar 05 17:04:09.250 first\r\nMar 05 17:04:09.250 back\r\n");
    EXPECT_EQ(report, "LOGGER: unable to write " + file.string() + ": File too large\n");
}

TEST_F(Logger, MutexSwitchedOnAfterStartKeepsLinesWhole) {
    logger_start(l);
    l->flags |= LOGGER_MUTEX;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([this, t] {
            for (int i = 0; i < 300; i++) logger(l, "thread %d line %03d %s", t, i, "................................");
        });
    for (auto &t : ts) t.join();
    std::istringstream in(slurp(dir / "t_2024_03_05_17_04_09.txt"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 71u) << line;
        EXPECT_EQ(line.substr(0, 27), "Mar 05 17:04:09.250 thread ");
        EXPECT_EQ(line.substr(38), std::string(32, '.') + "\r");
        n++;
    }
    EXPECT_EQ(n, 1200);
}

TEST(LoggerTime, StrToTime) {
    setenv("TZ", "UTC", 1);
    tzset();
    logger_param_clock = fake_clock;
    struct Case {
        int64_t now;
        const char *line;
        int64_t want;
    } cases[] = {
        {T0 + 86400000, "Mar 05 17:04:09.250 msg", T0},
        {T0, "Mar 05 17:04:09.250", T0},
        {T0, "Mar 05 17:04", 0},
        {T0, "not a stamp at all, no", 0},
        // 1 January 2025 00:00:05: a line of the last second of 2024 belongs to 2024.
        {1735689605000ll, "Dec 31 23:59:59.999 x", 1735689599999ll},
        {1735689605000ll, "Jan 01 00:00:01.000 x", 1735689601000ll},
    };
    for (auto &c : cases) {
        fake_ms = c.now;
        EXPECT_EQ(logger_strtotime(c.line), c.want) << c.line;
    }
}

TEST(LoggerTime, TimeToStrForms) {
    setenv("TZ", "UTC", 1);
    tzset();
    char buf[40];
    EXPECT_STREQ(logger_timetostr(buf, 1709658249, 1), "2024_03_05_17_04_09");
    EXPECT_STREQ(logger_timetostr(buf, 1709658249, 0), "Mar 05 17:04:09");
}

}  // namespace
