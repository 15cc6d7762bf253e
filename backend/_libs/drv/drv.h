// Driver framework: the variable table every driver program and the core publish, the
// change model that turns reported values into stamped changes, and the queue of
// changes that the next poll pass sends to the "update" subscribers.
// Ownership: the framework owns the table (drv_vars) and every variable's payload; a
// queued change holds its own copy of the payload, freed when the queue is cleared.
// Main thread only: nothing here takes a lock.
#pragma once

#include "base/cfg.h"
#include "base/jkr.h"
#include "base/jstr.h"
#include "drv/drv_expr.h"
#include "rpc/ns_rpc.h"

#include <cstdint>

// drv_var_t.flags
enum : uint8_t {
    DRV_VAR_READONLY = 0x01,
    DRV_VAR_BUFFER = 0x02,    // history mark (change-history build)
    DRV_VAR_ROUND_SHIFT = 2,  // bits 2-6: decimal digits; 24 or more compare exactly
    DRV_VAR_ROUND_MASK = 0x7C,
    DRV_VAR_CHANGED = 0x80,  // a change was stored and not yet queued
};

// drv_var_t.state
enum : uint8_t {
    DRV_STATE_SUBSCRIBE = 0x01,    // subscribe pending
    DRV_STATE_UNSUBSCRIBE = 0x02,  // unsubscribe pending
    DRV_STATE_DIRTY = 0x04,        // stored change not yet saved
    DRV_STATE_REQUESTED = 0x08,    // transient, while initial values are built
    DRV_STATE_SENT = 0x10,         // transient: sent from history
    DRV_STATE_HAS_VALUE = 0x20,
    DRV_STATE_NO_PERSIST = 0x40,  // never saved; its stored record is deleted
};

enum {
    DRV_ERROR_WAIT_DATA = 4000,
    DRV_ERROR_VAR_NOT_FOUND = 4001,
    DRV_ERROR_READONLY = 4002,
    DRV_ERROR_SIGNATURE = 4003,
    // 4004 DRV_ERROR_EXPRESSION comes with the expression engine
    DRV_ERROR_UNRELIABLE_VAR = 4005,
    DRV_ERROR_UPDATE_SUBSCRIPTION = 4006,
    DRV_ERROR_NOT_FINITE = 4007,
};

// One variable. payload_len sits in the gap after the small fields, so a record is 40
// bytes instead of 48: the table is scanned whole at every pass on devices with little
// memory.
struct drv_var_t {
    const char *name;  // the table's copy
    uint8_t flags;
    uint8_t state;
    uint16_t subscribers;  // "update" subscriptions holding the variable
    uint32_t payload_len;  // bytes of payload without the NUL
    int64_t time : 48;     // corrected wall-clock ms of the last stored change; 0 = never
    int16_t error;         // 0 = good
    double value;
    char *payload;  // JSON object or array text, NUL-terminated; none when absent
};

static inline unsigned drv_var_round(const drv_var_t *v) {
    return (v->flags & DRV_VAR_ROUND_MASK) >> DRV_VAR_ROUND_SHIFT;
}

// One queued change; payload is the queue's own copy. Time and error share eight bytes as
// in drv_var_t: a record is 40 bytes instead of 56, and the queue and the history ring hold
// one for every variable of a busy table.
struct drv_change_t {
    uint32_t index;
    uint32_t payload_len;
    int64_t time : 48;
    int16_t error;
    double value;
    char *payload;
    uint64_t id;  // change-history id, 0 until the history assigns one
};

extern drv_var_t *drv_vars;
extern uint32_t drv_vars_count;

// Changes queued since the last poll pass; the storage is kept across passes.
extern drv_change_t *drv_changes;
extern uint32_t drv_changes_count;
extern uint32_t drv_changes_capacity;
extern uint64_t drv_stat_changes;  // records queued since start
extern uint64_t drv_need_save;     // variables that became dirty since the last save
extern int64_t drv_clk;            // monotonic ms, taken at the start of every poll pass

