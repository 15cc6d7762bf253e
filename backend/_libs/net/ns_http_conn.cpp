// HTTP connections: module set-up, listeners and clients, the connection events, the log channel.
#include "net/ns_http.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "base/err.h"
#include "base/file.h"
#include "base/str_util.h"

// Module-wide defaults read when requests are set up; a keep-alive time of 0 turns idle closing
// off, and the body limit is 16u << 20 = 16,777,216 bytes.
const char *ns_http_param_root_dir = "html";
const char *ns_http_param_index_dir = nullptr;
const char *ns_http_param_index_file = "index.html";
const char *ns_http_param_server_name = nullptr;
uint32_t ns_http_param_allow_cache_time = 600;
uint32_t ns_http_param_keepalive_time = 30;
uint32_t ns_http_param_redirect_to_ssl_port = 0;
const char *ns_http_param_no_redirect_path = "/.well-known/acme-challenge/*";
int ns_http_param_gzip_cache_enabled = 1;
const char *ns_http_param_gzip_cache_dir = nullptr;
const char *ns_http_param_gzip_cache_ext = "html,htm,js,css,json,woff,ttf,svg,eot";
int ns_http_param_heartbeat = 1;
uint32_t ns_http_param_max_body_size = 16u << 20;

void (*ns_http_on_log)(const char *text) = nullptr;
void (*ns_http_on_request)(ns_http_conn_t *hc, ns_http_request_t *r) = nullptr;
void (*ns_http_on_response)(ns_http_conn_t *hc, ns_http_request_t *r) = nullptr;

// Subtracted from file modification times before they become entity tags and Last-Modified dates;
// set once at init.
uint32_t ns_http_etag_offset = 0;
char *ns_http_gzip_dir = nullptr;

namespace {

// Callback and user data of a listener (kept until ns_http_free) or of one ns_http_connect call.
struct pair_t {
    ns_http_callback_t cb;
    void *user_data;
    pair_t *next;
};
// One entry per listener, freed only by ns_http_free, since every accepted connection reads its
// listener's entry on its created event.
pair_t *listeners = nullptr;

void raise(ns_http_conn_t *hc, int ev, void *data) {
    if (hc->callback) hc->callback(hc, ev, data, hc->user_data);
}

void ns_http_init_errors(void) {
    ERRREG(NS_HTTP_ERROR_URI);
    ERRREG(NS_HTTP_ERROR_RESPONSE);
    ERRREG(NS_HTTP_ERROR_SAVE_FILE);
}

// On entry c->user_data is the pair_t given to ns_tcp_listen or ns_tcp_create; it is copied and
// then replaced by the new record, so every later event finds the record there.
void created(ns_conn_t *c) {
    pair_t *p = (pair_t *)c->user_data;
    ns_http_conn_t *hc = (ns_http_conn_t *)calloc(1, sizeof *hc);
    hc->conn = c;
    hc->id = c->id;
    if (p) {
        hc->callback = p->cb;
        hc->user_data = p->user_data;
    }
    // Every new connection starts open for take-over.
    hc->flags = NS_HTTP_F_TAKEOVER;
    c->user_data = hc;
    c->tag = NS_TAG_HTTP;
    c->parser = ns_http_parser;
    NS_HTTP_LOG(hc, "create connection");
    raise(hc, NS_HTTP_EV_CREATED, nullptr);
}

// The callback sees the records before they go; user_data is cleared so that any later event for
// this connection finds no record and is ignored.
void deleted(ns_http_conn_t *hc) {
    NS_HTTP_LOG(hc, "delete connection");
    raise(hc, NS_HTTP_EV_DELETED, nullptr);
    if (hc->ws && ns_http_ws_ops) ns_http_ws_ops->free(hc);
    hc->conn->user_data = nullptr;
    ns_http_request_free(hc->request);
    ns_http_response_free(hc->response);
    ns_http_out_free(hc);
    free(hc);
}

// A pending client request fails with a timeout once its elapsed milliseconds reach r->timeout;
// idle closing applies only to accepted, connected, non-WebSocket connections with neither reads
// nor writes for keepalive_time seconds (30 gives 30,000 ms).
void tick(ns_http_conn_t *hc) {
    ns_conn_t *c = hc->conn;
    raise(hc, NS_HTTP_EV_TICK, nullptr);
    uint64_t now = ns_clock();
    ns_http_request_t *r = hc->request;
    if (hc->flags & NS_HTTP_F_AWAITING && r && now - r->start >= r->timeout) ns_error(c, NS_ERROR_REQUEST_TIMEOUT);
    uint64_t idle = (uint64_t)ns_http_param_keepalive_time * 1000;
    if (idle && (c->flags & (NS_F_ACCEPTED | NS_F_CONNECTED)) == (NS_F_ACCEPTED | NS_F_CONNECTED) && !hc->ws &&
        now - c->last_read >= idle && now - c->last_write >= idle) {
        NS_HTTP_LOG(hc, "close after inactivity %u s", ns_http_param_keepalive_time);
        hc->flags |= NS_HTTP_F_CLOSE;
    }
}

// Pending output is dropped first; a response is delivered only while a client request is awaited,
// with the error code unless the close ends a read-to-end-of-stream response.
void error(ns_http_conn_t *hc, uint16_t code) {
    NS_HTTP_LOG(hc, "ERROR: %s", errstr(code));
    ns_http_out_free(hc);
    raise(hc, NS_HTTP_EV_ERROR, &code);
    if (!(hc->flags & NS_HTTP_F_AWAITING)) return;
    // A response that runs until the peer closes is complete when the connection ends.
    if (code == NS_ERROR_CONNECTION_CLOSED && ns_http_response_eof(hc)) return ns_http_deliver(hc, 0, nullptr);
    ns_http_deliver(hc, code, errstr(code));
}

}  // namespace

