// Schedules by plain period or by cron expression with a seconds field, as used by the
// drivers' polling and the trend recorder's periodic tasks. The caller keeps one 64-bit
// "next" per schedule (0 at first); nothing here allocates or holds state between calls
// beyond the random generator for first phases. Error texts are static.
#pragma once

#include <cstdint>

// Bit n set = value n allowed. Months count from 0 (January) and days of week from
// 0 (Sunday), as in struct tm; days of month use bits 1-31.
struct cron_expr_t {
    uint64_t seconds;
    uint64_t minutes;
    uint32_t hours;        // 24 bits used
    uint8_t days_of_week;  // 7 bits used
    uint32_t days_of_month;
    uint16_t months;  // 12 bits used
};

// A plain period text counts seconds when set, else milliseconds; default 0.
extern int cron_param_period_in_seconds;

// Six blank-separated fields: second minute hour day-of-month month day-of-week.
// Returns 0, or -1 with *error (when error is given) set to the reason; on failure
// the record must not be used.
int cron_parse_expr(const char *expression, cron_expr_t *target, const char **error);

// First matching instant strictly after `date` (seconds, no time zone: callers shift
// into local time themselves), or -1 when none lies within four years.
int64_t cron_next(const cron_expr_t *expr, int64_t date);

// True when the schedule in `text` (a cron expression, five fields meaning seconds 0,
// or a period) fell due; updates *next. cron_check_period uses the corrected wall
// clock; cron_check_period_ex takes now in milliseconds (0 = the corrected wall clock).
bool cron_check_period(const char *text, uint64_t *next);
bool cron_check_period_ex(uint64_t now, const char *text, uint64_t *next);
// True when cron_check_period reads text as a schedule: empty (never due), a cron expression
// that parses, or a period of decimal digits (0 never due). Any other text is never due there,
// so a typo in a setting would turn its schedule off without a word.
bool cron_text_valid(const char *text);
