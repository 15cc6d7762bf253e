/*
 * Tests the core in two parts. The first part covers its pure calculations (scaling both ways, the
 * dead band, the order of write checks, group settling, simulation steps and deferred delays), run
 * on structs built by hand. The second part uses a fixture that writes a table, loads it with the
 * core's hooks installed, and calls update_var, core_apply_update, threstime_check, sim_check,
 * set_var, group_check and reset_check directly. Each test then reads the global variable table or
 * the change queue. The pure tests point the global drv_vars at a local vector. The fixture tests
 * rebuild everything in SetUp and TearDown, so no test depends on another.
 */
#include "core.h"

#include <gtest/gtest.h>

#include "base/times.h"
#include "drv_table.h"
#include "log_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A variable at the defaults of every column, its settings in conf.
core_var_t plain_var(core_conf_t *conf) {
    *conf = {0, -FLT_MAX, FLT_MAX, 1, 0, 1, 1000};
    // ext stays null and flags stay clear, so a variable has no range, group or simulation unless
    // the test attaches one.
    core_var_t cv{};
    cv.conf = conf;
    return cv;
}

// Each case is checked both ways. For example, the range 0..27648 to 0..100 maps raw 27648 to 100,
// then gain and offset give 100*2+1 = 201, and core_to_driver must return 27648. In the falling
// range, raw 25 lies 0.75 of the way from 100 to 0, which gives 750 and then 750*0.1 = 75.
TEST(CoreCalc, ScalingBothWays) {
    struct Case {
        double coef, offset, raw_lo, raw_hi, scl_lo, scl_hi;
        double raw, published;
    } cases[] = {
        {2, 10, 0, 0, 0, 0, 10, 30},           // gain and offset only
        {1, 0, 0, 27648, 0, 100, 13824, 50},   // analogue range
        {1, 0, 4, 20, 0, 100, 12, 50},         // live zero
        {2, 1, 0, 27648, 0, 100, 27648, 201},  // range, then gain and offset
        {3, -1, 5, 5, 0, 100, 7, 20},          // raw_lo = raw_hi: not scaled
        {3, -1, 0, 10, 7, 7, 7, 20},           // scl_lo = scl_hi: not scaled
        {0.1, 0, 100, 0, 0, 1000, 25, 75},     // falling raw range
    };
    for (const Case &c : cases) {
        core_conf_t conf;
        core_var_t cv = plain_var(&conf);
        conf.coef = c.coef, conf.offset = c.offset;
        // Only the four range fields are set, and every later field is zero or null.
        core_ext_t ext{c.raw_lo, c.raw_hi, c.scl_lo, c.scl_hi, 0, 0, nullptr, 0, nullptr, 0, 0};
        cv.ext = &ext;
        // The degenerate cases leave the flag clear, so only gain and offset apply, for example
        // 7*3-1 = 20.
        if (ext.raw_lo != ext.raw_hi && ext.scl_lo != ext.scl_hi) cv.flags |= CORE_VAR_SCALED;
        EXPECT_NEAR(core_scale(&cv, c.raw), c.published, 1e-9) << c.coef << " " << c.raw_hi;
        EXPECT_NEAR(core_to_driver(&cv, c.published), c.raw, 1e-9) << c.coef << " " << c.raw_hi;
    }
}

// With gain 0 the way back to driver units divides by zero. core_set refuses such a non-finite raw
// value with CORE_ERROR_SCALING.
TEST(CoreCalc, GainZeroHasNoRawValue) {
    core_conf_t conf;
    core_var_t cv = plain_var(&conf);
    conf.coef = 0;
    EXPECT_FALSE(std::isfinite(core_to_driver(&cv, 5)));
    EXPECT_FALSE(std::isfinite(core_to_driver(&cv, 0)));  // 0/0
}

