// service: the peer-service table from "services.json" and its connections.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/err.h"
#include "base/file.h"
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

void load_entry(service_t *s, const json_tok_t *el) {
    memset(s, 0, sizeof *s);
    const char *name = json_str(el, "name");
    if (!name) return;
    if (strlen(name) >= SERVICE_NAME_SIZE) {
        service_log(0, "service name too long (at most %d characters): %s", SERVICE_NAME_SIZE - 1, name);
        return;
    }
    const char *sock = json_str(el, "unix_socket");
    const char *host = json_str_def(el, "host", (char *)"localhost");
    int64_t port = json_int(el, "port");
    if (!port) port = json_int(el, "tcp_port");
    int64_t timeout = json_int_def(el, "timeout", SERVICE_TIMEOUT);
    if (timeout <= 0) timeout = SERVICE_TIMEOUT;
    if (timeout > 65535) {
        service_log(0, "service %s: timeout %lld ms cut to 65535", name, (long long)timeout);
        timeout = 65535;
    }
    if (port < 0 || port > 65535) {
        service_log(0, "service %s: port %lld out of range", name, (long long)port);
        return;
    }
    copy_text(s->name, name);
    copy_text(s->unix_socket, sock);
    copy_text(s->host, host);
    s->port = (int)port;
    s->timeout = (int)timeout;
    s->enabled = (int)json_int_def(el, "enabled", 1);
    s->callback = peer_callback;
    if (!s->enabled) return;
    if (sock) {
        service_log(ns_next_id, "connecting %s on %s ...", s->name, sock);
        s->rpc = ns_rpc_bnry_unix_connect(sock, (uint16_t)timeout, peer_callback, s);
    } else {
        // Sized to the host text, so a long host name still makes a whole URL.
        std::string url = "ws://" + std::string(host) + ":" + std::to_string((unsigned)(uint16_t)port);
        service_log(ns_next_id, "connecting %s on %s:%u ...", s->name, host, (unsigned)(uint16_t)port);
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
    if (!root) service_log(0, "error: %s: %s", path, json_err_text(&err, why, sizeof why));
    if (root && json_is_array(root)) {
        const json_tok_t *el = root + 1;
        for (int i = 0; i < root->size; i++, el += json_span(el)) {
            if (services_count >= SERVICE_MAX) {
                service_log(0, "services: only the first %d entries are used", SERVICE_MAX);
                break;
            }
            load_entry(&services[services_count++], el);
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
