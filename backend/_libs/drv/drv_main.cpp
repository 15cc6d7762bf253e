// Driver lifecycle: drv_main runs the service runtime with the framework's configuration,
// logging, init, poll, exit, stop and free steps around the program's hooks.
#include "drv/drv.h"
#include "drv/drv_internal.h"

#include "base/err.h"
#include "base/file.h"
#include "base/times.h"
#include "drv/drv_values.h"
#include "rpc/service.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// drv_main copies this title, the socket and the port into the service defaults, and
// cb_service_config also builds the default vars path from this title.
const char *drv_default_param_title = "drv_name";
const char *drv_default_param_unix_socket = "drv_name.us";
int drv_default_param_tcp_port = 11200;
const char *drv_default_param_vars_file = nullptr;
// Unless this is set, the values keys are never read, save_values stays false and
// persistence_configured answers false, so no values file is opened.
const char *drv_param_values_file = nullptr;
// When nonzero, each running poll calls drv_check_vars_file and sends at once whatever a reload
// queued.
int drv_default_param_check_file = 1;
// Set to 1 by cb_service_start and back to 0 as the last step of cb_service_stop; while it is 0, a
// poll only refreshes drv_clk.
int drv_running = 0;
uint8_t drv_param_log_app = 0;
uint8_t drv_param_log_api = 0;

// Each program hook is optional and is called only when it is not null.
void (*drv_on_config)(cfg_t *) = nullptr;
void (*drv_on_conflog)(cfg_t *) = nullptr;
void (*drv_on_init)(void) = nullptr;
void (*drv_on_ready)(void) = nullptr;
void (*drv_on_loop)(void) = nullptr;
void (*drv_on_stop)(void) = nullptr;
void (*drv_on_exit)(void) = nullptr;
void (*drv_on_free)(void) = nullptr;
uint64_t (*drv_on_shrink)(void) = nullptr;

