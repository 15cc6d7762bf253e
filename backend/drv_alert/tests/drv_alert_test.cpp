/*
 * Unit tests of the alarm driver over tables written through AlertTable. A test loads rows, feeds
 * core values as "update" messages with feed, moves the standing clocks and runs a loop pass with
 * pass, then checks the published value, error and payload members. The clocks are file globals
 * that SetUp does not reset, so each test starts where the previous one left them. The tests cover
 * conditions and limits, commands, delays, shelving, payload validation, restores and reloads,
 * rate of change, schedules, summaries, core loss and mirrored alarms.
 */
#include "alert_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both clocks stand still until a test moves them.
int64_t mono_ms = 1000000;
int64_t wall_ms = 1700000000000;

// Core values arrive as "update" messages; the clocks are the test's.
struct Alert : ::testing::Test {
    // Constructed before SetUp and destroyed after each test, so every test begins with a fresh
    // driver and an empty table.
    AlertTable table;

    void SetUp() override {
        // The lambdas capture nothing and read the globals, so pass and direct edits of wall_ms
        // reach the driver.
        alert_clock_mono = [] { return mono_ms; };
        alert_clock_wall = [] { return wall_ms; };
    }

    void load(const std::string &keys, const std::vector<std::string> &rows, const std::string &nodes = "") {
        // An ASSERT inside a helper returns only from the helper: a failed load fails the test,
        // but the caller goes on running.
        ASSERT_TRUE(table.load(keys, rows, nodes));
    }

    // One row of the core's "update": core index, value, error and an optional payload.
    static void feed(int core_index, double value, int error = 0, const std::string &payload = "") {
        // For example, feed(3, 20) sends {"sn":N,"time":<wall_ms>,"changes":[[3,0,20.000000,0]]},
        // with N the current drv_sn; std::to_string prints six decimals.
        std::string text = R"({"sn":)" + std::to_string(drv_sn) + R"(,"time":)" + std::to_string(wall_ms) +
                           R"(,"changes":[[)" + std::to_string(core_index) + ",0," + std::to_string(value) + "," +
                           std::to_string(error) + (payload.empty() ? "" : "," + payload) + "]]}";
        json_tok_t *data = json_read(text.data(), int(text.size()));
        alert_apply_update(data);
        json_free(data);
    }

    // Moves both clocks and runs one loop pass.
    static void pass(int64_t ms = 0) {
        mono_ms += ms;
        wall_ms += ms;
        // drv_clk follows the monotonic clock, so loop timing and the alarm clocks agree. pass()
        // with no argument runs a pass without moving time.
        drv_clk = mono_ms;
        cb_drv_loop();
    }

    static double value(int i) { return drv_vars[i].value; }
    static int error(int i) { return drv_vars[i].error; }
    static std::string payload(int i) { return drv_vars[i].payload ? drv_vars[i].payload : ""; }
    // A member of the variable's payload as text, "" when absent.
    static std::string member(int i, const char *key) {
        // A key missing from the payload yields "".
        const json_tok_t *pl = get_pltoken(drv_vars[i].payload, drv_vars[i].payload_len);
        const json_tok_t *t = json_tok(pl, key);
        return t ? std::string(json_tos(t)) : "";
    }
};

// Every row gets dead band 2 and deviation 3, except row 10, which is rebuilt with band 1. With
// ">" and set point 10, 10.5 activates, 9 holds, and 8 (10 - 2) normalises. With "dev", 13 is 3
// from 10 and activates, 12 holds, and 11.9 falls under 13 - 1 and normalises.
TEST_F(Alert, ConditionsWithDeadBand) {
    struct Case {
        const char *what, *setpoint, *condition;
        std::vector<std::pair<double, double>> steps;  // signal, published value
    } cases[] = {
        {">", "10", ">", {{10, 0}, {10.5, 1}, {9, 1}, {8, 0}}},
        {"<", "10", "<", {{10, 0}, {9.5, 1}, {11, 1}, {12, 0}}},
        {">=", "10", ">=", {{9, 0}, {10, 1}, {8, 1}, {7.9, 0}}},
        {"<=", "10", "<=", {{11, 0}, {10, 1}, {12, 1}, {12.1, 0}}},
        {"== has no band", "10", "==", {{10, 1}, {10.5, 0}}},
        {"=", "10", "=", {{9, 0}, {10, 1}}},
        {"!=", "10", "!=", {{10, 0}, {11, 1}, {10, 0}}},
        {"<>", "10", "<>", {{11, 1}, {10, 0}}},
        {"z", "{}", "z", {{0, 1}, {1, 0}}},
        {"nz", "{}", "nz", {{0, 0}, {2, 1}, {0, 0}}},
        {"dev, band 1", "10", "dev", {{12, 0}, {13, 1}, {12, 1}, {11.9, 0}}},
        {"unknown word is z", "{}", "bogus", {{0, 1}, {5, 0}}},
        {"nothing given is nz", "{}", "{}", {{3, 1}, {0, 0}}},
        {"setpoint alone is ==", "4", "{}", {{4, 1}, {5, 0}}},
        {"roc is not decided here", "0", "roc", {{100, 0}, {-100, 0}}},
    };
    std::vector<std::string> rows;
    int n = 0;
    for (const Case &c : cases) {
        auto text = [](const char *s) {
            // Cells written as "{}" stay JSON objects, which stand for a cell with no value; all
            // other cells become JSON strings.
            return std::string(s)[0] == '{' ? std::string(s) : "\"" + std::string(s) + "\"";
        };
        rows.push_back("[\"a" + std::to_string(n) + "\",\"$" + std::to_string(n) + "\"," + text(c.setpoint) + "," +
                       text(c.condition) + ",\"2\",\"3\"]");
        n++;
    }
    rows[10] = R"(["a10","$10","10","dev","1","3"])";
    load(R"("name","signal","setpoint","condition","deadband","deviation")", rows);
    n = 0;
    for (const Case &c : cases) {
        for (auto [signal, want] : c.steps) {
            feed(n, signal);
            EXPECT_EQ(value(n), want) << c.what << " at " << signal;
        }
        n++;
    }
    // The payload reports the condition as a number and the dead band as given: ">" is reported as
    // "4".
    EXPECT_EQ(member(0, "cn"), "4");
    EXPECT_EQ(member(0, "db"), "2");
}

