/*
 * Tests the cfg configuration store through temporary directories. cfg_open reads a main file and
 * an optional default file, typed getters return values while recording each request, and cfg_make
 * rewrites both files from those requests. Helpers write, read, backdate and stat files, so each
 * test can compare rewritten text with golden text and check that an unchanged second start leaves
 * modification times alone. Further tests cover strict number parsing with messages from cfg_bad,
 * notes from cfg_note, @FILE: indirection resolved against the executable's directory, special
 * files and size limits refused through cfg_error, the lock file that keeps writers apart,
 * setters, change detection and JSON export.
 */
#include "base/cfg.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Creates a unique directory under base with mkdtemp and removes it with all its contents on
// destruction; tests that need paths relative to the executable pass exe_dir() as base, so the
// directory's bare name can be used in @FILE: paths.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string &base = "/tmp") {
        std::string tmpl = base + "/cfg_test_XXXXXX";
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    // Joins a name onto the directory with a slash, so dir / "config.cfg" gives
    // "<path>/config.cfg".
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Writes the text byte for byte in binary mode after creating parent directories, so tests can lay
// out nested trees such as apps/one/data.cfg and control every byte, NULs and CRs included.
void put(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// "<missing>" for a file that does not exist.
std::string get(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    // Reads the whole file in binary, so trailing newlines and NUL bytes survive the comparison
    // with golden text.
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Sets both access and modification time to seconds_ago before now, so a later rewrite shows as a
// newer mtime and a lock file can be made to look old.
void age(const std::string &path, time_t seconds_ago) {
    utimbuf t;
    t.actime = t.modtime = time(nullptr) - seconds_ago;
    utime(path.c_str(), &t);
}

// Returns 0 when stat fails, so a missing file compares as an unchanged time of 0.
time_t mtime(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Directory of the running test binary, taken from /proc/self/exe; relative paths in cfg_path and
// @FILE: are expected to resolve against it.
std::string exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

std::string str(const char *s) { return s ? s : "<none>"; }

// A request (group, key, program default, expected value); without a key, def is a raw line.
struct Req {
    // A null want means the getter must return null, as for a key with no value anywhere.
    const char *group, *key, *def, *want;
};

// One golden-file scenario: the starting text of both files, the requests made in order, and the
// exact text each file must hold after cfg_make, minus the final newline that the check appends.
struct Case {
    const char *name;
    const char *main, *dflt;  // file texts before the start, none = missing
    std::vector<Req> reqs;
    const char *want_main, *want_dflt;
};

// Simulates one program start: opens both files, makes each request in order, rewrites with
// cfg_make and frees. Request order matters, since the golden texts show keys laid out in request
// order within each group, with ungrouped keys before any [group] header.
void start(const std::string &main, const std::string &dflt, const std::vector<Req> &reqs) {
    cfg_t *cfg = cfg_open(main.c_str(), dflt.c_str());
    // ASSERT_NE in a void helper returns from start alone, so the calling test goes on to its file
    // checks.
    ASSERT_NE(cfg, nullptr);
    for (const Req &r : reqs) {
        // A request without a key adds def as a literal line, such as a comment or a blank, to the
        // rewritten files.
        if (!r.key) cfg_line(cfg, r.def);
        else
            EXPECT_EQ(str(cfg_group_str(cfg, r.group, r.key, r.def)), str(r.want)) << r.key;
    }
    EXPECT_EQ(cfg_make(cfg), 0);
    cfg_free(cfg);
}

TEST(CfgRewrite, GoldenFilesAndAnUntouchedSecondStart) {
    // Precedence the cases fix: a line in config.cfg wins over config.default, which wins over the
    // program default, and an empty value still counts as set. config.cfg is written with the
    // value in effect, config.default keeps its own value or gets the program default, and a key
    // with no value anywhere becomes a commented "<string>" placeholder. Unrequested lines,
    // byte-order marks, CRs and unparseable lines are gone after the rewrite.
    const Case cases[] = {
        {"first start",
         nullptr,
         nullptr,
         {{nullptr, "port", "502", "502"}, {nullptr, "name", "gw", "gw"}},
         "port=502\nname=gw",
         "port=502\nname=gw"},
        {"operator overrides",
         "port=12000",
         "port=11200",
         {{nullptr, "port", "502", "12000"}},
         "port=12000",
         "port=11200"},
        {"default file over program",
         nullptr,
         "port=11200",
         {{nullptr, "port", "502", "11200"}},
         "port=11200",
         "port=11200"},
        {"commented key takes the default",
         "# port=7",
         nullptr,
         {{nullptr, "port", "502", "502"}},
         "port=502",
         "port=502"},
        {"commented without default stays",
         "#secret=abc",
         nullptr,
         {{nullptr, "secret", nullptr, nullptr}},
         "# secret=abc",
         "# secret=<string>"},
        {"no value anywhere",
         nullptr,
         nullptr,
         {{nullptr, "token", nullptr, nullptr}},
         "# token=<string>",
         "# token=<string>"},
        {"default file hint",
         nullptr,
         "# token=hint",
         {{nullptr, "token", nullptr, nullptr}},
         "# token=hint",
         "# token=hint"},
        {"blanks around =", "  key = value", nullptr, {{nullptr, "key", "d", " value"}}, "key= value", "key=d"},
        {"empty value", "port=", nullptr, {{nullptr, "port", "5", ""}}, "port=", "port=5"},
        {"groups",
         "a=5\n[net]\nip=10.1.1.1",
         nullptr,
         {{nullptr, "a", "1", "5"}, {"net", "ip", "10.0.0.1", "10.1.1.1"}, {"net", "mask", "255.0.0.0", "255.0.0.0"}},
         "a=5\n[net]\nip=10.1.1.1\nmask=255.0.0.0",
         "a=1\n[net]\nip=10.0.0.1\nmask=255.0.0.0"},
        {"same key in two groups",
         "[a]\nk=1\n[b]\nk=2",
         nullptr,
         {{"a", "k", "0", "1"}, {"b", "k", "0", "2"}, {"a", "j", "3", "3"}},
         "[a]\nk=1\nj=3\n[b]\nk=2",
         "[a]\nk=0\nj=3\n[b]\nk=0"},
        {"ungrouped key after a group",
         nullptr,
         nullptr,
         {{"net", "ip", "1", "1"}, {nullptr, "port", "2", "2"}},
         "port=2\n[net]\nip=1",
         "port=2\n[net]\nip=1"},
        {"repeated request",
         nullptr,
         nullptr,
         {{nullptr, "x", "1", "1"}, {nullptr, "y", "2", "2"}, {nullptr, "x", "9", "1"}},
         "x=1\ny=2",
         "x=1\ny=2"},
        {"unrequested keys and comments go",
         "# operator note\nold=1\nport=5\n",
         "old=0\nport=1",
         {{nullptr, "port", "1", "5"}},
         "port=5",
         "port=1"},
        {"commented line hides a later active one",
         "# port=1\nport=2",
         nullptr,
         {{nullptr, "port", "3", "3"}},
         "port=3",
         "port=3"},
        {"byte-order mark before a key",
         "\xEF\xBB\xBFport=7\nname=x",
         nullptr,
         {{nullptr, "port", "1", "7"}, {nullptr, "name", "n", "x"}},
         "port=7\nname=x",
         "port=1\nname=n"},
        {"byte-order mark before a commented key",
         "\xEF\xBB\xBF# port=7\nport=9",
         nullptr,
         {{nullptr, "port", "1", "1"}},
         "port=1",
         "port=1"},
        {"CRLF and unparseable lines",
         "a=1\r\ngarbage\n[bad\nb=2\r\n",
         nullptr,
         {{nullptr, "a", "0", "1"}, {nullptr, "b", "0", "2"}},
         "a=1\nb=2",
         "a=0\nb=0"},
        {"raw lines",
         nullptr,
         nullptr,
         {{nullptr, nullptr, "", nullptr},
          {nullptr, nullptr, "# made by the program", nullptr},
          {nullptr, nullptr, "", nullptr},
          {nullptr, "port", "1", "1"}},
         "# made by the program\n\nport=1",
         "# made by the program\n\nport=1"},
    };
    // Each case gets a fresh directory, so files from one case never reach the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string main = dir / "config.cfg", dflt = dir / "config.default";
        if (c.main) put(main, c.main);
        if (c.dflt) put(dflt, c.dflt);
        // A commented key line counts as the key's first occurrence: with a default it yields the
        // default and hides later active lines of that key, and without one its commented value is
        // kept as "# key=value".
        start(main, dflt, c.reqs);
        // Golden texts are stored without the final newline; every rewritten file ends with one.
        EXPECT_EQ(get(main), std::string(c.want_main) + "\n");
        EXPECT_EQ(get(dflt), std::string(c.want_dflt) + "\n");
        // The lock file taken around the rewrite must be gone once cfg_make and cfg_free return.
        EXPECT_FALSE(fs::exists(main + ".lock"));

        // Unchanged settings: the next start returns the same values and writes nothing.
        age(main, 100);
        age(dflt, 100);
        // With both files backdated 100 seconds, a rewrite during the second start would show as a
        // changed mtime even if it came within the same second as the first start.
        time_t m0 = mtime(main), d0 = mtime(dflt);
        start(main, dflt, c.reqs);
        EXPECT_EQ(mtime(main), m0);
        EXPECT_EQ(mtime(dflt), d0);
        EXPECT_EQ(get(main), std::string(c.want_main) + "\n");
    }
}

TEST(Cfg, NumbersReadTheTextAndWriteTheirDefaults) {
    TempDir dir;
    // Leading blanks are skipped, an empty value reads as 0 rather than the default, and the full
    // unsigned 64-bit range is accepted; mi and md are missing and give their program defaults.
    put(dir / "config.cfg", "n=  -42\ne=\nu=18446744073709551615\nd=2.5");
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), (dir / "config.default").c_str());
    EXPECT_EQ(cfg_int(cfg, "n", 7), -42);
    EXPECT_EQ(cfg_int(cfg, "e", 7), 0) << "an empty value is 0, not the default";
    EXPECT_EQ(cfg_uint(cfg, "u", 1), ULLONG_MAX);
    EXPECT_EQ(cfg_dbl(cfg, "d", 1), 2.5);
    EXPECT_EQ(cfg_int(cfg, "mi", -7), -7);
    EXPECT_EQ(cfg_dbl(cfg, "md", 0.1), 0.1);
    // A heap-allocated default comes back as its text and is written out as h=heap.
    EXPECT_STREQ(cfg_str_freedef(cfg, "h", strdup("heap")), "heap");
    EXPECT_EQ(cfg_bad(cfg, 0), nullptr);
    EXPECT_EQ(cfg_make(cfg), 0);
    cfg_free(cfg);
    // config.default receives every program default in request order, the doubles 1 and 0.1 as d=1
    // and md=0.1, and e=7 even though the file's empty value was read as 0.
    EXPECT_EQ(get(dir / "config.default"), "n=7\ne=7\nu=1\nd=1\nmi=-7\nmd=0.1\nh=heap\n");
}

