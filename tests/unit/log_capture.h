// Lines caught from a layer's log hook, for the tests that check what was logged.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

inline std::vector<std::string> log_lines;

inline void capture_log_v(const char *format, va_list ap) {
    char line[512];
    vsnprintf(line, sizeof line, format, ap);
    log_lines.push_back(line);
}

__attribute__((format(printf, 1, 2))) inline void capture_log(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    capture_log_v(format, ap);
    va_end(ap);
}

// True when a whole line was logged.
inline bool logged(const std::string &line) {
    return std::find(log_lines.begin(), log_lines.end(), line) != log_lines.end();
}