// Values are compared after rounding to the given digits, and a difference of at least the
// threshold counts as a change. With round 20, 1e-19 and 1.4e-19 become 10 and 14, which differ.
// With round 18 both become 0, which does not. A NaN on either side always counts as a change.
TEST(CoreCalc, DeadBandAtDigits) {
    struct Case {
        double stored, reported;
        unsigned round;
        double threshold;
        int changed;
    } cases[] = {
        {10, 10.4, 24, 0.5, 0},     {10, 10.5, 24, 0.5, 1},
        {10, 9.6, 24, 0.5, 0},      {10, 10.0000001, 24, 0, 1},  // exact comparison
        {1.004, 1.001, 2, 0, 0},    {1.234, 1.2349, 2, 0, 0},
        {1.234, 1.236, 2, 0, 1},    {1e-19, 1.4e-19, 20, 0, 1},  // factor 10^20
        {1e-19, 1.4e-19, 18, 0, 0}, {1e300, 1e300, 20, 0, 0},    // beyond the range after the factor
        {10, NAN, 24, 0.5, 1},      {NAN, 10, 2, 0, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(core_differs(c.stored, c.reported, c.round, c.threshold), c.changed)
            << c.stored << " vs " << c.reported << " round " << c.round;
}

// Each case passes every earlier check, so the expected code shows the order: retry count, node,
// service, enabled, connected, then min and max. The limits are inclusive, so -0.3 and 0.7 pass.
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
        core_conf_t conf;
        core_var_t cv = plain_var(&conf);
        // The simulation is attached only in the sim cases, and those skip every node check but
        // still meet the limits.
        core_sim_t sim{};
        core_ext_t ext{};
        ext.sim = &sim;
        conf.min = -0.3;
        conf.max = 0.7;
        conf.retry_count = c.retry_count;
        if (c.sim) {
            cv.ext = &ext;
            cv.flags |= CORE_VAR_SIM;
        }
        core_node_t node{};
        node.service = c.has_service ? &service : nullptr;
        node.rpc = reinterpret_cast<ns_rpc_t *>(&service);  // only tested for presence
        // "disabled" is connected but not enabled. "node before limit" is below min yet gets the
        // disconnected code, so the node is checked first.
        node.flags = c.node_flags;
        EXPECT_EQ(core_check_write(&cv, c.node ? &node : nullptr, c.value), c.code) << c.what;
    }
}

// A small table of plain variables for the tests that read values.
struct Table {
    // drv_vars points into this vector, so it must not grow after the constructor.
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
    // Resetting the globals keeps later tests from reading a freed vector.
    ~Table() {
        drv_vars = nullptr;
        drv_vars_count = 0;
    }
};

// The caller owns the two lists and must vec_free them.
core_group_t group_of(std::vector<int32_t> members, std::vector<int32_t> inverse) {
    core_group_t g{};
    vec_init(&g.members, sizeof(int32_t), 0);
    vec_init(&g.inverse, sizeof(int32_t), 0);
    for (int32_t m : members) vec_add(&g.members, &m);
    for (int32_t m : inverse) vec_add(&g.inverse, &m);
    g.tolerance = 0.001;
    return g;
}

