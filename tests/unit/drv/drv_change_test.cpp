#include "drv/drv.h"
#include "drv/drv_internal.h"

#include "base/err.h"
#include "base/times.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> log_lines;

void capture_log(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    log_lines.push_back(buf);
}

// A table of `count` variables named v0, v1, ... with the given decimal digits.
class DrvChange : public testing::Test {
protected:
    void SetUp() override { drv_init_errors(); }
    void make(uint32_t count, unsigned round = 24) {
        names.resize(count);
        drv_vars = static_cast<drv_var_t *>(calloc(count, sizeof(drv_var_t)));
        drv_vars_count = count;
        for (uint32_t i = 0; i < count; i++) {
            names[i] = "v" + std::to_string(i);
            drv_vars[i].name = names[i].c_str();
            set_round(i, round);
        }
    }
    static void set_round(uint32_t i, unsigned round) {
        drv_vars[i].flags = uint8_t((drv_vars[i].flags & ~DRV_VAR_ROUND_MASK) | (round << DRV_VAR_ROUND_SHIFT));
    }
    void TearDown() override {
        drv_changes_clear();
        for (uint32_t i = 0; i < drv_vars_count; i++) free(drv_vars[i].payload);
        free(drv_vars);
        drv_vars = nullptr;
        drv_vars_count = 0;
        drv_on_log_var = nullptr;
        drv_on_var_changed = nullptr;
        drv_on_var_pushed = nullptr;
        drv_param_rand_period = 0;
        log_lines.clear();
    }
    std::vector<std::string> names;
};

TEST_F(DrvChange, ComparesAtTheVariablesDecimalDigits) {
    const double inf = INFINITY;
    struct Case {
        unsigned round;
        double stored, reported;
        bool changed;
    } cases[] = {
        {2, 1.234, 1.2349, false},  // 123 against 123
        {2, 1.234, 1.236, true},
        {0, 2.4, 2.49, false},
        {0, 0.4, 0.5, true},  // halves away from zero
        {0, -0.4, -0.5, true},
        {0, -0.4, 0.4, false},  // -0 and 0
        {15, 1.0, 1.0 + 1e-16, false},
        {20, 1e-20, 2e-20, true},  // scaled by 10^20 before rounding
        {20, 1.0, 1.0000000000000002, true},
        {23, 1.0, 1.0, false},
        {24, 1.0, 1.0000000000000002, true},
        {31, 5.0, 5.0, false},
        {0, 1e19, 2e19, true},  // beyond the 64-bit integers
        {0, -9.3e18, -9.4e18, true},
        {23, 1e300, 2e300, true},  // the scaled values overflow: compared as they are
        {23, 1e300, 1e300, false},
        {2, DBL_MAX, DBL_MAX, false},
        {2, DBL_MAX, -DBL_MAX, true},
        {2, 1e300, inf, true},  // the value becomes an error
        // whole scaled values are compared as integers
        {2, 3.0, 4.0, true},
        {1, 2.5, 2.6, true},
        {1, 2.54, 2.5, false},
        {3, -7.0, -8.0, true},
        {0, 1e15, 1e15 + 1, true},
        {2, 1e17, 1e17 + 16, true},  // beyond 2^62 once scaled
    };
    make(1);
    // Stored alone, and stored and queued in one go (no hooks are set).
    for (bool push : {false, true}) {
        for (const Case &c : cases) {
            set_round(0, c.round);
            drv_vars[0].time = 0;
            ASSERT_TRUE(drv_change_value(0, 1000, c.stored));  // a variable without a time always changes
            uint32_t queued = drv_changes_count;
            int changed = push ? drv_change_value_and_push(0, 2000, c.reported) : drv_change_value(0, 2000, c.reported);
            EXPECT_EQ(changed != 0, c.changed) << "round " << c.round << ": " << c.stored << " then " << c.reported;
            EXPECT_EQ(drv_vars[0].time, c.changed ? 2000 : 1000);
            EXPECT_EQ(drv_changes_count - queued, push && c.changed ? 1u : 0u);
        }
        drv_changes_clear();
    }
}

