// JSON-RPC connections: module lifecycle, log channels, record creation on the transports'
// events, listening, connecting, accessors and the tick that fails unanswered requests.
#include "rpc/ns_rpc.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/err.h"
#include "net/ns_bnry.h"
#include "net/ns_http_ws.h"
#include "rpc/ns_rpc_internal.h"

// Hook of the general log lines that ns_rpc_log writes; while it is null, ns_rpc_log formats
// nothing.
void (*ns_rpc_on_log)(const char *line) = nullptr;
// Hooks of the API and application log channels, fed by rpc_log_line through ns_rpc_log_api and
// ns_rpc_log_app; a null hook drops the line.
void (*ns_rpc_on_log_api)(ns_rpc_t *rpc, const char *line) = nullptr;
void (*ns_rpc_on_log_app)(ns_rpc_t *rpc, const char *line) = nullptr;
// Nonzero: each non-empty line of the channel starts with "[%09u] " holding the record's number,
// or with dashes when no record is given.
uint8_t ns_rpc_param_log_api_connection_id = 1;
uint8_t ns_rpc_param_log_app_connection_id = 1;

// Module state shared by the RPC files: the init mark, the JSON parse context and its peak, the
// message and API text buffers, the string buffer, the scan buffer and the record being deleted.
ns_rpc_state_t rpc_g;

