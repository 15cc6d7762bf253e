// The alarm state machine: evaluation, condition with dead band, delay, rate of change,
// shelve expiry, the actions and commands, and the published value and payload.
#include "drv_alert.h"

#include "base/jstr.h"
#include "base/times.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

int64_t (*alert_clock_mono)(void) = time_clock;
int64_t (*alert_clock_wall)(void) = time_ms;

namespace {

const alert_more_t NO_MORE{};
jstr_t payload_str;
int forced = -1;  // the variable whose publication is a change even at the same value

// User texts in log lines are escaped like JSON strings, so a name cannot forge a line.
struct LogText {
    char buf[6 * 64 + 1];
    explicit LogText(const char *text) {
        size_t len = text ? strnlen(text, 64) : 0;
        *jstr_escape(buf, text ? text : "", len) = 0;
    }
};

void set_user(alert_var_t *a, const char *user, const char *ip) {
    alert_set_text(a, &alert_more_t::us, user);
    alert_set_text(a, &alert_more_t::ip, ip);
}

void set_action(alert_var_t *a, int action) {
    a->state = uint8_t((a->state & ~ALERT_ACTION_MASK) | (action << ALERT_ACTION_SHIFT));
    a->tm = alert_clock_wall();
}

double value_of(const alert_var_t *a) {
    uint32_t v = a->state & ALERT_ACTIVE ? 1u << a->cls : 0;
    if (a->state & ALERT_UNACK) v |= ALERT_VALUE_UNACK;
    if (a->state & ALERT_SHELVED) v |= ALERT_VALUE_SHELVED;
    return v;
}

bool timed_shelve(const alert_var_t *a) { return (a->state & ALERT_SHELVED) && alert_more(a)->st; }

void refresh_payload(int index) {
    const alert_var_t *a = alert_var(index);
    const alert_more_t *m = alert_more(a);
    jstr_t *js = &payload_str;
    if (!js->buf) jstr_init(js, 512);
    jstr_reset(js);
    jstr_opn_obj(js);
    auto num = [js](const char *key, int64_t v) {
        if (v) jstr_akey_int(js, key, 0, v);
    };
    auto text = [js](const char *key, const char *v) {
        if (v) jstr_akey_ustr(js, key, 0, v, 0);
    };
    num("rac", m->rac);
    num("rtm", m->rtm);
    num("ac", alert_action(a));
    num("ak", a->acknowledge);
    text("us", m->us);
    text("ip", m->ip);
    num("tm", a->tm);
    num("cl", a->cls);
    num("pr", a->priority);
    num("sh", m->sh);
    num("st", m->st);
    text("au", m->au);
    text("su", m->su);
    jstr_akey_int(js, "cn", 2, a->condition);
    jstr_akey_dbl(js, "sv", 2, a->result[ALERT_SV]);
    jstr_akey_dbl(js, "sp", 2, a->result[ALERT_SP]);
    jstr_akey_dbl(js, "dv", 2, a->result[ALERT_DV]);
    jstr_akey_dbl(js, "db", 2, a->result[ALERT_DB]);
    jstr_akey_int(js, "dl", 2, expr_to_i64(a->result[ALERT_DL]));
    jstr_akey_dbl(js, "rc", 2, m->rc);
    jstr_akey_dbl(js, "rp", 2, m->rp);
    jstr_akey_dbl(js, "rv", 2, m->rv);
    jstr_akey_int(js, "rt", 2, m->rt);
    jstr_cls_obj(js);
    drv_change_payload(index, js->buf, uint32_t(js->len));
}

// Seconds of the delay as milliseconds; a negative or NaN delay is none.
double delay_ms(const alert_var_t *a) {
    double dl = a->result[ALERT_DL];
    return dl > 0 ? dl * 1000 : 0;
}

bool condition_true(const alert_var_t *a) {
    const double sv = a->result[ALERT_SV], sp = a->result[ALERT_SP], db = a->result[ALERT_DB];
    const bool on = a->state & ALERT_ON;
    // The dead band widens the condition only while the alarm is on, so it does not chatter.
    const double band = on ? db : 0;
    switch (a->condition) {
    case ALERT_COND_Z: return sv == 0;
    case ALERT_COND_NZ: return sv != 0;
    case ALERT_COND_EQ: return sv == sp;
    case ALERT_COND_NE: return sv != sp;
    case ALERT_COND_GT: return sv > sp - band;
    case ALERT_COND_LT: return sv < sp + band;
    case ALERT_COND_GE: return sv >= sp - band;
    case ALERT_COND_LE: return sv <= sp + band;
    case ALERT_COND_DEV: return std::fabs(sv - sp) >= a->result[ALERT_DV] - band;
    default: return on;  // rate of change: decided by check_roc
    }
}

// Whether what the published payload shows of the table (condition, class, priority,
// acknowledge, setpoint, deviation, dead band, delay) differs from the alarm as loaded, as the
// payload would show it: a load that changed any must publish again, or subscribers keep the
// old ones until the state next changes.
bool table_stale(int index) {
    const alert_var_t *a = alert_var(index);
    const drv_var_t *v = &drv_vars[index];
    const json_tok_t *pl = get_pltoken(v->payload, v->payload_len);
    if (!pl) return true;  // none, or unreadable: publish one
    if (json_int(pl, "cn") != a->condition || json_int(pl, "cl") != a->cls || json_int(pl, "pr") != a->priority ||
        json_int(pl, "ak") != a->acknowledge)
        return true;
    static const char *const keys[] = {"sp", "dv", "db"};
    char text[JSTR_NUM_SIZE];
    for (int k = ALERT_SP; k <= ALERT_DB; k++) {
        jstr_dtoa_buf(text, a->result[k]);
        if (strtod(text, nullptr) != json_dbl(pl, keys[k - ALERT_SP])) return true;
    }
    return expr_to_i64(a->result[ALERT_DL]) != json_int(pl, "dl");
}

void log_action(const char *what, int index, const char *user, const char *ip) {
    drv_log_app(0, "%s for %s, user: %s, ip: %s", what, drv_vars[index].name, LogText(user).buf, LogText(ip).buf);
}

}  // namespace

