// Loading the core's table: nodes bound to their services, variables read into core_var_t,
// node maps, index lists and the watch holds, and their undoing at unload.
#include "core.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

// The five doubles are mixed in first. The two retry fields are packed after them; each is at most
// 65535, so a shift of 16 keeps them apart.
struct conf_hash {
    size_t operator()(const core_conf_t &c) const {
        size_t h = 0;
        for (double d : {c.threshold, c.min, c.max, c.coef, c.offset}) h = h * 31 + std::hash<double>()(d);
        return h * 31 + (size_t(c.retry_count) << 16 | c.retry_interval);
    }
};
// The shared settings of the loaded table; a node set, so the variables' pointers stay put.
std::unordered_set<core_conf_t, conf_hash> confs;

// Reset to none at unload, so a new load never starts from an entry of the freed set.
const core_conf_t *last_conf = nullptr;  // of the row loaded last

// Bit for bit: equal for the set too, found without a hash.
bool same_conf(const core_conf_t &a, const core_conf_t &b) { return !memcmp(&a, &b, sizeof a); }

// Takes a signed index; the one in core_link.cpp takes an unsigned one.
core_node_t *node_at(int index) { return static_cast<core_node_t *>(drv_nodes_data) + index; }

// Every "$N" reference of a group column, in the order the expression engine lists them.
void fill_members(vec_t *list, const char *text) {
    // The list is set up even for a missing column, so unload can free it in every case. Names
    // whose index lookup fails are skipped; order and duplicates are kept.
    vec_init(list, sizeof(int32_t), 0);
    if (!text) return;
    expr_var_list_t vars = {nullptr};
    drv_get_expr_vars(text, &vars);
    for (const expr_var_t *v = vars.head; v; v = v->next) {
        int32_t id = drv_get_expr_varid(v->name);
        if (id >= 0) vec_add(list, &id);
    }
    expr_var_list_free(&vars);
}

void add_index(vec_t *list, int index) {
    int32_t i = index;
    vec_add(list, &i);
}

}  // namespace

// The name and the subscribe text are set before the service lookup, so a node whose service is
// missing still has a text for unload to free. The service points back at the node, which lets
// connection callbacks find it.
void cb_drv_upload_node(int index, const json_tok_t *row) {
    core_node_t *n = node_at(index);
    n->name = drv_get_param_str(row, "name", "");
    jstr_init(&n->sub, 256);
    drv_log_app(0, "upload node %s", n->name);
    service_t *s = service_get(n->name);
    if (!s) {
        drv_log_app(0, "error: service not found: %s", n->name);
        return;
    }
    n->service = s;
    s->user_data = n;
    n->rpc = s->rpc;
    if (s->enabled) n->flags |= CORE_NODE_ENABLED;
    if (s->rpc && (s->rpc->flags & NS_RPC_F_CONNECTED)) n->flags |= CORE_NODE_CONNECTED;
}

