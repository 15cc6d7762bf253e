// The link to the drivers: configuration, the redirect to the simulation driver, "update"
// subscriptions at each driver, what arrives on them, the dead-band change test and the
// error rows at start and stop.
#include "core.h"

#include "base/err.h"

#include <cstring>

// These defaults match the ones cb_drv_config passes to the configuration reader.
int core_param_sim_enabled = 0;
const char *core_param_sim_drv_unixsocket = "drv_mimic.us";
uint16_t core_param_sim_drv_timeout = 10000;

// Starts at 1 and is cleared only by cb_drv_stop; cb_driver_event_update drops every message once
// it is 0.
int core_running = 1;
jstr_t core_temp_str;
vec_t core_reset_vars, core_group_vars, core_threstime_vars, core_sim_vars;

namespace {

// Compact text of forwarded payloads, reused from row to row.
json_buffer_t payload_buf;

// The four index lists are set up, freed and emptied together through this array.
vec_t *const lists[] = {&core_reset_vars, &core_group_vars, &core_threstime_vars, &core_sim_vars};

core_node_t *node_at(uint32_t index) { return static_cast<core_node_t *>(drv_nodes_data) + index; }

void cb_driver_event_update(ns_rpc_subscription_t *sub, void *user_data);

// Any kind other than "subscribe" sends an unsubscribe. The node's service goes along as user
// data; cb_driver_event_update finds the node again through its user_data, which
// cb_drv_unload_node clears.
void send_subscription(core_node_t *node, const char *kind, const jstr_t *js) {
    // The connection carries the driver's "update" messages: their rows need no tokens each.
    if (node->rpc) node->rpc->flat_level = DRV_UPDATE_ROW_LEVEL;
    ns_rpc_api_log_next_subscription("event,id,options", "$events", "changes");
    if (strcmp(kind, "subscribe") == 0)
        ns_rpc_subscribe(node->rpc, "update", nullptr, js->buf, int(js->len), cb_driver_event_update, node->service);
    else
        ns_rpc_unsubscribe(node->rpc, "update", nullptr, js->buf, int(js->len), cb_driver_event_update, node->service);
}

// Works in three passes over a fresh text per connected node. The first opens each text. The
// second adds the driver index of each given core index to its own node's text. The third closes
// the texts and sends only to nodes that got at least one index. Unconnected nodes are skipped
// here; connect_driver subscribes them when they connect.
void update_subscription(const char *kind, const int *indexes, uint32_t count) {
    drv_log_app(0, "update subscription: %s for %u vars", kind, count);
    for (uint32_t n = 0; n < drv_nodes_count; n++) {
        core_node_t *node = node_at(n);
        if (!(node->flags & CORE_NODE_CONNECTED)) continue;
        drv_peer_open_update(&node->sub);
        node->sub_count = 0;
        // The run state is reset per node, so no run carries over from an earlier call.
        node->run = jstr_run_t{};
    }
    for (uint32_t i = 0; i < count; i++) {
        if (!core_valid(indexes[i])) continue;
        const core_var_t *cv = core_var(indexes[i]);
        core_node_t *node = core_node_of(cv);
        // core_mapped is checked first because it guarantees a node, so node is not null when its
        // flags are read.
        if (!core_mapped(cv) || !(node->flags & CORE_NODE_CONNECTED)) continue;
        jstr_run_add(&node->sub, &node->run, cv->varid);
        node->sub_count++;
    }
    for (uint32_t n = 0; n < drv_nodes_count; n++) {
        core_node_t *node = node_at(n);
        if (!(node->flags & CORE_NODE_CONNECTED)) continue;
        jstr_run_flush(&node->sub, &node->run);
        drv_peer_close_update(&node->sub);
        if (node->sub_count) send_subscription(node, kind, &node->sub);
    }
}

void cb_driver_event_update(ns_rpc_subscription_t *sub, void *user_data) {
    service_t *s = static_cast<service_t *>(user_data);
    // Besides a stopped core and a closing subscription, messages are dropped for a service no
    // longer bound to a node.
    if (!core_running || (sub->flags & NS_RPC_SUB_CLOSE) || !s || !s->user_data || !sub->data) return;
    core_apply_update(static_cast<core_node_t *>(s->user_data), sub->data);
}

// Every entry of "services.json" but "drv_alert" is served by the simulation driver.
void point_services_to_sim_drv(void) {
    int count = 0;
    service_t *services = service_services(&count);
    for (int i = 0; i < count; i++) {
        service_t *s = &services[i];
        // Disabled entries stay unconnected; entries refused at load have no name.
        if (!s->name[0] || !s->enabled || strcmp(s->name, "drv_alert") == 0) continue;
        if (s->rpc) {
            s->rpc->callback = nullptr;
            ns_rpc_close(s->rpc);
        }
        s->connected = 0;
        drv_log_app(ns_next_id, "reconnecting %s on %s ...", s->name, core_param_sim_drv_unixsocket);
        s->rpc = ns_rpc_bnry_unix_connect(core_param_sim_drv_unixsocket, core_param_sim_drv_timeout, s->callback, s);
    }
}

}  // namespace

