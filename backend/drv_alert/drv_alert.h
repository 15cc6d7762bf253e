// drv_alert: the alarm driver. Every variable is an alarm evaluated over core variables
// (signal, setpoint, deviation, dead band and delay expressions), a mirrored alarm that
// copies an alarm published by another alarm service through the core, or a summary of
// the alarms of its node. An alarm publishes its state as a bit mask (1 << class when
// active, +32 unacknowledged, +64 shelved) with its details as a JSON payload; clients
// acknowledge and shelve it through "set" (257..260).
// Ownership: alert_var_t and alert_node_t live in the framework's per-variable and per-node
// areas from one load to the next; the texts, expressions, tags and summary records they
// point to are freed by the unload hooks. The remote values, link index and the lists are
// rebuilt after every load. Main thread only.
#pragma once

#include "base/vec.h"
#include "drv/drv.h"
#include "rpc/service.h"

#include <cstdint>

enum {
    DRV_ALERT_ERROR_VAR_ERROR = 4140,
    DRV_ALERT_ERROR_CORE_OFFLINE = 4141,
    DRV_ALERT_ERROR_ALREADY_ACK = 4142,
    DRV_ALERT_ERROR_ALREADY_UNACK = 4143,
    DRV_ALERT_ERROR_ACK_NOT_REQUIRED = 4144,
    DRV_ALERT_ERROR_SHELVED = 4145,
    DRV_ALERT_ERROR_ALREADY_SHELVED = 4146,
    DRV_ALERT_ERROR_ALREADY_UNSHELVED = 4147,
    DRV_ALERT_ERROR_VALUE = 4148,
    DRV_ALERT_ERROR_TAG_FILTER = 4149,
    DRV_ALERT_ERROR_TEXT_TOO_LONG = 4150,
};

// Commands, the value of a "set".
enum { ALERT_CMD_ACK = 257, ALERT_CMD_UNACK = 258, ALERT_CMD_SHELVE = 259, ALERT_CMD_UNSHELVE = 260 };
// Bytes of a command's user or address: the alarm keeps them, and every publication of its
// payload carries them.
enum { ALERT_TEXT_MAX = 255 };

// Published value bits.
enum : uint32_t { ALERT_VALUE_ACTIVE_MASK = 31, ALERT_VALUE_UNACK = 32, ALERT_VALUE_SHELVED = 64 };

// alert_var_t.state: bits 3-6 hold the last action.
enum : uint8_t {
    ALERT_ACTIVE = 0x01,
    ALERT_UNACK = 0x02,
    ALERT_SHELVED = 0x04,
    ALERT_ACTION_SHIFT = 3,
    ALERT_ACTION_MASK = 0x78,
    ALERT_ON = 0x80,  // the condition was found true: activation pending or done
};

enum {
    ALERT_AC_INIT = 0,
    ALERT_AC_ACTIVATE = 1,
    ALERT_AC_NORMALIZE = 2,
    ALERT_AC_ACK = 3,
    ALERT_AC_UNACK = 4,
    ALERT_AC_SHELVE = 5,
    ALERT_AC_UNSHELVE = 6,
};

enum {
    ALERT_COND_Z = 0,
    ALERT_COND_NZ,
    ALERT_COND_EQ,
    ALERT_COND_NE,
    ALERT_COND_GT,
    ALERT_COND_LT,
    ALERT_COND_GE,
    ALERT_COND_LE,
    ALERT_COND_DEV,
    ALERT_COND_ROC,
};

enum { ALERT_ROC_BOTH = 0, ALERT_ROC_FALL = 1, ALERT_ROC_RISE = 2 };

// The five expressions of a local alarm, in evaluation order.
enum { ALERT_SV = 0, ALERT_SP, ALERT_DV, ALERT_DB, ALERT_DL, ALERT_EXPRS };

enum : uint8_t { ALERT_TYPE_ALARM = 0, ALERT_TYPE_SUMMARY = 1 };

// alert_summary_t.flags
enum : uint8_t {
    ALERT_SUM_DIRTY = 0x01,
    ALERT_SUM_CLASSES = 0x02,    // the class filter is on
    ALERT_SUM_CLASS_SHIFT = 2,   // bits 2-6: admitted classes 0 (info) .. 4 (alarm)
    ALERT_SUM_TAG_ERROR = 0x80,  // the tag filter did not compile
};

struct alert_tags_t {
    const char *tags;  // comma-separated, points into the loaded file
    vec_t summaries;   // int32 indexes of the summaries the alarm belongs to
};

struct alert_summary_t {
    vec_t members;  // int32 alarm indexes
    uint8_t flags;
    const char *filter;        // "summary_filter_tags", points into the loaded file
    struct expr_tree_t *tree;  // compiled tag filter; none without one
    expr_var_list_t ids;       // its tag names
};