TEST_F(DrvChange, ErrorsAndTheWaitForAFirstValue) {
    make(2);
    // good without any value yet would publish the placeholder 0 as a reading
    EXPECT_TRUE(drv_change_error(0, 100, 0));
    EXPECT_EQ(drv_vars[0].error, DRV_ERROR_WAIT_DATA);
    EXPECT_FALSE(drv_change_error(0, 200, 0));  // still waiting: no change

    EXPECT_TRUE(drv_change_value(0, 300, 7.5));
    EXPECT_EQ(drv_vars[0].error, 0);
    EXPECT_TRUE(drv_change_error(0, 400, 13));
    EXPECT_EQ(drv_vars[0].value, 7.5);  // the error keeps the value
    EXPECT_FALSE(drv_change_value_error(0, 500, 7.5, 13));
    EXPECT_TRUE(drv_change_error(0, 600, 0));  // after a value, good is 0
    EXPECT_EQ(drv_vars[0].error, 0);
    EXPECT_TRUE(drv_change_value_error(0, 700, 7.5, DRV_ERROR_READONLY));
    EXPECT_EQ(drv_vars[0].time, 700);

    EXPECT_TRUE(drv_change_value_error(1, 100, 1.0, 0));  // sets the value mark too
    EXPECT_TRUE(drv_change_error(1, 200, 5));
    EXPECT_TRUE(drv_change_error(1, 300, 0));
    EXPECT_EQ(drv_vars[1].error, 0);
}

// JSON writes NaN and the infinities as 0: published, such a value would reach every subscriber
// as a good 0. Every value function, on every path (time 0 or given, with a hook or without,
// pushed or not), stores it as an error stamped with the report's time over the value kept.
TEST_F(DrvChange, AValueThatIsNotFiniteIsStoredAsAnErrorOverTheValueKept) {
    enum { VALUE, VALUE_PUSH, VALUE_ERROR, VALUE_ERROR_PUSH };
    auto report = [](int fn, int64_t time, double value, int16_t error) {
        switch (fn) {
        case VALUE: return drv_change_value(0, time, value);
        case VALUE_PUSH: return drv_change_value_and_push(0, time, value);
        case VALUE_ERROR: return drv_change_value_error(0, time, value, error);
        default: return drv_change_value_error_and_push(0, time, value, error);
        }
    };
    const double values[] = {std::nan(""), -std::nan(""), INFINITY, -INFINITY};
    make(2, 2);
    for (int fn : {VALUE, VALUE_PUSH, VALUE_ERROR, VALUE_ERROR_PUSH})
        for (double bad : values)
            for (int64_t time : {int64_t(0), int64_t(5000)})
                for (bool hooked : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "function " << fn << ", value " << bad << ", time " << time
                                                    << (hooked ? ", log hook" : ""));
                    drv_changes_clear();
                    drv_on_log_var = hooked ? capture_log : nullptr;
                    log_lines.clear();
                    ASSERT_TRUE(drv_change_value(0, 1000, 7.5));
                    int64_t before = time_ms();
                    EXPECT_TRUE(report(fn, time, bad, 0));
                    const drv_var_t &v = drv_vars[0];
                    EXPECT_EQ(v.error, DRV_ERROR_NOT_FINITE);
                    EXPECT_EQ(v.value, 7.5);
                    if (time) EXPECT_EQ(v.time, time);
                    else
                        EXPECT_GE(v.time, before);
                    bool pushed = fn == VALUE_PUSH || fn == VALUE_ERROR_PUSH;
                    ASSERT_EQ(drv_changes_count, pushed ? 1u : 0u);
                    if (pushed) {
                        EXPECT_EQ(drv_changes[0].error, DRV_ERROR_NOT_FINITE);
                        EXPECT_EQ(drv_changes[0].value, 7.5);
                        EXPECT_EQ(drv_changes[0].time, v.time);
                    }
                    if (hooked) {
                        ASSERT_EQ(log_lines.size(), 2u);
                        char want[64];
                        snprintf(want, sizeof want, "v0 = %.16g, DRV_ERROR_NOT_FINITE", bad);
                        EXPECT_EQ(log_lines[1], want);  // the log shows what was reported
                    }
                    EXPECT_FALSE(report(fn, time + 1, bad, 0));  // the same report again is no change
                    EXPECT_TRUE(report(fn, 0, 7.5, 0));          // a finite value clears the error
                    EXPECT_EQ(v.error, 0);
                    EXPECT_TRUE(report(fn, 0, bad, DRV_ERROR_READONLY));  // an error reported with it stays
                    EXPECT_EQ(v.error, fn == VALUE || fn == VALUE_PUSH ? DRV_ERROR_NOT_FINITE : DRV_ERROR_READONLY);
                    EXPECT_EQ(v.value, 7.5);
                }
    // Not a reading: a variable that never had a value still waits for one.
    drv_on_log_var = nullptr;
    EXPECT_TRUE(drv_change_value_and_push(1, 10, INFINITY));
    EXPECT_TRUE(drv_change_error(1, 20, 0));
    EXPECT_EQ(drv_vars[1].error, DRV_ERROR_WAIT_DATA);
    EXPECT_EQ(drv_vars[1].value, 0);
}

