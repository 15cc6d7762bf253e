// Nodes as gpsd connections and variables as report members: the load hooks and the
// connection events.
#include "locate.h"

#include <algorithm>
#include <cstring>

#include "base/err.h"
#include "base/times.h"
#include "drv/drv.h"

namespace {

#define WATCH_DEFAULT "?WATCH={\"enable\":true,\"json\":true}"

locate_node_t *node_at(int index) { return static_cast<locate_node_t *>(drv_nodes_data) + index; }
locate_var_t *var_at(uint32_t index) { return static_cast<locate_var_t *>(drv_vars_data) + index; }

void set_node_error(const locate_node_t *node, int16_t error) {
    for (uint32_t i = 0; i < drv_vars_count; i++)
        if (var_at(i)->nodeid == node->index) drv_change_error_and_push(int(i), 0, error);
}

int on_event(ns_conn_t *c, int event, void *data, void *user_data) {
    auto *node = static_cast<locate_node_t *>(user_data);
    if (!node) return 0;
    if (event == NS_EV_READ && *static_cast<const uint32_t *>(data) >= LOCATE_PASS_MAX) {
        // Ends the read loop after this read's reports; the socket's rest waits for the tick.
        c->flags &= ~NS_F_READABLE;
        node->backlog = true;
    } else if (event == NS_EV_TICK && node->backlog) {
        node->backlog = false;
        if ((c->flags & (NS_F_CONNECTED | NS_F_CLOSED)) != NS_F_CONNECTED) return 0;
        c->flags |= NS_F_READABLE;
        ns_read(c);
    } else if (event == NS_EV_CONNECTED) {
        json_stream_init(&node->stream);  // a new stream: what the last one cut off is gone
        drv_log_app(c->id, "%s:%u connected", node->host, unsigned(node->port));
        set_node_error(node, DRV_LOCATE_ERROR_WAIT_DATA);
        if (node->watch_request[0]) ns_send(c, node->watch_request, uint32_t(strlen(node->watch_request)));
    } else if (event == NS_EV_DISCONNECTED) {
        drv_log_app(c->id, "%s:%u disconnected", node->host, unsigned(node->port));
        set_node_error(node, DRV_LOCATE_ERROR_DAEMON_OFFLINE);
    }
    return 0;
}

}  // namespace

void locate_init_errors(void) {
    ERRREG(DRV_LOCATE_ERROR_PARAMETER);
    ERRREG(DRV_LOCATE_ERROR_DAEMON_OFFLINE);
    ERRREG(DRV_LOCATE_ERROR_WAIT_DATA);
}

// Keys in this order: the table reader binds columns to the order of the getter calls.
void locate_upload_node(int index, const json_tok_t *row) {
    locate_node_t *node = node_at(index);
    node->index = uint32_t(index);
    node->host = drv_get_param_str(row, "host", "127.0.0.1");
    node->port = uint16_t(drv_get_param_uint(row, "port", 2947));
    node->timeout = uint16_t(std::min<uint64_t>(drv_get_param_uint(row, "timeout", 10000), UINT16_MAX));
    node->watch_request = drv_get_param_str(row, "watch_request", WATCH_DEFAULT);
    node->backlog = false;
    json_stream_init(&node->stream);
    if (!node->host) node->host = "127.0.0.1";
    if (!node->watch_request) node->watch_request = "";

    drv_log_app(ns_next_id, "connect to %s:%u", node->host, unsigned(node->port));
    ns_conn_t *c = ns_tcp_create(node->host, node->port, 0, 0, node->timeout, 1, on_event, node);
    node->conn = c;
    if (!c) return;
    c->parser = locate_parser;
    c->max_read_size = LOCATE_REPORT_MAX;
    c->flags |= NS_F_INACTIVITY;
    ns_connect(c);
}

void locate_unload_node(int index) {
    locate_node_t *node = node_at(index);
    ns_conn_t *c = node->conn;
    node->conn = nullptr;
    if (!c) return;
    // The record goes with the table; whatever the connection still raises is ignored.
    c->user_data = nullptr;
    ns_close(c);
}

void locate_upload_var(int index, const json_tok_t *row) {
    drv_vars[index].flags |= DRV_VAR_READONLY;
    locate_var_t *v = var_at(uint32_t(index));
    v->nodeid = uint32_t(drv_get_param_uint(row, "nodeid", 0));
    v->klass = drv_get_param_str(row, "class", "TPV");
    v->parameter = drv_get_param_str(row, "parameter", "time");
    if (!v->klass) v->klass = "";
    if (!v->parameter) v->parameter = "";
}

void locate_after_upload(void) { drv_push_error_to_all_vars(DRV_LOCATE_ERROR_DAEMON_OFFLINE); }

// The member's value; false when it holds none. A time that is no date text (a GPS time is never
// the epoch itself), or a text, object, array or null for any other member, would otherwise be
// published as a good 0.
static bool member_value(const locate_var_t *v, const json_tok_t *member, double &value) {
    if (!member) return false;
    if (strcmp(v->parameter, "time") == 0) {
        int64_t t = json_is_str(member) ? time_from_iso8601(json_tos(member)) : 0;
        value = double(t);
        return t != 0;
    }
    value = json_tod(member);
    return json_is_num(member) || json_is_bool(member);
}

void locate_apply(const locate_node_t *node, const json_tok_t *report) {
    const json_tok_t *class_tok = json_param_tok(report, "class");
    if (!json_is_str(class_tok)) return;
    const char *klass = json_tos(class_tok);
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        const locate_var_t *v = var_at(i);
        if (v->nodeid != node->index || strcmp(v->klass, klass) != 0) continue;
        double value;
        if (member_value(v, json_tok(report, v->parameter), value)) drv_change_value_and_push(int(i), 0, value);
        else
            drv_change_error_and_push(int(i), 0, DRV_LOCATE_ERROR_PARAMETER);
    }
}
