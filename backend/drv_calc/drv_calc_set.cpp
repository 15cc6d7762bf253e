// Client writes: the limits, the "set" forwarded to the core for a bare $N or $VN variable
// with the core's answer relayed to the client, and the local write of every other variable.
#include "drv_calc.h"

#include "base/err.h"

#include <unordered_map>

namespace {

// A forwarded "set" waiting for the core. The client is found again by connection number and
// request sequence: its connection may be gone, and its request freed, before the core answers.
struct pending_t {
    uint32_t number;
    uint64_t seq;
};

std::unordered_map<uintptr_t, pending_t> pending;
uintptr_t next_key = 0;

ns_rpc_request_t *client_request(const pending_t &p) { return ns_rpc_get_request(p.number, p.seq); }

void cb_set_var(ns_rpc_request_t *, ns_rpc_response_t *resp, void *user_data) {
    auto it = pending.find(reinterpret_cast<uintptr_t>(user_data));
    if (it == pending.end()) return;
    pending_t p = it->second;
    pending.erase(it);
    int code = resp && resp->error ? int(json_int(resp->error, "code")) : 0;
    const char *message = resp && resp->error ? json_str(resp->error, "message") : nullptr;
    if (code) drv_log_app(p.number, "SET error: %s", message ? message : errstr(code));
    else
        drv_log_app(p.number, "SET complete");
    if (ns_rpc_request_t *client = client_request(p)) drv_response_set_var_ex(client, code, message);
}

void set_remote_var(ns_rpc_request_t *req, int index, int32_t var, double value, const char *payload,
                    uint32_t payload_len) {
    jstr_t *js = &temp_str;
    drv_peer_set(js, index, var, value, payload, payload_len);
    if (++next_key == 0) next_key = 1;
    pending[next_key] = {req->rpc ? req->rpc->number : 0, req->seq};
    ns_rpc_api_log_next_request("var,value,payload", "result");
    ns_rpc_request(calc_core->rpc, "set", js->buf, js->len, cb_set_var, reinterpret_cast<void *>(next_key));
}

}  // namespace

void cb_drv_set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len) {
    const calc_var_t *cv = calc_var(index);
    if (value > cv->max) return drv_response_set_var(req, DRV_CALC_ERROR_MAX_LIMIT);
    if (value < cv->min) return drv_response_set_var(req, DRV_CALC_ERROR_MIN_LIMIT);
    if (calc_forwards(cv)) {
        // The local value follows with the core's next update.
        if (calc_core && calc_core->rpc)
            set_remote_var(req, index, drv_expr_varid(&cv->expr), value, payload, payload_len);
        else
            drv_response_set_var(req, NS_RPC_ERROR_DISCONNECTED);
        return;
    }
    drv_change_payload(index, payload, payload_len);
    drv_change_value_and_push(index, 0, value);
    drv_response_set_var(req, 0);
}

void calc_set_free(void) { pending.clear(); }