// A typo in a number ("10O", "1MB") was read up to the typo, or as 0, and a daemon ran on it.
// A bad value is reported with its file and key, and stays in config.cfg for the operator.
TEST(Cfg, ANumberIsTheWholeTextOrABadKey) {
    // Each kind picks the getter: PORT and TICK go through cfg_int_in with the ranges 0 to 65535
    // and 1 to 65535, FLAG through cfg_flag with default 0.
    enum Kind { INT, UINT, DBL, PORT, TICK, FLAG };
    // A case with good false must be refused: the getter returns its default and cfg_bad gains one
    // message for it.
    struct Case {
        Kind kind;
        const char *text;
        double want;  // when good
        bool good;
    } cases[] = {
        {INT, "42", 42, true},
        {INT, "  -42", -42, true},
        {INT, "+7", 7, true},
        {INT, "12 \t", 12, true},
        {INT, "", 0, true},
        {INT, "  ", 0, true},
        {INT, "-9223372036854775808", -9223372036854775807.0 - 1, true},
        {INT, "10O", 0, false},
        {INT, "11200x", 0, false},
        {INT, "1MB", 0, false},
        {INT, "abc", 0, false},
        {INT, "-", 0, false},
        {INT, "0x1F", 0, false},
        {INT, "1e3", 0, false},
        {INT, "1.5", 0, false},
        {INT, "5 5", 0, false},
        {INT, "9223372036854775808", 0, false},
        {UINT, "18446744073709551615", 18446744073709551615.0, true},
        {UINT, "+3", 3, true},
        {UINT, "-1", 0, false},
        {UINT, "18446744073709551616", 0, false},
        {UINT, "1k", 0, false},
        {DBL, "2.5", 2.5, true},
        {DBL, " -1e3 ", -1000, true},
        {DBL, "1e999", 0, false},
        {DBL, "nan", 0, false},
        {DBL, "inf", 0, false},
        {DBL, "0x1p3", 0, false},
        {DBL, "2,5", 0, false},
        {DBL, "1.2.3", 0, false},
        {PORT, "65535", 65535, true},
        {PORT, "0", 0, true},
        {PORT, "65536", 0, false},
        {PORT, "-1", 0, false},
        {TICK, "1", 1, true},
        {TICK, "0", 0, false},
        {TICK, "", 0, false},  // a blank reads as 0, so it is refused like 0
        {FLAG, "0", 0, true},
        {FLAG, "1", 1, true},
        {FLAG, "2", 1, true},  // a switch of any non-zero number is on
        {FLAG, "-1", 1, true},
        {FLAG, "", 0, true},
        {FLAG, "on", 0, false},
        {FLAG, "1O", 0, false},
    };
    // Program default for every refused non-flag value; 9 is none of the good values in the cases,
    // so a refused text cannot pass by matching it.
    const double def = 9;
    TempDir dir;
    std::string text;
    // Each case becomes its own key k<i> in one config.cfg, so k0 holds "42", k1 holds "  -42" and
    // so on.
    for (size_t i = 0; i < std::size(cases); i++) text += "k" + std::to_string(i) + "=" + cases[i].text + "\n";
    put(dir / "config.cfg", text);
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), (dir / "config.default").c_str());
    std::vector<std::string> want_bad;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.text);
        std::string key = "k" + std::to_string(i);
        // The limits follow from the cases: INT takes -9223372036854775808 but not
        // 9223372036854775808, UINT refuses -1 and 2^64, and DBL refuses overflow, nan, inf, hex
        // floats and a decimal comma.
        double got = c.kind == INT    ? (double)cfg_int(cfg, key.c_str(), (int64_t)def)
                     : c.kind == UINT ? (double)cfg_uint(cfg, key.c_str(), (uint64_t)def)
                     : c.kind == DBL  ? cfg_dbl(cfg, key.c_str(), def)
                     : c.kind == PORT ? (double)cfg_int_in(cfg, key.c_str(), (int64_t)def, 0, 65535)
                     : c.kind == TICK ? (double)cfg_int_in(cfg, key.c_str(), (int64_t)def, 1, 65535)
                                      : (double)cfg_flag(cfg, key.c_str(), 0);
        // A refused flag reads 0, its own default, not def, because cfg_flag is called with
        // default 0.
        EXPECT_EQ(got, c.good ? c.want : c.kind == FLAG ? 0 : def) << "a bad value gives the program default";
        // A flag is reported like an int, and a range getter names its bounds: TICK with "0" gives
        // "not a whole number from 1 to 65535".
        const char *expected = c.kind == INT || c.kind == FLAG ? "not a whole number"
                               : c.kind == UINT                ? "not a whole number from 0 to 18446744073709551615"
                               : c.kind == DBL                 ? "not a finite decimal number"
                               : c.kind == PORT                ? "not a whole number from 0 to 65535"
                                                               : "not a whole number from 1 to 65535";
        if (!c.good) want_bad.push_back(dir / "config.cfg: " + key + "=" + c.text + ": " + expected);
    }
    std::vector<std::string> got_bad;
    // cfg_bad returns null past the last message, which ends the loop.
    for (int i = 0; cfg_bad(cfg, i); i++) got_bad.push_back(cfg_bad(cfg, i));
    EXPECT_EQ(got_bad, want_bad);
    EXPECT_EQ(cfg_make(cfg), 0);
    cfg_free(cfg);
    // The rewrite copies a refused value into config.cfg unchanged, not the default the getter
    // returned.
    EXPECT_EQ(get(dir / "config.cfg"), text) << "a bad value stays as the operator wrote it";
}

