/*
 * Tests the calculation driver in two layers: the pure helpers for generators, clock values, name
 * prefixes and aggregate options are called with fixed inputs, and the Calc fixture loads whole
 * tables and then plays the core and the network layer by hand. Core updates go through
 * calc_apply_update with the current load's serial, a lost link through cb_service_disconnected,
 * scheduled work through cb_drv_loop after forcing next_run, and echo results through cb_ping.
 * Expected values in the fixture tests follow one step from the next, so the order of calls inside
 * a test matters.
 */
#include "drv_calc.h"
#include "drv_table.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each case feeds every result back in as the next start with the same draw r, and want lists the
// results in turn. For example, INCR from 0 by 2 under max 5 gives 2, then 4, then 6 cut to 5,
// where it stays. With min 7 above max 3, 0 + 1 is first cut to 3 and then raised to 7.
TEST(CalcGenerate, StepsClampToMaxThenMin) {
    struct Case {
        int kind;
        double start, delta, min, max;
        int r;  // rand() draw
        std::vector<double> want;
    } cases[] = {
        {CALC_GEN_INCR, 0, 2, 0, 5, 0, {2, 4, 5, 5}},
        {CALC_GEN_DECR, 1, 1, 0, 10, 0, {0, 0}},
        {CALC_GEN_SWAP, 0, 1, -FLT_MAX, FLT_MAX, 0, {1, 0, 1}},
        {CALC_GEN_SWAP, 3, 1, -FLT_MAX, FLT_MAX, 0, {1}},
        // r mod 3 - 1 in signed arithmetic: 0 steps down, it must not wrap to a huge step up.
        {CALC_GEN_RAND, 10, 2, 0, 100, 0, {8, 6}},
        {CALC_GEN_RAND, 10, 2, 0, 100, 1, {10}},
        {CALC_GEN_RAND, 10, 2, 0, 100, 2, {12, 14}},
        {CALC_GEN_RAND, 10, 2, 0, 100, INT_MAX, {10}},  // INT_MAX mod 3 is 1: no step
        {CALC_GEN_INCR, 0, 1, 7, 3, 0, {7, 7}},         // min above max: min wins
        {CALC_GEN_NONE, 4, 1, 0, 1, 0, {4}},
    };
    for (const Case &c : cases) {
        double v = c.start;
        std::vector<double> got;
        // The length of want sets the number of steps, so one case can check a clamp that holds
        // over several calls. A kind with no step, such as CALC_GEN_NONE, returns its 4 unclamped
        // even with max 1.
        for (size_t i = 0; i < c.want.size(); i++)
            got.push_back(v = calc_generate(c.kind, v, c.delta, c.min, c.max, c.r));
        EXPECT_EQ(got, c.want) << "kind " << c.kind << " from " << c.start << " r " << c.r;
    }
}

TEST(CalcClock, ValuesAtAFixedInstant) {
    const int64_t sunday_noon = 1797163200;  // 2026-12-13 12:00:00 UTC, a Sunday in every zone within 11 h
    time_date_t date{};
    time_time(sunday_noon, &date);
    EXPECT_EQ(calc_clock(CALC_CLOCK_WDAY, sunday_noon * 1000, &date), 7) << "Sunday is 7, not 0";
    EXPECT_EQ(calc_clock(CALC_CLOCK_YEAR, sunday_noon * 1000, &date), 2026);
    EXPECT_EQ(calc_clock(CALC_CLOCK_MON, sunday_noon * 1000, &date), 12);
    // TIMESTAMP divides the milliseconds by 1000 in integer arithmetic, so 999 ms past the second
    // still reads as the whole second, while TIMESTAMPMS keeps them.
    EXPECT_EQ(calc_clock(CALC_CLOCK_TIMESTAMP, sunday_noon * 1000 + 999, &date), double(sunday_noon));
    EXPECT_EQ(calc_clock(CALC_CLOCK_TIMESTAMPMS, sunday_noon * 1000 + 999, &date), double(sunday_noon * 1000 + 999));

    struct Case {
        int32_t zone;
        double minutes;
    } zones[] = {{19800, 330}, {-12630, -210}, {0, 0}, {-59, 0}, {3600, 60}};
    for (const Case &z : zones) {
        date.zone = z.zone;
        EXPECT_EQ(calc_clock(CALC_CLOCK_ZONE, 0, &date), z.minutes) << z.zone;
    }
    time_date_t d{2027, 3, 4, 4, 62, 5, 6, 7, 0};
    // want is indexed by the kind constant itself, so its positions follow the numbering of the
    // CALC_CLOCK_ kinds, not the field order of d. The loop never reads entries below
    // CALC_CLOCK_MDAY.
    double want[] = {0, 0, 0, 4, 4, 3, 2027, 5, 6, 7};
    for (int kind = CALC_CLOCK_MDAY; kind <= CALC_CLOCK_SEC; kind++)
        EXPECT_EQ(calc_clock(kind, 0, &d), want[kind]) << kind;
}