const alert_more_t *alert_more(const alert_var_t *a) { return a->more ? a->more : &NO_MORE; }

alert_more_t *alert_more_make(alert_var_t *a) {
    if (!a->more) a->more = static_cast<alert_more_t *>(calloc(1, sizeof(alert_more_t)));
    return a->more;
}

void alert_more_free(alert_var_t *a) {
    if (!a->more) return;
    for (char *t : {a->more->us, a->more->ip, a->more->au, a->more->su}) free(t);
    free(a->more);
    a->more = nullptr;
}

bool alert_due(alert_var_t *a) {
    alert_more_t *m = alert_more_make(a);  // the schedule keeps its state there
    return drv_is_time(m->period, m->cron, &m->next_run);
}

void alert_set_text(alert_var_t *a, char *alert_more_t::*field, const char *text) {
    const bool some = text && *text;
    if (!some && !a->more) return;
    char *&f = alert_more_make(a)->*field;
    free(f);
    f = some ? strdup(text) : nullptr;
}

void alert_set_roc(alert_var_t *a, float rv, float rc, float rp, int64_t rt) {
    if (!rv && !rc && !rp && !rt && !a->more) return;
    alert_more_t *m = alert_more_make(a);
    m->rv = rv;
    m->rc = rc;
    m->rp = rp;
    m->rt = rt;
}

void reset_ack(alert_var_t *a) {
    set_user(a, nullptr, nullptr);
    if (!a->acknowledge) return;
    a->state |= ALERT_UNACK;
    alert_set_text(a, &alert_more_t::au, nullptr);
}

void refresh_value(int index, bool action) {
    alert_var_t *a = alert_var(index);
    if (!a->acknowledge) a->state &= uint8_t(~ALERT_UNACK);
    const drv_var_t *v = &drv_vars[index];
    double value = value_of(a);
    if (!action && value == v->value && v->error == 0 && v->time) return;
    refresh_payload(index);
    const int64_t rtm = alert_more(a)->rtm;
    int64_t time = a->remote_alarm >= 0 && rtm ? rtm : alert_clock_wall();
    forced = index;
    drv_change_value_error_and_push(index, time, value, 0);
    forced = -1;
}