// Only the non-constant expressions are kept per alarm: each result must land in its own slot,
// and the constants must still be the results of theirs.
TEST_F(Alert, LimitsOverOtherVariablesBesideConstants) {
    // Feeding core 1 = 5 and core 2 = 1 makes alarm a's set point $1 * 2 = 10 with band $2 = 1.
    // Alarm b gets deviation $1 = 5 from set point 2 with band 0.5, and delay $2 - 1 = 0. For b, 7
    // is 5 away and activates, 6.6 is 4.6 away (above 4.5) and holds, and 6.4 normalises.
    load(R"("name","signal","setpoint","condition","deadband","deviation","delay")",
         {R"(["a","$0","$1 * 2",">","$2","3","0"])", R"(["b","$3","2","dev","0.5","$1","$2 - 1"])"});
    feed(1, 5);
    feed(2, 1);
    struct Case {
        int var, core;
        double signal, value;
    } cases[] = {
        {0, 0, 10, 0}, {0, 0, 11, 1}, {0, 0, 9.5, 1}, {0, 0, 8.5, 0},  // set point 10, band 1
        {1, 3, 6, 0},  {1, 3, 7, 1},  {1, 3, 6.6, 1}, {1, 3, 6.4, 0},  // deviation 5 from 2, band 0.5
    };
    for (const Case &c : cases) {
        feed(c.core, c.signal);
        EXPECT_EQ(value(c.var), c.value) << c.var << " at " << c.signal;
    }
    const char *keys[] = {"sp", "db", "dv", "dl"};
    const char *want[2][4] = {{"10", "1", "3", "0"}, {"2", "0.5", "5", "0"}};
    for (int v = 0; v < 2; v++)
        for (int k = 0; k < 4; k++) EXPECT_EQ(member(v, keys[k]), want[v][k]) << v << " " << keys[k];
}