// The expected lengths: "node" keeps the name up to and including its second underscore
// ("plant_line1_" is 12, "a_b_" is 4), and "project" up to its first ("plant_" is 6). An unknown
// scope, or a name with too few underscores for its scope, gives 0.
TEST(CalcPrefix, ScopesCutTheName) {
    struct Case {
        const char *name, *scope;
        uint32_t len;
    } cases[] = {
        {"plant_line1_temp", "node", 12}, {"plant_line1_temp", "project", 6},
        {"plant_line1_temp", "other", 0}, {"plant_temp", "node", 0},
        {"plant", "project", 0},          {"a_b_c_d", "node", 4},
    };
    for (const Case &c : cases) EXPECT_EQ(calc_prefix_len(c.name, c.scope), c.len) << c.name << " " << c.scope;
}

// Quotes and backslashes in every text must come out escaped, so the built object still parses and
// each field reads back unchanged. The expected prefix is the first seven characters of the name,
// quote included.
TEST(CalcAggregate, OptionsStayValidJsonWithQuotesInTexts) {
    calc_var_t vars[1] = {};
    vars[0].period = 250;
    void *saved = drv_vars_data;
    // The aggregate's period is read from the driver's variable records, so for this call a
    // one-element local array holding 250 takes their place.
    drv_vars_data = vars;
    const char *name = "pl\"ant_line_t";
    calc_aggregate_t a = {name, 0, "tag \"x\"", "sum", "x > \"1\"", "x\\2", name, 7, "*/5 * * * * *", 1};
    jstr_t js;
    jstr_init(&js, 16);
    calc_aggregate_options(&js, &a);
    // Restored before the ASSERT below, because a failing ASSERT returns from the test at once and
    // would leave the global pointing at this local array.
    drv_vars_data = saved;
    json_tok_t *o = json_safe(js.buf, int(js.len));
    ASSERT_NE(o, nullptr) << js.buf;
    EXPECT_STREQ(json_str(o, "tag_filter"), "tag \"x\"");
    EXPECT_STREQ(json_str(o, "val_filter"), "x > \"1\"");
    EXPECT_STREQ(json_str(o, "val_expr"), "x\\2");
    EXPECT_STREQ(json_str(o, "prefix"), "pl\"ant_");
    EXPECT_STREQ(json_str(o, "var"), name);
    EXPECT_EQ(json_int(o, "period"), 250);
    EXPECT_EQ(json_int(o, "unrel"), 1);
    json_free(o);

    // Absent texts must appear as JSON null, not as empty strings. js is reused, so the exact
    // match also shows that each call writes the object from the start and does not append to the
    // earlier one.
    calc_aggregate_t bare = {"t", 0, nullptr, "avg", nullptr, nullptr, nullptr, 0, nullptr, 0};
    drv_vars_data = vars;
    calc_aggregate_options(&js, &bare);
    drv_vars_data = saved;
    EXPECT_STREQ(js.buf, R"({"tag_filter":null,"function":"avg","val_filter":null,"val_expr":null,"prefix":null,)"
                         R"("cron":null,"unrel":0,"period":250,"var":"t"})");
    jstr_free(&js);
}

// Loads a table written by the test with the program's hooks; "core" is a disabled entry, so
// nothing is sent and the link is driven by calling the update and loss steps directly.
struct Calc : ::testing::Test {
    DrvTable table{"drv_calc_test_", "core"};

    void SetUp() override {
        calc_setup();
        cb_drv_init();
    }

    void TearDown() override {
        table.unload();
        cb_drv_free();
    }

    // An ASSERT inside a helper returns only from the helper, so a failed load is reported but the
    // calling test carries on.
    void load(const std::string &keys, const std::vector<std::string> &rows) { ASSERT_TRUE(table.load(keys, rows)); }