int cb_drv_compare(int index, double value, int16_t error) {
    const drv_var_t *v = &drv_vars[index];
    return index == forced || v->error != error || v->value != value;
}

void refresh_var(int index) {
    alert_var_t *a = alert_var(index);
    if (drv_on_log_var) drv_on_log_var("refresh %s", drv_vars[index].name);
    if (alert_summary_type(a)) return;
    // Mirrored alarms too: neither a remote error nor the loss of the core reaches one.
    if (timed_shelve(a)) {
        if (drv_on_log_var) drv_on_log_var("- cancel, alarm shelved");
        return;
    }
    if (a->remote_alarm >= 0) {
        refresh_remote(index);
        return;
    }
    double result[ALERT_EXPRS];
    memcpy(result, a->result, sizeof result);  // the constants
    int first = 0;
    for (int k = 0, n = 0; k < ALERT_EXPRS; k++) {
        if (!(a->exprs & (1u << k))) continue;
        int err = 0;
        drv_expr_t e = alert_expr(a, n++);
        result[k] =
            drv_get_expr_value(&e, get_remote_status, get_remote_time, get_remote_value, get_remote_error, &err);
        if (err && !first) first = err;
    }
    if (first == DRV_ERROR_WAIT_DATA) return;
    if (first) {
        drv_change_error_and_push(index, alert_clock_wall(), int16_t(first));
        return;
    }
    const bool fresh = !a->evaluated;  // first evaluation since the load
    memcpy(a->result, result, sizeof result);
    a->evaluated = 1;
    refresh_active(index);
    refresh_value(index, fresh && table_stale(index));
}

void refresh_active(int index) {
    alert_var_t *a = alert_var(index);
    const bool on = a->state & ALERT_ON;
    const bool t = condition_true(a);
    if (t && !on) action_activate(index);
    // An alarm left active while shelved (its normalize was refused) is normalised here.
    else if (!t && (on || (a->state & ALERT_ACTIVE)))
        action_normalize(index);
    else if (!t && !on && !a->tm)
        action_init(index);
}

int check_delay(int index) {
    alert_var_t *a = alert_var(index);
    if (!a->act_start) return 0;
    if (double(alert_clock_mono() - a->act_start) < delay_ms(a)) return 0;
    a->act_start = 0;
    if (timed_shelve(a)) {
        // Not left on: once the shelve ends, a condition that still holds activates anew.
        a->state &= uint8_t(~ALERT_ON);
        return DRV_ALERT_ERROR_SHELVED;
    }
    if (a->state & ALERT_SHELVED) action_unshelve_on_activate(index, nullptr, nullptr);
    a->state |= ALERT_ACTIVE;
    set_action(a, ALERT_AC_ACTIVATE);
    reset_ack(a);
    refresh_value(index, true);
    return 0;
}

void check_roc(int index) {
    alert_var_t *a = alert_var(index);
    alert_more_t *m = alert_more_make(a);  // made at load for a rate-of-change alarm
    if (!a->evaluated || m->roc_period <= 0) return;
    const int64_t now = alert_clock_wall();
    const int64_t elapsed = now - m->rt;
    const float sv = float(a->result[ALERT_SV]);
    // A wall clock that stepped back restarts the sampling instead of stalling it.
    if (m->rt && elapsed >= 0 && elapsed < m->roc_period) return;
    if (m->rt && elapsed > 0) {
        float rate = float(m->roc_period) / float(elapsed) * (sv - m->rv);
        m->rc = rate;
        m->rp = float(elapsed);
        const float sp = float(a->result[ALERT_SP]);
        bool trig = m->roc_dir == ALERT_ROC_RISE   ? rate >= sp
                    : m->roc_dir == ALERT_ROC_FALL ? rate <= -sp
                                                   : std::fabs(rate) >= sp;
        const bool on = a->state & ALERT_ON, init = alert_action(a) == ALERT_AC_INIT;
        // An activation already waiting out its delay keeps its start, or a rate that keeps
        // triggering from the load on would restart the delay at every sample.
        if (trig && (!on || (init && !a->act_start))) action_activate(index);
        else if (!trig && (on || init || (a->state & ALERT_ACTIVE)))
            action_normalize(index);
    }
    m->rv = sv;
    m->rt = now;
}

