// Cron dialect parser, next-instant search and the period/cron schedule test.
#include "drv/cron.h"

#include "base/times.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>
#include <strings.h>

int cron_param_period_in_seconds = 0;

namespace {

const size_t MAX_TEXT = 256;  // texts this long or longer do not split
const int MAX_YEARS = 4;      // the search gives up beyond this many years ahead

// Pieces of text between delimiters; empty pieces are skipped, white space inside a
// piece is dropped. Pieces are written NUL-separated into `buf` (at least the text's
// length plus one); returns the piece count, -1 for a text too long to split.
int split(std::string_view text, char delim, char *buf, std::string_view *out, int max_out) {
    if (text.size() >= MAX_TEXT) return -1;
    int n = 0;
    char *start = buf, *w = buf;
    auto close = [&] {
        if (w == start) return;
        if (n < max_out) out[n] = std::string_view(start, size_t(w - start));
        n++;
        *w++ = '\0';
        start = w;
    };
    for (char ch : text) {
        if (ch == delim) close();
        else if (!isspace(static_cast<unsigned char>(ch)))
            *w++ = ch;
    }
    close();
    return n;
}

bool parse_uint(std::string_view s, unsigned *out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + unsigned(ch - '0');
        if (v > INT_MAX) return false;
    }
    *out = unsigned(v);
    return true;
}

// An item without a step: "*", a number or "a-b". Bounds are [min, max).
const char *get_range(std::string_view field, unsigned min, unsigned max, unsigned range[2]) {
    if (field == "*") {
        range[0] = min;
        range[1] = max - 1;
    } else if (field.find('-') == std::string_view::npos) {
        if (!parse_uint(field, &range[0])) return "Unsigned integer parse error 1";
        range[1] = range[0];
    } else {
        char buf[MAX_TEXT];
        std::string_view parts[2];
        if (split(field, '-', buf, parts, 2) != 2) return "Specified range requires two fields";
        if (!parse_uint(parts[0], &range[0])) return "Unsigned integer parse error 2";
        if (!parse_uint(parts[1], &range[1])) return "Unsigned integer parse error 3";
    }
    if (range[0] >= max || range[1] >= max) return "Specified range exceeds maximum";
    if (range[0] < min || range[1] < min) return "Specified range is less than minimum";
    if (range[0] > range[1]) return "Specified range start exceeds range end";
    return nullptr;
}

// A comma list of items into a bit set (bit n = value n), bounds [min, max).
const char *set_number_hits(std::string_view value, uint64_t *bits, unsigned min, unsigned max) {
    char buf[MAX_TEXT];
    std::string_view items[MAX_TEXT / 2];
    int n = split(value, ',', buf, items, int(MAX_TEXT / 2));
    if (n <= 0) return "Comma split error";
    *bits = 0;
    for (int i = 0; i < n; i++) {
        unsigned range[2], step = 1;
        size_t slash = items[i].find('/');
        const char *err;
        if (slash == std::string_view::npos) {
            err = get_range(items[i], min, max, range);
        } else {
            char sbuf[MAX_TEXT];
            std::string_view parts[2];
            if (split(items[i], '/', sbuf, parts, 2) != 2) return "Incrementer must have two fields";
            err = get_range(parts[0], min, max, range);
            if (err) return err;
            // a single start runs to the top of the field: 5/15 is 5,20,35,50
            if (parts[0].find('-') == std::string_view::npos) range[1] = max - 1;
            if (!parse_uint(parts[1], &step)) return "Unsigned integer parse error 4";
            if (step == 0) return "Incrementer may not be zero";
        }
        if (err) return err;
        for (unsigned v = range[0]; v <= range[1]; v += step) *bits |= uint64_t(1) << v;
    }
    return nullptr;
}