    // One "update" of the core with rows [index, step, value, error?].
    static void update(const std::string &rows, uint32_t sn = drv_sn) {
        // The default serial is the current load's own. Passing another one shows that an update
        // meant for another load is dropped.
        std::string text = R"({"sn":)" + std::to_string(sn) + R"(,"time":1000,"changes":[)" + rows + "]}";
        json_tok_t *data = json_safe(text.c_str(), int(text.size()));
        calc_apply_update(data);
        json_free(data);
    }

    static double value(int i) { return drv_vars[i].value; }
    static int error(int i) { return drv_vars[i].error; }
    static bool readonly(int i) { return drv_vars[i].flags & DRV_VAR_READONLY; }
    static bool no_persist(int i) { return drv_vars[i].state & DRV_STATE_NO_PERSIST; }
};

// Columns are positional and {} leaves a cell empty, so each row sets only the columns it names.
// Where several kinds are set, the trailing comments name the one that wins.
TEST_F(Calc, KindPeriodAndWritabilityByPrecedence) {
    load(
        R"("name","expr","calc","time","ping","aggr_function","period","cron","counter","retries","timeout","nosave","readonly")",
        {
            R"(["e_calc","$3 + 1","incr"])",                          // 0 expression wins over calc
            R"(["t_ping",{},{},"wday","127.0.0.1"])",                 // 1 clock wins over ping
            R"(["bare","$V3"])",                                      // 2 forwards: writable
            R"(["counter","$3 * 2",{},{},{},{},{},{},1])",            // 3 counter: writable
            R"(["timefn","hour() + $1"])",                            // 4 time function: 500 ms
            R"(["timefn_p","hour() + $1",{},{},{},{},200])",          // 5 its own period stays
            R"(["gen",{},"incr"])",                                   // 6 1000 ms
            R"(["gen_cron",{},"rand",{},{},{},{},"*/5 * * * * *"])",  // 7 cron: no default period
            R"(["gen_bad",{},"spin"])",                               // 8 unknown word: kind 0
            R"(["aggr",{},{},{},{},"sum"])",                          // 9
            R"(["ping",{},{},{},"127.0.0.1",{},{},{},{},32,70000])",  // 10 clamped, never wrapped
            R"(["plain",{},{},{},{},{},{},{},{},{},{},1])",           // 11 nosave
            R"(["gen_ro",{},"incr",{},{},{},{},{},{},{},{},{},1])",   // 12 calc keeps "readonly"
        });
    struct Case {
        int index, generator, clock, aggregate, period;
        bool ro, nopersist, time_func, echo;
    } cases[] = {
        {0, 0, 0, 0, 0, true, false, false, false},
        {1, 0, CALC_CLOCK_WDAY, 0, 10, true, true, false, false},
        {2, 0, 0, 0, 0, false, false, false, false},
        {3, 0, 0, 0, 0, false, false, false, false},
        {4, 0, 0, 0, 500, true, false, true, false},
        {5, 0, 0, 0, 200, true, false, false, false},
        {6, CALC_GEN_INCR, 0, 0, 1000, false, false, false, false},
        {7, CALC_GEN_RAND, 0, 0, 0, false, false, false, false},
        {8, 0, 0, 0, 1000, false, false, false, false},
        {9, 0, 0, 1, 0, true, true, false, false},
        {10, 0, 0, 0, 10000, true, true, false, true},
        {11, 0, 0, 0, 0, false, true, false, false},
        {12, CALC_GEN_INCR, 0, 0, 1000, true, false, false, false},
    };
    for (const Case &c : cases) {
        const calc_var_t *cv = calc_var(c.index);
        SCOPED_TRACE(drv_vars[c.index].name);
        EXPECT_EQ(int(cv->generator), c.generator);
        EXPECT_EQ(int(cv->clock), c.clock);
        EXPECT_EQ(int(cv->aggregate), c.aggregate);
        EXPECT_EQ(cv->period, c.period);
        EXPECT_EQ(readonly(c.index), c.ro);
        EXPECT_EQ(no_persist(c.index), c.nopersist);
        EXPECT_EQ(bool(cv->time_func), c.time_func);
        EXPECT_EQ(cv->echo != nullptr, c.echo);
    }
    EXPECT_EQ(calc_var(10)->retries, 31u) << "32 retries must not wrap to 0";
    // send_ping masks delta to 16 bits for the echo timeout, so only the clamp at load keeps a
    // long timeout long.
    EXPECT_EQ(calc_var(10)->delta, 65535.f) << "70000 ms must not wrap to 4464";
    EXPECT_EQ(calc_var(10)->initval, 0) << "no echo cycle runs after a load";
    EXPECT_EQ(aggregates.count, 1u);
    EXPECT_EQ(error(9), DRV_CALC_ERROR_SERVER_SIDE_ONLY) << "no \"server\" service";
}

