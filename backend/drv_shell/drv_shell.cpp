/*
 * Holds the driver's shared request cache and unload flag, its init, free and pre-unload hooks,
 * and a log helper that prints a text quoted, cut to the logger's line length whenever that length
 * is positive.
 */
#include "drv_shell.h"

#include <cstring>

#include "base/cmdexec.h"
#include "base/err.h"
#include "rpc/service.h"

rcache_t shell_cache = nullptr;
bool shell_unloading = false;

namespace {

void init_errors(void) { ERRREG(DRV_SHELL_ERROR); }

void log_truncated(const char *command) { shell_log_text("cmd output cut at 1 MiB: ", command, -1); }

}  // namespace

shell_var_t *shell_var(int index) { return static_cast<shell_var_t *>(drv_vars_data) + index; }

void shell_log_text(const char *prefix, const char *text, int length) {
    if (!text) text = "";
    if (length < 0) length = int(strlen(text));
    int max = service_param_logger_maxline;
    if (max > 0 && length > max) length = max;
    drv_log_app(0, "%s\"%.*s\"", prefix, length, text);
}

void shell_init(void) {
    init_errors();
    cmdexec_on_truncated = log_truncated;
    rcache_init(&shell_cache);
    cmdexec_init();
}

void shell_before_unload(void) {
    // Raised around both resets: any completions they trigger see it and publish nothing for a
    // table that is being dropped.
    shell_unloading = true;
    cmdexec_reset();
    rcache_reset(&shell_cache);
    shell_unloading = false;
}

void shell_free(void) {
    cmdexec_free();
    rcache_free(&shell_cache);
}
