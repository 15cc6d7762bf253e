#include "base/times.h"

#include "base/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Each test gets its own correction file and a fixed system zone (UTC unless a test
// sets another), and starts from a clean correction.
class TimeTest : public ::testing::Test {
protected:
    std::string dir, path;
    void SetUp() override {
        char tmpl[] = "/tmp/times_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/time_correction.dat";
        time_param_correction_file = path.c_str();
        set_tz("UTC0");
        next_second();
        time_ms();  // reads "no file"
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        time_param_correction_file = "./time_correction.dat";
        set_tz("UTC0");
    }
    static void set_tz(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // The file is looked at once per second of the clock; wait for the next one.
    static void next_second() {
        int64_t ms = time_real() / 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 - ms % 1000 + 20));
    }
    void write_corr(int64_t clock_ms, int64_t zone_s, int64_t bytes = 16) {
        int64_t v[2] = {clock_ms, zone_s};
        ASSERT_EQ(file_write(path.c_str(), v, bytes), bytes);
    }
    // Two clock reads apart: a loaded machine (sanitizers, parallel tests) can be slow between them.
    static constexpr double kSlackMs = 200;
    static int64_t offset_ms() { return time_ms() - time_ms_real(); }
};

TEST_F(TimeTest, CorrectionFileFollowsChanges) {
    EXPECT_NEAR(double(offset_ms()), 0, kSlackMs);
    EXPECT_EQ(time_zone_offset(), time_get_system_zone());

    // A zone correction beyond a day counts as none; the clock correction is used as is.
    write_corr(3600000, 90000);
    next_second();
    EXPECT_NEAR(double(offset_ms()), 3600000, kSlackMs);
    EXPECT_EQ(time_correction[TIME_CORR_ZONE].load(), 0);
    EXPECT_NEAR(double(time_s() - time_ms_real() / 1000), 3600, 1);

    // An 8-byte file sets the clock correction only.
    write_corr(-2000, 7200, 8);
    next_second();
    EXPECT_NEAR(double(offset_ms()), -2000, kSlackMs);
    EXPECT_EQ(time_zone_offset(), time_get_system_zone());

    std::filesystem::remove(path);
    next_second();
    EXPECT_NEAR(double(offset_ms()), 0, kSlackMs);
}

TEST_F(TimeTest, RewriteWithinTheSameSecondIsNoticed) {
    next_second();
    write_corr(1000, 0);
    time_ms();                                         // this second's check reads 1000
    write_corr(5000, 0);                               // same size, usually the same whole-second time
    EXPECT_NEAR(double(offset_ms()), 1000, kSlackMs);  // not looked at again this second
    next_second();
    EXPECT_NEAR(double(offset_ms()), 5000, kSlackMs);
}

TEST_F(TimeTest, WritersStoreAndPublish) {
    ASSERT_EQ(time_correct(5000), 0);
    EXPECT_NEAR(double(offset_ms()), 5000, kSlackMs);
    ASSERT_EQ(time_set_zone(36000), 0);
    EXPECT_EQ(time_zone_offset(), 36000);
    int64_t n = 0;
    char *raw = file_read(path.c_str(), &n);
    ASSERT_EQ(n, 16);
    int64_t v[2];
    memcpy(v, raw, sizeof v);
    free(raw);
    EXPECT_EQ(v[0], 5000);
    EXPECT_EQ(v[1], 36000);
    EXPECT_EQ(file_mode(path.c_str()) & 0777, 0600u);
    next_second();  // re-reading the written file keeps the values
    EXPECT_NEAR(double(offset_ms()), 5000, kSlackMs);
    EXPECT_EQ(time_zone_offset(), 36000);

    time_date_t d;
    time_time(1704067200, &d);  // 2024-01-01 00:00 UTC, a Monday
    EXPECT_EQ(d.zone, 36000);
    EXPECT_EQ(d.hour, 10);
}

TEST_F(TimeTest, CorrectionExchange) {
    int64_t origin = time_correction_start();
    // A reference within half the round trip of the exchange's middle changes nothing.
    EXPECT_EQ(time_correction_complete(origin), 0);
    EXPECT_NEAR(double(offset_ms()), 0, kSlackMs);
    origin = time_correction_start();
    int64_t delta = time_correction_complete(origin + 60000);
    EXPECT_NEAR(double(delta), 60000, kSlackMs);
    EXPECT_NEAR(double(offset_ms()), double(delta), kSlackMs);
}

