// Change model: comparison at the variable's decimal digits, stamping, the change
// queue and the polling due test.
#include "drv/drv.h"
#include "drv/drv_internal.h"

#include "base/err.h"
#include "base/times.h"
#include "drv/cron.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

static_assert(sizeof(drv_var_t) == 40, "the variable record is scanned whole at every pass");

drv_var_t *drv_vars = nullptr;
uint32_t drv_vars_count = 0;

drv_change_t *drv_changes = nullptr;
uint32_t drv_changes_count = 0;
uint32_t drv_changes_capacity = 0;
uint64_t drv_stat_changes = 0;
uint64_t drv_need_save = 0;
int64_t drv_clk = 0;

int drv_param_rand_period = 0;

const double drv_pow10[24] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23};

namespace {

uint32_t changes_peak = 0;  // the most changes the queue held at a clear since the shrink step

// What the comparison of two values at their decimals found without rounding.
enum { CMP_SAME, CMP_DIFFERENT, CMP_ROUND };

// Values equal at `round` decimals (halves away from zero). Rounding stays in doubles:
// a huge value or NaN never goes through an integer conversion. A product that
// overflows compares the values themselves, and NaN never equals anything, so a NaN
// report is always a change. Products that are both whole, as integral readings give, need
// no rounding; others come back as CMP_ROUND.
[[gnu::always_inline]] inline int compare_at_digits(double a, double b, unsigned round) {
    if (round < 24) {
        double sa = a * drv_pow10[round], sb = b * drv_pow10[round];
        if (std::fabs(sa) < 0x1p62 && std::fabs(sb) < 0x1p62) {
            int64_t ia = int64_t(sa), ib = int64_t(sb);
            if (double(ia) == sa && double(ib) == sb) return ia == ib ? CMP_SAME : CMP_DIFFERENT;
        }
        if (std::isfinite(sa) && std::isfinite(sb)) return CMP_ROUND;
    }
    return a == b ? CMP_SAME : CMP_DIFFERENT;
}

inline bool same_at_digits(double a, double b, unsigned round) {
    int c = compare_at_digits(a, b, round);
    return c == CMP_ROUND ? std::round(a * drv_pow10[round]) == std::round(b * drv_pow10[round]) : c == CMP_SAME;
}

// Most reports of a polled variable repeat its value exactly: those skip the rounding.
[[gnu::always_inline]] inline bool differs(const drv_var_t *v, double value, int16_t error) {
    if (v->error != error) return true;
    return v->value != value && !same_at_digits(v->value, value, drv_var_round(v));
}

int cb_compare(int index, double value, int16_t error) { return differs(&drv_vars[index], value, error); }

// The report is a change: the variable's first value, or one that differs to its hook.
[[gnu::always_inline]] inline bool is_change(int index, const drv_var_t *v, double value, int16_t error) {
    if (v->time == 0) return true;
    return drv_on_compare == cb_compare ? differs(v, value, error) : drv_on_compare(index, value, error);
}

// The state of a variable whose stored value changed: marked for the values file, counted once.
[[gnu::always_inline]] inline uint8_t dirtied(uint8_t state) {
    if (!(state & (DRV_STATE_DIRTY | DRV_STATE_NO_PERSIST))) {
        state |= DRV_STATE_DIRTY;
        drv_need_save++;
    }
    return state;
}

void store(drv_var_t *v, int64_t time, double value, int16_t error) {
    v->value = value;
    v->time = time;
    v->error = error;
    v->state = dirtied(v->state);
}

// The next record of the queue, which has room for it, holding a change without payload.
[[gnu::always_inline]] inline drv_change_t *append_change(int index, int64_t time, double value, int16_t error) {
    drv_change_t *c = &drv_changes[drv_changes_count++];
    c->index = uint32_t(index);
    c->time = time;
    c->error = error;
    c->value = value;
    c->payload = nullptr;
    c->payload_len = 0;
    c->id = 0;
    drv_stat_changes++;
    return c;
}

bool in_table(int index) { return index >= 0 && uint32_t(index) < drv_vars_count; }

// Stores a report when it is a change; 1 when stored.
int change(int index, int64_t time, double value, int16_t error) {
    drv_var_t *v = &drv_vars[index];
    if (time == 0) time = time_ms();
    if (!is_change(index, v, value, error)) return 0;
    v->flags |= DRV_VAR_CHANGED;
    if (drv_on_var_changed) drv_on_var_changed(index, time, value, error);
    store(v, time, value, error);
    return 1;
}

int64_t random_below(int64_t n) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return int64_t(gen() % uint64_t(n));
}

