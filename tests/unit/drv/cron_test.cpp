/*
 * Tests the six-field cron parser, whose fields run seconds first, and cron_next, which finds the
 * first matching second after a given time. It also tests the period check, which takes the
 * current time and a caller-held next value. The parser is checked for its exact error messages
 * and for the bit set it builds per field. cron_next is checked on fixed cases and on 3000 seeded
 * random expressions that a Python script compares with croniter. When the two disagree, a
 * day-by-day scan settles the case. The CronCheck fixture fixes the zone to UTC and carries next
 * from call to call.
 */
#include "drv/cron.h"

#include "base/times.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// timegm reads the fields as UTC, unlike mktime, so expected instants do not depend on the
// machine's zone. Months and years here are calendar numbers and are converted to struct tm's
// offsets.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return int64_t(timegm(&t));
}

// err starts non-null, so a failure that sets no message still prints something. The null check
// guards a failure that clears err.
cron_expr_t parse(const char *text) {
    cron_expr_t e;
    const char *err = "unset";
    EXPECT_EQ(cron_parse_expr(text, &e, &err), 0) << text << ": " << (err ? err : "");
    return e;
}

// Each malformed text must return -1 and set err to exactly the listed string. Day names become
// numbers before the range check, so FRI-MON fails as 5 after 1. A word that is not a name, like
// FOO, reaches the number parser.
TEST(CronParse, RejectsWithTheExactMessage) {
    cron_expr_t e;
    // 250 digits plus the ten-character tail make 260 characters, so the text is refused with the
    // field-count message.
    std::string long_text(250, '1');
    long_text += " * * * * *";  // six fields, but 256 characters or more do not split
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {nullptr, "Invalid NULL expression"},
        {"* * * * *", "Invalid number of fields, expression must consist of 6 fields"},
        {"* * * * * * *", "Invalid number of fields, expression must consist of 6 fields"},
        {"", "Invalid number of fields, expression must consist of 6 fields"},
        {long_text.c_str(), "Invalid number of fields, expression must consist of 6 fields"},
        {",, * * * * *", "Comma split error"},
        {"*/ * * * * *", "Incrementer must have two fields"},
        {"/5 * * * * *", "Incrementer must have two fields"},
        {"1/2/3 * * * * *", "Incrementer must have two fields"},
        {"*/0 * * * * *", "Incrementer may not be zero"},
        {"5- * * * * *", "Specified range requires two fields"},
        {"1-2-3 * * * * *", "Specified range requires two fields"},
        {"x * * * * *", "Unsigned integer parse error 1"},
        {"+5 * * * * *", "Unsigned integer parse error 1"},
        {"99999999999 * * * * *", "Unsigned integer parse error 1"},
        {"a-5 * * * * *", "Unsigned integer parse error 2"},
        {"1-b * * * * *", "Unsigned integer parse error 3"},
        {"*/x * * * * *", "Unsigned integer parse error 4"},
        {"70 * * * * *", "Specified range exceeds maximum"},
        {"* 60 * * * *", "Specified range exceeds maximum"},
        {"* * 24 * * *", "Specified range exceeds maximum"},
        {"* * * 32 * *", "Specified range exceeds maximum"},
        {"* * * * 13 *", "Specified range exceeds maximum"},
        {"* * * * * 8", "Specified range exceeds maximum"},
        {"* * * 0 * *", "Specified range is less than minimum"},
        {"* * * * 0-3 *", "Specified range is less than minimum"},
        {"5-3 * * * * *", "Specified range start exceeds range end"},
        {"* * * * FOO *", "Unsigned integer parse error 1"},
        {"* * * * * FRI-MON", "Specified range start exceeds range end"},
    };
    for (const Case &c : cases) {
        const char *err = nullptr;
        EXPECT_EQ(cron_parse_expr(c.text, &e, &err), -1) << (c.text ? c.text : "(none)");
        EXPECT_STREQ(err, c.error) << (c.text ? c.text : "(none)");
    }
    const char *err = nullptr;
    // A valid text with a null target is still refused.
    EXPECT_EQ(cron_parse_expr("* * * * * *", nullptr, &err), -1);
    EXPECT_STREQ(err, "Invalid NULL target");
}