void ns_http_log(ns_http_conn_t *hc, const char *fmt, ...) {
    if (!ns_http_on_log) return;
    va_list ap;
    va_start(ap, fmt);
    ns_vlog_line(ns_http_on_log, hc ? hc->conn : nullptr, fmt, ap);
    va_end(ap);
}

// Listener events are ignored; the created event is handled before user_data holds a record, and a
// WebSocket hook that returns non-zero keeps the event from the HTTP handling below.
int ns_http_conn_cb(ns_conn_t *c, int event, void *data, void *) {
    if (c->flags & NS_F_LISTENER) return 0;
    if (event == NS_EV_CREATED) {
        created(c);
        return 0;
    }
    ns_http_conn_t *hc = (ns_http_conn_t *)c->user_data;
    if (!hc) return 0;
    if (hc->ws && ns_http_ws_ops && ns_http_ws_ops->event(hc, event, data)) return 0;
    switch (event) {
    case NS_EV_CONNECTED:
        raise(hc, NS_HTTP_EV_CONNECTED, nullptr);
        ns_http_flush(hc);
        break;
    case NS_EV_WRITABLE: ns_http_flush(hc); break;
    case NS_EV_ERROR: error(hc, *(uint16_t *)data); break;
    case NS_EV_DISCONNECTED: raise(hc, NS_HTTP_EV_DISCONNECTED, data); break;
    // Closing is deferred to the tick, so requests for it made by ns_http_close, keep-alive expiry
    // or a delivered response all take effect here.
    case NS_EV_TICK:
        tick(hc);
        if (hc->flags & NS_HTTP_F_CLOSE) ns_close(c);
        break;
    case NS_EV_DELETED: deleted(hc); break;
    }
    // Nothing points into the read buffer (header blocks are copied), so NS_EV_BUFFER_MOVED
    // needs no work here.
    return 0;
}

// Safe to repeat: the old gzip directory is released first; the entity tag offset is a random
// value in [0, 999,999,999].
void ns_http_init(void) {
    ns_init();
    NS_HTTP_LOG(nullptr, "init");
    ns_http_init_errors();
    ns_http_parser_settings_init();
    srandom((unsigned)time(nullptr));
    ns_http_etag_offset = (uint32_t)(random() % 1000000000);
    free(ns_http_gzip_dir);
    ns_http_gzip_dir = nullptr;
    if (ns_http_param_gzip_cache_enabled) {
        char *dir = ns_http_param_gzip_cache_dir ? strdup(ns_http_param_gzip_cache_dir) : file_exedir("cache");
        // The gzip directory is kept only when it was just made or already exists; otherwise gzip
        // copies are off.
        if (dir && (mkdir(dir, 0755) == 0 || file_direxists(dir))) ns_http_gzip_dir = dir;
        else
            free(dir);
    }
}

// The ns layer is freed before the listener entries that its connections point at.
void ns_http_free(void) {
    NS_HTTP_LOG(nullptr, "free");
    ns_free();
    while (pair_t *p = listeners) {
        listeners = p->next;
        free(p);
    }
    free(ns_http_gzip_dir);
    ns_http_gzip_dir = nullptr;
}

ns_conn_t *ns_http_listen(uint16_t port, int tls, ns_http_callback_t cb, void *user_data) {
    NS_HTTP_LOG(nullptr, "listen %u, ssl: %s", port, tls ? "enabled" : "disabled");
    // The entry outlives this call, since every connection the listener accepts reads it later.
    pair_t *p = (pair_t *)malloc(sizeof *p);
    *p = {cb, user_data, listeners};
    listeners = p;
    return ns_tcp_listen(port, tls, ns_http_conn_cb, p);
}

ns_http_conn_t *ns_http_connect(const char *host, uint16_t port, int tls, int mark, uint32_t timeout, uint8_t reconnect,
                                ns_http_callback_t cb, void *user_data) {
    pair_t p = {cb, user_data, nullptr};  // read on the created event inside ns_tcp_create
    ns_conn_t *c = ns_tcp_create(host, port, tls, mark, timeout, reconnect, ns_http_conn_cb, &p);
    // The created event has already run inside ns_tcp_create, so the record is in place.
    ns_http_conn_t *hc = (ns_http_conn_t *)c->user_data;
    // With no host the connection is created but no connect is started.
    if (host) ns_connect(c);
    NS_HTTP_LOG(hc, "connect to %s:%u", host ? host : "", port);
    return hc;
}

// Only marks the connection; the close happens at its next tick.
void ns_http_close(ns_http_conn_t *hc) {
    if (hc) hc->flags |= NS_HTTP_F_CLOSE;
}
