// Process log: stamped lines to rotating files "<dir>/<prefix>_<Y_m_d_H_M_S>.txt", cut at maxline,
// rotated at maxsize (a file fills at most once a second: the rest of that second's lines are
// dropped and counted in the next file), at most maxfiles kept; a restart continues the newest file.
// Ownership: title, dir and filter belong to the caller and must outlive the logger; the
// logger owns prefix, path and its two line buffers. Without LOGGER_MUTEX the logger is not
// safe for concurrent calls; the mutex exists from logger_init, so the flag may be set at any time
// before a second thread starts writing.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>

enum : uint8_t {
    LOGGER_PRINT_MASK = 0x03,  // 0 no echo, 1 and 3 full line, 2 short stamp
    LOGGER_ENABLED = 0x04,
    LOGGER_WRITE = 0x08,   // write to files
    LOGGER_ECHO = 0x10,    // echo to standard output
    LOGGER_MUTEX = 0x20,   // take the own mutex around each line
    LOGGER_UNIQUE = 0x40,  // prefix "<title>_<start seconds>": every start gets its own files
    LOGGER_STARTED = 0x80,
};

struct logger_t {
    const char *title;
    const char *dir;
    const char *filter;
    char *prefix;
    uint64_t maxsize;   // bytes per file, 0 = no limit
    uint32_t maxline;   // characters before "\r\n", 0 = no cut
    uint16_t maxfiles;  // files kept, 0 = no limit
    uint8_t flags;
    int fd;
    char *path;
    uint64_t size;
    pthread_mutex_t mutex;
    void (*line_cb)(const char *line, int len);
    char *line;
    char *out;
    uint32_t bufsize;
    int64_t reopen_ms;   // time of the last failed open
    bool write_failed;   // the last line did not get into the file; reported once per run of failures
    int64_t rotate_sec;  // second of the last rotation: the current file already bears its name
    uint32_t dropped;    // lines a full file dropped within that second, noted at the head of the next
    int64_t stamp_sec;   // second whose text is cached in stamp
    char stamp[16];
};

#define LOGGER_PATH 1024  // buffers for paths in the log directory

// Wall clock in milliseconds used for stamps and file names; tests pin it.
extern int64_t (*logger_param_clock)();

logger_t *logger_init();
void logger_start(logger_t *l);
void logger(logger_t *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logger_v(logger_t *l, const char *fmt, va_list ap);
void logger_stop(logger_t *l);
void logger_free(logger_t *l);

int64_t logger_strtotime(const char *line);
char *logger_timetostr(char *buf, int64_t sec, int filename);
char *logger_get_new_file(logger_t *l, char *buf);
char *logger_get_link_file(logger_t *l, char *buf);
int64_t logger_search_last_file(logger_t *l, char *buf);  // modification time, 0 when none
int logger_get_files_count(logger_t *l);
int logger_remove_oldest_file(logger_t *l);
void logger_remove_old_files(logger_t *l);
int logger_open(logger_t *l, const char *path);
int logger_makedir(const char *dir);