// cfg_path keeps absolute paths and URLs as written and resolves a relative one against the
// executable's directory, so "data/../logs" becomes "<exe dir>/logs"; a missing key resolves its
// default the same way.
TEST(Cfg, PathsAreTakenFromTheExecutableDirectory) {
    TempDir dir;
    put(dir / "config.cfg", "abs=/var/x\nurl=http://h/x\nrel=data/../logs");
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
    EXPECT_STREQ(cfg_path(cfg, "abs", ""), "/var/x");
    EXPECT_STREQ(cfg_path(cfg, "url", ""), "http://h/x");
    EXPECT_EQ(str(cfg_path(cfg, "rel", "")), exe_dir() + "/logs");
    EXPECT_EQ(str(cfg_path(cfg, "missing", "db")), exe_dir() + "/db");
    cfg_free(cfg);
}

// An @FILE: value names another file, with an optional key and default after colons, relative to
// the executable's directory; without a key the requesting key is read there, and an indirection
// found in the target is followed in turn.
TEST(Cfg, FileIndirectionFollowsOtherConfigsAndStopsOnCycles) {
    // The temporary directory sits inside the executable's directory, so sub, its bare name, makes
    // the relative @FILE: paths point into it.
    TempDir dir(exe_dir());
    std::string sub = fs::path(dir.path).filename().string();
    put(dir / "other/config.cfg", "port=1502\nname=other\nchain=@FILE:" + sub + "/third.cfg:v:0");
    put(dir / "third.cfg", "v=3");
    // self points back at the file being read, which must end in its fallback and a bad-key
    // message rather than endless recursion.
    const std::string self = "@FILE:" + sub + "/config.cfg:loop:fallback";
    // name reaches other/config.cfg through sub/../sub and gives no key, so the key name is read
    // there and yields "other".
    const std::string main_text = "port=@FILE:" + sub +
                                  "/other/config.cfg:port:9\n"
                                  "name=@FILE:" +
                                  sub + "/../" + sub +
                                  "/other/config.cfg\n"
                                  "gone=@FILE:" +
                                  sub +
                                  "/other/config.cfg:nokey:dflt\n"
                                  "chain=@FILE:" +
                                  sub +
                                  "/other/config.cfg:chain\n"
                                  "loop=" +
                                  self + "\nabsent=@FILE:" + sub + "/none.cfg:port:7";
    put(dir / "config.cfg", main_text);
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
    struct {
        const char *key, *want;
    } cases[] = {{"port", "1502"}, {"name", "other"},    {"gone", "dflt"},
                 {"chain", "3"},   {"loop", "fallback"}, {"absent", "7"}};
    for (const auto &c : cases) EXPECT_EQ(str(cfg_str(cfg, c.key, "x")), c.want) << c.key;
    // The loop is the only bad key: a key missing in the target (gone) and a missing file (absent)
    // both fall back to their defaults without one.
    EXPECT_EQ(str(cfg_bad(cfg, 0)),
              dir / "config.cfg: loop=" + self + ": @FILE: refers back to " + (dir / "config.cfg"));
    EXPECT_EQ(cfg_bad(cfg, 1), nullptr);
    // A missing file is no fault, but its default standing in is said, once.
    EXPECT_EQ(cfg_str(cfg, "absent", "x"), std::string("7"));
    EXPECT_EQ(str(cfg_note(cfg, 0)), dir / "config.cfg: absent=@FILE:" + sub + "/none.cfg:port:7: no file " +
                                         (dir / "none.cfg") + ": its default 7 counts");
    EXPECT_EQ(cfg_note(cfg, 1), nullptr);
    EXPECT_EQ(cfg_make(cfg), 0);
    cfg_free(cfg);
    // The rewrite keeps each @FILE: text as written, not the value it resolved to.
    EXPECT_EQ(get(dir / "config.cfg"), main_text + "\n") << "the indirection must survive the rewrite";
}

