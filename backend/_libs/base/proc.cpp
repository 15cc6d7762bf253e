#include "base/proc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t running, inited;

void term(int) { running = 0; }

constexpr size_t CMDLINE_MAX = 512;
constexpr size_t STATUS_MAX = 4096;  // whole status: VmRSS sits behind a long "Groups:" line
constexpr int ANCESTRY_MAX = 4096;   // parent links can change under us; never loop forever

// Calls fn(pid) for every numeric entry of "/proc" until fn returns false; -1 without "/proc".
template <class F>
int proc_walk(F fn) {
    DIR *dir = opendir("/proc");
    if (!dir) return -1;
    while (const dirent *e = readdir(dir)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        if (!fn((pid_t)pid)) break;
    }
    closedir(dir);
    return 0;
}

// Reads up to size - 1 bytes of /proc/<pid or self>/<name>, NUL-terminated; -1 when unreadable.
ssize_t proc_read(pid_t pid, const char *name, char *buf, size_t size) {
    char path[64];
    if (pid) snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, name);
    else
        snprintf(path, sizeof path, "/proc/self/%s", name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t n = 0;
    while (n + 1 < size) {
        ssize_t r = read(fd, buf + n, size - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += (size_t)r;
    }
    close(fd);
    buf[n] = 0;
    return (ssize_t)n;
}

// The status line that starts with key, without its line feed; empty when absent.
std::string_view status_line(pid_t pid, const char *key) {
    static thread_local char buf[STATUS_MAX];
    if (proc_read(pid, "status", buf, sizeof buf) <= 0) return {};
    std::string_view text(buf), k(key);
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(at, eol - at);
        if (line.starts_with(k)) return line;
        at = eol + 1;
    }
    return {};
}

// How many parent links lead from pid up to ancestor (1 for a child), following ppid_of up
// to pid 0; 0 when ancestor is not above pid.
template <class F>
int descends(pid_t pid, pid_t ancestor, F ppid_of) {
    if (ancestor <= 0) return 0;
    for (int i = 0; i < ANCESTRY_MAX && pid > 0; i++) {
        pid = ppid_of(pid);
        if (pid == ancestor) return i + 1;
    }
    return 0;
}

// Command line as text: NULs between arguments become blanks; 0 bytes for kernel threads.
ssize_t cmdline_text(pid_t pid, char *buf) {
    ssize_t n = proc_read(pid, "cmdline", buf, CMDLINE_MAX + 1);
    for (ssize_t i = 0; i + 1 < n; i++)
        if (!buf[i]) buf[i] = ' ';
    return n;
}

// Pids whose command line as text equals cmdline (below ancestor when given), at most max.
int match_cmdline(const char *cmdline, pid_t ancestor, pid_t *out, int max) {
    char buf[CMDLINE_MAX + 1];
    int count = 0;
    int rc = proc_walk([&](pid_t pid) {
        if (cmdline_text(pid, buf) <= 0 || strcmp(buf, cmdline)) return true;
        if (ancestor && !proc_is_child(pid, ancestor)) return true;
        out[count++] = pid;
        return count < max;
    });
    return rc < 0 ? -1 : count;
}

}  // namespace

int sigterm(void) {
    if (!inited) {
        running = 1;  // before the handler, so an early signal is not lost
        inited = 1;
        struct sigaction sa = {};
        sa.sa_handler = term;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM}) sigaction(sig, &sa, nullptr);
    }
    return !running;
}

int cpu_count(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : (int)n;
}

int cpu_set(const pthread_t *thread, int core) {
    if (core < 0) return 0;
    if (core >= cpu_count() || core >= CPU_SETSIZE) return EINVAL;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return pthread_setaffinity_np(thread ? *thread : pthread_self(), sizeof set, &set);
}

pid_t proc_get_ppid(pid_t pid) {
    std::string_view line = status_line(pid, "PPid:");
    return line.empty() ? 0 : (pid_t)strtol(line.data() + 5, nullptr, 10);
}

int proc_is_child(pid_t pid, pid_t ancestor) { return descends(pid, ancestor, proc_get_ppid) > 0; }

