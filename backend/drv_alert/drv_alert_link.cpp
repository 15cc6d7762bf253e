// The link to the core: the "update" subscription over every core variable the alarms
// read, the remote values it delivers, the expression accessors over them, the loss of the
// core, and the driver loop.
#include "drv_alert.h"

#include "base/jstr.h"

#include <cstdlib>
#include <cstring>

index_t varid_index;
index_t value_index;
vec_t roc_vars, poll_vars;
service_t *alert_core = nullptr;

namespace {

jstr_t sub_str;
json_buffer_t payload_buf;
int64_t last_second = -1;
bool resubscribe_due = false;  // the core closed the subscription

int32_t local_at(int64_t pos) { return *static_cast<const int32_t *>(index_get_item(&varid_index, pos)); }

remote_value_t *remote_at(int64_t pos) { return static_cast<remote_value_t *>(index_get_item(&value_index, pos)); }

bool core_up(void) { return alert_core && alert_core->connected && alert_core->rpc; }

// Evaluates every alarm that follows the core index and is not left to its schedule.
void refresh_linked(int64_t core_index) {
    int64_t first, last;
    if (!index_range(&varid_index, core_index, &first, &last)) return;
    for (int64_t pos = first; pos <= last; pos++) {
        const int32_t local = local_at(pos);
        const alert_var_t *a = alert_var(local);
        if (!alert_scheduled(a) || a->time_func) refresh_var(local);
    }
}

// Payloads live apart from the remote values: few core variables carry one.
struct Payload {
    char *text;
    uint32_t len;
};
vec_t payloads;  // Payload, the slots remote_value_t.payload names

Payload *payload_of(const remote_value_t *r) {
    return r->payload ? static_cast<Payload *>(payloads.items) + (r->payload - 1) : nullptr;
}

void store_payload(remote_value_t *r, const json_tok_t *payload) {
    const bool some = payload && (payload->type == JSON_OBJECT || payload->type == JSON_ARRAY);
    if (!some && !r->payload) return;
    if (!r->payload) {
        vec_add(&payloads, nullptr);
        r->payload = payloads.count;
    }
    Payload *p = payload_of(r);
    if (!some) {
        free(p->text);
        *p = {nullptr, 0};
        return;
    }
    int len = 0;
    const char *text = json_stringify_buf(&payload_buf, payload, &len);
    p->text = static_cast<char *>(realloc(p->text, size_t(len) + 1));
    memcpy(p->text, text, size_t(len));
    p->text[len] = 0;
    p->len = uint32_t(len);
}

template <class F>
double with_remote(int32_t id, F f) {
    const remote_value_t *r = alert_remote(id);
    return r ? f(r) : 0;
}

}  // namespace

const char *alert_remote_payload(const remote_value_t *r, uint32_t *len) {
    const Payload *p = payload_of(r);
    *len = p ? p->len : 0;
    return p ? p->text : nullptr;
}

remote_value_t *alert_remote(int32_t core_index) {
    if (core_index < 0) return nullptr;
    return static_cast<remote_value_t *>(index_first_item(&value_index, core_index));
}

double get_remote_time(int32_t id) {
    return with_remote(id, [](const remote_value_t *r) { return double(r->time); });
}

double get_remote_value(int32_t id) {
    return with_remote(id, [](const remote_value_t *r) { return r->value; });
}

double get_remote_error(int32_t id) {
    return with_remote(id, [](const remote_value_t *r) { return double(r->error); });
}

double get_remote_status(int32_t id, int *error) {
    return with_remote(id, [error](const remote_value_t *r) {
        if (r->time == 0) *error = DRV_ERROR_WAIT_DATA;
        else if (r->error)
            *error = DRV_ERROR_UNRELIABLE_VAR;
        return *error ? 0 : r->value;
    });
}

void alert_link(int32_t core_index, int local) { index_add_int32_t(&varid_index, core_index, local); }

void alert_values_free(void) {
    for (uint32_t k = 0; k < payloads.count; k++) free(static_cast<Payload *>(payloads.items)[k].text);
    // Not only emptied: the room of a larger table goes back with it.
    vec_free(&payloads);
    vec_init(&payloads, sizeof(Payload), 0);
    index_free(&value_index);
    index_init(&value_index, sizeof(remote_value_t), 64);
}

void alert_values_rebuild(void) {
    alert_values_free();
    int64_t previous = -1;
    for (uint64_t pos = 0; pos < varid_index.count; pos++) {
        int64_t key = index_get_index(&varid_index, int64_t(pos));
        if (key == previous) continue;
        previous = key;
        index_add(&value_index, key, nullptr);
    }
    index_sort(&value_index);
}