// A power cut or a full disk during the rewrite must not cost the operator's settings.
TEST(Cfg, ShortWriteKeepsTheOldFiles) {
    // Runs both with and without a default file, since the rewrite touches one or two files.
    for (bool with_default : {true, false}) {
        SCOPED_TRACE(with_default);
        TempDir dir;
        put(dir / "config.cfg", "port=1");
        put(dir / "config.default", "port=2");
        // The rewrite runs in a child process so that the file size limit and the ignored SIGXFSZ
        // never apply to the test runner.
        pid_t pid = fork();
        if (pid == 0) {
            // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing
            // the process, so cfg_make can return the failure.
            signal(SIGXFSZ, SIG_IGN);
            // A 32-byte limit lets the short port lines through but not the 200-character value of
            // long, so the rewrite fails partway.
            rlimit lim = {32, 32};
            setrlimit(RLIMIT_FSIZE, &lim);
            cfg_t *cfg =
                cfg_open((dir / "config.cfg").c_str(), with_default ? (dir / "config.default").c_str() : nullptr);
            cfg_str(cfg, "port", "3");
            cfg_str(cfg, "long", std::string(200, 'x').c_str());
            int rc = cfg_make(cfg);
            cfg_free(cfg);
            // Exit status 0 means cfg_make reported the failure with a negative result.
            _exit(rc < 0 ? 0 : 1);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failed write was not reported";
        // Both files must keep their old text byte for byte, with no partial new content.
        EXPECT_EQ(get(dir / "config.cfg"), "port=1");
        EXPECT_EQ(get(dir / "config.default"), "port=2");
    }
}

// A FIFO in a configuration file's place must not hang the open, and neither it nor a link to
// something that is no file is read or replaced by the rewrite: the caller gets the refusal to
// report. A link to a file (kept on another partition) is that file: it is read, and the rewrite
// replaces the file it names and keeps the link.
TEST(Cfg, ALinkedFileIsReadAndKeptAFifoIsRefused) {
    // LINK reaches a regular file through a relative symlink, FIFO puts a FIFO in the file's
    // place, and FIFO_LINK and DIR_LINK are symlinks to a FIFO and to a directory.
    enum Kind { LINK, FIFO, FIFO_LINK, DIR_LINK };
    struct Case {
        const char *file;
        Kind kind;
        const char *reason;  // none: loads
    } cases[] = {
        {"config.cfg", LINK, nullptr},
        {"config.default", LINK, nullptr},
        {"config.cfg", FIFO, "not a regular file"},
        {"config.cfg", FIFO_LINK, "not a regular file"},
        {"config.cfg", DIR_LINK, "not a regular file"},
        {"config.default", FIFO, "not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.kind));
        TempDir dir;
        put(dir / "part/target", "port=7\n");
        put(dir / "config.cfg", "port=1");
        // Clears the path under test; config.default never exists at this point, so for it the
        // call removes nothing.
        fs::remove(dir / c.file);
        if (c.kind == FIFO || c.kind == FIFO_LINK) {
            ASSERT_EQ(mkfifo((c.kind == FIFO ? dir / c.file : dir / "part/fifo").c_str(), 0600), 0);
        }
        if (c.kind == DIR_LINK) fs::create_directory(dir / "part/dir");
        const char *to = c.kind == LINK ? "part/target" : c.kind == FIFO_LINK ? "part/fifo" : "part/dir";
        if (c.kind != FIFO) fs::create_symlink(to, dir / c.file);  // relative, as a site links
        // The open must return with a FIFO in place; a plain blocking open of a FIFO for reading
        // waits until a writer appears.
        cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), (dir / "config.default").c_str());
        char buf[4200];
        // cfg_error formats the refusal into buf as "<path>: not a regular file", and returns null
        // when both files loaded or were simply missing.
        EXPECT_EQ(str(cfg_error(cfg, buf, sizeof buf)), c.reason ? dir / c.file + ": " + c.reason : "<none>");
        const bool main_file = std::string(c.file) == "config.cfg";
        // A refused config.cfg leaves port at the program default 3, a refused config.default
        // leaves config.cfg's 1, a linked config.cfg reads 7 from its target, and a linked
        // config.default gives way to config.cfg's 1.
        EXPECT_EQ(cfg_int(cfg, "port", 3), c.reason ? (main_file ? 3 : 1) : (main_file ? 7 : 1));
        cfg_str(cfg, "added", "x");
        if (c.reason) {
            // After a refusal cfg_make must fail, and for config.cfg cfg_save too, so nothing is
            // written over the special file.
            EXPECT_LT(cfg_make(cfg), 0);
            if (main_file) {
                EXPECT_LT(cfg_save(cfg), 0);
            }
        } else {
            EXPECT_EQ(cfg_make(cfg), 0);
        }
        cfg_free(cfg);
        // The symlink or FIFO itself must still be there after the rewrite.
        EXPECT_TRUE(c.kind == FIFO ? fs::is_fifo(dir / c.file) : fs::is_symlink(dir / c.file)) << "left in place";
        EXPECT_EQ(get(dir / "part/target"), c.reason ? "port=7\n" : "port=7\nadded=x\n")
            << "the rewrite lands in the file the link names";
    }
    // With neither file present, opening gives no error at all.
    TempDir dir;
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), (dir / "config.default").c_str());
    char buf[64];
    EXPECT_EQ(cfg_error(cfg, buf, sizeof buf), nullptr) << "missing files are no error";
    cfg_free(cfg);
}

