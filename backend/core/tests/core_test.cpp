#include "core.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

core_var_t plain_var() {
    core_var_t cv{};
    cv.coef = 1;
    cv.min = -FLT_MAX;
    cv.max = FLT_MAX;
    cv.retry_count = 1;
    return cv;
}

TEST(CoreCalc, ScalingBothWays) {
    struct Case {
        double coef, offset, raw_lo, raw_hi, scl_lo, scl_hi;
        double raw, published;
    } cases[] = {
        {2, 10, 0, 0, 0, 0, 10, 30},              // gain and offset only
        {1, 0, 0, 27648, 0, 100, 13824, 50},      // analogue range
        {1, 0, 4, 20, 0, 100, 12, 50},            // live zero
        {2, 1, 0, 27648, 0, 100, 27648, 201},     // range, then gain and offset
        {3, -1, 5, 5, 0, 100, 7, 20},             // raw_lo = raw_hi: not scaled
        {3, -1, 0, 10, 7, 7, 7, 20},              // scl_lo = scl_hi: not scaled
        {0.1, 0, 100, 0, 0, 1000, 25, 75},        // falling raw range
    };
    for (const Case &c : cases) {
        core_var_t cv = plain_var();
        cv.coef = c.coef, cv.offset = c.offset;
        cv.raw_lo = c.raw_lo, cv.raw_hi = c.raw_hi, cv.scl_lo = c.scl_lo, cv.scl_hi = c.scl_hi;
        if (cv.raw_lo != cv.raw_hi && cv.scl_lo != cv.scl_hi) cv.flags |= CORE_VAR_SCALED;
        EXPECT_NEAR(core_scale(&cv, c.raw), c.published, 1e-9) << c.coef << " " << c.raw_hi;
        EXPECT_NEAR(core_to_driver(&cv, c.published), c.raw, 1e-9) << c.coef << " " << c.raw_hi;
    }
}

TEST(CoreCalc, GainZeroHasNoRawValue) {
    core_var_t cv = plain_var();
    cv.coef = 0;
    EXPECT_FALSE(std::isfinite(core_to_driver(&cv, 5)));
    EXPECT_FALSE(std::isfinite(core_to_driver(&cv, 0)));  // 0/0
}