namespace {

constexpr const char *HISTORY_FILE = "buffer.json";

logger_t *drv_logger = nullptr;
bool log_drv_on = false;
bool log_var_on = false;

// Configuration; the texts belong to the runtime's configuration.
bool save_values = false;
const char *values_file = nullptr;
// Counted in time_clock units; 0 turns off both the periodic save and the save at stop. Example:
// with 10000, last_save 0 and drv_clk 12000, a pending save runs and sets last_save to 12000, so
// the next one waits until 22000.
int64_t values_save_interval = 10000;
bool values_enable_wal = true;
bool values_opened = false;  // a closed handle must not be closed again
char default_vars_file[256];

// Reset to 0 in cb_service_free, so a restart through drv_ex_start begins a fresh interval.
int64_t last_save = 0;

// One channel line without a connection: "<prefix> [---------] text", at most 256 bytes.
void vline(const char *prefix, const char *format, va_list ap) {
    // vsnprintf truncates longer text to 255 characters plus the NUL.
    char text[256];
    vsnprintf(text, sizeof text, format, ap);
    // An empty text is written as an empty line, without the prefix.
    if (!*text) logger(drv_logger, "%s", "");
    else
        logger(drv_logger, "%s [---------] %s", prefix, text);
}

void log_drv(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_drv(const char *format, ...) {
    // Returns before any formatting when the channel is off or there is no logger.
    if (!log_drv_on || !drv_logger) return;
    va_list ap;
    va_start(ap, format);
    vline(" DRV", format, ap);
    va_end(ap);
}

// The framework's own lines are not even formatted while the channel is off.
void set_log_hooks(void) {
    bool up = drv_logger != nullptr;
    // The values module shares this pointer, so its lines go out on the DRV channel and stop with
    // it.
    drv_on_log_drv = up && log_drv_on ? log_drv : nullptr;
    drv_values_on_log = drv_on_log_drv;
    drv_on_log_var = up && log_var_on ? drv_log_var : nullptr;
}

void cb_service_config(cfg_t *cfg) {
    if (drv_param_values_file) {
        save_values = cfg_flag(cfg, "save_values", 0);
        values_file = cfg_path(cfg, "values_file", drv_param_values_file);
        values_save_interval = cfg_int(cfg, "values_save_interval", 10000);
        values_enable_wal = cfg_flag(cfg, "values_enable_wal", 1);
        cfg_line(cfg, "");
    }
    // The default path follows the program's own title, never the configured one.
    snprintf(default_vars_file, sizeof default_vars_file, "../../data/vars/%s.json", drv_default_param_title);
    drv_param_vars_file =
        cfg_path(cfg, "vars_file", drv_default_param_vars_file ? drv_default_param_vars_file : default_vars_file);
    // Both sizes are limited to 0..UINT32_MAX before the narrowing cast, so a configured value
    // cannot wrap; buffer_size is read only when history is on.
    if (drv_param_history) drv_param_buffer_size = uint32_t(cfg_int_in(cfg, "buffer_size", 100000, 0, UINT32_MAX));
    drv_param_chunk_size = uint32_t(cfg_int_in(cfg, "chunk_size", 10000, 0, UINT32_MAX));
    if (drv_on_config) {
        cfg_line(cfg, "");
        drv_on_config(cfg);
    }
}

void cb_service_conflog(cfg_t *cfg) {
    // A channel is on only when its key and the service logger both allow it; log_drv defaults to
    // on and log_var to off.
    log_drv_on = cfg_flag(cfg, "log_drv", 1) && service_param_logger_enabled;
    log_var_on = cfg_flag(cfg, "log_var", 0) && service_param_logger_enabled;
    if (drv_on_conflog) drv_on_conflog(cfg);
}

bool persistence_configured(void) { return drv_param_values_file && save_values && values_file; }

void open_values(void) {
    if (!persistence_configured()) return;
    if (file_exists(values_file)) log_drv("values file found: %s", values_file);
    log_drv("open values file: %s", values_file);
    values_opened = true;
    // Persistence stays off for the run unless the database says it is ready.
    if (int rc = kvdb_open(&drv_values, values_file, values_enable_wal)) log_drv("error: %s", errok(rc, nullptr));
}

// The logger is taken and the hooks are set before the first log_drv call, and the program's init
// hook runs last, after the vars check, the values file and the history load.
void cb_service_init(void) {
    drv_methods_init();
    drv_update_init();
    drv_init_errors();
    drv_logger = service_logger;
    set_log_hooks();
    drv_param_log_app = service_param_log_app;
    drv_param_log_api = service_param_log_api;
    file_change_init();
    if (file_exists(drv_param_vars_file)) log_drv("vars file found: %s", drv_param_vars_file);
    else
        log_drv("error: vars file not found: %s", drv_param_vars_file ? drv_param_vars_file : "");
    open_values();
    drv_history_load(file_here(HISTORY_FILE));
    if (drv_on_init) drv_on_init();
}

void cb_service_start(void) {
    drv_running = 1;
    if (drv_on_ready) drv_on_ready();
}

void cb_service_poll(void) {
    // The clock is refreshed even before start, so drv_clk is current when drv_running turns on.
    drv_clk = time_clock();
    if (!drv_running) return;
    drv_check_subscribes();
    // The update pass runs only when changes are queued.
    if (drv_changes_count) drv_update_pass();
    drv_update_send_held();
    if (values_save_interval && drv_need_save && drv_clk - last_save >= values_save_interval) {
        last_save = drv_clk;
        drv_save_values();
    }
    // What a load queued (the start rows of every variable) goes out in this pass, not a whole
    // tick after the table was ready.
    if (drv_default_param_check_file && drv_check_vars_file() && drv_changes_count) drv_update_pass();
    if (drv_on_loop) drv_on_loop();
}

void cb_service_exit(void) {
    // Only the program's stop hook runs here; saving and unloading wait for cb_service_stop.
    if (drv_on_stop) drv_on_stop();
}

void cb_service_stop(void) {
    // Values are saved while the table is still loaded, then the vars are unloaded and the history
    // is saved, before the program's exit hook runs.
    if (values_save_interval) drv_save_values();
    unload_vars();
    drv_history_save(file_here(HISTORY_FILE));
    if (drv_on_exit) drv_on_exit();
    drv_running = 0;
}

uint64_t cb_service_shrink(void) {
    // The bytes released by each module and by the program's hook, added together.
    return drv_methods_shrink() + drv_update_shrink() + drv_changes_shrink() + (drv_on_shrink ? drv_on_shrink() : 0);
}

void cb_service_free(void) {
    // The program frees its state first, while the framework's state still exists.
    if (drv_on_free) drv_on_free();
    if (values_opened) kvdb_close(&drv_values);
    values_opened = false;
    drv_methods_free();
    drv_update_free();
    drv_changes_clear();
    // The array is freed and its capacity zeroed, so a later init starts it from nothing.
    free(drv_changes);
    drv_changes = nullptr;
    drv_changes_capacity = 0;
    drv_free_vars();
    file_change_free();
    drv_logger = nullptr;  // the runtime frees the logger next
    // With the logger gone, this clears every log hook.
    set_log_hooks();
    last_save = 0;
}

}  // namespace

// The callbacks are installed before service_main runs them, and service_main's result is
// returned.
int drv_main(void) {
    service_default_param_title = drv_default_param_title;
    service_default_param_unix_socket = drv_default_param_unix_socket;
    service_default_param_tcp_port = drv_default_param_tcp_port;
    service_default_param_inactivity_timeout = 0;  // subscribers may stay silent for hours
    service_on_init = cb_service_init;
    service_on_free = cb_service_free;
    service_on_poll = cb_service_poll;
    service_on_shrink = cb_service_shrink;
    service_on_start = cb_service_start;
    service_on_exit = cb_service_exit;
    service_on_stop = cb_service_stop;
    service_on_config = cb_service_config;
    service_on_conflog = cb_service_conflog;
    return service_main();
}

void drv_log_app(uint32_t number, const char *format, ...) {
    // Nothing is logged when app logging is off or the format is null; the text is cut to 255
    // characters and passed through "%s", so any percent signs in it stay literal.
    if (!service_param_log_app || !format) return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    service_log_app(number, "%s", text);
}

void drv_log_var(const char *format, ...) {
    // The same gate as log_drv, plus a null format.
    if (!log_var_on || !drv_logger || !format) return;
    va_list ap;
    va_start(ap, format);
    vline(" VAR", format, ap);
    va_end(ap);
}

// The drv_ex functions run the lifecycle without service_main. Start runs init then start, and
// stop runs stop then free, and polls do nothing until start has set drv_running.
void drv_ex_routine(void) { cb_service_poll(); }

void drv_ex_start(void) {
    cb_service_init();
    cb_service_start();
}

void drv_ex_stop(void) {
    cb_service_stop();
    cb_service_free();
}

// Only the pointer is stored, so the string must stay alive until cb_service_init and the vars
// loading have read it.
void drv_ex_set_param_vars_file(const char *path) { drv_param_vars_file = path; }