TEST_F(Calc, InitialValuesAfterLoad) {
    load(R"("name","expr","initval")", {R"(["const","2 * 3"])", R"(["bad","1 +"])", R"(["marked","#$1"])",
                                        R"(["linked","$4 + 1",7])", R"(["plain",{},5])"});
    // "2 * 3" has no references, so it is worked out once, at load.
    EXPECT_EQ(value(0), 6);
    EXPECT_EQ(error(1), DRV_ERROR_EXPRESSION);
    // The leading # makes the load reject this expression, just like the malformed one above it.
    EXPECT_EQ(error(2), DRV_ERROR_EXPRESSION);
    EXPECT_EQ(value(3), 7) << "a linked variable starts from initval until its core value comes";
    EXPECT_EQ(value(4), 5);
}

TEST_F(Calc, UpdatesRefreshLinkedVariables) {
    load(R"("name","expr","expr_unrel","counter","period")",
         {
             R"(["plus","$5 + 1"])",             // 0
             R"(["good","$5 + 1",1])",           // 1 a variable in error counts as 0
             R"(["any","$5 + 1",2])",            // 2 its value is used as it is
             R"(["err","$E5"])",                 // 3
             R"(["count","$7 + $V7",0,1])",      // 4 two links to 7, one refresh per row
             R"(["waits","$9 * 2"])",            // 5 never receives its value
             R"(["sched","$5 * 10",0,0,1000])",  // 6 scheduled: refreshed by the loop only
         });
    // Rows are [index, step, value, error]. plus gets 10 + 1 = 11, and $E5 reads the missing error
    // as 0.
    update("[5,0,10],[7,0,2]");
    EXPECT_EQ(value(0), 11);
    EXPECT_EQ(value(3), 0);
    EXPECT_EQ(value(4), 0) << "the first row after the subscription is core's current value: it only primes";
    update("[7,0,2]");
    EXPECT_EQ(value(4), 4) << "2 + 2 added once, not once per reference";
    EXPECT_EQ(value(5), 0);
    EXPECT_EQ(error(5), 0) << "waiting for data is not an error";
    EXPECT_EQ(value(6), 0);
    // 3 + 3 = 6 is added to the 4 already counted, giving 10.
    update("[7,0,3]");
    EXPECT_EQ(value(4), 10);

    // Error 4100 on core variable 5 shows how expr_unrel chooses the handling. With 0, the value
    // 11 is kept and marked unreliable. With 1, 5 reads as 0, giving 0 + 1 = 1. With 2, the value
    // is used as it is, giving 20 + 1 = 21. $E5 gives the code itself.
    update("[5,0,20,4100]");
    EXPECT_EQ(error(0), DRV_ERROR_UNRELIABLE_VAR);
    EXPECT_EQ(value(0), 11) << "the value is kept with the error";
    EXPECT_EQ(value(1), 1);
    EXPECT_EQ(value(2), 21);
    EXPECT_EQ(value(3), 4100);

    // The serial is one past the current load's, so neither row is applied and the counter keeps
    // 10.
    update("[5,0,99],[7,0,100]", drv_sn + 1);
    EXPECT_EQ(value(3), 4100) << "an update of another load changes nothing";
    EXPECT_EQ(value(4), 10);
    update("[5],[5,0],[\"x\",0,1]");  // short rows and a bad index are skipped
    EXPECT_EQ(value(3), 4100);

    update("[5,0,30]");
    // A fresh good value for 5 comes first, so each kind of reference reacts to the loss and not
    // to an earlier error.
    cb_service_disconnected(calc_core);
    EXPECT_EQ(error(0), DRV_ERROR_UNRELIABLE_VAR) << "plain references see the loss as unreliable";
    EXPECT_EQ(value(3), DRV_CALC_ERROR_CORE_OFFLINE) << "$E references see the loss itself";
    EXPECT_EQ(error(4), DRV_CALC_ERROR_CORE_OFFLINE) << "a counter shows the loss";
    EXPECT_EQ(value(4), 10) << "and adds nothing";
    EXPECT_EQ(value(5), 0);
    EXPECT_EQ(error(5), 0) << "a variable that never had data stays as it was";

    update("[7,0,1]");
    EXPECT_EQ(value(4), 10) << "the first row after the loss clears the counter's error only";
    EXPECT_EQ(error(4), 0);
    // Priming is done, so 1 + 1 = 2 is added: 10 + 2 = 12.
    update("[7,0,1]");
    EXPECT_EQ(value(4), 12);
}

