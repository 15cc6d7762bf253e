// Real commands through /bin/sh on worker threads, collected by a loop like the driver's.
#include "base/cmdexec.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/times.h"

namespace {

// Bounds far below what a held-up or unkilled command would take (its 1000 s of sleep), and
// loose enough for qemu-user beside a parallel test run, where forty shells once took over
// twenty seconds to start; a passing run waits only as long as the spawns take.
constexpr int QUICK_MS = 60000;

struct Result {
    int calls = 0;
    int error = 0;
    std::string output;
    int length = 0;
    int64_t done_at = 0;
};

void on_done(const char *, int error, const char *output, int length, void *arg) {
    auto *r = static_cast<Result *>(arg);
    r->calls++;
    r->error = error;
    r->output = output ? std::string(output, size_t(length)) : "";
    r->length = length;
    r->done_at = time_clock();
}

bool all_called(const std::vector<Result *> &results) {
    return std::all_of(results.begin(), results.end(), [](const Result *r) { return r->calls > 0; });
}

// Runs the routine every 10 ms (a short driver poll) until pred holds or ms pass.
template <class P>
bool loop_until(P pred, int ms) {
    for (int64_t end = time_clock() + ms; time_clock() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        cmdexec_routine();
        if (pred()) return true;
    }
    return pred();
}

// Processes still alive (zombies aside) in the process group: the group id is the shell's pid,
// which the commands print first.
int alive_in_group(pid_t group) {
    int n = 0;
    DIR *d = opendir("/proc");
    for (dirent *e; d && (e = readdir(d));) {
        char path[300], buf[512];
        snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        FILE *f = fopen(path, "r");
        if (!f) continue;
        size_t len = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[len] = 0;
        const char *close = strrchr(buf, ')');
        char state;
        int ppid, pgrp;
        if (close && sscanf(close + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z') n++;
    }
    if (d) closedir(d);
    return n;
}

// Entries of a /proc directory with numeric names: descriptors or threads of this process.
std::set<int> numbered(const char *dir) {
    std::set<int> found;
    DIR *d = opendir(dir);
    for (dirent *e; d && (e = readdir(d));)
        if (int n = atoi(e->d_name); n > 0 || e->d_name[0] == '0') found.insert(n);
    if (d) closedir(d);
    return found;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A worker thread held in a signal handler reads nothing, so what its command writes stays in
// the pipe; bounded, so that a test that fails cannot hang the process.
std::atomic<int> held{0}, release_held{0};
void hold_thread(int) {
    held.store(1);
    for (int i = 0; i < 60000 && !release_held.load(); i++) usleep(1000);
}

// The results live in the fixture, past the cmdexec_free of TearDown: a command that outlives
// its test's wait is called back there, never into a frame that is gone.
class CmdexecTest : public ::testing::Test {
protected:
    std::deque<Result> results;  // stable addresses while it grows
    void SetUp() override { cmdexec_init(); }
    void TearDown() override {
        cmdexec_free();
        EXPECT_EQ(cmdexec_count(), 0u);
    }
    Result &launch(const char *command, int timeout) {
        Result &r = results.emplace_back();
        EXPECT_EQ(cmdexec_run(command, timeout, on_done, &r), 0);
        return r;
    }
    const Result &run(const char *command, int timeout = 5000) {
        Result &r = launch(command, timeout);
        EXPECT_TRUE(loop_until([&] { return r.calls > 0; }, QUICK_MS));
        return r;
    }
};

TEST_F(CmdexecTest, CommandsCompleteWithTheirExitCodeAndEverythingTheyPrinted) {
    struct Case {
        const char *command;
        int error;
        const char *output;  // a prefix
    } cases[] = {
        {"echo 42", 0, "42\n"},
        {"exit 3", 3, ""},
        {"echo oops >&2; exit 1", 1, "oops\n"},
        {"nosuchcmd_here", 127, "sh: "},
        {"kill -9 $$", 128 + SIGKILL, ""},
        {"cat", 0, ""},  // standard input is /dev/null, not the daemon's
        {nullptr, CMDEXEC_ERR_NO_COMMAND, ""},
    };
    for (const Case &c : cases) {
        const Result &r = run(c.command);
        EXPECT_EQ(r.calls, 1) << (c.command ? c.command : "none");
        EXPECT_EQ(r.error, c.error) << (c.command ? c.command : "none");
        EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << (c.command ? c.command : "none") << ": " << r.output;
    }
    EXPECT_EQ(run("echo 42").length, 3);
}

TEST_F(CmdexecTest, TheChildGetsDefaultSignalsAndAnOpenMaskWhateverTheDaemonSet) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);  // inherited by the worker threads
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &saved);
    const Result &r = run("kill -TERM $$; echo survived");
    sigaction(SIGTERM, &saved, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r.error, 128 + SIGTERM);
    EXPECT_EQ(r.output, "");
}

// The last command leaves a child in a session of its own that holds the output open: the
// kill cannot reach it, but the command still ends at its deadline.
TEST_F(CmdexecTest, ADeadlineKillsTheWholeProcessGroupWithinALoopPass) {
    for (const char *command :
         {"echo $$; sleep 1000 | cat", "echo $$; sleep 500; sleep 500", "echo $$; setsid sleep 1000 & echo $!"}) {
        int64_t start = time_clock();
        const Result &r = run(command, 1000);  // long enough for qemu-user to start the shell and echo
        EXPECT_EQ(r.error, CMDEXEC_ERR_TIMEOUT) << command;
        EXPECT_LT(r.done_at - start, QUICK_MS) << command;
        pid_t group = pid_t(atoi(r.output.c_str()));
        ASSERT_GT(group, 0) << command;
        EXPECT_TRUE(loop_until([&] { return alive_in_group(group) == 0; }, QUICK_MS)) << command << " left processes";
        size_t second = r.output.find('\n');
        if (pid_t escaped = second == std::string::npos ? 0 : atoi(r.output.c_str() + second + 1); escaped > 0)
            kill(escaped, SIGKILL);
    }
}

TEST_F(CmdexecTest, ShortCommandsAreNotHeldUpBySlowOnes) {
    std::vector<Result *> slow, fast;
    int64_t start = time_clock();
    for (int i = 0; i < 10; i++) {
        slow.push_back(&launch("sleep 1000", 0));
        fast.push_back(&launch("echo hi", 0));
    }
    EXPECT_TRUE(loop_until([&] { return all_called(fast); }, QUICK_MS));
    for (const Result *r : fast) {
        EXPECT_EQ(r->output, "hi\n");
        EXPECT_LT(r->done_at - start, QUICK_MS);
    }
    for (const Result *r : slow) EXPECT_EQ(r->calls, 0);
    // cmdexec_free kills the sleeps and reports them as cut short.
    cmdexec_free();
    for (const Result *r : slow) {
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(r->error, CMDEXEC_ERR_TIMEOUT);
    }
    EXPECT_LT(time_clock() - start, 2 * QUICK_MS);
}

TEST_F(CmdexecTest, ResetCallsBackAtOnceAndTheRecordIsCollectedLaterWithoutASecondCall) {
    const Result &r = launch("echo $$; sleep 1000", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cmdexec_reset();
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.error, CMDEXEC_ERR_TIMEOUT);
    EXPECT_TRUE(loop_until([] { return cmdexec_count() == 0; }, QUICK_MS));
    EXPECT_EQ(r.calls, 1);
}

// The records of 150 commands come and go: descriptors of the pipe, the wake and the thread
// are all given back (one leaked a command: a driver running one a second ran out in minutes).
TEST_F(CmdexecTest, EveryCommandGivesItsDescriptorsBack) {
    run("true");  // whatever the first command sets up once
    size_t before = numbered("/proc/self/fd").size();
    for (int round = 0; round < 3; round++) {
        std::vector<Result *> batch;
        for (int i = 0; i < 50; i++) batch.push_back(&launch("echo $$", 10000));
        EXPECT_TRUE(loop_until([&] { return all_called(batch); }, QUICK_MS));
    }
    // At most as many: a worker of an earlier test that ends meanwhile gives its own back.
    EXPECT_LE(numbered("/proc/self/fd").size(), before);
}

// What a command wrote before its deadline and the worker had not read yet is still kept after
// the kill, up to a pipe's capacity: the worker is held while the command writes 40 KiB into the
// pipe and sleeps past its time-out, and let go once the kill is done.
TEST_F(CmdexecTest, AKilledCommandKeepsWhatItWroteBeforeTheKill) {
    char dir[] = "/tmp/cmdexec_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string d = dir, started = d + "/started", go = d + "/go", written = d + "/written";
    const std::string command = "echo $$ >" + started + ".tmp; mv " + started + ".tmp " + started + "; while [ ! -e " +
                                go + " ]; do sleep 0.01; done; head -c 40960 /dev/zero; touch " + written +
                                "; exec sleep 1000";
    constexpr int DEADLINE_MS = 5000;  // room for qemu-user to start the shells and write
    std::set<int> threads = numbered("/proc/self/task");
    const Result &r = launch(command.c_str(), DEADLINE_MS);
    ASSERT_TRUE(loop_until([&] { return exists(started); }, QUICK_MS));
    FILE *s = fopen(started.c_str(), "r");
    int group = 0;
    ASSERT_TRUE(s && fscanf(s, "%d", &group) == 1 && group > 0);
    fclose(s);
    pid_t worker = 0;
    for (int tid : numbered("/proc/self/task"))
        if (!threads.count(tid)) worker = tid;
    ASSERT_GT(worker, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into its read loop
    struct sigaction hold = {}, saved;
    hold.sa_handler = hold_thread;
    sigaction(SIGUSR1, &hold, &saved);
    held = 0;
    release_held = 0;
    syscall(SYS_tgkill, getpid(), worker, SIGUSR1);
    EXPECT_TRUE(loop_until([] { return held.load() == 1; }, QUICK_MS));
    FILE *f = fopen(go.c_str(), "w");
    if (f) fclose(f);
    // The deadline's kill is done once the group has nothing alive (the sleep stays a zombie
    // until the held worker reaps it).
    auto killed = [&] { return alive_in_group(group) == 0; };
    EXPECT_TRUE(loop_until([&] { return exists(written) || killed(); }, QUICK_MS));
    EXPECT_TRUE(exists(written)) << "killed before it wrote: the machine took over " << DEADLINE_MS << " ms";
    EXPECT_TRUE(loop_until(killed, QUICK_MS));
    EXPECT_EQ(r.calls, 0);
    release_held = 1;
    EXPECT_TRUE(loop_until([&] { return r.calls > 0; }, QUICK_MS));
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(r.error, CMDEXEC_ERR_TIMEOUT);
    EXPECT_EQ(r.length, 40960);
    for (const std::string &p : {started, go, written}) unlink(p.c_str());
    rmdir(dir);
}

int truncated_calls = 0;

TEST_F(CmdexecTest, OutputIsCappedAndTheRestDrainedSoTheCommandEnds) {
    truncated_calls = 0;  // a repeated run counts afresh
    cmdexec_on_truncated = [](const char *) { truncated_calls++; };
    const Result &r = run("head -c 3000000 /dev/zero; echo end >&2");
    cmdexec_on_truncated = nullptr;
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.length, CMDEXEC_OUTPUT_MAX);
    EXPECT_EQ(truncated_calls, 1);
}

}  // namespace