TEST_F(DrvChange, StampsMarksDirtyOnceAndIgnoresIndexesOutsideTheTable) {
    make(3);
    drv_vars[2].state |= DRV_STATE_NO_PERSIST;
    uint64_t saves = drv_need_save;
    int64_t before = time_ms();
    EXPECT_TRUE(drv_change_value(0, 0, 1.0));
    EXPECT_GE(drv_vars[0].time, before);
    EXPECT_LE(drv_vars[0].time, time_ms());
    EXPECT_TRUE(drv_change_value(0, 140737488355327, 2.0));  // the largest 48-bit time
    EXPECT_EQ(drv_vars[0].time, 140737488355327);
    EXPECT_TRUE(drv_change_value(0, -5000, 3.0));
    EXPECT_EQ(drv_vars[0].time, -5000);
    EXPECT_TRUE(drv_change_value(2, 10, 1.0));
    EXPECT_EQ(drv_need_save, saves + 1);  // one dirty transition; no-persist never dirty
    EXPECT_FALSE(drv_vars[2].state & DRV_STATE_DIRTY);

    drv_on_log_var = capture_log;
    for (int index : {-1, 3, 1 << 30}) {
        EXPECT_EQ(drv_change_value_and_push(index, 1, 1.0), 0);
        EXPECT_EQ(drv_change_error_and_push(index, 1, 5), 0);
        EXPECT_EQ(drv_change_value_error_and_push(index, 1, 1.0, 5), 0);
        EXPECT_EQ(drv_change_payload(index, "{}", 0), 0);
        drv_push_change(index);
    }
    EXPECT_EQ(drv_changes_count, 0u);
    EXPECT_TRUE(log_lines.empty());
}

// The record of a change pushed with it holds what the variable stored: the time stamped for
// time 0, and a time wider than the stored field cut as the variable's.
TEST_F(DrvChange, PushedRecordsHoldWhatTheVariableStored) {
    make(2);
    const int64_t wide = (int64_t(1) << 50) + 7;
    struct Call {
        int index;
        int64_t time;
        double value;
        int16_t error;
    } calls[] = {{0, 0, 1.5, 0}, {1, 25, -2.0, 0}, {1, 0, 3.0, 7}, {0, wide, 4.0, 9}};
    for (const Call &c : calls) {
        int64_t before = time_ms();
        int changed = c.error ? drv_change_value_error_and_push(c.index, c.time, c.value, c.error)
                              : drv_change_value_and_push(c.index, c.time, c.value);
        ASSERT_TRUE(changed);
        const drv_change_t &r = drv_changes[drv_changes_count - 1];
        const drv_var_t &v = drv_vars[c.index];
        EXPECT_EQ(r.index, uint32_t(c.index));
        EXPECT_EQ(r.time, v.time);
        EXPECT_EQ(r.value, v.value);
        EXPECT_EQ(r.error, v.error);
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(v.error, c.error);
        if (c.time == 0) {
            EXPECT_GE(int64_t(r.time), before);
        }
    }
    EXPECT_EQ(drv_changes_count, 4u);
}