// Arithmetic never fails inside an expression, but JSON writes NaN and the infinities as 0:
// published, such a result would reach every subscriber as a good 0.
TEST_F(Calc, AResultThatIsNotFiniteIsPublishedAsAnError) {
    load(R"("name","expr","initval")",
         {R"x(["div","$5 / 0",1])x", R"x(["nan","($5 - $5) / ($5 - $5)",1])x", R"x(["mod","$5 % 0",1])x",
          R"x(["log","log(0 - $5)",1])x", R"x(["pow","10 ** 400"])x", R"x(["ok","1 / ($5 - 4)",1])x"});
    // "10 ** 400" overflows a double at load, so this constant is already in error before any
    // update arrives.
    EXPECT_EQ(error(4), DRV_ERROR_NOT_FINITE) << "a constant too";
    // Drops the changes queued by the load, so the count below holds only what this one update
    // produced.
    drv_changes_clear();
    update("[5,0,4]");
    // With 5 at 4, 4 / 0 and 1 / (4 - 4) are infinite, 0 / 0 and log(-4) are NaN, and % by 0 fails
    // too. Every value stays at its initval of 1, and pow, which has none, stays 0.
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(drv_vars[i].name);
        EXPECT_EQ(error(i), DRV_ERROR_NOT_FINITE);
        EXPECT_EQ(value(i), i == 4 ? 0 : 1) << "the value is kept";
    }
    // What the next pass sends to the subscribers.
    ASSERT_EQ(drv_changes_count, 5u);
    // There are five changes, one per linked variable, since the update leaves the constant pow
    // alone. Each change carries the kept value 1 together with the error.
    for (uint32_t i = 0; i < drv_changes_count; i++) {
        EXPECT_EQ(drv_changes[i].error, DRV_ERROR_NOT_FINITE);
        EXPECT_EQ(drv_changes[i].value, 1);
    }
    // With 5 at 2, ok becomes 1 / (2 - 4) = -0.5, while 2 / 0 is still infinite.
    update("[5,0,2]");
    EXPECT_EQ(error(5), 0) << "a finite result clears the error";
    EXPECT_EQ(value(5), -0.5);
    EXPECT_EQ(error(0), DRV_ERROR_NOT_FINITE);
}

// Core re-sends every current value at each subscription (start, reload, reconnect): a counter
// over two core variables must count none of them, and a scheduled counter, which integrates
// its result every period, must lose no period to them.
TEST_F(Calc, CountersAddOnlyWhatChanged) {
    load(R"("name","expr","counter","period")", {R"(["rows","$5 + $V6",1])", R"(["sched","$5",1,1000])"});
    // Makes the scheduled variable due by setting next_run to 1 and the clock to at least 1, then
    // runs one loop pass. For a linked variable, the pass calls refresh_linked_var, and for this
    // counter that adds the current result.
    auto period_passes = [] {
        calc_var(1)->next_run = 1;
        drv_clk = std::max<int64_t>(drv_clk, 1);
        cb_drv_loop();
    };
    for (int subscription = 0; subscription < 3; subscription++) {
        SCOPED_TRACE(subscription);
        // The first pass uses the load's own subscription. Later passes resubscribe, so the core's
        // current values arrive again as the same two rows.
        if (subscription) resubscribe_core();
        update("[5,0,1],[6,0,2]");
        EXPECT_EQ(value(0), 0) << "the current values of two links are not changes";
        period_passes();
        EXPECT_EQ(value(1), subscription + 1) << "every period adds, the first after a subscription too";
    }
    update("[6,0,4]");
    EXPECT_EQ(value(0), 5) << "a change at the core adds the whole result";
    // Variable 5 keeps the same value of 1, yet the whole result 1 + 4 = 5 is added again, giving
    // 10.
    update("[5,0,1]");
    EXPECT_EQ(value(0), 10);
}