// "@FILE:" of a FIFO or a directory gave the default as if the file were missing.
TEST(Cfg, AFileIndirectionToAFileThatCannotBeReadIsABadKey) {
    TempDir dir(exe_dir());
    std::string sub = fs::path(dir.path).filename().string();
    // A FIFO and a directory named as @FILE: targets must give their defaults with a bad-key
    // message each, while a missing file gives its default silently.
    ASSERT_EQ(mkfifo((dir / "fifo.cfg").c_str(), 0600), 0);
    fs::create_directory(dir / "dir.cfg");
    put(dir / "config.cfg", "a=@FILE:" + sub + "/fifo.cfg:port:1\nb=@FILE:" + sub + "/dir.cfg:port:2\nc=@FILE:" + sub +
                                "/missing.cfg:port:3");
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
    EXPECT_EQ(cfg_int(cfg, "a", 0), 1);
    EXPECT_EQ(cfg_int(cfg, "b", 0), 2);
    EXPECT_EQ(cfg_int(cfg, "c", 0), 3) << "a missing file gives the default";
    EXPECT_EQ(str(cfg_bad(cfg, 0)),
              dir / "config.cfg: a=@FILE:" + sub + "/fifo.cfg:port:1: " + (dir / "fifo.cfg") + ": not a regular file");
    // Only the start of b's message is fixed, since the reason text for a directory is left open.
    EXPECT_EQ(
        str(cfg_bad(cfg, 1)).rfind(dir / "config.cfg: b=@FILE:" + sub + "/dir.cfg:port:2: " + (dir / "dir.cfg: "), 0),
        0u)
        << str(cfg_bad(cfg, 1));
    EXPECT_EQ(cfg_bad(cfg, 2), nullptr);
    cfg_free(cfg);
}

// An absolute "@FILE:" path was joined onto the executable's directory and read as missing, and
// a loop a -> b -> a gave its default quietly.
TEST(Cfg, AFileIndirectionTakesAbsolutePathsAndRefusesALoop) {
    // Absolute @FILE: paths are used as written; a.cfg's loop leads to b.cfg, whose loop points
    // back at a.cfg.
    TempDir dir;
    put(dir / "other.cfg", "port=1502");
    put(dir / "a.cfg", "port=@FILE:" + (dir / "other.cfg") + ":port:5\nloop=@FILE:" + (dir / "b.cfg"));
    put(dir / "b.cfg", "loop=@FILE:" + (dir / "a.cfg") + ":loop:4");
    cfg_t *cfg = cfg_open((dir / "a.cfg").c_str(), nullptr);
    EXPECT_EQ(cfg_int(cfg, "port", 9), 1502);
    cfg_int(cfg, "loop", 9);
    // The loop is reported from b.cfg, where the reference back is found, and names a.cfg as its
    // target.
    EXPECT_EQ(str(cfg_bad(cfg, 0)),
              dir / "b.cfg: loop=@FILE:" + (dir / "a.cfg") + ":loop:4: @FILE: refers back to " + (dir / "a.cfg"));
    EXPECT_EQ(cfg_bad(cfg, 1), nullptr);
    cfg_free(cfg);
}

// A NUL byte cut the value short: "tcp_port=11\0" "00" was read as 11.
TEST(Cfg, ALineWithANulByteIsABadKeyForNumbersAndTexts) {
    TempDir dir;
    // The 27-byte length keeps the embedded NULs; a plain C string would stop at the first one.
    put(dir / "config.cfg", std::string("port=11\0"
                                        "00\nname=te\0xt\nok=5\n",
                                        27));
    put(dir / "config.default", std::string("dflt=3\0\n", 8));
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), (dir / "config.default").c_str());
    // A value holding a NUL is refused whole, and its message shows the text only up to the NUL.
    EXPECT_EQ(cfg_int(cfg, "port", 9), 9) << "the program default, never the shorter value";
    EXPECT_EQ(str(cfg_str(cfg, "name", "d")), "d");
    EXPECT_EQ(cfg_int(cfg, "ok", 9), 5);
    // The same check covers config.default: its dflt line is refused and the program default 9
    // counts.
    EXPECT_EQ(cfg_int(cfg, "dflt", 9), 9);
    std::vector<std::string> got;
    for (int i = 0; cfg_bad(cfg, i); i++) got.push_back(cfg_bad(cfg, i));
    EXPECT_EQ(got, (std::vector<std::string>{dir / "config.cfg: port=11: contains a NUL byte",
                                             dir / "config.cfg: name=te: contains a NUL byte",
                                             dir / "config.default: dflt=3: contains a NUL byte"}));
    cfg_free(cfg);
}

