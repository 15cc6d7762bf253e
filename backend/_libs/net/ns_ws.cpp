// WebSocket connections: the server and client upgrades, the events of upgraded connections,
// the heartbeat, the "  WS" log channel and tunnels.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "base/str_util.h"
#include "net/ns_http_ws.h"

uint16_t ns_http_ws_param_min_heartbeat = 500;
uint16_t ns_http_ws_param_max_heartbeat = 32767;  // twice this still fits the 16-bit time-out

void (*ns_http_ws_on_log)(const char *text) = nullptr;

// Same line format as the HTTP channel: the HTTP writer is lent our hook for one line
// (single-threaded, so nothing else logs meanwhile).
void ns_http_ws_log(ns_http_conn_t *hc, const char *fmt, ...) {
    if (!ns_http_ws_on_log) return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    void (*http)(const char *) = ns_http_on_log;
    ns_http_on_log = ns_http_ws_on_log;
    ns_http_log(hc, "%s", text);
    ns_http_on_log = http;
}

namespace {

void raise(ns_http_conn_t *hc, int ev, void *data) {
    if (hc->callback) hc->callback(hc, ev, data, hc->user_data);
}

ns_http_ws_t *ws_new(ns_http_conn_t *hc) {
    ns_http_ws_t *ws = (ns_http_ws_t *)calloc(1, sizeof *ws);
    ws->ping_text = "PING";
    ws->pong_text = "PONG";
    hc->ws = ws;
    return ws;
}

void ws_upgraded(ns_http_conn_t *hc) {
    hc->flags |= NS_HTTP_F_UPGRADED;
    hc->conn->tag = NS_TAG_WS;
    // Only input proves the peer alive: our own heartbeat frames must not keep a dead link open.
    hc->conn->flags |= NS_F_INACTIVITY | NS_F_WRITE_IDLE;
}

void server_upgrade(ns_http_conn_t *hc) {
    ns_http_request_t *r = hc->request;
    ns_conn_t *c = hc->conn;
    const char *up = ns_http_get_header_str(&r->headers, "Upgrade");
    NS_HTTP_WS_LOG(hc, "upgrade: %s", up ? up : "");
    const char *key = ns_http_get_header_str(&r->headers, "Sec-WebSocket-Key");
    if (!key) {
        ns_http_respond_error(r, 400, nullptr);
        hc->request = nullptr;
        ns_http_request_free(r);
        return;
    }
    ns_http_ws_t *ws = ws_new(hc);
    NS_HTTP_WS_LOG(hc, "created");
    raise(hc, NS_HTTP_EV_WS_CREATED, r);
    ws_upgraded(hc);
    char accept[29];
    ns_http_ws_accept_key(accept, key);
    kv_t h;
    ns_http_init_headers(&h, 3);
    ns_http_set_header_str(&h, "Connection", "Upgrade");
    ns_http_set_header_str(&h, "Upgrade", "websocket");
    ns_http_set_header_str(&h, "Sec-WebSocket-Accept", accept);
    ns_http_respond_ex(r, 101, &h, nullptr, 0, 1);
    ns_http_free_headers(&h);
    // Clamped so that a peer can neither switch supervision off (0 after a cast, or a time-out
    // beyond 16 bits) nor make us beat every tick.
    int64_t beat = ns_http_get_header_int(&r->headers, "X-WebSocket-Heartbeat");
    if (beat > 0) {
        if (beat < ns_http_ws_param_min_heartbeat) beat = ns_http_ws_param_min_heartbeat;
        if (beat > ns_http_ws_param_max_heartbeat) beat = ns_http_ws_param_max_heartbeat;
        ws->heartbeat = (uint16_t)beat;
        c->timeout = ns_ms16(c, 2 * (uint32_t)beat);
    }
    // A local front end passes on its client's address; from anyone else the header is ignored.
    const char *tip = ns_http_get_header_str(&r->headers, "X-WebSocket-Tunnel-IP");
    ns_tcp_addr_t *a = (ns_tcp_addr_t *)c->addr;
    uint32_t ip = tip ? ns_strtoip(tip) : 0;
    if (ip && a && a->ip == 0x7f000001) {
        a->ip = ip;
        free(a->host);
        a->host = strdup(ns_iptostr(ip));
    }
    NS_HTTP_WS_LOG(hc, "connected");
    raise(hc, NS_HTTP_EV_WS_CONNECTED, nullptr);
}

void client_request(ns_http_conn_t *hc) {
    ns_http_ws_t *ws = hc->ws;
    ns_conn_t *c = hc->conn;
    NS_HTTP_WS_LOG(hc, "connect to %s", ws->url);
    ns_http_request_free(hc->request);
    ns_http_response_free(hc->response);
    hc->response = nullptr;
    ns_http_request_t *r = hc->request = ns_http_request_new(hc);
    r->url = strdup(ws->url);
    r->head = strdup(ws->url);
    uri_parse(&r->uri, r->head);
    r->start = ns_clock();
    r->timeout = c->timeout;
    uint32_t nonce[4];
    for (uint32_t &w : nonce) w = ns_http_ws_random();
    str_base64_encode_buf(ws->key, nonce, sizeof nonce);
    kv_t *h = &r->headers;
    ns_http_init_headers(h, 8);
    ns_http_set_header_str(h, "Host", r->uri.host);
    ns_http_set_header_str(h, "Connection", "Upgrade");
    ns_http_set_header_str(h, "Upgrade", "websocket");
    ns_http_set_header_str(h, "Sec-WebSocket-Version", "13");
    ns_http_set_header_str(h, "Sec-WebSocket-Key", ws->key);
    ns_http_set_header_int(h, "X-WebSocket-Heartbeat", c->timeout / 2);
    if (ws->tunnel) kv_push(h, "X-WebSocket-Tunnel-IP", strdup(ns_iptostr(ws->tunnel_ip)), KV_OWN_VALUE);
    uri_t path = r->uri;
    path.host = nullptr;  // from "/" on
    char *target = ns_http_absolute_url(&path, "http", 0, 0);
    ns_http_push_method(hc, HTTP_GET, target, 1, 1);
    free(target);
    ns_http_push_headers(hc, h);
    hc->flags = (uint8_t)((hc->flags & ~NS_HTTP_F_CLOSE) | NS_HTTP_F_AWAITING);
    ns_http_flush(hc);
}

void client_upgrade(ns_http_conn_t *hc) {
    ns_http_ws_t *ws = hc->ws;
    ns_http_response_t *m = hc->response;
    const char *up = ns_http_get_header_str(&m->headers, "Upgrade");
    NS_HTTP_WS_LOG(hc, "upgrade: %s", up ? up : "");
    hc->flags &= (uint8_t)~NS_HTTP_F_AWAITING;
    const char *got = ns_http_get_header_str(&m->headers, "Sec-WebSocket-Accept");
    char want[29];
    ns_http_ws_accept_key(want, ws->key);
    if (!got || strcmp(got, want)) {
        NS_HTTP_WS_LOG(hc, "invalid Sec-WebSocket-Key");
        ns_disconnect(hc->conn);  // the reconnecting client tries again later
        return;
    }
    ws_upgraded(hc);
    ws->heartbeat = hc->conn->timeout / 2;
    NS_HTTP_WS_LOG(hc, "connected");
    raise(hc, NS_HTTP_EV_WS_CONNECTED, nullptr);
    // The accepted end held back what arrived meanwhile.
    ns_http_conn_t *peer = ws->tunnel;
    if (peer) {
        int e = ns_parse(peer->conn);
        if (e) ns_error(peer->conn, e);
    }
}

void upgrade(ns_http_conn_t *hc) {
    if (hc->conn->flags & NS_F_ACCEPTED) return server_upgrade(hc);
    if (hc->ws) return client_upgrade(hc);
    ns_http_deliver(hc, 0, nullptr);  // a plain client request answered with 101
}

void heartbeat(ns_http_conn_t *hc, ns_http_ws_t *ws) {
    uint64_t now = ns_clock();
    if (!ws->heartbeat || ws->tunnel || !(hc->flags & NS_HTTP_F_UPGRADED) || now - ws->last_ping < ws->heartbeat)
        return;
    // The server beats with pongs, which need no answer; the client's pings draw one.
    int accepted = hc->conn->flags & NS_F_ACCEPTED;
    NS_HTTP_WS_LOG(hc, accepted ? "<- PONG (native)" : "<- PING (native)");
    ws->last_ping = now;
    ns_http_ws_frame(hc, accepted ? NS_HTTP_WS_OPCODE_PONG : NS_HTTP_WS_OPCODE_PING, nullptr, 0);
}

void tick(ns_http_conn_t *hc) {
    ns_conn_t *c = hc->conn;
    raise(hc, NS_HTTP_EV_WS_TICK, nullptr);
    ns_http_request_t *r = hc->request;
    if (hc->flags & NS_HTTP_F_AWAITING && r && ns_clock() - r->start >= r->timeout)
        ns_error(c, NS_ERROR_REQUEST_TIMEOUT);
    heartbeat(hc, hc->ws);
    if (!(hc->flags & NS_HTTP_F_CLOSE)) return;
    // A client whose upgrade was answered without 101 retries like after any other failure.
    if (!(hc->flags & NS_HTTP_F_UPGRADED) && c->flags & NS_F_RECONNECT) {
        hc->flags &= (uint8_t)~NS_HTTP_F_CLOSE;
        ns_disconnect(c);
    } else {
        ns_close(c);
    }
}

void disconnected(ns_http_conn_t *hc, uint16_t *code) {
    ns_http_ws_t *ws = hc->ws;
    NS_HTTP_WS_LOG(hc, "disconnected, error: %s", *code ? errstr(*code) : "");
    raise(hc, NS_HTTP_EV_WS_DISCONNECTED, code);
    ns_http_request_free(hc->request);
    ns_http_response_free(hc->response);
    hc->request = nullptr;
    hc->response = nullptr;
    hc->flags &= (uint8_t) ~(NS_HTTP_F_UPGRADED | NS_HTTP_F_AWAITING);
    // The read buffer was emptied: a half-gathered message is gone.
    ws->message_len = 0;
    ws->msg_opcode = ws->msg_hlen = 0;
    ws->hlen = ws->fin = ws->opcode = ws->masked = 0;
    ws->payload_len = 0;
}

int event(ns_http_conn_t *hc, int ev, void *data) {
    switch (ev) {
    case NS_EV_CONNECTED:
        if (!(hc->conn->flags & NS_F_CLIENT)) return 0;
        raise(hc, NS_HTTP_EV_CONNECTED, nullptr);
        client_request(hc);
        return 1;
    case NS_EV_ERROR:
        NS_HTTP_LOG(hc, "ERROR: %s", errstr(*(uint16_t *)data));
        // The server says why it closes: without it a client saw its link simply drop.
        if (*(uint16_t *)data == NS_ERROR_INACTIVITY_TIMEOUT && (hc->conn->flags & NS_F_ACCEPTED) &&
            (hc->flags & NS_HTTP_F_UPGRADED) && !hc->ws->tunnel)
            ns_http_ws_close_ex(hc, NS_HTTP_WS_CLOSE_GOING_AWAY, "inactivity timeout");
        ns_http_out_free(hc);
        raise(hc, NS_HTTP_EV_WS_ERROR, data);
        return 1;
    case NS_EV_DISCONNECTED:
        disconnected(hc, (uint16_t *)data);
        return 0;  // the HTTP layer raises its own event after ours
    case NS_EV_TICK: tick(hc); return 1;
    }
    return 0;
}

void ws_free(ns_http_conn_t *hc) {
    ns_http_ws_t *ws = hc->ws;
    NS_HTTP_WS_LOG(hc, "deleted");
    raise(hc, NS_HTTP_EV_WS_DELETED, nullptr);
    if (ws->tunnel && ws->tunnel->ws) ws->tunnel->ws->tunnel = nullptr;
    free(ws->url);
    free(ws);
    hc->ws = nullptr;
}

const ns_http_ws_ops_t ops = {upgrade, ns_http_ws_parse, event, ws_free};

// Either end of a tunnel going away takes the other with it.
int tunnel_cb(ns_http_conn_t *hc, int ev, void *, void *) {
    if (ev != NS_HTTP_EV_WS_DISCONNECTED && ev != NS_HTTP_EV_WS_DELETED && ev != NS_HTTP_EV_DELETED) return 0;
    ns_close(hc->conn);
    if (hc->ws && hc->ws->tunnel) ns_close(hc->ws->tunnel->conn);
    return 0;
}

}  // namespace