// What few alarms use, out of the alarm's record: the schedule, the users of the last
// actions, the shelve, the rate of change and the mirrored alarm's action time. Made at load
// for a scheduled or rate-of-change alarm, else at the first value that is not empty or zero;
// an alarm without one reads zeros.
struct alert_more_t {
    const char *cron;  // points into the loaded file
    int64_t next_run;  // drv_is_time state
    char *us, *ip, *au, *su;
    int64_t st;   // wall s the shelve ends; 0 = no timed shelve
    int64_t rtm;  // action time of the mirrored alarm
    int64_t rt;   // wall ms of the last rate-of-change sample; 0 = none yet
    float rv;     // signal at the last rate-of-change sample
    float rc, rp;
    int32_t sh;          // shelve period, s; 0 = until the next activation
    int32_t roc_period;  // ms, of a rate-of-change alarm
    int32_t period;      // ms
    uint8_t rac : 4;     // last action of the mirrored alarm
    uint8_t roc_dir : 2;
    uint8_t time_func : 1;  // an expression calls a clock function and the default period applies
};

// 80 bytes: the times share their eight bytes with the small fields (48 bits of milliseconds
// reach beyond the year 6000), and what few alarms use is in alert_more_t.
struct alert_var_t {
    double result[ALERT_EXPRS];
    int64_t tm : 48;  // wall ms of the last action
    uint8_t state;
    uint8_t condition : 4;
    uint8_t acknowledge : 1;
    uint8_t cls : 3;
    int64_t act_start : 48;  // monotonic ms the delay started; 0 = none running
    uint8_t priority : 7;
    uint8_t evaluated : 1;  // evaluated once without error: gates the rate of change
    uint8_t exprs : 5;      // bit k: result k comes from an expression (see alert_expr)
    uint8_t type : 1;
    uint8_t expr_unrel : 2;
    alert_more_t *more;
    union {
        alert_tags_t *tags;        // alarm with a valid node
        alert_summary_t *summary;  // summary with a valid node
    };
    // Core index of a mirrored alarm; a local alarm (negative) holds -1 - the position of its
    // first expression among the table's (alert_expr).
    int32_t remote_alarm;
    int32_t nodeid;  // -1 = none
};
static_assert(sizeof(alert_var_t) <= 80, "every alarm of the table pays for each byte");

struct alert_node_t {
    int32_t *summaries;
    int32_t summaries_count;
    int32_t *alarms;
    int32_t alarms_count;
};

// What the core last sent for one of its variables, kept in ascending core index. Time and
// error share eight bytes as in drv_var_t: 24 bytes for every core variable an alarm reads.
struct remote_value_t {
    int32_t core;       // the core variable's index
    uint32_t payload;   // 1 + its slot among the payloads, 0 = none yet; see alert_remote_payload
    int64_t time : 48;  // 0 = nothing received yet
    int16_t error;
    double value;
};

// Clocks, replaceable by tests: monotonic ms (delays) and corrected wall ms (action times,
// shelve ends, rate of change).
extern int64_t (*alert_clock_mono)(void);
extern int64_t (*alert_clock_wall)(void);

extern vec_t roc_vars, poll_vars;
extern service_t *alert_core;  // the "core" entry of "services.json"

inline alert_var_t *alert_var(int index) { return static_cast<alert_var_t *>(drv_vars_data) + index; }
inline alert_node_t *alert_node(int index) { return static_cast<alert_node_t *>(drv_nodes_data) + index; }
// Polled on its period or cron schedule rather than on every change of what it reads.
inline bool alert_scheduled(const alert_var_t *a) { return a->more && (a->more->period || a->more->cron); }
// Evaluated at a change of what it reads: not scheduled, or scheduled only for its clock.
inline bool alert_on_change(const alert_var_t *a) { return !alert_scheduled(a) || a->more->time_func; }
inline int alert_action(const alert_var_t *a) { return (a->state & ALERT_ACTION_MASK) >> ALERT_ACTION_SHIFT; }
inline bool alert_summary_type(const alert_var_t *a) { return a->type == ALERT_TYPE_SUMMARY; }
const alert_more_t *alert_more(const alert_var_t *a);  // zeros when the alarm has none
alert_more_t *alert_more_make(alert_var_t *a);
void alert_more_free(alert_var_t *a);
// Expression n of a local alarm, 0 for the lowest bit of its exprs mask: a handle over the
// table's one array of expressions, so an alarm holds no allocation of its own for them.
drv_expr_t alert_expr(const alert_var_t *a, int n);
// Whether the alarm's schedule says it is due (drv_is_time).
bool alert_due(alert_var_t *a);
// Sets one of the texts of alert_more_t to a copy of text; none for an empty one.
void alert_set_text(alert_var_t *a, char *alert_more_t::*field, const char *text);
// The rate-of-change samples, as a payload gave them.
void alert_set_roc(alert_var_t *a, float rv, float rc, float rp, int64_t rt);
remote_value_t *alert_remote(int32_t core_index);  // none when the index is not linked
// The payload the core last sent with the value, compact JSON; none when that row had none.
const char *alert_remote_payload(const remote_value_t *r, uint32_t *len);