// A line starting with NUL bytes (a power cut mid-write) was dropped silently, and a file of
// megabytes stayed in memory for the program's life.
TEST(Cfg, ALineWithANulWhereItsKeyWouldBeIsABadKeyAndAHugeFileIsRefused) {
    TempDir dir;
    put(dir / "config.cfg", std::string("ok=1\n\0\0port=5\n\0\0\0\n#\0x=1\n", 21));
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
    EXPECT_EQ(cfg_int(cfg, "ok", 9), 1);
    std::vector<std::string> got;
    for (int i = 0; cfg_bad(cfg, i); i++) got.push_back(cfg_bad(cfg, i));
    EXPECT_EQ(got, (std::vector<std::string>{dir / "config.cfg: line 2: contains a NUL byte",
                                             dir / "config.cfg: line 3: contains a NUL byte",
                                             dir / "config.cfg: line 4: contains a NUL byte"}));
    cfg_free(cfg);

    // A file of exactly CFG_FILE_MAX bytes loads, while one byte more is refused as too large and
    // leaves every key at its default.
    for (int64_t size : {int64_t(CFG_FILE_MAX), int64_t(CFG_FILE_MAX) + 1}) {
        SCOPED_TRACE(size);
        // The text is exactly size bytes: 8 bytes of "port=5\n#", size - 9 x's and a newline.
        std::string text = "port=5\n#" + std::string(size_t(size) - 9, 'x') + "\n";
        put(dir / "config.cfg", text);
        cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
        char buf[4200];
        bool big = size > CFG_FILE_MAX;
        EXPECT_EQ(str(cfg_error(cfg, buf, sizeof buf)), big ? dir / "config.cfg: too large" : "<none>");
        EXPECT_EQ(cfg_int(cfg, "port", 9), big ? 9 : 5);
        cfg_free(cfg);
        EXPECT_EQ(get(dir / "config.cfg"), text) << "a refused file stays as it is";
    }
}

// A daemon wrote config.cfg without a final newline, so "echo key=v >> config.cfg" glued two
// lines; and a key given twice was silently dropped by the rewrite.
TEST(Cfg, AnAppendedLineIsALineAndAKeyGivenTwiceIsSaid) {
    TempDir dir;
    std::string main = dir / "config.cfg";
    start(main, dir / "config.default", {{nullptr, "port", "1", "1"}, {nullptr, "name", "a", "a"}});
    std::ofstream(main, std::ios::app) << "extra=7\nport=2\n";
    put(dir / "config.default", "# name=x\nname=b\n");
    cfg_t *cfg = cfg_open(main.c_str(), (dir / "config.default").c_str());
    EXPECT_EQ(cfg_int(cfg, "extra", 0), 7) << "the appended line is a line of its own";
    EXPECT_EQ(cfg_int(cfg, "port", 0), 1) << "the first line counts";
    std::vector<std::string> got;
    for (int i = 0; cfg_note(cfg, i); i++) got.push_back(cfg_note(cfg, i));
    // Repeats come back as notes, not bad keys, and a commented first line adds that the key takes
    // its default.
    EXPECT_EQ(got, (std::vector<std::string>{
                       main + ": line 4: port given again, not used: line 1 counts",
                       dir / "config.default: line 2: name given again, not used: line 1 counts (commented: "
                             "the key takes its default)"}));
    EXPECT_EQ(cfg_bad(cfg, 0), nullptr) << "a repeated key is no bad key";
    cfg_free(cfg);
}

