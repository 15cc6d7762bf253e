// Command execution: each shell command runs on a detached worker thread of its own, which
// starts "/bin/sh -c <command>" in a process group of its own, reads everything it writes to
// standard output and standard error, and reaps it. The main thread collects finished
// commands in cmdexec_routine and calls their callbacks there, and kills the process group of
// a command whose deadline passed; the worker then stops reading at once, even when a process
// that left the group still holds the output open.
// Threads: a worker writes only its own record (output, length, pid, wake, error while still
// 0) and publishes it by setting the complete flag and then raising the completion count, both
// with release order; the main thread alone calls callbacks, changes the table and frees
// records.
// Ownership: the module copies the command and owns the output; both live until the callback
// returns.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

// Errors beside a command's own exit code (128 + n for a command killed by signal n).
#define CMDEXEC_ERR_TIMEOUT    110  // deadline passed, reset or freed
#define CMDEXEC_ERR_NO_COMMAND (-1)

#define CMDEXEC_OUTPUT_MAX (1 << 20)  // bytes kept; the rest is read and dropped

// Output is none when nothing was read (and for a command still running at a reset).
typedef void (*cmdexec_cb_t)(const char *command, int error, const char *output, int length, void *argument);

enum : uint8_t {
    CMDEXEC_COMPLETE = 0x01,   // set by the worker as its last step
    CMDEXEC_TRUNCATED = 0x02,  // output went past CMDEXEC_OUTPUT_MAX
};

struct cmdexec_t {
    char *command;
    void *argument;
    char *output;
    int length;
    std::atomic<int> error;  // the main thread writes 110 before killing; the worker only while 0
    cmdexec_cb_t callback;
    std::atomic<uint8_t> flags;
    int64_t deadline;  // monotonic ms (time_clock); 0 = none or already killed
    pid_t pid;         // 0 until started and again once the worker reaps it; under the kill lock
    int wake;          // the worker's eventfd a kill raises while pid is set; under the kill lock
};

// Called on the main thread with every command whose output was cut.
extern void (*cmdexec_on_truncated)(const char *command);

void cmdexec_init(void);
// Starts the command with a time-out in ms (0 or less = none); the callback is called exactly
// once on the main thread. 0, or the error of starting the thread (then nothing is called).
int cmdexec_run(const char *command, int timeout, cmdexec_cb_t callback, void *argument);
// Every loop pass: callbacks of finished commands, kills of overdue ones.
void cmdexec_routine(void);
// Calls every pending callback now with 110 and kills what still runs; the records are
// collected by a later routine once their workers finish.
void cmdexec_reset(void);
// Kills what still runs, waits for the workers, calls every pending callback (110 for the
// killed ones) and frees the table.
void cmdexec_free(void);
// Commands not yet collected.
uint32_t cmdexec_count(void);