// Defined here rather than in the HTTP module: the HTTP code refers to it, so a static link that
// uses HTTP always brings the WebSocket side along and every listener upgrades.
const ns_http_ws_ops_t *ns_http_ws_ops = &ops;

ns_http_conn_t *ns_http_ws_connect(const char *url, int mark, uint32_t timeout, ns_http_callback_t cb,
                                   void *user_data) {
    char *text = strdup(url ? url : "");
    uri_t u;
    if (uri_parse(&u, text) || !u.host) {
        free(text);
        ns_http_conn_t *hc = ns_http_connect(nullptr, 0, 0, mark, timeout, 0, cb, user_data);
        ns_error(hc->conn, NS_HTTP_ERROR_URI);
        return hc;
    }
    int tls = u.scheme && !strcasecmp(u.scheme, "wss");
    ns_http_conn_t *hc = ns_http_connect(u.host, u.port ? (uint16_t)u.port : 80, tls, mark, timeout, 1, cb, user_data);
    free(text);
    ns_http_ws_t *ws = ws_new(hc);
    ws->url = strdup(url);
    raise(hc, NS_HTTP_EV_WS_CREATED, nullptr);
    return hc;
}

void ns_http_ws_tunnel(ns_http_conn_t *hc, const char *url, int mark, uint32_t timeout) {
    if (!hc || !hc->ws) return;
    NS_HTTP_WS_LOG(hc, "create tunnel to %s", url ? url : "");
    ns_http_conn_t *far = ns_http_ws_connect(url, mark, timeout, tunnel_cb, nullptr);
    hc->callback = tunnel_cb;
    hc->user_data = nullptr;
    if (!far->ws) {
        ns_close_softly(hc->conn);  // the URL was refused: nothing to join
        return;
    }
    far->conn->flags &= ~NS_F_RECONNECT;
    hc->ws->tunnel = far;
    far->ws->tunnel = hc;
    hc->ws->heartbeat = far->ws->heartbeat = 0;
    hc->conn->timeout = 0;
    hc->flags &= (uint8_t)~NS_HTTP_F_TAKEOVER;
    far->flags &= (uint8_t)~NS_HTTP_F_TAKEOVER;
    ns_tcp_addr_t *a = (ns_tcp_addr_t *)hc->conn->addr;
    far->ws->tunnel_ip = a ? a->ip : 0;
    NS_HTTP_WS_LOG(hc, "[%09u] <--> [%09u] tunnel created", hc->id, far->id);
}