void cb_drv_config(cfg_t *cfg) {
    core_param_sim_enabled = cfg_flag(cfg, "sim_enabled", 0);
    core_param_sim_drv_unixsocket = cfg_str(cfg, "sim_drv_unixsocket", "drv_mimic.us");
    // The reader keeps the value in 0..65535; a 0 is then raised to 1.
    int64_t timeout = cfg_int_in(cfg, "sim_drv_timeout", 10000, 0, UINT16_MAX);  // 16 bits; 0 means 1
    core_param_sim_drv_timeout = uint16_t(timeout < 1 ? 1 : timeout);
}

// The lists must exist before any load adds indexes to them. The redirect to the simulation runs
// once, here, when the configuration asks for it.
void cb_drv_init(void) {
    jstr_init(&core_temp_str, 65536);
    for (vec_t *list : lists) vec_init(list, sizeof(int32_t), 0);
    if (core_param_sim_enabled) point_services_to_sim_drv();
}

// The write bookkeeping is freed first, before the shared texts and the lists.
void cb_drv_free(void) {
    core_set_free();
    jstr_free(&core_temp_str);
    for (vec_t *list : lists) vec_free(list);
    json_free_buffer(&payload_buf);
}

// Returns the bytes given back. The shared text goes back to 64 KiB and each node's subscribe text
// to 256 bytes. The payload buffer is dropped whole, and its size counted, only when it has grown
// past 64 KiB.
uint64_t cb_drv_shrink(void) {
    uint64_t bytes = jstr_shrink(&core_temp_str, 65536);
    for (uint32_t n = 0; n < drv_nodes_count; n++) bytes += jstr_shrink(&node_at(n)->sub, 256);
    if (payload_buf.size > 65536) {
        bytes += payload_buf.size;
        json_free_buffer(&payload_buf);
    }
    return bytes;
}

// The order of the rows matters. A crash row goes out only after a crash. Then every variable gets
// the start row. Simulated variables then have their error cleared, since no driver will answer
// for them. Refused rows get their refusal back, and node errors come last so they replace the
// start row.
void cb_drv_start(void) {
    if (service_run_after_crash) drv_push_error_to_all_vars(CORE_ERROR_JUST_CRASHED);
    drv_push_error_to_all_vars(CORE_ERROR_JUST_STARTED);
    for (uint32_t i = 0; i < core_sim_vars.count; i++)
        drv_change_error_and_push(static_cast<int32_t *>(core_sim_vars.items)[i], 0, 0);
    // A refused row keeps its refusal: no driver value will ever end the start row.
    for (uint32_t i = 0; i < drv_vars_count; i++)
        if (core_var(int(i))->flags & CORE_VAR_BAD) drv_change_error_and_push(int(i), 0, CORE_ERROR_BAD_ROW);
    // The start rows would otherwise hide the state of the drivers until their next change.
    core_push_node_errors();
}

