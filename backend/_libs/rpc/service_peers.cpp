// service: the peer-service table from "services.json" and its connections.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/err.h"
#include "base/file.h"
#include "base/json.h"
#include "base/jstr.h"
#include "net/ns.h"
#include "rpc/service.h"

namespace {

service_t services[SERVICE_MAX];
int services_count = 0;

int peer_callback(ns_rpc_t *rpc, int event, void *data, void *user_data) {
    service_t *s = (service_t *)user_data;
    if (!s) return 0;
    if (event == NS_RPC_EV_CONNECTED) {
        s->connected = 1;
        service_log(rpc ? rpc->number : 0, "service connected: %s", s->name);
        if (service_on_connect) service_on_connect(s);
    } else if (event == NS_RPC_EV_DISCONNECTED) {
        s->connected = 0;
        uint16_t code = data ? *(uint16_t *)data : 0;
        if (code) service_log(rpc ? rpc->number : 0, "service disconnected: %s, error: %s", s->name, errstr(code));
        else
            service_log(rpc ? rpc->number : 0, "service disconnected: %s", s->name);
        if (service_on_disconnect) service_on_disconnect(s);
    }
    return 0;
}

// Copies at most SERVICE_NAME_SIZE - 1 characters.
void copy_text(char *dst, const char *src) {
    if (src) snprintf(dst, SERVICE_NAME_SIZE, "%s", src);
}

// A fault of "services.json", in the log and on standard error: the log is off by default, and
// a refused peer is a configuration error the operator must see.
[[gnu::format(printf, 1, 2)]] void peer_error(const char *fmt, ...) {
    char line[FILE_PATH_MAX + 256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s\n", line);
    service_log(0, "%s", line);
}

// Where a value of "services.json" was refused: the file, the entry (counted from 1) and its name.
struct entry_where_t {
    const char *path;
    int number;
    const char *name;
};

void refuse(const entry_where_t &w, const char *key, const char *what) {
    peer_error("error: %s: entry %d%s%s%s: \"%s\" must be %s; entry not used", w.path, w.number, w.name ? " (" : "",
               w.name ? w.name : "", w.name ? ")" : "", key, what);
}

// A member that must be a text when present: *out is null when it is absent. An escaped NUL (read
// as JSON_NUL) names no service or socket: the entry is refused, not left binding nothing.
bool text_member(const json_tok_t *el, const char *key, const char **out, const entry_where_t &w) {
    const json_tok_t *t = json_tok(el, key);
    *out = t ? json_str(el, key) : nullptr;
    if (!t) return true;
    if (!json_is_str(t)) refuse(w, key, "a text");
    else if (strstr(*out, JSON_NUL))
        refuse(w, key, "a text without NUL bytes");
    else
        return true;
    return false;
}

// A member read as a number, when present (*out keeps def when absent): a number in any JSON
// form ("2000", 2000.0, 2e3) or a text holding one, true as 1, false and null as 0. A value that
// is no number, a fraction or one outside [lo, hi] refuses the entry.
bool number_member(const json_tok_t *el, const char *key, int64_t lo, int64_t hi, int64_t *out,
                   const entry_where_t &w) {
    const json_tok_t *t = json_tok(el, key);
    if (!t) return true;
    double v = 0;
    bool word = json_is_true(t) || json_is_false(t) || json_is_null(t);
    if (json_is_true(t)) v = 1;
    if ((word || json_tok_num(t, &v) == 0) && v == floor(v) && v >= double(lo) && v <= double(hi)) {
        *out = int64_t(v);
        return true;
    }
    char what[64];
    snprintf(what, sizeof what, "a whole number from %lld to %lld", (long long)lo, (long long)hi);
    refuse(w, key, what);
    return false;
}

// Every member is checked for its type before anything is kept: an entry with one bad value is
// an empty slot, so a typo never starts a peer with a default the operator did not write.
void load_entry(service_t *s, const json_tok_t *el, const char *path, int number) {
    memset(s, 0, sizeof *s);
    entry_where_t w = {path, number, nullptr};
    if (!json_is_object(el)) {
        peer_error("error: %s: entry %d: not an object; entry not used", path, number);
        return;
    }
    const char *name, *sock, *host;
    // Two values of one member: a reader would take one of them silently.
    if (const json_tok_t *again = json_repeated_name(el)) {
        const char *key = json_str(el, "name");
        w.name = json_is_str(json_tok(el, "name")) ? key : nullptr;
        peer_error("error: %s: entry %d%s%s%s: \"%.*s\" given twice; entry not used", path, number, w.name ? " (" : "",
                   w.name ? w.name : "", w.name ? ")" : "", int(again->end - again->start),
                   again->ctx->text + again->start);
        return;
    }
    if (!text_member(el, "name", &name, w)) return;
    if (!name) {
        refuse(w, "name", "present");
        return;
    }
    w.name = name;
    if (strlen(name) >= SERVICE_NAME_SIZE) {
        peer_error("error: %s: entry %d: service name too long (at most %d characters): %s", path, number,
                   SERVICE_NAME_SIZE - 1, name);
        return;
    }
    int64_t port = 0, tcp_port = 0, timeout = SERVICE_TIMEOUT, enabled = 1;
    if (!text_member(el, "unix_socket", &sock, w) || !text_member(el, "host", &host, w) ||
        !number_member(el, "port", 0, 65535, &port, w) || !number_member(el, "tcp_port", 0, 65535, &tcp_port, w) ||
        !number_member(el, "timeout", 0, 65535, &timeout, w) ||
        !number_member(el, "enabled", INT32_MIN, INT32_MAX, &enabled, w))
        return;
    if (!host) host = "localhost";
    if (!port) port = tcp_port;
    if (!timeout) timeout = SERVICE_TIMEOUT;
    copy_text(s->name, name);
    copy_text(s->unix_socket, sock);
    copy_text(s->host, host);
    s->port = (int)port;
    s->timeout = (int)timeout;
    s->enabled = enabled != 0;
    s->callback = peer_callback;
    if (!s->enabled) return;
    if (sock) {
        service_log(ns_next_id, "connecting %s on %s ...", s->name, sock);
        s->rpc = ns_rpc_bnry_unix_connect(sock, (uint16_t)timeout, peer_callback, s);
    } else {
        // Sized to the host text, so a long host name still makes a whole URL.
        std::string url = "ws://" + std::string(host) + ":" + std::to_string(port);
        service_log(ns_next_id, "connecting %s on %s:%u ...", s->name, host, (unsigned)port);
        s->rpc = ns_rpc_ws_connect(url.c_str(), 0, (uint16_t)timeout, peer_callback, s);
    }
}

}  // namespace

int service_load(const char *path) {
    if (!path || !file_exists(path)) return services_count;
    service_log(0, "connecting services");
    // A file a person writes: RFC 8259 or no peers at all, with where it went wrong; a FIFO or a
    // link in its place is refused without blocking or being followed.
    json_err_t err;
    json_tok_t *root = json_open_strict(path, &err);
    char why[96];
    if (!root) peer_error("error: %s: %s", path, json_err_text(&err, why, sizeof why));
    if (root && json_is_array(root)) {
        const json_tok_t *el = root + 1;
        for (int i = 0; i < root->size; i++, el += json_span(el)) {
            if (services_count >= SERVICE_MAX) {
                service_log(0, "services: only the first %d entries are used", SERVICE_MAX);
                break;
            }
            load_entry(&services[services_count], el, path, services_count + 1);
            services_count++;
        }
    }
    json_free(root);
    return services_count;
}

void service_unload(void) {
    memset(services, 0, sizeof services);
    services_count = 0;
}

service_t *service_get(const char *name) {
    if (!name) return nullptr;
    for (int i = 0; i < services_count; i++)
        if (!strcmp(services[i].name, name)) return &services[i];
    return nullptr;
}

service_t *service_services(int *count) {
    if (count) *count = services_count;
    return services;
}

char *service_list(void) {
    jstr_t js;
    jstr_init(&js, 256);
    jstr_opn_obj(&js);
    for (int i = 0; i < services_count; i++) {
        const service_t *s = &services[i];
        if (!*s->name) continue;  // refused or nameless entries hold no service
        jstr_ukey_astr(&js, s->name, 0, s->connected ? "connected" : s->enabled ? "disconnected" : "disabled", 0);
    }
    jstr_cls_obj(&js);
    return js.buf;
}
