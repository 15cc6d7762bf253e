// Holds the `time_` prefix (named times.cpp to match times.h): clocks and the stored
// clock and zone corrections.
#include "base/times.h"

#include "base/file.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

std::atomic<int64_t> time_correction[2];
const char *time_param_correction_file = "./time_correction.dat";

namespace {
// What the file looked like when last read. A rewrite within one second keeps the
// whole-second time, so the full-precision time, size and inode are compared.
struct FileSig {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint64_t ino = 0;
    bool operator==(const FileSig &) const = default;
};

std::mutex time_correction_lock;  // serialises reading and writing the file
FileSig time_last_correction_modified;
// A sentinel, not 0: a process started in the epoch's first second must still read the file.
std::atomic<int64_t> time_last_check_correction{INT64_MIN};
std::atomic<int64_t> time_uptime_origin{INT64_MIN};
std::atomic<int64_t> time_correction_origin{0};
thread_local struct tm local_tm;
int64_t time_startval;

const int64_t ZONE_LIMIT = 86400;

FileSig correction_sig(void) {
    struct stat st;
    if (stat(time_param_correction_file, &st) != 0) return {};
    return {int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, int64_t(st.st_size), uint64_t(st.st_ino)};
}

// A zone correction beyond a day is taken as none.
void publish(int64_t clock_ms, int64_t zone_s) {
    time_correction[TIME_CORR_CLOCK].store(clock_ms);
    time_correction[TIME_CORR_ZONE].store(zone_s < -ZONE_LIMIT || zone_s > ZONE_LIMIT ? 0 : zone_s);
}

// Caller holds time_correction_lock. The file is read into a local buffer first so
// other threads never see a half-read or uncleared correction.
void reload_locked(bool force) {
    FileSig sig = correction_sig();
    if (!force && sig == time_last_correction_modified) return;
    time_last_correction_modified = sig;
    int64_t v[2] = {0, 0};  // a missing or short file leaves the rest zero
    if (sig.size > 0 && file_read_block(time_param_correction_file, 0, v, int64_t(sizeof v)) < 0) v[0] = v[1] = 0;
    publish(v[TIME_CORR_CLOCK], v[TIME_CORR_ZONE]);
}

// The due check keys on the real-time second the caller already read, so a corrected
// clock costs one clock read; any change of second (a clock step too) makes it due.
void check_at(int64_t second) {
    if (time_last_check_correction.load(std::memory_order_relaxed) == second) return;
    if (time_last_check_correction.exchange(second) == second) return;  // another thread has it
    std::lock_guard<std::mutex> g(time_correction_lock);
    reload_locked(false);
}

// Caller holds time_correction_lock.
int store_locked(int64_t clock_ms, int64_t zone_s) {
    publish(clock_ms, zone_s);
    int64_t v[2] = {clock_ms, zone_s};  // host byte order, as the readers expect
    int64_t rc = file_solid_write(time_param_correction_file, v, int64_t(sizeof v));
    time_last_correction_modified = correction_sig();  // our own write needs no re-read
    return rc < 0 ? int(rc) : 0;
}

int64_t clock_of(clockid_t id, int64_t div) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * (1000000000 / div) + ts.tv_nsec / div;
}
}  // namespace

int64_t time_clock(void) { return clock_of(CLOCK_MONOTONIC_RAW, 1000000); }

int64_t time_uptime(void) {
    int64_t now = time_clock();
    int64_t origin = INT64_MIN;
    time_uptime_origin.compare_exchange_strong(origin, now);
    return origin == INT64_MIN ? 0 : now - origin;
}

int64_t time_real(void) { return clock_of(CLOCK_REALTIME, 1000); }

void time_global_check(void) { check_at(time_real() / 1000000); }

int64_t time_us(void) {
    int64_t us = time_real();
    check_at(us / 1000000);
    return us + time_correction[TIME_CORR_CLOCK].load(std::memory_order_relaxed) * 1000;
}

int64_t time_ms(void) { return time_us() / 1000; }
int64_t time_stamp(void) { return time_us() / 1000000; }
int64_t time_s(void) { return time_stamp(); }
int64_t time_ms_real(void) { return time_real() / 1000; }

static int64_t zone_correction(void) {
    time_global_check();
    return time_correction[TIME_CORR_ZONE].load(std::memory_order_relaxed);
}

struct tm *time_local(int64_t seconds) {
    if (seconds == 0) seconds = time_s();
    time_t t = time_t(seconds + zone_correction());
    if (!localtime_r(&t, &local_tm)) local_tm = {};
    return &local_tm;
}