// The stop row is pushed while core_running is still 1; only then are updates shut off.
void cb_drv_stop(void) {
    drv_push_error_to_all_vars(CORE_ERROR_JUST_STOPPED);
    core_running = 0;
}

void cb_drv_subscribe(const int *indexes, uint32_t count) {
    drv_log_app(0, "subscribe for %u vars", count);
    update_subscription("subscribe", indexes, count);
}

void cb_drv_unsubscribe(const int *indexes, uint32_t count) {
    drv_log_app(0, "unsubscribe from %u vars", count);
    update_subscription("unsubscribe", indexes, count);
}

// Nonzero means a change. A different error code is always a change; otherwise the values go
// through the dead band with the variable's decimals and threshold.
int cb_drv_compare(int index, double value, int16_t error) {
    const drv_var_t *v = &drv_vars[index];
    if (v->error != error) return 1;
    return core_differs(v->value, value, drv_var_round(v), core_var(index)->conf->threshold);
}

void cb_service_connected(service_t *s) {
    // Connection events before a table is loaded, or for a service that no node has bound, are
    // ignored.
    if (s && s->user_data && drv_vars_loaded) connect_driver(static_cast<core_node_t *>(s->user_data));
}

void cb_service_disconnected(service_t *s) {
    if (s && s->user_data && drv_vars_loaded) disconnect_driver(static_cast<core_node_t *>(s->user_data));
}

// The node takes the service's current connection. A disabled node keeps its error. Every mapped
// variable is set to wait for data, but only those with subscribers are written into the subscribe
// text. That text is built in the shared core_temp_str.
void connect_driver(core_node_t *node) {
    node->flags |= CORE_NODE_CONNECTED;
    node->rpc = node->service->rpc;
    if (node->flags & CORE_NODE_ENABLED) node->error = 0;
    drv_peer_open_update(&core_temp_str);
    jstr_run_t run;
    for (int32_t r = 0; r < node->count; r++) {
        int index = node->map[r] - 1;
        if (index < 0) continue;
        drv_change_error_and_push(index, 0, DRV_ERROR_WAIT_DATA);
        if (drv_vars[index].subscribers) jstr_run_add(&core_temp_str, &run, r);
    }
    jstr_run_flush(&core_temp_str, &run);
    drv_peer_close_update(&core_temp_str);
    send_subscription(node, "subscribe", &core_temp_str);
}

// A disabled node keeps its error; otherwise it goes offline. Each mapped variable gets the
// offline error, and push_change holds it back if the variable is rate-limited.
void disconnect_driver(core_node_t *node) {
    node->flags &= uint8_t(~CORE_NODE_CONNECTED);
    if (node->flags & CORE_NODE_ENABLED) node->error = CORE_ERROR_DRIVER_OFFLINE;
    for (int32_t r = 0; r < node->count; r++) {
        int index = node->map[r] - 1;
        if (index < 0) continue;
        drv_change_error(index, 0, CORE_ERROR_DRIVER_OFFLINE);
        push_change(index);
    }
}

void core_apply_update(core_node_t *node, const json_tok_t *data) {
    // The serial is checked only while a table is loaded; a message that carries another load's
    // serial belongs to an older map.
    if (drv_vars_loaded && uint32_t(json_uint(data, "sn")) != drv_sn) {
        drv_log_app(node->rpc ? node->rpc->number : 0, "update from %s, signature mismatch", node->name);
        return;
    }
    drv_read_update(
        data,
        [](void *ctx, const drv_update_row_t *r) {
            const core_node_t *node = static_cast<const core_node_t *>(ctx);
            // Driver indexes outside the map are dropped. A slot of 0 yields core index -1, which
            // update_var rejects.
            if (r->index < 0 || r->index >= node->count) return;
            update_var(node->map[r->index] - 1, r->time, r->value, r->error, r->payload);
        },
        node);
    drv_update_pass_full();
}

