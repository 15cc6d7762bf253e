// trends: history of the core's variables, one file of 16-byte big-endian rows per variable.
// Changes from the core client (and the "write" method) are buffered per variable and appended
// by the write pass once per flush period (a query writes its variables' buffers first); the queries read the files; a cleaner on a worker
// thread keeps the directory within its space limits.
//
// Ownership: records live in corc_vars (one load to the next); their names are the core
// client's copies. Every access to a trend file, on any thread, happens under the named
// mutex (mtx) that bears the variable's name; the name map is read by the cleaner only under
// TREND_UPLOAD_LOCK, which the main thread holds for a whole reload. Everything else runs on the
// main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/vec.h"
#include "rpc/ns_rpc.h"

#define TREND_ROW_SIZE    16
#define TREND_UPLOAD_LOCK "UPLOAD"

enum {
    TREND_ERROR_ON_INTERVAL = 3020,  // only in the marker rows of sampled answers
    TREND_ERROR_VAR_NOT_FOUND = 3021,
    TREND_ERROR_ROLLBACK = 3022,      // "write": a row before the good last row of its file
    TREND_ERROR_HISTORY_LOST = 3023,  // an error row: the changes before the next row were lost
    TREND_ERROR_NOT_STORED = 3024,    // "write": the variable's file cannot be written now
    TREND_ERROR_NOT_READ = 3025,      // "read": a variable's file is there but cannot be read
};

// Record flags.
enum : uint8_t {
    TREND_F_QUEUED = 0x01,       // the record's index is in the change queue
    TREND_F_OPEN = 0x08,         // fd holds the file, kept open between passes
    TREND_F_GOOD_KNOWN = 0x10,   // good_time is the file's
    TREND_F_BEHIND = 0x20,       // changes were dropped as before the file's good last row, none written since
    TREND_F_BEHIND_SAID = 0x40,  // with TREND_F_BEHIND: its start was logged, so its end is too
};

struct trend_change_t {
    uint64_t time;  // ms since the Unix epoch
    double value;
    uint16_t error;
    uint8_t counter;  // 6 bits: error rows so far, filled when written
    // Came in the answer to a subscription (a replay or a current value): one that is not after
    // the file's last row is a row the file has already.
    bool known;
    // The write pass (event-loop tick) it arrived in: an error is replaced by a good value of
    // its own pass only, however long the change waited in the buffer.
    uint32_t pass;
};

// One row of the core client's table.
struct trend_var_t {
    const char *name;  // none: refused name, the row records nothing
    int32_t owner;     // the row whose record holds the file (another row of the same name)
    int fd;            // with TREND_F_OPEN: the file, kept open between passes
    uint8_t flags;
    uint32_t checked;         // trend_dir_changes() when the file was last checked; 0: never
    uint32_t sized;           // the size round when the file's size was last checked; 0: never
    vec_t pending;            // trend_change_t, arrival order
    trend_change_t last_row;  // time 0: not read yet
    uint64_t good_time;       // with TREND_F_GOOD_KNOWN: time of the file's last good row, 0: none
    uint64_t rows;            // exact after a check; later writes add theirs
    uint32_t dropped;         // with TREND_F_BEHIND: changes dropped so far
};

// An open trend file; queries read its rows by position, a window of rows at a time.
struct trend_file_t {
    int fd;
    uint64_t count;
    int error;  // errno of the first read that failed (the rows it should have read are zeros)
};

// Parameters (configuration keys).
extern const char *trend_param_dir;
extern int64_t trend_param_max_rows;
extern int64_t trend_param_max_answer_rows;  // rows of one answer of "read", "log" or "slice"
extern int64_t trend_param_max_answer_vars;  // variables (specs or names) of one such request
extern int64_t trend_param_min_free_space;   // MiB, 0: off
extern int64_t trend_param_max_trends_size;  // MiB, 0: off
extern const char *trend_param_cleanup_period;
extern int64_t trend_param_cleanup_buffer_size;
extern int64_t trend_param_flush_period;       // ms a change may wait in the buffer
extern int64_t trend_param_max_buffered_rows;  // changes buffered at most before files are written early
// ms between the size checks of a file (a cut by hand is noticed within it); 0: every write.
extern int64_t trend_size_check_period;
// Files kept open between passes at most (fewer when the descriptor limit is low), taken at
// trend_write_init.
extern uint32_t trend_kept_files_max;
// ms in which the backdated lines of 10 writes are said, the rest summed up in one line after it.
extern int64_t trend_backdated_period;
extern bool trend_param_log_push;
// The APP line of every file write that went in; failures are logged whatever it says.
extern bool trend_param_log_write;
extern bool trend_param_log_cln;