void check_shelve(int index) {
    alert_var_t *a = alert_var(index);
    if (timed_shelve(a) && alert_clock_wall() / 1000 >= alert_more(a)->st) action_unshelve(index, nullptr, nullptr);
}

int action_init(int index) {
    alert_var_t *a = alert_var(index);
    a->state &= uint8_t(~ALERT_ON);
    a->act_start = 0;
    if (a->state & ALERT_SHELVED) return DRV_ALERT_ERROR_SHELVED;
    drv_log_app(0, "action_init for %s", drv_vars[index].name);
    set_action(a, ALERT_AC_INIT);
    a->state &= uint8_t(~ALERT_ACTIVE);
    refresh_value(index, true);
    return 0;
}

int action_activate(int index) {
    alert_var_t *a = alert_var(index);
    drv_log_app(0, "action_activate for %s, delay: %u sec", drv_vars[index].name,
                expr_to_u32(a->result[ALERT_DL] > 0 ? a->result[ALERT_DL] : 0));
    a->state |= ALERT_ON;
    a->act_start = alert_clock_mono();
    if (!a->act_start) a->act_start = 1;  // 0 means no delay running
    return check_delay(index);
}

int action_normalize(int index) {
    alert_var_t *a = alert_var(index);
    a->state &= uint8_t(~ALERT_ON);
    a->act_start = 0;
    if (a->state & ALERT_SHELVED) return DRV_ALERT_ERROR_SHELVED;
    drv_log_app(0, "action_normalize for %s", drv_vars[index].name);
    set_action(a, ALERT_AC_NORMALIZE);
    a->state &= uint8_t(~ALERT_ACTIVE);
    set_user(a, nullptr, nullptr);
    refresh_value(index, true);
    return 0;
}

int action_ack(int index, const char *user, const char *ip) {
    alert_var_t *a = alert_var(index);
    if (a->state & ALERT_SHELVED) return DRV_ALERT_ERROR_SHELVED;
    log_action("action_ack", index, user, ip);
    set_action(a, ALERT_AC_ACK);
    a->state &= uint8_t(~ALERT_UNACK);
    set_user(a, user, ip);
    if (a->acknowledge) alert_set_text(a, &alert_more_t::au, user);
    refresh_value(index, true);
    return 0;
}

int action_unack(int index, const char *user, const char *ip) {
    alert_var_t *a = alert_var(index);
    if (a->state & ALERT_SHELVED) return DRV_ALERT_ERROR_SHELVED;
    log_action("action_unack", index, user, ip);
    set_action(a, ALERT_AC_UNACK);
    a->state |= ALERT_UNACK;
    set_user(a, user, ip);
    alert_set_text(a, &alert_more_t::au, nullptr);
    refresh_value(index, true);
    return 0;
}

int action_shelve(int index, int64_t period, const char *user, const char *ip) {
    alert_var_t *a = alert_var(index);
    // A huge period is cut so the end time cannot overflow.
    period = std::clamp<int64_t>(period, 0, INT32_MAX);
    drv_log_app(0, "action_shelve for %s, period: %u sec, user: %s, ip: %s", drv_vars[index].name, unsigned(period),
                LogText(user).buf, LogText(ip).buf);
    if (a->state & ALERT_SHELVED) return DRV_ALERT_ERROR_ALREADY_SHELVED;
    set_action(a, ALERT_AC_SHELVE);
    a->state |= ALERT_SHELVED;
    if (period || a->more) {
        alert_more_make(a)->sh = int32_t(period);
        a->more->st = period ? alert_clock_wall() / 1000 + period : 0;
    }
    alert_set_text(a, &alert_more_t::su, user);
    set_user(a, user, ip);
    refresh_value(index, true);
    return 0;
}