void cb_drv_upload_var(int index, const json_tok_t *row) {
    core_var_t *cv = core_var(index);
    // The table reader binds columns to the order of these calls: every call, every row.
    drv_bad_cell_t bad{};  // the first cell that is not of its column's type
    // Every getter runs even after a bad cell: bad keeps the first one, and the reader depends on
    // the order of these calls.
    bool watch = drv_get_param_flag(row, "watch", false, &bad);
    int64_t nodeid = drv_get_param_whole(row, "nodeid", 0, INT64_MIN, INT64_MAX, &bad);
    int64_t varid = drv_get_param_whole(row, "varid", 0, 0, CORE_VARID_MAX, &bad);
    core_conf_t conf;
    core_ext_t ext{};
    conf.threshold = drv_get_param_num(row, "threshold", 0, &bad);
    ext.threstime = uint16_t(drv_get_param_whole(row, "threstime", 0, 0, UINT16_MAX, &bad));
    conf.min = drv_get_param_num(row, "min", -FLT_MAX, &bad);
    conf.max = drv_get_param_num(row, "max", FLT_MAX, &bad);
    conf.coef = drv_get_param_num(row, "coef", 1, &bad);
    conf.offset = drv_get_param_num(row, "offset", 0, &bad);
    ext.raw_lo = drv_get_param_num(row, "raw_lo", 0, &bad);
    ext.raw_hi = drv_get_param_num(row, "raw_hi", 0, &bad);
    ext.scl_lo = drv_get_param_num(row, "scl_lo", 0, &bad);
    ext.scl_hi = drv_get_param_num(row, "scl_hi", 0, &bad);
    ext.reset_interval = uint16_t(drv_get_param_whole(row, "reset_interval", 0, 0, UINT16_MAX, &bad));
    ext.reset_value = drv_get_param_num(row, "reset_value", 0, &bad);
    // With no column a variable gets one attempt at 1000 ms; with no min or max it gets plus or
    // minus FLT_MAX.
    conf.retry_count = uint32_t(drv_get_param_whole(row, "retry_count", 1, 0, UINT16_MAX, &bad));
    conf.retry_interval = uint32_t(drv_get_param_whole(row, "retry_interval", 1000, 0, UINT16_MAX, &bad));
    // Neighbouring rows mostly share their settings: the last row's are tried before the set.
    if (!index || !last_conf || !same_conf(*last_conf, conf)) last_conf = &*confs.insert(conf).first;
    cv->conf = last_conf;
    const char *group_vars = drv_get_param_str(row, "group_vars", nullptr);
    const char *group_inv = drv_get_param_str(row, "group_inv", nullptr);
    // The default is DBL_MIN, the smallest positive normal double, not 0.
    double group_ignore = drv_get_param_num(row, "group_ignore", DBL_MIN, &bad);
    bool group_block = drv_get_param_flag(row, "group_block", false, &bad);
    auto group_timeout =
        uint32_t(drv_get_param_whole(row, "group_timeout", 1000, 0, UINT32_MAX >> CORE_GROUP_TIMEOUT_SHIFT, &bad));
    double group_tolerance = drv_get_param_num(row, "group_tolerance", 0.001, &bad);
    bool group_sync = drv_get_param_flag(row, "group_sync", false, &bad);
    bool sim_random = drv_get_param_flag(row, "sim_random", false, &bad);
    double sim_delta = drv_get_param_num(row, "sim_random_delta", 1, &bad);
    double sim_max = drv_get_param_num(row, "sim_random_max", 100, &bad);
    double sim_min = drv_get_param_num(row, "sim_random_min", 0, &bad);
    double sim_init = drv_get_param_num(row, "sim_random_init", 0, &bad);
    auto sim_period = int32_t(drv_get_param_whole(row, "sim_random_period", 1000, 0, INT32_MAX, &bad));

    const char *name = drv_vars[index].name;
    // A node number beyond one byte names no node (rather than wrapping to node 0).
    cv->nodeid = nodeid >= 0 && nodeid <= CORE_NODEID_MAX ? int16_t(nodeid) : -1;
    cv->varid = int32_t(varid);
    // A setting that is not of its type would map, scale, limit or time with a made-up value:
    // the row is refused, the variable left unmapped with its error.
    if (bad.column) {
        drv_log_app(0, "error: %s: column %s: %s, the variable is refused", name, bad.column, bad.text);
        cv->nodeid = -1;
        cv->flags |= CORE_VAR_BAD;
        return;
    }
    const core_node_t *node = core_node_of(cv);
    // With the simulation on, each variable of a node other than "drv_alert" is addressed by its
    // own core index, the same entries point_services_to_sim_drv sends to the simulation driver.
    if (core_param_sim_enabled && node && strcmp(node->name, "drv_alert") != 0) cv->varid = index;

    // Watched variables are held subscribed at the driver by cb_drv_after_upload; a reset interval
    // or a group implies a watch.
    if (watch || ext.reset_interval) cv->flags |= CORE_VAR_WATCH;
    if (group_vars || group_inv) {
        core_group_t *g = ext.group = static_cast<core_group_t *>(calloc(1, sizeof(core_group_t)));
        fill_members(&g->members, group_vars);
        fill_members(&g->inverse, group_inv);
        g->ignore = group_ignore;
        g->tolerance = group_tolerance;
        g->control = (group_block ? CORE_GROUP_BLOCK : 0u) | (group_sync ? CORE_GROUP_SYNC : 0u) |
                     group_timeout << CORE_GROUP_TIMEOUT_SHIFT;
        cv->flags |= CORE_VAR_WATCH;
    }
    if (sim_random) {
        core_sim_t *s = ext.sim = static_cast<core_sim_t *>(calloc(1, sizeof(core_sim_t)));
        s->delta = sim_delta;
        s->min = sim_min;
        s->max = sim_max;
        s->init = sim_init;
        s->period = sim_period;
        cv->flags |= CORE_VAR_SIM;
    }
    // Both ranges must be non-empty: equal raw bounds would make core_scale divide by zero.
    if (ext.raw_lo != ext.raw_hi && ext.scl_lo != ext.scl_hi) cv->flags |= CORE_VAR_SCALED;
    if (ext.threstime) cv->flags |= CORE_VAR_RATE;
    // The ext record is copied from the local one only when one of its parts is in use. It carries
    // the group and sim pointers, so every calloc above is owned by a record.
    if ((cv->flags & (CORE_VAR_SCALED | CORE_VAR_SIM | CORE_VAR_RATE)) || ext.reset_interval || ext.group)
        cv->ext = new core_ext_t(ext);

    // Example: varids 3 and 7 on one node give count 8, a map of eight slots. Simulated variables
    // take no slot.
    if (core_node_t *n = core_node_of(cv); n && !ext.sim) n->count = std::max(n->count, cv->varid + 1);

    if (ext.reset_interval) add_index(&core_reset_vars, index);
    if (ext.group) add_index(&core_group_vars, index);
    if (ext.threstime) add_index(&core_threstime_vars, index);
    if (ext.sim) add_index(&core_sim_vars, index);
}