// The network layer's side is played by hand: it clears the wait for a reply before it reports
// an echo error, and after most send failures it has dropped the socket (fd -1) by then.
TEST_F(Calc, EchoCyclesRetryThenReport) {
    load(R"("name","ping","retries","ping_noerror")", {R"(["p","127.0.0.1",2])", R"(["q","127.0.0.1",1,1])"});
    // In a loop pass, an attempt left waiting for a socket is sent first. A new cycle starts only
    // when the variable is due and neither attempts nor an awaited reply are pending.
    auto due = [](int i) {
        calc_var(i)->next_run = 1;
        drv_clk = std::max<int64_t>(drv_clk, 1);
        cb_drv_loop();
    };
    // Clearing the flag matters for the next due(), which starts no cycle while NS_F_AWAIT_REPLY
    // is set.
    auto fails = [](int i, uint16_t code) {
        calc_var(i)->echo->flags &= ~NS_F_AWAIT_REPLY;
        cb_ping(calc_var(i)->echo, NS_EV_PING_ERROR, &code, calc_var(i));
    };
    ns_conn_t *echo = calc_var(0)->echo;
    // Without the right to open raw sockets there is none: a stand-in descriptor takes its place.
    const int own = echo->fd, fd = own >= 0 ? own : open("/dev/null", O_RDONLY);
    echo->fd = fd;

    // Trace with 2 retries: the cycle sets initval to 2 and sends at once, leaving 1. The first
    // timeout sends the second attempt, leaving 0. The second timeout finds none left and
    // publishes the code.
    due(0);
    fails(0, NS_ERROR_REQUEST_TIMEOUT);
    EXPECT_EQ(error(0), 0) << "the second attempt runs before anything is reported";
    EXPECT_EQ(calc_var(0)->initval, 0) << "and it went out at once";
    fails(0, NS_ERROR_REQUEST_TIMEOUT);
    EXPECT_EQ(error(0), NS_ERROR_REQUEST_TIMEOUT);

    // A new cycle sends one attempt, leaving 1. With the socket dropped, the retry is only marked
    // as waiting, so initval stays at 1 until a socket is back.
    due(0);
    echo->fd = -1;
    fails(0, ENETUNREACH);
    EXPECT_EQ(calc_var(0)->initval, 1) << "no attempt goes out on a dropped socket";
    echo->fd = fd;
    // The loop pass sends the waiting attempt and brings initval to 0, so the failure that follows
    // ends the cycle with its own cause.
    due(0);
    EXPECT_EQ(calc_var(0)->initval, 0) << "the retry leaves on the new socket";
    fails(0, ENETUNREACH);
    EXPECT_EQ(error(0), ENETUNREACH) << "the cause is reported, not a bad descriptor";

    echo->fd = -1;  // no socket can be made: each failure to make one ends one attempt
    // The cycle starts with 2 left but cannot send, so it waits. Each EACCES ends the waiting
    // attempt by taking one from initval, 2 to 1 and then 1 to 0, and only the second failure is
    // reported.
    due(0);
    fails(0, EACCES);
    EXPECT_EQ(error(0), ENETUNREACH);
    fails(0, EACCES);
    EXPECT_EQ(error(0), EACCES) << "two attempts, two failures: the cycle ends";
    echo->fd = own;
    if (own < 0) close(fd);

    uint32_t zero_ms = 0;
    // q has 1 retry and ping_noerror set. A pong sets initval to 0, and a failed cycle publishes 0
    // with no error code.
    due(1);
    cb_ping(nullptr, NS_EV_PONG, &zero_ms, calc_var(1));
    EXPECT_EQ(value(1), 1) << "a round trip of 0 ms publishes 1";
    due(1);
    fails(1, NS_ERROR_REQUEST_TIMEOUT);
    EXPECT_EQ(value(1), 0);
    EXPECT_EQ(error(1), 0) << "ping_noerror";
    cb_ping(nullptr, NS_EV_PONG, &zero_ms, nullptr);  // a closing connection's late event is ignored
}

TEST_F(Calc, LinksListEveryReferenceInOrder) {
    load(R"("name","expr")", {R"(["a","$9 + $V2"])", R"(["b","$V2"])", R"(["c","7"])", R"(["d","$T4 - $E4 + $4"])"});
    std::vector<int64_t> keys;
    // Collects the core index of every entry in position order. $9, $V2, $V2, $T4, $E4 and $4 make
    // six entries sorted by index, while value_index holds 2, 4 and 9 once each.
    for (uint64_t pos = 0; pos < varid_index.count; pos++) keys.push_back(index_get_index(&varid_index, int64_t(pos)));
    EXPECT_EQ(keys, (std::vector<int64_t>{2, 2, 4, 4, 4, 9}));
    EXPECT_EQ(value_index.count, 3u) << "one remote entry per distinct core index";
}

}  // namespace
