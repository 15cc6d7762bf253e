// The periodic control of every loop pass: random simulation, rate-limited publication,
// reset values, retries and variable groups.
#include "core.h"

#include "base/times.h"

#include <cmath>
#include <cstdlib>

namespace {

// Index lists such as group members and the per-check variable lists store each variable index as
// an int32_t.
const int32_t *items(const vec_t *list) { return static_cast<const int32_t *>(list->items); }

// The bits above CORE_GROUP_TIMEOUT_SHIFT hold the group timeout in ms, and the bits below hold
// flags such as CORE_GROUP_BLOCK and CORE_GROUP_SYNC. A group loaded without a timeout yields
// 1000.
uint32_t group_timeout(const core_group_t *g) { return g->control >> CORE_GROUP_TIMEOUT_SHIFT; }

// Writes the master's value (or its inverse) to every member that does not follow it.
int sync_members(int master, core_group_t *g, double value) {
    const char *name = drv_vars[master].name;
    int writes = 0;
    for (uint32_t i = 0; i < g->members.count; i++) {
        int m = items(&g->members)[i];
        // Indices outside the table are skipped, and so is any member already within tolerance.
        // With tolerance 0.001 and master 5, a member at 5.0005 is left alone.
        if (!core_valid(m) || std::fabs(drv_vars[m].value - value) <= g->tolerance) continue;
        drv_log_app(0, "sync group_var %s of %s to %f", drv_vars[m].name, name, value);
        set_var(nullptr, m, value, nullptr, 0);
        writes++;
    }
    // The inverse is 1 for a zero master and 0 for any other value.
    double inverse = value == 0 ? 1 : 0;
    for (uint32_t i = 0; i < g->inverse.count; i++) {
        int m = items(&g->inverse)[i];
        // An inverse member is already right when it is nonzero while the master is zero, or zero
        // while the master is nonzero.
        if (!core_valid(m) || (drv_vars[m].value != 0) == (value == 0)) continue;
        drv_log_app(0, "sync group_var %s of %s to %f", drv_vars[m].name, name, inverse);
        set_var(nullptr, m, inverse, nullptr, 0);
        writes++;
    }
    // A nonzero count tells group_check to start a new deadline.
    return writes;
}

}  // namespace

// Unlike sync_members, this writes every member and inverse member without checking their current
// values.
void set_group(int master) {
    core_group_t *g = core_var(master)->ext->group;
    double v = drv_vars[master].value;
    const char *name = drv_vars[master].name;
    g->deferred = 0;
    // deferred has already been cleared at this point, so the ignore value also drops a set that
    // was waiting.
    if (v == g->ignore) return;
    g->last_sent = v;
    // The deadline lets blocking and sync groups wait for the members to follow before sending
    // anything else.
    g->deadline = time_clock() + group_timeout(g);
    if (g->members.count) {
        drv_log_app(0, "set group_vars of %s to %f", name, v);
        for (uint32_t i = 0; i < g->members.count; i++) set_var(nullptr, items(&g->members)[i], v, nullptr, 0);
    }
    if (g->inverse.count) {
        unsigned inverse = v == 0 ? 1 : 0;
        drv_log_app(0, "set group_inv of %s to %u", name, inverse);
        for (uint32_t i = 0; i < g->inverse.count; i++)
            set_var(nullptr, items(&g->inverse)[i], double(inverse), nullptr, 0);
    }
}

void group_check(void) {
    int64_t now = time_clock();
    for (uint32_t i = 0; i < core_group_vars.count; i++) {
        int master = items(&core_group_vars)[i];
        core_group_t *g = core_var(master)->ext->group;
        double value = drv_vars[master].value;
        // Only blocking or sync groups end their deadline here, either when it expires or as soon
        // as every member has settled.
        if ((g->control & (CORE_GROUP_BLOCK | CORE_GROUP_SYNC)) && g->deadline &&
            (now >= g->deadline || core_group_settled(g, value)))
            g->deadline = 0;
        if ((g->control & CORE_GROUP_SYNC) && !g->deadline && !g->deferred && sync_members(master, g, value))
            g->deadline = now + group_timeout(g);
        // The code waits while a deadline runs, and does nothing when no set is waiting. A
        // deferred value of 1 means a set was asked for but not yet timed.
        if (g->deadline || !g->deferred) continue;
        if (g->deferred == 1) {
            // A random delay spreads the re-sends of many groups.
            g->deferred = now + core_deferred_delay(group_timeout(g), rand());
        } else if (now >= g->deferred) {
            g->deferred = 0;
            // If the master is back at the value last sent, no set is needed.
            if (value != g->last_sent) set_group(master);
        }
    }
}

void threstime_check(void) {
    int64_t now = time_clock();
    for (uint32_t i = 0; i < core_threstime_vars.count; i++) {
        int index = items(&core_threstime_vars)[i];
        core_var_t *cv = core_var(index);
        // CORE_VAR_PUSH marks a change that has not been published yet. It goes out only once
        // threstime ms of monotonic clock have passed since the last push.
        if (!(cv->flags & CORE_VAR_PUSH) || now - cv->ext->last_push < cv->ext->threstime) continue;
        cv->flags &= uint8_t(~CORE_VAR_PUSH);
        cv->ext->last_push = now;
        // The published time is wall-clock ms, while last_push stays on the monotonic clock.
        drv_vars[index].time = time_ms();
        drv_push_change(index);
    }
}

void sim_check(void) {
    int64_t now = time_clock();
    for (uint32_t i = 0; i < core_sim_vars.count; i++) {
        int index = items(&core_sim_vars)[i];
        core_var_t *cv = core_var(index);
        core_sim_t *s = cv->ext->sim;
        // The start rows give every variable a time, so "never had a value" is the mark.
        if (!(drv_vars[index].state & DRV_STATE_HAS_VALUE)) {
            // Restarting the step timer means the first random step waits a full period after
            // init.
            s->last_step = now;
            update_var(index, 0, s->init, 0, nullptr);
            continue;
        }
        // A period of 0 applies init only and never steps.
        if (!s->period || now - s->last_step < s->period) continue;
        s->last_step = now;
        // The step is taken in driver units (the published value converted back by
        // core_to_driver), and update_var scales the result again.
        update_var(index, 0, core_sim_next(s, core_to_driver(cv, drv_vars[index].value), rand()), 0, nullptr);
    }
}

void cb_drv_loop(void) {
    // Each check runs once per driver loop pass, in this order.
    sim_check();
    threstime_check();
    reset_check();
    retry_check();
    group_check();
}
