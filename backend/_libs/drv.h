// Driver framework: the variable table every driver program and the core publish, the
// change model that turns reported values into stamped changes, and the queue of
// changes that the next poll pass sends to the "update" subscribers.
// Ownership: the framework owns the table (drv_vars) and every variable's payload; a
// queued change holds its own copy of the payload, freed when the queue is cleared.
// Main thread only: nothing here takes a lock.
#pragma once

#include "drv_expr.h"

#include <cstdint>

// drv_var_t.flags
enum : uint8_t {
    DRV_VAR_READONLY = 0x01,
    DRV_VAR_BUFFER = 0x02,      // history mark (change-history build)
    DRV_VAR_ROUND_SHIFT = 2,    // bits 2-6: decimal digits; 24 or more compare exactly
    DRV_VAR_ROUND_MASK = 0x7C,
    DRV_VAR_CHANGED = 0x80,     // a change was stored and not yet queued
};

// drv_var_t.state
enum : uint8_t {
    DRV_STATE_SUBSCRIBE = 0x01,    // subscribe pending
    DRV_STATE_UNSUBSCRIBE = 0x02,  // unsubscribe pending
    DRV_STATE_DIRTY = 0x04,        // stored change not yet saved
    DRV_STATE_REQUESTED = 0x08,    // transient, while initial values are built
    DRV_STATE_SENT = 0x10,         // transient: sent from history
    DRV_STATE_HAS_VALUE = 0x20,
    DRV_STATE_NO_PERSIST = 0x40,   // never saved; its stored record is deleted
};

enum {
    DRV_ERROR_WAIT_DATA = 4000,
    DRV_ERROR_VAR_NOT_FOUND = 4001,
    DRV_ERROR_READONLY = 4002,
    DRV_ERROR_SIGNATURE = 4003,
    // 4004 DRV_ERROR_EXPRESSION comes with the expression engine
    DRV_ERROR_UNRELIABLE_VAR = 4005,
    DRV_ERROR_UPDATE_SUBSCRIPTION = 4006,
};

// One variable. payload_len sits in the gap after the small fields, so a record is 40
// bytes instead of 48: the table is scanned whole at every pass on devices with little
// memory.
struct drv_var_t {
    const char *name;       // points into the loaded file, or a heap copy when it starts with "_"
    uint8_t flags;
    uint8_t state;
    uint16_t subscribers;   // "update" subscriptions holding the variable
    uint32_t payload_len;   // bytes of payload without the NUL
    int64_t time : 48;      // corrected wall-clock ms of the last stored change; 0 = never
    int16_t error;          // 0 = good
    double value;
    char *payload;          // JSON object or array text, NUL-terminated; none when absent
};

static inline unsigned drv_var_round(const drv_var_t *v) {
    return (v->flags & DRV_VAR_ROUND_MASK) >> DRV_VAR_ROUND_SHIFT;
}

// One queued change; payload is the queue's own copy.
struct drv_change_t {
    uint32_t index;
    int64_t time;
    int16_t error;
    double value;
    char *payload;
    uint32_t payload_len;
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
// means now. The value functions return nonzero when the report was a change.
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