// Upper-cases the field and puts numbers in place of three-letter names.
void replace_names(std::string_view field, const char *const *names, int count, int first, char *out) {
    char *w = out;
    for (size_t i = 0; i < field.size();) {
        int hit = -1;
        if (i + 3 <= field.size())
            for (int k = 0; k < count && hit < 0; k++)
                if (strncasecmp(field.data() + i, names[k], 3) == 0) hit = k;
        if (hit < 0) {
            *w++ = char(toupper(static_cast<unsigned char>(field[i])));
            i++;
        } else {
            w += sprintf(w, "%d", first + hit);
            i += 3;
        }
    }
    *w = '\0';
}

const char *const MONTH_NAMES[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char *const DAY_NAMES[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Lowest set bit at or above `from` below `limit`, -1 when none.
int next_bit(uint64_t bits, int from, int limit) {
    if (from >= limit) return -1;
    uint64_t rest = (bits >> from) & ((uint64_t(1) << (limit - from)) - 1);
    return rest ? from + std::countr_zero(rest) : -1;
}

bool normalize(struct tm *c) {
    errno = 0;
    time_t t = timegm(c);
    return !(t == time_t(-1) && errno != 0);
}

bool is_set(uint64_t bits, int n) { return (bits >> n) & 1; }

// Moves *c to the first matching instant at or after it, field by field from the top:
// a field that does not match takes its next allowed value (or carries into the field
// above) and the fields below start again at their minimum.
bool search(const cron_expr_t *e, struct tm *c, int start_year) {
    for (;;) {
        if (c->tm_year - start_year > MAX_YEARS) return false;
        if (!is_set(e->months, c->tm_mon)) {
            int m = next_bit(e->months, c->tm_mon + 1, 12);
            if (m < 0) {
                c->tm_year++;
                m = next_bit(e->months, 0, 12);
            }
            c->tm_mon = m;
            c->tm_mday = 1;
            c->tm_hour = c->tm_min = c->tm_sec = 0;
        } else if (!is_set(e->days_of_month, c->tm_mday) || !is_set(e->days_of_week, c->tm_wday)) {
            c->tm_mday++;
            c->tm_hour = c->tm_min = c->tm_sec = 0;
        } else if (!is_set(e->hours, c->tm_hour)) {
            int h = next_bit(e->hours, c->tm_hour, 24);
            if (h < 0) c->tm_mday++;
            c->tm_hour = h < 0 ? 0 : h;
            c->tm_min = c->tm_sec = 0;
        } else if (!is_set(e->minutes, c->tm_min)) {
            int m = next_bit(e->minutes, c->tm_min, 60);
            if (m < 0) c->tm_hour++;
            c->tm_min = m < 0 ? 0 : m;
            c->tm_sec = 0;
        } else if (!is_set(e->seconds, c->tm_sec)) {
            int s = next_bit(e->seconds, c->tm_sec, 60);
            if (s < 0) c->tm_min++;
            c->tm_sec = s < 0 ? 0 : s;
        } else {
            return true;
        }
        if (!normalize(c)) return false;
    }
}

uint64_t random_below(uint64_t n) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen() % n;
}

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A schedule's cron text parsed; five fields (four blanks) get a seconds field of 0.
bool parse_text(const char *text, cron_expr_t *expr) {
    char buf[MAX_TEXT + 3];
    int blanks = 0;
    for (const char *p = text; *p; p++) blanks += *p == ' ';
    if (blanks == 4) {
        if (strlen(text) + 3 > sizeof buf) return false;
        snprintf(buf, sizeof buf, "0 %s", text);
        text = buf;
    }
    return cron_parse_expr(text, expr, nullptr) == 0;
}

bool check_cron(uint64_t now, const char *text, uint64_t *next) {
    int64_t local = int64_t(time_zone_offset()) + int64_t(now / 1000);
    // Before the armed instant the next match can only be that instant (or an earlier one when
    // the clock went back): not due either way, and the text need not be parsed again. Drivers
    // ask this for every cron variable at every pass.
    if (*next && local * 1000 < int64_t(*next)) return false;
    cron_expr_t expr;
    if (!parse_text(text, &expr)) return false;
    int64_t at = cron_next(&expr, local);
    if (at <= 0) return false;
    uint64_t candidate = uint64_t(at) * 1000;
    // equal: already armed for this instant; below: the wall clock went back, so wait
    // until it reaches the stored time again
    if (candidate <= *next) return false;
    uint64_t previous = *next;
    *next = candidate;
    return previous != 0;  // the first evaluation only arms the schedule
}

bool check_interval(uint64_t now, const char *text, uint64_t *next) {
    uint64_t period = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
        if (period > (UINT64_MAX - 9) / 10) return false;  // no sensible period
        period = period * 10 + uint64_t(*p - '0');
    }
    if (cron_param_period_in_seconds) {
        if (period > UINT64_MAX / 1000) return false;
        period *= 1000;
    }
    if (period == 0) return false;
    if (*next == 0) *next = now + random_below(period);
    // a next time a whole period or more ahead means the clock went back
    if (now < *next && *next < add_sat(now, period)) return false;
    *next = add_sat(now, period);
    return true;
}

}  // namespace

