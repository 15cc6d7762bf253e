// core: the hub daemon. Every node row of its variable file names a driver service of
// "services.json"; every variable row maps to one driver variable through "nodeid" and
// "varid". The core subscribes to the drivers' "update" events, scales, filters and groups
// what arrives and republishes it as its own table; writes go back to the owning driver
// with limits and retries.
// Ownership: core_var_t and core_node_t live in the framework's per-variable and per-node
// areas (drv_vars_data, drv_nodes_data) from one load to the next; the group and sim records,
// node maps and index lists are the core's and are freed at unload. Main thread only.
#pragma once

#include "base/vec.h"
#include "drv/drv.h"
#include "rpc/service.h"

#include <cstdint>

enum {
    CORE_ERROR_DRIVER_OFFLINE = 4100,
    CORE_ERROR_MIN_LIMIT = 4101,
    CORE_ERROR_MAX_LIMIT = 4102,
    CORE_ERROR_DRIVER_INDEX = 4103,
    CORE_ERROR_DRIVER_NOT_FOUND = 4104,
    CORE_ERROR_DRIVER_DISABLED = 4105,
    CORE_ERROR_DRIVER_DISCONNECTED = 4106,
    CORE_ERROR_NO_RETRY_COUNT = 4107,
    CORE_ERROR_JUST_STARTED = 4108,
    CORE_ERROR_JUST_STOPPED = 4109,
    CORE_ERROR_JUST_CRASHED = 4110,
    // Codes of our own take numbers no other program's code has.
    CORE_ERROR_SCALING = 4120,  // the write has no raw value (gain 0)
    CORE_ERROR_BAD_ROW = 4121,  // a column of the variable's row is not a value of its type
};

// core_var_t.flags
enum : uint8_t {
    CORE_VAR_SCALED = 0x01,
    CORE_VAR_WATCH = 0x02,
    CORE_VAR_PUSH = 0x04,  // a rate-limited change waits for its turn
    CORE_VAR_RATE = 0x08,  // has a "threstime": changes are rate-limited
    CORE_VAR_SIM = 0x10,   // takes its values from the simulation (ext->sim)
    CORE_VAR_BAD = 0x20,   // its row was refused: unmapped, with CORE_ERROR_BAD_ROW
};

// core_node_t.flags
enum : uint8_t {
    CORE_NODE_CONNECTED = 0x01,
    CORE_NODE_ENABLED = 0x02,
};

// core_group_t.control: bit 0 block, bit 1 sync, bits 2-31 the group time-out in ms.
enum : uint32_t { CORE_GROUP_BLOCK = 1, CORE_GROUP_SYNC = 2, CORE_GROUP_TIMEOUT_SHIFT = 2 };

// Driver indexes beyond this are refused at load: a node map holds one slot per index.
constexpr int64_t CORE_VARID_MAX = 1 << 20;
constexpr int64_t CORE_NODEID_MAX = 255;

struct core_group_t {
    vec_t members;  // int32 core indexes that follow the master's value
    vec_t inverse;  // int32 core indexes that take 1 when the master is 0, else 0
    double ignore;  // a master value that sets no group
    uint32_t control;
    double tolerance;
    double last_sent;
    int64_t deadline;  // monotonic ms; 0 = no group set running
    int64_t deferred;  // 0 none, 1 requested, else the monotonic ms it is due
};

struct core_sim_t {
    double delta, min, max, init;  // raw units
    int32_t period;                // ms; 0 = no steps
    int64_t last_step;             // monotonic ms
};

// Dead band, limits, gain and write retries: a table has few distinct sets of them, so
// variables share one (core_load.cpp keeps them from one load to the next). Limits, dead band
// and reset value stay doubles: a write of exactly "max" must pass. No padding: neighbouring
// rows are compared bit for bit.
struct core_conf_t {
    double threshold, min, max;
    double coef, offset;
    uint32_t retry_count;     // attempts per write, 0..65535; 0 = not writable through the core
    uint32_t retry_interval;  // ms, 0..65535
    bool operator==(const core_conf_t &) const = default;
};

// What few variables have, kept out of the record every variable pays for: a raw and a
// published range, a reset value, a group they lead, a rate limit, a simulation.
struct core_ext_t {
    double raw_lo, raw_hi, scl_lo, scl_hi;  // read while CORE_VAR_SCALED is set
    double reset_value;
    int64_t last_reset;       // monotonic ms of the last reset attempt
    core_group_t *group;      // none unless the variable leads a group
    int64_t last_push;        // monotonic ms, with a "threstime"
    core_sim_t *sim;          // none unless CORE_VAR_SIM is set
    uint16_t threstime;       // ms between two published changes
    uint16_t reset_interval;  // ms
};

// One record per variable of the table, 24 bytes: 10^6 variables pay 24 MB for it.
struct core_var_t {
    const core_conf_t *conf;
    core_ext_t *ext;  // none unless scaled, reset, rate-limited, simulated or leading a group
    int32_t varid;    // the driver's index (own index when redirected to the simulation)
    int16_t nodeid;   // -1 = no node
    uint8_t flags;
};
static_assert(sizeof(core_var_t) <= 24, "every variable of the table pays for each byte");

