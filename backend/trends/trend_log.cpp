// The program's own log channels; the cleaner writes from its thread (the process log takes its
// own mutex in this program).
#include <cstdarg>
#include <cstdio>

#include "rpc/service.h"
#include "trends.h"

bool trend_param_log_push = false;
bool trend_param_log_write = true;
bool trend_param_log_cln = true;

namespace {

void vlog(const char *prefix, const char *fmt, va_list ap) {
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    if (!*text) logger(service_logger, "%s", "");
    else
        logger(service_logger, "%s | %s", prefix, text);
}

}  // namespace

void trend_log_cln(const char *fmt, ...) {
    if (!trend_param_log_cln) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(" CLN", fmt, ap);
    va_end(ap);
}

void trend_log_push(const char *fmt, ...) {
    if (!trend_param_log_push) return;
    va_list ap;
    va_start(ap, fmt);
    vlog("PUSH", fmt, ap);
    va_end(ap);
}
