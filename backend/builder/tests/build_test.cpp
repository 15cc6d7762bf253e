// The build model: how one definition fans out into rows, the row numbers that tie them
// together, node templates and their placeholders, expression references, and table text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/xson.h"
#include "build.h"

namespace {

std::vector<std::string> logged;

struct Model {
    build_t b;
    json_tok_t *root = nullptr;
    std::string text;

    // full: every prototype written out by the expansion, none read in place.
    explicit Model(const char *json, bool full = false) : text(json) {
        logged.clear();
        build_on_log = [](const char *line) { logged.push_back(line ? line : "-"); };
        build_init(&b);
        xson_param_directive = "proto";
        xson_param_proto_root = "proto";
        root = full ? xson(text.data(), int(text.size())) : build_expand(&b, text.data(), int(text.size()), nullptr);
        EXPECT_NE(root, nullptr) << json;
        build_parse_vars(&b, json_param_tok(root, "vars"));
        build_parse_nodes(&b, json_param_tok(root, "nodes"));
        build_parse_expr(&b);
        build_check_words(&b);
    }
    ~Model() {
        json_free(root);
        build_free(&b);
        build_on_log = nullptr;
    }

    const build_srv_t *srv(const char *dev, const char *name) {
        auto it = b.dev_index.find(std::string_view(dev));
        return it == b.dev_index.end() ? nullptr : build_find_srv(it->second, name);
    }
    // The rows of a service as "name:ordinal".
    std::vector<std::string> vars(const char *dev, const char *service) {
        std::vector<std::string> out;
        if (const build_srv_t *s = srv(dev, service))
            for (const build_var_t &v : s->vars) out.push_back(v.name + ":" + std::to_string(v.ordinal));
        return out;
    }
    std::vector<std::string> nodes(const char *dev, const char *service) {
        std::vector<std::string> out;
        if (const build_srv_t *s = srv(dev, service))
            for (const build_node_t &n : s->nodes) out.push_back(n.name + ":" + std::to_string(n.ordinal));
        return out;
    }
    // A cell's JSON text; "-" when the row or cell is missing.
    std::string cell(const char *dev, const char *service, const char *var, const char *col) {
        const build_srv_t *s = srv(dev, service);
        const build_var_t *v = s ? build_find_var(s, var) : nullptr;
        std::string_view t = v ? build_param(v, col) : std::string_view();
        return t.data() ? std::string(t) : "-";
    }
    // Every table and script of every device, then the log.
    std::string dump() {
        std::string out;
        for (const build_dev_t &d : b.devs) {
            for (const build_srv_t &s : d.services) out += d.name + "/" + s.name + " " + build_table_text(&s) + "\n";
            for (const build_script_t &sc : d.scripts)
                for (const std::string &t : sc.texts) out += d.name + "/" + sc.key + " " + t + "\n";
        }
        for (const std::string &l : logged) out += l + "\n";
        return out;
    }
    bool saw(const std::string &part) {
        for (const std::string &l : logged)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

using V = std::vector<std::string>;

TEST(Build, LocalVariableWithoutDriverLandsInTheComputeTable) {
    Model m(R"({"vars":[{"name":"a","coef":2,"trend":true},{"driver":{"name":"drv_netbus","reg":5,
        "node":{"name":"plc","host":"h"}},"@trends":{},"retain":false}]})");
    EXPECT_EQ(m.vars(BUILD_LOCAL, "core"), (V{"a:0", "var2:1"}));
    EXPECT_EQ(m.nodes(BUILD_LOCAL, "core"), (V{"drv_compute:0", "drv_netbus:1"}));
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "a", "nodeid"), "0");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "a", "varid"), "0");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "a", "watch"), "1");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "a", "coef"), "2");
    EXPECT_EQ(m.vars(BUILD_LOCAL, "drv_compute"), (V{"a:0"}));
    // the driver row, its node and the "@" service row pointing back at the core row
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_netbus", "var2", "reg"), "5");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_netbus", "var2", "nodeid"), "0");
    EXPECT_EQ(m.nodes(BUILD_LOCAL, "drv_netbus"), (V{"plc:0"}));
    EXPECT_EQ(m.cell(BUILD_LOCAL, "trends", "var2", "varid"), "1");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "var2", "retain"), "0");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "var2", "watch"), "-");  // "@trends" alone does not watch
}

