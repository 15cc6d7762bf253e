/*
 * Exercises the file library against real files: path helpers, reads and writes, opening only
 * regular files, atomic replacement, block edits, change detection, queries, directory creation,
 * copying, removal, enumeration and comparison. The FileTest fixture gives each test a fresh
 * directory from mkdtemp and deletes it afterwards; put and get write and read through the library
 * itself, so the helpers are under test as well. HeapText frees the malloc'd strings the library
 * returns. with_file_size_limit runs a write in a forked child under RLIMIT_FSIZE so it fails part
 * way without touching the test process. The global seen gathers names passed to enumeration
 * callbacks.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct HeapText {
    char *p;
    ~HeapText() { free(p); }
    std::string str() const { return p ? p : "<none>"; }
};

// Each test gets its own directory under /tmp, so no test sees files left by another; at() maps a
// relative name into it.
class FileTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/file_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // std::filesystem::remove_all deletes symbolic links without following them, so links the
    // tests make to outside paths leave their targets alone.
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string &rel) const { return dir + "/" + rel; }
    // Parents are made first because file_write itself returns -2 when the directory is missing;
    // the size check turns a short write into a fatal failure of the test.
    void put(const std::string &rel, const std::string &text) const {
        fs::create_directories(fs::path(at(rel)).parent_path());
        ASSERT_EQ(file_write(at(rel).c_str(), text.data(), int64_t(text.size())), int64_t(text.size()));
    }
    std::string get(const std::string &rel) const {
        int64_t n = 0;
        HeapText t{file_read(at(rel).c_str(), &n)};
        return t.p ? std::string(t.p, size_t(n)) : "<none>";
    }
};

// Runs fn in a child process limited to max_bytes of file size (root is not exempt
// from RLIMIT_FSIZE), so a write fails part way; returns the child's exit code.
int with_file_size_limit(rlim_t max_bytes, int (*fn)(const char *), const char *arg) {
    // Only the child gets the limit, so the test process keeps its unlimited file size.
    pid_t pid = fork();
    if (pid == 0) {
        // SIGXFSZ would kill the child by default; ignored, the write instead returns short or
        // fails, and the library's own error path runs.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {max_bytes, max_bytes};
        setrlimit(RLIMIT_FSIZE, &rl);
        // _exit skips the parent's exit handlers in the child. Only the low byte survives an exit,
        // so a return of -3 leaves as 253 and the parent's int8_t cast turns it back into -3.
        _exit(fn(arg) & 0xff);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 999 stands for a child killed by a signal, which no case expects.
    return WIFEXITED(status) ? int(int8_t(WEXITSTATUS(status))) : 999;
}

// The title drops only the last extension, and dir and parent give the same answer: null for a
// bare name, "" for a name directly under the root.
TEST(FilePath, NameExtTitleDir) {
    struct Case {
        const char *path, *name, *ext, *title, *dir;
    } cases[] = {
        {"a/b/log.txt", "log.txt", "txt", "a/b/log", "a/b"},
        {"a/b.tar.gz", "b.tar.gz", "gz", "a/b.tar", "a"},
        // the extension is looked for in the last component only
        {"dir.d/file", "file", "", "dir.d/file", "dir.d"},
        {"cfg/.profile", ".profile", "", "cfg/.profile", "cfg"},
        {"plain", "plain", "", "plain", nullptr},
        {"/x.y", "x.y", "y", "/x", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(file_name(c.path), c.name);
        EXPECT_STREQ(file_ext(c.path), c.ext);
        HeapText title{file_title_copy(c.path)}, d{file_dir(c.path)}, parent{file_parent_copy(c.path)};
        EXPECT_STREQ(title.p, c.title);
        EXPECT_STREQ(d.p, c.dir);
        EXPECT_STREQ(parent.p, c.dir);
        std::string in_place = c.path;
        // file_title works on a writable copy because it cuts the buffer in place.
        EXPECT_STREQ(file_title(in_place.data()), c.title);
    }
    EXPECT_EQ(file_ext(nullptr), nullptr);
    char bare[] = "name";
    // On a name with no slash file_parent returns null and leaves the buffer empty.
    EXPECT_EQ(file_parent(bare), nullptr);
    EXPECT_STREQ(bare, "");
}

// Normalising is by text alone: "." and empty components vanish and ".." pops one component; "..b"
// is an ordinary name. A climb above the start, as in "a/../../b", gives null.
TEST(FilePath, RealpathNormalisesLexically) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/a/./b//c/../d", "/a/b/d"},
        {"a/.hidden/..b/c", "a/.hidden/..b/c"},
        {"a/../b", "b"},
        {"a/b/..", "a"},
        {"/a/..", "/"},
        {"../x", nullptr},
        {"/..", nullptr},
        {"a/../../b", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        HeapText heap{file_realpath(c.in, nullptr)};
        EXPECT_STREQ(heap.p, c.out);
        char buf[64];
        strcpy(buf, c.in);
        // Input and output may share one buffer; on failure the buffer is left empty, as checked
        // below.
        const char *r = file_realpath(buf, buf);  // in place, as file_here uses it
        EXPECT_STREQ(r, c.out);
        if (!c.out) {
            EXPECT_STREQ(buf, "");
        }
    }
}

// file_exepath gives the executable's directory, and file_here joins a relative path to it and
// normalises the result, so ".." yields that directory's parent.
TEST(FilePath, HereJoinsExecutableDirectory) {
    char exe[FILE_PATH_MAX];
    ASSERT_EQ(file_exepath(exe), 0);
    std::string d = exe, parent = fs::path(d).parent_path().string();
    EXPECT_STREQ(file_here(".."), parent.c_str());
    EXPECT_STREQ(file_here("x/../y"), (d + "/y").c_str());
    EXPECT_STREQ(file_here("../../data"), (fs::path(parent).parent_path().string() + "/data").c_str());
    HeapText copy{file_exedir("cfg")};
    EXPECT_STREQ(copy.p, (d + "/cfg").c_str());
    EXPECT_EQ(file_here(nullptr), nullptr);
    // A join that would not fit is refused rather than cut.
    EXPECT_EQ(file_here(std::string(FILE_PATH_MAX, 'n').c_str()), nullptr);

    // Each thread has its own result buffer.
    const char *mine = file_here("main");
    // A call on another thread must not overwrite mine, so the returned buffer is per thread.
    std::thread([] { file_here("other-thread"); }).join();
    EXPECT_STREQ(mine, (d + "/main").c_str());

    char self[FILE_PATH_MAX];
    ASSERT_EQ(file_exefile(self), 0);
    // file_exefile gives the executable's full path; only the last component is compared with the
    // target of /proc/self/exe.
    EXPECT_STREQ(file_name(self), file_name(fs::read_symlink("/proc/self/exe").c_str()));
}

// A leading slash in the second part is dropped, so "/a" joins under "/d" too; any "..", even
// inside a name, is refused. The last case is refused because the joined path is longer than
// FILE_PATH_MAX: FILE_PATH_MAX-2 characters, a slash, "xy" and the terminator.
TEST(FilePath, SubpathRefusesClimbAndOverflow) {
    HeapText joined{file_subpath("/d", "a/b")}, rooted{file_subpath("/d", "/a")};
    EXPECT_STREQ(joined.p, "/d/a/b");
    EXPECT_STREQ(rooted.p, "/d/a");
    for (const char *bad : {"../x", "a/../b", "a..b"}) {
        HeapText refused{file_subpath("/d", bad)};
        EXPECT_EQ(refused.p, nullptr) << bad;
        EXPECT_EQ(file_sub("/d", bad), nullptr) << bad;
    }
    EXPECT_STREQ(file_sub("/d", "x"), "/d/x");
    EXPECT_EQ(file_sub(std::string(FILE_PATH_MAX - 2, 'd').c_str(), "xy"), nullptr);
}

TEST(FilePath, ArgValue) {
    // Laid out like /proc/self/cmdline: arguments separated by NUL. A name matches a whole
    // "name=value" key, so "app" finds nothing, and the value is everything after the first '=',
    // so "name=a=b" gives "a=b"; an argument without '=' matches as a whole. With a null name the
    // index picks the argument by position: 0 is "prog", 2 is "-v", 4 is past the end.
    const char cmd[] = "prog\0appdir=/opt\0-v\0name=a=b\0";
    size_t len = sizeof cmd - 1;
    struct Case {
        const char *name;
        int index;
        const char *want;
    } cases[] = {
        {"appdir", 0, "/opt"}, {"name", 0, "a=b"}, {"-v", 0, "-v"},       {"app", 0, nullptr},
        {nullptr, 0, "prog"},  {nullptr, 2, "-v"}, {nullptr, 4, nullptr},
    };
    for (const Case &c : cases) EXPECT_STREQ(file_get_arg_value(cmd, len, c.name, c.index), c.want);
    // An argument running past the given length is not read.
    EXPECT_EQ(file_get_arg_value(cmd, 8, "appdir", 0), nullptr);

    // This process's own command line: argument 0 holds the test binary's name.
    char buf[4096];
    size_t n = file_get_cmdline(buf, sizeof buf);
    ASSERT_GT(n, 0u);
    EXPECT_NE(strstr(file_get_arg_value(buf, n, nullptr, 0), "file_test"), nullptr);
}

// The digits before the extension are incremented, skipping names that exist: log8 is taken so
// log7 gives log9. A name without digits gets 1 appended, the extension is sought only in the last
// component, and 9 becomes 10. Refused: an empty name, a trailing slash, and a number at the
// 32-bit unsigned maximum, which cannot be incremented.
TEST_F(FileTest, NextNameAndClone) {
    put("log7.txt", "seven");
    HeapText a{file_next_name(at("log7.txt").c_str())};
    EXPECT_EQ(a.str(), at("log8.txt"));
    put("log8.txt", "");
    HeapText b{file_next_name(at("log7.txt").c_str())};
    EXPECT_EQ(b.str(), at("log9.txt"));
    HeapText c{file_next_name(at("log.txt").c_str())}, d{file_next_name(at("run3").c_str())};
    EXPECT_EQ(c.str(), at("log1.txt"));
    EXPECT_EQ(d.str(), at("run4"));
    HeapText e{file_next_name("dir.d/file")}, f{file_next_name("x9.log")};
    EXPECT_STREQ(e.p, "dir.d/file1");
    EXPECT_STREQ(f.p, "x10.log");
    for (const char *bad : {"", "dir/", "n4294967295.txt"}) {
        HeapText r{file_next_name(bad)};
        EXPECT_EQ(r.p, nullptr) << bad;
    }
    // file_clone copies to the next free name, which is log9 here because log8 now exists.
    HeapText clone{file_clone(at("log7.txt").c_str())};
    EXPECT_EQ(clone.str(), at("log9.txt"));
    EXPECT_EQ(get("log9.txt"), "seven");
}

TEST_F(FileTest, WriteReadAndRefusals) {
    // A length of -1 means the string's own length; new files are created 0600.
    EXPECT_EQ(file_write(at("t").c_str(), "text", -1), 4);
    EXPECT_EQ(get("t"), "text");
    EXPECT_EQ(file_mode(at("t").c_str()) & 0777, 0600u);
    EXPECT_EQ(file_append(at("t").c_str(), "+more", -1), 5);
    EXPECT_EQ(get("t"), "text+more");
    // ".." anywhere, even inside a name, is refused and creates nothing.
    for (const char *bad : {"sub/../x", "a..b"}) {  // both resolve inside the test directory
        EXPECT_EQ(file_write(at(bad).c_str(), "x", 1), -1) << bad;
        EXPECT_EQ(file_create(at(bad).c_str()), -1) << bad;
        EXPECT_FALSE(file_exists(at(bad).c_str())) << bad;
    }
    EXPECT_EQ(file_write(nullptr, "x", 1), -1);
    EXPECT_EQ(file_write(at("nodir/x").c_str(), "x", 1), -2);
    // An empty file reads like a missing one.
    ASSERT_EQ(file_create(at("empty").c_str()), 0);
    // n starts non-zero to show the read of an empty file resets it to 0.
    int64_t n = 7;
    EXPECT_EQ(file_read(at("empty").c_str(), &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(file_read(at("missing").c_str(), &n), nullptr);
    // Files under /proc report size 0 in stat yet have content when read, so the size from stat
    // cannot bound the read.
    HeapText proc{file_read_text("/proc/self/status")};  // size 0 in stat, content when read
    ASSERT_NE(proc.p, nullptr);
    EXPECT_NE(strstr(proc.p, "Name:"), nullptr);
    // file_save makes missing parents and replaces an existing file by a new inode.
    EXPECT_EQ(file_save(at("p/q/s").c_str(), "one", -1), 3);
    EXPECT_EQ(file_mode(at("p/q").c_str()) & 0022, 0u);
    // The hard link keeps the first inode: had file_save written in place, "hard" would read
    // "two".
    ASSERT_EQ(link(at("p/q/s").c_str(), at("hard").c_str()), 0);
    EXPECT_EQ(file_save(at("p/q/s").c_str(), "two", -1), 3);
    EXPECT_EQ(get("p/q/s"), "two");
    EXPECT_EQ(get("hard"), "one");
}

// A FIFO or a directory in place of a file, or behind a link, is refused at once: a FIFO without
// a writer would block a plain open for good. A link to a file is read; trees that others write
// refuse any link.
TEST_F(FileTest, OpenRegularRefusesWhatIsNotARegularFile) {
    put("real", "data");
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(at("real").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(symlink("fifo", at("fifo_link").c_str()), 0);
    fs::create_directories(at("dir"));
    ASSERT_EQ(symlink(at("dir").c_str(), at("dir_link").c_str()), 0);
    struct Case {
        const char *name;
        int flags, rc;
    } cases[] = {
        {"real", 0, 0},
        {"link", 0, 0},
        {"link", FILE_OPEN_NOFOLLOW, FILE_ERR_LINK},
        {"dangling", 0, FILE_ERR_OPEN},
        {"dangling", FILE_OPEN_NOFOLLOW, FILE_ERR_LINK},
        {"fifo", 0, FILE_ERR_TYPE},
        {"fifo_link", 0, FILE_ERR_TYPE},
        {"dir", 0, FILE_ERR_TYPE},
        {"dir_link", 0, FILE_ERR_TYPE},
        {"missing", 0, FILE_ERR_OPEN},
    };
    // A directory descriptor for the _at variant, which resolves each name relative to it.
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    for (const auto &c : cases) {
        struct stat st {};
        int fd = file_open_regular(at(c.name).c_str(), c.flags, &st);
        // Any valid descriptor maps to 0, so success and error codes compare against one rc
        // column.
        EXPECT_EQ(fd < 0 ? fd : 0, c.rc) << c.name << " " << c.flags;
        if (fd >= 0) {
            // st describes the opened file: 4 bytes of "data" also through the link, so it is the
            // target's stat.
            EXPECT_EQ(st.st_size, 4) << c.name;
            close(fd);
        }
        fd = file_open_regular_at(dir_fd, c.name, c.flags, nullptr);
        EXPECT_EQ(fd < 0 ? fd : 0, c.rc) << "at: " << c.name << " " << c.flags;
        if (fd >= 0) close(fd);
        // rc and n start non-zero so the test sees file_read_ex set both on success and on
        // failure.
        int rc = 1;
        int64_t n = 9;
        HeapText t{file_read_ex(at(c.name).c_str(), &n, c.flags, &rc)};
        EXPECT_EQ(rc, c.rc) << c.name << " " << c.flags;
        EXPECT_EQ(t.str(), c.rc ? "<none>" : "data") << c.name;
        EXPECT_EQ(n, c.rc ? 0 : 4) << c.name;
    }
    close(dir_fd);
    // file_read follows a link to a file and reads no FIFO, also behind a link.
    EXPECT_EQ(get("link"), "data");
    EXPECT_EQ(get("fifo"), "<none>");
    EXPECT_EQ(get("fifo_link"), "<none>");
    EXPECT_STREQ(file_strerror(FILE_ERR_TYPE, 0), "not a regular file");
    EXPECT_STREQ(file_strerror(FILE_ERR_LINK, 0), "a symbolic link");
    EXPECT_STREQ(file_strerror(FILE_ERR_OPEN, ENOENT), strerror(ENOENT));
}

// Opened for writing, a link is followed to its file, which an append extends; a missing file is
// made private, but never through a dangling link (its disk may be unmounted).
TEST_F(FileTest, OpenRegularForWritingFollowsALinkAndMakesNoFileBehindADanglingOne) {
    put("real", "data");
    ASSERT_EQ(symlink(at("real").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", at("fifo_link").c_str()), 0);
    // Both flags refuse a FIFO behind a link and a dangling link; the dangling case leaves errno
    // at ENOENT.
    for (int flags : {FILE_OPEN_WRITE, FILE_OPEN_APPEND}) {
        EXPECT_EQ(file_open_regular(at("fifo_link").c_str(), flags, nullptr), FILE_ERR_TYPE) << flags;
        EXPECT_EQ(file_open_regular(at("dangling").c_str(), flags, nullptr), FILE_ERR_OPEN) << flags;
        EXPECT_EQ(errno, ENOENT);
    }
    // FILE_OPEN_WRITE does not create a missing file, while FILE_OPEN_APPEND below does, with mode
    // 0600.
    EXPECT_EQ(file_open_regular(at("missing").c_str(), FILE_OPEN_WRITE, nullptr), FILE_ERR_OPEN) << "not made";
    EXPECT_FALSE(fs::exists(at("nowhere"))) << "nothing made behind a dangling link";
    int fd = file_open_regular(at("link").c_str(), FILE_OPEN_APPEND, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "+", 1), 1);
    close(fd);
    EXPECT_EQ(get("real"), "data+") << "appended to the file the link names";
    EXPECT_TRUE(fs::is_symlink(at("link")));
    fd = file_open_regular(at("new").c_str(), FILE_OPEN_APPEND, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(fs::status(at("new")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Child body for with_file_size_limit: 1 MiB is well past the 4096-byte limit, so the temporary
// file's write stops short.
int solid_write_big(const char *path) {
    std::string big(1 << 20, 'n');
    return int(file_solid_write(path, big.data(), int64_t(big.size())));
}

// The temporary file is the target name plus ".tmp"; a stale one left beforehand is overwritten
// and gone afterwards. A null path gives -1.
TEST_F(FileTest, SolidWriteReplacesAtomically) {
    std::string target = at("cfg");
    put("cfg.tmp", "stale");
    EXPECT_EQ(file_solid_write(target.c_str(), "first", -1), 5);
    EXPECT_EQ(get("cfg"), "first");
    EXPECT_FALSE(file_exists(at("cfg.tmp").c_str()));
    EXPECT_EQ(file_mode(target.c_str()) & 0777, 0600u);
    EXPECT_EQ(file_solid_write(nullptr, "x", 1), -1);

    // A short write (file-size limit) fails with -3 and leaves the old file whole.
    EXPECT_EQ(with_file_size_limit(4096, solid_write_big, target.c_str()), -3);
    EXPECT_EQ(get("cfg"), "first");
    EXPECT_FALSE(file_exists(at("cfg.tmp").c_str()));

    // A reader never finds the path missing or half written while it is replaced.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 300 && !stop; i++) file_solid_write(target.c_str(), i % 2 ? "AAAA" : "BBBBBBBB", -1);
        stop = true;
    });
    int bad = 0;
    for (int i = 0; i < 3000 && !stop; i++) {
        std::string s = get("cfg");
        if (s != "first" && s != "AAAA" && s != "BBBBBBBB") bad++;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0);
}

// A replace keeps the mode of the file it replaces, also through a link, whatever the umask:
// a configuration installed 0644 became 0600 and unreadable to its other readers.
TEST_F(FileTest, SolidWriteKeepsTheReplacedFilesMode) {
    // Under umask 077 a new file would be 0600, so each mode below shows the replaced file's mode
    // is copied, including read-only 0444, executable 0755 and the link target's 0640.
    mode_t old_umask = umask(077);
    put("data/real", "old");
    ASSERT_EQ(symlink(at("data/real").c_str(), at("link").c_str()), 0);
    struct Case {
        const char *path, *file;
        mode_t mode;
    } cases[] = {
        {"plain", "plain", 0644}, {"plain", "plain", 0600},    {"plain", "plain", 0444},
        {"plain", "plain", 0755}, {"link", "data/real", 0640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
        put(c.file, "old");
        EXPECT_EQ(chmod(at(c.file).c_str(), c.mode), 0);
        EXPECT_EQ(file_solid_write(at(c.path).c_str(), "new", -1), 3);
        EXPECT_EQ(get(c.file), "new");
        EXPECT_EQ(file_mode(at(c.file).c_str()) & 07777, c.mode);
        // Removed so the next case's put starts from a fresh file.
        unlink(at(c.file).c_str());
    }
    umask(old_umask);
}

// A site keeps data on another partition and links it into place: a replace through the link
// wrote a regular file over the link, and the data left that partition.
TEST_F(FileTest, SolidWriteThroughALinkReplacesTheFileItNames) {
    // An absolute link, one relative to its own directory, a chain of two links, and a dangling
    // link whose named file is created. In every case the link itself stays, and the temporary
    // file sits beside the file written, not beside the link.
    put("data/real", "old");
    struct Case {
        const char *link, *to, *file;
    } cases[] = {
        {"abs", nullptr, "data/real"},        // absolute link
        {"rel", "data/real", "data/real"},    // relative to the link's directory
        {"chain", "rel", "data/real"},        // a link to a link
        {"dangling", "data/new", "data/new"}  // the file the link names is made
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        std::string to = c.to ? c.to : at("data/real");
        ASSERT_EQ(symlink(to.c_str(), at(c.link).c_str()), 0);
        std::string text = std::string("via ") + c.link;
        EXPECT_EQ(file_solid_write(at(c.link).c_str(), text.c_str(), -1), int64_t(text.size()));
        EXPECT_TRUE(fs::is_symlink(at(c.link))) << "the link stays";
        EXPECT_EQ(get(c.file), text);
        EXPECT_FALSE(file_exists(at(std::string(c.file) + ".tmp").c_str()));
    }
    // Two links naming each other never reach a file: the write returns -4 and the link is left as
    // it was.
    ASSERT_EQ(symlink("loop_b", at("loop_a").c_str()), 0);
    ASSERT_EQ(symlink("loop_a", at("loop_b").c_str()), 0);
    EXPECT_EQ(file_solid_write(at("loop_a").c_str(), "x", -1), -4);
    EXPECT_TRUE(fs::is_symlink(at("loop_a")));
}

// Nine descriptors on /dev/null; those at indexes 0 to 2, 4 and 6 to 8 are passed out of order,
// while 3 and 5 belong to another owner and must stay open. fcntl with F_GETFD returning -1 means
// the descriptor is closed.
TEST(FileCloseSet, ClosesTheNumbersGivenAndNoneBetweenThem) {
    // Runs, a lone one and an unsorted order, with descriptors of another owner inside the span.
    constexpr int N = 9;
    int fds[N];
    for (int &fd : fds) ASSERT_GE(fd = open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    std::vector<int> mine = {fds[6], fds[0], fds[1], fds[2], fds[4], fds[8], fds[7]}, others = {fds[3], fds[5]};
    file_close_set(mine.data(), uint32_t(mine.size()));
    for (int fd : mine) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd << " is closed";
    for (int fd : others) {
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd << " stays open";
        close(fd);
    }
    // An empty set with a null array closes nothing.
    file_close_set(nullptr, 0);
}

TEST_F(FileTest, BlocksAndInsert) {
    // Writing at offset 4 of a new file leaves a gap of zero bytes, so reading 3 bytes from offset
    // 3 gives a NUL then "xy".
    EXPECT_EQ(file_write_block(at("b").c_str(), 4, "xy", 2), 2);
    char buf[8] = {};
    EXPECT_EQ(file_read_block(at("b").c_str(), 3, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), std::string("\0xy", 3));
    EXPECT_EQ(file_read_block(at("none").c_str(), 0, buf, 1), -1);
    EXPECT_EQ(file_write_block(at("b").c_str(), -1, "x", 1), -1);

    // Insert into a file larger than one move chunk: every byte must land shifted.
    std::string body;
    // The alphabet repeats every 26 bytes, so a shift by any count not a multiple of 26 shows up
    // in the comparison.
    for (int i = 0; i < 2500000; i++) body += char('a' + i % 26);
    put("big", body);
    int fd = open(at("big").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(file_insert_fd(fd, 10, "INSERT", 6), 6);
    // An offset equal to the size after the first insert, body plus 6, appends at the end.
    EXPECT_EQ(file_insert_fd(fd, int64_t(body.size()) + 6, "END", 3), 3);
    EXPECT_EQ(file_insert_fd(fd, -1, "x", 1), -1);
    close(fd);
    EXPECT_EQ(get("big"), body.substr(0, 10) + "INSERT" + body.substr(10) + "END");
}

// Offsets and sizes past 2 and 4 GiB, on a sparse file: 32-bit targets must not wrap them.
TEST_F(FileTest, OffsetsPastFourGiB) {
    // 5 GiB plus 7 is 5368709127, past both the 2 and 4 GiB limits.
    const int64_t far = (int64_t(5) << 30) + 7;
    ASSERT_EQ(file_write_block(at("sparse").c_str(), far, "xyz", 3), 3);
    EXPECT_EQ(file_size(at("sparse").c_str()), far + 3);
    char buf[4] = {};
    // Only 2 bytes remain after far + 1, so a 4-byte read returns 2.
    EXPECT_EQ(file_read_block(at("sparse").c_str(), far + 1, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "yz");
    // Removing 1 byte at far leaves "yz", one byte shorter: far + 2.
    EXPECT_EQ(file_trunc(at("sparse").c_str(), far, 1, 4096), 0);
    EXPECT_EQ(file_size(at("sparse").c_str()), far + 2);
}

// Cuts len bytes at offset and moves the tail in steps of chunk bytes. From "0123456789", 3 bytes
// at 2 remove "234" and leave "0156789", with chunks of 1 or of 100 alike; 3 at 7 cuts the end. A
// range running past the end, 3 at 8 or anything at 12, leaves the file as it is with 0. Negative
// values, a zero chunk and a length whose end overflows return -2; a missing file returns -1.
TEST_F(FileTest, TruncCutsRange) {
    struct Case {
        int64_t offset, len, chunk;
        const char *want;
        int rc;
    } cases[] = {
        {2, 3, 1, "0156789", 0},
        {2, 3, 100, "0156789", 0},
        {0, 10, 4, "", 0},
        {7, 3, 2, "0123456", 0},
        {8, 3, 2, "0123456789", 0},
        {12, 0, 2, "0123456789", 0},
        {-1, 2, 2, "0123456789", -2},
        {2, -1, 2, "0123456789", -2},
        {2, 3, 0, "0123456789", -2},
        {2, INT64_MAX, 1, "0123456789", -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
        put("t", "0123456789");
        EXPECT_EQ(file_trunc(at("t").c_str(), c.offset, c.len, c.chunk), c.rc);
        EXPECT_EQ(file_size(at("t").c_str()), int64_t(strlen(c.want)));
        if (*c.want) {
            EXPECT_EQ(get("t"), c.want);
        }
    }
    EXPECT_EQ(file_trunc(at("missing").c_str(), 0, 1, 1), -1);
}

TEST_F(FileTest, ChangedNoticesSameSecondRewrites) {
    std::string p = at("vars");
    // The change table lives between file_change_init and file_change_free.
    file_change_init();
    // The first call on a missing file reports no change; once it appears, the next call reports
    // it and the one after does not.
    EXPECT_EQ(file_changed(p.c_str()), 0);  // missing, first time
    put("vars", "aaaa");
    EXPECT_EQ(file_changed(p.c_str()), 1);
    EXPECT_EQ(file_changed(p.c_str()), 0);
    // Same size, same whole second.
    file_set_modified(p.c_str(), 1700000000);
    // This call records the file at exactly the whole second, so the rewrite below differs from it
    // only in its nanoseconds.
    file_changed(p.c_str());
    put("vars", "bbbb");
    file_set_modified(p.c_str(), 1700000000);
    // UTIME_OMIT in the access slot leaves the access time alone; the modification time becomes
    // the same whole second plus 5 ns.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
    EXPECT_EQ(file_changed(p.c_str()), 1);
    // Replaced by another file with equal size and time: a new inode.
    put("other", "cccc");
    utimensat(AT_FDCWD, at("other").c_str(), ts, 0);
    // rename swaps in a file of equal size and time, so only its new inode can reveal the change.
    ASSERT_EQ(rename(at("other").c_str(), p.c_str()), 0);
    EXPECT_EQ(file_changed(p.c_str()), 1);
    fs::remove(p);
    EXPECT_EQ(file_changed(p.c_str()), 1);
    EXPECT_EQ(file_changed(nullptr), 0);
    file_change_free();
}

TEST_F(FileTest, Queries) {
    put("d/f1", "12345");
    put("d/sub/f2", "123");
    ASSERT_EQ(symlink("/etc/hostname", at("d/link").c_str()), 0);
    // 8 is f1's 5 bytes plus sub/f2's 3; the link to /etc/hostname adds nothing.
    EXPECT_EQ(file_dirsize(at("d").c_str()), 8);  // links are not followed nor counted
    EXPECT_EQ(file_dirsize(at("none").c_str()), -1);
    // Three entries, f1, sub and link, so the count does not descend into sub.
    EXPECT_EQ(file_dir_count(at("d").c_str()), 3);
    EXPECT_EQ(file_dirempty(at("d").c_str()), 0);
    // A path that is a file, not a directory, gives 1 here.
    EXPECT_EQ(file_dirempty(at("d/sub/f2").c_str()), 1);
    EXPECT_EQ(file_type(at("d").c_str()), FILE_TYPE_DIR);
    EXPECT_EQ(file_type(at("d/f1").c_str()), FILE_TYPE_FILE);
    EXPECT_EQ(file_type(at("none").c_str()), 0);
    EXPECT_TRUE(file_isdir(at("d").c_str()) && file_isfile(at("d/f1").c_str()) && !file_isfile(at("d").c_str()));
    EXPECT_TRUE(file_exists_in_dir(dir.c_str(), "d/f1"));
    EXPECT_GT(file_freespace(dir.c_str()), 0);
    EXPECT_EQ(file_set_modified(at("d/f1").c_str(), 1600000000), 0);
    EXPECT_EQ(file_modified(at("d/f1").c_str()), 1600000000);
    EXPECT_EQ(file_set_modified(at("d/f1").c_str(), 4107542400), 0);  // 2100, past a 32-bit time_t
    EXPECT_EQ(file_modified(at("d/f1").c_str()), 4107542400);
    // Each query returns 0 for a null path, so the sum is 0.
    EXPECT_EQ(file_size(nullptr) + file_modified(nullptr) + file_exists(nullptr) + file_isdir(nullptr), 0);
}

TEST_F(FileTest, MkpathMakesParentsWithSafeMode) {
    // With umask 0 nothing masks the mode the library picks, so the 0755 below is its own.
    mode_t old = umask(0);  // the library's own mode must be safe even without a umask
    EXPECT_EQ(file_mkpath(at("a/b/c").c_str(), 0), 0);
    umask(old);
    EXPECT_TRUE(file_isdir(at("a/b/c").c_str()));
    EXPECT_EQ(file_mode(at("a/b").c_str()) & 0777, 0755u);
    EXPECT_EQ(file_mkpath(at("a/b/c/").c_str(), 0), 0);  // all there already
    EXPECT_EQ(file_mkpath(".", 0), 0);
    put("file", "x");
    // A path under a regular file cannot be made and gives -1.
    EXPECT_EQ(file_mkpath(at("file/sub").c_str(), 0), -1);
    EXPECT_EQ(file_mkfilepath("noslash", 0), -1);
    EXPECT_EQ(file_mksubpath(dir.c_str(), "m/n", 0), 0);
    EXPECT_TRUE(file_isdir(at("m/n").c_str()));
}

// Child body for with_file_size_limit: copies 1 MiB with overwrite allowed, so the 8192-byte limit
// stops it part way.
int copy_big(const char *dir) {
    std::string d = dir;
    return file_copy_file((d + "/big").c_str(), (d + "/copy").c_str(), 1);
}

TEST_F(FileTest, CopyFile) {
    put("src", "content");
    // The copy is made 0600; without overwrite an existing target gives -1 and keeps its content,
    // and with overwrite it is replaced.
    EXPECT_EQ(file_copy_file(at("src").c_str(), at("dst").c_str(), 0), 0);
    EXPECT_EQ(get("dst"), "content");
    EXPECT_EQ(file_mode(at("dst").c_str()) & 0777, 0600u);
    put("src", "changed");
    EXPECT_EQ(file_copy_file(at("src").c_str(), at("dst").c_str(), 0), -1);
    EXPECT_EQ(get("dst"), "content");
    EXPECT_EQ(file_copy_file(at("src").c_str(), at("dst").c_str(), 1), 0);
    EXPECT_EQ(get("dst"), "changed");
    // Copying a file over itself must not remove it.
    EXPECT_EQ(file_copy_file(at("src").c_str(), at("src").c_str(), 1), -1);
    EXPECT_EQ(get("src"), "changed");
    // at("") names the directory the source is already in, so the copy is refused with -1.
    EXPECT_EQ(file_copy_to_dir(at("src").c_str(), at("").c_str(), 0), -1);  // already there

    // A copy that fails part way leaves no partial target behind.
    put("big", std::string(1 << 20, 'b'));
    EXPECT_EQ(with_file_size_limit(8192, copy_big, dir.c_str()), -1);
    EXPECT_FALSE(file_exists(at("copy").c_str()));
}

// Links inside the source are copied as links, and new directories get 0755. A second copy without
// overwrite returns EEXIST for "a" yet still copies "sub/new"; file_copy_path with overwrite then
// brings both trees level.
TEST_F(FileTest, CopyDirKeepsLinksAndReportsFailure) {
    put("outside/secret", "s");
    put("src/a", "A");
    put("src/sub/b", "B");
    ASSERT_EQ(symlink(at("outside").c_str(), at("src/out").c_str()), 0);
    ASSERT_EQ(file_copy_dir(at("src").c_str(), at("dst").c_str(), 0), 0);
    EXPECT_EQ(get("dst/sub/b"), "B");
    EXPECT_TRUE(fs::is_symlink(at("dst/out")));  // a link, not a copy of the other tree
    EXPECT_EQ(file_compare_dirs(at("src").c_str(), at("dst").c_str()), 0);
    EXPECT_EQ(file_mode(at("dst/sub").c_str()) & 0777, 0755u);

    // One entry that cannot be copied is reported; the others are still copied.
    put("src/a", "changed");
    put("src/sub/new", "N");
    EXPECT_EQ(file_copy_dir(at("src").c_str(), at("dst").c_str(), 0), EEXIST);
    EXPECT_EQ(get("dst/sub/new"), "N");
    EXPECT_NE(file_compare_dirs(at("src").c_str(), at("dst").c_str()), 0);
    EXPECT_EQ(file_copy_path(at("src").c_str(), at("dst").c_str(), 1), 0);
    EXPECT_EQ(file_compare_dirs(at("src").c_str(), at("dst").c_str()), 0);

    // A target inside the source is not copied into itself.
    EXPECT_EQ(file_copy_dir(at("src").c_str(), at("src/inner").c_str(), 0), 0);
    EXPECT_TRUE(file_exists(at("src/inner/sub/b").c_str()));
    EXPECT_FALSE(file_exists(at("src/inner/inner").c_str()));
    EXPECT_EQ(file_copy_dir(at("none").c_str(), at("x").c_str(), 0), ENOENT);
}

TEST_F(FileTest, RemoveNeverFollowsLinks) {
    put("outside/keep", "k");
    put("tree/a/b/f", "f");
    put("tree/.hidden", "h");
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/a/out").c_str()), 0);
    ASSERT_EQ(symlink(at("outside").c_str(), at("dirlink").c_str()), 0);

    // file_remove on a link removes only the link; the directory it names keeps its file.
    file_remove(at("dirlink").c_str());  // the link goes, its target stays
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("dirlink"))));
    EXPECT_EQ(get("outside/keep"), "k");

    // Empties the tree, hidden entries included, without following the link inside it, and leaves
    // the directory itself in place.
    EXPECT_EQ(file_remove_dir_content(at("tree").c_str()), 0);
    EXPECT_TRUE(file_dirempty(at("tree").c_str()) && file_isdir(at("tree").c_str()));
    EXPECT_EQ(get("outside/keep"), "k");
    put("tree/x", "x");
    EXPECT_EQ(file_remove_dir(at("tree").c_str()), 0);
    EXPECT_FALSE(file_exists(at("tree").c_str()));
    // Removing what is already gone returns -1, for directories and files alike.
    EXPECT_EQ(file_remove_dir(at("tree").c_str()), -1);
    EXPECT_EQ(file_remove_file(at("outside/keep").c_str()), 0);
    EXPECT_EQ(file_remove_file(at("outside/keep").c_str()), -1);
}

TEST_F(FileTest, RemoveEmptyDirs) {
    fs::create_directories(at("t/empty/deeper"));
    fs::create_directories(at("t/dotonly"));
    // A directory holding only dot entries is removed along with them, as is one holding only
    // empty directories.
    put("t/dotonly/.keep", "");
    put("t/full/f", "f");
    // Returns 1 while t/full still holds a file and 0 once it does not; t itself always stays.
    EXPECT_EQ(file_remove_empty_subdirs(at("t").c_str()), 1);
    EXPECT_FALSE(file_exists(at("t/empty").c_str()));
    EXPECT_FALSE(file_exists(at("t/dotonly").c_str()));  // dot entries go with it
    EXPECT_TRUE(file_exists(at("t/full/f").c_str()));
    fs::remove(at("t/full/f"));
    EXPECT_EQ(file_remove_empty_subdirs(at("t").c_str()), 0);
    EXPECT_TRUE(file_isdir(at("t").c_str()));  // never the directory itself
    // file_remove_empty_dirs also removes t itself once it is empty.
    EXPECT_EQ(file_remove_empty_dirs(at("t").c_str()), 0);
    EXPECT_FALSE(file_exists(at("t").c_str()));
}

// Names passed to collect, in the order of the calls; collect also checks that each path ends in
// its name, and returns 0 to go on.
std::vector<std::string> seen;
int collect(const char *name, const char *path) {
    EXPECT_STREQ(file_name(path), name);
    seen.push_back(name);
    return 0;
}
// A non-zero return stops the walk, and the enumerator passes 42 back to its caller.
int stop_at_b(const char *name, const char *) { return strcmp(name, "b") == 0 ? 42 : 0; }

// Sizes 3, 1 and 2 bytes and modification times 300, 100 and 200 give a, b and c a different order
// for each key. Type 0 lists files and directories; .dot never appears.
TEST_F(FileTest, EnumerateAndSort) {
    put("e/a", "xxx");
    put("e/b", "x");
    put("e/c", "xx");
    put("e/.dot", "");
    put("e/sub/deep", "");
    file_set_modified(at("e/a").c_str(), 300);
    file_set_modified(at("e/b").c_str(), 100);
    file_set_modified(at("e/c").c_str(), 200);
    struct Case {
        int type, sort;
        std::vector<std::string> want;
    } cases[] = {
        {0, FILE_SORT_PATH_ASC, {"a", "b", "c", "sub"}},       {FILE_TYPE_FILE, FILE_SORT_PATH_DSC, {"c", "b", "a"}},
        {FILE_TYPE_FILE, FILE_SORT_MOD_ASC, {"b", "c", "a"}},  {FILE_TYPE_FILE, FILE_SORT_MOD_DSC, {"a", "c", "b"}},
        {FILE_TYPE_FILE, FILE_SORT_SIZE_ASC, {"b", "c", "a"}}, {FILE_TYPE_FILE, FILE_SORT_SIZE_DSC, {"a", "c", "b"}},
        {FILE_TYPE_DIR, FILE_SORT_PATH_ASC, {"sub"}},
    };
    for (const Case &c : cases) {
        seen.clear();
        EXPECT_EQ(file_enum_sort_ex(at("e").c_str(), c.type, c.sort, collect), 0);
        EXPECT_EQ(seen, c.want) << c.type << "/" << c.sort;
    }
    EXPECT_EQ(file_enum_sort(at("e").c_str(), FILE_SORT_PATH_ASC, stop_at_b), 42);
    // A missing directory is walked as empty and returns 0.
    EXPECT_EQ(file_enum(at("none").c_str(), collect), 0);

    seen.clear();
    // The recursive walk reaches sub/deep; its order is not fixed, hence the sort. Limited to
    // files it does not enter sub, so only three names come back.
    file_enum_recursively(at("e").c_str(), 0, collect);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "deep", "sub"}));
    seen.clear();
    file_enum_recursively(at("e").c_str(), FILE_TYPE_FILE, collect);  // subdirectories not visited
    EXPECT_EQ(seen.size(), 3u);

    std::string pa = at("e/a"), pb = at("e/b");
    const char *paths[] = {pa.c_str(), pb.c_str()};
    // Comparators take pointers to path pointers, as qsort passes them: by name a is first, a is
    // newer than b, and a is larger than b.
    EXPECT_LT(file_sort_cb_cstring_cmp_asc(&paths[0], &paths[1]), 0);
    EXPECT_GT(file_sort_cb_mod_cmp_asc(&paths[0], &paths[1]), 0);
    EXPECT_LT(file_sort_cb_size_cmp_dsc(&paths[0], &paths[1]), 0);

    int n = 0;
    // Unlike the enumerators, file_list_plain includes .dot and descends into sub; the list is
    // freed with its count.
    char **all = file_list_plain(at("e").c_str(), &n);
    EXPECT_EQ(n, 6);  // a, b, c, .dot (files list whatever the name), sub, sub/deep
    file_list_plain_free(all, n);
    char **dirs = file_list_plain_dirs(at("e").c_str(), &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(std::string(dirs[0]), at("e/sub"));
    file_list_plain_free(dirs, n);
    EXPECT_EQ(file_list_plain_files(at("none").c_str(), &n), nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(FileTest, ListGrowsPastInitialCapacity) {
    // Forty files, so the list must grow beyond the capacity it starts with.
    for (int i = 0; i < 40; i++) put("many/f" + std::to_string(i), "");
    int n = 0;
    char **list = file_list_plain_files(at("many").c_str(), &n);
    EXPECT_EQ(n, 40);
    file_list_plain_free(list, n);
}

// Missing files sort before existing ones and two missing ones are equal. "abcd" ranks above "abd"
// although 'c' precedes 'd', so the longer file compares greater before any bytes are weighed.
TEST_F(FileTest, CompareFiles) {
    put("abc", "abc");
    put("abd", "abd");
    put("long", "abcd");
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"none1", "none2", 0}, {"none1", "abc", -1}, {"abc", "none1", 1}, {"abc", "abc", 0},
        {"abc", "abd", -1},    {"abd", "abc", 1},    {"long", "abd", 1},  {"abd", "long", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(file_compare_files(at(c.a).c_str(), at(c.b).c_str()), c.want) << c.a << " " << c.b;
    fs::create_directories(at("x"));
    fs::create_directories(at("y"));
    put("x/only", "");
    // A file present in only one tree makes them differ in either order, as does a missing
    // directory.
    EXPECT_NE(file_compare_dirs(at("x").c_str(), at("y").c_str()), 0);
    EXPECT_NE(file_compare_dirs(at("y").c_str(), at("x").c_str()), 0);
    EXPECT_NE(file_compare_dirs(at("x").c_str(), at("none").c_str()), 0);
}

}  // namespace