void time_time(int64_t seconds, time_date_t *date) {
    if (!date) return;
    const struct tm *tm = time_local(seconds);
    date->year = uint16_t(tm->tm_year + 1900);
    date->month = uint8_t(tm->tm_mon + 1);
    date->day = uint8_t(tm->tm_mday);
    date->weekday = uint8_t(tm->tm_wday == 0 ? 7 : tm->tm_wday);
    date->yday = uint16_t(tm->tm_yday);
    date->hour = uint8_t(tm->tm_hour);
    date->minute = uint8_t(tm->tm_min);
    date->second = uint8_t(tm->tm_sec);
    date->zone = int32_t(tm->tm_gmtoff + zone_correction());
}

int32_t time_get_system_zone(void) {
    time_t now = time(nullptr);
    struct tm tm;
    return localtime_r(&now, &tm) ? int32_t(tm.tm_gmtoff) : 0;
}

int32_t time_zone_offset(void) { return int32_t(time_get_system_zone() + zone_correction()); }

// Replaces the milliseconds directive ("%f" when present, else "%F") in the format;
// "%%" stays a literal percent. False when the result does not fit.
static bool expand_ms(const char *format, unsigned ms, char *out, size_t size) {
    bool plain = false;
    for (const char *p = format; *p; p++)
        if (*p == '%' && p[1]) {
            if (p[1] == 'f') plain = true;
            p++;
        }
    char digits[8];
    snprintf(digits, sizeof digits, plain ? "%u" : "%03u", ms);
    char directive = plain ? 'f' : 'F';
    size_t w = 0;
    for (const char *p = format; *p; p++) {
        const char *piece = p;
        size_t n = 1;
        if (*p == '%' && p[1] == directive) {
            piece = digits;
            n = strlen(digits);
            p++;
        } else if (*p == '%' && p[1]) {
            n = 2;
            p++;
        }
        if (w + n >= size) return false;
        memcpy(out + w, piece, n);
        w += n;
    }
    out[w] = 0;
    return true;
}

char *time_to_str(char *buf, size_t size, int64_t t, const char *format) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    if (!format) format = "%b %d %H:%M:%S.%F";
    if (t == 0) t = time_ms();
    int64_t seconds = t;
    unsigned ms = 0;
    if (t > 4294967296LL) {
        seconds = t / 1000;
        ms = unsigned(t % 1000);
    }
    char fmt[256], out[512];
    if (!expand_ms(format, ms, fmt, sizeof fmt)) return buf;
    // strftime leaves its buffer undefined when the text does not fit, so format into
    // a roomy local buffer and truncate the copy.
    size_t n = strftime(out, sizeof out, fmt, time_local(seconds));
    if (n >= size) n = size - 1;
    memcpy(buf, out, n);
    buf[n] = 0;
    return buf;
}

// Reads "Z", "+hh", "+hhmm" or "+hh:mm" into seconds east of UTC; 0 for anything else.
static int64_t parse_offset(const char *p) {
    if (!p || (*p != '+' && *p != '-')) return 0;
    int sign = *p++ == '-' ? -1 : 1;
    int v[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        if (i == 1 && *p == ':') p++;
        if (!isdigit(static_cast<unsigned char>(p[0])) || !isdigit(static_cast<unsigned char>(p[1]))) break;
        v[i] = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
    }
    return sign * (int64_t(v[0]) * 3600 + int64_t(v[1]) * 60);
}

int64_t time_from_iso8601(const char *text) {
    if (!text) return 0;
    struct tm tm = {};
    const char *p = strptime(text, "%Y-%m-%d", &tm);
    if (!p) return 0;
    // A text cut short keeps the fields read so far.
    p = strptime(p, "T%H:%M:%S", &tm);
    if (p && *p == '.')
        for (p++; isdigit(static_cast<unsigned char>(*p));) p++;
    // timegm counts the fields as UTC whatever the process's zone; an offset in the
    // text says how far the written time is ahead of UTC.
    return int64_t(timegm(&tm)) - parse_offset(p);
}

int64_t time_correction_start(void) {
    int64_t now = time_ms();
    time_correction_origin.store(now);
    return now;
}

int64_t time_correction_complete(int64_t reference_ms) {
    int64_t origin = time_correction_origin.load();
    int64_t half = (time_ms() - origin) / 2;
    int64_t delta = reference_ms - (origin + half);
    if (llabs(delta) <= half) return 0;
    time_correct(delta);
    return delta;
}

int time_correct(int64_t ms) {
    std::lock_guard<std::mutex> g(time_correction_lock);
    return store_locked(time_correction[TIME_CORR_CLOCK].load() + ms, time_correction[TIME_CORR_ZONE].load());
}

int time_set_zone(int32_t zone) {
    std::lock_guard<std::mutex> g(time_correction_lock);
    reload_locked(true);
    return store_locked(time_correction[TIME_CORR_CLOCK].load(), int64_t(zone) - time_get_system_zone());
}

void time_start(void) {
    printf("================== timer start ===================\n");
    time_startval = time_us();
}

double time_end(void) {
    double ms = double(time_us() - time_startval) / 1000.0;
    printf("================== %.3f ms ===================\n", ms);
    return ms;
}