void resubscribe(void) {
    if (!core_up()) return;
    resubscribe_due = false;
    drv_log_app(0, "resubscribe");
    ns_rpc_unsubscribe(alert_core->rpc, "update", nullptr, nullptr, 0, cb_core_update, nullptr);
    jstr_t *js = &sub_str;
    if (!js->buf) jstr_init(js, 1024);
    jstr_reset(js);
    jstr_opn_obj(js);
    if (drv_signature) jstr_akey_ustr(js, "signature", 9, drv_signature, 0);
    jstr_akey_uint(js, "sn", 2, drv_sn);
    jstr_akey_int(js, "as_index", 8, 1);
    jstr_akey_int(js, "defined", 7, 1);
    jstr_akey(js, "vars", 4);
    jstr_opn_arr(js);
    index_sort(&varid_index);
    for (uint64_t pos = 0; pos < varid_index.count; pos++) jstr_int(js, index_get_index(&varid_index, int64_t(pos)));
    jstr_cls_arr(js);
    jstr_cls_obj(js);
    ns_rpc_api_log_next_subscription("event,options/vars", "events", "changes");
    ns_rpc_subscribe(alert_core->rpc, "update", nullptr, js->buf, int(js->len), cb_core_update, nullptr);
}

void cb_core_update(ns_rpc_subscription_t *sub, void *) {
    // Renewed from the loop, at most once a second: a core that refuses the subscription
    // at once must not make the two programs ping-pong at full speed.
    if (sub->flags & NS_RPC_SUB_CLOSE) {
        resubscribe_due = true;
        return;
    }
    if (!drv_vars_loaded || !sub->data) return;
    alert_apply_update(sub->data);
}

void alert_apply_update(const json_tok_t *data) {
    if (uint32_t(json_uint(data, "sn")) != drv_sn) {
        drv_log_app(0, "update, signature mismatch");
        return;
    }
    int64_t time = json_int(data, "time");
    const json_tok_t *changes = json_tok(data, "changes");
    if (!json_is_array(changes) || time == 0) return;
    const json_tok_t *row = changes + 1;
    for (int k = 0; k < changes->size; k++, row += json_span(row)) {
        if (row->type != JSON_ARRAY || row->size < 3) continue;
        const json_tok_t *cell[5] = {row + 1};
        for (int c = 1; c < row->size && c < 5; c++) cell[c] = cell[c - 1] + json_span(cell[c - 1]);
        const int64_t index = json_toi(cell[0]);
        time += json_toi(cell[1]);
        remote_value_t *r = index >= 0 && index <= INT32_MAX ? alert_remote(int32_t(index)) : nullptr;
        if (!r) continue;
        r->time = time;
        r->value = json_tod(cell[2]);
        r->error = row->size > 3 ? int16_t(json_toi(cell[3])) : 0;
        store_payload(r, row->size > 4 ? cell[4] : nullptr);
        refresh_linked(index);
    }
}

void alert_core_lost(void) {
    for (uint64_t pos = 0; pos < value_index.count; pos++)
        remote_at(int64_t(pos))->error = DRV_ALERT_ERROR_CORE_OFFLINE;
    index_sort(&varid_index);
    for (uint64_t pos = 0; pos < varid_index.count; pos++) refresh_var(local_at(int64_t(pos)));
}

// Only the core feeds the alarms: another peer's connection changes nothing.
void cb_service_connected(service_t *s) {
    if (s && s == alert_core && drv_vars_loaded) resubscribe();
}

void cb_service_disconnected(service_t *s) {
    if (s && s == alert_core && drv_vars_loaded) alert_core_lost();
}

void cb_drv_loop(void) {
    if (!drv_vars_loaded) return;
    const int64_t second = alert_clock_mono() / 1000;
    if (second != last_second) {
        last_second = second;
        if (resubscribe_due) resubscribe();
        for (uint32_t i = 0; i < drv_vars_count; i++) {
            check_shelve(int(i));
            check_delay(int(i));
        }
    }
    const int32_t *roc = static_cast<const int32_t *>(roc_vars.items);
    for (uint32_t k = 0; k < roc_vars.count; k++) check_roc(roc[k]);
    for (uint32_t n = 0; n < drv_nodes_count; n++) {
        const alert_node_t *node = alert_node(int(n));
        for (int32_t k = 0; k < node->summaries_count; k++) refresh_summary(node->summaries[k]);
    }
    const int32_t *poll = static_cast<const int32_t *>(poll_vars.items);
    for (uint32_t k = 0; k < poll_vars.count; k++) {
        if (alert_due(alert_var(poll[k]))) refresh_var(poll[k]);
    }
}

uint64_t alert_link_shrink(void) { return sub_str.buf ? jstr_shrink(&sub_str, 1024) : 0; }

void alert_link_free(void) {
    jstr_free(&sub_str);
    json_free_buffer(&payload_buf);
    last_second = -1;
    resubscribe_due = false;
}