// Settled means every member is within tolerance of the master and every inverse member is
// opposite to it. Indices 99 and -1 fall outside the four-variable table and are skipped.
TEST(CoreCalc, GroupSettles) {
    struct Case {
        std::vector<double> values;  // index 0 is the master
        int changed;
    } cases[] = {
        {{5, 5, 5.0005, 0}, 1},  // within tolerance, inverse 0 for a nonzero master
        {{5, 5, 5.01, 0}, 0},    // a member lags
        {{5, 5, 5, 1}, 0},       // inverse still 1
        {{0, 0, 0, 2}, 1},       // any nonzero inverse follows a zero master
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

// The uniform steps land between 10 and 20 in proportion to r over 0..RAND_MAX, so RAND_MAX/2
// gives 15.
TEST(CoreCalc, SimulationSteps) {
    core_sim_t uniform{0, 10, 20, 0, 1000, 0};
    EXPECT_DOUBLE_EQ(core_sim_next(&uniform, 0, 0), 10);
    EXPECT_DOUBLE_EQ(core_sim_next(&uniform, 0, RAND_MAX), 20);
    EXPECT_NEAR(core_sim_next(&uniform, 0, RAND_MAX / 2), 15, 1e-6);

    // In the walk, each step is (r mod 3 - 1) times 2, clamped to 0..100. For example, r 3 from 40
    // gives 38, and r 0 from 1 gives -1, which is clamped to 0. A non-finite current value
    // restarts at 50, so r 5 gives 52.
    core_sim_t walk{2, 0, 100, 50, 1000, 0};
    struct Case {
        double current;
        int r;
        double next;
    } cases[] = {
        {40, 3, 38},  {40, 4, 40},       {40, 5, 42},  // R mod 3 - 1 steps of delta
        {1, 0, 0},    {99, 2, 100},                    // clamped to the range
        {NAN, 5, 52}, {INFINITY, 3, 48},               // no raw value: the walk restarts at init
    };
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(core_sim_next(&walk, c.current, c.r), c.next) << c.current;
}

// A range of 0 or 1 always gives 0, and any other range gives a delay in [0, range) for every r up
// to RAND_MAX.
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

// ---- The core's hooks over a loaded table ----

namespace {

// Loads a core table written by the test, with the core's hooks as the program installs them.
// The services file has one disabled entry ("drv_off"); other node names name no service.
struct Core : ::testing::Test {
    DrvTable table{"core_test_", "drv_off"};

    void SetUp() override {
        core_setup();
        drv_on_start = nullptr;  // the tests raise the start rows themselves
        // cb_drv_init comes after core_setup and after drv_on_start is cleared.
        cb_drv_init();
    }

    void TearDown() override {
        // The table is unloaded before the hooks are freed.
        table.unload();
        cb_drv_free();
    }

    void load(const std::string &keys, const std::vector<std::string> &rows, const std::string &nodes = "") {
        ASSERT_TRUE(table.load(keys, rows, nodes));
    }

    // Nodes are stored as an array of core_node_t in the order of the nodes rows.
    static const core_node_t *node(int i) { return static_cast<core_node_t *>(drv_nodes_data) + i; }
    static double value(int i) { return drv_vars[i].value; }
    static std::vector<int32_t> list(const vec_t &v) {
        const int32_t *p = static_cast<const int32_t *>(v.items);
        return std::vector<int32_t>(p, p + v.count);
    }
};

// In this table, "far" has node 300, "neg" and "huge" have varids out of range, "dup" repeats
// varid 3, and "g" is on node 1 with group expressions in which $n names variable index n.
TEST_F(Core, LoadMapsNodesAndRefusesBadNumbers) {
    load(
        R"("name","nodeid","varid","watch","reset_interval","group_vars","group_inv","retry_count","threstime","sim_random")",
        {R"(["a",0,3])", R"(["b",0,1,1])", R"(["far",300,0])", R"(["neg",0,-5])", R"(["huge",0,99999999])",
         R"(["dup",0,3,{},500])", R"(["g",1,0,{},{},"$1 + $7*2","$0"])", R"(["none",0,2,{},{},{},{},0])",
         R"(["sim",0,0,{},{},{},{},{},250,1])"},
        R"(["drv_x"],["drv_off"])");
    ASSERT_EQ(drv_nodes_count, 2u);
    EXPECT_EQ(core_var(2)->nodeid, -1) << "a node number above 255 names no node";
    EXPECT_EQ(core_var(3)->nodeid, -1) << "a negative varid is refused";
    EXPECT_EQ(core_var(4)->nodeid, -1) << "a varid above the cap is refused";
    const core_node_t *x = node(0);
    EXPECT_EQ(x->service, nullptr);
    EXPECT_EQ(x->error, CORE_ERROR_DRIVER_NOT_FOUND);
    ASSERT_EQ(x->count, 4) << "count follows the highest varid, the sim variable left out";
    EXPECT_EQ(std::vector<int32_t>(x->map, x->map + 4), (std::vector<int32_t>{0, 2, 8, 6}))
        << "the later of two rows with one varid is mapped";
    EXPECT_EQ(node(1)->error, CORE_ERROR_DRIVER_DISABLED);
    EXPECT_NE(node(1)->service, nullptr);
    for (int i : {0, 1, 5}) EXPECT_EQ(drv_vars[i].error, CORE_ERROR_DRIVER_NOT_FOUND) << i;
    EXPECT_EQ(drv_vars[6].error, CORE_ERROR_DRIVER_DISABLED);
    EXPECT_EQ(drv_vars[2].time, 0) << "an unmapped variable gets no node error";

    EXPECT_TRUE(core_var(1)->flags & CORE_VAR_WATCH);
    EXPECT_TRUE(core_var(5)->flags & CORE_VAR_WATCH) << "reset_interval forces watch";
    EXPECT_TRUE(core_var(6)->flags & CORE_VAR_WATCH) << "a group forces watch";
    EXPECT_FALSE(core_var(0)->flags & CORE_VAR_WATCH);
    ASSERT_NE(core_var(6)->ext->group, nullptr);
    std::vector<int32_t> members = list(core_var(6)->ext->group->members);
    std::sort(members.begin(), members.end());
    // "$1 + $7*2" yields the members 1 and 7, in no fixed order, hence the sort.
    EXPECT_EQ(members, (std::vector<int32_t>{1, 7}));
    EXPECT_EQ(list(core_var(6)->ext->group->inverse), (std::vector<int32_t>{0}));
    EXPECT_EQ(core_var(6)->ext->group->control >> CORE_GROUP_TIMEOUT_SHIFT, 1000u);

    EXPECT_EQ(list(core_reset_vars), (std::vector<int32_t>{5}));
    EXPECT_EQ(list(core_group_vars), (std::vector<int32_t>{6}));
    EXPECT_EQ(list(core_threstime_vars), (std::vector<int32_t>{8}));
    EXPECT_EQ(list(core_sim_vars), (std::vector<int32_t>{8}));

    // cb_drv_start queues start rows for every variable, and they are collected here for variable
    // 6.
    drv_changes_clear();
    cb_drv_start();
    std::vector<int> rows;
    for (uint32_t i = 0; i < drv_changes_count; i++)
        if (drv_changes[i].index == 6) rows.push_back(drv_changes[i].error);
    EXPECT_EQ(rows, (std::vector<int>{CORE_ERROR_JUST_STARTED, CORE_ERROR_DRIVER_DISABLED}))
        << "the start row is followed by the node's own error again";

    // Loading a second table must empty the lists built by the first.
    load(R"("name")", {R"(["only"])"});
    EXPECT_EQ(core_group_vars.count, 0u) << "lists are rebuilt at every load";
}

// A setting read leniently would reach the plant as a made-up value: 70000 ms cut to 4464,
// "3x" attempts read as 3, a list or a word as 0. Such a row is refused as a whole, with its code
// and one line naming the variable, the column and the cell.
TEST_F(Core, LoadRefusesRowsWithACellNotOfItsColumnsType) {
    // Each case gets its own row whose only cell is the bad one. Every row is checked for one log
    // line that names the column and the cell, for CORE_ERROR_BAD_ROW, for no node and for no ext.
    struct Case {
        const char *column, *cell, *said;
    } cases[] = {
        {"threstime", "70000", "70000 is not a whole number from 0 to 65535"},
        {"reset_interval", "-1", "-1 is not a whole number from 0 to 65535"},
        {"retry_count", "2.5", "2.5 is not a whole number from 0 to 65535"},
        {"threstime", R"("1.5e0")", R"("1.5e0" is not a whole number from 0 to 65535)"},
        {"retry_count", R"("3x")", R"("3x" is not a whole number from 0 to 65535)"},
        {"retry_interval", "1e5", "1e5 is not a whole number from 0 to 65535"},
        {"retry_interval", "true", "true is not a whole number from 0 to 65535"},
        {"group_timeout", "1073741824", "1073741824 is not a whole number from 0 to 1073741823"},
        {"sim_random_period", "2147483648", "2147483648 is not a whole number from 0 to 2147483647"},
        {"varid", "1048577", "1048577 is not a whole number from 0 to 1048576"},
        {"nodeid", "99999999999999999999", "99999999999999999999 is not a whole number"},
        {"nodeid", R"("")", R"("" is not a whole number)"},
        {"nodeid", R"("0123456789012345678901234567890123456789x")",
         R"("0123456789012345678901234567890123456789..." is not a whole number)"},  // cut at 40 bytes
        {"watch", R"("yes")", R"("yes" is not true, false or a whole number)"},
        {"group_block", "0.5", "0.5 is not true, false or a whole number"},
        {"sim_random", "[1]", "[1] is not true, false or a whole number"},
        {"coef", "1e999", "1e999 is not a finite number"},
    };
    std::vector<std::string> columns;
    // Columns repeat among the cases, so each is kept once, in order of first use.
    for (const Case &c : cases)
        if (std::find(columns.begin(), columns.end(), c.column) == columns.end()) columns.push_back(c.column);
    std::string keys = R"("name")";
    for (const std::string &c : columns) keys += ",\"" + c + "\"";
    // A row with the given cells, {} (absent) in every other column.
    auto row = [&](const std::string &name, std::vector<std::pair<std::string, std::string>> cells) {
        std::string text = "[\"" + name + "\"";
        for (const std::string &col : columns) {
            auto it = std::find_if(cells.begin(), cells.end(), [&](const auto &c) { return c.first == col; });
            text += "," + (it == cells.end() ? std::string("{}") : it->second);
        }
        return text + "]";
    };
    std::vector<std::string> rows;
    // Row i is named "v"+i and loaded as variable i, so drv_vars[i] is the variable of cases[i].
    for (size_t i = 0; i < std::size(cases); i++)
        rows.push_back(row("v" + std::to_string(i), {{cases[i].column, cases[i].cell}}));
    // The first bad cell is named, once; a good row beside the bad ones keeps its settings.
    rows.push_back(row("two", {{"reset_interval", "-1"}, {"retry_count", "-1"}}));
    // A whole number is one however written: 6.5535e4, 1e3, "7.0".
    rows.push_back(row("ok", {{"threstime", "6.5535e4"},
                              {"reset_interval", "65535.0"},
                              {"retry_count", R"("7.0")"},
                              {"retry_interval", "1e3"},
                              {"group_timeout", "1073741823"},
                              {"sim_random_period", "2147483647"},
                              {"varid", "1048576"},
                              {"nodeid", "-3"},
                              {"watch", R"("1")"},
                              {"group_block", "null"},
                              {"sim_random", "true"},
                              {"coef", "-0"}}));
    // Log lines go to log_lines through the hook, and app logging is enabled only for this load.
    service_logger = logger_init();
    service_logger->flags = 1 | LOGGER_ENABLED;  // lines to the hook only
    service_logger->line_cb = [](const char *line, int len) { log_lines.emplace_back(line, size_t(len)); };
    service_param_log_app = 1;
    log_lines.clear();
    load(keys, rows, R"(["drv_x"])");
    service_param_log_app = 0;
    logger_free(service_logger);
    service_logger = nullptr;
    // This counts the lines that report an error for one variable.
    auto lines_of = [](const std::string &name) {
        return std::count_if(log_lines.begin(), log_lines.end(),
                             [&](const std::string &l) { return l.find("error: " + name + ": ") != l.npos; });
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        std::string name = "v" + std::to_string(i);
        std::string line = "error: " + name + ": column " + c.column + ": " + c.said + ", the variable is refused";
        EXPECT_TRUE(std::any_of(log_lines.begin(), log_lines.end(), [&](const std::string &l) {
            return l.find(line) != l.npos;
        })) << line;
        EXPECT_EQ(lines_of(name), 1) << name;
        EXPECT_EQ(drv_vars[i].error, CORE_ERROR_BAD_ROW) << c.column << " " << c.cell;
        EXPECT_EQ(core_var(int(i))->nodeid, -1) << c.column << " " << c.cell << ": unmapped";
        EXPECT_EQ(core_var(int(i))->ext, nullptr) << c.column << " " << c.cell;
    }
    // The rows "two" and "ok" follow the cases, so their indices come right after them.
    int two = int(std::size(cases)), ok = two + 1;
    EXPECT_EQ(lines_of("two"), 1);
    EXPECT_NE(std::find_if(log_lines.begin(), log_lines.end(),
                           [](const std::string &l) { return l.find("two: column reset_interval: -1") != l.npos; }),
              log_lines.end());
    EXPECT_EQ(drv_vars[two].error, CORE_ERROR_BAD_ROW);

    EXPECT_EQ(lines_of("ok"), 0);
    const core_var_t *cv = core_var(ok);
    EXPECT_NE(drv_vars[ok].error, CORE_ERROR_BAD_ROW);
    EXPECT_EQ(cv->nodeid, -1) << "a node number out of 0..255 names no node";
    EXPECT_EQ(cv->varid, 1048576);
    ASSERT_NE(cv->ext, nullptr);
    EXPECT_EQ(cv->ext->threstime, 65535u);
    EXPECT_EQ(cv->ext->reset_interval, 65535u);
    EXPECT_EQ(cv->conf->retry_count, 7u) << "a text holding a whole number";
    EXPECT_EQ(cv->conf->retry_interval, 1000u);
    ASSERT_NE(cv->ext->sim, nullptr) << "sim_random true";
    // A sim_random_period of 2147483647 equals INT32_MAX.
    EXPECT_EQ(cv->ext->sim->period, INT32_MAX);
    EXPECT_TRUE(cv->flags & CORE_VAR_WATCH) << "watch \"1\"";
}

TEST_F(Core, UpdatesAreScaledWithCompactPayload) {
    load(R"("name","nodeid","raw_lo","raw_hi","scl_lo","scl_hi","coef","offset","threshold")",
         {R"(["s",0,0,27648,0,100])", R"(["g",0,{},{},{},{},2,10])", R"(["d",0,{},{},{},{},{},{},0.5])"});
    // 13824 is half of 27648, which gives 50.
    update_var(0, 0, 13824, 0, nullptr);
    EXPECT_DOUBLE_EQ(value(0), 50);
    // The payload is stored compacted, with the whitespace removed and the escaped quote kept.
    char msg[] = R"({ "a" : "x\"y" , "b" : [ 1, 2.5 ] })";
    json_tok_t *payload = json_read(msg, int(strlen(msg)));
    update_var(1, 0, 10, 0, payload);
    json_free(payload);
    EXPECT_DOUBLE_EQ(value(1), 30);
    ASSERT_NE(drv_vars[1].payload, nullptr);
    EXPECT_STREQ(drv_vars[1].payload, R"({"a":"x\"y","b":[1,2.5]})");
    update_var(1, 0, 11, 0, nullptr);
    EXPECT_EQ(drv_vars[1].payload, nullptr) << "a row without payload clears it";

    struct Case {
        double raw, stored;
    } band[] = {{10, 10}, {10.4, 10}, {9.6, 10}, {10.5, 10.5}, {10.1, 10.5}};
    for (const Case &c : band) {
        update_var(2, 0, c.raw, 0, nullptr);
        EXPECT_DOUBLE_EQ(value(2), c.stored) << c.raw;
    }
    update_var(2, 0, 10.5, 4005, nullptr);
    EXPECT_EQ(drv_vars[2].error, 4005) << "another error is always a change";
}