TEST(Build, RemoteVariableIsRelayedThroughTheGateway) {
    Model m(R"({"vars":[{"name":"x"},{"name":"t","gateway":"gw1","trend":true,
        "driver":{"name":"drv_netbus","node":{"name":"plc"}},"local":{"@trends":{}},"remote":{"@trends":{}}}]})");
    EXPECT_EQ(m.vars(BUILD_LOCAL, "core"), (V{"x:0", "t:1"}));
    EXPECT_EQ(m.vars("gw1", "core"), (V{"t:0"}));
    EXPECT_EQ(m.vars("gw1", "drv_netbus"), (V{"t:0"}));
    EXPECT_EQ(m.vars(BUILD_LOCAL, "drv_relay"), (V{"t:0"}));
    EXPECT_EQ(m.nodes(BUILD_LOCAL, "drv_relay"), (V{"gw1:0"}));
    EXPECT_EQ(m.nodes(BUILD_LOCAL, "core"), (V{"drv_compute:0", "drv_relay:1"}));
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "t", "nodeid"), "1");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "t", "varid"), "0");  // the relay row
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "t", "watch"), "1");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_relay", "t", "varid"), "0");  // the gateway's core row
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_relay", "t", "nodeid"), "0");
    EXPECT_EQ(m.cell("gw1", "core", "t", "watch"), "1");
    EXPECT_EQ(m.cell("gw1", "core", "t", "nodeid"), "0");
    EXPECT_EQ(m.cell("gw1", "trends", "t", "varid"), "0");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "trends", "t", "varid"), "1");
    EXPECT_EQ(m.srv(BUILD_LOCAL, "drv_netbus"), nullptr);
}

TEST(Build, RemoteAlarmRunsOnTheGatewayAndReportsThroughRelayRows) {
    Model m(R"({"vars":[{"name":"pre"},{"name":"hot","gateway":"gw1","driver":{"name":"drv_alert","node":{"name":"al"}},
        "alarm":{"signal":"$pre > 1","class":3,"tags":"a","acknowledge":1,"priority":5}},
        {"name":"cold","gateway":"gw1","alarm":{"type":1,"signal":"$pre"}},
        {"name":"loc","alarm":"$pre < 0"}]})");
    EXPECT_EQ(m.vars(BUILD_LOCAL, "core"), (V{"pre:0", "hot:1", "hot_rmt:2", "cold:3", "cold_rmt:4", "loc:5"}));
    EXPECT_EQ(m.vars("gw1", "core"), (V{"hot:0", "cold:1"}));
    EXPECT_EQ(m.vars("gw1", "drv_alert"), (V{"hot:0", "cold:1"}));
    EXPECT_EQ(m.vars(BUILD_LOCAL, "drv_relay"), (V{"hot_rmt:0", "cold_rmt:1"}));
    EXPECT_EQ(m.vars(BUILD_LOCAL, "drv_alert"), (V{"hot:0", "cold:1", "loc:2"}));
    // gateway side
    EXPECT_EQ(m.cell("gw1", "core", "hot", "varid"), "0");
    EXPECT_EQ(m.cell("gw1", "core", "hot", "nodeid"), "0");  // node "drv_alert" of the gateway core
    EXPECT_EQ(m.cell("gw1", "core", "hot", "watch"), "1");
    EXPECT_EQ(m.cell("gw1", "drv_alert", "hot", "nodeid"), "0");  // node "al"
    EXPECT_EQ(m.cell("gw1", "drv_alert", "hot", "class"), "3");
    EXPECT_EQ(m.cell("gw1", "drv_alert", "hot", "period"), "0");
    EXPECT_EQ(m.cell("gw1", "drv_alert", "hot", "tags"), "\"a\"");
    EXPECT_EQ(m.cell("gw1", "drv_alert", "hot", "cron"), "-");
    EXPECT_EQ(m.cell("gw1", "drv_alert", "hot", "acknowledge"), "-");
    // the gateway has no "pre": its expression cannot resolve there
    EXPECT_EQ(m.cell("gw1", "drv_alert", "hot", "signal"), "\"#ERR\"");
    // relay and local side
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_relay", "hot_rmt", "varid"), "0");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_relay", "hot_rmt", "nodeid"), "0");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "hot_rmt", "varid"), "0");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "hot_rmt", "nodeid"), "1");  // node "drv_relay"
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_alert", "hot", "remote_alarm"), "2");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_alert", "hot", "type"), "-");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_alert", "hot", "priority"), "5");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_alert", "hot", "nodeid"), "0");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_alert", "cold", "type"), "1");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_alert", "cold", "remote_alarm"), "-");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "hot", "varid"), "0");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "hot", "nodeid"), "2");  // node "drv_alert"
    EXPECT_EQ(m.nodes(BUILD_LOCAL, "core"), (V{"drv_compute:0", "drv_relay:1", "drv_alert:2"}));
    // a local alarm given as text: its signal, resolved against the local core
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_alert", "loc", "signal"), "\"$0 < 0\"");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "loc", "varid"), "2");
}