namespace {

// Held through unique_ptr so the pointers given to transports as user_data stay put while the
// vector grows; they live until ns_rpc_free.
std::vector<std::unique_ptr<rpc_listener_t>> rpc_listeners;

// Registration order is part of the published error list.
void ns_rpc_init_errors(void) {
    ERRREG(NS_RPC_ERROR_DISCONNECTED);
    ERRREG(NS_RPC_ERROR_TIMEOUT);
    ERRREG(NS_RPC_ERROR_SUBCRIPTION_EVENT);
    ERRREG(NS_RPC_ERROR_PARSER);
    ERRREG(NS_RPC_ERROR_REQUEST);
    ERRREG(NS_RPC_ERROR_METHOD);
    ERRREG(NS_RPC_ERROR_PARAMS);
    ERRREG(NS_RPC_ERROR_INTERNAL);
}

// The JSON-RPC record a network connection carries, found through the transport's tag.
ns_rpc_t *rpc_of(ns_conn_t *c) {
    if ((c->flags & NS_F_LISTENER) || !c->user_data) return nullptr;
    if (c->tag == NS_TAG_BNRY) {
        ns_bnry_conn_t *b = (ns_bnry_conn_t *)c->user_data;
        return b->tag == NS_RPC_TAG_BNRY ? (ns_rpc_t *)b->user_data : nullptr;
    }
    if (c->tag == NS_TAG_HTTP || c->tag == NS_TAG_WS) {
        ns_http_conn_t *hc = (ns_http_conn_t *)c->user_data;
        return hc->owner == NS_RPC_TAG_HTTP ? (ns_rpc_t *)hc->user_data : nullptr;
    }
    return nullptr;
}

// The line is cut at 256 bytes. An empty format gets no prefix, so the hook receives an empty
// line.
void rpc_log_line(ns_rpc_t *rpc, void (*hook)(ns_rpc_t *, const char *), uint8_t with_id, const char *fmt, va_list ap) {
    if (!hook || !fmt) return;
    char line[256];
    int n = 0;
    if (with_id && *fmt)
        n = rpc ? snprintf(line, sizeof line, "[%09u] ", rpc->number) : snprintf(line, sizeof line, "[---------] ");
    vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
    hook(rpc, line);
}

// Gives -1 for a BNRY connection that is not an RPC one. The byte after the payload is saved and
// put back, so the next frame stays whole whatever the parser writes there.
int rpc_bnry_raw(ns_bnry_conn_t *b, char *payload, uint32_t len) {
    if (b->tag != NS_RPC_TAG_BNRY) return -1;
    // The parser may write a NUL just past the text, where the next frame already waits.
    char after = payload[len];
    int r = rpc_receive((ns_rpc_t *)b->user_data, payload, len);
    payload[len] = after;
    return r;
}

// At creation user_data is the listener record; after it, the transport hands back the record
// stored in b->user_data. Events of connections another module tagged are ignored.
int rpc_bnry_cb(ns_bnry_conn_t *b, int ev, void *data, void *user_data) {
    if (ev == NS_BNRY_EV_CREATED) {
        // rpc_create copies the listener's callback and user_data, so a listener on the stack of a
        // connect call only has to outlive this event.
        ns_rpc_t *rpc = rpc_create(b, b->conn, NS_RPC_F_BNRY, (const rpc_listener_t *)user_data);
        b->user_data = rpc;
        b->tag = NS_RPC_TAG_BNRY;
        rpc_created(rpc, "BNRY");
        return 0;
    }
    if (b->tag != NS_RPC_TAG_BNRY) return 0;
    ns_rpc_t *rpc = (ns_rpc_t *)user_data;
    switch (ev) {
    case NS_BNRY_EV_CONNECTED:
        // From the connect on, frames go straight to rpc_receive through the raw handler.
        b->raw = rpc_bnry_raw;
        rpc_connected(rpc);
        break;
    case NS_BNRY_EV_DISCONNECTED: rpc_disconnected(rpc, (uint16_t *)data); break;
    case NS_BNRY_EV_ERROR: rpc_error(rpc, (uint16_t *)data); break;
    case NS_BNRY_EV_TICK: rpc_event(rpc, NS_RPC_EV_TICK, nullptr); break;
    case NS_BNRY_EV_DELETED:
        // The record is freed inside rpc_deleted. The fields are cleared after it, so no later
        // transport call reaches the freed record.
        rpc_deleted(rpc, "BNRY");
        b->user_data = nullptr;
        b->callback = nullptr;
        b->raw = nullptr;
        b->tag = 0;
        break;
    }
    return 0;
}

// A peer that holds a served subscription waits for events: its silence is no sign that it is
// gone, so the inactivity supervision of its accepted connection rests while it does. A peer
// that promised a WebSocket heartbeat is still held to it.
void rpc_keep_subscriber(const ns_rpc_t *rpc, ns_conn_t *nc) {
    // Only accepted connections are touched. Clearing the mask also clears the countdown already
    // running.
    if (!(nc->flags & NS_F_ACCEPTED)) return;
    const ns_http_conn_t *hc = (rpc->flags & NS_RPC_F_WS) ? (const ns_http_conn_t *)rpc->transport : nullptr;
    if (rpc->served_subscriptions && !(hc && hc->ws && hc->ws->heartbeat))
        nc->flags &= ~(NS_F_INACTIVITY | NS_F_COUNTDOWN_MASK);
    else
        nc->flags |= NS_F_INACTIVITY;
}

// An outgoing request is due when it was never sent, or when at least nc->timeout has passed since
// its time. For example, with timeout 30, a request sent at 100 is failed by the first tick at 130
// or later. After that, remote subscriptions are freed and a pending close is carried out.
void rpc_tick_conn(ns_rpc_t *rpc, ns_conn_t *nc, uint64_t now) {
    rpc_keep_subscriber(rpc, nc);
    for (ns_rpc_request_t *r = rpc->queue; r; r = r->next)
        if ((r->flags & NS_RPC_REQ_OUT) && (!(r->flags & NS_RPC_REQ_SENT) || now - r->time >= nc->timeout))
            r->flags |= RPC_REQ_DUE;
    rpc_fail_marked(rpc, true);
    rpc_sub_free_remote(rpc, false);
    // ns_rpc_close only sets the flag, so the connection is closed here, on the tick and outside
    // the caller's callbacks.
    if (rpc->flags & NS_RPC_F_CLOSE) {
        rpc->flags &= (uint8_t)~NS_RPC_F_CLOSE;
        ns_close(nc);
    }
}

// Registered as the poll handler in ns_rpc_init. Subscriptions are collected before the walk over
// every connection that carries a record.
void rpc_tick(void) {
    rpc_sub_collect();
    uint64_t now = ns_clock();
    for (ns_conn_t *c = ns_connections; c; c = c->next)
        if (ns_rpc_t *rpc = rpc_of(c)) rpc_tick_conn(rpc, c, now);
}

}  // namespace

rpc_listener_t *rpc_listener(ns_rpc_callback_t cb, void *user_data) {
    rpc_listeners.push_back(std::make_unique<rpc_listener_t>(rpc_listener_t{cb, user_data, nullptr, nullptr, nullptr}));
    return rpc_listeners.back().get();
}

