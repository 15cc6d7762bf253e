// callcon: the command-line client of the daemons. It sends one JSON-RPC request to a daemon
// over a UNIX socket or WebSocket, prints the answer as indented text (or, with "@" before the
// method, as strict JSON) and exits with 0 for a result, 1 for an error answer or no answer and
// 2 for a usage error. It drives the event loop itself instead of the service runtime.
// Output that could not be written is a failure too: a script must not take it for success.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cfg.h"
#include "base/err.h"
#include "base/file.h"
#include "base/logger.h"
#include "base/proc.h"
#include "base/str.h"
#include "base/times.h"
#include "jser.h"
#include "net/ns.h"
#include "net/ns_http_ws.h"
#include "rpc/ns_rpc.h"

namespace {

const char *const ERASE_LINE = "\33[2K\r";
const char *const LOOPBACK = "127.0.0.1";

// Configuration.
cfg_t *cfg;
const char *param_url;
const char *param_usage;
const char *param_exe;
const char *param_run;
uint16_t param_connect_timeout;
uint16_t param_request_timeout;
uint32_t param_routine_interval;
int param_logger_enabled;
int param_logger_print;
const char *param_logger_dir;
const char *param_logger_title;
uint64_t param_logger_maxsize;
uint16_t param_logger_maxfiles;
int param_log_app;
int param_log_rpc;
int param_log_ns;

// Run state.
logger_t *app_logger;
char *method;
char *params;
bool strict;
int exit_code;
bool stop;
bool timeouted;
int64_t start_time;
bool sent;           // the request went out: a reconnect must not send it again
uint32_t sent_on;    // number of the connection the request went out on
int connect_error;   // why the last attempt to connect failed, 0 = none yet
std::string target;  // the URL connected to, for the error line
bool tty;            // terminal control sequences only where a terminal shows them
int out_errno;       // why standard output first failed, 0 = it did not
const char *prog;    // the program's name, for usage and error lines
json_tok_t *colors;
char spinner = '|';
int bar = -1;

void log_app(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_app(const char *fmt, ...) {
    if (!param_log_app) return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    logger(app_logger, " APP | %s", text);
}

void cb_rpc_log(const char *line) { logger(app_logger, " RPC | %s", line); }
void cb_ns_log(const char *line) { logger(app_logger, "  NS | %s", line); }

uint16_t ms16(int64_t v) { return (uint16_t)std::clamp<int64_t>(v, 1, 65535); }

void read_config(void) {
    cfg = cfg_open("config.cfg", "config.default");
    param_url = cfg_str(cfg, "url", "unix://warden.us");
    param_usage = cfg_str(cfg, "usage", nullptr);
    param_exe = cfg_str(cfg, "exe", nullptr);
    param_run = cfg_str(cfg, "run", nullptr);
    // Both reach 16-bit connection fields; 0 would time out at once.
    param_connect_timeout = (uint16_t)cfg_int_in(cfg, "connect_timeout", 300, 1, UINT16_MAX);
    param_request_timeout = (uint16_t)cfg_int_in(cfg, "request_timeout", 10000, 1, UINT16_MAX);
    param_routine_interval = ms16(cfg_int_in(cfg, "routine_interval", 80, 0, UINT16_MAX));
    cfg_line(cfg, "");
    param_logger_enabled = cfg_flag(cfg, "logger_enabled", 0);
    param_logger_print = (int)cfg_int_in(cfg, "logger_print", 0, 0, 3) & LOGGER_PRINT_MASK;
    param_logger_dir = cfg_path(cfg, "logger_dir", "logs");
    param_logger_title = cfg_str(cfg, "logger_title", "callcon");
    param_logger_maxsize = cfg_uint(cfg, "logger_maxsize", 100000);
    param_logger_maxfiles = (uint16_t)cfg_int_in(cfg, "logger_maxfiles", 10, 0, UINT16_MAX);
    cfg_line(cfg, "");
    param_log_app = cfg_flag(cfg, "log_app", 1);
    param_log_rpc = cfg_flag(cfg, "log_rpc", 1);
    param_log_ns = cfg_flag(cfg, "log_ns", 0);
    cfg_note_unknown(cfg);
    if (!cfg_bad(cfg, 0)) cfg_make(cfg);  // a refused run leaves both files as written
}

// A configuration file that cannot be read, or a value that is not what its key takes, sends
// no request: the lines name each, as the daemons' do, after the warnings of lines not used.
bool config_refused(void) {
    for (int i = 0; const char *note = cfg_note(cfg, i); i++) fprintf(stderr, "warning: configuration: %s\n", note);
    char refused[FILE_PATH_MAX + 64];
    if (cfg_error(cfg, refused, sizeof refused)) fprintf(stderr, "error: configuration refused: %s\n", refused);
    for (int i = 0; const char *bad = cfg_bad(cfg, i); i++) fprintf(stderr, "error: configuration refused: %s\n", bad);
    return cfg_error(cfg, refused, sizeof refused) || cfg_bad(cfg, 0);
}

void start_logger(void) {
    app_logger = logger_init();
    unsigned print = (unsigned)param_logger_print;
    app_logger->flags =
        (uint8_t)(print | (print ? LOGGER_ECHO : 0) | LOGGER_WRITE | (param_logger_enabled ? LOGGER_ENABLED : 0));
    app_logger->title = param_logger_title;
    app_logger->dir = param_logger_dir;
    app_logger->maxsize = param_logger_maxsize;
    app_logger->maxfiles = param_logger_maxfiles;
    logger_start(app_logger);
}

void read_colors(void) { colors = json_open(file_here("colors.json")); }

void free_colors(void) {
    json_free(colors);
    colors = nullptr;
}

// A glob or an array of globs; an absent member matches everything, anything else nothing.
bool filter(const json_tok_t *rule, const char *name, const char *text) {
    json_tok_t *tok = json_param_tok(rule, name);
    if (!tok) return true;
    if (json_is_str(tok)) return str_match(text, json_toktostr(tok));
    if (!json_is_array(tok)) return false;
    json_tok_t *p = tok + 1;
    for (int i = 0; i < tok->size; i++, p += json_span(p))
        if (json_is_str(p) && str_match(text, json_toktostr(p))) return true;
    return false;
}

// Lines of the text, each in the colour of the last rule that applies to it.
std::string colorize(const char *text) {
    std::vector<std::string> lines;
    for (std::string_view rest = text; !rest.empty();) {
        size_t nl = std::min(rest.find('\n'), rest.size());
        if (nl) lines.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(std::min(nl + 1, rest.size()));
    }
    std::vector<unsigned> shade(lines.size(), 0);
    if (json_is_array(colors)) {
        json_tok_t *rule = colors + 1;
        for (int i = 0; i < colors->size; i++, rule += json_span(rule)) {
            if (!json_is_object(rule) || lines.empty()) continue;
            if (!filter(rule, "method", method) || !filter(rule, "result", lines[0].c_str())) continue;
            json_tok_t *color = json_param_tok(rule, "color");
            for (size_t n = 0; n < lines.size(); n++)
                if (filter(rule, "line", lines[n].c_str())) shade[n] = color ? (unsigned)json_toi(color) : 0;
        }
    }
    std::string out;
    for (size_t n = 0; n < lines.size(); n++) {
        if (n) out += '\n';
        if (!shade[n]) {
            out += lines[n];
            continue;
        }
        char *c = str_colorize(lines[n].c_str(), shade[n]);
        out += c;
        free(c);
    }
    return out + '\n';
}

// Every flush of standard output goes through here and keeps the first failure's cause. A write
// that failed while the buffer filled leaves only the error flag (the flush then finds nothing to
// write), with errno still telling why.
void flush_out(void) {
    if ((fflush(stdout) == EOF || ferror(stdout)) && !out_errno) out_errno = errno ? errno : EIO;
}

void printout(const char *text) {
    if (tty) fputs(ERASE_LINE, stdout);
    if (colors) {
        fputs(colorize(text).c_str(), stdout);
    } else {
        fputs(text, stdout);
        // An empty result writes no line of its own: keep the shell prompt off the output line.
        if (!*text || text[strlen(text) - 1] != '\n') fputc('\n', stdout);
    }
    flush_out();
}

void print_error(const char *text) {
    char *line = str_f("ERROR: %s\n", text);
    printout(line);
    free(line);
}

void print_json(const char *label, const json_tok_t *tok) {
    char *verb = jser_verb(tok);
    char *text = str_f("%s: %s", label, verb);
    printout(text);
    free(text);
    free(verb);
}

void print_strict(const char *label, const json_tok_t *tok) {
    int len = 0;
    char *json = json_stringify(tok, &len);
    if (tty) fputs(ERASE_LINE, stdout);
    printf("{\"%s\":%.*s}\n", label, len, json ? json : "null");
    flush_out();
    free(json);
}

void print_usage(bool configured) {
    if (tty) fputs(ERASE_LINE, stdout);
    if (param_usage && *param_usage) {
        printf("\n%s\n", param_usage);
        return;
    }
    const char *target = configured ? "" : "{<url>|<port>} ";
    const char *remote = configured ? "" : "wss://example.com:11443 ";
    const char *local = configured ? "" : "11200 ";
    printf("\nUsage: %s %s<method>[=<value> | <param1>=<value1> <param2>=<value2> <param3>=<value3> ... ]\n\n"
           "Examples:\n"
           "  %s %sset var=temp value=21.5\n"
           "  %s %svarinfo var=temp%s\n\n",
           prog, target, prog, remote, prog, local,
           configured ? "" : "    (the request varinfo of temp to ws://127.0.0.1:11200)");
}

void answer(const ns_rpc_response_t *resp) {
    if (resp->error) {
        exit_code = 1;
        int code = (int)json_int(resp->error, "code");
        if (code == NS_RPC_ERROR_TIMEOUT) print_error("Timeout");
        else if (strict)
            print_strict("error", resp->error);
        else
            print_json("ERROR", resp->error);
        return;
    }
    exit_code = 0;
    if (strict) print_strict("result", resp->result);
    else
        print_json("RESULT", resp->result);
}

int cb_rpc(ns_rpc_t *rpc, int event, void *data, void *) {
    if (event == NS_RPC_EV_CONNECTED) {
        // One request per run: a daemon that restarts on it must not get it again after the
        // reconnect, and the wait keeps the deadline of the first connection.
        if (sent) {
            log_app("reconnected, request not repeated");
            return 0;
        }
        sent = true;
        sent_on = rpc->number;
        start_time = 0;
        if (ns_conn_t *nc = ns_rpc_get_nc(rpc)) nc->timeout = param_request_timeout;
        log_app("connected");
        log_app("request: %s", params ? params : "");
        ns_rpc_request(rpc, method, params, params ? strlen(params) : 0, nullptr, nullptr);
    } else if (event == NS_RPC_EV_ERROR && !sent) {
        connect_error = *(uint16_t *)data;
    } else if (event == NS_RPC_EV_RESPONSE_IN && !stop) {
        answer((const ns_rpc_response_t *)data);
        stop = true;
    }
    return 0;
}

void cb_poll(void) {
    if (stop) return;
    int64_t now = time_clock();
    if (!start_time) {
        start_time = now;
    } else if (now - start_time > param_request_timeout) {
        exit_code = 1;
        stop = timeouted = true;
        return;
    }
    spinner = spinner == '-' ? '\\' : spinner == '\\' ? '|' : spinner == '|' ? '/' : '-';
    if (spinner == '/' && bar <= 77) bar++;
    if (!tty) return;
    fputs(ERASE_LINE, stdout);
    for (int i = 0; i < bar; i++) fputs(i == bar - 1 && i <= 76 ? "|" : "\33[1;30m|\33[0m", stdout);
    printf("\33[1;37m%.*s\33[0m", 1, &spinner);
    flush_out();
}

bool known_scheme(const char *t) { return str_start(t, "ws://") || str_start(t, "wss://") || str_start(t, "unix://"); }

// A bare port: digits only, 1 to 65535.
bool port_number(const char *t) {
    size_t n = strspn(t, "0123456789");
    return n && n <= 5 && !t[n] && atoi(t) >= 1 && atoi(t) <= 65535;
}

// A name given twice would go out twice and the daemon would take one of them: refused, naming it.
bool repeated_name(const std::vector<char *> &args, size_t from) {
    std::set<std::string_view> names;
    for (size_t i = from; i < args.size(); i++) {
        const char *v = strchr(args[i], '=');
        if (!v) continue;
        std::string_view name(args[i], size_t(v - args[i]));
        if (names.insert(name).second) continue;
        fprintf(stderr, "%s: parameter \"%.*s\" given more than once\n", prog, (int)name.size(), name.data());
        return true;
    }
    return false;
}

// Target, method and params from the arguments; the target (a heap text) or none for a usage
// error. configured tells whether the target came from the configuration.
char *parse_args(const std::vector<char *> &args, bool *configured) {
    size_t i = 0;
    const char *target = nullptr;
    *configured = param_url && *param_url && (args.empty() || !(known_scheme(args[0]) || str_is_num(args[0])));
    if (*configured) target = param_url;
    else if (!args.empty())
        target = args[i++];
    if (!target || i >= args.size()) return nullptr;
    char *url = nullptr;
    if (*target >= '0' && *target <= '9') {
        if (!port_number(target)) return nullptr;
        url = str_f("ws://%s:%s", LOOPBACK, target);
    } else if (known_scheme(target)) {
        // A socket path no connect can reach would be tried again until the deadline.
        if (str_start(target, "unix://")) {
            int rc = ns_unix_path_check(target + strlen("unix://"));
            if (rc == NS_ERROR_UNIX_PATH) fprintf(stderr, "%s: %s: no socket path\n", prog, target);
            else if (rc)
                fprintf(stderr, "%s: %s: socket path longer than %zu bytes\n", prog, target, NS_UNIX_PATH_MAX);
            if (rc) return nullptr;
        }
        url = strdup(target);
    } else {
        return nullptr;
    }

    const char *m = args[i++];
    strict = *m == '@';
    m += strict;
    const char *eq = strchr(m, '=');
    method = eq ? strndup(m, size_t(eq - m)) : strdup(m);
    size_t rest = args.size() - i;
    if (!*method || (eq && rest) || repeated_name(args, i)) {
        free(url);
        return nullptr;
    }
    if (eq) {
        params = str_of_str(eq + 1);
    } else if (rest == 1 && !strchr(args[i], '=')) {
        params = str_of_str(args[i]);
    } else if (rest) {
        str_t *obj = str_json_object();
        for (; i < args.size(); i++) {
            const char *v = strchr(args[i], '=');
            if (!v) continue;
            std::string name(args[i], size_t(v - args[i]));
            str_json_add_str(obj, name.c_str(), v + 1);
        }
        params = str_to_text(obj);
    }
    return url;
}

// A WebSocket peer still connected is told the call is over (close 1000), so it does not take
// the end of the connection for a failure. The frame is written at once, before the layer closes
// the socket. Found by number: the connection may be gone by now.
void close_ws(void) {
    ns_rpc_t *rpc = sent_on ? ns_rpc_get_connection(sent_on) : nullptr;
    if (!rpc || !(rpc->flags & NS_RPC_F_WS)) return;
    ns_http_conn_t *hc = (ns_http_conn_t *)rpc->transport;
    if (hc && (hc->flags & NS_HTTP_F_UPGRADED)) ns_http_ws_close_ex(hc, NS_HTTP_WS_CLOSE_NORMAL, nullptr);
}

ns_rpc_t *connect_to(const char *url) {
    log_app("connect to %s", url);
    target = url;
    if (str_start(url, "unix://"))
        return ns_rpc_bnry_unix_connect(url + strlen("unix://"), param_connect_timeout, cb_rpc, nullptr);
    return ns_rpc_ws_connect(url, 0, param_connect_timeout, cb_rpc, nullptr);
}

// The exit status: a run whose output could not all be written fails, whatever it got.
int finish(int code) {
    flush_out();
    if (out_errno) {
        fprintf(stderr, "%s: output: %s\n", prog, strerror(out_errno));
        log_app("output: %s", strerror(out_errno));
        if (!code) code = 1;
    }
    free_colors();
    free(method);
    free(params);
    logger_free(app_logger);
    cfg_free(cfg);
    return code;
}

}  // namespace

int main(int argc, char **argv) {
    // A closed pipe on standard output is an error to report, not a signal that kills silently.
    signal(SIGPIPE, SIG_IGN);
    tty = isatty(STDOUT_FILENO);
    prog = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    read_config();
    if (config_refused()) {
        cfg_free(cfg);
        return 2;
    }
    start_logger();
    log_app("%s", "");
    log_app("init");

    std::vector<char *> args;
    std::copy_if(argv + 1, argv + argc, std::back_inserter(args), [](char *a) { return !str_start(a, "appdir="); });
    bool configured = false;
    char *url = parse_args(args, &configured);
    if (!url) {
        print_usage(configured);
        return finish(2);
    }

    ns_param_poll_interval = param_routine_interval;
    ns_listen_poll(cb_poll);
    ns_rpc_init();
    sigterm();
    if (param_exe && *param_exe && proc_get_by_exe(param_exe) <= 0 && param_run && *param_run) {
        // The shell returns once the command has put the program in the background; its
        // result is not looked at: the connect below tells whether the program came up.
        if (system(param_run) < 0) log_app("run failed: %s", param_run);
    }
    log_app("start");
    ns_rpc_t *rpc = connect_to(url);
    free(url);
    if (param_log_rpc) ns_rpc_on_log = cb_rpc_log;
    if (param_log_ns) ns_on_log = cb_ns_log;
    read_colors();

    if (!rpc) {
        print_usage(configured);
        stop = true;
        exit_code = 2;
    }
    while (!stop && !sigterm())
        if (ns_poll()) break;

    if (timeouted && !sent && connect_error) {
        // The reconnects went on to the deadline: say what kept the request from going out.
        char *why = str_f("Timeout, no connection to %s: %s", target.c_str(), errstr(connect_error));
        print_error(why);
        free(why);
    } else if (timeouted) {
        print_error("Timeout");
    } else if (!stop) {
        // Ended with no answer (a signal, or the network layer gave up, as it does for TLS):
        // that is not a success.
        exit_code = 1;
        if (sigterm()) print_error("Terminated");
        else if (tty)
            fputs(ERASE_LINE, stdout);
    }
    // The request still queued is failed by the layer's cleanup: that is no answer to print.
    stop = true;
    log_app("stop");
    close_ws();
    ns_rpc_free();
    return finish(exit_code);
}