TEST(Build, NodeTemplatesFillPlaceholdersOnce) {
    Model m(R"({"proto":{"pump":{"vars":[{"name":"speed","driver":{"name":"drv_netbus","reg":"%reg%",
        "node":{"host":"%host%","port":502}},"label":"%name%: %label%","@server":{"params":"%@p%"}}]}},
        "nodes":[{"name":"P1_N1","proto":"pump","reg":7,"host":"a\"b","label":"say \"%reg%\"","@p":{"k":[1]}},
                 {"name":"P1_N2","proto":"pump","reg":8,"host":"a\"b","label":null,"@p":1}]})");
    EXPECT_EQ(m.vars(BUILD_LOCAL, "core"), (V{"P1_N1_speed:0", "P1_N2_speed:1"}));
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_netbus", "P1_N1_speed", "reg"), "7");
    // a node value holding a quote stays one JSON string, and "%reg%" inside a value is not expanded
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "P1_N1_speed", "label"), R"("P1_N1: say \"%reg%\"")");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "P1_N2_speed", "label"), R"("P1_N2: ")");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "server", "P1_N1_speed", "params"), R"({"k":[1]})");
    // identical node objects without a name share one node named by their CRC-32
    const build_srv_t *s = m.srv(BUILD_LOCAL, "drv_netbus");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->nodes.size(), 1u);
    EXPECT_EQ(s->nodes[0].name.size(), 8u);
    EXPECT_EQ(s->nodes[0].name.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_netbus", "P1_N2_speed", "nodeid"), "0");

    // "%" runs that are no placeholder stay, and the scan picks up at the next "%"
    Model p(R"({"nodes":[{"name":"N","a":1,"s":"x","@p":{"k":1},"vars":[{"name":"v1","l":"%a%%s%"},
        {"name":"v2","l":"%%a%"},{"name":"v3","l":"%zz%a%"},{"name":"v4","l":"%@p%"},{"name":"v5","l":"x%@p%"},
        {"name":"v6","l":"%s"}]}]})");
    const std::pair<const char *, const char *> filled[] = {
        {"N_v1", R"("1x")"},    {"N_v2", R"("%1")"},    {"N_v3", R"("%zz1")"},
        {"N_v4", R"({"k":1})"}, {"N_v5", R"("x%@p%")"}, {"N_v6", R"("%s")"},
    };
    for (const auto &[var, text] : filled) EXPECT_EQ(p.cell(BUILD_LOCAL, "core", var, "l"), text) << var;
}

