// Mirrored alarms: the state of an alarm (or summary) another alarm service publishes
// through the core, copied from its value and payload.
#include "drv_alert.h"

#include <cstring>

namespace {

// sizeof SUMMARY_PAYLOAD - 1 drops the terminating zero when this is passed as a payload.
const char SUMMARY_PAYLOAD[] = R"({"sm":1})";

// A shelved mirror publishes nothing. Otherwise refresh_value publishes only on a changed value, a
// pending error or a forced action.
void republish(int index, bool action = false) {
    if (!(alert_var(index)->state & ALERT_SHELVED)) refresh_value(index, action);
}

void take_details(alert_var_t *a, const json_tok_t *pl) {
    a->condition = uint8_t(json_int(pl, "cn") & 15);
    static const char *const keys[ALERT_EXPRS] = {"sv", "sp", "dv", "db", "dl"};
    for (int k = 0; k < ALERT_EXPRS; k++) a->result[k] = json_dbl(pl, keys[k]);
    alert_set_roc(a, float(json_dbl(pl, "rv")), float(json_dbl(pl, "rc")), float(json_dbl(pl, "rp")),
                  json_int(pl, "rt"));
}

}  // namespace

void refresh_remote(int index) {
    alert_var_t *a = alert_var(index);
    const drv_var_t *v = &drv_vars[index];
    const remote_value_t *r = alert_remote(a->remote_alarm);
    // With no remote record the local state is published again. With no data yet, or WAIT_DATA,
    // the call waits; a remote error becomes this variable's error.
    if (!r) {
        republish(index);
        return;
    }
    if (r->time == 0 || r->error == DRV_ERROR_WAIT_DATA) return;
    if (r->error) {
        drv_change_error_and_push(index, alert_clock_wall(), r->error);
        return;
    }
    uint32_t len;
    const char *text = alert_remote_payload(r, &len);
    const json_tok_t *pl = get_pltoken(text, len);
    if (!pl) {
        republish(index);
        return;
    }
    // A summary is mirrored by its value alone, and skipped when the value already matches with no
    // error.
    if (json_int(pl, "sm")) {
        if (r->value == v->value && v->error == 0 && v->time) return;
        drv_change_payload(index, SUMMARY_PAYLOAD, sizeof SUMMARY_PAYLOAD - 1);
        drv_change_value_error_and_push(index, r->time, r->value, 0);
        return;
    }
    const int ac = int(json_int(pl, "ac") & 15);
    const int64_t tm = json_int(pl, "tm");
    const bool active = uint64_t(expr_to_u64(r->value)) & ALERT_VALUE_ACTIVE_MASK;
    const bool shelved = a->state & ALERT_SHELVED;
    // If the active bit agrees, or the mirror is shelved, the same action and time mean nothing
    // happened remotely. A shelved mirror accepts only an activation, which unshelves it first.
    if (shelved || active == bool(a->state & ALERT_ACTIVE)) {
        if (ac == alert_more(a)->rac && tm == alert_more(a)->rtm) {
            republish(index);
            return;
        }
        if (shelved) {  // untimed: a timed shelve is not evaluated at all
            if (ac != ALERT_AC_ACTIVATE) {
                if (drv_on_log_var) drv_on_log_var("- cancel, alarm shelved");
                return;
            }
            action_unshelve_on_activate(index, nullptr, nullptr);
        }
    }
    // Otherwise the remote action, active bit, time and details are copied in. An activation
    // resets acknowledgement, and publishing is forced.
    alert_more_make(a)->rac = uint8_t(ac);
    a->state = uint8_t((a->state & ~(ALERT_ACTION_MASK | ALERT_ACTIVE | ALERT_ON)) | (ac << ALERT_ACTION_SHIFT));
    if (active) a->state |= ALERT_ACTIVE | ALERT_ON;
    a->tm = tm;
    a->more->rtm = tm;
    take_details(a, pl);
    if (ac == ALERT_AC_ACTIVATE) reset_ack(a);
    republish(index, true);
}
