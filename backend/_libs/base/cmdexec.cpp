#include "base/cmdexec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/proc.h"
#include "base/str_util.h"
#include "base/times.h"

extern char **environ;

void (*cmdexec_on_truncated)(const char *) = nullptr;

namespace {

constexpr int CHUNK = 16384;
constexpr size_t WORKER_STACK = 256 * 1024;  // the worker only spawns and reads into the heap
constexpr int FREE_WAIT_MS = 2000;           // cmdexec_free's wait for killed workers
constexpr int KILLED_KEEP = 65536;           // a pipe's capacity: what a killed command wrote, still unread

std::vector<cmdexec_t *> table;  // in start order; main thread only
std::atomic<uint64_t> completed{0};
uint64_t collected_at = 0;  // the completion count at the last collection
int64_t next_deadline = 0;  // earliest deadline in the table, 0 = none

// Held while the main thread signals a child and while the worker gives its pid up before
// reaping: a reaped child's pid (and group id) may belong to another process already.
pthread_mutex_t kill_lock = PTHREAD_MUTEX_INITIALIZER;

bool is_complete(const cmdexec_t *c) { return c->flags.load(std::memory_order_acquire) & CMDEXEC_COMPLETE; }

void set_error(cmdexec_t *c, int error) {
    int zero = 0;
    c->error.compare_exchange_strong(zero, error);
}

int spawn(cmdexec_t *c, int out, int wake) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Own process group, so that a kill reaches the whole pipeline; default dispositions and an
    // open mask, whatever the daemon ignores or blocks.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), c->command, nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) {
        pthread_mutex_lock(&kill_lock);
        c->pid = pid;
        c->wake = wake;
        pthread_mutex_unlock(&kill_lock);
    }
    return rc;
}

// One read into the output; past the cap the bytes are drained so the command never blocks
// on a full pipe. The bytes read, 0 at end of file, -1 on an error.
ssize_t read_chunk(cmdexec_t *c, int in, size_t *size) {
    bool keep = c->length < CMDEXEC_OUTPUT_MAX;
    if (keep && *size < size_t(c->length) + CHUNK + 1) {
        *size = std::max(*size * 2, size_t(c->length) + CHUNK + 1);
        c->output = static_cast<char *>(realloc(c->output, *size));
    }
    char drain[CHUNK];
    int room = std::min(CHUNK, CMDEXEC_OUTPUT_MAX - c->length);
    ssize_t n = keep ? read(in, c->output + c->length, size_t(room)) : read(in, drain, sizeof drain);
    if (n <= 0) return n;
    if (!keep) {
        c->flags.fetch_or(CMDEXEC_TRUNCATED, std::memory_order_relaxed);
    } else {
        c->length += int(n);
        c->output[c->length] = 0;
    }
    return n;
}

// Reads to end of file, or until a kill raises the wake descriptor: a child that left the
// command's process group (a daemon it started) may hold the pipe open for as long as it runs.
// Once killed, what is in the pipe already is still taken, up to a pipe's capacity.
void read_output(cmdexec_t *c, int in, int wake) {
    size_t size = 0;
    int left = -1;  // bytes still taken after the kill; -1 before it
    pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, left < 0 ? 2 : 1, left < 0 ? -1 : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (left < 0 && fds[1].revents) left = KILLED_KEEP;
        if (!fds[0].revents) continue;
        ssize_t got = read_chunk(c, in, &size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || (left >= 0 && (left -= int(got)) <= 0)) break;
    }
    if (c->output && !c->length) {
        free(c->output);
        c->output = nullptr;
    }
}

// Waits for the child without reaping it, gives the pid up, then reaps: until then the pid
// and the group id stay the child's, so a kill never reaches a stranger.
int reap(cmdexec_t *c, int *status) {
    pid_t pid = c->pid;
    siginfo_t info;
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0)
        if (errno != EINTR) return errno;
    pthread_mutex_lock(&kill_lock);
    c->pid = 0;
    c->wake = -1;
    pthread_mutex_unlock(&kill_lock);
    while (waitpid(pid, status, 0) < 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Starts the command, reads its output and reaps it: 0 or the system error on the way.
int execute(cmdexec_t *c, int *status) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) return errno;
    int wake = eventfd(0, EFD_CLOEXEC);
    int error = wake < 0 ? errno : spawn(c, fds[1], wake);
    close(fds[1]);
    if (!error) read_output(c, fds[0], wake);
    close(fds[0]);
    if (!error) error = reap(c, status);  // gives the wake descriptor up before it is closed
    if (wake >= 0) close(wake);
    return error;
}