TEST(CronParse, FieldsNamesAndSteps) {
    // Builds the expected mask with bit x set for each value x.
    auto bits = [](std::initializer_list<int> v) {
        uint64_t b = 0;
        for (int x : v) b |= uint64_t(1) << x;
        return b;
    };
    // 5/15 gives seconds 5, 20, 35 and 50. 10-20/5,59 gives minutes 10, 15, 20 and 59. Names
    // ignore case, and months are stored one lower, so JAN,jul,Dec become 0, 6 and 11.
    cron_expr_t e = parse("5/15 10-20/5,59 */6 ? JAN,jul,Dec mon-FRI");
    EXPECT_EQ(e.seconds, bits({5, 20, 35, 50}));  // a single start runs to the top
    EXPECT_EQ(e.minutes, bits({10, 15, 20, 59}));
    EXPECT_EQ(e.hours, bits({0, 6, 12, 18}));
    // ? sets every day from 1 to 31, and bit 0 stays clear because days start at 1.
    EXPECT_EQ(e.days_of_month, bits({}) | (uint64_t(0xFFFFFFFF) & ~uint64_t(1)));
    EXPECT_EQ(e.months, bits({0, 6, 11}));
    EXPECT_EQ(e.days_of_week, bits({1, 2, 3, 4, 5}));

    EXPECT_EQ(parse("0 0 0 1 7 *").months, bits({6}));        // stored one lower
    EXPECT_EQ(parse("0 0 0 * * 7").days_of_week, bits({0}));  // 7 is Sunday
    // 7 is stored as Sunday, bit 0, so 5-7 sets bits 5, 6 and 0.
    EXPECT_EQ(parse("0 0 0 * * 5-7").days_of_week, bits({0, 5, 6}));
    EXPECT_EQ(parse("0 0 0 * * ?").days_of_week, 0x7F);
    // Runs of spaces, leading and trailing ones included, separate fields without creating empty
    // fields.
    EXPECT_EQ(parse("  0,,1   0 0 * * SUN  ").seconds, bits({0, 1}));    // empty pieces skipped
    EXPECT_EQ(parse("0 0 0 * * 1/2").days_of_week, bits({0, 1, 3, 5}));  // runs to 7, Sunday
    cron_expr_t a = parse("0 0 0 1 jan *"), b = parse("0 0 0 1 1 *");
    EXPECT_TRUE(a.seconds == b.seconds && a.minutes == b.minutes && a.hours == b.hours &&
                a.days_of_week == b.days_of_week && a.days_of_month == b.days_of_month && a.months == b.months);
}

// cron_next returns the first matching second strictly after from, or -1 when there is none within
// its horizon. Day of month and day of week must both match, and a negative start such as -10
// still gives -9.
TEST(CronNext, KnownSchedules) {
    struct Case {
        const char *expr;
        int64_t from, expected;
    } cases[] = {
        {"0 */15 * * * *", utc(2024, 1, 1, 10, 7), utc(2024, 1, 1, 10, 15)},
        {"0 */15 * * * *", utc(2024, 1, 1, 10, 15), utc(2024, 1, 1, 10, 30)},  // strictly after
        {"0 */15 * * * *", utc(2024, 12, 31, 23, 59, 59), utc(2025, 1, 1)},
        {"0 0 12 * * MON-FRI", utc(2024, 6, 7, 12, 0, 0), utc(2024, 6, 10, 12)},  // Friday -> Monday
        {"0 0 0 13 * FRI", utc(2024, 1, 1), utc(2024, 9, 13)},                    // both day fields must match
        {"0 0 0 29 2 *", utc(2021, 3, 1), utc(2024, 2, 29)},
        {"0 0 0 31 2 *", utc(2024, 1, 1), -1},    // never: gives up after four years
        {"0 0 0 29 2 MON", utc(2024, 3, 1), -1},  // next in 2044, beyond the horizon
        {"59 59 23 31 12 *", utc(2024, 12, 31, 23, 59, 58), utc(2024, 12, 31, 23, 59, 59)},
        {"* * * * * *", -10, -9},
    };
    for (const Case &c : cases) {
        cron_expr_t e = parse(c.expr);
        EXPECT_EQ(cron_next(&e, c.from), c.expected) << c.expr << " from " << c.from;
    }
    // A null expression gives -1.
    EXPECT_EQ(cron_next(nullptr, 0), -1);
    cron_expr_t e = parse("* * * * * *");
    EXPECT_EQ(cron_next(&e, INT64_MAX), -1);  // no calendar for it: no crash, no result
}

