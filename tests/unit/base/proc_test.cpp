/*
 * Tests Linux process helpers: a latched termination flag, CPU pinning, parent and ancestor
 * lookups, tree kills, command-line searches, argument lookup, a lock file, and CPU time and
 * memory read from /proc. The helpers fork children with spawn, poll with a 5 s bound, and judge
 * liveness from /proc/<pid>/stat. Each test kills and reaps what it started, so a failing test
 * ends without leaking processes.
 */
#include "base/proc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// argv is taken by value, so the null terminator is added to a copy. If exec fails, the child
// leaves with _exit(127) and never runs the parent's test code.
pid_t spawn(std::vector<const char *> argv) {
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], (char *const *)argv.data());
        _exit(127);
    }
    return pid;
}

// Polls cond for at most 5 s.
template <class F>
bool wait_for(F cond) {
    // 500 polls of 10 ms each give the 5 s bound.
    for (int i = 0; i < 500; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Alive = present in the table and not a zombie.
bool alive(pid_t pid) {
    // The state letter follows the last ')' and a blank, because the process name may itself
    // contain ')'. States Z and X count as gone.
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f) return false;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    return p && p[1] == ' ' && p[2] != 'Z' && p[2] != 'X';
}

// Reaps pid with a bounded wait; kills it if it does not end by itself.
bool reap(pid_t pid) {
    int status;
    // -1 as well: an orphan re-parented elsewhere is not ours to reap.
    if (wait_for([&] { return waitpid(pid, &status, WNOHANG) != 0; })) return true;
    // If the process has not ended within 5 s, it is killed and waited for without a bound, and
    // the function returns false.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// Each signal runs in a fresh child so that no latch carries over. Reading the flag twice before
// and twice after the signal shows that reading does not clear it. An uncaught signal kills the
// child, which then fails WIFEXITED.
TEST(Sigterm, EachTerminationSignalLatchesTheFlag) {
    for (int sig : {SIGTERM, SIGQUIT, SIGINT}) {
        SCOPED_TRACE(sig);
        pid_t pid = fork();
        if (pid == 0) {
            int ok = sigterm() == 0 && sigterm() == 0;
            raise(sig);
            ok = ok && sigterm() == 1 && sigterm() == 1;
            _exit(ok ? 0 : 1);
        }
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "the signal was not caught";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// This runs in its own thread so pinning never narrows the main test thread. It picks the lowest
// core the thread may already use, and skips if that core is not below cpu_count.
TEST(Cpu, SetPinsOneCoreAndRejectsCoresOutOfRange) {
    std::thread([] {
        EXPECT_EQ(cpu_set(nullptr, -1), 0);
        EXPECT_EQ(cpu_set(nullptr, cpu_count()), 22);
        EXPECT_EQ(cpu_set(nullptr, 4096), 22);
        cpu_set_t before;
        pthread_getaffinity_np(pthread_self(), sizeof before, &before);
        int core = -1;
        for (int i = 0; i < CPU_SETSIZE && core < 0; i++)
            if (CPU_ISSET(i, &before)) core = i;
        if (core < 0 || core >= cpu_count()) GTEST_SKIP();
        pthread_t self = pthread_self();
        ASSERT_EQ(cpu_set(&self, core), 0);
        cpu_set_t after;
        pthread_getaffinity_np(self, sizeof after, &after);
        EXPECT_EQ(CPU_COUNT(&after), 1);
        EXPECT_TRUE(CPU_ISSET(core, &after));
    }).join();
}

// A pid of 0 means this process, and a negative pid gives 0. proc_is_child accepts any ancestor,
// not just the direct parent, but not the process itself or 0.
TEST(Proc, ParentLinks) {
    EXPECT_EQ(proc_get_ppid(getpid()), getppid());
    EXPECT_EQ(proc_get_ppid(0), getppid());
    EXPECT_EQ(proc_get_ppid(-5), 0);
    pid_t child = spawn({"sleep", "30"});
    ASSERT_GT(child, 0);
    EXPECT_EQ(proc_is_child(child, getpid()), 1);
    EXPECT_EQ(proc_is_child(child, getppid()), 1);
    EXPECT_EQ(proc_is_child(getpid(), child), 0);
    EXPECT_EQ(proc_is_child(child, child), 0);
    EXPECT_EQ(proc_is_child(child, 0), 0);
    kill(child, SIGKILL);
    reap(child);
}

// A shell with a child shell that has its own child: the grandchild must die too, although
// killing its parent first would re-parent it away from the ancestor.
TEST(Proc, KillChildrenKillsTheWholeTreeButNotTheAncestor) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // orphaned sleeps come back here to be reaped
    // The shells start their children in the background, so the test polls until all three
    // descendants appear. After its own wait, the top shell starts "sleep 33", which keeps it
    // alive once the three are killed, and 3 is the count expected from proc_kill_children.
    pid_t top = spawn({"sh", "-c", "sh -c 'sleep 31 & wait' & sleep 32 & wait; sleep 33"});
    ASSERT_GT(top, 0);
    pid_t deep = -1, mid = -1, near = -1;
    ASSERT_TRUE(wait_for([&] {
        deep = proc_get_pid_by_cmdline("sleep 31", top);
        mid = proc_get_pid_by_cmdline("sh -c sleep 31 & wait", top);
        near = proc_get_pid_by_cmdline("sleep 32", top);
        return deep > 0 && mid > 0 && near > 0;
    }));
    EXPECT_EQ(proc_kill_children(top), 3);
    EXPECT_TRUE(wait_for([&] { return !alive(deep) && !alive(mid) && !alive(near); }));
    EXPECT_TRUE(alive(top));

    pid_t lone = spawn({"sleep", "30"});
    EXPECT_EQ(proc_kill_children(lone), 0);
    EXPECT_TRUE(alive(lone));

    // Pids 0, 1, -1 and this process's own pid are refused with PROC_ERR_ANCESTOR, and the tree
    // rooted at top is left untouched.
    for (pid_t refused : {0, 1, -1, getpid()}) EXPECT_EQ(proc_kill_children(refused), PROC_ERR_ANCESTOR);
    EXPECT_TRUE(alive(top));

    // Once its children died, the top shell moved on to "sleep 33", which has to be killed along
    // with top and lone.
    pid_t last = proc_get_pid_by_cmdline("sleep 33", top);
    for (pid_t pid : {last, top, lone})
        if (pid > 0) kill(pid, SIGKILL);
    for (pid_t pid : {top, lone, last, deep, near})
        if (pid > 0) reap(pid);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// PROC_MAX_PIDS + 2 matching sleeps are started, and the list lookup must stop at PROC_MAX_PIDS.
// Polling is needed until every child has exec'd. Command lines match whole, so "sleep 30.2" finds
// nothing. proc_get_pid compares argument 1, and asking for argument 2 gives -1. With kids[0] as
// ancestor there is no match, since no sleep descends from it.
TEST(Proc, CmdlineLookupStopsAtThirtyTwo) {
    std::vector<pid_t> kids;
    for (int i = 0; i < PROC_MAX_PIDS + 2; i++) kids.push_back(spawn({"sleep", "30.25"}));
    int count = 0;
    EXPECT_TRUE(wait_for([&] {
        free(proc_get_pids_by_cmdline("sleep 30.25", getpid(), &count));
        return count == PROC_MAX_PIDS;
    }));
    pid_t one = proc_get_pid_by_cmdline("sleep 30.25", getpid());
    EXPECT_NE(std::find(kids.begin(), kids.end(), one), kids.end());
    EXPECT_EQ(proc_get_pid_by_cmdline("sleep 30.2", 0), -1) << "a prefix is not a match";
    EXPECT_EQ(proc_get_pid("sleep", nullptr, 1, "30.25"), one);
    EXPECT_EQ(proc_get_pid("sleep", nullptr, 1, "30.5"), -1);
    EXPECT_EQ(proc_get_pid("sleep", nullptr, 2, nullptr), -1);
    EXPECT_EQ(proc_get_pid_by_cmdline("sleep 30.25", kids[0]), -1) << "the ancestor was ignored";
    for (pid_t pid : kids) kill(pid, SIGKILL);
    for (pid_t pid : kids) reap(pid);
}

// The arguments are NUL-separated, and sizeof counts the final NUL. "name=value" gives the value,
// a bare word gives itself and "name=" gives "". Prefixes do not match, so "verb" misses "verbose"
// and "port" does not take "portal=x". A null name selects by index, and indexes out of range give
// null.
TEST(Proc, ArgValue) {
    static const char args[] = "prog\0port=502\0verbose\0name=\0portal=x";
    struct Case {
        const char *name;
        int index;
        const char *want;
    } cases[] = {
        {"port", 0, "502"},      {"verbose", 0, "verbose"}, {"name", 0, ""},      {"portal", 0, "x"},
        {"missing", 0, nullptr}, {"verb", 0, nullptr},      {nullptr, 0, "prog"}, {nullptr, 2, "verbose"},
        {nullptr, 5, nullptr},   {nullptr, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : std::to_string(c.index));
        const char *got = proc_get_arg_value(args, sizeof args, c.name, c.index);
        EXPECT_STREQ(got, c.want);
    }
}

TEST(Proc, ByExeMatchesTheNameLine) {
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    EXPECT_GT(proc_get_by_exe(name), 0);
    EXPECT_EQ(proc_get_by_exe("no-such-process-name-xyz"), 0);
}

// mkstemp and unlink give a unique path that does not exist yet. Setting umask(0) for the first
// call makes the 0644 check show the mode proc_running asks for. A second call on a held lock
// returns 1, and a path in a missing directory returns 0.
TEST(Proc, RunningLockIsExclusiveAndReadableByOthers) {
    char path[] = "/tmp/proc_running_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);
    mode_t old = umask(0);
    EXPECT_EQ(proc_running(path), 0);
    umask(old);
    EXPECT_EQ(proc_running(path), 1) << "a second holder was let in";
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(proc_running("/nonexistent-dir/x.lock"), 0);
    unlink(path);
}

// The loop spins until the process's total CPU time, counted from its start, reaches the given
// number of seconds.
void burn_cpu(double seconds) {
    timespec ts;
    do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    while ((double)ts.tv_sec + (double)ts.tv_nsec / 1e9 < seconds);
}

// The process name may hold ") " and blanks; fields must be counted after the last ")".
TEST(Proc, CpuTimeSurvivesParenthesesInTheName) {
    // The child writes to the pipe only after burning 0.3 s, then pauses, so the parent measures a
    // live process with a known lower bound. Its name holds ") " and numbers, to test parsing from
    // the last ')'. Burning to a total of 0.1 s lets this process's own reading be checked against
    // 0.05. A negative pid gives 0 time and 0 memory.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, "x) 9 9 9 9 9 9");
        burn_cpu(0.3);
        if (write(ready[1], "", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    double t = proc_cpu_time(pid);
    EXPECT_GE(t, 0.25);
    EXPECT_LT(t, 5.0);
    kill(pid, SIGKILL);
    reap(pid);
    close(ready[0]);
    close(ready[1]);
    burn_cpu(0.1);
    EXPECT_GE(proc_cpu_time(0), 0.05);
    EXPECT_EQ(proc_cpu_time(-3), 0.0);
    EXPECT_GT(proc_mem(0), 0);
    EXPECT_EQ(proc_mem(-3), 0);
}

}  // namespace