// A node's prototype read in place gives what the full expansion gives, and inputs it cannot
// take that way fall back to the expansion.
TEST(Build, NodePrototypesReadInPlaceMatchTheFullExpansion) {
    const char *const cases[] = {
        // own members win over the prototype's, missing ones come from it, its scripts too
        R"({"proto":{"dev":{"host":"d","limit":5,"vars":[{"name":"r","driver":{"name":"drv_netbus",
            "node":{"host":"%host%"}}},{"name":"a","alarm":{"signal":"$r > %limit%"}}],"script":"$r + 1"}},
            "nodes":[{"name":"N1","proto":"dev","host":"h1"},{"name":"N2","proto":"dev","limit":9,"gateway":"gw"},
                     {"name":"N3","proto":"dev","vars":[{"name":"own"}]},{"proto":"dev","host":"h1"}]})",
        // a prototype that names no object, or none at all
        R"({"proto":{"dev":{"vars":[{"name":"x"}]}},"nodes":[{"name":"N1","proto":"gone"},{"name":"N2","proto":"dev"}]})",
        // two directives in one node: the first that resolves wins
        R"({"proto":{"dev":{"vars":[{"name":"x"}]}},"nodes":[{"name":"N1","proto":"gone","proto":"dev"}]})",
        R"({"proto":{"a":{"vars":[{"name":"x"}]},"b":{"vars":[{"name":"y"}],"k":1}},
            "nodes":[{"name":"N1","proto":"a","proto":"b"}]})",
        // a prototype built on another, and a variable taking a prototype
        R"({"proto":{"base":{"vars":[{"name":"x"}]},"dev":{"proto":"base","host":"h"}},
            "nodes":[{"name":"N1","proto":"dev"}]})",
        R"({"proto":{"v":{"coef":2},"dev":{"vars":[{"name":"x"}]}},"vars":[{"name":"g","proto":"v"}],
            "nodes":[{"name":"N1","proto":"dev"}]})",
        // a prototype that is not an object takes the node's place
        R"({"proto":{"dev":[1],"ok":{"vars":[{"name":"x"}]}},"nodes":[{"name":"N1","proto":"dev"},
            {"name":"N2","proto":"ok"}]})",
    };
    for (const char *c : cases) {
        std::string full = Model(c, true).dump();
        EXPECT_EQ(Model(c).dump(), full) << c;
    }
    EXPECT_TRUE(Model(cases[0]).b.node_protos);
}

TEST(Build, ReferencesResolveInNodeThenProjectThenGlobalNames) {
    Model m(R"({"vars":[{"name":"x"},{"name":"P1_x"},{"name":"y"},{"name":"P1_N2_x"}],
        "nodes":[{"name":"P1_N2","vars":[{"name":"c","driver":{"name":"drv_calc","expr":"$x + $y__value * $x__time"}},
                                        {"name":"d","driver":{"name":"drv_calc","expr":"$nothere + 1"}},
                                        {"name":"g","group_vars":"$x,$y__error"}],
                  "script":"set($x, $y__value); $gone"},
                 {"name":"P2","vars":[{"name":"c","driver":{"name":"drv_calc","expr":"$x"}}]},
                 {"name":"bad","vars":"[%oops"}]})");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_calc", "P1_N2_c", "expr"), "\"$3 + $V2 * $T3\"");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_calc", "P1_N2_d", "expr"), "\"#ERR\"");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "P1_N2_g", "group_vars"), "\"$3,$E2\"");
    EXPECT_EQ(m.cell(BUILD_LOCAL, "drv_calc", "P2_c", "expr"), "\"$0\"");  // no project part: global x
    // each unknown reference is an error that names the node and the column; the script's stay
    EXPECT_TRUE(m.saw("|- error: node P1_N2, variable P1_N2_d, drv_calc column expr: unknown reference $nothere"));
    EXPECT_TRUE(m.saw("|- error: node bad: its \"vars\" are not a list of variables"));
    EXPECT_EQ(m.b.errors, 2u);
    const build_dev_t *loc = m.b.loc_dev;
    ASSERT_EQ(loc->scripts.size(), 1u);
    EXPECT_EQ(loc->scripts[0].texts, (V{"set($P1_N2_x, $y__value); $P1_N2_gone"}));
}

TEST(Build, NamesThatWouldLeaveTheirFolderAreRefused) {
    Model m(R"({"vars":[{"name":"a","gateway":"a;touch /tmp/pwn"},{"name":"b","gateway":".."},
        {"name":"c","driver":{"name":"../x"}},{"name":"d","@../y":{}},{"name":"e","gateway":"gw-1.a:b"},
        {"name":"f","gateway":"gw..1"}],
        "nodes":[{"name":"../n","script":"x"}]})");
    EXPECT_EQ(m.vars(BUILD_LOCAL, "core"), (V{"d:0", "e:1"}));
    EXPECT_EQ(m.b.devs.size(), 2u);
    EXPECT_EQ(m.b.devs[1].name, "gw-1.a:b");
    EXPECT_TRUE(m.saw("a: invalid gateway or driver name"));
    EXPECT_TRUE(m.saw("d: invalid service name"));
    EXPECT_TRUE(m.saw("../n: invalid name for scripts"));
    EXPECT_TRUE(m.saw("f: invalid gateway or driver name"));
    EXPECT_TRUE(m.b.loc_dev->scripts.empty());
    EXPECT_EQ(m.b.errors, 6u);
}