// Random expressions in the dialect both implementations share, checked against
// python3-croniter (seconds last there, day matching as AND).
// A single start with a step runs to the field's top, which in the day-of-week field is
// 7 (Sunday) here but 6 in the reference, so that form is left out of that field.
std::string random_field(std::mt19937 &g, int lo, int hi, int star_bias, bool open_steps = true) {
    // star_bias is the percent chance of returning * alone.
    auto num = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(g); };
    if (num(0, 99) < star_bias) return "*";
    std::string out;
    int items = num(1, 3);
    for (int i = 0; i < items; i++) {
        if (i) out += ",";
        // b is drawn from a to hi, so every range is ascending and never triggers the
        // start-exceeds-end error.
        int a = num(lo, hi), b = num(a, hi);
        int kind = num(0, 4);
        // Without open steps the a/step form becomes a stepped range, whose top both sides read
        // alike.
        if (kind == 3 && !open_steps) kind = 4;
        switch (kind) {
        case 0: out += std::to_string(a); break;
        case 1: out += std::to_string(a) + "-" + std::to_string(b); break;
        case 2: out += "*/" + std::to_string(num(1, hi - lo + 1)); break;
        case 3: out += std::to_string(a) + "/" + std::to_string(num(1, hi - lo + 1)); break;
        default: out += std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(num(1, 10)); break;
        }
    }
    return out;
}

// Prints croniter's next instant (-1 when it finds none) and whether our result is
// verified by a plain day-by-day scan to be the first match: croniter itself misses
// some matches (a day of month that a short month lacks), so a disagreement is
// settled by the scan.
const char *CRONITER_SCRIPT = R"(
import sys
from datetime import datetime, timezone, timedelta
from croniter import croniter, CroniterBadDateError

def values(text, lo, hi):
    out = set()
    for item in text.split(','):
        step, open_end = 1, False
        if '/' in item:
            item, st = item.split('/')
            step, open_end = int(st), '-' not in item
        if item == '*':
            a, b = lo, hi
        elif '-' in item:
            a, b = map(int, item.split('-'))
        else:
            a = b = int(item)
        out.update(range(a, (hi if open_end else b) + 1, step))
    return out

def first_in_day(H, M, S, h0, m0, s0):
    for h in sorted(H):
        if h < h0: continue
        for m in sorted(M):
            if h == h0 and m < m0: continue
            for s in sorted(S):
                if h == h0 and m == m0 and s < s0: continue
                return (h, m, s)
    return None

def first_match(f, start, limit):
    S, M, H = values(f[0], 0, 59), values(f[1], 0, 59), values(f[2], 0, 23)
    D, Mo, W = values(f[3], 1, 31), values(f[4], 1, 12), values(f[5], 0, 6)
    day, t0 = start.date(), (start.hour, start.minute, start.second)
    while day <= limit.date():
        if day.day in D and day.month in Mo and (day.weekday() + 1) % 7 in W:
            t = first_in_day(H, M, S, *t0)
            if t:
                return datetime(day.year, day.month, day.day, *t, tzinfo=timezone.utc)
        day, t0 = day + timedelta(days=1), (0, 0, 0)
    return None

for line in open(sys.argv[1]):
    expr, t, ours = line.rstrip('\n').split('|')
    f = expr.split(' ')
    try:
        it = croniter(' '.join(f[1:] + f[:1]), datetime.fromtimestamp(int(t), tz=timezone.utc), day_or=False)
        ref = int(it.get_next(float))
    except CroniterBadDateError:
        ref = -1
    ok = 0
    if ref != int(ours) and int(ours) != -1:
        start = datetime.fromtimestamp(int(t) + 1, tz=timezone.utc)
        m = first_match(f, start, datetime.fromtimestamp(int(ours), tz=timezone.utc))
        ok = int(m is not None and int(m.timestamp()) == int(ours))
    print(ref, ok)
)";