TEST(CoreCalc, DeadBandAtDigits) {
    struct Case {
        double stored, reported;
        unsigned round;
        double threshold;
        int changed;
    } cases[] = {
        {10, 10.4, 24, 0.5, 0},
        {10, 10.5, 24, 0.5, 1},
        {10, 9.6, 24, 0.5, 0},
        {10, 10.0000001, 24, 0, 1},     // exact comparison
        {1.004, 1.001, 2, 0, 0},
        {1.234, 1.2349, 2, 0, 0},
        {1.234, 1.236, 2, 0, 1},
        {1e-19, 1.4e-19, 20, 0, 1},    // factor 10^20
        {1e-19, 1.4e-19, 18, 0, 0},
        {1e300, 1e300, 20, 0, 0},       // beyond the range after the factor
        {10, NAN, 24, 0.5, 1},
        {NAN, 10, 2, 0, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(core_differs(c.stored, c.reported, c.round, c.threshold), c.changed)
            << c.stored << " vs " << c.reported << " round " << c.round;
}

TEST(CoreCalc, WriteChecksInOrder) {
    service_t service{};
    struct Case {
        const char *what;
        uint16_t retry_count;
        bool sim, node, has_service;
        uint8_t node_flags;
        double value;
        int code;
    } cases[] = {
        {"no attempts before anything", 0, false, false, false, 0, 150, CORE_ERROR_NO_RETRY_COUNT},
        {"no node", 1, false, false, false, 0, 150, CORE_ERROR_DRIVER_INDEX},
        {"no service", 1, false, true, false, 0, 150, CORE_ERROR_DRIVER_NOT_FOUND},
        {"disabled", 1, false, true, true, CORE_NODE_CONNECTED, 150, CORE_ERROR_DRIVER_DISABLED},
        {"node before limit", 1, false, true, true, CORE_NODE_ENABLED, -5, CORE_ERROR_DRIVER_DISCONNECTED},
        {"below min", 1, false, true, true, CORE_NODE_ENABLED | CORE_NODE_CONNECTED, -5, CORE_ERROR_MIN_LIMIT},
        {"above max", 1, false, true, true, CORE_NODE_ENABLED | CORE_NODE_CONNECTED, 150, CORE_ERROR_MAX_LIMIT},
        {"exactly max", 1, false, true, true, CORE_NODE_ENABLED | CORE_NODE_CONNECTED, 0.7, 0},
        {"exactly min", 1, false, true, true, CORE_NODE_ENABLED | CORE_NODE_CONNECTED, -0.3, 0},
        {"sim skips node checks", 1, true, false, false, 0, -5, CORE_ERROR_MIN_LIMIT},
        {"sim in range", 1, true, false, false, 0, 0.5, 0},
    };
    for (const Case &c : cases) {
        core_var_t cv = plain_var();
        core_sim_t sim{};
        cv.min = -0.3;
        cv.max = 0.7;
        cv.retry_count = c.retry_count;
        cv.sim = c.sim ? &sim : nullptr;
        core_node_t node{};
        node.service = c.has_service ? &service : nullptr;
        node.rpc = reinterpret_cast<ns_rpc_t *>(&service);  // only tested for presence
        node.flags = c.node_flags;
        EXPECT_EQ(core_check_write(&cv, c.node ? &node : nullptr, c.value), c.code) << c.what;
    }
}

// A small table of plain variables for the tests that read values.
struct Table {
    std::vector<drv_var_t> vars;
    explicit Table(std::vector<double> values) {
        for (double v : values) {
            drv_var_t var{};
            var.value = v;
            vars.push_back(var);
        }
        drv_vars = vars.data();
        drv_vars_count = uint32_t(vars.size());
    }
    ~Table() {
        drv_vars = nullptr;
        drv_vars_count = 0;
    }
};

core_group_t group_of(std::vector<int32_t> members, std::vector<int32_t> inverse) {
    core_group_t g{};
    vec_init(&g.members, sizeof(int32_t), 0);
    vec_init(&g.inverse, sizeof(int32_t), 0);
    for (int32_t m : members) vec_add(&g.members, &m);
    for (int32_t m : inverse) vec_add(&g.inverse, &m);
    g.tolerance = 0.001;
    return g;
}

TEST(CoreCalc, GroupSettles) {
    struct Case {
        std::vector<double> values;  // index 0 is the master
        int changed;
    } cases[] = {
        {{5, 5, 5.0005, 0}, 1},   // within tolerance, inverse 0 for a nonzero master
        {{5, 5, 5.01, 0}, 0},     // a member lags
        {{5, 5, 5, 1}, 0},        // inverse still 1
        {{0, 0, 0, 2}, 1},        // any nonzero inverse follows a zero master
        {{0, 0, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        Table t(c.values);
        core_group_t g = group_of({1, 2, 99}, {3, -1});  // out-of-table members are skipped
        EXPECT_EQ(core_group_settled(&g, c.values[0]), bool(c.changed)) << c.values[1] << " " << c.values[3];
        vec_free(&g.members);
        vec_free(&g.inverse);
    }
}

TEST(CoreCalc, SimulationSteps) {
    core_sim_t uniform{0, 10, 20, 0, 1000, 0};
    EXPECT_DOUBLE_EQ(core_sim_next(&uniform, 0, 0), 10);
    EXPECT_DOUBLE_EQ(core_sim_next(&uniform, 0, RAND_MAX), 20);
    EXPECT_NEAR(core_sim_next(&uniform, 0, RAND_MAX / 2), 15, 1e-6);

    core_sim_t walk{2, 0, 100, 50, 1000, 0};
    struct Case {
        double current;
        int r;
        double next;
    } cases[] = {
        {40, 3, 38}, {40, 4, 40}, {40, 5, 42},  // R mod 3 - 1 steps of delta
        {1, 0, 0}, {99, 2, 100},                // clamped to the range
        {NAN, 5, 52}, {INFINITY, 3, 48},        // no raw value: the walk restarts at init
    };
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(core_sim_next(&walk, c.current, c.r), c.next) << c.current;
}

TEST(CoreCalc, DeferredDelayStaysInRange) {
    EXPECT_EQ(core_deferred_delay(0, 12345), 0);  // no range to draw from
    EXPECT_EQ(core_deferred_delay(1, RAND_MAX), 0);
    for (int r : {0, 999, 1000, 123456, RAND_MAX}) {
        int64_t d = core_deferred_delay(1000, r);
        EXPECT_GE(d, 0);
        EXPECT_LT(d, 1000);
    }
}

}  // namespace