// Two rows merged would give one variable the other's columns (a setpoint scaled by another
// project's coef): every repeated name fails the build and the second definition adds nothing.
TEST(Build, RepeatedNamesFailTheBuild) {
    struct Case {
        const char *json, *error;
    } cases[] = {
        {R"({"vars":[{"name":"a","coef":1},{"name":"a","coef":0.1}]})", "|- error: a defined twice"},
        {R"({"vars":[{"name":"r_rmt"},{"name":"r","gateway":"g","alarm":{"signal":"1"}}]})",
         "|- error: r_rmt in core collides with a relay row"},
        {R"({"vars":[{"name":"r","gateway":"g","alarm":{"signal":"1"}},{"name":"r_rmt"}]})",
         "|- error: r_rmt defined twice"},
        {R"({"nodes":[{"name":"n","vars":[{"name":"a","coef":1}]},{"name":"n","vars":[{"name":"b","coef":0.1}]}]})",
         "|- error: node n defined twice"},
    };
    for (const Case &c : cases) {
        Model m(c.json);
        EXPECT_TRUE(m.saw(c.error)) << c.json << "\n" << m.dump();
        EXPECT_EQ(m.b.errors, 1u) << c.json;
        EXPECT_NE(m.cell(BUILD_LOCAL, "core", "a", "coef"), "0.1") << c.json;
        EXPECT_EQ(m.cell(BUILD_LOCAL, "core", "n_b", "coef"), "-") << c.json;
    }
}

