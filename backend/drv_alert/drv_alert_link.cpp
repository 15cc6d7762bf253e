// The link to the core: the "update" subscription over every core variable the alarms
// read, the remote values it delivers, the expression accessors over them, the loss of the
// core, and the driver loop.
#include "drv_alert.h"

#include "base/jstr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

vec_t roc_vars, poll_vars;
service_t *alert_core = nullptr;

namespace {

// A core index an alarm reads, one per reference (an alarm that reads an index twice is
// evaluated twice per change of it). Eight bytes where a general index would take twelve:
// a table of a million alarms holds at least a million.
struct Link {
    int32_t core;
    int32_t local;
    bool operator<(const Link &o) const { return core != o.core ? core < o.core : local < o.local; }
};
std::vector<Link> links;  // by core index, then table order, once sorted
bool links_sorted = true;
std::vector<remote_value_t> values;  // one per linked core index, ascending

jstr_t sub_str;
json_buffer_t payload_buf;
int64_t last_second = -1;
bool resubscribe_due = false;  // the core closed the subscription

void sort_links(void) {
    if (!links_sorted) std::sort(links.begin(), links.end());
    links_sorted = true;
}

bool core_up(void) { return alert_core && alert_core->connected && alert_core->rpc; }

// Evaluates every alarm that follows the core index and is not left to its schedule.
void refresh_linked(int32_t core_index) {
    sort_links();
    auto at = std::lower_bound(links.begin(), links.end(), Link{core_index, INT32_MIN});
    for (; at != links.end() && at->core == core_index; ++at) {
        const int32_t local = at->local;
        const alert_var_t *a = alert_var(local);
        if (alert_on_change(a)) refresh_var(local);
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
    auto at = std::lower_bound(values.begin(), values.end(), core_index,
                               [](const remote_value_t &r, int32_t key) { return r.core < key; });
    return at != values.end() && at->core == core_index ? &*at : nullptr;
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

void alert_link(int32_t core_index, int local) {
    links_sorted = links_sorted && (links.empty() || !(Link{core_index, local} < links.back()));
    links.push_back({core_index, int32_t(local)});
}

// Not only emptied: the room of a larger table goes back with it.
void alert_links_free(void) {
    std::vector<Link>().swap(links);
    links_sorted = true;
}

void alert_values_free(void) {
    for (uint32_t k = 0; k < payloads.count; k++) free(static_cast<Payload *>(payloads.items)[k].text);
    vec_free(&payloads);
    vec_init(&payloads, sizeof(Payload), 0);
    std::vector<remote_value_t>().swap(values);
}

void alert_values_rebuild(void) {
    alert_values_free();
    sort_links();
    links.shrink_to_fit();  // grown by doubling while the table loaded
    size_t distinct = 0;
    for (size_t k = 0; k < links.size(); k++) distinct += k == 0 || links[k].core != links[k - 1].core;
    values.reserve(distinct);
    for (size_t k = 0; k < links.size(); k++)
        if (k == 0 || links[k].core != links[k - 1].core) values.push_back({links[k].core, 0, 0, 0, 0});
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
    sort_links();
    for (const Link &l : links) jstr_int(js, l.core);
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
        refresh_linked(int32_t(index));
    }
}

void alert_core_lost(void) {
    for (remote_value_t &r : values) r.error = DRV_ALERT_ERROR_CORE_OFFLINE;
    sort_links();
    for (const Link &l : links) refresh_var(l.local);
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