// ---- Program set-up and loading (drv_alert_load.cpp) ----
void alert_setup(void);  // defaults, record sizes and hooks, as main installs them
void cb_drv_init(void);
void cb_drv_free(void);
void cb_drv_upload_var(int index, const json_tok_t *row);
void cb_drv_unload_var(int index);
void cb_drv_unload_node(int index);
void cb_drv_before_unload(void);
void cb_drv_after_upload(void);
// The state of a loaded variable rebuilt from its value and payload.
void alert_restore(int index);
// The payload text parsed in one shared buffer; none for an empty text or a parse error.
// Valid until the next call.
const json_tok_t *get_pltoken(const char *text, uint32_t len);
// "sh" of a payload in whole seconds: absent is 0 (until the next activation); a fraction is
// rounded up, so a short period never becomes an untimed shelve; a huge one is cut to INT32_MAX.
// False, with 0, when it is there but no finite number >= 0.
bool alert_shelve_period(const json_tok_t *pl, int64_t *period);

// ---- State machine (drv_alert_state.cpp) ----
void refresh_var(int index);
void refresh_active(int index);
int check_delay(int index);
void check_roc(int index);
void check_shelve(int index);
// Publishes the state when it changed, or whenever an action was taken (its payload tells
// subscribers which), stamped with the action time of a mirrored alarm.
void refresh_value(int index, bool action = false);
int cb_drv_compare(int index, double value, int16_t error);
int action_init(int index);
int action_activate(int index);
int action_normalize(int index);
int action_ack(int index, const char *user, const char *ip);
int action_unack(int index, const char *user, const char *ip);
int action_shelve(int index, int64_t period, const char *user, const char *ip);
int action_unshelve(int index, const char *user, const char *ip);
int action_unshelve_on_activate(int index, const char *user, const char *ip);
void reset_ack(alert_var_t *a);
// A command of "set" on an alarm: 0 or the refusal's code. shelve: the period in s; negative
// when the request's was no valid period, which refuses a shelve.
int alert_command(int index, double value, const char *user, const char *ip, int64_t shelve);
// A "set" on an alarm with its payload text, an object whose "us" and "ip" are texts (or null)
// and "sh" the shelve period: 0 or the refusal's code (2456 for another payload). peer_ip: the
// requester's own address, which wins over a relayed "ip"; none over the UNIX socket.
int alert_set(int index, double value, const char *payload, uint32_t payload_len, const char *peer_ip);
void alert_state_free(void);  // the payload writer
void cb_drv_set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len);

// ---- Mirrored alarms (drv_alert_remote.cpp) ----
void refresh_remote(int index);

// ---- Summaries and tag filter (drv_alert_summary.cpp) ----
alert_summary_t *alert_summary_new(const char *filter, uint8_t class_flags);
void alert_summary_free(alert_summary_t *s);
bool filter_summary(const alert_summary_t *s, const alert_var_t *alarm);
void alert_summaries_build(void);  // membership, tag-filter errors, all dirty
void refresh_summary(int index);
void cb_drv_var_pushed(int index);
// Whole, exact membership of tag in a comma-separated list.
bool alert_has_tag(const char *list, const char *tag, size_t len);

// ---- Core link and loop (drv_alert_link.cpp) ----
// Links from the core variables the alarms read to the alarms, added while a table loads.
void alert_link(int32_t core_index, int local);
void alert_links_free(void);
void alert_values_rebuild(void);  // after a load: one zeroed remote value per linked core index
void alert_values_free(void);
void resubscribe(void);
void cb_core_update(ns_rpc_subscription_t *sub, void *user_data);
void alert_apply_update(const json_tok_t *data);
void cb_service_connected(service_t *s);
void cb_service_disconnected(service_t *s);
void alert_core_lost(void);
void cb_drv_loop(void);
double get_remote_time(int32_t id);
double get_remote_value(int32_t id);
double get_remote_error(int32_t id);
double get_remote_status(int32_t id, int *error);
void alert_link_free(void);  // the subscription writer and payload buffer
// Gives back what the subscription writer grew to for a large table; returns the bytes.
uint64_t alert_link_shrink(void);