TEST_F(Core, UpdateRowsWalkTheirSteps) {
    load(R"("name","nodeid","varid")", {R"(["a",0,5])", R"(["b",0,2])", R"(["c",0,0])"}, R"(["drv_x"])");
    core_node_t *x = static_cast<core_node_t *>(drv_nodes_data);
    auto apply = [&](std::string text) {
        json_tok_t *data = json_read(text.data(), int(text.size()));
        core_apply_update(x, data);
        json_free(data);
    };
    std::string sn = std::to_string(drv_sn);
    // Row times are steps from the previous row. The row [5,0,1.5] is stored at 1000 and the next
    // at 1000+250 = 1250. Unknown varid 9 and the valueless row [2,0] are skipped, and their 0
    // steps leave c at 1250+10 = 1260. "x" and varid -1 are skipped too.
    apply(R"({"sn":)" + sn +
          R"(,"time":1000,"changes":[[5,0,1.5],[2,250,2,0,{"k":1}],[9,0,7],[2,0],[0,10,3,4005],"x",[-1,0,1]]})");
    struct Case {
        int index;
        int64_t time;
        double value;
        int error;
    } cases[] = {{0, 1000, 1.5, 0}, {1, 1250, 2, 0}, {2, 1260, 3, 4005}};
    for (const Case &c : cases) {
        EXPECT_EQ(drv_vars[c.index].time, c.time) << c.index;
        EXPECT_DOUBLE_EQ(value(c.index), c.value) << c.index;
        EXPECT_EQ(drv_vars[c.index].error, c.error) << c.index;
    }
    EXPECT_STREQ(drv_vars[1].payload, R"({"k":1})");

    // These messages are dropped whole: a foreign sn, no sn, time 0, and changes not given as
    // rows.
    const std::string dropped[] = {
        R"({"sn":)" + std::to_string(drv_sn + 1) + R"(,"time":2000,"changes":[[5,0,9]]})",
        R"({"time":2000,"changes":[[5,0,9]]})",
        R"({"sn":)" + sn + R"(,"time":0,"changes":[[5,0,9]]})",
        R"({"sn":)" + sn + R"(,"time":2000,"changes":{"5":9}})",
    };
    for (const std::string &m : dropped) {
        apply(m);
        EXPECT_DOUBLE_EQ(value(0), 1.5) << m;
    }
}

