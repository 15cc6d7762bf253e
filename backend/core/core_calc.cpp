// The core's value rules: scaling both ways, the dead-band change test, the order of the
// write checks, group settling and the simulation step.
#include "core.h"

#include "base/err.h"

#include <cmath>
#include <cstdlib>

// A node number of -1, or one at or past the count of loaded nodes, gives none, so a row that
// names a node the node table lacks never reaches past the node area.
core_node_t *core_node_of(const core_var_t *cv) {
    if (cv->nodeid < 0 || uint32_t(cv->nodeid) >= drv_nodes_count) return nullptr;
    return static_cast<core_node_t *>(drv_nodes_data) + cv->nodeid;
}

// A simulated variable counts as unmapped even when its row names a node: its values come from its
// sim record, never from a driver.
bool core_mapped(const core_var_t *cv) { return !(cv->flags & CORE_VAR_SIM) && core_node_of(cv); }

double core_to_driver(const core_var_t *cv, double value) {
    double r = (value - cv->conf->offset) / cv->conf->coef;
    if (const core_ext_t *e = cv->ext; cv->flags & CORE_VAR_SCALED)
        r = (r - e->scl_lo) / (e->scl_hi - e->scl_lo) * (e->raw_hi - e->raw_lo) + e->raw_lo;
    return r;
}

int core_differs(double s, double v, unsigned round, double threshold) {
    if (round < 24) {
        double f = drv_pow10[round];
        double rs = std::round(s * f) / f, rv = std::round(v * f) / f;
        // A product beyond the double range compares the values themselves.
        if (std::isfinite(rs) && std::isfinite(rv)) s = rs, v = rv;
    }
    double d = s - v;
    // With a threshold of 0 this test never holds, so any nonzero difference is a change.
    if (std::fabs(d) < threshold) return 0;
    // A NaN on either side gives a NaN difference, which fails the band test above and is reported
    // as a change here.
    return d != 0 || std::isnan(d);
}

// The checks run in a fixed order and the first failure wins: a write with no retry count is
// refused before anything else. The driver state is checked only for variables that do not take
// their values from the simulation. The limits are inclusive, so a value equal to max passes.
int core_check_write(const core_var_t *cv, const core_node_t *node, double value) {
    if (cv->conf->retry_count == 0) return CORE_ERROR_NO_RETRY_COUNT;
    if (!(cv->flags & CORE_VAR_SIM)) {
        if (!node) return CORE_ERROR_DRIVER_INDEX;
        if (!node->service) return CORE_ERROR_DRIVER_NOT_FOUND;
        if (!(node->flags & CORE_NODE_ENABLED)) return CORE_ERROR_DRIVER_DISABLED;
        if (!(node->flags & CORE_NODE_CONNECTED) || !node->rpc) return CORE_ERROR_DRIVER_DISCONNECTED;
    }
    if (value < cv->conf->min) return CORE_ERROR_MIN_LIMIT;
    if (value > cv->conf->max) return CORE_ERROR_MAX_LIMIT;
    return 0;
}

// An empty group, or one whose indexes are all out of range, counts as settled. Members compare
// their published value with the master within tolerance; an inverse member is settled when it is
// nonzero exactly when the master is 0.
bool core_group_settled(const core_group_t *g, double master) {
    const int32_t *m = static_cast<const int32_t *>(g->members.items);
    for (uint32_t i = 0; i < g->members.count; i++)
        if (core_valid(m[i]) && std::fabs(drv_vars[m[i]].value - master) > g->tolerance) return false;
    const int32_t *inv = static_cast<const int32_t *>(g->inverse.items);
    for (uint32_t i = 0; i < g->inverse.count; i++)
        if (core_valid(inv[i]) && (drv_vars[inv[i]].value != 0) != (master == 0)) return false;
    return true;
}

// With delta 0 each step is a fresh uniform value in [min, max]: r = RAND_MAX gives max. Otherwise
// r % 3 picks a step of -delta, 0 or +delta: r = 5 gives +delta, r = 7 gives no move. Either way
// the result is clamped to [min, max].
double core_sim_next(const core_sim_t *s, double current, int r) {
    double v;
    if (s->delta == 0) {
        v = s->min + r / (double(RAND_MAX) / (s->max - s->min));
    } else {
        // A current value without a raw form (gain 0) restarts the walk from init.
        if (!std::isfinite(current)) current = s->init;
        v = current + (r % 3 - 1) * s->delta;
    }
    if (v < s->min) v = s->min;
    if (v > s->max) v = s->max;
    return v;
}

// r is taken as unsigned before the modulo. Example: timeout 1000 and r 2500 give a delay of 500
// ms.
int64_t core_deferred_delay(uint32_t timeout, int r) { return timeout ? int64_t(unsigned(r) % timeout) : 0; }

// All thirteen codes of the header's error enum are passed to ERRREG, the two own codes included.
void core_register_errors(void) {
    ERRREG(CORE_ERROR_DRIVER_OFFLINE);
    ERRREG(CORE_ERROR_MIN_LIMIT);
    ERRREG(CORE_ERROR_MAX_LIMIT);
    ERRREG(CORE_ERROR_DRIVER_INDEX);
    ERRREG(CORE_ERROR_DRIVER_NOT_FOUND);
    ERRREG(CORE_ERROR_DRIVER_DISABLED);
    ERRREG(CORE_ERROR_DRIVER_DISCONNECTED);
    ERRREG(CORE_ERROR_NO_RETRY_COUNT);
    ERRREG(CORE_ERROR_JUST_STARTED);
    ERRREG(CORE_ERROR_JUST_STOPPED);
    ERRREG(CORE_ERROR_JUST_CRASHED);
    ERRREG(CORE_ERROR_SCALING);
    ERRREG(CORE_ERROR_BAD_ROW);
}