int action_unshelve_on_activate(int index, const char *user, const char *ip) {
    alert_var_t *a = alert_var(index);
    if (!(a->state & ALERT_SHELVED)) return DRV_ALERT_ERROR_ALREADY_UNSHELVED;
    log_action("action_unshelve", index, user, ip);
    a->state &= uint8_t(~ALERT_SHELVED);
    if (a->more) {
        a->more->sh = 0;
        a->more->st = 0;
    }
    set_user(a, user, ip);
    alert_set_text(a, &alert_more_t::su, nullptr);
    return 0;
}

int action_unshelve(int index, const char *user, const char *ip) {
    alert_var_t *a = alert_var(index);
    if (int rc = action_unshelve_on_activate(index, user, ip)) return rc;
    set_action(a, ALERT_AC_UNSHELVE);
    refresh_value(index, true);
    refresh_var(index);
    return 0;
}

int alert_command(int index, double value, const char *user, const char *ip, int64_t shelve) {
    const alert_var_t *a = alert_var(index);
    const int cmd = value == std::trunc(value) && std::fabs(value) < 1e6 ? int(value) : 0;
    switch (cmd) {
    case ALERT_CMD_ACK:
    case ALERT_CMD_UNACK: {
        if (!a->acknowledge) return DRV_ALERT_ERROR_ACK_NOT_REQUIRED;
        const bool unack = a->state & ALERT_UNACK;
        if (cmd == ALERT_CMD_ACK) return unack ? action_ack(index, user, ip) : DRV_ALERT_ERROR_ALREADY_ACK;
        return unack ? DRV_ALERT_ERROR_ALREADY_UNACK : action_unack(index, user, ip);
    }
    case ALERT_CMD_SHELVE: return shelve < 0 ? NS_RPC_ERROR_PARAMS : action_shelve(index, shelve, user, ip);
    case ALERT_CMD_UNSHELVE: return action_unshelve(index, user, ip);
    default: return DRV_ALERT_ERROR_VALUE;
    }
}

namespace {
// A payload member that is recorded as text: absent, null (none) or a text; 123 is no user.
bool text_or_none(const json_tok_t *t) { return !t || json_is_null(t) || t->type == JSON_STRING; }
bool too_long(const json_tok_t *t) { return t && t->type == JSON_STRING && json_tol(t) > ALERT_TEXT_MAX; }
}  // namespace

int alert_set(int index, double value, const char *payload, uint32_t payload_len, const char *peer_ip) {
    // A summary's value is computed from its members; an alarm command would overwrite it.
    if (alert_summary_type(alert_var(index))) return DRV_ERROR_READONLY;
    const json_tok_t *pl = get_pltoken(payload, payload_len);
    if (payload && payload_len && !pl) return NS_RPC_ERROR_PARAMS;  // an array, a text or null
    const json_tok_t *us = json_tok(pl, "us"), *ip = json_tok(pl, "ip");
    if (!text_or_none(us) || !text_or_none(ip)) return NS_RPC_ERROR_PARAMS;
    if (too_long(us) || too_long(ip)) return DRV_ALERT_ERROR_TEXT_TOO_LONG;
    int64_t shelve;
    if (!alert_shelve_period(pl, &shelve)) shelve = -1;
    return alert_command(index, value, json_toktostr(us), peer_ip ? peer_ip : json_toktostr(ip), shelve);
}

void cb_drv_set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len) {
    // The address is the peer's own; over the UNIX socket (a local service relaying a
    // client, like the core) the relayed "ip" is all there is.
    const char *ip = req && req->rpc ? ns_rpc_get_remote_ip(req->rpc) : nullptr;
    int rc = alert_set(index, value, payload, payload_len, ip);
    drv_response_set_var(req, rc);
    if (rc == 0) refresh_value(index);
}

void alert_state_free(void) { jstr_free(&payload_str); }