// calloc leaves every other field zero and the flags hold only the kind. The number is the network
// connection's id, which lets ns_rpc_get_connection find the record again.
ns_rpc_t *rpc_create(void *transport, ns_conn_t *nc, uint8_t kind, const rpc_listener_t *from) {
    ns_rpc_t *rpc = (ns_rpc_t *)calloc(1, sizeof *rpc);
    rpc->transport = transport;
    rpc->flags = kind;
    rpc->callback = from->callback;
    rpc->user_data = from->user_data;
    rpc->number = nc->id;
    rpc_queue_init(rpc);
    return rpc;
}

// Roles, kind and address of a new record; then its created event.
void rpc_created(ns_rpc_t *rpc, const char *kind) {
    ns_conn_t *nc = ns_rpc_get_nc(rpc);
    bool in = nc->flags & NS_F_ACCEPTED;
    if (in) rpc->flags |= NS_RPC_F_SERVER;
    if (nc->flags & NS_F_CLIENT) rpc->flags |= NS_RPC_F_CLIENT;
    if (nc->flags & NS_F_UNIX) {
        rpc->flags |= NS_RPC_F_UNIX;
        // The path points into the connection's address and is not copied.
        rpc->path = ((ns_unix_addr_t *)nc->addr)->path;
        RPC_LOG(rpc, "create %s %s connection %s %s", in ? "incoming" : "outgoing", kind, in ? "on" : "to", rpc->path);
    } else if (nc->flags & NS_F_TCP) {
        const ns_tcp_addr_t *a = (const ns_tcp_addr_t *)nc->addr;
        rpc->flags |= NS_RPC_F_TCP;
        rpc->host = a->host;
        // An incoming record keeps the port it was accepted on, an outgoing one the remote port.
        rpc->port = in ? a->listen_port : a->port;
        if (in) RPC_LOG(rpc, "create incoming %s connection on localhost:%u", kind, rpc->port);
        else
            RPC_LOG(rpc, "create outgoing %s connection to %s:%u", kind, rpc->host ? rpc->host : "", rpc->port);
    }
    // A connection that is already up when its record is made counts as a connect. The connects
    // count is what the core client compares to notice a reconnect.
    if (nc->flags & NS_F_CONNECTED) {
        rpc->flags |= NS_RPC_F_CONNECTED;
        rpc->connects++;
    }
    rpc_event(rpc, NS_RPC_EV_CREATED, nullptr);
}

void rpc_connected(ns_rpc_t *rpc) {
    rpc->flags |= NS_RPC_F_CONNECTED;
    rpc->connects++;
    RPC_LOG(rpc, "connected");
    rpc_event(rpc, NS_RPC_EV_CONNECTED, nullptr);
}

void rpc_disconnected(ns_rpc_t *rpc, uint16_t *code) {
    // A second disconnect is ignored, so the event, the queue clearing and the loss of
    // subscriptions happen once per connection. The user's callback sees the event before the
    // queue is cleared.
    if (!(rpc->flags & NS_RPC_F_CONNECTED)) return;
    rpc->flags &= (uint8_t)~NS_RPC_F_CONNECTED;
    RPC_LOG(rpc, "disconnected, error: %s", errstr(*code));
    rpc_event(rpc, NS_RPC_EV_DISCONNECTED, code);
    rpc_clear_queue(rpc, false);
    rpc_sub_lost(rpc);
}

void rpc_error(ns_rpc_t *rpc, uint16_t *code) {
    RPC_LOG(rpc, "ERROR: %s", errstr(*code));
    rpc_event(rpc, NS_RPC_EV_ERROR, code);
}

// The last event of a record. The hold mark keeps a record with queued requests alive, so a
// queue is left over only when the loop itself is torn down.
void rpc_deleted(ns_rpc_t *rpc, const char *kind) {
    // While queue and subscriptions are torn down, rpc_g.deleting names this record. The deleted
    // event follows only after they are gone, and the record is freed after it.
    rpc_g.deleting = rpc;
    rpc_clear_queue(rpc, true);
    rpc_sub_lost(rpc);
    rpc_sub_free_remote(rpc, true);
    rpc_g.deleting = nullptr;
    rpc_event(rpc, NS_RPC_EV_DELETED, nullptr);
    RPC_LOG(rpc, "delete %s connection", kind);
    rpc_queue_free(rpc);
    free(rpc);
}

void rpc_event(ns_rpc_t *rpc, int ev, void *data) {
    if (rpc->callback) rpc->callback(rpc, ev, data, rpc->user_data);
}

