// trends: records every change of the core variables in its variable file and answers history
// queries; a cleaner thread keeps the trend directory within its space limits.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/err.h"
#include "base/file.h"
#include "base/mtx.h"
#include "drv/cron.h"
#include "rpc/corc.h"
#include "rpc/service.h"
#include "trends.h"

namespace {

const char *vars_file = nullptr;
bool log_core = true;

void config(cfg_t *cfg) {
    char def[256];
    snprintf(def, sizeof def, "../../data/vars/%s.json", service_default_param_title);
    vars_file = cfg_path(cfg, "vars_file", def);
    trend_param_dir = cfg_path(cfg, "trends_dir", "../../data/trends");
    trend_param_max_rows = cfg_int(cfg, "max_rows", 3000);
    trend_param_max_answer_rows = cfg_int(cfg, "max_answer_rows", 100000);
    trend_param_max_answer_vars = cfg_int(cfg, "max_answer_vars", 1000);
    trend_param_flush_period = cfg_int(cfg, "flush_period", 1000);
    trend_param_max_buffered_rows = cfg_int(cfg, "max_buffered_rows", 1000000);
    cfg_line(cfg, "");
    trend_param_min_free_space = cfg_int_in(cfg, "min_free_space", 1000, 0, INT64_MAX);
    trend_param_max_trends_size = cfg_int_in(cfg, "max_trends_size", 0, 0, INT64_MAX);
    trend_param_cleanup_period = cfg_str_valid(cfg, "cleanup_period", "0 4 * * *", cron_text_valid,
                                               "not a cron schedule of 5 or 6 fields nor a period in seconds");
    trend_param_cleanup_buffer_size = cfg_int_in(cfg, "cleanup_buffer_size", 1048576, 1, INT64_MAX);
}

void conflog(cfg_t *cfg) {
    // Every key is read whatever the logger: a key left unread drops out of both files.
    bool on = service_param_logger_enabled != 0;
    log_core = cfg_flag(cfg, "log_core", 1) && on;
    trend_param_log_cln = cfg_flag(cfg, "log_cln", 1) && on;
    trend_param_log_push = cfg_flag(cfg, "log_push", 0) && on;
    trend_param_log_write = cfg_flag(cfg, "log_write", 1);
}

void init(void) {
    service_t *core = service_get("core");
    if (!core || !core->rpc) {
        fprintf(stderr, "trends: the service \"core\" is missing in services.json\n");
        exit(1);
    }
    if (log_core) corc_on_log = [](const char *line) { logger(service_logger, "CORE %s", line); };
    corc_on_before_unload = trend_before_unload;
    corc_on_unload_var = trend_unload_var;
    corc_on_upload_var = trend_upload_var;
    corc_on_after_upload = trend_after_upload;
    corc_on_update = [](int32_t row, uint64_t time, double value, int32_t error, const json_tok_t *) {
        if (corc_initial) trend_push_replayed(row, time, value, error);
        else
            trend_push_var_change(row, time, value, error);
    };
    corc_on_history_lost = trend_history_lost;
    corc_param_replay = 1;
    corc_param_vars_file = vars_file;
    corc_param_var_size = sizeof(trend_var_t);
    corc_param_no_initial = 0;
    corc_param_connection = core->rpc;
    corc_init();
    // A file-size limit must fail the write (and be cut back), not kill the daemon.
    signal(SIGXFSZ, SIG_IGN);
    // Room for the trend files kept open between passes (the event loop uses epoll, any number).
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (file_mkpath(trend_param_dir, 0750) != 0) service_log_app(0, "cannot create %s", trend_param_dir);
    mtx_init();
    trend_clean_start(service_param_poll_interval * 1000);
    trend_query_init();
    trend_write_init();
    service_api("read", trend_api_read, nullptr, nullptr, "result");
    service_api("write", trend_api_write, nullptr, nullptr, "result");
    service_api("log", trend_api_log, nullptr, "time1,time2,vars", "result");
    service_api("slice", trend_api_slice, nullptr, "time,vars", "result");
}

void free_all(void) {
    trend_query_free();
    trend_clean_stop();
    corc_free();
    trend_write_free();  // after corc_free: its unload hooks leave "UPLOAD" taken
    mtx_free();
}

}  // namespace

int main() {
    ERRREG(TREND_ERROR_ON_INTERVAL);
    ERRREG(TREND_ERROR_VAR_NOT_FOUND);
    ERRREG(TREND_ERROR_ROLLBACK);
    ERRREG(TREND_ERROR_HISTORY_LOST);
    ERRREG(TREND_ERROR_NOT_STORED);
    ERRREG(TREND_ERROR_NOT_READ);
    service_default_param_title = "trends";
    service_default_param_unix_socket = "trends.us";
    service_default_param_tcp_port = 11301;
    service_default_param_logger_multithread = 1;  // the cleaner thread logs too
    // Before the configuration is read: its check of "cleanup_period" reads a period as seconds.
    cron_param_period_in_seconds = 1;
    service_on_config = config;
    service_on_conflog = conflog;
    service_on_init = init;
    service_on_poll = trend_write_out;
    service_on_free = free_all;
    service_on_shrink = [] { return corc_shrink() + trend_query_shrink(); };
    return service_main();
}