// ---- files (trend_file.cpp) ----
// 1 when the name can be a file name in the trend directory.
bool trend_name_ok(const char *name);
// A name's file is a regular file, or a symbolic link to one (history moved to another disk):
// reads and writes go to the file a link names. The opens return 0, or the error: an errno,
// FILE_ERR_TYPE for what is not a regular file (a FIFO, a directory), ENOLINK for a link whose
// file is missing; ENOENT only when the name is not there.
// Opens for reading.
int trend_open_read(trend_file_t *f, const char *name);
// Opens for appending (every write goes to the end, whatever size the file has meanwhile),
// created 0600 when missing (never through a link), with the checks of trend_attach_write;
// with rows, the count of a file the caller checked under the name since which the directory
// watch saw no name change: the file is trusted, its status not asked.
int trend_open_write(trend_file_t *f, const char *name, const uint64_t *rows);
// The text of an error of the opens.
const char *trend_strerror(int e);
// The checks of a file for writing on a descriptor: a regular file that still bears the name
// (none: any name), whole rows (a partial row is cut): 0, or errno (ESTALE once the file lost
// the name); the descriptor is not closed.
int trend_attach_write(trend_file_t *f, int fd, const char *name);
// Cuts the rows of zero bytes at the end of a file opened for writing (a power cut can leave a
// file grown but its last blocks never written), with an APP line; 0 or the errno.
int trend_cut_zero_tail(trend_file_t *f, const char *name);
// The descriptor's file still has a name and holds exactly rows rows (one fstat): an append
// then starts at a whole row.
bool trend_holds_rows(int fd, uint64_t rows);
void trend_close(trend_file_t *f);
// Main thread: takes in what happened to the trend directory's names since the last call and
// returns a count that moved if a name may have been removed or renamed (at every call when the
// directory cannot be watched, and with moved: a file replaced where no watch sees it, behind a
// link). A file checked at the same count is still the one checked.
uint32_t trend_dir_changes(bool moved);
// Makes the trend directory when it is missing: 0, or the errno of why it is not there.
int trend_dir_ready(void);
void trend_dir_close(void);
void trend_encode(uint8_t *out, const trend_change_t *c);
void trend_decode(const uint8_t *in, trend_change_t *c);
// Rows of a file opened for reading (index below count).
void trend_row(trend_file_t *f, uint64_t i, trend_change_t *c);
uint64_t trend_time(trend_file_t *f, uint64_t i);
// Reads row i with one pread (write path): 0 or -1.
int trend_read_row(const trend_file_t *f, uint64_t i, trend_change_t *c);
// The last row of lo..hi whose time is before t, lo when none is (rows in time order).
uint64_t trend_search(trend_file_t *f, uint64_t lo, uint64_t hi, uint64_t t);

// ---- write path (trend_write.cpp) ----
trend_var_t *trend_var(int32_t row);  // none outside the table or for a refused name
trend_var_t *trend_find(const char *name);
int32_t trend_row_of(const char *name);  // -1 when the name is not in the table
bool trend_has_vars(void);               // the map holds names; read under TREND_UPLOAD_LOCK off the main thread
bool trend_is_var(const char *name);
void trend_push_var_change(int32_t row, uint64_t time, double value, int32_t error);
// A change of the answer to a subscription (corc_initial): not written when the file has a row
// as late.
void trend_push_replayed(int32_t row, uint64_t time, double value, int32_t error);
// The core could not replay what came after since: every variable gets an error row
// TREND_ERROR_HISTORY_LOST at that time, so the gap is marked where it starts.
void trend_history_lost(uint64_t since);
// Whether a change can be stored now ("write"): 0 with *good_time the time of the last good row
// of the file (0: none), before which the write pass drops a change; else the error of the opens.
int trend_writable(trend_var_t *v, uint64_t *good_time);
// Writes the files whose oldest buffered change has waited flush_period (and the oldest others
// while more than max_buffered_rows are buffered): the event loop's pass.
void trend_write_out(void);
// Writes every buffered change (stop, reload).
void trend_write_all(void);
// Writes the buffered changes of a variable, for a query to find them in its file; the caller
// does not hold its mutex.
void trend_flush(const char *name);
void trend_write_init(void);
void trend_write_free(void);
// Core-client hooks.
void trend_before_unload(void);
void trend_unload_var(int32_t row);
void trend_upload_var(int32_t row, const json_tok_t *tok);
void trend_set_var(int32_t row, const char *name);  // the upload of one row with its name
void trend_after_upload(void);

// ---- queries (trend_query.cpp) ----
// Answers as compact JSON in a module buffer that the next query overwrites; none (2456) for
// malformed params and for a request over the answer bounds, with trend_query_refusal saying
// why when it can; trend_query_code is the refusal's code: 2456, or 3025 when "read" found a
// variable's file that cannot be opened or read (an empty answer would say "no history").
// trend_write returns 0 or the error code, and the refusal with 3022 (a row before the file's
// good last row, which the write pass would drop).
extern const char *trend_query_refusal;
extern int trend_query_code;
const char *trend_read(const json_tok_t *params, uint32_t number);
const char *trend_log(const json_tok_t *params);
const char *trend_slice(const json_tok_t *params);
int trend_write(const json_tok_t *params);
void trend_api_read(ns_rpc_request_t *req);
void trend_api_log(ns_rpc_request_t *req);
void trend_api_slice(ns_rpc_request_t *req);
void trend_api_write(ns_rpc_request_t *req);
void trend_query_init(void);
void trend_query_free(void);
// Gives back what the answer buffer grew to for one large answer; returns the bytes.
uint64_t trend_query_shrink(void);

// ---- cleaner (trend_clean.cpp) ----
void trend_clean_start(int32_t interval_us);
void trend_clean_stop(void);
// One run of the cleaner's schedule body: space check and the two passes; returns bytes freed.
uint64_t trend_clean_now(void);
// Hooks of the cleaner, for a test to act a full or a plain file system: the bytes free on the
// trend directory's file system (file_freespace by default), and the drop of a file's first len
// bytes in place (FALLOC_FL_COLLAPSE_RANGE by default): 0, or -1 with errno.
extern int64_t (*trend_on_free_space)(const char *dir);
extern int (*trend_on_drop)(int fd, int64_t len);
// Cut copies the cleaner put in place of trend files so far, counted before it lets go of the
// file's name: a kept descriptor of the write path would append to the file replaced.
extern std::atomic<uint32_t> trend_files_replaced;

// ---- logging (trend_log.cpp) ----
void trend_log_cln(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trend_log_push(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