// Payload copies in the queue: a pass of plain values empties it without a walk.
uint32_t queued_payloads = 0;

inline void queue_change(int index, drv_var_t *v, int64_t time, double value, int16_t error);

// Queues a change just stored from the values stored rather than from the variable: its time
// and error were written as two stores into one word, and reading the word back at once stalls.
int push_stored(int index, int changed, int64_t time, double value, int16_t error) {
    drv_var_t *v = &drv_vars[index];
    if (changed && (v->flags & DRV_VAR_CHANGED)) queue_change(index, v, time, value, error);
    return changed;
}

// A polled driver reports every variable each pass: without a hook that must see the change
// between storing and queueing, it is stored and queued in one go, inside the caller. time is set.
[[gnu::always_inline]] inline int store_and_queue(int index, int64_t time, double value, int16_t error) {
    if (!in_table(index)) return 0;
    drv_var_t *v = &drv_vars[index];
    v->state |= DRV_STATE_HAS_VALUE;
    if (!is_change(index, v, value, error)) return 0;
    store(v, time, value, error);
    queue_change(index, v, time, value, error);
    return 1;
}

int64_t add_sat(int64_t a, int64_t b) {
    int64_t r;
    return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

}  // namespace

int (*drv_on_compare)(int index, double value, int16_t error) = cb_compare;
void (*drv_on_var_changed)(int index, int64_t time, double value, int16_t error) = nullptr;
void (*drv_on_var_pushed)(int index) = nullptr;
void (*drv_on_log_var)(const char *format, ...) = nullptr;

void drv_init_errors(void) {
    ERRREG(DRV_ERROR_WAIT_DATA);
    ERRREG(DRV_ERROR_VAR_NOT_FOUND);
    ERRREG(DRV_ERROR_READONLY);
    ERRREG(DRV_ERROR_SIGNATURE);
    ERRREG(DRV_ERROR_EXPRESSION);
    ERRREG(DRV_ERROR_UNRELIABLE_VAR);
    ERRREG(DRV_ERROR_UPDATE_SUBSCRIPTION);
    ERRREG(DRV_ERROR_NOT_FINITE);
}

int drv_change_value(int index, int64_t time, double value) {
    if (!in_table(index)) return 0;
    if (!std::isfinite(value)) return drv_change_value_error(index, time, value, 0);
    drv_var_t *v = &drv_vars[index];
    v->state |= DRV_STATE_HAS_VALUE;
    if (!change(index, time, value, 0)) return 0;
    if (drv_on_log_var) drv_on_log_var("%s = %.*g", v->name, 16, value);
    return 1;
}

int drv_change_error(int index, int64_t time, int16_t error) {
    if (!in_table(index)) return 0;
    drv_var_t *v = &drv_vars[index];
    // "good" without a value yet would publish the placeholder 0 as a reading
    if (error == 0 && !(v->state & DRV_STATE_HAS_VALUE)) error = DRV_ERROR_WAIT_DATA;
    if (!change(index, time, v->value, error)) return 0;
    if (drv_on_log_var) drv_on_log_var("%s = [%u] %s", v->name, unsigned(error), errok(error, nullptr));
    return 1;
}

// Every value function brings a value that is not a finite number here. Published, it would be
// written to every subscriber as a good 0 (JSON has no NaN): it is stored as an error over the
// value kept, which leaves a counter's sum intact and makes a repeated report no change.
int drv_change_value_error(int index, int64_t time, double value, int16_t error) {
    if (!in_table(index)) return 0;
    drv_var_t *v = &drv_vars[index];
    double reported = value;  // the log shows what the driver reported
    if (std::isfinite(value)) {
        v->state |= DRV_STATE_HAS_VALUE;
    } else {
        value = v->value;
        if (error == 0) error = DRV_ERROR_NOT_FINITE;
    }
    if (!change(index, time, value, error)) return 0;
    if (drv_on_log_var) drv_on_log_var("%s = %.*g, %s", v->name, 16, reported, errok(error, nullptr));
    return 1;
}

