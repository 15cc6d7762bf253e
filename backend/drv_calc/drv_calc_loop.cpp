// The scheduler pass: linked expressions, generators, clock values and echo cycles that are
// due, and the echo results.
#include "drv_calc.h"

#include "base/err.h"

#include <cstdlib>

double calc_generate(int kind, double v, double d, double min, double max, int r) {
    switch (kind) {
    case CALC_GEN_RAND: v += double(r % 3 - 1) * d; break;  // signed: a step of -d, 0 or +d
    case CALC_GEN_INCR: v += d; break;
    case CALC_GEN_DECR: v -= d; break;
    case CALC_GEN_SWAP: v = v == d ? 0 : d; break;
    default: return v;
    }
    // "min" wins when it exceeds "max".
    if (v > max) v = max;
    if (v < min) v = min;
    return v;
}

double calc_clock(int kind, int64_t now_ms, const time_date_t *date) {
    switch (kind) {
    case CALC_CLOCK_TIMESTAMP: return double(uint32_t(now_ms / 1000));
    case CALC_CLOCK_TIMESTAMPMS: return double(now_ms);
    case CALC_CLOCK_MDAY: return date->day;
    case CALC_CLOCK_WDAY: return date->weekday;
    case CALC_CLOCK_MON: return date->month;
    case CALC_CLOCK_YEAR: return date->year;
    case CALC_CLOCK_HOUR: return date->hour;
    case CALC_CLOCK_MIN: return date->minute;
    case CALC_CLOCK_SEC: return date->second;
    case CALC_CLOCK_ZONE: return double(date->zone / 60);  // truncated toward zero
    default: return 0;
    }
}

namespace {

const char *host_of(const calc_var_t *cv) {
    const ns_icmp_addr_t *a = static_cast<const ns_icmp_addr_t *>(cv->echo->addr);
    return a && a->host ? a->host : "";
}

int index_of(const calc_var_t *cv) { return int(cv - static_cast<const calc_var_t *>(drv_vars_data)); }

void due(int index, calc_var_t *cv, int64_t now_ms, const time_date_t *date) {
    if (calc_linked(cv)) {
        refresh_linked_var(index, true);  // a scheduled counter integrates every period
    } else if (cv->generator) {
        const drv_var_t *v = &drv_vars[index];
        drv_change_value_and_push(index, 0,
                                  calc_generate(int(cv->generator), v->value, cv->delta, cv->min, cv->max, rand()));
    } else if (cv->clock) {
        drv_change_value_and_push(index, 0, calc_clock(int(cv->clock), now_ms, date));
    } else if (cv->echo) {
        if (cv->initval != 0 || (cv->echo->flags & NS_F_AWAIT_REPLY)) return;
        cv->initval = cv->retries;
        next_ping(cv);
    }
}

}  // namespace

void cb_drv_loop(void) {
    calc_link_loop();
    calc_aggr_loop();
    // One instant per pass: every clock variable due in it shows the same moment.
    int64_t now_ms = 0;
    time_date_t date{};
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        calc_var_t *cv = calc_var(int(i));
        if (cv->echo_wait && cv->echo->fd >= 0) {
            cv->echo_wait = 0;
            send_ping(cv);
        }
        if (!drv_is_time(cv->period, cv->cron, &cv->next_run)) continue;
        if (cv->clock && !now_ms) {
            now_ms = time_ms();
            time_time(now_ms / 1000, &date);
        }
        due(int(i), cv, now_ms, &date);
    }
}

void send_ping(calc_var_t *cv) {
    uint32_t left = uint32_t(cv->initval);
    if (left == 0) return;
    drv_log_app(0, "ping -> %s, %u of %u retries", host_of(cv), unsigned(cv->retries) - left + 1,
                unsigned(cv->retries));
    ns_icmp_ping(cv->echo, uint32_t(cv->delta) & 0xFFFF);
    cv->initval = left - 1;
}

// Most send failures make the network layer drop the socket and open a new one at its next
// tick: an attempt sent at once would fail on no socket and hide the cause.
void next_ping(calc_var_t *cv) {
    if (cv->echo->fd >= 0) send_ping(cv);
    else
        cv->echo_wait = 1;
}

int cb_ping(ns_conn_t *, int event, void *data, void *user_data) {
    calc_var_t *cv = static_cast<calc_var_t *>(user_data);
    if (!cv || !data || (event != NS_EV_PONG && event != NS_EV_PING_ERROR)) return 0;
    int index = index_of(cv);
    if (event == NS_EV_PONG) {
        uint32_t ms = *static_cast<uint32_t *>(data);
        if (ms == 0) ms = 1;
        cv->initval = 0;
        drv_log_app(0, "pong <- %s, dt <= %u ms", host_of(cv), ms);
        drv_change_value_and_push(index, 0, ms);
        return 0;
    }
    uint16_t code = *static_cast<uint16_t *>(data);
    if (cv->echo_wait) {  // no new socket came: the waiting attempt fails with this cause
        cv->echo_wait = 0;
        cv->initval -= 1;
    }
    if (cv->initval >= 1) {
        next_ping(cv);
    } else if (cv->ping_noerror) {
        drv_log_app(0, "ping %s fails", host_of(cv));
        drv_change_value_error_and_push(index, 0, 0, 0);
    } else {
        drv_change_value_error_and_push(index, 0, 0, int16_t(code));
        drv_log_app(0, "ping %s error: %s", host_of(cv), errstr(code));
    }
    return 0;
}
