// The link to the core: the links from core indexes to local expressions, the table of
// received core values, the "update" subscription, the refresh of linked variables and the
// loss of the core connection.
#include "drv_calc.h"

#include <cstring>

namespace {

// Raised per update row (and per core loss), so a variable linked twice to one core index,
// through $7 and $V7, is refreshed once: a counter must not add its result twice.
uint32_t row_seq = 0;
// A subscription the core closed is renewed at the next pass, but not sooner than a second
// after the last renewal: a core that keeps refusing is not asked at every pass.
bool renew_due = false;
int64_t last_renewal = 0;
constexpr int64_t RENEW_INTERVAL = 1000;

uint32_t next_row(void) {
    if (++row_seq == 0) row_seq = 1;  // 0 is the stamp of a variable never refreshed
    return row_seq;
}

int32_t local_at(int64_t pos) {
    int32_t index;
    memcpy(&index, index_get_item(&varid_index, pos), sizeof index);
    return index;
}

const remote_value_t *remote(int32_t var) {
    return var < 0 ? nullptr : static_cast<const remote_value_t *>(index_first_item(&value_index, var));
}

double get_remote_time(int32_t var) {
    const remote_value_t *r = remote(var);
    return r ? double(r->time) : 0;
}

double get_remote_value(int32_t var) {
    const remote_value_t *r = remote(var);
    return r ? r->value : 0;
}

double get_remote_error(int32_t var) {
    const remote_value_t *r = remote(var);
    return r ? r->error : 0;
}

double get_remote_status(int32_t var, int *error) {
    const remote_value_t *r = remote(var);
    if (!r) return 0;
    if (r->time == 0) *error = DRV_ERROR_WAIT_DATA;
    else if (r->error)
        *error = DRV_ERROR_UNRELIABLE_VAR;
    return *error ? 0 : r->value;
}

bool follows_updates(const calc_var_t *cv) { return (cv->period == 0 && !cv->cron) || cv->time_func; }

void set_initial_value(int index, const calc_var_t *cv) {
    switch (drv_expr_kind(&cv->expr)) {
    case DRV_EXPR_CONST: drv_change_value_and_push(index, 0, cv->expr.constant); break;
    case DRV_EXPR_INVALID: drv_change_error_and_push(index, 0, DRV_ERROR_EXPRESSION); break;
    default:
        if (drv_vars[index].time == 0) drv_change_value_and_push(index, 0, cv->initval);
    }
}

void rebuild_values(void) {
    index_sort(&varid_index);
    index_reset(&value_index);
    int64_t last = -1;
    for (uint64_t pos = 0; pos < varid_index.count; pos++) {
        int64_t key = index_get_index(&varid_index, int64_t(pos));
        if (key != last) index_add(&value_index, key, nullptr);
        last = key;
    }
    index_sort(&value_index);
}

void cb_core_update(ns_rpc_subscription_t *sub, void *) {
    if (sub->flags & NS_RPC_SUB_CLOSE) {
        renew_due = true;
        return;
    }
    if (sub->data && drv_vars_loaded) calc_apply_update(sub->data);
}

// Counters over a lost core keep their sum and show the loss: the last values would
// otherwise be added once more.
void lose_linked_var(int index) {
    calc_var_t *cv = calc_var(index);
    if (!cv->counter) return refresh_linked_var(index, false);
    int error = 0;
    drv_get_expr_value(&cv->expr, get_remote_status, get_remote_time, get_remote_value, get_remote_error, &error);
    if (error != DRV_ERROR_WAIT_DATA) drv_change_error_and_push(index, 0, DRV_CALC_ERROR_CORE_OFFLINE);
}

void apply_row(void *, const drv_update_row_t *r) {
    if (r->index < 0) return;
    bool changed = false;
    if (auto *entry = static_cast<remote_value_t *>(index_first_item(&value_index, r->index))) {
        entry->time = r->time;
        entry->value = r->value;
        entry->error = r->error;
        changed = entry->primed;
        entry->primed = true;
    }
    int64_t first, last;
    if (!index_range(&varid_index, r->index, &first, &last)) return;
    uint32_t seq = next_row();
    for (int64_t pos = first; pos <= last; pos++) {
        int32_t index = local_at(pos);
        calc_var_t *cv = calc_var(index);
        if (cv->refreshed == seq || !follows_updates(cv)) continue;
        cv->refreshed = seq;
        refresh_linked_var(index, changed);
    }
}

}  // namespace