void rpc_transport_send(ns_rpc_t *rpc, const char *text, uint64_t len) {
    // The length is cut to 32 bits for both transports.
    if (rpc->flags & NS_RPC_F_BNRY) ns_bnry_send((ns_bnry_conn_t *)rpc->transport, text, (uint32_t)len);
    else
        ns_http_ws_send_text((ns_http_conn_t *)rpc->transport, text, (uint32_t)len);
}

void rpc_transport_sendv(ns_rpc_t *rpc, const ns_piece_t *pieces, int count) {
    // Casts to BNRY without checking, so it is only for records with NS_RPC_F_BNRY.
    ns_bnry_sendv((ns_bnry_conn_t *)rpc->transport, pieces, count);
}

void ns_rpc_init(void) {
    // A second call does nothing until ns_rpc_free has run.
    if (rpc_g.inited) return;
    rpc_g.inited = true;
    ns_rpc_init_errors();
    json_init_ctx(&rpc_g.ctx);
    jstr_init(&rpc_g.msg, 1024);
    jstr_init(&rpc_g.api, 1024);
    json_init_buffer(&rpc_g.strbuf, nullptr);
    rpc_g.scan.reserve(5);
    ns_bnry_init();
    ns_http_init();
    ns_listen_poll(rpc_tick);
}

uint64_t ns_rpc_shrink(void) {
    constexpr uint64_t keep = 65536;
    uint64_t bytes = ns_shrink_buffers();
    // While a message is being built, only the network buffers are given back.
    if (!rpc_g.inited || rpc_g.msg_busy) return bytes;
    // Blocks the last second used half of stay: they would only be grown again.
    int32_t ctx_peak = std::exchange(rpc_g.ctx_peak, 0);
    if (uint64_t had = uint64_t(rpc_g.ctx.capacity) * sizeof(json_tok_t);
        had > keep && 2 * ctx_peak < rpc_g.ctx.capacity) {
        json_free_ctx(&rpc_g.ctx);
        bytes += had;
    }
    // The string buffer is freed whenever it exceeds 64 KiB, whatever its use.
    if (rpc_g.strbuf.size > keep) {
        bytes += rpc_g.strbuf.size;
        json_free_buffer(&rpc_g.strbuf);
    }
    bytes += jstr_shrink_unused(&rpc_g.msg, &rpc_g.msg_peak, 1024);
    return bytes + jstr_shrink(&rpc_g.api, 1024);
}

void ns_rpc_free(void) {
    if (!rpc_g.inited) return;
    // Client records' queues are cleared before server records', and all of them before the
    // transports and subscriptions go.
    for (uint8_t role : {NS_RPC_F_CLIENT, NS_RPC_F_SERVER})
        for (ns_conn_t *c = ns_connections; c; c = c->next)
            if (ns_rpc_t *rpc = rpc_of(c); rpc && (rpc->flags & role)) rpc_clear_queue(rpc, true);
    ns_bnry_free();
    ns_http_free();
    rpc_sub_free_all();
    rpc_registry_free();
    rpc_listeners.clear();
    rpc_listeners.shrink_to_fit();
    jstr_free(&rpc_g.msg);
    jstr_free(&rpc_g.api);
    json_free_ctx(&rpc_g.ctx);
    json_free_buffer(&rpc_g.strbuf);
    std::string().swap(rpc_g.scan);
    // With the mark cleared, ns_rpc_init may run again.
    rpc_g.inited = false;
}

ns_conn_t *ns_rpc_bnry_unix_listen(const char *path, ns_rpc_callback_t cb, void *user_data) {
    RPC_LOG(nullptr, "listen BNRY UNIX %s", path ? path : "");
    // Each listen gets its own listener record, handed to the transport as user_data.
    return ns_bnry_unix_listen(path, rpc_bnry_cb, rpc_listener(cb, user_data));
}

ns_conn_t *ns_rpc_bnry_tcp_listen(uint16_t port, int tls, ns_rpc_callback_t cb, void *user_data) {
    RPC_LOG(nullptr, "listen BNRY TCP port %u, ssl: %s", port, tls ? "enabled" : "disabled");
    return ns_bnry_tcp_listen(port, tls, rpc_bnry_cb, rpc_listener(cb, user_data));
}

ns_rpc_t *ns_rpc_bnry_unix_connect(const char *path, uint16_t timeout, ns_rpc_callback_t cb, void *user_data) {
    rpc_listener_t from{cb, user_data, nullptr, nullptr, nullptr};
    ns_bnry_conn_t *b = ns_bnry_unix_connect(path, timeout, 1, rpc_bnry_cb, &from);
    // Gives a record only when the created event ran during the connect call and tagged the
    // connection; otherwise null.
    return b && b->tag == NS_RPC_TAG_BNRY ? (ns_rpc_t *)b->user_data : nullptr;
}

