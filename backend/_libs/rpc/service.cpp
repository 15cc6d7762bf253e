// service: configuration, process log, crash detection, main loop and shutdown.
#include "rpc/service.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/file.h"
#include "base/proc.h"
#include "base/times.h"
#include "net/ns.h"
#include "net/ns_bnry.h"
#include "net/ns_http_ws.h"

const char *service_default_param_title = "service";
int service_default_param_tcp_port = 0;
const char *service_default_param_unix_socket = nullptr;
uint8_t service_default_param_listen_tcp_port = 0;
const char *service_default_param_allowed_ip = "127.0.0.1";
int service_default_param_inactivity_timeout = 10000;
uint8_t service_default_param_enabled = 1;
int service_default_param_delay_exit = 0;
uint8_t service_default_param_exit_on_listen_port_error = 1;
uint8_t service_default_param_ssl_server = 0;
uint8_t service_default_param_ssl_client = 0;
uint8_t service_default_param_logger_multithread = 0;

int service_param_enabled = 1;
int service_param_cpu_core = 0;
int service_param_high_priority = 0;
int service_param_poll_interval = 100;
int service_param_listen_tcp_port = 0;
int service_param_tcp_port = 0;
int service_param_listen_unix_socket = 0;
const char *service_param_unix_socket = nullptr;
int service_param_ssl_enabled = 0;
int service_param_logger_enabled = 0;
int service_param_logger_print = 1;
int service_param_logger_write = 1;
const char *service_param_logger_dir = nullptr;
const char *service_param_logger_title = nullptr;
int service_param_logger_maxline = 256;
uint64_t service_param_logger_maxsize = 100000;
uint16_t service_param_logger_maxfiles = 5;
uint8_t service_param_log_app = 0;
uint8_t service_param_log_service = 0;
uint8_t service_param_log_api = 0;
uint8_t service_param_log_rpc = 0;
uint8_t service_param_log_ws = 0;
uint8_t service_param_log_http = 0;
uint8_t service_param_log_bnry = 0;
uint8_t service_param_log_ns = 0;
uint8_t service_param_log_data = 0;

logger_t *service_logger = nullptr;
uint8_t service_run_after_crash = 0;

void (*service_on_config)(cfg_t *cfg) = nullptr;
void (*service_on_conflog)(cfg_t *cfg) = nullptr;
void (*service_on_init)(void) = nullptr;
void (*service_on_start)(void) = nullptr;
void (*service_on_poll)(void) = nullptr;
void (*service_on_exit)(void) = nullptr;
void (*service_on_stop)(void) = nullptr;
void (*service_on_free)(void) = nullptr;
uint64_t (*service_on_shrink)(void) = nullptr;
void (*service_on_connect)(service_t *s) = nullptr;
void (*service_on_disconnect)(service_t *s) = nullptr;
ns_http_callback_t service_on_http = nullptr;