TEST_F(DrvChange, QueueKeepsOneRecordPerPushWithItsOwnPayload) {
    make(3);
    uint64_t stat = drv_stat_changes;
    EXPECT_TRUE(drv_change_payload(0, "{\"a\":1}xyz", 7));
    drv_push_change(0);  // a payload alone is no change
    EXPECT_EQ(drv_changes_count, 0u);

    EXPECT_TRUE(drv_change_value(0, 10, 1.0));
    EXPECT_TRUE(drv_change_value(0, 20, 2.0));
    drv_push_change(0);  // changed twice, pushed once: the later state
    drv_push_change(0);  // nothing new
    EXPECT_TRUE(drv_change_value_and_push(1, 30, 3.0));
    EXPECT_TRUE(drv_change_value_and_push(1, 40, 4.0));  // changed and pushed twice: two records
    EXPECT_FALSE(drv_change_value_and_push(1, 50, 4.0));
    ASSERT_EQ(drv_changes_count, 3u);
    EXPECT_EQ(drv_stat_changes, stat + 3);

    struct Want {
        uint32_t index;
        int64_t time;
        double value;
    } want[] = {{0, 20, 2.0}, {1, 30, 3.0}, {1, 40, 4.0}};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(drv_changes[i].index, want[i].index);
        EXPECT_EQ(drv_changes[i].time, want[i].time);
        EXPECT_EQ(drv_changes[i].value, want[i].value);
        EXPECT_EQ(drv_changes[i].id, 0u);
    }
    EXPECT_STREQ(drv_changes[0].payload, "{\"a\":1}");
    EXPECT_EQ(drv_changes[0].payload_len, 7u);
    EXPECT_NE(drv_changes[0].payload, drv_vars[0].payload);  // its own copy
    EXPECT_EQ(drv_changes[1].payload, nullptr);

    EXPECT_TRUE(drv_change_payload(0, nullptr, 0));  // none replaces the payload
    EXPECT_EQ(drv_vars[0].payload, nullptr);
    EXPECT_STREQ(drv_changes[0].payload, "{\"a\":1}");
    drv_changes_clear();
    EXPECT_EQ(drv_changes_count, 0u);

    // error to every variable, in index order
    drv_push_error_to_all_vars(DRV_ERROR_UNRELIABLE_VAR);
    ASSERT_EQ(drv_changes_count, 3u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(drv_changes[i].index, i);
        EXPECT_EQ(drv_changes[i].error, DRV_ERROR_UNRELIABLE_VAR);
    }
    EXPECT_EQ(drv_changes[1].value, 4.0);
}

TEST_F(DrvChange, QueueGrowsByDoublingAndIsReused) {
    make(1000);
    for (int i = 0; i < 1000; i++) drv_change_value_and_push(i, 1, i);
    ASSERT_EQ(drv_changes_count, 1000u);
    EXPECT_GE(drv_changes_capacity, 1000u);
    EXPECT_LT(drv_changes_capacity, 2100u);
    for (uint32_t i = 0; i < 1000; i++) ASSERT_EQ(drv_changes[i].value, double(i));
    drv_change_t *storage = drv_changes;
    uint32_t capacity = drv_changes_capacity;
    drv_changes_clear();
    for (int i = 0; i < 1000; i++) drv_change_value_and_push(i, 2, -i - 1);
    EXPECT_EQ(drv_changes, storage);  // the steady state does not reallocate
    EXPECT_EQ(drv_changes_capacity, capacity);
}

// A burst (every variable's error at start) leaves no queue its size once the passes after it
// are small; passes of the table's size keep theirs.
TEST_F(DrvChange, QueueShrinksToWhatRecentPassesHeld) {
    make(1000);
    drv_push_error_to_all_vars(DRV_ERROR_UNRELIABLE_VAR);
    drv_changes_clear();
    uint32_t burst = drv_changes_capacity;
    drv_changes_shrink();  // the burst was this second's pass
    EXPECT_EQ(drv_changes_capacity, burst);
    for (int i = 0; i < 10; i++) drv_change_value_and_push(i, 1, i);
    drv_changes_clear();
    EXPECT_GT(drv_changes_shrink(), 0u);
    EXPECT_LE(drv_changes_capacity, 36u);
    for (int i = 0; i < 5; i++) drv_change_value_and_push(i, 2, i + 100);
    drv_changes_shrink();  // changes waiting keep their records
    ASSERT_EQ(drv_changes_count, 5u);
    EXPECT_EQ(drv_changes[4].value, 104.0);
}