// The values follow the test's own labels. 36 is active and unacknowledged for class 2, and
// acknowledging drops bit 32 to give 4. Shelving adds 64 to give 100. Shelved, an ack is refused
// as SHELVED, while an unack of an unacknowledged alarm reports ALREADY_UNACK first. A command
// value of 1 is no command and returns DRV_ALERT_ERROR_VALUE.
TEST_F(Alert, CommandsAgainstEveryState) {
    load(R"("name","signal","setpoint","condition","class","acknowledge")",
         {R"(["ack","$0","10",">",2,1])", R"(["plain","$1","10",">",2])"});
    feed(0, 20);
    ASSERT_EQ(value(0), 36) << "class 2 active and unacknowledged";
    struct Case {
        const char *what;
        int var;
        double command;
        int code;
        double value;
    } cases[] = {
        {"ack", 0, ALERT_CMD_ACK, 0, 4},
        {"ack again", 0, ALERT_CMD_ACK, DRV_ALERT_ERROR_ALREADY_ACK, 4},
        {"unack", 0, ALERT_CMD_UNACK, 0, 36},
        {"unack again", 0, ALERT_CMD_UNACK, DRV_ALERT_ERROR_ALREADY_UNACK, 36},
        {"shelve", 0, ALERT_CMD_SHELVE, 0, 100},
        {"shelve again", 0, ALERT_CMD_SHELVE, DRV_ALERT_ERROR_ALREADY_SHELVED, 100},
        {"ack while shelved", 0, ALERT_CMD_ACK, DRV_ALERT_ERROR_SHELVED, 100},
        {"unack of an unacknowledged one is checked first", 0, ALERT_CMD_UNACK, DRV_ALERT_ERROR_ALREADY_UNACK, 100},
        {"unshelve", 0, ALERT_CMD_UNSHELVE, 0, 36},
        {"unshelve again", 0, ALERT_CMD_UNSHELVE, DRV_ALERT_ERROR_ALREADY_UNSHELVED, 36},
        {"no command", 0, 1, DRV_ALERT_ERROR_VALUE, 36},
        {"ack once more", 0, ALERT_CMD_ACK, 0, 4},
        {"ack without acknowledge", 1, ALERT_CMD_ACK, DRV_ALERT_ERROR_ACK_NOT_REQUIRED, 0},
        {"unack without acknowledge", 1, ALERT_CMD_UNACK, DRV_ALERT_ERROR_ACK_NOT_REQUIRED, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(alert_command(c.var, c.command, "bob", "10.0.0.1", 0), c.code) << c.what;
        EXPECT_EQ(value(c.var), c.value) << c.what;
    }
    EXPECT_EQ(member(0, "ac"), "3");
    EXPECT_EQ(member(0, "us"), "bob");
    EXPECT_EQ(member(0, "au"), "bob");
    EXPECT_EQ(member(0, "ip"), "10.0.0.1");
    // Normalising while acknowledged publishes 0, changes the action ("ac") and clears "us".
    feed(0, 0);
    EXPECT_EQ(value(0), 0) << "normalised while acknowledged";
    EXPECT_EQ(member(0, "ac"), "2");
    EXPECT_EQ(member(0, "us"), "") << "normalize clears the user";
    feed(1, 20);
    EXPECT_EQ(value(1), 4) << "no bit 32 without acknowledge";

    // The quote and newline must come back intact from the payload JSON. The address is null here.
    alert_command(0, ALERT_CMD_SHELVE, "a\"b\n", nullptr, 0);
    EXPECT_EQ(member(0, "su"), "a\"b\n") << "user texts survive escaping in the payload";
}

// The 5 s delay counts on the monotonic clock: 4 s leaves the alarm pending, and 1 s more
// activates it. In the second half, the condition goes away 2 s into a new delay, so the alarm
// stays 0 and the last action is the normalisation.
TEST_F(Alert, DelayRunsOnTheMonotonicClock) {
    load(R"("name","signal","setpoint","condition","delay")", {R"(["d","$0","10",">","5"])"});
    feed(0, 20);
    EXPECT_EQ(value(0), 0) << "pending";
    pass(4000);
    EXPECT_EQ(value(0), 0);
    pass(1000);
    EXPECT_EQ(value(0), 1) << "active after 5 s";
    EXPECT_EQ(member(0, "dl"), "5");

    feed(0, 0);
    feed(0, 20);
    pass(2000);
    feed(0, 0);
    pass(5000);
    EXPECT_EQ(value(0), 0) << "a condition gone before the delay ends never activates";
    EXPECT_EQ(member(0, "ac"), "2");
}

// Period 0 is an untimed shelve, which the next activation ends (value 1, "su" cleared). A 60 s
// shelve stores its end "st" in wall seconds, suspends evaluation, and evaluates the alarm as soon
// as it expires. -1 is refused. INT64_MAX is clamped to INT32_MAX before the end is added, so "st"
// stays in the future.
TEST_F(Alert, ShelveWithAndWithoutEnd) {
    load(R"("name","signal","setpoint","condition")", {R"(["s","$0","10",">"])"});
    feed(0, 0);
    ASSERT_EQ(alert_command(0, ALERT_CMD_SHELVE, "u", nullptr, 0), 0);
    EXPECT_EQ(value(0), 64);
    feed(0, 20);
    EXPECT_EQ(value(0), 1) << "an activation ends a shelve without end";
    EXPECT_EQ(member(0, "su"), "");

    feed(0, 0);
    ASSERT_EQ(alert_command(0, ALERT_CMD_SHELVE, "u", nullptr, 60), 0);
    EXPECT_EQ(member(0, "st"), std::to_string(wall_ms / 1000 + 60));
    feed(0, 20);
    EXPECT_EQ(value(0), 64) << "not evaluated while a timed shelve runs";
    pass(59000);
    EXPECT_EQ(value(0), 64);
    pass(1000);
    EXPECT_EQ(value(0), 1) << "the shelve ends by itself and the alarm is evaluated at once";
    EXPECT_EQ(member(0, "ac"), "1");

    feed(0, 0);
    EXPECT_EQ(alert_command(0, ALERT_CMD_SHELVE, "u", nullptr, -1), NS_RPC_ERROR_PARAMS);
    EXPECT_EQ(value(0), 0) << "a refused period shelves nothing";
    ASSERT_EQ(alert_command(0, ALERT_CMD_SHELVE, "u", nullptr, INT64_MAX), 0);
    EXPECT_EQ(member(0, "sh"), std::to_string(INT32_MAX)) << "a huge period is clamped before the end is computed";
    EXPECT_GT(std::stoll(member(0, "st")), wall_ms / 1000);
}

// "sh" as a request or a stored payload carries it: read by its leading digits, 9.3e18 was a
// 9 s shelve and "x" or -5 one without end, each answered as done.
TEST_F(Alert, ShelvePeriodIsAWholeNumberOfSecondsOrRefused) {
    struct Case {
        const char *payload;
        bool ok;
        int64_t period;
    } cases[] = {
        {R"({})", true, 0},
        {R"({"sh":60})", true, 60},
        {R"({"sh":"60"})", true, 60},
        {R"({"sh":1.5})", true, 2},
        {R"({"sh":0.2})", true, 1},  // rounded up: never the untimed shelve
        {R"({"sh":9.3e18})", true, INT32_MAX},
        {R"({"sh":1e300})", true, INT32_MAX},
        {R"({"sh":-5})", false, 0},
        {R"({"sh":"x"})", false, 0},
        {R"({"sh":"5x"})", false, 0},
        {R"({"sh":null})", true, 0},  // "none": untimed, like an absent "sh"
        {R"({"sh":true})", false, 0},
    };
    for (const Case &c : cases) {
        std::string text = c.payload;
        json_tok_t *pl = json_read(text.data(), int(text.size()));
        // -7 is a sentinel: every case, refusals included, must overwrite it.
        int64_t period = -7;
        EXPECT_EQ(alert_shelve_period(pl, &period), c.ok) << c.payload;
        EXPECT_EQ(period, c.period) << c.payload;
        json_free(pl);
    }
    // A stored bad period or end is logged and read as none (untimed); the rest of the state stays.
    struct Saved {
        const char *payload;
        int32_t sh;
        int64_t st;
    } saved[] = {
        {R"({"ac":5,"sh":"x","su":"u"})", 0, 0},
        {R"({"ac":5,"sh":1e300,"su":"u"})", INT32_MAX, 0},
        {R"({"ac":5,"sh":60,"st":1700000060,"su":"u"})", 60, 1700000060},
        {R"({"ac":5,"sh":60,"st":"1700000060","su":"u"})", 60, 1700000060},
        {R"({"ac":5,"sh":60,"st":"5x","su":"u"})", 60, 0},  // not an end in 1970
        {R"({"ac":5,"sh":60,"st":null,"su":"u"})", 60, 0},
    };
    load(R"("name","signal","setpoint","condition")", {R"(["s","$0","10",">"])"});
    for (const Saved &c : saved) {
        // Each stored state is written as payload plus value 64 (shelved), and then the table is
        // reloaded. Only a bad "sh" or "st" is dropped to 0 (untimed); "ac", "su" and the shelved
        // bit survive.
        drv_change_payload(0, c.payload, 0);
        drv_change_value_and_push(0, 1600000000000, 64);
        load(R"("name","signal","setpoint","condition")", {R"(["s","$0","10",">"])"});
        const alert_var_t *a = alert_var(0);
        ASSERT_TRUE(a->more) << c.payload;
        EXPECT_EQ(a->more->sh, c.sh) << c.payload;
        EXPECT_EQ(a->more->st, c.st) << c.payload;
        EXPECT_TRUE(a->state & ALERT_SHELVED) << c.payload;
        EXPECT_STREQ(a->more->su, "u") << c.payload;
    }
}

// A command's payload is an object of texts "us" and "ip": an array shelved, and a user 123 was
// recorded as the text "123".
TEST_F(Alert, SetPayloadIsAnObjectWithTextUsersOrRefused) {
    load(R"("name","signal","setpoint","condition")", {R"(["s","$0","10",">"])"});
    feed(0, 0);
    struct Case {
        const char *payload;  // none: no payload
        int code;
        const char *su;  // the shelving user recorded
    } cases[] = {
        {"[1]", NS_RPC_ERROR_PARAMS, ""},
        {R"("x")", NS_RPC_ERROR_PARAMS, ""},
        {"null", NS_RPC_ERROR_PARAMS, ""},
        {"5", NS_RPC_ERROR_PARAMS, ""},
        {R"({"us":123})", NS_RPC_ERROR_PARAMS, ""},
        {R"({"us":["op"]})", NS_RPC_ERROR_PARAMS, ""},
        {R"({"us":"op","ip":true})", NS_RPC_ERROR_PARAMS, ""},
        {R"({"us":"op","sh":"x"})", NS_RPC_ERROR_PARAMS, ""},
        {R"({"us":"op","ip":"10.0.0.2","sh":5})", 0, "op"},
        {R"({"us":null,"ip":null})", 0, ""},
        {"{}", 0, ""},
        {nullptr, 0, ""},
    };
    // A refused payload must leave value 0, since nothing was shelved. Each accepted shelve is
    // undone with an unshelve, so the next case starts unshelved.
    for (const Case &c : cases) {
        const char *what = c.payload ? c.payload : "no payload";
        EXPECT_EQ(alert_set(0, ALERT_CMD_SHELVE, c.payload, c.payload ? uint32_t(strlen(c.payload)) : 0, nullptr),
                  c.code)
            << what;
        EXPECT_EQ(value(0), c.code ? 0 : 64) << what << ": a refused payload shelves nothing";
        EXPECT_EQ(member(0, "su"), c.su) << what;
        if (c.code == 0) {
            ASSERT_EQ(alert_set(0, ALERT_CMD_UNSHELVE, nullptr, 0, nullptr), 0) << what;
        }
    }
    // 17 is the byte length of the payload text. The last argument, the peer's address, replaces
    // the relayed "ip".
    ASSERT_EQ(alert_set(0, ALERT_CMD_SHELVE, R"({"ip":"10.0.0.2"})", 17, "10.0.0.9"), 0);
    EXPECT_EQ(member(0, "ip"), "10.0.0.9") << "the peer's own address wins over a relayed one";
}

// A client's user or address is kept with the alarm, as user and as acknowledging user, and
// goes out with every publication of its payload: one over the bound is refused whole.
TEST_F(Alert, CommandTextsAreBounded) {
    // Feeding 11 activates the class 0 alarm with acknowledgement: 33 is active and
    // unacknowledged, and acknowledging leaves 1.
    load(R"("name","signal","setpoint","condition","acknowledge")", {R"(["a","$0","10",">",1])"});
    feed(0, 11);
    ASSERT_EQ(value(0), 33);
    const std::string longest(ALERT_TEXT_MAX, 'u'), over(ALERT_TEXT_MAX + 1, 'u');
    std::string escaped;
    // Each "\\n" is two characters of JSON but decodes to one newline byte. The bound counts
    // decoded bytes, so ALERT_TEXT_MAX of them are accepted.
    for (int i = 0; i < ALERT_TEXT_MAX; i++) escaped += "\\n";
    struct Case {
        const char *what;
        std::string payload;
        int code;
        std::string us;  // the user recorded
    } cases[] = {
        {"the longest user", R"({"us":")" + longest + R"("})", 0, longest},
        {"an escape counts as the byte it stands for", R"({"us":")" + escaped + R"("})", 0,
         std::string(ALERT_TEXT_MAX, '\n')},
        {"a byte more", R"({"us":")" + over + R"("})", DRV_ALERT_ERROR_TEXT_TOO_LONG, ""},
        {"4 MB", R"({"us":")" + std::string(4 << 20, 'u') + R"("})", DRV_ALERT_ERROR_TEXT_TOO_LONG, ""},
        {"a relayed address over the bound", R"({"us":"op","ip":")" + over + R"("})", DRV_ALERT_ERROR_TEXT_TOO_LONG,
         ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(alert_set(0, ALERT_CMD_ACK, c.payload.data(), uint32_t(c.payload.size()), nullptr), c.code) << c.what;
        EXPECT_EQ(value(0), c.code ? 33 : 1) << c.what << ": a refused command acknowledges nothing";
        EXPECT_TRUE(member(0, "us") == c.us && member(0, "au") == c.us) << c.what;
        // The bound allows the two recorded texts ("us" and "au") six characters per byte once
        // escaped, plus 400 for the rest of the payload. The 4 MB user must never reach the
        // payload.
        EXPECT_LT(drv_vars[0].payload_len, 2 * 6 * ALERT_TEXT_MAX + 400) << c.what;
        if (c.code == 0) {
            ASSERT_EQ(alert_set(0, ALERT_CMD_UNACK, nullptr, 0, nullptr), 0) << c.what;
        }
    }
}

// The 2 s delay ends inside the 10 s shelve and is refused, so the value stays 64. When the shelve
// ends, the condition still holds and the delay starts again, giving 1 after 2 s more.
TEST_F(Alert, RefusedActivationResumesAfterTheShelve) {
    load(R"("name","signal","setpoint","condition","delay")", {R"(["d","$0","10",">","2"])"});
    feed(0, 20);
    ASSERT_EQ(alert_command(0, ALERT_CMD_SHELVE, "u", nullptr, 10), 0);
    pass(2000);
    EXPECT_EQ(value(0), 64) << "the delay ends during a timed shelve: refused";
    pass(8000);
    EXPECT_EQ(value(0), 0) << "the shelve ended; the condition still holds and the delay runs again";
    pass(2000);
    EXPECT_EQ(value(0), 1) << "not stuck pending";
}

// The alarm is shelved while active (65). Normalisation is refused while shelved. The unshelve
// then publishes 0, because the condition is gone.
TEST_F(Alert, UnshelveNormalisesAnAlarmWhoseConditionWentAway) {
    load(R"("name","signal","setpoint","condition")", {R"(["s","$0","10",">"])"});
    feed(0, 20);
    ASSERT_EQ(alert_command(0, ALERT_CMD_SHELVE, "u", nullptr, 0), 0);
    feed(0, 0);
    EXPECT_EQ(value(0), 65) << "normalize is refused while shelved";
    ASSERT_EQ(alert_command(0, ALERT_CMD_UNSHELVE, "u", nullptr, 0), 0);
    EXPECT_EQ(value(0), 0) << "never published active with a false condition";
}

// Alarm "r" triggers on a change of 5 in either direction, and "f" only on a fall. The signal is
// sampled once per 1000 ms ("rp"), and the change is reported in "rc". Stepping the wall clock
// back an hour must not stop sampling.
TEST_F(Alert, RateOfChange) {
    load(R"("name","signal","setpoint","condition","roc_dir","delay")",
         {R"(["r","$0","5","roc"])", R"(["f","$0","5","roc","fall"])", R"(["d","$1","5","roc",{},"2"])"});
    feed(0, 0);
    pass(0);
    EXPECT_EQ(value(0), 0) << "the first sample only stores the signal";
    feed(0, 6);
    pass(500);
    EXPECT_EQ(value(0), 0) << "sampled once a roc_period";
    pass(500);
    EXPECT_EQ(value(0), 1) << "rose by 6 within one second";
    EXPECT_EQ(member(0, "rc"), "6");
    EXPECT_EQ(member(0, "rp"), "1000");
    EXPECT_EQ(value(1), 0) << "a fall alarm ignores a rise";
    pass(1000);
    EXPECT_EQ(value(0), 0) << "steady signal: normalised";
    feed(0, -4);
    pass(1000);
    EXPECT_EQ(value(1), 1) << "fell by 10";
    EXPECT_EQ(value(0), 1) << "both directions";

    wall_ms -= 3600000;  // the wall clock steps back an hour
    feed(0, -4);
    pass(0);
    pass(1000);
    EXPECT_EQ(value(0), 0) << "sampling goes on after the step";

    // A ramp of 8/s from the load on, with a delay of 2 s: while the last action is still
    // "init", a sample that finds the activation pending must not start the delay again.
    std::vector<double> seen;
    // Five samples 1 s apart, on a ramp of 8 per second, give {0, 0, 0, 1, 1}. Activation at the
    // fourth sample means the 2 s delay ran from an earlier triggered sample and was not restarted
    // by each later one.
    for (int s = 0; s < 5; s++) {
        feed(1, 8.0 * s);
        pass(1000);
        seen.push_back(value(2));
    }
    EXPECT_EQ(seen, (std::vector<double>{0, 0, 0, 1, 1})) << "the delay runs from the first triggered sample";
}

TEST_F(Alert, RestoresStateFromValueAndPayload) {
    load(R"("name","signal","setpoint","condition","acknowledge")", {R"(["r","$0","10",">",1])"});
    const char *saved = R"({"ac":1,"ak":1,"us":"ann","ip":"1.2.3.4","tm":1600000000000,"au":"x","rt":5})";
    // The value and payload of a previous run are written, then the table is reloaded. The alarm
    // rebuilds its state, action, texts and times from them alone.
    drv_change_payload(0, saved, 0);
    drv_change_value_and_push(0, 1600000000000, 33);
    load(R"("name","signal","setpoint","condition","acknowledge")", {R"(["r","$0","10",">",1])"});
    const alert_var_t *a = alert_var(0);
    EXPECT_EQ(a->state & (ALERT_ACTIVE | ALERT_ON | ALERT_UNACK | ALERT_SHELVED),
              ALERT_ACTIVE | ALERT_ON | ALERT_UNACK);
    EXPECT_EQ(alert_action(a), ALERT_AC_ACTIVATE);
    EXPECT_STREQ(alert_more(a)->us, "ann");
    EXPECT_STREQ(alert_more(a)->ip, "1.2.3.4");
    EXPECT_EQ(a->tm, 1600000000000);
    EXPECT_EQ(alert_more(a)->rt, 5);
    feed(0, 20);
    EXPECT_EQ(value(0), 33) << "still active: no second activation";
    feed(0, 0);
    EXPECT_EQ(value(0), 32) << "normalised, still waiting for its acknowledgement";
}

// The value stays the same across a reload, so only the payload can tell the new limits or
// condition: the payload follows the table.
TEST_F(Alert, ReloadPublishesChangedLimitsOnce) {
    const std::string keys = R"("name","signal","setpoint","condition","deadband","delay")";
    load(keys, {R"(["r","$0","10",">","1","0"])"});
    feed(0, 20);
    ASSERT_EQ(value(0), 1);
    EXPECT_EQ(member(0, "sp"), "10");
    struct Case {
        const char *what, *row, *sp, *db, *dl, *cn;
        bool published;
    } cases[] = {
        {"same limits: no publication", R"(["r","$0","10",">","1","0"])", "10", "1", "0", "4", false},
        {"new setpoint", R"(["r","$0","15",">","1","0"])", "15", "1", "0", "4", true},
        {"new dead band and delay", R"(["r","$0","15",">","2","3"])", "15", "2", "3", "4", true},
        {"same again", R"(["r","$0","15",">","2","3"])", "15", "2", "3", "4", false},
        {"new condition only", R"(["r","$0","15",">=","2","3"])", "15", "2", "3", "6", true},
        {"same condition again", R"(["r","$0","15",">=","2","3"])", "15", "2", "3", "6", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every reload is followed by a second of wall time and a feed that keeps the alarm
        // active. drv_vars[0].time moves only when the payload's limits or condition changed. The
        // second feed checks that the change is published once.
        load(keys, {c.row});
        wall_ms += 1000;
        const int64_t before = drv_vars[0].time;
        feed(0, 20);
        EXPECT_EQ(value(0), 1);
        EXPECT_EQ(drv_vars[0].time != before, c.published);
        EXPECT_EQ(member(0, "sp"), c.sp);
        EXPECT_EQ(member(0, "db"), c.db);
        EXPECT_EQ(member(0, "dl"), c.dl);
        EXPECT_EQ(member(0, "cn"), c.cn);
        feed(0, 21);
        EXPECT_EQ(drv_vars[0].time != before, c.published) << "published once, not at every evaluation";
    }
}

TEST_F(Alert, KeysOfARow) {
    // "$0 +" does not parse, and "#x" is refused as an expression. Class 8 becomes 4 and priority
    // 150 becomes 99. Negative values become 0. A non-numeric remote index leaves a local alarm.
    // timestamp() without a period gets 500 ms and time_func, while a given period of 2000 stays.
    load(R"("name","signal","class","priority","remote_alarm","period")",
         {R"(["bad","$0 +"])", R"(["hash","#x"])", R"(["big","$0",8,150])", R"(["low","$0",-1,-3])",
          R"(["notnum","$0",2,5,"$x"])", R"x(["clock","$0 + timestamp() * 0"])x",
          R"x(["clock_p","timestamp()",0,0,{},2000])x"});
    EXPECT_EQ(error(0), DRV_ERROR_EXPRESSION);
    EXPECT_EQ(error(1), DRV_ERROR_EXPRESSION);
    struct Case {
        int var, cls, priority;
    } cases[] = {{2, 4, 99}, {3, 0, 0}, {4, 2, 5}};
    for (const Case &c : cases) {
        EXPECT_EQ(alert_var(c.var)->cls, c.cls) << "class is clamped, not masked: " << c.var;
        EXPECT_EQ(alert_var(c.var)->priority, c.priority) << c.var;
    }
    EXPECT_LT(alert_var(4)->remote_alarm, 0) << "a remote index that is no number leaves a local alarm";
    EXPECT_EQ(alert_more(alert_var(5))->period, 500) << "a clock function gets the default period";
    EXPECT_TRUE(alert_more(alert_var(5))->time_func);
    EXPECT_EQ(alert_more(alert_var(6))->period, 2000);
    EXPECT_FALSE(alert_more(alert_var(6))->time_func) << "a given period stays";
}

// The table keeps an alarm's expressions apart from its record: the alarm's "expr_unrel" must
// still reach compiled expressions and direct references alike.
TEST_F(Alert, ExpressionModeReachesEveryKindOfExpression) {
    struct Case {
        const char *signal;
        int mode;
        double value;
        int error;
    } cases[] = {
        {"$0 + 1", 0, 0, DRV_ERROR_UNRELIABLE_VAR},
        {"$0 + 1", 1, 1, 0},  // the variable in error counts as 0: signal 1
        {"$0", 0, 0, DRV_ERROR_UNRELIABLE_VAR},
        {"$0", 1, 0, 0},
        {"$0 * 2 + $V0", 2, 1, 0},  // any: the value in error counts
    };
    std::vector<std::string> rows;
    for (const Case &c : cases)
        rows.push_back("[\"a" + std::to_string(rows.size()) + "\",\"" + c.signal + "\"," + std::to_string(c.mode) +
                       "]");
    // Core 0 is fed 3 with error 1. With mode 0, both alarms get DRV_ERROR_UNRELIABLE_VAR and
    // value 0. With mode 1, the variable counts as 0, so "$0 + 1" gives 1 and "$0" gives 0.
    load(R"("name","signal","expr_unrel")", rows);
    feed(0, 3, 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(error(int(i)), cases[i].error) << cases[i].signal << " mode " << cases[i].mode;
        EXPECT_EQ(value(int(i)), cases[i].value) << cases[i].signal << " mode " << cases[i].mode;
    }
}

// The cron schedule runs on the real wall clock: its alarm is due within about two seconds.
TEST_F(Alert, ScheduledAlarmsWaitForTheirTurn) {
    // The polled alarm runs every 1000 ms, and the cron row fires every second of the real wall
    // clock. The loop below waits up to 300 × 10 ms for it.
    load(R"("name","signal","period","cron")",
         {R"(["polled","$0",1000,null])", R"x(["clock","$1 + timestamp() * 0",0,null])x",
          R"(["cron only","$2",0,"* * * * * *"])"});
    feed(0, 1);
    feed(1, 1);
    feed(2, 1);
    EXPECT_EQ(drv_vars[0].time, 0) << "a polled alarm is not evaluated by updates";
    EXPECT_EQ(drv_vars[2].time, 0) << "nor is an alarm with a cron schedule alone";
    EXPECT_EQ(value(1), 1) << "a clock alarm still follows its updates";
    pass(1000);
    EXPECT_EQ(value(0), 1) << "evaluated when its period is due";
    for (int i = 0; i < 300 && value(2) != 1; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pass();
    }
    EXPECT_EQ(value(2), 1) << "evaluated at its cron time";
}

// Node 0: three alarms (0, 36, 80), one in error, tagged alarms, and summaries; node 1 holds
// an active alarm that no summary of node 0 may see.
TEST_F(Alert, SummariesOfANode) {
    // Rows 4 to 8 are summaries over node 0. Row 4 takes all three alarms of node 0. Row 5 filters
    // tags. Row 6's filter calls a function. Rows 7 and 8 differ only in expr_unrel (0 and 1). Row
    // 3, on node 1, matches by tag but never joins.
    load(
        R"("name","signal","setpoint","condition","class","acknowledge","tags","summary_filter_tags","type","expr_unrel","nodeid")",
        {
            R"(["a0","$0","10",">",0,0,"pump,tank",{},0,{},0])",        // 0
            R"(["a36","$1","10",">",2,1,"pump,alarm",{},0,{},0])",      // 1
            R"(["a80","$2","10",">",4,0,"pumps",{},0,{},0])",           // 2
            R"(["far","$3","10",">",4,0,"pump",{},0,{},1])",            // 3
            R"(["sum",{},{},{},{},{},{},{},1,{},0])",                   // 4
            R"(["tagged",{},{},{},{},{},{},"pump && !alarm",1,{},0])",  // 5
            R"x(["badtag",{},{},{},{},{},{},"abs(pump)",1,{},0])x",     // 6
            R"(["strict",{},{},{},{},{},{},{},1,0,0])",                 // 7
            R"(["good",{},{},{},{},{},{},{},1,1,0])",                   // 8
        },
        R"(["n0"],["n1"])");
    EXPECT_EQ(alert_var(5)->summary->members.count, 1u) << "only pump,tank has pump and not alarm";
    EXPECT_EQ(*static_cast<int32_t *>(alert_var(5)->summary->members.items), 0);
    EXPECT_EQ(alert_var(4)->summary->members.count, 3u) << "the alarm of node 1 never joins";
    EXPECT_EQ(error(6), DRV_ALERT_ERROR_TAG_FILTER) << "a filter calling a function does not compile";

    feed(0, 0);
    feed(1, 20);
    feed(2, 20);
    feed(3, 20);
    // Shelving a80 turns its value into 80, which a summary must skip.
    ASSERT_EQ(alert_command(2, ALERT_CMD_SHELVE, "u", nullptr, 0), 0);
    ASSERT_EQ(value(1), 36);
    ASSERT_EQ(value(2), 80);
    pass();
    EXPECT_EQ(value(4), 36) << "shelved members are left out";
    EXPECT_EQ(payload(4), R"({"sm":1})");
    EXPECT_EQ(value(5), 0);
    EXPECT_EQ(error(6), DRV_ALERT_ERROR_TAG_FILTER) << "4149 stays at every pass";

    // After the changes are cleared, a pass with no member pushed leaves every summary clean, so
    // nothing is published.
    drv_changes_clear();
    pass();
    EXPECT_EQ(drv_changes_count, 0u) << "no member changed: nothing recomputed or published";

    // Pushing an error on a0 marks its summaries dirty through cb_drv_var_pushed. Summary 7 fails
    // with the error, while summary 8 counts a0 as 0 and still reads 36.
    drv_change_error_and_push(0, 0, DRV_ERROR_UNRELIABLE_VAR);
    pass();
    EXPECT_EQ(error(7), DRV_ERROR_UNRELIABLE_VAR) << "expr_unrel 0: a member in error fails the summary";
    EXPECT_EQ(error(8), 0) << "expr_unrel 1: the member counts as 0";
    EXPECT_EQ(value(8), 36);
    EXPECT_EQ(error(6), DRV_ALERT_ERROR_TAG_FILTER);
}

TEST_F(Alert, CoreLostMarksEveryLink) {
    load(R"("name","signal","setpoint","condition","remote_alarm")",
         {R"(["local","$0 + $0","10",">"])", R"(["mirror",{},{},{},"$1"])", R"(["waiting","$2","10",">"])"});
    feed(0, 20);
    feed(1, 1, 0, R"({"ac":1,"tm":5,"cl":0})");
    ASSERT_EQ(value(0), 1);
    ASSERT_EQ(value(1), 1) << "the mirror copies the remote activation";
    ASSERT_EQ(drv_vars[2].time, 0);
    service_t other{};
    // Only the loss of alert_core matters. A local alarm keeps its value and is marked unreliable.
    // The mirror gets DRV_ALERT_ERROR_CORE_OFFLINE. A variable never received is left alone. The
    // next feed clears the local error.
    cb_service_disconnected(&other);
    EXPECT_EQ(error(0), 0) << "another peer's loss changes nothing";
    cb_service_disconnected(alert_core);
    EXPECT_EQ(error(0), DRV_ERROR_UNRELIABLE_VAR);
    EXPECT_EQ(value(0), 1) << "value kept";
    EXPECT_EQ(error(1), DRV_ALERT_ERROR_CORE_OFFLINE);
    EXPECT_EQ(drv_vars[2].time, 0) << "never received: untouched";
    feed(0, 20);
    EXPECT_EQ(error(0), 0);
}

TEST_F(Alert, MirroredAlarmFollowsTheRemoteOne) {
    load(R"("name","remote_alarm","acknowledge","class")", {R"(["m","7",1,2])"});
    // The mirror of core 7 takes the remote action and time ("tm" 100) but requires its own
    // acknowledgement: 36, and 4 after the local ack. A remote ack only updates "rac". A payload
    // with "sm" is copied unchanged.
    feed(7, 4, 0, R"({"ac":1,"tm":100,"cl":2,"sv":12})");
    EXPECT_EQ(value(0), 36) << "remote activation; the local acknowledgement is required";
    EXPECT_EQ(drv_vars[0].time, 100) << "stamped with the remote action time";
    EXPECT_EQ(member(0, "rac"), "1");
    EXPECT_EQ(member(0, "sv"), "12");
    EXPECT_EQ(alert_command(0, ALERT_CMD_ACK, "me", nullptr, 0), 0);
    EXPECT_EQ(value(0), 4);
    feed(7, 4, 0, R"({"ac":3,"tm":200})");
    EXPECT_EQ(value(0), 4) << "a remote ack changes the action, not the local acknowledgement";
    EXPECT_EQ(member(0, "rac"), "3");
    feed(7, 0, 0, R"({"ac":2,"tm":300})");
    EXPECT_EQ(value(0), 0);
    feed(7, 4, 0, R"({"sm":1})");
    EXPECT_EQ(value(0), 4) << "a mirrored summary is copied as it is";
    EXPECT_EQ(payload(0), R"({"sm":1})");

    feed(7, 0, 0, R"({"ac":2,"tm":500})");
    ASSERT_EQ(value(0), 0);
    // During the timed shelve, neither the remote error 4100, nor the core loss, nor a remote
    // activation changes the alarm. When the 60 s end, it takes the remote state (36) at once.
    ASSERT_EQ(alert_command(0, ALERT_CMD_SHELVE, "me", nullptr, 60), 0);
    EXPECT_EQ(value(0), 64);
    feed(7, 4, 4100);
    alert_core_lost();
    EXPECT_EQ(error(0), 0) << "a timed-shelved alarm is not evaluated: neither the remote error nor the loss";
    feed(7, 4, 0, R"({"ac":1,"tm":600})");
    EXPECT_EQ(value(0), 64) << "nor a remote activation";
    pass(61000);
    EXPECT_EQ(value(0), 36) << "the shelve ends and the alarm takes the remote state at once";
    EXPECT_EQ(error(0), 0);
}

}  // namespace