// A word none of its set, or a number that is none, would reach a device as a plausible
// value (function code 0, int16 for a float, port 0): the build names where it was written.
TEST(Build, WordsAndNumbersTheDriversReadAreChecked) {
    struct Case {
        const char *driver, *error;
    } cases[] = {
        {R"("name":"drv_netbus","reg_type":"HX")",
         "drv_netbus variable a, column reg_type: \"HX\" is not a register type"},
        {R"("name":"drv_netbus","reg_type":"Hr")", "column reg_type: \"Hr\" is not a register type"},
        {R"("name":"drv_serbus","format":"float_abdc")", "column format: \"float_abdc\" is not a register format"},
        {R"("name":"drv_tunbus","format":"bit_16")", "column format: \"bit_16\" is not a register format"},
        {R"("name":"drv_netbus","reg_addr":"12x")", "column reg_addr: \"12x\" is not a register address"},
        {R"("name":"drv_netbus","reg_addr":65536)", "column reg_addr: 65536 is not a register address"},
        {R"("name":"drv_netbus","reg_addr":65535,"format":"uint32_dcba")",
         "column reg_addr: 65535 with format \"uint32_dcba\" ends past register 65535"},
        {R"("name":"drv_netbus","period":-5)", "column period: -5 is not a number of milliseconds"},
        {R"("name":"drv_netbus","reg_off":1.5)", "column reg_off: 1.5 is not a whole number"},
        {R"("name":"drv_netbus","node":{"name":"plc","port":"28510x"})",
         "drv_netbus node plc, column port: \"28510x\" is not a port"},
        {R"("name":"drv_tunbus","node":{"name":"plc","port":0})", "column port: 0 is not a port"},
        {R"("name":"drv_tunbus","node":{"name":"plc","port":null})", "column port: null is not a port"},
        {R"("name":"drv_serbus","node":{"name":"plc","slave":256})", "column slave: 256 is not a unit"},
        // A schedule the driver cannot read is never due: the variable would never be read.
        {R"("name":"drv_netbus","cron":"0 4 * *")",
         "column cron: \"0 4 * *\" is not a cron schedule of 5 or 6 fields nor a period in milliseconds"},
        {R"("name":"drv_calc","expr":"1","cron":"hourly")",
         "drv_calc variable a, column cron: \"hourly\" is not a cron schedule"},
        {R"("name":"drv_shell","cron":"*/5 * * * * * *")", "column cron: \"*/5 * * * * * *\" is not a cron schedule"},
    };
    // The core's numeric settings: finite numbers, and its whole ones in their ranges, as a JSON
    // number or a text of one (true and false of the build file are 1 and 0 in the table).
    struct CoreCase {
        const char *column, *error;
    } core_cases[] = {
        {R"("coef":1e999)", "core variable a, column coef: 1e999 is not a finite number"},
        {R"("coef":"2O")", "column coef: \"2O\" is not a finite number"},
        {R"("min":null)", "column min: null is not a finite number"},
        {R"("sim_random_max":"0x1F")", "column sim_random_max: \"0x1F\" is not a finite number"},
        {R"("threstime":70000)", "core variable a, column threstime: 70000 is not a whole number from 0 to 65535"},
        {R"("retry_count":2.5)", "column retry_count: 2.5 is not a whole number from 0 to 65535"},
        {R"("retry_count":"3x")", "column retry_count: \"3x\" is not a whole number from 0 to 65535"},
        {R"("retry_interval":-1)", "column retry_interval: -1 is not a whole number from 0 to 65535"},
        {R"("reset_interval":null)", "column reset_interval: null is not a whole number from 0 to 65535"},
        {R"("group_timeout":1073741824)",
         "column group_timeout: 1073741824 is not a whole number from 0 to 1073741823"},
        {R"("sim_random_period":1e3)", "column sim_random_period: 1e3 is not a whole number from 0 to 2147483647"},
        {R"("group_sync":"on")", "column group_sync: \"on\" is not true, false or a whole number"},
        {R"("watch":0.5)", "column watch: 0.5 is not true, false or a whole number"},
        // Scaling needs both ranges: with one of them empty core passes the raw value through.
        {R"("raw_lo":5,"raw_hi":5,"scl_lo":0,"scl_hi":100)",
         "core variable a, columns raw_lo and raw_hi: both 5, so the range scl_lo..scl_hi is never applied"},
        {R"("scl_hi":100)", "columns raw_lo and raw_hi: both 0, so the range scl_lo..scl_hi is never applied"},
        {R"("raw_lo":0,"raw_hi":"1000")",
         "columns scl_lo and scl_hi: both 0, so the range raw_lo..raw_hi is never applied"},
    };
    for (const CoreCase &c : core_cases) {
        std::string json = std::string(R"({"vars":[{"name":"a",)") + c.column + "}]}";
        Model m(json.c_str());
        EXPECT_TRUE(m.saw(c.error)) << json << "\n" << m.dump();
        EXPECT_EQ(m.b.errors, 1u) << json;
    }
    {
        Model edges(R"({"vars":[{"name":"a","watch":true,"threstime":65535,"retry_count":"3","retry_interval":0,
            "group_sync":2,"group_timeout":1073741823,"sim_random_period":2147483647,
            "raw_lo":0,"raw_hi":1000,"scl_lo":0,"scl_hi":100},{"name":"b","raw_lo":3,"raw_hi":3}]})");
        EXPECT_EQ(edges.b.errors, 0u) << edges.dump();
    }
    for (const Case &c : cases) {
        std::string json = std::string(R"({"vars":[{"name":"a","driver":{)") + c.driver + "}}]}";
        Model m(json.c_str());
        EXPECT_TRUE(m.saw(c.error)) << json << "\n" << m.dump();
        EXPECT_EQ(m.b.errors, 1u) << json;
    }
    // A node's rows name the node and where it was given; bus_export's columns too; what the
    // programs accept passes, numbers also as the text a project parameter gives.
    Model m(R"({"vars":[{"name":"x","@bus_export":{"port":502,"slave":"1","reg_type":"IR","format":"FLOAT_CDAB",
        "reg_addr":"65534"}},
        {"name":"y","@bus_export":{"reg_type":"co","format":"int16"}},
        {"name":"z","@bus_export":{"reg_addr":65535,"format":"float_abcd"}},
        {"name":"o","@bus_export":{"reg_addr":100,"reg_off":"-1","reg_mlt":101}},
        {"name":"k","@bus_export":{"reg_addr":100,"reg_off":1000,"reg_mlt":65}},
        {"name":"q","@bus_export":{"reg_addr":100,"reg_off":1000,"reg_mlt":66,"format":"int16"}}],
        "nodes":[{"name":"P1_N1","vars":[{"name":"v","driver":{"name":"drv_serbus","reg_type":3,"format":"b0010",
        "reg_addr":"7","period":1000,"cron":"*/5 * * * *","node":{"name":"line","port":"/dev/ttyS0","slave":247}}},
        {"name":"w","driver":{"name":"drv_netbus","reg_type":"cl","format":"bit5","node":{"name":"plc","port":"5O2"}}}]}]})");
    EXPECT_EQ(m.b.errors, 5u) << m.dump();
    // "reg_off" x "reg_mlt" moves the address: below 0 or past 65535 it wraps to another register.
    EXPECT_TRUE(m.saw("bus_export variable o, column reg_addr: 100 + reg_off x reg_mlt with format")) << m.dump();
    EXPECT_FALSE(m.saw("bus_export variable k,")) << m.dump();
    EXPECT_TRUE(m.saw("bus_export variable q, column reg_addr: 100 + reg_off x reg_mlt")) << m.dump();
    EXPECT_TRUE(
        m.saw("bus_export variable z, column reg_addr: 65535 with format \"float_abcd\" ends past register 65535"))
        << m.dump();
    EXPECT_TRUE(
        m.saw("|- error: the build input, bus_export variable y, column reg_type: \"co\" is not a register type"))
        << m.dump();
    EXPECT_TRUE(m.saw("|- error: the build input, node P1_N1, drv_netbus node plc, column port: \"5O2\" is not a port"))
        << m.dump();
}