struct core_node_t {
    service_t *service;  // none when "services.json" has no such entry
    ns_rpc_t *rpc;
    const char *name;  // points into the loaded variable file
    uint8_t flags;
    int32_t *map;       // driver index -> core index + 1; 0 = not mapped
    int32_t count;      // one more than the highest mapped driver index
    int32_t error;      // 0, CORE_ERROR_DRIVER_OFFLINE, _NOT_FOUND or _DISABLED
    jstr_t sub;         // one outgoing subscribe or unsubscribe text
    int32_t sub_count;  // driver indexes written into sub
    jstr_run_t run;     // the run that goes into sub next
};

// Configuration.
extern int core_param_sim_enabled;
extern const char *core_param_sim_drv_unixsocket;
extern uint16_t core_param_sim_drv_timeout;

extern int core_running;      // from start until the stop hook; "update" is dropped after
extern jstr_t core_temp_str;  // outgoing subscribe and "set" texts
extern vec_t core_reset_vars, core_group_vars, core_threstime_vars, core_sim_vars;

inline core_var_t *core_var(int index) { return static_cast<core_var_t *>(drv_vars_data) + index; }
inline bool core_valid(int index) { return index >= 0 && uint32_t(index) < drv_vars_count; }
// The node of a variable, none when it has none or the number names no loaded node.
core_node_t *core_node_of(const core_var_t *cv);
// Takes values from its driver: has a node, no sim record and a usable varid.
bool core_mapped(const core_var_t *cv);

// ---- Values (core_calc.cpp): pure rules, no I/O ----
// raw -> published; inline: every row of every "update" message goes through it.
inline double core_scale(const core_var_t *cv, double raw) {
    if (const core_ext_t *e = cv->ext; cv->flags & CORE_VAR_SCALED)
        raw = (raw - e->raw_lo) / (e->raw_hi - e->raw_lo) * (e->scl_hi - e->scl_lo) + e->scl_lo;
    return cv->conf->coef * raw + cv->conf->offset;
}
double core_to_driver(const core_var_t *cv, double value);  // published -> raw, may be non-finite
// Nonzero when v differs from s at round digits (24 or more: exact) beyond threshold.
int core_differs(double s, double v, unsigned round, double threshold);
// The first failing check of a write, 0 when it may go out.
int core_check_write(const core_var_t *cv, const core_node_t *node, double value);
// Every member follows the master within tolerance and every inverse member is its inverse.
bool core_group_settled(const core_group_t *g, double master);
// Next simulated raw value from the current raw value and a random number R (0..RAND_MAX).
double core_sim_next(const core_sim_t *s, double current, int r);
// Delay of a deferred group set: 0 .. timeout-1 ms, 0 for a time-out of 0.
int64_t core_deferred_delay(uint32_t timeout, int r);
void core_register_errors(void);

// ---- Loading (core_load.cpp) ----
void cb_drv_upload_node(int index, const json_tok_t *row);
void cb_drv_upload_var(int index, const json_tok_t *row);
void cb_drv_after_upload(void);
void cb_drv_before_unload(void);
void cb_drv_unload_var(int index);
void cb_drv_unload_node(int index);
// Sets and publishes the error of every mapped variable whose node has one (no service,
// disabled, not connected).
void core_push_node_errors(void);

// ---- Driver link (core_link.cpp) ----
// The program's defaults, record sizes and every hook, as main installs them before drv_main.
void core_setup(void);
void cb_drv_config(cfg_t *cfg);
void cb_drv_init(void);
void cb_drv_free(void);
uint64_t cb_drv_shrink(void);  // the outgoing texts, grown for a large subscribe or payload
void cb_drv_start(void);
void cb_drv_stop(void);
void cb_drv_subscribe(const int *indexes, uint32_t count);
void cb_drv_unsubscribe(const int *indexes, uint32_t count);
int cb_drv_compare(int index, double value, int16_t error);
void cb_service_connected(service_t *s);
void cb_service_disconnected(service_t *s);
void connect_driver(core_node_t *node);
void disconnect_driver(core_node_t *node);
// One "update" message of the node's driver: {"sn", "time", "changes": [[driver index,
// step, value, error?, payload?], ...]}; a message of another load ("sn") is dropped.
void core_apply_update(core_node_t *node, const json_tok_t *data);
// Applies a raw value from a driver or the simulation; time 0 = now; payload may be none.
void update_var(int index, int64_t time, double value, int16_t error, const json_tok_t *payload);
// Publishes a stored change, at most once per threstime when that is set.
void push_change(int index);

// ---- Writes and periodic control (core_set.cpp, core_loop.cpp) ----
void cb_drv_set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len);
// A whole write: arms retry_count attempts and makes the first.
void set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len);
// One attempt of the write numbered seq (0: belongs to no write, e.g. a reset value).
void set_var_attempt(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len,
                     uint32_t seq);
void retry_check(void);
void reset_check(void);
void threstime_check(void);
void group_check(void);
void sim_check(void);
void set_group(int master);
void cb_drv_loop(void);
// Attempts left of the variable's last write, 0 when it has none.
uint16_t core_attempts_left(int index);
// Forgets every write of the table: its indexes go with it.
void core_writes_clear(void);
// Frees the bookkeeping of "set" requests still waiting for their driver, and of the writes.
void core_set_free(void);
