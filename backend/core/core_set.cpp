// Writes: the checks, the "set" sent to the owning driver, its answer relayed to the client,
// repeated attempts and reset values.
#include "core.h"

#include "base/err.h"
#include "base/times.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <vector>

namespace {

// A "set" waiting for its driver. The client is found again by connection number and
// request sequence, since its connection may be gone by the time the driver answers.
struct pending_t {
    uint32_t number;  // client connection, 0 = no client
    uint64_t req_seq;
    int index;
    uint32_t sn;   // the core's load counter when it was sent
    uint32_t seq;  // the write it belongs to
    pending_t *prev, *next;
};

pending_t *pending = nullptr;

// The state of a write, kept for the variables written since the table was loaded only:
// most variables are never written, and a record per variable would carry it for all.
struct write_t {
    double value;
    int64_t last_attempt;  // monotonic ms
    uint32_t seq;          // raised by every write; only its own success ends its retries
    uint16_t attempts_left;
};
std::unordered_map<int, write_t> writes;

write_t *write_of(int index) {
    auto it = writes.find(index);
    return it == writes.end() ? nullptr : &it->second;
}

// Some write may still have attempts left: the retry walk over every writable variable runs
// only then.
bool retries_armed = false;

void unlink_pending(pending_t *p) {
    if (p->prev) p->prev->next = p->next;
    else
        pending = p->next;
    if (p->next) p->next->prev = p->prev;
    delete p;
}

ns_rpc_request_t *client_request(uint32_t number, uint64_t seq) { return ns_rpc_get_request(number, seq); }

uint32_t number_of(const ns_rpc_request_t *req) { return req && req->rpc ? req->rpc->number : 0; }

void finish_set(pending_t *p, int code, const char *message) {
    // Only a success of this very write on this very table ends its retries: a late answer
    // to an older write says nothing about the value asked for now.
    if (code == 0 && p->sn == drv_sn && core_valid(p->index)) {
        write_t *w = write_of(p->index);
        if (core_var(p->index)->conf->retry_count && w && w->seq == p->seq) w->attempts_left = 0;
    }
    if (code) drv_log_app(p->number, "SET error: %s", message ? message : errstr(code));
    else
        drv_log_app(p->number, "SET complete");
    if (ns_rpc_request_t *client = client_request(p->number, p->req_seq))
        drv_response_set_var_ex(client, code, message);
    unlink_pending(p);
}

void cb_set_var(ns_rpc_request_t *, ns_rpc_response_t *resp, void *user_data) {
    int code = resp && resp->error ? int(json_int(resp->error, "code")) : 0;
    finish_set(static_cast<pending_t *>(user_data), code,
               resp && resp->error ? json_str(resp->error, "message") : nullptr);
}

void send_set(ns_rpc_request_t *req, int index, const core_var_t *cv, core_node_t *node, double raw,
              const char *payload, uint32_t payload_len, uint32_t seq) {
    jstr_t *js = &core_temp_str;
    drv_peer_set(js, index, cv->varid, raw, payload, payload_len);
    pending_t *p = new pending_t{number_of(req), req ? req->seq : 0, index, drv_sn, seq, nullptr, pending};
    if (pending) pending->prev = p;
    pending = p;
    ns_rpc_api_log_next_request("var,value,payload", "result");
    // A connection being torn down refuses the request and never calls back.
    if (ns_rpc_request(node->rpc, "set", js->buf, js->len, cb_set_var, p))
        finish_set(p, NS_RPC_ERROR_DISCONNECTED, nullptr);
}

}  // namespace

void cb_drv_set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len) {
    set_var(req, index, value, payload, payload_len);
}

void set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len) {
    if (!core_valid(index)) {
        if (req) drv_response_set_var(req, DRV_ERROR_VAR_NOT_FOUND);
        return;
    }
    write_t &w = writes[index];
    w.value = value;
    w.attempts_left = uint16_t(core_var(index)->conf->retry_count);
    retries_armed |= w.attempts_left != 0;
    if (++w.seq == 0) w.seq = 1;  // 0 marks attempts of no write
    set_var_attempt(req, index, value, payload, payload_len, w.seq);
}

void set_var_attempt(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len,
                     uint32_t seq) {
    core_var_t *cv = core_var(index);
    write_t *w = write_of(index);
    uint32_t number = number_of(req);
    drv_log_app(number, "SET %s = %f, payload %u B, attempt %u/%u", drv_vars[index].name, value, payload_len,
                unsigned(cv->conf->retry_count - (w ? w->attempts_left : 0) + 1), unsigned(cv->conf->retry_count));
    core_node_t *node = core_node_of(cv);
    if (w && w->attempts_left) {
        w->last_attempt = time_clock();
        w->attempts_left--;
    }
    int code = core_check_write(cv, node, value);
    double raw = 0;
    bool sim = cv->flags & CORE_VAR_SIM;
    if (!code && !sim) {
        raw = core_to_driver(cv, value);
        if (!std::isfinite(raw)) code = CORE_ERROR_SCALING;
    }
    if (code) {
        drv_log_app(number, "SET error: %s", errstr(code));
        if (req) drv_response_set_var(req, code);
        return;
    }
    if (sim) {
        // The local set cannot fail, so it is the write's success: no retries follow.
        if (w) w->attempts_left = 0;
        drv_change_value(index, 0, value);
        push_change(index);
        if (req) drv_response_set_var(req, 0);
        return;
    }
    send_set(req, index, cv, node, raw, payload, payload_len, seq);
}

void retry_check(void) {
    if (!retries_armed) return;
    retries_armed = false;
    int64_t now = time_clock();
    // Due attempts go out in index order, as a walk over the table would send them.
    std::vector<int> due;
    for (const auto &[index, w] : writes) {
        if (w.attempts_left && now - w.last_attempt >= core_var(index)->conf->retry_interval) due.push_back(index);
        retries_armed |= w.attempts_left != 0;
    }
    std::sort(due.begin(), due.end());
    for (int index : due) {
        write_t w = writes[index];
        set_var_attempt(nullptr, index, w.value, nullptr, 0, w.seq);
        if (const write_t *after = write_of(index)) retries_armed |= after->attempts_left != 0;
    }
}

void reset_check(void) {
    int64_t now = time_ms(), clk = time_clock();
    const int32_t *list = static_cast<const int32_t *>(core_reset_vars.items);
    for (uint32_t i = 0; i < core_reset_vars.count; i++) {
        int index = list[i];
        core_var_t *cv = core_var(index);
        const drv_var_t *v = &drv_vars[index];
        // Compared at the published digits, and sent at most once per interval while the
        // driver has not taken it yet.
        core_ext_t *e = cv->ext;
        if (v->error || !core_differs(v->value, e->reset_value, drv_var_round(v), 0)) continue;
        if (now - v->time < e->reset_interval) continue;
        if (e->last_reset && clk - e->last_reset < e->reset_interval) continue;
        e->last_reset = clk;
        drv_log_app(0, "reset value %s to %f", v->name, e->reset_value);
        set_var_attempt(nullptr, index, e->reset_value, nullptr, 0, 0);
    }
}

uint16_t core_attempts_left(int index) {
    const write_t *w = write_of(index);
    return w ? w->attempts_left : 0;
}

void core_writes_clear(void) {
    std::unordered_map<int, write_t>().swap(writes);
    retries_armed = false;
}

void core_set_free(void) {
    while (pending) unlink_pending(pending);
    core_writes_clear();
}
