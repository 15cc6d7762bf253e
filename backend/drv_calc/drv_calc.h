// drv_calc: the computed-variable driver. Every row of its variable file is one kind of
// variable: an expression over core variables (a counter adds its result to its value), a
// generator (rand, incr, decr, swap), a clock value, the ICMP echo time to a host, an
// aggregate that the outside "server" service computes, or a plain value clients write.
// Ownership: calc_var_t lives in the framework's per-variable area (drv_vars_data) from one
// load to the next and owns its compiled expression and its echo connection; the link index,
// the remote value table and the aggregate list are the program's, rebuilt at every load and
// freed by the free hook. Texts in calc_var_t and calc_aggregate_t point into the loaded
// variable file. Main thread only.
#pragma once

#include "base/index.h"
#include "base/jstr.h"
#include "base/times.h"
#include "base/vec.h"
#include "drv/drv.h"
#include "rpc/service.h"

#include <cstdint>

enum {
    DRV_CALC_ERROR_MIN_LIMIT = 4111,
    DRV_CALC_ERROR_MAX_LIMIT = 4112,
    DRV_CALC_ERROR_VAR_ERROR = 4113,  // registered only
    DRV_CALC_ERROR_CORE_OFFLINE = 4114,
    DRV_CALC_ERROR_SERVER_SIDE_ONLY = 4115,
};

enum { CALC_GEN_NONE = 0, CALC_GEN_RAND, CALC_GEN_INCR, CALC_GEN_DECR, CALC_GEN_SWAP };
enum {
    CALC_CLOCK_NONE = 0,
    CALC_CLOCK_TIMESTAMP,
    CALC_CLOCK_TIMESTAMPMS,
    CALC_CLOCK_MDAY,
    CALC_CLOCK_WDAY,
    CALC_CLOCK_MON,
    CALC_CLOCK_YEAR,
    CALC_CLOCK_HOUR,
    CALC_CLOCK_MIN,
    CALC_CLOCK_SEC,
    CALC_CLOCK_ZONE,
};

// Default periods (ms) of the kinds that get one when neither "period" nor "cron" is given.
enum { CALC_PERIOD_TIME_FUNC = 500, CALC_PERIOD_GEN = 1000, CALC_PERIOD_CLOCK = 10, CALC_PERIOD_PING = 10000 };
// Widths of the echo settings: a larger value is clamped, never wrapped.
enum { CALC_MAX_TIMEOUT = 65535, CALC_MAX_RETRIES = 31 };

struct calc_var_t {
    int64_t next_run;  // schedule state kept by drv_is_time
    const char *cron;
    int32_t period;  // ms
    uint32_t generator : 5;
    uint32_t clock : 5;
    uint32_t aggregate : 1;
    uint32_t retries : 5;
    uint32_t counter : 1;
    uint32_t time_func : 1;  // the expression calls a clock function and got the default period
    uint32_t expr_unrel : 2;
    uint32_t ping_noerror : 1;
    uint32_t echo_wait : 1;  // ping: the next attempt waits for the network layer's new socket
    uint32_t refreshed;      // update row that last refreshed it: two links to one row count once
    ns_conn_t *echo;         // ping variables only
    double initval;          // ping: echo attempts left in the current cycle
    float delta;             // ping: echo time-out in ms
    float min, max;
    drv_expr_t expr;
};

// A core variable some expression reads; time 0 = nothing received yet.
struct remote_value_t {
    int64_t time;
    double value;
    int16_t error;
    // A row came since the subscription: core sends every current value first, and a counter
    // must not add what did not change at the core.
    bool primed;
};

struct calc_aggregate_t {
    const char *name;
    int32_t index;
    const char *tag_filter, *function, *val_filter, *val_expr;
    const char *prefix;  // start of the name; none when the scope gives no prefix
    uint32_t prefix_len;
    const char *cron;
    int32_t unrel;
};

extern service_t *calc_core, *calc_server;
extern index_t varid_index;  // core index -> local index (int32), one entry per reference
extern index_t value_index;  // core index -> remote_value_t, one entry per referenced index
extern vec_t aggregates;     // calc_aggregate_t in table order
extern jstr_t temp_str;      // every outgoing request and subscription text

inline calc_var_t *calc_var(int index) { return static_cast<calc_var_t *>(drv_vars_data) + index; }
// A variable whose expression is a bare $N or $VN: its writes go to the core.
inline bool calc_forwards(const calc_var_t *cv) {
    int kind = drv_expr_kind(&cv->expr);
    return kind == DRV_EXPR_VAR || kind == DRV_EXPR_VALUE;
}
inline bool calc_linked(const calc_var_t *cv) {
    int kind = drv_expr_kind(&cv->expr);
    return kind != DRV_EXPR_NONE && kind != DRV_EXPR_INVALID;
}

// ---- Program set-up and loading (drv_calc.cpp) ----
void init_errors(void);
// The program's defaults, record sizes and every hook, as main installs them before drv_main.
void calc_setup(void);
void cb_drv_init(void);
void cb_drv_free(void);
void cb_drv_upload_var(int index, const json_tok_t *row);
void cb_drv_unload_var(int index);
// "node": up to and including the second "_"; "project": the first; 0 for no prefix.
uint32_t calc_prefix_len(const char *name, const char *scope);

// ---- Generators, clock values and echo (drv_calc_loop.cpp) ----
// Next generator value from v, the step d and the clamps; r is a rand() draw.
double calc_generate(int kind, double v, double d, double min, double max, int r);
// Clock value of kind at the instant (corrected wall time in ms) and its calendar record.
double calc_clock(int kind, int64_t now_ms, const time_date_t *date);
void cb_drv_loop(void);
void send_ping(calc_var_t *cv);
// The next attempt of the cycle: sent now, or by the loop once the connection has a socket.
void next_ping(calc_var_t *cv);
int cb_ping(ns_conn_t *c, int event, void *data, void *user_data);

// ---- Core link (drv_calc_link.cpp) ----
// Links every core index the variable's expression names (text: its "expr") to it.
void calc_link_var(int index, const char *text);
void cb_drv_after_upload(void);
void cb_drv_before_unload(void);
void cb_service_connected(service_t *s);
void cb_service_disconnected(service_t *s);
void resubscribe_core(void);
// One "update" message of the core: {"sn", "time", "changes": [[index, step, value, error?], ...]}.
void calc_apply_update(const json_tok_t *data);
// Evaluates and publishes a linked variable; a counter adds the result only when it is a
// change (added), else it takes its own value back.
void refresh_linked_var(int index, bool added);
// The link pass of the loop: renews a subscription the core closed.
void calc_link_loop(void);

// ---- Writes (drv_calc_set.cpp) ----
void cb_drv_set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len);
// Forgets the writes still waiting for the core's answer.
void calc_set_free(void);

// ---- Aggregates (drv_calc_aggr.cpp) ----
void calc_add_aggregate(const calc_aggregate_t *a);
// Writes the options of one aggregate subscription into js.
void calc_aggregate_options(jstr_t *js, const calc_aggregate_t *a);
void resubscribe_server(void);
void unsubscribe_server(void);
// {"error": code} or {"value": number} for the aggregate named by id.
void calc_apply_aggregate(const char *id, const json_tok_t *data);
void calc_aggr_loop(void);