int drv_change_payload(int index, const char *payload, uint32_t length) {
    if (!in_table(index)) return 0;
    drv_var_t *v = &drv_vars[index];
    bool had = v->payload != nullptr;
    if (!payload) {
        free(v->payload);
        v->payload = nullptr;
        v->payload_len = 0;
    } else {
        if (length == 0) length = uint32_t(strlen(payload));
        v->payload = static_cast<char *>(realloc(v->payload, size_t(length) + 1));
        memcpy(v->payload, payload, length);
        v->payload[length] = '\0';
        v->payload_len = length;
    }
    if (drv_on_log_var && (payload || had)) drv_on_log_var("%s = PLD %dB", v->name, int(v->payload_len));
    return 1;
}

namespace {

// The paths of a pushed report other than the polled one below, out of line: the polled path
// then runs without a stack frame of its own.
[[gnu::noinline]] int push_value_slow(int index, int64_t time, double value) {
    if (time == 0) time = time_ms();
    if (!drv_on_var_changed && !drv_on_log_var) return store_and_queue(index, time, value, 0);
    return push_stored(index, drv_change_value(index, time, value), time, value, 0);
}

[[gnu::noinline]] int push_value_error_slow(int index, int64_t time, double value, int16_t error) {
    if (time == 0) time = time_ms();
    if (!drv_on_var_changed && !drv_on_log_var) return store_and_queue(index, time, value, error);
    return push_stored(index, drv_change_value_error(index, time, value, error), time, value, error);
}

// A value that is not a finite number: stored as an error by the base function, queued as stored.
[[gnu::noinline]] int push_not_finite(int index, int64_t time, double value, int16_t error) {
    int changed = drv_change_value_error(index, time, value, error);
    if (changed) drv_push_change(index);
    return changed;
}

// A change with a payload to copy, a hook to call or a full queue.
[[gnu::noinline]] int store_and_queue_slow(int index, drv_var_t *v, int64_t time, double value, int16_t error) {
    store(v, time, value, error);
    queue_change(index, v, time, value, error);
    return 1;
}

// A report whose value differs from the stored one only past a rounding.
[[gnu::noinline]] int push_rounded_slow(int index, drv_var_t *v, int64_t time, double value, int16_t error) {
    if (same_at_digits(v->value, value, drv_var_round(v))) return 0;
    return store_and_queue_slow(index, v, time, value, error);
}

// The report of a polled variable with a time, no hook in the way but the comparison and no
// payload: compared, stored and queued here; a value that is not a finite number goes to
// push_not_finite, anything else to slow(). The result is store_and_queue's.
template <class Slow>
[[gnu::always_inline]] inline int push_polled(int index, int64_t time, double value, int16_t error, Slow slow) {
    if (!std::isfinite(value)) return push_not_finite(index, time, value, error);
    // One compare for the table's bounds: a negative index is a large unsigned one.
    if (time == 0 || drv_on_var_changed || drv_on_log_var || uint32_t(index) >= drv_vars_count) return slow();
    drv_var_t *v = &drv_vars[index];
    // The state byte is written once: a byte stored and read back at once waits for the store.
    uint8_t state = v->state | DRV_STATE_HAS_VALUE;
    if (drv_on_compare != cb_compare) {
        // A program's own comparison (the core's dead band) sees the state as stored.
        if (v->time != 0) {
            v->state = state;
            if (!drv_on_compare(index, value, error)) return 0;
        }
    } else if (v->time != 0 && v->error == error) {
        int c = v->value == value ? CMP_SAME : compare_at_digits(v->value, value, drv_var_round(v));
        if (c != CMP_DIFFERENT) {
            v->state = state;
            return c == CMP_SAME ? 0 : push_rounded_slow(index, v, time, value, error);
        }
    }
    if (v->payload || drv_on_var_pushed || drv_changes_count == drv_changes_capacity) {
        v->state = state;
        return store_and_queue_slow(index, v, time, value, error);
    }
    v->value = value;
    v->time = time;
    v->error = error;
    v->state = dirtied(state);
    v->flags &= uint8_t(~DRV_VAR_CHANGED);
    append_change(index, time, value, error);
    return 1;
}

}  // namespace

