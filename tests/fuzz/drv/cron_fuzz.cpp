// Schedules from configuration files: any text must parse or give a reason, and for a parsed
// expression the next instant must lie after the start and match every field.
#include <cstdio>
#include <ctime>
#include <string>

#include "drv/cron.h"
#include "fuzz_check.h"

namespace {

bool matches(const cron_expr_t &e, int64_t t) {
    time_t s = time_t(t);
    struct tm tm;
    gmtime_r(&s, &tm);
    return (e.seconds >> tm.tm_sec & 1) && (e.minutes >> tm.tm_min & 1) && (e.hours >> tm.tm_hour & 1) &&
           (e.months >> tm.tm_mon & 1) && (e.days_of_month >> tm.tm_mday & 1) && (e.days_of_week >> tm.tm_wday & 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 512) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    cron_expr_t e;
    const char *error = nullptr;
    if (cron_parse_expr(text.c_str(), &e, &error) == 0) {
        for (int64_t start : {int64_t(0), int64_t(1709210096), int64_t(4102444799)}) {
            int64_t next = cron_next(&e, start);
            CHECK(next == -1 || (next > start && matches(e, next)));
        }
    } else {
        CHECK(error && *error);
    }
    uint64_t next = 1709210096000;
    cron_check_period_ex(1709210097000, text.c_str(), &next);
    return 0;
}
