// Modbus driver: "set" turned into write requests ahead of the reads, their answers, and the
// metric variables that publish the driver's own request statistics.
#include "modbus/drv_mb.h"

#include "base/err.h"
#include "base/times.h"
#include "modbus/modbus.h"

#include <algorithm>
#include <cstring>

static void answer(ns_rpc_request_t *req, int code) {
    if (req && drv_mb_on_answer) drv_mb_on_answer(req, code);
}

// The other bit variables of the register the variable is read from.
template <class F>
static void each_bit_sibling(const mb_connection_t *con, int index, F f) {
    const mb_var_t *v = drv_mb_var(index);
    if (!v->bit) return;
    const int64_t key = drv_mb_var_key(v);
    const int32_t *begin = con->polled, *end = begin + con->polled_count;
    const int32_t *p =
        std::lower_bound(begin, end, key, [](int32_t i, int64_t k) { return drv_mb_var_key(drv_mb_var(i)) < k; });
    for (; p < end && drv_mb_var_key(drv_mb_var(*p)) == key; p++)
        if (*p != index && drv_mb_var(*p)->bit) f(drv_mb_var(*p));
}

mb_request_t *drv_mb_check_write_queue(mb_connection_t *con, int index, double value) {
    // A function-6 pair is one write: its leading half stands for it.
    auto unsent_writes = [&](mb_request_t **oldest, mb_request_t **newest) {
        int n = 0;
        *oldest = *newest = nullptr;
        for (mb_request_t *r = con->head; r && (r->flags & MB_RQ_WRITE); r = r->next) {
            if (r->var_index != index || (r->flags & MB_RQ_SENT) || (r->partner && !(r->flags & MB_RQ_LEAD))) continue;
            if (!n++) *oldest = r;
            *newest = r;
        }
        return n;
    };
    // A repeated value is refused before anything is pushed out for it.
    mb_request_t *oldest, *newest;
    int count = unsent_writes(&oldest, &newest);
    if (newest && newest->value == value) return newest;
    if (count >= 4) drv_mb_close_request(con, oldest, nullptr, 0, drv_mb_err(DRV_MB_ERR_QUEUE_OVERFLOW));
    return nullptr;
}

static mb_request_t *write_request(mb_connection_t *con, ns_rpc_request_t *req, int index, uint8_t function,
                                   uint16_t start, uint16_t count, const uint8_t *data, double value) {
    const mb_var_t *v = drv_mb_var(index);
    mb_request_t *r = drv_mb_create_request(con);
    r->slave = v->slave;
    r->function = function;
    r->reg_type = v->reg_type;
    r->start = start;
    r->count = count;
    memcpy(r->data, data, 2u * count);
    r->flags |= MB_RQ_WRITE;
    r->value = value;
    r->var_index = index;
    r->client = req;
    drv_mb_contribute(r, drv_mb_node(v->nodeid), count);
    return r;
}

static void queue_write(mb_connection_t *con, mb_request_t *r) {
    drv_mb_insert_write_request(con, r);
    drv_mb_log_trace(con, r, "  ", "request created");
    r->flags &= (uint8_t)~MB_RQ_NEW;
}

void drv_mb_set_var(ns_rpc_request_t *req, int index, double value, const char *, uint32_t) {
    mb_var_t *v = drv_mb_var(index);
    mb_node_t *n = drv_mb_node(v->nodeid);
    // A register type refused at load is never written, whatever the variable's other columns.
    if (v->reg_type == MB_REG_NONE && n) return answer(req, drv_mb_err(DRV_MB_ERR_REG_TYPE));
    // Without a node or a writable register type there is nothing to write to.
    if (!n || !n->con->transport || (v->reg_type != MB_REG_HR && v->reg_type != MB_REG_COIL))
        return answer(req, DRV_ERROR_READONLY);
    mb_connection_t *con = n->con;
    if (drv_mb_on_log) drv_mb_on_log(0, "set value: %s = %.17g", drv_vars[index].name, value);
    uint8_t raw[4];
    double held;  // what the device holds once the write succeeds
    if (v->reg_type == MB_REG_COIL) {
        raw[0] = value != 0 ? 0xFF : 0;
        raw[1] = 0;
        held = value != 0;
    } else {
        // Refused rather than pinned: 70000 must not reach an int16 register as 32767.
        memcpy(raw, v->raw, sizeof raw);
        if (!modbus_encode(v->format, value, raw)) {
            int code = drv_mb_err(DRV_MB_ERR_VALUE_RANGE);
            if (drv_mb_on_log) drv_mb_on_log(0, "set value: %s: %s", drv_vars[index].name, errstr(code));
            return answer(req, code);
        }
        // A bit is written with the whole register: the other 15 bits must be known first.
        if (v->bit && !v->read) return answer(req, DRV_ERROR_WAIT_DATA);
        held = modbus_decode(v->format, raw);
    }
    mb_request_t *dup = drv_mb_check_write_queue(con, index, held);
    if (dup) {
        int code = drv_mb_err(DRV_MB_ERR_QUEUE_OVERFLOW);
        drv_mb_log_req(con, dup, "  ", "error request", errstr(code));
        return answer(req, code);
    }
    if (v->reg_type == MB_REG_COIL) {
        queue_write(con, write_request(con, req, index, MB_FC_WRITE_CL, v->address, 1, raw, held));
    } else {
        memcpy(v->raw, raw, sizeof raw);
        each_bit_sibling(con, index, [&](mb_var_t *o) { memcpy(o->raw, raw, sizeof raw); });
        if (n->fc16) {
            queue_write(con, write_request(con, req, index, MB_FC_WRITE_HRS, v->address, v->regs, raw, held));
        } else if (v->regs == 1) {
            queue_write(con, write_request(con, req, index, MB_FC_WRITE_HR, v->address, 1, raw, held));
        } else {
            // The second register goes first; the caller is answered when both are done.
            mb_request_t *lead =
                write_request(con, req, index, MB_FC_WRITE_HR, (uint16_t)(v->address + 1), 1, raw + 2, held);
            mb_request_t *tail = write_request(con, req, index, MB_FC_WRITE_HR, v->address, 1, raw, held);
            lead->flags |= MB_RQ_LEAD;
            lead->partner = tail;
            tail->partner = lead;
            queue_write(con, lead);
            queue_write(con, tail);
        }
    }
    drv_mb_process_con_requests(con);
}