// With threshold 60000, r is published only by threstime_check, while "free" is queued on update.
TEST_F(Core, RateLimitFoldsChanges) {
    load(R"("name","threstime")", {R"(["r",60000])", R"(["free"])"});
    drv_changes_clear();
    update_var(0, 0, 1, 0, nullptr);
    update_var(1, 0, 1, 0, nullptr);
    EXPECT_EQ(drv_changes_count, 1u) << "an unlimited variable is queued at once";
    threstime_check();
    ASSERT_EQ(drv_changes_count, 2u) << "the first change after a quiet spell goes at the next pass";
    EXPECT_EQ(drv_changes[1].index, 0u);
    update_var(0, 0, 2, 0, nullptr);
    update_var(0, 0, 3, 0, nullptr);
    threstime_check();
    EXPECT_EQ(drv_changes_count, 2u) << "within threstime nothing more is published";
    // Moving last_push back stands in for waiting out threstime.
    core_var(0)->ext->last_push -= 60000;
    threstime_check();
    ASSERT_EQ(drv_changes_count, 3u);
    EXPECT_DOUBLE_EQ(drv_changes[2].value, 3) << "the folded changes publish the latest value";
    threstime_check();
    EXPECT_EQ(drv_changes_count, 3u) << "no change, nothing pending";
}