// A misspelt key vanished without a word: the program read its default and the rewrite
// dropped the operator's line. Only key lines of config.cfg no request asked for are said.
TEST(Cfg, AKeyNoRequestAsksForIsSaid) {
    // Each case requests the known keys listen_tcp_port, tcp_port and exclude_apps, then asks
    // cfg_note_unknown for notes on the rest of config.cfg.
    struct {
        const char *name, *main, *dflt;
        std::vector<std::string> want;  // notes after the file's path
    } cases[] = {
        {"typo",
         "tcp_prot=41991\nlisten_tcp_port=1\n",
         nullptr,
         {": line 1: unknown key tcp_prot, not used (nearest known: tcp_port)"}},
        {"case changed",
         "listen_tcp_port=1\nTCP_PORT=41996\n",
         nullptr,
         {": line 2: unknown key TCP_PORT, not used (nearest known: tcp_port)"}},
        {"wrong group",
         "tcp_port=1\n[grp]\nexclude_apps=core\n",
         nullptr,
         {": line 3: unknown key exclude_apps in [grp], not used (nearest known: exclude_apps)"}},
        {"known keys, blanks around =", "tcp_port = 41997\n\tlisten_tcp_port=1\n", nullptr, {}},
        {"comments, blanks, headers, commented keys", "# mine\n\n# tcp_prot=1\n#\n[grp]\n# x=1\n", nullptr, {}},
        {"unparsed lines are dropped, and said",
         "tcp_port 41991\n[open\n# [open\n#no equals\n",
         nullptr,
         {": line 1: neither a key with \"=\", a comment nor a [group] header, not used",
          ": line 2: neither a key with \"=\", a comment nor a [group] header, not used"}},
        {"a CR before a header or a comment is a blank",
         "\r[open = 1\n\r# tcp_prot=1\n#\r[grp\n",
         nullptr,
         {": line 1: neither a key with \"=\", a comment nor a [group] header, not used"}},
        {"a value without a key is said; commented, it is a comment",
         "=5\n \t= 6\n# =7\n",
         nullptr,
         {": line 1: no key before \"=\", not used", ": line 2: no key before \"=\", not used"}},
        {"byte-order mark before a known key", "\xEF\xBB\xBFlisten_tcp_port=0\n", nullptr, {}},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# my site\ntcp_port=1\n", nullptr, {}},
        {"byte-order mark of a joined file", "# mine\n\xEF\xBB\xBFtcp_port=1\n \xEF\xBB\xBF# x\n", nullptr, {}},
        {"an earlier build's key with its default", "gone=5\ntcp_port=2\n", "gone=5\n", {}},
        {"an earlier build's key the operator set", "gone=6\n", "gone=5\n", {": line 1: unknown key gone, not used"}},
        {"config.default is the program's own", nullptr, "gone=5\ntcp_prot=1\n", {}},
        {"a far key names no nearest; a repeat is said as given again",
         "x=1\nx=2\nexclude_app=\n",
         nullptr,
         {": line 2: x given again, not used: line 1 counts", ": line 1: unknown key x, not used",
          ": line 3: unknown key exclude_app, not used (nearest known: exclude_apps)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string main = dir / "config.cfg";
        if (c.main) put(main, c.main);
        if (c.dflt) put(dir / "config.default", c.dflt);
        cfg_t *cfg = cfg_open(main.c_str(), (dir / "config.default").c_str());
        cfg_int(cfg, "listen_tcp_port", 0);
        cfg_int(cfg, "tcp_port", 11200);
        cfg_line(cfg, "");
        cfg_str(cfg, "exclude_apps", "");
        // cfg_note_unknown compares against the keys requested so far, so it comes after them; a
        // nearest known key is named only when one is close, as tcp_port for tcp_prot, and none
        // for x.
        cfg_note_unknown(cfg);
        std::vector<std::string> got, want;
        for (int i = 0; cfg_note(cfg, i); i++) got.push_back(cfg_note(cfg, i));
        // A repeat noted at open precedes the unknown-key notes; a key that config.default holds
        // with the same value is not reported, and config.default's own lines never are.
        for (const std::string &w : c.want) want.push_back(main + w);
        EXPECT_EQ(got, want);
        EXPECT_EQ(cfg_bad(cfg, 0), nullptr) << "an unknown key is no bad key";
        EXPECT_EQ(cfg_make(cfg), 0);
        cfg_free(cfg);
    }
}

// "@FILE:./x" and "@FILE:../x" were taken from the working directory: a daemon started from
// elsewhere (as run.sh starts every one) silently got the default.
TEST(Cfg, AFileIndirectionWithDotsIsTakenFromTheExecutableDirectory) {
    // Both "./" and "../" paths must resolve against the executable's directory, and "../<exe dir
    // name>/sub" leads back into the same file.
    TempDir dir(exe_dir());
    std::string sub = fs::path(dir.path).filename().string();
    put(dir / "other/config.cfg", "port=1502");
    put(dir / "config.cfg", "a=@FILE:./" + sub + "/other/config.cfg:port:1\nb=@FILE:../" +
                                fs::path(exe_dir()).filename().string() + "/" + sub + "/other/config.cfg:port:2");
    TempDir elsewhere;
    std::string cwd = fs::current_path();
    // The working directory moves elsewhere and gets decoy files under the same relative names;
    // reading 666 would mean the working directory was used.
    fs::current_path(elsewhere.path);
    put(elsewhere / (sub + "/other/config.cfg"), "port=666");  // the same names from the working directory
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
    EXPECT_EQ(cfg_int(cfg, "a", 0), 1502);
    EXPECT_EQ(cfg_int(cfg, "b", 0), 1502);
    EXPECT_EQ(cfg_bad(cfg, 0), nullptr);
    cfg_free(cfg);
    // Restores the working directory for the tests that follow.
    fs::current_path(cwd);
}

// A bad number read through "@FILE:" names the file it was read from.
TEST(Cfg, ABadNumberThroughAFileIndirectionNamesItsFile) {
    TempDir dir(exe_dir());
    std::string sub = fs::path(dir.path).filename().string();
    put(dir / "other.cfg", "port=15O2");
    put(dir / "config.cfg", "port=@FILE:" + sub + "/other.cfg");
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
    EXPECT_EQ(cfg_int(cfg, "port", 9), 9);
    // The message names other.cfg and its own line, not the @FILE: line of config.cfg.
    EXPECT_EQ(str(cfg_bad(cfg, 0)), dir / "other.cfg: port=15O2: not a whole number");
    cfg_free(cfg);
}

TEST(CfgLock, StaleLockIsOverriddenAtOnce) {
    TempDir dir;
    put(dir / "config.cfg.lock", "");
    // A lock file 120 seconds old counts as abandoned: cfg_open takes over at once and the lock
    // file is gone afterwards.
    age(dir / "config.cfg.lock", 120);
    auto t0 = std::chrono::steady_clock::now();
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(dir / "config.cfg.lock"));
    cfg_free(cfg);
}

TEST(CfgLock, SecondOpenWaitsForTheHolder) {
    TempDir dir;
    put(dir / "config.cfg", "a=1");
    cfg_t *holder = cfg_open((dir / "config.cfg").c_str(), nullptr);
    // cfg_lock returns 0 once the holder owns the lock; a helper thread releases it after 300 ms.
    ASSERT_EQ(cfg_lock(holder), 0);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cfg_unlock(holder);
    });
    auto t0 = std::chrono::steady_clock::now();
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
    auto waited = std::chrono::steady_clock::now() - t0;
    release.join();
    // The second open waits for the release rather than reading while the lock is held; 250 ms
    // leaves room for timer slack.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_STREQ(cfg_str(cfg, "a", "0"), "1");
    cfg_free(cfg);
    cfg_free(holder);
}

// Checking for the lock file and then creating it lets two processes in at once.
TEST(CfgLock, OnlyOneHolderAtATime) {
    TempDir dir;
    std::string main = dir / "config.cfg";
    std::atomic<int> holders{0}, overlaps{0};
    std::vector<std::thread> threads;
    // Eight threads each take and release the lock 25 times; holders counts how many are inside at
    // once, and any count above one is an overlap.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            cfg_t *cfg = cfg_open(main.c_str(), nullptr);
            for (int i = 0; i < 25; i++) {
                cfg_lock(cfg);
                if (++holders > 1) overlaps++;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                holders--;
                cfg_unlock(cfg);
            }
            cfg_free(cfg);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(CfgLock, FreshLockOfADeadHolderDelaysAboutTenSeconds) {
    TempDir dir;
    // A lock file just created, with no holder left to release it, is waited out for about ten
    // seconds before cfg_open proceeds.
    put(dir / "config.cfg.lock", "");
    auto t0 = std::chrono::steady_clock::now();
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), nullptr);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
    EXPECT_LT(waited, std::chrono::seconds(15));
    cfg_free(cfg);
}