void calc_link_var(int index, const char *text) {
    const drv_expr_t *e = &calc_var(index)->expr;
    int kind = drv_expr_kind(e);
    if (kind >= DRV_EXPR_VAR) {
        index_add_int32_t(&varid_index, drv_expr_varid(e), index);
    } else if (kind == DRV_EXPR_EXPR) {
        expr_var_list_t tokens = {nullptr};
        drv_get_expr_vars(text, &tokens);
        for (const expr_var_t *t = tokens.head; t; t = t->next)
            if (int32_t id = drv_get_expr_varid(t->name); id >= 0) index_add_int32_t(&varid_index, id, index);
        expr_var_list_free(&tokens);
    }
}

void cb_drv_after_upload(void) {
    for (uint32_t i = 0; i < drv_vars_count; i++) set_initial_value(int(i), calc_var(int(i)));
    rebuild_values();
    if (calc_core && calc_core->connected) resubscribe_core();
    if (!calc_server) {
        for (uint32_t k = 0; k < aggregates.count; k++)
            drv_change_error_and_push(static_cast<calc_aggregate_t *>(aggregates.items)[k].index, 0,
                                      DRV_CALC_ERROR_SERVER_SIDE_ONLY);
    } else if (calc_server->connected) {
        resubscribe_server();
    }
}

void cb_drv_before_unload(void) {
    index_reset(&varid_index);
    unsubscribe_server();
    vec_reset(&aggregates);
}

void cb_service_connected(service_t *s) {
    if (!drv_vars_loaded) return;
    if (s == calc_core) resubscribe_core();
    else if (s == calc_server)
        resubscribe_server();
}

void cb_service_disconnected(service_t *s) {
    if (s != calc_core || !drv_vars_loaded) return;
    for (uint64_t pos = 0; pos < value_index.count; pos++)
        static_cast<remote_value_t *>(index_get_item(&value_index, int64_t(pos)))->error = DRV_CALC_ERROR_CORE_OFFLINE;
    uint32_t seq = next_row();
    for (uint64_t pos = 0; pos < varid_index.count; pos++) {
        int32_t index = local_at(int64_t(pos));
        calc_var_t *cv = calc_var(index);
        if (cv->refreshed == seq) continue;
        cv->refreshed = seq;
        lose_linked_var(index);
    }
}

void resubscribe_core(void) {
    renew_due = false;
    last_renewal = drv_clk;
    for (uint64_t pos = 0; pos < value_index.count; pos++)
        static_cast<remote_value_t *>(index_get_item(&value_index, int64_t(pos)))->primed = false;
    ns_rpc_t *rpc = calc_core ? calc_core->rpc : nullptr;
    if (!rpc) return;
    drv_log_app(0, "resubscribe_core");
    ns_rpc_unsubscribe(rpc, "update", nullptr, nullptr, 0, cb_core_update, nullptr);
    jstr_t *js = &temp_str;
    drv_peer_open_update(js);
    for (uint64_t pos = 0; pos < varid_index.count; pos++) jstr_int(js, index_get_index(&varid_index, int64_t(pos)));
    drv_peer_close_update(js);
    ns_rpc_api_log_next_subscription("event,options/vars", "events", "changes");
    ns_rpc_subscribe(rpc, "update", nullptr, js->buf, int(js->len), cb_core_update, nullptr);
}

void calc_link_loop(void) {
    if (renew_due && calc_core && calc_core->connected && drv_vars_loaded && drv_clk - last_renewal >= RENEW_INTERVAL)
        resubscribe_core();
}

void calc_apply_update(const json_tok_t *data) {
    if (uint32_t(json_uint(data, "sn")) != drv_sn) {
        drv_log_app(0, "update, signature mismatch");
        return;
    }
    drv_read_update(data, apply_row, nullptr);
}

void refresh_linked_var(int index, bool added) {
    calc_var_t *cv = calc_var(index);
    const drv_var_t *v = &drv_vars[index];
    drv_log_app(0, "refresh %s", v->name);
    int error = 0;
    double result =
        drv_get_expr_value(&cv->expr, get_remote_status, get_remote_time, get_remote_value, get_remote_error, &error);
    if (error == DRV_ERROR_WAIT_DATA) return;
    if (error) {
        drv_change_error_and_push(index, 0, int16_t(error));
        return;
    }
    // A counter in error takes its own value back: the error clears, nothing is added.
    if (cv->counter) result = v->error || !added ? v->value : v->value + result;
    drv_change_value_and_push(index, 0, result);
}