void *worker(void *arg) {
    auto *c = static_cast<cmdexec_t *>(arg);
    int status = 0, error = c->command ? execute(c, &status) : CMDEXEC_ERR_NO_COMMAND;
    if (!error && WIFEXITED(status)) error = WEXITSTATUS(status);
    else if (!error && WIFSIGNALED(status))
        error = 128 + WTERMSIG(status);
    if (error) set_error(c, error);
    // The record may be freed as soon as the flag is seen: nothing of it is touched after.
    c->flags.fetch_or(CMDEXEC_COMPLETE, std::memory_order_release);
    completed.fetch_add(1, std::memory_order_release);
    return nullptr;
}

// Error 110 and SIGKILL to the command's process group and to descendants that left it, and
// the worker told to stop reading; 1 when sent. A child that is gone or not started yet gets
// nothing.
int kill_tree(cmdexec_t *c) {
    pthread_mutex_lock(&kill_lock);
    pid_t pid = c->pid;
    if (pid > 0) {
        c->error.store(CMDEXEC_ERR_TIMEOUT);
        proc_kill_children(pid);
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        eventfd_write(c->wake, 1);
    }
    pthread_mutex_unlock(&kill_lock);
    return pid > 0;
}

void call(cmdexec_t *c, int error, bool with_output) {
    cmdexec_cb_t cb = c->callback;
    c->callback = nullptr;
    if (cb) cb(c->command, error, with_output ? c->output : nullptr, with_output ? c->length : 0, c->argument);
}

void release(cmdexec_t *c) {
    free(c->command);
    free(c->output);
    delete c;
}

void collect(void) {
    uint64_t count = completed.load(std::memory_order_acquire);
    if (count == collected_at) return;
    // Records leave the table before their callbacks run, so a callback may start commands.
    std::vector<cmdexec_t *> done;
    auto keep = std::stable_partition(table.begin(), table.end(), [](cmdexec_t *c) { return !is_complete(c); });
    done.assign(keep, table.end());
    table.erase(keep, table.end());
    collected_at = count;
    for (cmdexec_t *c : done) {
        if ((c->flags.load(std::memory_order_relaxed) & CMDEXEC_TRUNCATED) && cmdexec_on_truncated)
            cmdexec_on_truncated(c->command);
        call(c, c->error.load(), true);
        release(c);
    }
}

void kill_overdue(int64_t now) {
    if (!next_deadline || now < next_deadline) return;
    next_deadline = 0;
    for (cmdexec_t *c : table) {
        if (!c->deadline || is_complete(c)) continue;
        if (now >= c->deadline) {
            // A worker that has not started its child yet is met again at the next pass.
            if (kill_tree(c)) {
                c->deadline = 0;
                continue;
            }
        }
        if (!next_deadline || c->deadline < next_deadline) next_deadline = c->deadline;
    }
}

}  // namespace

void cmdexec_init(void) {
    table.clear();
    collected_at = completed.load();
    next_deadline = 0;
}

int cmdexec_run(const char *command, int timeout, cmdexec_cb_t callback, void *argument) {
    auto *c = new cmdexec_t{};
    c->wake = -1;
    c->command = command ? str_dup(command) : nullptr;
    c->argument = argument;
    c->callback = callback;
    if (timeout > 0) c->deadline = time_clock() + timeout;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, WORKER_STACK);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, worker, c);
    pthread_attr_destroy(&attr);
    if (rc) {
        release(c);
        return rc;
    }
    table.push_back(c);
    if (c->deadline && (!next_deadline || c->deadline < next_deadline)) next_deadline = c->deadline;
    return 0;
}

void cmdexec_routine(void) {
    collect();
    kill_overdue(time_clock());
}

void cmdexec_reset(void) {
    for (cmdexec_t *c : table) {
        bool done = is_complete(c);
        // A running worker still writes the output: its callback gets none.
        call(c, CMDEXEC_ERR_TIMEOUT, done);
        if (!done && kill_tree(c)) c->deadline = 0;
    }
}

void cmdexec_free(void) {
    cmdexec_reset();
    int64_t end = time_clock() + FREE_WAIT_MS;
    auto running = [] { return std::any_of(table.begin(), table.end(), [](cmdexec_t *c) { return !is_complete(c); }); };
    while (running() && time_clock() < end) {
        for (cmdexec_t *c : table)
            if (!is_complete(c)) kill_tree(c);
        usleep(1000);
    }
    // A worker that outlived the wait still writes its record: that one is left, not freed.
    for (cmdexec_t *c : table)
        if (is_complete(c)) release(c);
    table.clear();
    collected_at = completed.load();
    next_deadline = 0;
}

uint32_t cmdexec_count(void) { return uint32_t(table.size()); }