int cron_parse_expr(const char *expression, cron_expr_t *target, const char **error) {
    const char *err = nullptr;
    char buf[MAX_TEXT], field[MAX_TEXT];
    std::string_view f[6];
    uint64_t bits[6] = {};
    if (!expression) err = "Invalid NULL expression";
    else if (!target)
        err = "Invalid NULL target";
    else if (split(expression, ' ', buf, f, 6) != 6)
        err = "Invalid number of fields, expression must consist of 6 fields";
    else if ((err = set_number_hits(f[0], &bits[0], 0, 60)) || (err = set_number_hits(f[1], &bits[1], 0, 60)) ||
             (err = set_number_hits(f[2], &bits[2], 0, 24)) ||
             (err = set_number_hits(f[3] == "?" ? "*" : f[3], &bits[3], 1, 32)))
        ;
    else {
        replace_names(f[4], MONTH_NAMES, 12, 1, field);
        if (!(err = set_number_hits(field, &bits[4], 1, 13))) {
            replace_names(f[5] == "?" ? "*" : f[5], DAY_NAMES, 7, 0, field);
            err = set_number_hits(field, &bits[5], 0, 8);
        }
    }
    if (err) {
        if (error) *error = err;
        return -1;
    }
    target->seconds = bits[0];
    target->minutes = bits[1];
    target->hours = uint32_t(bits[2]);
    target->days_of_month = uint32_t(bits[3]);
    target->months = uint16_t(bits[4] >> 1);  // January is month 0 of struct tm
    // 7 is Sunday as well as 0
    target->days_of_week = uint8_t((bits[5] | (bits[5] >> 7)) & 0x7F);
    if (error) *error = nullptr;
    return 0;
}

int64_t cron_next(const cron_expr_t *expr, int64_t date) {
    if (!expr) return -1;
    time_t t = time_t(date);
    struct tm c;
    if (!gmtime_r(&t, &c) || c.tm_year > INT_MAX - 1900 - 2 * MAX_YEARS) return -1;
    int start_year = c.tm_year;
    // strictly after: the search starts one second later
    c.tm_sec++;
    if (!normalize(&c) || !search(expr, &c, start_year)) return -1;
    return int64_t(timegm(&c));
}

bool cron_check_period_ex(uint64_t now, const char *text, uint64_t *next) {
    if (!text || !*text || !next) return false;
    if (now == 0) now = uint64_t(time_ms());
    return strchr(text, ' ') ? check_cron(now, text, next) : check_interval(now, text, next);
}

bool cron_check_period(const char *text, uint64_t *next) { return cron_check_period_ex(0, text, next); }

bool cron_text_valid(const char *text) {
    if (!text || !*text) return true;
    cron_expr_t expr;
    if (strchr(text, ' ')) return parse_text(text, &expr);
    if (strspn(text, "0123456789") != strlen(text)) return false;
    errno = 0;
    uint64_t period = strtoull(text, nullptr, 10);
    return errno != ERANGE && (!cron_param_period_in_seconds || period <= UINT64_MAX / 1000);
}