namespace {

struct {
    cfg_t *cfg;
    bool running;
    bool stop_request;
    bool exit_called;
    uint64_t stop_time;  // time_clock of the first stop request, 0 = none
    bool starting;       // from the running mark to "start": an exit now is a refused start
    char *running_path;
    int running_fd = -1;  // holds the lock on the running mark for the whole run
    bool stale_mark;      // the mark was there, unlocked: the previous run did not end cleanly
    ns_conn_t *unix_listener;
    char *html_root;
    char log_title[SERVICE_NAME_SIZE + 64];
    bool logger_on;  // the lowest bit of "logger_enabled"
} srv;

// Keys narrowed to an int or 16 bits: a value past the type is a bad key, never wrapped.
int cfg_int32(cfg_t *cfg, const char *key, int64_t def) { return (int)cfg_int_in(cfg, key, def, INT32_MIN, INT32_MAX); }
uint16_t cfg_u16(cfg_t *cfg, const char *key, int64_t def) {
    return (uint16_t)cfg_int_in(cfg, key, def, 0, UINT16_MAX);
}

void vlog_line(bool on, const char *prefix, uint32_t id, const char *fmt, va_list ap) {
    if (!on || !fmt) return;
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    if (!*text) {
        logger_v(service_logger, "", ap);  // the empty format writes a bare line, without a stamp
        return;
    }
    if (id) logger(service_logger, "%s [%09u] %s", prefix, id, text);
    else
        logger(service_logger, "%s [---------] %s", prefix, text);
}

// Layer hooks: each layer formats its own line, the runtime adds the channel prefix.
// A warning of the start on standard error and in the log (not echoed there a second time).
void warn(const char *what, const char *text) {
    uint8_t flags = service_logger->flags;
    service_logger->flags &= (uint8_t)~LOGGER_ECHO;
    fprintf(stderr, "warning: %s%s\n", what, text);
    logger(service_logger, " SRV [---------] warning: %s%s", what, text);
    service_logger->flags = flags;
}

void log_rpc_app(ns_rpc_t *, const char *line) { logger(service_logger, " APP %s", line); }
void log_rpc_api(ns_rpc_t *, const char *line) { logger(service_logger, " API %s", line); }
void log_rpc(const char *line) { logger(service_logger, " RPC %s", line); }
void log_ws(const char *line) { logger(service_logger, "  WS %s", line); }
void log_http(const char *line) { logger(service_logger, "HTTP %s", line); }
void log_bnry(const char *line) { logger(service_logger, "BNRY %s", line); }
void log_ns(const char *line) { logger(service_logger, "  NS %s", line); }
void log_data(const char *line) { logger(service_logger, "DATA %s", line); }
void log_srv(const char *line) { logger(service_logger, " SRV %s", line); }

template <typename F>
F when(uint8_t on, F f) {
    return on ? f : nullptr;
}

void read_config(void) {
    cfg_t *cfg = srv.cfg;
    service_param_enabled = cfg_flag(cfg, "enabled", service_default_param_enabled);
    service_param_cpu_core = cfg_int32(cfg, "cpu_core", 0);  // negative: no pinning
    service_param_high_priority = cfg_flag(cfg, "high_priority", 0);
    service_param_poll_interval = (int)cfg_int_in(cfg, "poll_interval", 100, 1, UINT16_MAX);
    service_param_tcp_port = 0;
    if (service_default_param_tcp_port) {
        service_param_listen_tcp_port = cfg_flag(cfg, "listen_tcp_port", service_default_param_listen_tcp_port);
        service_param_tcp_port = cfg_u16(cfg, "tcp_port", service_default_param_tcp_port);
        ns_param_allowed_ip = cfg_str(cfg, "allowed_ip", service_default_param_allowed_ip);
    }
    service_param_unix_socket = nullptr;
    if (service_default_param_unix_socket) {
        service_param_listen_unix_socket = cfg_flag(cfg, "listen_unix_socket", 1);
        service_param_unix_socket = cfg_str(cfg, "unix_socket", service_default_param_unix_socket);
    }
    if (service_default_param_tcp_port || service_default_param_unix_socket)
        ns_param_timeout =
            (uint32_t)cfg_int_in(cfg, "inactivity_timeout", service_default_param_inactivity_timeout, 0, UINT32_MAX);
    ns_param_max_output = (uint32_t)cfg_int_in(cfg, "max_output", 8 << 20, 0, UINT32_MAX / 2);
    ns_param_max_memory = (uint64_t)cfg_int_in(cfg, "max_memory", 32 << 20, 0, INT64_MAX);
    ns_param_frame_timeout = (uint32_t)cfg_int_in(cfg, "frame_timeout", 10000, 0, UINT32_MAX);
    if (service_default_param_ssl_server || service_default_param_ssl_client) {
        cfg_line(cfg, "");
        if (service_default_param_ssl_server) {
            service_param_ssl_enabled = cfg_flag(cfg, "ssl_enabled", 0);
            ns_param_ssl_key_file = cfg_path(cfg, "ssl_key_file", "../../ssl/key.pem");
            ns_param_ssl_cert_file = cfg_path(cfg, "ssl_cert_file", "../../ssl/cert.pem");
            ns_param_ssl_chain_file = cfg_path(cfg, "ssl_chain_file", "../../ssl/chain.pem");
        }
        ns_param_ssl_ciphers = cfg_str(cfg, "ssl_ciphers", ns_param_ssl_ciphers);
        ns_param_ssl_protocols = cfg_str(cfg, "ssl_protocols", ns_param_ssl_protocols);
        if (service_default_param_ssl_client)
            ns_param_ssl_root_file = cfg_path(cfg, "ssl_root_file", "../../ssl/root.pem");
    }
    if (service_on_config) {
        cfg_line(cfg, "");
        service_on_config(cfg);
    }
    cfg_line(cfg, "");
    snprintf(srv.log_title, sizeof srv.log_title, "%s_log", service_default_param_title);
    // Bit keys: the logger takes the bits it defines; any non-zero "logger_enabled" lets the
    // channel keys take effect, its lowest bit starts the log.
    int64_t enabled = cfg_int(cfg, "logger_enabled", 0);
    service_param_logger_enabled = enabled != 0;
    srv.logger_on = (uint64_t)enabled & 1;
    service_param_logger_print = (int)((uint64_t)cfg_int(cfg, "logger_print", 1) & LOGGER_PRINT_MASK);
    service_param_logger_write = (int)((uint64_t)cfg_int(cfg, "logger_write", 1) & 1);
    service_param_logger_dir = cfg_path(cfg, "logger_dir", "logs");
    service_param_logger_title = cfg_str(cfg, "logger_title", srv.log_title);
    service_param_logger_maxline = cfg_int32(cfg, "logger_maxline", 256);
    service_param_logger_maxsize = cfg_uint(cfg, "logger_maxsize", 100000);
    service_param_logger_maxfiles = cfg_u16(cfg, "logger_maxfiles", 5);
    cfg_line(cfg, "");
    if (service_on_conflog) service_on_conflog(cfg);
    struct {
        const char *key;
        uint8_t *param;
        int def;
    } channels[] = {
        {"log_app", &service_param_log_app, 1},   {"log_srv", &service_param_log_service, 1},
        {"log_api", &service_param_log_api, 1},   {"log_rpc", &service_param_log_rpc, 0},
        {"log_ws", &service_param_log_ws, 0},     {"log_http", &service_param_log_http, 0},
        {"log_bnry", &service_param_log_bnry, 0}, {"log_ns", &service_param_log_ns, 0},
        {"log_data", &service_param_log_data, 0},
    };
    for (auto &ch : channels) *ch.param = cfg_flag(cfg, ch.key, ch.def) && service_param_logger_enabled;
    cfg_note_unknown(cfg);  // every key is asked for by now
    // A start refused for a bad key (service_main) leaves both files as the operator wrote them.
    if (!cfg_bad(cfg, 0)) cfg_make(cfg);
}

void start_logger(void) {
    logger_t *l = logger_init();
    unsigned print = (unsigned)service_param_logger_print & LOGGER_PRINT_MASK;
    l->flags = (uint8_t)(print | (print ? LOGGER_ECHO : 0) | (srv.logger_on ? LOGGER_ENABLED : 0) |
                         (service_param_logger_write ? LOGGER_WRITE : 0) |
                         (service_default_param_logger_multithread ? LOGGER_MUTEX : 0));
    l->dir = service_param_logger_dir;
    l->title = service_param_logger_title;
    l->maxline = (uint32_t)(service_param_logger_maxline > 0 ? service_param_logger_maxline : 0);
    l->maxsize = service_param_logger_maxsize;
    l->maxfiles = service_param_logger_maxfiles;
    service_logger = l;
    logger_start(l);
}

// The running mark is locked for the whole run: a start that finds it locked is a second
// instance beside a live one, which must touch neither the mark nor the log. Before anything
// else is opened; the lock goes with the process, however it ends.
void lock_running(void) {
    const char *p = file_here("running.tmp");
    srv.running_path = p ? strdup(p) : nullptr;
    for (int tries = 0; srv.running_path && tries < 3; tries++) {
        int fd = open(srv.running_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool existed = fd < 0 && errno == EEXIST;
        if (existed) fd = open(srv.running_path, O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        if (flock(fd, LOCK_EX | LOCK_NB) && errno == EWOULDBLOCK) {
            fprintf(stderr, "already running: %s is held by a live instance\n", srv.running_path);
            exit(1);
        }
        // An instance that just stopped may have removed the mark this one opened: take a new one.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(srv.running_path, &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            srv.running_fd = fd;
            srv.stale_mark = existed;
            return;
        }
        close(fd);
    }
}

// A "running.tmp" left behind, and locked by no one, means the previous run never reached its
// cleanup.
void detect_crash(void) {
    if (!srv.stale_mark) return;
    service_run_after_crash = 1;
    if (service_logger->path && service_param_logger_dir) {
        char dst[LOGGER_PATH];
        snprintf(dst, sizeof dst, "%s/last_crash_log.txt", service_param_logger_dir);
        file_copy_file(service_logger->path, dst, 1);
    }
}

// A start refused on the way up (exit(1) with a message: no "core" in "services.json", a port
// in use) is a configuration error, not a crash: it takes back the running mark and the socket
// file it made, so the next start reports no crash. A crash runs no exit handler.
void undo_refused_start(void) {
    if (!srv.starting) return;
    if (srv.running_fd >= 0) unlink(srv.running_path);
    const ns_unix_addr_t *a = srv.unix_listener ? (const ns_unix_addr_t *)srv.unix_listener->addr : nullptr;
    if (a && a->bound) unlink(a->path);
}

// Written through the locked descriptor: a new file in its place would drop the lock.
void write_running(void) {
    if (srv.running_fd < 0) return;
    static bool registered = false;
    if (!registered) registered = atexit(undo_refused_start) == 0;
    srv.starting = true;
    uint64_t t = (uint64_t)time_ms();
    uint8_t be[8];
    for (int i = 0; i < 8; i++) be[i] = (uint8_t)(t >> (56 - 8 * i));
    if (ftruncate(srv.running_fd, 0) || pwrite(srv.running_fd, be, sizeof be, 0) != sizeof be)
        service_log(0, "error while writing %s: %s", srv.running_path, errstr(errno));
}

void cleanup(void) {
    srv.starting = false;
    srv.unix_listener = nullptr;
    service_log(0, "free");
    free(srv.html_root);
    srv.html_root = nullptr;
    ns_http_param_root_dir = nullptr;
    ns_rpc_free();
    if (service_on_free) service_on_free();
    // Removed before the lock goes: a start in between finds no mark rather than a stale one.
    if (srv.running_fd >= 0 && unlink(srv.running_path) && errno != ENOENT)
        service_log(0, "error while removing %s: %s", srv.running_path, errstr(errno));
    if (srv.running_fd >= 0) close(srv.running_fd);
    srv.running_fd = -1;
    srv.stale_mark = false;
    free(srv.running_path);
    srv.running_path = nullptr;
    service_unload();
    service_log(0, "exit");
    logger_free(service_logger);
    service_logger = nullptr;
    cfg_free(srv.cfg);
    srv.cfg = nullptr;
    service_set_log_hooks();  // every channel's writer is gone with the logger
}

// Buffers grown for one large message or table go back within a second of it, and so do the
// heap pages their release left free: a daemon keeps the memory of what it runs, not of the
// largest thing it ever saw.
void shrink_check(void) {
    static int64_t next = 0;
    int64_t now = time_clock();
    if (now < next) return;
    next = now + 1000;
    uint64_t bytes = ns_rpc_shrink() + (service_on_shrink ? service_on_shrink() : 0);
#ifdef __GLIBC__
    if (bytes) malloc_trim(0);
#else
    (void)bytes;
#endif
}

void poll_handler(void) {
    if (service_on_poll && srv.running) service_on_poll();
    shrink_check();
}

void set_cpu_and_priority(void) {
    if (service_param_cpu_core) {
        // A negative core pins nothing, and counts as done.
        int rc = service_param_cpu_core > 0 ? cpu_set(nullptr, service_param_cpu_core - 1) : 0;
        service_log(0, "attach process to cpu core #%d - %s", service_param_cpu_core, rc ? "error" : "ok");
    }
    if (service_param_high_priority) {
        struct sched_param sp = {};
        sp.sched_priority = 99;
        if (sched_setscheduler(0, SCHED_FIFO, &sp)) service_log(0, "set high priority - error: %s", strerror(errno));
        else
            service_log(0, "set high priority - ok");
    }
}

void open_listeners(void) {
    if (service_param_tcp_port && service_param_listen_tcp_port) {
        uint16_t port = (uint16_t)service_param_tcp_port;
        service_log(0, "listen tcp port: %u", (unsigned)port);
        ns_http_listen(port, service_param_ssl_enabled, service_on_http, nullptr);
        ns_rpc_ws_listen(port, service_param_ssl_enabled, nullptr, nullptr);
    }
    if (service_param_unix_socket && *service_param_unix_socket && service_param_listen_unix_socket) {
        service_log(0, "listen unix socket: %s", service_param_unix_socket);
        srv.unix_listener = ns_rpc_bnry_unix_listen(service_param_unix_socket, nullptr, nullptr);
    }
}

void main_loop(void) {
    for (;;) {
        int r = ns_poll();
        int s = sigterm();
        if ((r || s || srv.stop_request) && !srv.stop_time) {
            srv.stop_time = (uint64_t)time_clock();
            if (!srv.stop_time) srv.stop_time = 1;
            if (!srv.exit_called && service_on_exit) service_on_exit();
            srv.exit_called = true;
        }
        if (srv.stop_time && (uint64_t)time_clock() - srv.stop_time >= (uint64_t)service_default_param_delay_exit)
            break;
    }
}

}  // namespace

void service_log(uint32_t id, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog_line(service_param_log_service, " SRV", id, fmt, ap);
    va_end(ap);
}

void service_log_app(uint32_t number, const char *fmt, ...) {
    if (!fmt || !*fmt) return;
    va_list ap;
    va_start(ap, fmt);
    vlog_line(service_param_log_app, " APP", number, fmt, ap);
    va_end(ap);
}

void service_set_log_hooks(void) {
    bool up = service_logger != nullptr;
    ns_rpc_on_log_app = when(up && service_param_log_app, log_rpc_app);
    ns_rpc_on_log_api = when(up && service_param_log_api, log_rpc_api);
    ns_rpc_on_log = when(up && service_param_log_rpc, log_rpc);
    ns_http_ws_on_log = when(up && service_param_log_ws, log_ws);
    ns_http_on_log = when(up && service_param_log_http, log_http);
    ns_bnry_on_log = when(up && service_param_log_bnry, log_bnry);
    ns_on_log = when(up && service_param_log_ns, log_ns);
    ns_on_log_data = when(up && service_param_log_data, log_data);
    ns_on_notice = when(up && service_param_log_service, log_srv);
}

void service_exit(void) { srv.stop_request = true; }

void service_api(const char *name, ns_rpc_api_handler_t handler, ns_rpc_api_answer_hook_t hook, const char *params,
                 const char *results) {
    ns_rpc_api_request(name, handler, hook, params, results);
}

void service_subscription(const char *event, ns_rpc_subscription_handler_t on_subscribe,
                          ns_rpc_subscription_handler_t on_unsubscribe, const char *data_fields) {
    ns_rpc_api_subscription(event, on_subscribe, on_unsubscribe, data_fields);
}

int service_main(void) {
    sigterm();  // handler in place before anything a peer can see, so an early SIGTERM still stops cleanly
    lock_running();
    srv.cfg = cfg_open("config.cfg", "config.default");
    read_config();
    start_logger();
    detect_crash();
    write_running();
    // A configuration file that is there but is no file to read (a FIFO, a link, a directory) is
    // refused whole: the daemon does not run on defaults in place of the operator's settings.
    char refused[FILE_PATH_MAX + 64];
    if (cfg_error(srv.cfg, refused, sizeof refused)) {
        // On standard error: the refused file may be the one that would have enabled the log.
        fprintf(stderr, "error: configuration refused: %s\n", refused);
        exit(1);
    }
    // A key given twice or unknown: the rewrite drops the line, so the start says it.
    for (int i = 0; const char *note = cfg_note(srv.cfg, i); i++) warn("configuration: ", note);
    // So is a value it cannot read (a typo in a number, a "@FILE:" it cannot open), after every
    // key was read, so that one start names them all.
    if (cfg_bad(srv.cfg, 0)) {
        service_logger->flags &= (uint8_t)~LOGGER_ECHO;  // the lines are on standard error already
        for (int i = 0; const char *bad = cfg_bad(srv.cfg, i); i++) {
            fprintf(stderr, "error: configuration refused: %s\n", bad);
            logger(service_logger, " SRV [---------] error: configuration refused: %s", bad);
        }
        exit(1);
    }
    service_log(0, "%s", "");
    service_log(0, "init%s", service_run_after_crash ? " | error: previous instance was crashed" : "");

    if (!service_param_enabled) {
        service_log(0, "disabled");
        while (!sigterm()) sleep(1);
        cleanup();
        exit(0);
    }

    set_cpu_and_priority();
    ns_param_exit_on_listen_port_error = service_default_param_exit_on_listen_port_error;
    ns_param_poll_interval = (uint32_t)service_param_poll_interval;  // 1..65535 as read
    srv.html_root = file_exedir("html");
    ns_http_param_root_dir = srv.html_root;
    ns_http_param_index_dir = "index";
    ns_listen_poll(poll_handler);  // before the JSON-RPC layer's: the program's hook runs first each tick
    service_set_log_hooks();
    ns_rpc_init();
    open_listeners();
    const char *services = file_here("services.json");
    if (services) service_load(services);
    if (service_on_init) service_on_init();
    // An operator's descriptions lost with a file that is no JSON array: said, as a bad key is.
    if (const char *lost = errlist()) warn("", lost);

    service_log(0, "start");
    srv.starting = false;
    srv.unix_listener = nullptr;  // the loop may free it from here on
    srv.running = true;
    if (service_on_start) service_on_start();
    main_loop();
    service_log(0, "stop");
    if (service_on_stop) service_on_stop();
    srv.running = false;
    cleanup();
    srv.stop_time = 0;
    srv.stop_request = false;
    return 0;
}
