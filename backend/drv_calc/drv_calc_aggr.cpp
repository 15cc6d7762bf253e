// Aggregate variables: their subscriptions at the outside "server" service and the values and
// errors it delivers.
#include "drv_calc.h"

namespace {

// As for the core: a closed subscription is renewed at the next pass, at most once a second.
bool renew_due = false;
int64_t last_renewal = 0;
constexpr int64_t RENEW_INTERVAL = 1000;

const calc_aggregate_t *aggregate_at(uint32_t k) { return static_cast<const calc_aggregate_t *>(aggregates.items) + k; }

ns_rpc_t *server_rpc(void) { return calc_server ? calc_server->rpc : nullptr; }

void cb_server_aggregate(ns_rpc_subscription_t *sub, void *) {
    if (sub->flags & NS_RPC_SUB_CLOSE) {
        renew_due = true;
        return;
    }
    if (sub->data && drv_vars_loaded) calc_apply_aggregate(sub->id, sub->data);
}

}  // namespace

void calc_add_aggregate(const calc_aggregate_t *a) { vec_add(&aggregates, a); }

// Every text is escaped: a quote in a variable name or a filter must leave valid JSON.
void calc_aggregate_options(jstr_t *js, const calc_aggregate_t *a) {
    jstr_reset(js);
    jstr_opn_obj(js);
    jstr_akey_ustr(js, "tag_filter", 10, a->tag_filter, -1);
    jstr_akey_ustr(js, "function", 8, a->function, -1);
    jstr_akey_ustr(js, "val_filter", 10, a->val_filter, -1);
    jstr_akey_ustr(js, "val_expr", 8, a->val_expr, -1);
    jstr_akey_ustr(js, "prefix", 6, a->prefix_len ? a->prefix : nullptr, a->prefix_len);
    jstr_akey_ustr(js, "cron", 4, a->cron, -1);
    jstr_akey_int(js, "unrel", 5, a->unrel);
    jstr_akey_int(js, "period", 6, calc_var(a->index)->period);
    jstr_akey_ustr(js, "var", 3, a->name, -1);
    jstr_cls_obj(js);
}

void resubscribe_server(void) {
    renew_due = false;
    last_renewal = drv_clk;
    ns_rpc_t *rpc = server_rpc();
    if (!rpc) return;
    for (uint32_t k = 0; k < aggregates.count; k++) {
        const calc_aggregate_t *a = aggregate_at(k);
        calc_aggregate_options(&temp_str, a);
        ns_rpc_api_log_next_subscription("event,id,options", "$events", "changes");
        ns_rpc_subscribe(rpc, "aggregate", a->name, temp_str.buf, int(temp_str.len), cb_server_aggregate, nullptr);
    }
}

void unsubscribe_server(void) {
    ns_rpc_t *rpc = server_rpc();
    if (!rpc) return;
    for (uint32_t k = 0; k < aggregates.count; k++)
        ns_rpc_unsubscribe(rpc, "aggregate", aggregate_at(k)->name, nullptr, 0, cb_server_aggregate, nullptr);
}

void calc_apply_aggregate(const char *id, const json_tok_t *data) {
    int index = drv_index_by_name(id);
    if (index < 0 || !calc_var(index)->aggregate || !json_is_object(data)) return;
    if (int64_t error = json_int(data, "error")) drv_change_error_and_push(index, 0, int16_t(error));
    else
        drv_change_value_and_push(index, 0, json_dbl(data, "value"));
}

void calc_aggr_loop(void) {
    if (renew_due && calc_server && calc_server->connected && drv_vars_loaded &&
        drv_clk - last_renewal >= RENEW_INTERVAL)
        resubscribe_server();
}
