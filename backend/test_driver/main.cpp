// A driver with a pretend device, for tests of the driver framework and of the programs that
// talk to drivers. Columns of its own:
//   "step", "period": the value rises by step * "step_scale" every period ms (0 = never);
//   "defer": a "set" is applied and answered on a later pass instead of at once;
//   "fail": a "set" is refused with this error code ("device refused").
// "set" stores the written value (and payload) as the device's answer. The method "change"
// {"name": value, ...} changes several variables in one pass. Every hook leaves an APP line
// while "log_hooks" is on, so a test can see when it ran.
#include <vector>

#include "drv/drv.h"
#include "rpc/service.h"

namespace {

struct var_data_t {
    double step;
    int64_t period;
    int64_t next;
    int64_t fail;
    int defer;
};

// A deferred "set", found again by connection and sequence number: the caller may be gone
// (and its request freed) before the answer is due.
struct pending_t {
    uint32_t number;
    uint64_t seq;
    int index;
    double value;
};

std::vector<pending_t> pending;
double step_scale = 1;
bool log_hooks = true;

#define HOOK_LOG(...)                               \
    do {                                            \
        if (log_hooks) drv_log_app(0, __VA_ARGS__); \
    } while (0)

var_data_t *data_of(int index) { return static_cast<var_data_t *>(drv_vars_data) + index; }

void upload_var(int index, const json_tok_t *row) {
    var_data_t *d = data_of(index);
    d->step = drv_get_param_dbl(row, "step", 0);
    d->period = drv_get_param_int(row, "period", 0);
    d->defer = int(drv_get_param_int(row, "defer", 0));
    d->fail = drv_get_param_int(row, "fail", 0);
}

void apply(int index, double value, const char *payload, uint32_t len) {
    if (payload) drv_change_payload(index, payload, len);
    drv_change_value_and_push(index, 0, value);
}

void set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t len) {
    const var_data_t *d = data_of(index);
    HOOK_LOG("hook set %s %g", drv_vars[index].name, value);
    if (d->fail) {
        drv_response_set_var_ex(req, int(d->fail), "device refused");
    } else if (d->defer) {
        pending.push_back({req->rpc->number, req->seq, index, value});
    } else {
        apply(index, value, payload, len);
        drv_response_set_var(req, 0);
    }
}

ns_rpc_request_t *queued(const pending_t &p) { return ns_rpc_get_request(p.number, p.seq); }

// Deferred sets are answered one pass after they arrived, with the table they were made for.
void answer_pending(void) {
    for (const pending_t &p : pending) {
        ns_rpc_request_t *req = queued(p);
        if (!req) continue;
        if (uint32_t(p.index) < drv_vars_count) {
            apply(p.index, p.value, nullptr, 0);
            drv_response_set_var(req, 0);
        } else {
            drv_response_set_var(req, DRV_ERROR_VAR_NOT_FOUND);
        }
    }
    pending.clear();
}

void loop(void) {
    answer_pending();
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        var_data_t *d = data_of(int(i));
        if (d->period > 0 && drv_is_time(d->period, nullptr, &d->next))
            drv_change_value_and_push(int(i), 0, drv_vars[i].value + d->step * step_scale);
    }
}

// {"name": value, ...}: answers the number of variables that changed.
void api_change(ns_rpc_request_t *req) {
    const json_tok_t *p = req->params;
    if (!json_is_object(p)) {
        ns_rpc_response_err_params(req);
        return;
    }
    int changed = 0;
    const json_tok_t *t = p + 1;
    for (int i = 0; i < p->size; i++, t += json_span(t)) {
        int index = drv_index_by_name(json_tos(t));
        if (index >= 0 && json_is_num(t + 1)) changed += drv_change_value_and_push(index, 0, json_tod(t + 1));
    }
    ns_rpc_response_int(req, changed);
}

void report(const char *what, const int *, uint32_t count) { HOOK_LOG("hook %s %u", what, count); }

}  // namespace

int main() {
    drv_default_param_title = "test_driver";
    drv_default_param_unix_socket = "test_driver.us";
    drv_default_param_tcp_port = 11291;
    drv_param_values_file = "values.kvdb";
    drv_param_var_data_size = sizeof(var_data_t);
    drv_on_config = [](cfg_t *cfg) { step_scale = cfg_dbl(cfg, "step_scale", 1); };
    drv_on_conflog = [](cfg_t *cfg) { log_hooks = cfg_flag(cfg, "log_hooks", 1); };
    drv_on_init = [] {
        HOOK_LOG("hook init");
        service_api("change", api_change, nullptr, nullptr, "result");
    };
    drv_on_ready = [] { HOOK_LOG("hook ready"); };
    drv_on_start = [] { HOOK_LOG("hook start %u vars", drv_vars_count); };
    drv_on_upload_var = upload_var;
    drv_on_after_upload = [] { HOOK_LOG("hook after upload %u vars", drv_vars_count); };
    drv_on_before_unload = [] { HOOK_LOG("hook before unload %u vars", drv_vars_count); };
    drv_on_set_var = set_var;
    drv_on_subscribe = [](const int *indexes, uint32_t count) { report("subscribe", indexes, count); };
    drv_on_unsubscribe = [](const int *indexes, uint32_t count) { report("unsubscribe", indexes, count); };
    drv_on_loop = loop;
    drv_on_stop = [] { HOOK_LOG("hook stop"); };
    drv_on_exit = [] { HOOK_LOG("hook exit %u vars", drv_vars_count); };
    drv_on_free = [] {
        HOOK_LOG("hook free");
        pending.clear();
    };
    return drv_main();
}