// Mistakes a driver would run with as wrong behaviour (its default condition, the next free
// register, a setpoint of 0, a register served from the other row): each alone fails the build
// naming file, node, variable and column.
TEST(Build, MistakesTheProgramsWouldRunWithFailTheBuild) {
    struct Case {
        const char *vars, *error;
    } cases[] = {
        {R"({"name":"a","driver":{"name":"drv_alert","signal":"$x","setpoint":50,"condition":"=>"}})",
         "|- error: the build input, node P1_N1, drv_alert variable P1_N1_a, column condition: \"=>\" is not an alarm "
         "condition"},
        {R"({"name":"a","driver":{"name":"drv_alert","signal":"$x","roc_dir":"up","condition":"roc"}})",
         "drv_alert variable P1_N1_a, column roc_dir: \"up\" is not a direction"},
        {R"({"name":"a","driver":{"name":"drv_netbus","reg_adr":2,"node":{"name":"plc"}}})",
         "|- error: the build input, node P1_N1, drv_netbus variable P1_N1_a, column reg_adr: not a column drv_netbus "
         "reads (the nearest is reg_addr)"},
        {R"({"name":"a","driver":{"name":"drv_calc","exp":"$x + 1"}})",
         "drv_calc variable P1_N1_a, column exp: not a column drv_calc reads (the nearest is expr)"},
        {R"({"name":"a","driver":{"name":"drv_alert","signal":"$x","setpiont":5}})",
         "drv_alert variable P1_N1_a, column setpiont: not a column drv_alert reads (the nearest is setpoint)"},
        {R"({"name":"a","driver":{"name":"drv_netbus","node":{"name":"plc","hots":"10.0.0.1"}}})",
         "node P1_N1, drv_netbus node plc, column hots: not a column drv_netbus reads (the nearest is host)"},
        {R"({"name":"a","@bus_export":{"reg_addr":102}},{"name":"b","@bus_export":{"reg_addr":102}})",
         "node P1_N1, bus_export variable P1_N1_b, column reg_addr: register 102 is also P1_N1_a's"},
        {R"({"name":"a","@bus_export":{"reg_addr":100,"format":"float_abcd"}},{"name":"b","@bus_export":{"reg_addr":101}})",
         "bus_export variable P1_N1_b, column reg_addr: register 101 is also P1_N1_a's"},
        // Without "reg_addr" a row takes the register after the last one's.
        {R"({"name":"a","@bus_export":{"reg_addr":1,"format":"uint32_abcd"}},{"name":"b","@bus_export":{}},
            {"name":"c","@bus_export":{"reg_addr":3}})",
         "bus_export variable P1_N1_c, column reg_addr: register 3 is also P1_N1_b's"},
        {R"({"name":"a","@bus_export":{"reg_addr":7,"format":"bit3"}},{"name":"b","@bus_export":{"reg_addr":7}})",
         "bus_export variable P1_N1_b, column reg_addr: register 7 is also P1_N1_a's"},
        {R"({"name":"a","@bus_export":{"reg_type":"CL","reg_addr":7}},{"name":"b","@bus_export":{"reg_type":"1","reg_addr":7}})",
         "bus_export variable P1_N1_b, column reg_addr: register 7 is also P1_N1_a's"},
        {R"({"name":"a","min":10,"max":"5"})",
         "|- error: the build input, node P1_N1, core variable P1_N1_a, columns min and max: 10 above \"5\""},
        {R"({"name":"a","driver":{"name":"drv_calc","expr":"$x * * 2"}})",
         "node P1_N1, drv_calc variable P1_N1_a, column expr: \"$0 * * 2\" is not an expression"},
        {R"({"name":"a","driver":{"name":"drv_alert","signal":"($x > 1","setpoint":1}})",
         "drv_alert variable P1_N1_a, column signal: \"($0 > 1\" is not an expression"},
    };
    for (const Case &c : cases) {
        std::string json = std::string(R"({"vars":[{"name":"x"}],"nodes":[{"name":"P1_N1","vars":[)") + c.vars + "]}]}";
        Model m(json.c_str());
        EXPECT_TRUE(m.saw(c.error)) << json << "\n" << m.dump();
        EXPECT_EQ(m.b.errors, 1u) << json;
    }
    // What the programs take: their words and columns, bits sharing a register, rows on other
    // units, ports or types, and limits in order.
    Model ok(R"({"vars":[{"name":"x"},
        {"name":"a","min":5,"max":5,"driver":{"name":"drv_alert","signal":"$x","setpoint":"$x + 1","condition":">=",
            "roc_dir":"RISE","summary_filter_class_alarm":1,"readonly":1,"round":2}},
        {"name":"b","driver":{"name":"drv_calc","expr":"max($x, 2) * -1","nosave":1}},
        {"name":"c","driver":{"name":"drv_serbus","reg_addr":3,"node":{"name":"line","speed":9600,"parity":"N"}}},
        {"name":"d","driver":{"name":"drv_shell","read":"echo 1","regx":"[0-9]+","cache":10}},
        {"name":"e","driver":{"name":"drv_locate","parameter":"lat","node":{"name":"gps","watch_request":"?"}}},
        {"name":"b0","@bus_export":{"reg_addr":7,"format":"bit0"}},
        {"name":"b1","@bus_export":{"reg_addr":7,"format":"BIT_1"}},
        {"name":"i1","@bus_export":{"reg_addr":7,"reg_type":"IR"}},
        {"name":"s1","@bus_export":{"reg_addr":7,"slave":2}},
        {"name":"p1","@bus_export":{"reg_addr":7,"port":1502}},
        {"name":"n1","@bus_export":{"reg_addr":8}},{"name":"n2","@bus_export":{}}]})");
    EXPECT_EQ(ok.b.errors, 0u) << ok.dump();
}