TEST_F(Core, SimulatedVariablesStartFromInitAfterTheStartRows) {
    load(
        R"("name","sim_random","sim_random_delta","sim_random_min","sim_random_max","sim_random_init","sim_random_period","coef","retry_count")",
        {R"(["w",1,2,0,100,40,1,10,3])", R"(["u",1,0,5,6,{},0])"});
    // With this flag the start rows include the crash row before the start row.
    service_run_after_crash = 1;
    drv_changes_clear();
    cb_drv_start();
    service_run_after_crash = 0;
    std::vector<int> errors;
    for (uint32_t i = 0; i < drv_changes_count; i++)
        if (drv_changes[i].index == 0) errors.push_back(drv_changes[i].error);
    EXPECT_EQ(errors, (std::vector<int>{CORE_ERROR_JUST_CRASHED, CORE_ERROR_JUST_STARTED, DRV_ERROR_WAIT_DATA}));
    ASSERT_NE(drv_vars[0].time, 0) << "the start rows stamp every variable";

    // The init of 40 in raw units gives 400 after coef 10.
    sim_check();
    EXPECT_DOUBLE_EQ(value(0), 400) << "init applies, in raw units, to a variable that never had a value";
    EXPECT_EQ(drv_vars[0].error, 0);
    // The period is 1 ms, so moving last_step back 10 makes one step due. Raw 40 then steps to 38,
    // 40 or 42, which gives 380, 400 or 420.
    core_var(0)->ext->sim->last_step -= 10;
    sim_check();
    EXPECT_TRUE(value(0) == 380 || value(0) == 400 || value(0) == 420) << value(0);

    set_var(nullptr, 0, 55, nullptr, 0);
    EXPECT_DOUBLE_EQ(value(0), 55) << "a write takes the value at once";
    // Even with a retry_count of 3, the local set leaves no attempts.
    EXPECT_EQ(core_attempts_left(0), 0) << "the local set is the write's success";
    set_var(nullptr, 1, 1, nullptr, 0);
    EXPECT_EQ(core_attempts_left(1), 0);
}