extern int drv_param_rand_period;  // random first phase and unaligned periods in drv_is_time

extern const double drv_pow10[24];  // 10^0 .. 10^23, the digits a variable can round to

// Hooks. drv_on_compare decides whether a report on a variable that has a time is a
// change (default: equal error and equal value at the variable's decimal digits means
// no change); it is never none.
extern int (*drv_on_compare)(int index, double value, int16_t error);
extern void (*drv_on_var_changed)(int index, int64_t time, double value, int16_t error);
extern void (*drv_on_var_pushed)(int index);
// Writer of the variable channel (" VAR") lines of changes; none while that channel is
// off, so a change costs no formatting then.
extern void (*drv_on_log_var)(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Registers the framework's error codes by name (once, at init).
void drv_init_errors(void);

// Change functions. An index outside the table does nothing and returns 0; a time of 0
// means now. The value functions return nonzero when the report was a change. A value that
// is not a finite number (NaN, an infinity) is no reading: the variable keeps its value and
// takes DRV_ERROR_NOT_FINITE, or the error reported with it when that is not 0.
int drv_change_value(int index, int64_t time, double value);
// An error 0 on a variable that never had a value is stored as DRV_ERROR_WAIT_DATA.
int drv_change_error(int index, int64_t time, int16_t error);
int drv_change_value_error(int index, int64_t time, double value, int16_t error);
// Replaces the payload by a copy of `length` bytes (0 = up to the NUL; none for no text).
// Marks nothing as changed: the payload travels with the next pushed change. Returns 1.
int drv_change_payload(int index, const char *payload, uint32_t length);
int drv_change_value_and_push(int index, int64_t time, double value);
int drv_change_error_and_push(int index, int64_t time, int16_t error);
int drv_change_value_error_and_push(int index, int64_t time, double value, int16_t error);
// Queues the variable's state when it holds a change not yet queued.
void drv_push_change(int index);
void drv_push_error_to_all_vars(int16_t error);
// Frees the payload copies still held by queued changes and empties the queue.
void drv_changes_clear(void);

// True when a variable polled every `period` ms (or on the cron schedule, when given)
// is due at drv_clk; the caller keeps *next, 0 at first.
bool drv_is_time(int64_t period, const char *cron, int64_t *next);

// ---- Variable table and variable file loading (drv_load.cpp) ----
// drv_load_vars reads the variable file {"signature", "keys": {"vars", "nodes"},
// "rows": {"vars", "nodes"}}: row i of "rows"/"vars" is variable i, row i of
// "rows"/"nodes" node i. The file's text and parse live only while the load runs: the
// names (a nameless row gets "_noname_%u") and the texts drv_get_param_str returns are
// copies owned by the table, valid until the load after the table's unload; row and cell
// tokens are valid only inside the load hooks.
// Columns are read through the getters below, which every reader calls unconditionally
// and in the same order on every row (see jkr.h). A load whose file cannot be read or
// parsed, or whose table is malformed, keeps the table that was loaded.

// A column read on the first variable row with its default as text (for "varinfo").
struct drv_param_t {
    char *name;
    char *def;  // none for a text column without default and for token columns
};

extern const char *drv_param_vars_file;    // path of the variable file; owned by the configuration
extern uint32_t drv_param_var_data_size;   // bytes of the driver's area per variable
extern uint32_t drv_param_node_data_size;  // bytes per node; 0 = nodes are not loaded
extern int drv_param_history;              // change-history build: read the "buffer" column

extern void *drv_vars_data;   // drv_vars_count * drv_param_var_data_size bytes, zero at load
extern void *drv_nodes_data;  // drv_nodes_count * drv_param_node_data_size bytes, zero at load
extern uint32_t drv_nodes_count;
extern char *drv_signature;  // copy of the file's "signature"; none when it had none
extern uint32_t drv_sn;      // raised by one at every load attempt, failed ones included
extern int drv_vars_loaded;
// The table readers; after a load they keep only their column maps (which column each
// getter call read).
extern jkr_t jkr_vars, jkr_nodes;
extern const json_tok_t *drv_keys_vars;  // while a load runs, else none
extern const json_tok_t *drv_rows_vars;
extern drv_param_t *drv_var_params;
extern uint32_t drv_var_params_count;

// Program hooks around loading and unloading.
extern void (*drv_on_upload_node)(int index, const json_tok_t *row);
extern void (*drv_on_upload_var)(int index, const json_tok_t *row);  // after the framework's columns
extern void (*drv_on_after_upload)(void);
extern void (*drv_on_before_unload)(void);
extern void (*drv_on_unload_var)(int index);
extern void (*drv_on_unload_node)(int index);
extern void (*drv_on_start)(void);  // once, after the first load attempt, parsed or not
// Connections to the update subscriptions, made by the JSON-RPC side. The data text is
// {"signature":"%s","nodes":%u,"vars":%u}. drv_on_unload: the table is about to go,
// drop its subscribers and send the "unload" event. drv_on_upload: a new table is in,
// restore the "update" subscriptions and send the "upload" event.
// drv_on_check_subscribes raises the pending subscribe and unsubscribe hooks.
extern void (*drv_on_unload)(const char *data);
extern void (*drv_on_upload)(const char *data);
extern void (*drv_on_check_subscribes)(void);
// Writer of the framework channel (" DRV") lines; none = silent.
extern void (*drv_on_log_drv)(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Column getters for the load hooks. The row picks the table ("rows"/"vars" or
// "rows"/"nodes"); any other token yields the default (none for drv_get_param_json).
int64_t drv_get_param_int(const json_tok_t *row, const char *name, int64_t def);
uint64_t drv_get_param_uint(const json_tok_t *row, const char *name, uint64_t def);
double drv_get_param_dbl(const json_tok_t *row, const char *name, double def);
// Strict getters: a cell that is present (not null) and is not of its type reads as the
// default and, when bad holds no column yet, is noted there for the row's one error line.
// num: a finite number (json_tok_num); whole: a whole number in [lo, hi] (json_tok_whole);
// flag: true, false or a whole number, nonzero being true.
struct drv_bad_cell_t {
    const char *column;  // none while every cell read well
    char text[96];       // "<cell> is not ...", the cell as JSON, cut at 40 bytes with "..."
};
double drv_get_param_num(const json_tok_t *row, const char *name, double def, drv_bad_cell_t *bad);
int64_t drv_get_param_whole(const json_tok_t *row, const char *name, int64_t def, int64_t lo, int64_t hi,
                            drv_bad_cell_t *bad);
bool drv_get_param_flag(const json_tok_t *row, const char *name, bool def, drv_bad_cell_t *bad);
const char *drv_get_param_str(const json_tok_t *row, const char *name, const char *def);
// As drv_get_param_str, but the text is the parse's own, valid only inside the load hooks:
// for texts a program only reads while loading (it compiles them), not worth a copy.
const char *drv_get_param_text(const json_tok_t *row, const char *name, const char *def);
const json_tok_t *drv_get_param_json(const json_tok_t *row, const char *name);

// Index of the named variable, -1 when there is no such name or no table; for
// duplicate names the later row wins.
int drv_index_by_name(const char *name);
drv_var_t *drv_var_by_name(const char *name);
// The variable's row as the loaded file holds it, parsed on its own (the caller frees it
// with json_free); none without a table or once the file changed since it was loaded.
json_tok_t *drv_var_row(int index);

// Loads (or reloads) drv_param_vars_file; the values of variables kept by name move
// into the new table, new ones take their stored record when values persist.
void drv_load_vars(void);
// Unloads the current table (nothing when none is loaded): saves values, runs the
// unload hooks and keeps the table as the source of the next load's old values.
void unload_vars(void);
// The file watch of the poll pass: at most once per 1000 ms of drv_clk, reloads when
// the file's size, modification time (full precision) or inode changed. 1 when it
// loaded.
int drv_check_vars_file(void);
// Frees the current and the old table, the file text and parse, the name index, the
// signature and the collected columns, and returns the loader to its start state.
void drv_free_vars(void);

// ---- Update subscriptions and change history (drv_update.cpp, drv_history.cpp) ----
// Every served "update" subscription carries a drv_update_sub_t (its handler data) with a
// bit set of the variable indexes it follows; each variable counts its subscriptions.
// The change history (history build: drv_param_history set, on only in the core) is a
// ring of recent changes with consecutive ids, replayed by "buffer_id" and kept across
// runs in "buffer.json" beside the executable.

extern uint32_t drv_param_chunk_size;       // "chunk_size": rows per "update" message; 0 = no limit
extern uint32_t drv_param_buffer_size;      // "buffer_size": history capacity; 0 = no history
extern int drv_default_param_check_client;  // reload handles only subscriptions of client connections
extern const char *drv_default_update_event;
extern const char *drv_default_upload_event;
extern const char *drv_default_unload_event;
extern uint64_t drv_buffer_id;  // id of the last change put into the history

// Variables that lost their last / gained their first subscriber; the arrays live only
// during the call.
extern void (*drv_on_unsubscribe)(const int *indexes, uint32_t count);
extern void (*drv_on_subscribe)(const int *indexes, uint32_t count);

// The program's own hold on a variable (counted like a subscription).
void drv_subscribe_var(int index);
void drv_unsubscribe_var(int index);
// Registers "update", "upload" and "unload" and connects the loader's upload, unload and
// subscribe-check hooks (init).
void drv_update_init(void);
// Poll pass: raises the pending subscribe/unsubscribe hooks.
void drv_check_subscribes(void);
// Poll pass with queued changes: history ids and ring, notification of every selected
// subscription, then the queue is cleared.
void drv_update_pass(void);
// Sends what subscriptions held back while their peers had not read enough, as far as the peers
// now keep up (every poll pass, and after each pass of changes).
void drv_update_send_held(void);
// The pass ahead of the tick once the queue holds "chunk_size" changes, from a program's
// receive path: a large table's changes then go out a message at a time instead of waiting
// for the tick in a queue the size of the table. None while "chunk_size" is 0 or a
// subscription keeps only the last change of each variable in a pass, which it would split.
void drv_update_pass_full(void);
// Closes every selected "update" subscription with the code and frees its record.
void drv_close_subscriptions(int code);
// History across runs; both do nothing without history or with buffer_size 0.
void drv_history_load(const char *path);
void drv_history_save(const char *path);
// Frees the history ring and its signature, and the records of the "update" subscriptions
// still open.
void drv_update_free(void);

// One row of an "update" message received from another service, its time step added up.
struct drv_update_row_t {
    int64_t index;
    int64_t time;
    double value;
    int16_t error;
    const json_tok_t *payload;  // none when the row has no fifth cell
};
// Calls row(ctx, r) for every row of {"time", "changes": [[index, step, value, error?,
// payload?], ...]} with at least three cells; shorter rows are skipped without touching the
// running time. Nothing happens without an array "changes" or with a "time" of 0.
// Rows a parse kept whole (json_flat_row) are read from their text: a connection that carries
// "update" notifications parses them faster with DRV_UPDATE_ROW_LEVEL as its flat_level.
void drv_read_update(const json_tok_t *data, void (*row)(void *ctx, const drv_update_row_t *r), void *ctx);
// The nesting level of the rows in a "subscription" notification of "update".
constexpr int16_t DRV_UPDATE_ROW_LEVEL = 5;

// ---- Texts to a driver this service reads (drv_peer.cpp) ----
// Each resets js and names this service's own table ("signature" when it has one, "sn").
// The "update" subscription's options {..., "as_index":1, "defined":1, "vars":[ : the caller
// adds the row numbers, then closes the array and the object with drv_peer_close_update.
void drv_peer_open_update(jstr_t *js);
void drv_peer_close_update(jstr_t *js);
// The params of a "set" of the driver's row var for this service's variable index; no
// "payload" member for none or an empty one.
void drv_peer_set(jstr_t *js, int index, int32_t var, double value, const char *payload, uint32_t payload_len);

// ---- Driver methods (drv_methods.cpp) ----
// "exist", "list", "status", "set", "info" and "varinfo" over the table.

// Takes over a "set" on a writable variable and must answer it exactly once, at once or
// later; the payload text lives only during the call.
extern void (*drv_on_set_var)(ns_rpc_request_t *req, int index, double value, const char *payload,
                              uint32_t payload_len);
// The framework's scratch JSON writer, shared by the methods and the notifications (each
// answer or message is complete before the next is built); set up by drv_methods_init.
extern jstr_t drv_temp_str;
void drv_methods_init(void);  // registers the six methods and sets up drv_temp_str
void drv_methods_free(void);
// Answers a set: true for code 0, else the code's error (with message, when given).
void drv_response_set_var(ns_rpc_request_t *req, int code);
// A number as "set" takes its value: a JSON number, or a text that is wholly one (the console
// sends every parameter as text), and finite; false for anything else.
bool drv_value_of(const json_tok_t *t, double *out);
// A whole number by the same rule ("7" and 7.0 too; 1.5, 1e999 and "1x" not) within lo..hi.
// lo and hi lie within +-(2^53 - 1), where doubles hold every whole number: a text naming one
// past them rounds onto a bound's far side and is refused, not read as its neighbour.
bool drv_whole_of(const json_tok_t *t, int64_t lo, int64_t hi, int64_t *out);
void drv_response_set_var_ex(ns_rpc_request_t *req, int code, const char *message);

// ---- Lifecycle (drv_main.cpp) ----
// A driver program's main sets the defaults and hooks below and returns drv_main(), which
// runs the service runtime with the framework's configuration, init, poll and stop steps.

extern const char *drv_default_param_title;
extern const char *drv_default_param_unix_socket;
extern int drv_default_param_tcp_port;
extern const char *drv_default_param_vars_file;
extern const char *drv_param_values_file;  // none: values are not persisted
extern int drv_default_param_check_file;
extern int drv_running;

extern void (*drv_on_config)(cfg_t *cfg);
extern void (*drv_on_conflog)(cfg_t *cfg);
extern void (*drv_on_init)(void);
extern void (*drv_on_ready)(void);
extern void (*drv_on_loop)(void);
extern void (*drv_on_stop)(void);
extern void (*drv_on_exit)(void);
extern void (*drv_on_free)(void);
// Once a second between passes: gives back the program's own buffers grown for one large
// message or table; returns the bytes given back.
extern uint64_t (*drv_on_shrink)(void);

extern uint8_t drv_param_log_app;  // the runtime's application and API logging, copied at init
extern uint8_t drv_param_log_api;

int drv_main(void);
// The same steps for a host that drives the framework itself: a poll pass; init then
// start; stop then free; the "set", "update" subscribe and unsubscribe handlers; the
// variable file path.
void drv_ex_routine(void);
void drv_ex_start(void);
void drv_ex_stop(void);
void drv_ex_api_set(ns_rpc_request_t *req);
void drv_ex_api_subscribe_update(ns_rpc_subscription_t *s);
void drv_ex_api_unsubscribe_update(ns_rpc_subscription_t *s);
void drv_ex_set_param_vars_file(const char *path);
// " APP" and " VAR" channel lines.
void drv_log_app(uint32_t number, const char *format, ...) __attribute__((format(printf, 2, 3)));
void drv_log_var(const char *format, ...) __attribute__((format(printf, 1, 2)));