ns_rpc_t *ns_rpc_bnry_tcp_connect(const char *host, uint16_t port, int tls, int mark, uint16_t timeout,
                                  ns_rpc_callback_t cb, void *user_data) {
    rpc_listener_t from{cb, user_data, nullptr, nullptr, nullptr};
    ns_bnry_conn_t *b = ns_bnry_tcp_connect(host, port, tls, mark, timeout, 1, rpc_bnry_cb, &from);
    return b && b->tag == NS_RPC_TAG_BNRY ? (ns_rpc_t *)b->user_data : nullptr;
}

void ns_rpc_close(ns_rpc_t *rpc) {
    if (!rpc) return;
    RPC_LOG(rpc, "close");
    // Only marks the record; the next tick closes the connection.
    rpc->flags |= NS_RPC_F_CLOSE;
}

void ns_rpc_close_softly(ns_rpc_t *rpc) {
    if (!rpc) return;
    RPC_LOG(rpc, "close softly");
    ns_close_softly(ns_rpc_get_nc(rpc));
}

void ns_rpc_disconnect(ns_rpc_t *rpc) {
    if (!rpc) return;
    RPC_LOG(rpc, "disconnect");
    ns_disconnect(ns_rpc_get_nc(rpc));
}

ns_conn_t *ns_rpc_get_nc(ns_rpc_t *rpc) {
    // Null for a null record or one whose transport is gone.
    if (!rpc || !rpc->transport) return nullptr;
    if (rpc->flags & NS_RPC_F_BNRY) return ((ns_bnry_conn_t *)rpc->transport)->conn;
    return ((ns_http_conn_t *)rpc->transport)->conn;
}

ns_rpc_t *ns_rpc_get_connection(uint32_t number) {
    ns_conn_t *c = ns_find_connection(number);
    return c ? rpc_of(c) : nullptr;
}

ns_rpc_request_t *ns_rpc_get_request(uint32_t number, uint64_t seq) {
    ns_rpc_t *rpc = ns_rpc_get_connection(number);
    return rpc ? rpc_find_seq(rpc, seq) : nullptr;
}

const char *ns_rpc_get_remote_ip(ns_rpc_t *rpc) {
    ns_conn_t *nc = ns_rpc_get_nc(rpc);
    return nc ? ns_ip(nc) : nullptr;
}

void ns_rpc_swap_client_to_server(ns_rpc_t *rpc, uint16_t timeout) {
    if (!rpc) return;
    // Drops the queued requests, clears the server role and sets the client role. The connection
    // gets the timeout only when it has none, and the tick uses that timeout to fail unanswered
    // requests.
    rpc_clear_queue(rpc, true);
    rpc->flags = (uint8_t)((rpc->flags & ~NS_RPC_F_SERVER) | NS_RPC_F_CLIENT);
    ns_conn_t *nc = ns_rpc_get_nc(rpc);
    if (nc && !nc->timeout) nc->timeout = timeout;
}

void ns_rpc_swap_server_to_client(ns_rpc_t *rpc) {
    if (!rpc) return;
    // Drops the queued requests, clears the client role and sets the server role; the timeout is
    // left as it is.
    rpc_clear_queue(rpc, true);
    rpc->flags = (uint8_t)((rpc->flags & ~NS_RPC_F_CLIENT) | NS_RPC_F_SERVER);
}

void ns_rpc_log(ns_rpc_t *rpc, const char *fmt, ...) {
    if (!ns_rpc_on_log || !fmt) return;
    va_list ap;
    va_start(ap, fmt);
    // The network connection may be null for a null record, and the line is then written without
    // it.
    ns_vlog_line(ns_rpc_on_log, ns_rpc_get_nc(rpc), fmt, ap);
    va_end(ap);
}

void ns_rpc_log_api(ns_rpc_t *rpc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    rpc_log_line(rpc, ns_rpc_on_log_api, ns_rpc_param_log_api_connection_id, fmt, ap);
    va_end(ap);
}

void ns_rpc_log_app(ns_rpc_t *rpc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    rpc_log_line(rpc, ns_rpc_on_log_app, ns_rpc_param_log_app_connection_id, fmt, ap);
    va_end(ap);
}