TEST(Cfg, SettersSaveAndKeepEarlierValuesAlive) {
    TempDir dir;
    std::string main = dir / "config.cfg";
    put(main, "a=1\n[g]\nb=2");
    cfg_t *cfg = cfg_open(main.c_str(), nullptr);
    EXPECT_EQ(cfg_count(cfg), 3);
    // cfg_exist looks only at ungrouped keys.
    EXPECT_EQ(cfg_exist(cfg, "a"), 1);
    EXPECT_EQ(cfg_exist(cfg, "b"), 0) << "b lives in a group";
    const char *before = cfg_str(cfg, "a", "0");
    EXPECT_STREQ(cfg_set_str(cfg, "a", "5"), "5");
    EXPECT_STREQ(before, "1") << "a getter's text must stay valid until cfg_free";
    EXPECT_EQ(cfg_set_group_int(cfg, "g", "c", -7), -7);
    EXPECT_EQ(cfg_set_uint(cfg, "d", 9), 9u);
    // A null key sets nothing and returns 0.
    EXPECT_EQ(cfg_set_int(cfg, nullptr, 4), 0);
    EXPECT_STREQ(cfg_get_value(cfg->lines, "g", "c"), "-7");
    // Index 4 counts every line, header included: a, d, [g], b, c, so the new ungrouped d went
    // before the first header.
    EXPECT_EQ(cfg_get_index(cfg->lines, "g", "c"), 4);
    EXPECT_EQ(cfg_get_index(cfg->lines, nullptr, "c"), -1);
    // Setting a value to null comments the key out: it reads as null and is saved as "# a=5".
    cfg_set_str(cfg, "a", nullptr);
    EXPECT_EQ(cfg_get_value(cfg->lines, nullptr, "a"), nullptr);
    EXPECT_EQ(cfg_save(cfg), 0);
    EXPECT_EQ(get(main), "# a=5\nd=9\n[g]\nb=2\nc=-7\n");
    cfg_free(cfg);
}

// Two configurations checked one after the other must both see their own changes.
TEST(Cfg, ChangedKeepsAClockPerConfiguration) {
    TempDir dir;
    put(dir / "a.cfg", "x=1");
    put(dir / "b.cfg", "y=1");
    cfg_t *a = cfg_open((dir / "a.cfg").c_str(), nullptr);
    cfg_t *b = cfg_open((dir / "b.cfg").c_str(), nullptr);
    // Each configuration keeps its own time of last check: checking a first must not stop b's
    // change from being seen, and a's own period holds back a's second check.
    EXPECT_EQ(cfg_changed(a), 0);
    put(dir / "b.cfg", "y=2");
    EXPECT_EQ(cfg_changed(b), 1);
    EXPECT_EQ(cfg_changed(b), 0);
    put(dir / "a.cfg", "x=2");
    EXPECT_EQ(cfg_changed(a), 0) << "checked again within the period";
    cfg_free(a);
    cfg_free(b);
}

TEST(CfgJson, ListsFilesAndDirectories) {
    TempDir dir;
    put(dir / "config.cfg", "a=1\n# b=\"q\"\n# note\n[g]\nc=3");
    put(dir / "config.default", "a=0");
    cfg_t *cfg = cfg_open((dir / "config.cfg").c_str(), (dir / "config.default").c_str());
    // cfg_get_json returns a malloc'd text that is released with free; commented keys with a value
    // appear with quotes escaped, plain comments are left out, and groups become nested objects.
    char *text = cfg_get_json(cfg);
    EXPECT_STREQ(text, R"({"current":{"a":"1","b":"\"q\"","g":{"c":"3"}},"default":{"a":"0"}})");
    free(text);
    cfg_free(cfg);

    // Keys read for JSON keep blanks as written, so "k =v" yields the key "k ".
    put(dir / "apps/one/schema.cfg", "k =v\n[g]\nc=3");
    put(dir / "apps/one/data.cfg", "k =w");
    put(dir / "apps/two/data.cfg", "z=1");
    put(dir / "apps/.hidden/data.cfg", "h=1");
    put(dir / "apps/file.cfg", "f=1");
    // With no entry every visible subdirectory of apps is listed with its schema and data, an
    // absent schema giving {}; hidden directories and plain files are skipped, and naming a plain
    // file as entry gives {}.
    struct {
        const char *entry, *want;
    } cases[] = {
        {nullptr,
         R"({"one":{"schema":{"k ":"v","g":{"c":"3"}},"data":{"k ":"w"}},"two":{"schema":{},"data":{"z":"1"}}})"},
        {"two", R"({"two":{"schema":{},"data":{"z":"1"}}})"},
        {"file.cfg", "{}"},
    };
    for (const auto &c : cases) {
        jstr_t js;
        jstr_init(&js, 64);
        cfg_get_configs_json((dir / "apps").c_str(), c.entry, "data.cfg", "schema.cfg", &js);
        EXPECT_STREQ(js.buf, c.want);
        jstr_free(&js);
    }
    jstr_t js;
    jstr_init(&js, 64);
    cfg_get_config_json((dir / "apps/one/schema.cfg").c_str(), &js);
    EXPECT_STREQ(js.buf, R"({"k ":"v","c":"3"})") << "groups are flattened, keys kept as written";
    // jstr_reset empties the buffer for reuse; a directory that does not exist lists as {}.
    jstr_reset(&js);
    cfg_get_configs_json((dir / "nowhere").c_str(), nullptr, "d", "s", &js);
    EXPECT_STREQ(js.buf, "{}");
    jstr_free(&js);
}

}  // namespace
