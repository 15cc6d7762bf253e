// Holds the `time_` prefix (named times.h so it does not shadow the C library's <time.h>).
// Clocks of the system: time_clock is monotonic milliseconds for intervals and
// time-outs; time_us/time_ms/time_s are the real-time clock plus the clock correction
// kept in "time_correction.dat", re-read when that file changes (looked at no more than
// once a second); local-time renderings add the file's zone correction.
// Thread use: every clock may be called from any thread. time_local returns a
// per-thread struct tm that the next call on that thread overwrites.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

struct time_date_t {
    uint16_t year;    // four digits
    uint8_t month;    // 1..12
    uint8_t day;      // 1..31
    uint8_t weekday;  // Monday 1 .. Sunday 7
    uint16_t yday;    // 0 for 1 January
    uint8_t hour, minute, second;
    int32_t zone;  // seconds east of UTC, zone correction included
};

// The corrections as last read: [TIME_CORR_CLOCK] milliseconds added to the real-time
// clock, [TIME_CORR_ZONE] seconds added to the system's zone offset. Published whole
// by the reader; each element is read on its own.
enum { TIME_CORR_CLOCK = 0, TIME_CORR_ZONE = 1 };
extern std::atomic<int64_t> time_correction[2];

// Path of the correction file; default "./time_correction.dat".
extern const char *time_param_correction_file;

int64_t time_clock(void);      // monotonic milliseconds
int64_t time_uptime(void);     // milliseconds since the first call
int64_t time_real(void);       // uncorrected microseconds since the epoch
void time_global_check(void);  // re-reads the correction file when due
int64_t time_us(void);
int64_t time_ms(void);
int64_t time_stamp(void);    // corrected seconds
int64_t time_s(void);        // corrected seconds
int64_t time_ms_real(void);  // uncorrected milliseconds

struct tm *time_local(int64_t seconds);  // 0 = now; zone correction applied
void time_time(int64_t seconds, time_date_t *date);
int32_t time_zone_offset(void);      // system zone + zone correction, seconds
int32_t time_get_system_zone(void);  // system zone, seconds

// Formats local time into buf, truncated to size. A time up to 4294967296 counts as
// seconds, a larger one as milliseconds; 0 is now. "%F" stands for the milliseconds
// as three digits, or "%f" for them without padding when the format holds "%f".
// A none format is "%b %d %H:%M:%S.%F". Returns buf.
char *time_to_str(char *buf, size_t size, int64_t t, const char *format);
// "YYYY-MM-DDThh:mm:ss[.frac][Z|±hh[:]mm]" to epoch seconds; 0 for none or no date.
int64_t time_from_iso8601(const char *text);

// Clock correction from a reference time taken during an exchange that began with
// time_correction_start; the reference belongs to the exchange's middle.
int64_t time_correction_start(void);
int64_t time_correction_complete(int64_t reference_ms);  // the correction applied, or 0
// The writers publish the new correction at once and store it in the correction
// file: 0, or the negative file_solid_write code.
int time_correct(int64_t ms);
int time_set_zone(int32_t zone);

// Stopwatch on time_us, printed to standard output.
void time_start(void);
double time_end(void);