void cb_drv_after_upload(void) {
    for (uint32_t i = 0; i < drv_nodes_count; i++) {
        core_node_t *n = node_at(int(i));
        // The zeroed map marks every slot as unmapped.
        if (n->count) n->map = static_cast<int32_t *>(calloc(size_t(n->count), sizeof(int32_t)));
        // The first matching case sets the node error: no service, then disabled, then connected
        // (no error), else offline.
        n->error = !n->service                        ? CORE_ERROR_DRIVER_NOT_FOUND
                   : !(n->flags & CORE_NODE_ENABLED)  ? CORE_ERROR_DRIVER_DISABLED
                   : (n->flags & CORE_NODE_CONNECTED) ? 0
                                                      : CORE_ERROR_DRIVER_OFFLINE;
    }
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        core_var_t *cv = core_var(int(i));
        if (cv->flags & CORE_VAR_BAD) {
            drv_change_error(int(i), 0, CORE_ERROR_BAD_ROW);
            push_change(int(i));
        }
        if (!core_mapped(cv)) continue;
        core_node_t *n = core_node_of(cv);
        // When two rows name the same driver index the later row takes the slot. Example: rows 4
        // and 9 both on varid 12 leave slot 12 holding 10, and row 4 gets no driver values.
        if (int32_t was = n->map[cv->varid])
            drv_log_app(0, "error: varid %d of node %s used by %s and %s, the later one is mapped", int(cv->varid),
                        n->name, drv_vars[was - 1].name, drv_vars[i].name);
        n->map[cv->varid] = int32_t(i) + 1;
        // The watch hold is taken only for mapped variables; cb_drv_before_unload releases it
        // under the same condition.
        if (cv->flags & CORE_VAR_WATCH) drv_subscribe_var(int(i));
    }
    core_push_node_errors();
}

void core_push_node_errors(void) {
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        const core_var_t *cv = core_var(int(i));
        if (!core_mapped(cv) || !core_node_of(cv)->error) continue;
        // The codes start at 4100 and fit in int16.
        drv_change_error(int(i), 0, int16_t(core_node_of(cv)->error));
        push_change(int(i));
    }
}

void cb_drv_before_unload(void) {
    // threstime_check runs while the indexes and ext records still exist.
    threstime_check();
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        const core_var_t *cv = core_var(int(i));
        if (core_mapped(cv) && (cv->flags & CORE_VAR_WATCH)) drv_unsubscribe_var(int(i));
    }
    for (uint32_t i = 0; i < drv_nodes_count; i++) {
        core_node_t *n = node_at(int(i));
        free(n->map);
        n->map = nullptr;
        n->count = 0;
    }
    // Swapping with an empty set releases its memory; clearing it would keep the buckets.
    std::unordered_set<core_conf_t, conf_hash>().swap(confs);
    last_conf = nullptr;
    core_writes_clear();
    // The lists start empty: room kept for a larger table would stay with the next one.
    for (vec_t *list : {&core_reset_vars, &core_group_vars, &core_threstime_vars, &core_sim_vars}) {
        vec_free(list);
        vec_init(list, sizeof(int32_t), 0);
    }
}

// The group's two lists and its record are freed, then the sim record, then the ext record.
// Variables without ext are left as they are.
void cb_drv_unload_var(int index) {
    core_var_t *cv = core_var(index);
    if (core_group_t *g = cv->ext ? cv->ext->group : nullptr) {
        vec_free(&g->members);
        vec_free(&g->inverse);
        free(g);
    }
    if (cv->ext) free(cv->ext->sim);
    delete cv->ext;
    cv->ext = nullptr;
}

void cb_drv_unload_node(int index) {
    core_node_t *n = node_at(index);
    jstr_free(&n->sub);
    if (n->service) {
        // Unbinding the service makes the event and connection callbacks ignore it until a node
        // binds it again.
        n->service->user_data = nullptr;
        n->service = nullptr;
        n->rpc = nullptr;
    }
    drv_log_app(0, "unload node %s", n->name);
}