void drv_mb_close_write(mb_connection_t *con, mb_request_t *r, int error) {
    mb_request_t *p = r->partner;
    int index = r->var_index;
    double held = r->value;
    ns_rpc_request_t *client = r->client;
    drv_mb_del_request(con, r);
    if (p) {
        // Half of a pair: its partner answers, with this half's error when it failed, so a
        // failed half is never reported as success.
        p->partner = nullptr;
        if (error) drv_mb_close_request(con, p, nullptr, 0, error);
        return;
    }
    mb_var_t *v = drv_mb_var(index);
    if (!error) {
        v->errors = 0;
        drv_change_value_and_push(index, 0, held);
    } else if (v->bit) {
        // The image now differs from the device in a way nobody knows: read it again first.
        v->read = 0;
        each_bit_sibling(con, index, [](mb_var_t *o) { o->read = 0; });
    }
    answer(client, error);
}

// ---- Metric variables ----

static const char *const metric_names[] = {
    "requests", "errors", "vars", "registers", "quality", "art", "rps", "eps", "varps", "regps", "up", "down",
};
static const char *const total_names[] = {
    "total_requests", "total_errors", "total_vars",  "total_registers", "total_quality", "total_art",
    "total_rps",      "total_eps",    "total_varps", "total_regps",     "total_queue",
};

static bool same_name(const char *name, const char *lower) {
    size_t n = strlen(lower);
    if (strlen(name) != n) return false;
    bool low = true, up = true;
    for (size_t i = 0; i < n; i++) {
        low = low && name[i] == lower[i];
        up = up && name[i] == (char)toupper((unsigned char)lower[i]);
    }
    return low || up;
}

int drv_mb_metric_code(const char *name) {
    for (int i = 0; i < 12; i++)
        if (same_name(name, metric_names[i])) return i + 1;
    for (int i = 0; i < 11; i++)
        if (same_name(name, total_names[i])) return i + 101;
    return 0;
}

struct counters_t {
    uint64_t requests, errors, vars, regs, success, response_time, queue;
};

// The metric's value from the counters and its new samples; false when there is nothing to
// publish (unknown code, or no time passed for a rate).
static bool compute(mb_metric_t *m, const counters_t &c, uint64_t now, double *out) {
    auto delta = [&](uint64_t cur) {
        uint64_t d = cur - m->sample1;
        m->sample1 = cur;
        return (double)d;
    };
    auto rate = [&](uint64_t cur) {
        uint64_t dt = now - m->sample2;
        if (!dt) return false;
        m->sample2 = now;
        *out = delta(cur) / ((double)dt / 1000);
        return true;
    };
    auto per_request = [&](uint64_t cur) {
        double d = (double)(cur - m->sample2);
        m->sample2 = cur;
        double requests = delta(c.requests);
        return requests ? d / requests : 0.0;
    };
    bool total = m->code > 100;
    switch (total ? m->code - 100 : m->code) {
    case 1: *out = delta(c.requests); return true;
    case 2: *out = delta(c.errors); return true;
    case 3: *out = delta(c.vars); return true;
    case 4: *out = delta(c.regs); return true;
    case 5: *out = total ? per_request(c.success) : std::min(1.0, per_request(c.success)); return true;
    case 6: *out = per_request(c.response_time); return true;
    case 7: return rate(c.requests);
    case 8: return rate(c.errors);
    case 9: return rate(c.vars);
    case 10: return rate(c.regs);
    case 11: *out = total ? delta(c.queue) : delta(c.success) > 0; return true;
    case 12: *out = delta(c.success) == 0; return !total;
    default: return false;
    }
}

void drv_mb_process_metric_vars(void) {
    uint64_t now = (uint64_t)time_clock();
    const counters_t totals = {drv_mb_total_requests,      drv_mb_total_errors,  drv_mb_total_affected_vars,
                               drv_mb_total_affected_regs, drv_mb_total_success, drv_mb_total_response_time,
                               drv_mb_total_queue};
    for (uint32_t i = 0; i < drv_nodes_count; i++) {
        const mb_node_t *n = drv_mb_node(i);
        const counters_t own = {n->requests, n->errors, n->vars, n->regs, n->success, n->response_time, 0};
        for (uint64_t pos = 0; pos < n->metrics.count; pos++) {
            int index = *(int32_t *)index_get_item(&n->metrics, (int64_t)pos);
            mb_var_t *v = drv_mb_var(index);
            mb_metric_t *m = drv_mb_metric(index);
            double value;
            if (!m->code || !drv_is_time(v->period, v->cron ? drv_mb_cron(index) : nullptr, &v->next)) continue;
            if (compute(m, m->code > 100 ? totals : own, now, &value)) drv_change_value_and_push(index, 0, value);
        }
    }
}