TEST_F(Core, GroupsFollowTheMaster) {
    // Simulated members take writes at once, so the group's writes show in their values.
    load(
        R"("name","group_vars","group_inv","group_ignore","group_block","group_timeout","group_sync","sim_random","sim_random_period")",
        {R"(["m","$1","$2",0,1,0,{},{},0])", R"(["f",{},{},{},{},{},{},1,0])", R"(["i",{},{},{},{},{},{},1,0])",
         R"(["s","$4",{},{},{},60000,1])", R"(["sf",{},{},{},{},{},{},1,0])"});
    // The master has group_vars $1, group_inv $2, ignore 0, block on and a timeout of 0. The s
    // group syncs $4 with a 60000 ms timeout.
    update_var(1, 0, 0, 0, nullptr);
    update_var(2, 0, 0, 0, nullptr);
    update_var(0, 0, 7, 0, nullptr);
    EXPECT_DOUBLE_EQ(value(1), 7);
    EXPECT_DOUBLE_EQ(value(2), 0);
    core_group_t *g = core_var(0)->ext->group;
    // Even with a timeout of 0 the deadline is now+0, so it is nonzero and blocks a second set.
    EXPECT_NE(g->deadline, 0);

    update_var(0, 0, 8, 0, nullptr);
    EXPECT_DOUBLE_EQ(value(1), 7) << "a blocked group waits for the running set";
    EXPECT_EQ(g->deferred, 1);
    // The first pass ends the deadline and times the deferred set with a delay of 0. The else
    // branch leaves the send to the second pass.
    group_check();  // the set of 0 ms is over; the deferred set is timed without a range
    group_check();
    EXPECT_DOUBLE_EQ(value(1), 8) << "the deferred set sends the newest value";
    EXPECT_EQ(g->deferred, 0);

    // This pass ends the deadline left by the deferred send, so the next update is not blocked.
    group_check();
    update_var(0, 0, 0, 0, nullptr);
    EXPECT_DOUBLE_EQ(value(1), 8) << "the ignore value sets no group";
    // Without the ignore value, the inverse member would have become 1.
    EXPECT_DOUBLE_EQ(value(2), 0);

    update_var(4, 0, 0, 0, nullptr);
    update_var(3, 0, 3, 0, nullptr);
    EXPECT_DOUBLE_EQ(value(4), 3);
    // Clearing the 60000 ms deadline by hand lets the sync act on the next pass.
    core_var(3)->ext->group->deadline = 0;
    update_var(4, 0, 9, 0, nullptr);
    group_check();
    EXPECT_DOUBLE_EQ(value(4), 3) << "a sync group writes a member changed by hand back";
}