TEST(Build, TableTextHasTheUnionOfColumnsNameFirst) {
    Model m(R"({"vars":[{"name":"a","driver":{"name":"d","zeta":1,"Alpha":"x","node":"n"}},
        {"name":"b","driver":{"name":"d","beta":[1,2]}}]})");
    EXPECT_EQ(build_table_text(m.srv(BUILD_LOCAL, "d")),
              "{\"signature\":\"" + std::string(64, '0') +
                  "\",\"keys\":{\"nodes\":[\"name\"],\"vars\":[\"name\",\"Alpha\",\"beta\",\"nodeid\",\"zeta\"]},"
                  "\"rows\":{\"nodes\":[[\"n\"]],\"vars\":[[\"a\",\"x\",{},0,1],[\"b\",{},[1,2],{},{}]]}}");
    build_srv_t empty;
    empty.name = "e";
    EXPECT_EQ(build_table_text(&empty), "{\"signature\":\"" + std::string(64, '0') + "\",\"keys\":{},\"rows\":{}}");
}

TEST(Build, RowIndexFindsEveryRowThroughItsGrowth) {
    // Names that differ in one byte and a prefix of another, past several doublings.
    std::deque<build_var_t> rows;
    build_index_t<build_var_t> index;
    for (int i = 0; i < 5000; i++) {
        build_var_t &v = rows.emplace_back();
        v.name = "P1_N" + std::to_string(i);
        EXPECT_EQ(index.find(v.name), nullptr) << v.name;
        index.insert(&v);
    }
    for (build_var_t &v : rows) EXPECT_EQ(index.find(v.name), &v) << v.name;
    for (const char *missing : {"", "P1_N", "P1_N5000", "P1_N12x", "p1_N1"}) EXPECT_EQ(index.find(missing), nullptr);
    EXPECT_EQ(index.count, rows.size());
}

}  // namespace