TEST(CronNext, AgreesWithCroniter) {
    // The test is skipped when python3 cannot import croniter, since the comparison needs it.
    if (system("/usr/bin/python3 -c 'import croniter' 2>/dev/null") != 0) GTEST_SKIP() << "python3-croniter missing";
    std::string dir = testing::TempDir();
    std::string script = dir + "cron_ref.py", input = dir + "cron_ref.txt";
    std::ofstream(script) << CRONITER_SCRIPT;

    // The fixed seed makes every run check the same 3000 expressions and start times, so a failure
    // can be repeated.
    std::mt19937 g(20240611);
    struct Case {
        std::string expr;
        int64_t from, got;
    };
    std::vector<Case> cases;
    std::ofstream in(input);
    for (int i = 0; i < 3000; i++) {
        // Day of month, month and day of week use star biases of 70, 60 and 70 percent, against 30
        // and 40 for the time fields. Day of week is drawn without the open step form.
        std::string f[6] = {random_field(g, 0, 59, 30), random_field(g, 0, 59, 30), random_field(g, 0, 23, 40),
                            random_field(g, 1, 31, 70), random_field(g, 1, 12, 60), random_field(g, 0, 6, 70, false)};
        Case c{f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5],
               std::uniform_int_distribution<int64_t>(0, utc(2090, 1, 1))(g), 0};
        cron_expr_t e = parse(c.expr.c_str());
        // Each case is written as expr|from|ours, the line format that the script splits on '|'.
        c.got = cron_next(&e, c.from);
        in << c.expr << "|" << c.from << "|" << c.got << "\n";
        cases.push_back(c);
    }
    in.close();

    // The script prints one "ref ok" line per input line in the same order, so output line n
    // belongs to cases[n].
    FILE *p = popen(("/usr/bin/python3 " + script + " " + input).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64];
    size_t n = 0, found = 0, settled = 0;
    for (; n < cases.size() && fgets(line, sizeof line, p); n++) {
        char *end;
        // strtoll leaves end just past the reference value. The next integer is the scan's
        // verdict, which is 1 when our result is the first match.
        int64_t ref = strtoll(line, &end, 10);
        bool verified = strtol(end, nullptr, 10) == 1;
        const Case &c = cases[n];
        if (c.got == -1)  // ours gives up past four years; the reference may look further
            EXPECT_TRUE(ref == -1 || ref - c.from > 4 * 365 * 86400LL) << c.expr << " from " << c.from;
        else
            EXPECT_TRUE(c.got == ref || verified) << c.expr << " from " << c.from << ": " << c.got << " vs " << ref;
        // found counts cases where ours found a match. settled counts cases where ours disagreed
        // with croniter and the scan confirmed ours.
        found += c.got != -1;
        settled += c.got != ref && verified;
    }
    // A nonzero status means the script failed. The line count check below then catches any output
    // cut short.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(n, cases.size());
    EXPECT_GT(found, cases.size() / 2);  // the comparison is mostly about real matches
    EXPECT_LT(settled, cases.size() / 20) << "the reference disagrees too often to be one";
}

class CronCheck : public testing::Test {
protected:
    void SetUp() override {
        // Setting TZ and calling tzset make the process zone UTC. zone_ms still keeps whatever
        // time_zone_offset reports, in milliseconds, so at() remains right.
        setenv("TZ", "UTC", 1);
        tzset();
        zone_ms = int64_t(time_zone_offset()) * 1000;
    }
    // Tests that switch periods to seconds reset the switch here, so the next test reads period
    // texts in the units of now.
    void TearDown() override { cron_param_period_in_seconds = 0; }
    // Wall-clock milliseconds at which the zone-shifted clock reads `local_ms`.
    uint64_t at(int64_t local_ms) const { return uint64_t(local_ms - zone_ms); }
    // The zone offset in milliseconds that at() subtracts.
    int64_t zone_ms = 0;
};

// The first call only arms next to the coming match. A call at or past next returns true once and
// re-arms from the current time, so at 120 minutes it fires once and arms 135. A clock set back
// before the last match leaves next alone.
TEST_F(CronCheck, CronArmsFiresOnceAndWaitsWhenTheClockGoesBack) {
    const int64_t base = utc(2024, 1, 1, 10) * 1000;
    const int64_t m = 60000;
    struct Step {
        int64_t now;  // local ms
        bool due;
        int64_t next;
    } steps[] = {
        {base + 7 * m, false, base + 15 * m},  // first evaluation only arms
        {base + 15 * m - 1, false, base + 15 * m},    {base + 15 * m, true, base + 30 * m},
        {base + 15 * m + 1000, false, base + 30 * m}, {base + 5 * m, false, base + 30 * m},  // clock went back: wait
        {base + 29 * m, false, base + 30 * m},        {base + 31 * m, true, base + 45 * m},
        {base + 120 * m, true, base + 135 * m},  // missed several: fires once
    };
    // A five-field text is read as the six-field one with seconds 0, so both texts share the same
    // steps.
    for (const char *text : {"0 */15 * * * *", "*/15 * * * *"}) {
        uint64_t next = 0;
        for (const Step &s : steps) {
            EXPECT_EQ(cron_check_period_ex(at(s.now), text, &next), s.due) << text << " at " << s.now - base;
            EXPECT_EQ(next, uint64_t(s.next)) << text << " at " << s.now - base;
        }
    }
    // next starts at 0, and a first call at an instant the schedule matches still only arms.
    uint64_t next = 0;
    EXPECT_FALSE(cron_check_period_ex(at(utc(2024, 1, 1, 12) * 1000), "0 0 12 * * *", &next));  // even when matching
}