TEST(TimeDate, FieldsOfKnownDays) {
    setenv("TZ", "UTC0", 1);
    tzset();
    struct Case {
        int64_t t;
        int year, month, day, weekday, yday, hour, minute, second;
    } cases[] = {
        {1704067200, 2024, 1, 1, 1, 0, 0, 0, 0},         // Monday 1 January
        {1704585600 + 3723, 2024, 1, 7, 7, 6, 1, 2, 3},  // Sunday
        {1709164800, 2024, 2, 29, 4, 59, 0, 0, 0},       // leap day, Thursday
        {2147483648, 2038, 1, 19, 2, 18, 3, 14, 8},      // one past a 32-bit time_t
        {4107542400, 2100, 3, 1, 1, 59, 0, 0, 0},        // 2100 is no leap year
    };
    for (const Case &c : cases) {
        time_date_t d;
        time_time(c.t, &d);
        EXPECT_EQ(d.year, c.year);
        EXPECT_EQ(d.month, c.month);
        EXPECT_EQ(d.day, c.day);
        EXPECT_EQ(d.weekday, c.weekday) << c.t;
        EXPECT_EQ(d.yday, c.yday);
        EXPECT_EQ(d.hour * 3600 + d.minute * 60 + d.second, c.hour * 3600 + c.minute * 60 + c.second);
        EXPECT_EQ(d.zone, 0);
    }
    setenv("TZ", "XXX-10", 1);  // UTC+10
    tzset();
    time_date_t d;
    time_time(1704067200, &d);
    EXPECT_EQ(d.zone, 36000);
    EXPECT_EQ(d.hour, 10);
    EXPECT_EQ(time_get_system_zone(), 36000);
    setenv("TZ", "UTC0", 1);
    tzset();
}

TEST(TimeToStr, MillisecondsAndTruncation) {
    setenv("TZ", "UTC0", 1);
    tzset();
    struct Case {
        int64_t t;
        const char *format, *want;
    } cases[] = {
        {1704164645, nullptr, "Jan 02 03:04:05.000"},
        {4294967296, "%S.%F", "16.000"},  // the largest value still taken as seconds
        {1704164645123, nullptr, "Jan 02 03:04:05.123"},
        {1704164645005, "%H:%M:%S.%f", "03:04:05.5"},
        {1704164645005, "%f and %F", "5 and 2024-01-02"},  // with %f, %F keeps its meaning
        {1704164645005, "100%%F", "100%F"},
        {1704164645005, "%Y-%m-%dT%H:%M:%S", "2024-01-02T03:04:05"},
        {4107542400123, "%Y-%m-%d %F", "2100-03-01 123"},
    };
    char buf[64];
    for (const Case &c : cases) EXPECT_STREQ(time_to_str(buf, sizeof buf, c.t, c.format), c.want);
    char small[8];
    memset(small, 'x', sizeof small);
    EXPECT_STREQ(time_to_str(small, sizeof small, 1704164645, nullptr), "Jan 02 ");
    EXPECT_EQ(time_to_str(nullptr, 10, 0, nullptr), nullptr);
    EXPECT_EQ(strlen(time_to_str(buf, sizeof buf, 0, nullptr)), 19u);
    // A format whose expansion cannot fit gives an empty text, not a cut directive.
    EXPECT_STREQ(time_to_str(buf, sizeof buf, 1, std::string(300, 'y').c_str()), "");
}

TEST(TimeIso8601, ParsesUtcWhateverTheSystemZone) {
    struct Case {
        const char *text;
        int64_t want;
    } cases[] = {
        {"2024-01-02T03:04:05Z", 1704164645},
        {"2024-01-02T03:04:05.678Z", 1704164645},
        {"2024-01-02T03:04:05", 1704164645},
        {"2024-01-02T05:04:05+02:00", 1704164645},
        {"2024-01-02T01:04:05-0200", 1704164645},
        {"2024-01-02", 1704153600},
        {"2100-03-01T00:00:00Z", 4107542400},
        {"2024-01-02T03", 1704164400},  // fields read so far are kept
        {"garbage", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const char *tz : {"UTC0", "XXX-10", "YYY+5"}) {
        setenv("TZ", tz, 1);
        tzset();
        for (const Case &c : cases)
            EXPECT_EQ(time_from_iso8601(c.text), c.want) << tz << " " << (c.text ? c.text : "-");
    }
    setenv("TZ", "UTC0", 1);
    tzset();
}

TEST(TimeClocks, MonotonicAndUptime) {
    EXPECT_EQ(time_uptime(), 0);
    int64_t c = time_clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(time_clock() - c, 20);
    EXPECT_GE(time_uptime(), 20);
    EXPECT_NEAR(double(time_ms_real()),
                double(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()),
                5);
}

}  // namespace