// The raw value is scaled before anything is stored. An object or array payload is stored as
// compact text. Any other payload, or none, clears a payload already stored. A group set starts
// only when the variable leads a group, the row has no error and its published value really
// changed.
void update_var(int index, int64_t time, double value, int16_t error, const json_tok_t *payload) {
    if (!core_valid(index)) return;
    core_var_t *cv = core_var(index);
    drv_var_t *v = &drv_vars[index];
    value = core_scale(cv, value);
    double before = v->value;
    if (payload && (payload->type == JSON_OBJECT || payload->type == JSON_ARRAY)) {
        // The token's compact text: the message may hold blanks or escapes the parse undid.
        int len = 0;
        const char *text = json_stringify_buf(&payload_buf, payload, &len);
        drv_change_payload(index, text, uint32_t(len));
    } else if (v->payload) {
        drv_change_payload(index, nullptr, 0);
    }
    // Without a rate limit the change is queued from the values in hand: reading back what was
    // just stored stalls. A change stored earlier and still unqueued goes as before.
    if (cv->flags & CORE_VAR_RATE) {
        drv_change_value_error(index, time, value, error);
        push_change(index);
    } else if (!drv_change_value_error_and_push(index, time, value, error)) {
        push_change(index);
    }
    core_group_t *g = cv->ext ? cv->ext->group : nullptr;
    if (!g || error || v->value == before) return;
    // A blocking group with a set still running (deadline set) is not set again now: the request
    // is marked deferred.
    if ((g->control & CORE_GROUP_BLOCK) && g->deadline) g->deferred = 1;
    else
        set_group(index);
}

// Nothing happens unless the framework marks the variable changed. A rate-limited variable is only
// flagged CORE_VAR_PUSH, so its change waits for its turn.
void push_change(int index) {
    if (!core_valid(index) || !(drv_vars[index].flags & DRV_VAR_CHANGED)) return;
    core_var_t *cv = core_var(index);
    if (cv->flags & CORE_VAR_RATE) cv->flags |= CORE_VAR_PUSH;
    else
        drv_push_change(index);
}

void core_setup(void) {
    drv_default_param_title = "core";
    drv_default_param_unix_socket = "core.us";
    drv_default_param_tcp_port = 11200;
    drv_param_values_file = "values.kvdb";
    // The framework sizes its per-variable and per-node areas from these two values, so they must
    // match the records the core keeps there.
    drv_param_var_data_size = sizeof(core_var_t);
    drv_param_node_data_size = sizeof(core_node_t);
    drv_param_history = 1;
    service_default_param_delay_exit = 500;

    drv_on_config = cb_drv_config;
    drv_on_init = cb_drv_init;
    drv_on_start = cb_drv_start;
    drv_on_stop = cb_drv_stop;
    drv_on_free = cb_drv_free;
    drv_on_shrink = cb_drv_shrink;
    drv_on_upload_node = cb_drv_upload_node;
    drv_on_upload_var = cb_drv_upload_var;
    drv_on_after_upload = cb_drv_after_upload;
    drv_on_before_unload = cb_drv_before_unload;
    drv_on_unload_var = cb_drv_unload_var;
    drv_on_unload_node = cb_drv_unload_node;
    drv_on_subscribe = cb_drv_subscribe;
    drv_on_unsubscribe = cb_drv_unsubscribe;
    drv_on_compare = cb_drv_compare;
    drv_on_set_var = cb_drv_set_var;
    drv_on_loop = cb_drv_loop;
    service_on_connect = cb_service_connected;
    service_on_disconnect = cb_service_disconnected;
}
