// JSON-RPC over WebSocket text messages: the listener (alone, or in front of an HTTP listener
// already open on the port), client connections and the HTTP callback that carries the records.
#include "net/ns_http_ws.h"
#include "rpc/ns_rpc_internal.h"

namespace {

int rpc_ws_handler(ns_http_conn_t *hc, char *message, uint32_t len) {
    if (hc->owner != NS_RPC_TAG_HTTP) return -1;
    return rpc_receive((ns_rpc_t *)hc->user_data, message, len);
}

int rpc_http_cb(ns_http_conn_t *hc, int ev, void *data, void *user_data) {
    if (hc->owner != NS_RPC_TAG_HTTP) {
        // Not a JSON-RPC connection (yet): user data is the listener record or the connect pair.
        const rpc_listener_t *from = (const rpc_listener_t *)user_data;
        if (!from) return 0;
        if ((hc->conn->flags & NS_F_ACCEPTED) && from->prev_callback)
            from->prev_callback(hc, ev, data, from->prev_user_data);
        if (ev != NS_HTTP_EV_WS_CREATED) return 0;
        ns_rpc_t *rpc = rpc_create(hc, hc->conn, NS_RPC_F_WS, from);
        hc->user_data = rpc;
        hc->owner = NS_RPC_TAG_HTTP;
        rpc_created(rpc, "WS");
        return 0;
    }
    ns_rpc_t *rpc = (ns_rpc_t *)user_data;
    switch (ev) {
    case NS_HTTP_EV_WS_CONNECTED:
        hc->ws->handler = rpc_ws_handler;
        rpc_connected(rpc);
        break;
    case NS_HTTP_EV_WS_DISCONNECTED: rpc_disconnected(rpc, (uint16_t *)data); break;
    case NS_HTTP_EV_WS_ERROR: rpc_error(rpc, (uint16_t *)data); break;
    case NS_HTTP_EV_WS_TICK: rpc_event(rpc, NS_RPC_EV_TICK, nullptr); break;
    case NS_HTTP_EV_DELETED:  // raised before NS_HTTP_EV_WS_DELETED, which then goes nowhere
        rpc_deleted(rpc, "WS");
        hc->user_data = nullptr;
        hc->callback = nullptr;
        hc->owner = 0;
        break;
    }
    return 0;
}

// Stands in as the callback of an HTTP listener taken over by a WebSocket listener: each accepted
// connection is handed back to the HTTP layer with that listener's own pair, then its HTTP record
// is given this module's callback, which passes on what is not JSON-RPC.
int rpc_ws_accept_cb(ns_conn_t *c, int ev, void *data, void *user_data) {
    if ((c->flags & NS_F_LISTENER) || ev != NS_EV_CREATED) return 0;
    rpc_listener_t *rec = (rpc_listener_t *)user_data;
    c->callback = ns_http_conn_cb;
    c->user_data = rec->http_pair;
    ns_http_conn_cb(c, ev, data, c->user_data);
    ns_http_conn_t *hc = (ns_http_conn_t *)c->user_data;
    rec->prev_callback = hc->callback;
    rec->prev_user_data = hc->user_data;
    hc->callback = rpc_http_cb;
    hc->user_data = rec;
    return 0;
}

ns_http_conn_t *rpc_ws_server(ns_rpc_t *rpc) {
    const uint8_t both = NS_RPC_F_SERVER | NS_RPC_F_WS;
    return rpc && (rpc->flags & both) == both ? (ns_http_conn_t *)rpc->transport : nullptr;
}

}  // namespace

ns_conn_t *ns_rpc_ws_listen(uint16_t port, int tls, ns_rpc_callback_t cb, void *user_data) {
    RPC_LOG(nullptr, "listen WS port %u, ssl: %s", port, tls ? "enabled" : "disabled");
    rpc_listener_t *rec = rpc_listener(cb, user_data);
    for (ns_conn_t *c = ns_connections; c; c = c->next) {
        if (!(c->flags & NS_F_LISTENER) || (c->flags & NS_F_CLOSED) || c->callback != ns_http_conn_cb ||
            ns_port(c) != port)
            continue;
        rec->http_pair = c->user_data;
        c->callback = rpc_ws_accept_cb;
        c->user_data = rec;
        return c;
    }
    return ns_http_listen(port, tls, rpc_http_cb, rec);
}

ns_rpc_t *ns_rpc_ws_connect(const char *url, int mark, uint16_t timeout, ns_rpc_callback_t cb, void *user_data) {
    rpc_listener_t from{cb, user_data, nullptr, nullptr, nullptr};
    ns_http_conn_t *hc = ns_http_ws_connect(url, mark, timeout, rpc_http_cb, &from);
    if (hc->owner == NS_RPC_TAG_HTTP) return (ns_rpc_t *)hc->user_data;
    // No WebSocket record (a URL that cannot be split): nothing may keep the pair on the stack.
    hc->callback = nullptr;
    hc->user_data = nullptr;
    return nullptr;
}

const char *ns_rpc_get_header(ns_rpc_t *rpc, const char *name) {
    ns_http_conn_t *hc = rpc_ws_server(rpc);
    return hc && hc->request ? ns_http_get_header_str(&hc->request->headers, name) : nullptr;
}

char *ns_rpc_get_cookie(ns_rpc_t *rpc, const char *name) {
    ns_http_conn_t *hc = rpc_ws_server(rpc);
    return hc && hc->request ? ns_http_get_request_cooikie(hc->request, name) : nullptr;
}