int proc_kill_children(pid_t ancestor) {
    if (ancestor <= 1 || ancestor == getpid()) return PROC_ERR_ANCESTOR;
    // Snapshot the parent links first: killing a parent re-parents its children to init
    // before the walk reaches them, and they would escape.
    std::unordered_map<pid_t, pid_t> parent;
    if (proc_walk([&](pid_t pid) {
            parent[pid] = proc_get_ppid(pid);
            return true;
        }) < 0)
        return -1;
    auto ppid_of = [&](pid_t pid) {
        auto it = parent.find(pid);
        return it == parent.end() ? 0 : it->second;
    };
    std::vector<std::pair<int, pid_t>> victims;  // depth below the ancestor, pid
    char buf[CMDLINE_MAX + 1];
    for (const auto &[pid, ppid] : parent)
        if (int depth = descends(pid, ancestor, ppid_of); depth && cmdline_text(pid, buf) > 0)
            victims.emplace_back(depth, pid);
    // Parents before their children: a shell whose child died first would go on by itself,
    // end and be reaped before its turn, or start its next command outside the snapshot.
    std::sort(victims.begin(), victims.end());
    int killed = 0;
    for (const auto &victim : victims) killed += kill(victim.second, SIGKILL) == 0;
    return killed;
}

pid_t proc_get_by_exe(const char *text) {
    pid_t found = 0;
    if (!text) return 0;
    int rc = proc_walk([&](pid_t pid) {
        // The whole line counts, "Name:" included.
        if (status_line(pid, "Name:").find(text) != std::string_view::npos) found = pid;
        return !found;
    });
    return rc < 0 ? -1 : found;
}

pid_t proc_get_pid_by_cmdline(const char *cmdline, pid_t ancestor) {
    pid_t pid;
    if (!cmdline) return -1;
    return match_cmdline(cmdline, ancestor, &pid, 1) == 1 ? pid : -1;
}

pid_t *proc_get_pids_by_cmdline(const char *cmdline, pid_t ancestor, int *count) {
    *count = 0;
    if (!cmdline) return nullptr;
    pid_t *pids = (pid_t *)malloc(PROC_MAX_PIDS * sizeof(pid_t));
    int n = match_cmdline(cmdline, ancestor, pids, PROC_MAX_PIDS);
    if (n < 0) {
        free(pids);
        return nullptr;
    }
    *count = n;
    return pids;
}

pid_t proc_get_pid(const char *exe, const char *name, int index, const char *expected) {
    pid_t found = -1;
    if (!exe) return -1;
    char buf[CMDLINE_MAX + 1];
    proc_walk([&](pid_t pid) {
        ssize_t n = proc_read(pid, "cmdline", buf, sizeof buf);
        if (n <= 0 || strcmp(buf, exe)) return true;
        if (!name && index < 1) {
            found = pid;
        } else {
            const char *v = proc_get_arg_value(buf, (size_t)n, name, index);
            if (v && (!expected || !strcmp(v, expected))) found = pid;
        }
        return found < 0;
    });
    return found;
}

const char *proc_get_arg_value(const char *args, size_t len, const char *name, int index) {
    if (!args || (!name && index < 0)) return nullptr;
    size_t name_len = name ? strlen(name) : 0;
    int i = 0;
    for (const char *p = args, *end = args + len; p < end; i++) {
        size_t n = strnlen(p, (size_t)(end - p));
        if (!name) {
            if (i == index) return p;
        } else if (n >= name_len && !memcmp(p, name, name_len)) {
            if (n == name_len) return p;
            if (p[name_len] == '=') return p + name_len + 1;
        }
        p += n + 1;
    }
    return nullptr;
}

int proc_running(const char *lock_path) {
    if (!lock_path) return 0;
    // Close-on-exec: a command started by this process must not keep the lock after it ends.
    int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;  // descriptor kept: held until exit
    int busy = errno == EWOULDBLOCK;
    close(fd);
    return busy;
}

double proc_cpu_time(pid_t pid) {
    // Own time from the clock: exact, no file to parse (and right under an emulator, which
    // answers /proc/self/stat with zeros).
    if (pid == 0) {
        timespec ts;
        return clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0 ? double(ts.tv_sec) + double(ts.tv_nsec) / 1e9 : 0;
    }
    char buf[512];
    if (proc_read(pid, "stat", buf, sizeof buf) <= 0) return 0;
    // The name in parentheses may itself hold blanks and ")": count fields after the last ")".
    const char *p = strrchr(buf, ')');
    unsigned long user, sys;
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &sys) != 2) return 0;
    long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? (double)(user + sys) / (double)hz : 0;
}

long proc_mem(pid_t pid) {
    std::string_view line = status_line(pid, "VmRSS:");
    return line.empty() ? 0 : strtol(line.data() + 6, nullptr, 10);
}