int drv_change_value_and_push(int index, int64_t time, double value) {
    return push_polled(index, time, value, 0, [=] { return push_value_slow(index, time, value); });
}

int drv_change_error_and_push(int index, int64_t time, int16_t error) {
    int changed = drv_change_error(index, time, error);
    if (changed) drv_push_change(index);
    return changed;
}

int drv_change_value_error_and_push(int index, int64_t time, double value, int16_t error) {
    return push_polled(index, time, value, error, [=] { return push_value_error_slow(index, time, value, error); });
}

void drv_push_change(int index) {
    if (!in_table(index)) return;
    drv_var_t *v = &drv_vars[index];
    if (v->flags & DRV_VAR_CHANGED) queue_change(index, v, v->time, v->value, v->error);
}

namespace {

// Appends the record of a stored change to the queue.
inline void queue_change(int index, drv_var_t *v, int64_t time, double value, int16_t error) {
    v->flags &= uint8_t(~DRV_VAR_CHANGED);
    if (drv_changes_count == drv_changes_capacity) {
        // A pass mostly queues each variable once: room for the whole table comes before doubling.
        drv_changes_capacity = 2 * (drv_changes_count + 1);
        if (drv_changes_count < drv_vars_count && drv_changes_capacity > drv_vars_count)
            drv_changes_capacity = drv_vars_count;
        drv_changes = static_cast<drv_change_t *>(realloc(drv_changes, drv_changes_capacity * sizeof(drv_change_t)));
    }
    drv_change_t *c = append_change(index, time, value, error);
    if (v->payload && v->payload_len) {
        queued_payloads++;
        c->payload = static_cast<char *>(malloc(size_t(v->payload_len) + 1));
        memcpy(c->payload, v->payload, v->payload_len);
        c->payload[v->payload_len] = '\0';
        c->payload_len = v->payload_len;
    }
    if (drv_on_var_pushed) drv_on_var_pushed(index);
}

}  // namespace

// One time stamp for the whole table: a clock read per variable cost more than the change.
void drv_push_error_to_all_vars(int16_t error) {
    int64_t now = time_ms();
    for (uint32_t i = 0; i < drv_vars_count; i++) drv_change_error_and_push(int(i), now, error);
}

void drv_changes_clear(void) {
    if (queued_payloads)
        for (uint32_t i = 0; i < drv_changes_count; i++) free(drv_changes[i].payload);
    queued_payloads = 0;
    changes_peak = std::max(changes_peak, drv_changes_count);
    drv_changes_count = 0;
}

uint64_t drv_changes_shrink(void) {
    // A queue grown for more shrinks even while changes wait in it: a driver whose variables
    // change every tick would otherwise never be seen empty here.
    uint64_t keep = std::max<uint64_t>(2ull * changes_peak + 16, drv_changes_count);
    changes_peak = drv_changes_count;
    if (drv_changes_capacity <= keep) return 0;
    if (!drv_changes_count) {
        free(drv_changes);
        drv_changes = nullptr;
        keep = 0;
    } else if (void *p = realloc(drv_changes, keep * sizeof(drv_change_t))) {
        drv_changes = static_cast<drv_change_t *>(p);
    } else {
        return 0;
    }
    uint64_t bytes = (drv_changes_capacity - keep) * sizeof(drv_change_t);
    drv_changes_capacity = uint32_t(keep);
    return bytes;
}

bool drv_is_time(int64_t period, const char *cron, int64_t *next) {
    // signed and unsigned variants of one type may alias
    if (cron) return cron_check_period(cron, reinterpret_cast<uint64_t *>(next));
    if (period <= 0) return false;
    int64_t now = drv_clk;
    if (drv_param_rand_period && *next == 0) *next = now + random_below(period);
    if (now < *next) return false;
    if (drv_param_rand_period) {
        *next = add_sat(*next, period);
        if (now >= *next) *next = add_sat(add_sat(now, period), random_below(period));  // missed more than a period
    } else {
        *next = add_sat((now / period) * period, period);  // next multiple of the period
    }
    return true;
}
