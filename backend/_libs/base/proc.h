// Process, CPU and signal helpers.
// proc_*: questions about other processes answered from "/proc" (find by name or
//   command line, parent links, killing a process's descendants, CPU time, memory).
//   No state is kept; proc_get_pids_by_cmdline returns a heap array the caller frees,
//   proc_get_arg_value returns a pointer into the caller's bytes.
// cpu_*: pinning a thread to one core.
// sigterm: SIGINT, SIGQUIT and SIGTERM turned into a flag that main loops poll.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

// 0 while no termination signal arrived, 1 from then on; the first call installs the handler.
int sigterm(void);

// Processors online, at least 1.
int cpu_count(void);
// Pins the thread (none = the calling one) to the single core; 0 also for a negative core
// (nothing changed), 22 when the core is not below cpu_count(), else the affinity error.
int cpu_set(const pthread_t *thread, int core);

#define PROC_MAX_PIDS     32
// proc_kill_children refuses to walk from these ancestors: 0, 1, negatives and itself.
#define PROC_ERR_ANCESTOR (-2)

pid_t proc_get_ppid(pid_t pid);                // 0 when unreadable
int proc_is_child(pid_t pid, pid_t ancestor);  // 1 when ancestor is above pid
// SIGKILL to every descendant with a command line; count killed, -1 no "/proc",
// PROC_ERR_ANCESTOR for a refused ancestor.
int proc_kill_children(pid_t ancestor);
pid_t proc_get_by_exe(const char *text);  // "Name:" line contains text; 0 none, -1 no "/proc"
// Command line as text (NULs as blanks) equal to cmdline, below ancestor when non-zero; -1 none.
pid_t proc_get_pid_by_cmdline(const char *cmdline, pid_t ancestor);
// Up to PROC_MAX_PIDS such pids (heap, caller frees); none when "/proc" cannot be opened.
pid_t *proc_get_pids_by_cmdline(const char *cmdline, pid_t ancestor, int *count);
// First pid whose argv[0] is exe and whose argument (by name or index) exists or equals
// expected; without name and with index < 1 any process of that exe; -1 none.
pid_t proc_get_pid(const char *exe, const char *name, int index, const char *expected);
// In NUL-separated arguments: with a name the text after "name=" (or the argument equal to
// name), else the argument at index; none when not found.
const char *proc_get_arg_value(const char *args, size_t len, const char *name, int index);
// Takes an exclusive lock on the file (kept until exit); 1 when another process holds it.
int proc_running(const char *lock_path);
double proc_cpu_time(pid_t pid);  // seconds; pid 0 = own process; 0 unreadable
long proc_mem(pid_t pid);         // VmRSS in kB; pid 0 = own process; 0 absent