// Texts that do not parse, never match, or are bare numbers without a usable period never fire.
// They leave next at 0 across three calls an hour apart.
TEST_F(CronCheck, NeverDueTexts) {
    for (const char *text :
         {(const char *)nullptr, "", "70 * * * * *", "0 0 0 31 2 *", "0", "abc", "-5", "99999999999999999999999"}) {
        uint64_t next = 0;
        for (int i = 0; i < 3; i++)
            EXPECT_FALSE(cron_check_period_ex(at(1700000000000 + i * 3600000), text, &next))
                << (text ? text : "(none)");
        EXPECT_EQ(next, 0u) << (text ? text : "(none)");
    }
    // In seconds mode, 99999999999999999 seconds is about 1e20 ms, which is above the 64-bit limit
    // of about 1.8e19.
    cron_param_period_in_seconds = 1;
    uint64_t next = 0;
    EXPECT_FALSE(cron_check_period_ex(1, "99999999999999999", &next));  // seconds would overflow
}

// A setting's schedule is checked before it runs: a text that is never due only because it
// does not read (a typo) would turn the schedule off without a word.
TEST_F(CronCheck, TextsThatReadAsSchedules) {
    struct Case {
        const char *text;
        bool valid;
    } cases[] = {
        {"", true},
        {"0", true},
        {"3600", true},
        {"0 4 * * *", true},
        {"0 0 4 * * *", true},
        {"0 0 0 31 2 *", true},
        {"*/15 * * * MON-FRI", true},
        {"daily", false},
        {"0 4 * *", false},
        {"0 4 * * * ", false},
        {"70 * * * * *", false},
        {"1x", false},
        {"-5", false},
        {"99999999999999999999999", false},
    };
    // An empty text, a bare non-negative number, or five or six parsing fields count as valid,
    // even when they never match, as with 31 February. Four fields, a trailing space, or a stray
    // letter are not valid.
    for (const Case &c : cases) EXPECT_EQ(cron_text_valid(c.text), c.valid) << c.text;
    cron_param_period_in_seconds = 1;
    EXPECT_FALSE(cron_text_valid("99999999999999999"));  // seconds would overflow
}

// From next 0 the first firing falls at a random phase within one period, so twenty runs check the
// bound. Each later firing re-arms exactly one period after the time it fired.
TEST_F(CronCheck, PeriodRandomPhaseThenRearmedFromFiring) {
    for (int run = 0; run < 20; run++) {
        uint64_t next = 0;
        std::vector<uint64_t> due;
        // now steps by 1 ms, so each firing is seen at exactly its due time.
        for (uint64_t now = 5000; now < 10000; now++)
            if (cron_check_period_ex(now, "1000", &next)) due.push_back(now);
        ASSERT_FALSE(due.empty());
        EXPECT_LT(due[0], 6000u);  // first phase below one period
        for (size_t i = 1; i < due.size(); i++) EXPECT_EQ(due[i] - due[i - 1], 1000u);
        EXPECT_GE(due.size(), 5u);
    }
    struct Step {
        uint64_t now;
        bool due;
        uint64_t next;
    } steps[] = {
        {10000, true, 11000},                       // reached
        {10500, false, 11000}, {8000, true, 9000},  // next a whole period ahead: the clock went back
        {8999, false, 9000},   {9000, true, 10000},
    };
    // next is preset to 10000, so the first call arrives exactly when the period is due.
    uint64_t next = 10000;
    for (const Step &s : steps) {
        EXPECT_EQ(cron_check_period_ex(s.now, "1000", &next), s.due) << s.now;
        EXPECT_EQ(next, s.next) << s.now;
    }
    // In seconds mode "2" means 2000 ms, so a call at 7000 fires and arms 9000.
    cron_param_period_in_seconds = 1;
    next = 7000;
    EXPECT_TRUE(cron_check_period_ex(7000, "2", &next));
    EXPECT_EQ(next, 9000u);
}

}  // namespace