TEST_F(Core, ResetValueAtDigitsOncePerInterval) {
    load(R"("name","round","reset_interval","reset_value","sim_random","sim_random_period","min")",
         {R"(["r",2,1000,0,1,0])", R"(["near",2,1000,0,1,0])", R"(["low",24,1000,0,1,0,1])"});
    // The updates are stamped 5000 ms in the past, which is older than reset_interval 1000.
    for (int i : {0, 1, 2}) update_var(i, time_ms() - 5000, i == 1 ? 0.001 : 2, 0, nullptr);
    reset_check();
    EXPECT_DOUBLE_EQ(value(0), 0) << "an old value is written back to the reset value";
    // At 2 digits, 0.001 rounds to 0.00, which equals the reset value.
    EXPECT_DOUBLE_EQ(value(1), 0.001) << "equal at the variable's digits: no reset";
    // The reset value 0 is below min 1, so the write check refuses it. last_reset is stamped
    // anyway.
    EXPECT_DOUBLE_EQ(value(2), 2) << "below min: the reset is refused";
    int64_t first = core_var(2)->ext->last_reset;
    EXPECT_NE(first, 0);
    reset_check();
    EXPECT_EQ(core_var(2)->ext->last_reset, first) << "a refused reset is not sent again within the interval";
}

}  // namespace