TEST_F(DrvChange, HooksAndLogLines) {
    make(1);
    struct Seen {
        double stored_before;
        int64_t time;
        uint32_t queued;
    };
    static std::vector<Seen> seen;
    seen.clear();
    drv_on_var_changed = [](int i, int64_t t, double, int16_t) { seen.push_back({drv_vars[i].value, t, 0}); };
    drv_on_var_pushed = [](int) { seen.back().queued = drv_changes_count; };
    drv_on_log_var = capture_log;

    drv_change_error(0, 5, 0);
    drv_change_value_and_push(0, 10, 1.5);
    drv_change_value(0, 11, 1.5);  // no change, no line
    drv_change_value_error(0, 12, 0.1 + 0.2, DRV_ERROR_READONLY);
    drv_change_error(0, 13, 0);
    drv_change_payload(0, "[1,2]", 0);
    drv_change_payload(0, nullptr, 0);
    drv_change_payload(0, nullptr, 0);  // nothing replaced: no line
    std::vector<std::string> want = {
        "v0 = [4000] DRV_ERROR_WAIT_DATA",
        "v0 = 1.5",
        "v0 = 0.3, DRV_ERROR_READONLY",  // 16 digits
        "v0 = [0] ok",
        "v0 = PLD 5B",
        "v0 = PLD 0B",
    };
    EXPECT_EQ(log_lines, want);

    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].stored_before, 0.0);  // called before the value is stored
    EXPECT_EQ(seen[1].time, 10);
    EXPECT_EQ(seen[1].queued, 1u);  // after the record was queued
    EXPECT_EQ(seen[2].queued, 0u);  // not pushed

    // a compare hook decides for variables that have a time
    auto framework_compare = drv_on_compare;
    drv_on_compare = [](int, double, int16_t) { return 0; };
    EXPECT_FALSE(drv_change_value(0, 20, 99.0));
    drv_vars[0].time = 0;
    EXPECT_TRUE(drv_change_value(0, 20, 99.0));
    // also without the other hooks, where a change is stored and queued in one go
    drv_on_var_changed = nullptr;
    drv_on_log_var = nullptr;
    EXPECT_FALSE(drv_change_value_and_push(0, 30, 98.0));
    EXPECT_EQ(drv_vars[0].time, 20);
    drv_on_compare = framework_compare;
    EXPECT_TRUE(drv_change_value_and_push(0, 30, 98.0));
}

TEST_F(DrvChange, PollingAlignsToThePeriodAndSkipsAStall) {
    struct Step {
        int64_t clk;
        bool due;
        int64_t next;
    } steps[] = {
        {1234, true, 2000},  // a first call is due at once
        {1500, false, 2000}, {2000, true, 3000},
        {2999, false, 3000}, {6500, true, 7000},  // three periods stalled: due once, then aligned again
        {6900, false, 7000}, {7001, true, 8000},
    };
    int64_t next = 0;
    for (const Step &s : steps) {
        drv_clk = s.clk;
        EXPECT_EQ(drv_is_time(1000, nullptr, &next), s.due) << s.clk;
        EXPECT_EQ(next, s.next) << s.clk;
    }
    EXPECT_FALSE(drv_is_time(0, nullptr, &next));
    EXPECT_FALSE(drv_is_time(-5, nullptr, &next));
    next = 0;
    EXPECT_FALSE(drv_is_time(1000, "", &next));  // a cron text wins, even an empty one
    EXPECT_EQ(next, 0);
    drv_clk = INT64_MAX - 10;
    next = 0;
    EXPECT_TRUE(drv_is_time(INT64_MAX / 2 + 1, nullptr, &next));  // no overflow
    EXPECT_EQ(next, INT64_MAX);
}

TEST_F(DrvChange, PollingWithRandomPhase) {
    drv_param_rand_period = 1;
    for (int run = 0; run < 50; run++) {
        int64_t next = 0;
        drv_clk = 10000;
        bool due = drv_is_time(1000, nullptr, &next);
        EXPECT_GE(next, due ? 11000 : 10001);  // random first phase below one period
        EXPECT_LT(next, 11000 + (due ? 1000 : 0));
        int64_t phase = next;
        drv_clk = next;
        EXPECT_TRUE(drv_is_time(1000, nullptr, &next));
        EXPECT_EQ(next, phase + 1000);  // unaligned: one period on from the last due time
        drv_clk = next + 2500;          // more than a period missed
        EXPECT_TRUE(drv_is_time(1000, nullptr, &next));
        EXPECT_GE(next, drv_clk + 1000);
        EXPECT_LT(next, drv_clk + 2000);
    }
}

}  // namespace
