// Binary frames over ns connections: record lifecycle, the frame parser, keep-alive and sending.
#include "net/ns_bnry.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "base/err.h"
#include "base/hton.h"

// bnry_attach reads this once per accepted connection, so a change affects only connections
// accepted afterwards.
uint32_t ns_bnry_param_max_payload = 16u << 20;
// bnry_attach increments this and bnry_deleted decrements it.
uint32_t ns_bnry_stat_active_connections = 0;
void (*ns_bnry_on_log)(const char *text) = nullptr;

namespace {

// What a listener's accepted connections (and a connecting client's record) start from.
struct ns_bnry_pair_t {
    ns_bnry_callback_t callback;
    void *user_data;
};

// The pairs are held by unique_ptr so their addresses stay fixed while the vector grows. Each
// listener keeps a raw pointer to its pair as user data.
std::vector<std::unique_ptr<ns_bnry_pair_t>> ns_bnry_pairs;
bool ns_bnry_inited;

const char ns_bnry_magic[4] = {'B', 'N', 'R', 'Y'};

__attribute__((format(printf, 2, 3))) void bnry_log(const ns_bnry_conn_t *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ns_vlog_line(ns_bnry_on_log, b ? b->conn : nullptr, fmt, ap);
    va_end(ap);
}

// The argument list is evaluated and formatted only while a log hook is set.
#define BNRY_LOG(b, ...)                                \
    do {                                                \
        if (ns_bnry_on_log) bnry_log((b), __VA_ARGS__); \
    } while (0)

void bnry_event(ns_bnry_conn_t *b, int ev, void *data) {
    if (b->callback) b->callback(b, ev, data, b->user_data);
}

// Header of a frame: "BNRY" and the big-endian word.
void bnry_header(char out[NS_BNRY_HEADER], uint32_t word) {
    memcpy(out, ns_bnry_magic, 4);
    htonlb(out + 4, word);
}

void bnry_send_word(ns_bnry_conn_t *b, uint32_t word) {
    char h[NS_BNRY_HEADER];
    bnry_header(h, word);
    ns_send(b->conn, h, sizeof h);
}

// last_ping is what bnry_tick measures ping_interval against.
void bnry_ping(ns_bnry_conn_t *b) {
    bnry_send_word(b, 0);
    b->last_ping = ns_clock();
}

// Handles one frame per call. It returns 0 to wait for more bytes, a negative value to fail the
// parse, or the size of the frame it consumed (header plus payload).
int bnry_parser(ns_conn_t *c, char *data, uint32_t count) {
    ns_bnry_conn_t *b = (ns_bnry_conn_t *)c->user_data;
    if (count < NS_BNRY_HEADER) return 0;
    if (memcmp(data, ns_bnry_magic, 4) != 0) {
        BNRY_LOG(b, "error header");
        return -1;
    }
    uint32_t w = ntohlb(data + 4);
    if (w & NS_BNRY_COMMAND) {
        // Bits 28 to 30 are ignored. For example, W = 0x80001388 is command 0 with data 5000,
        // which sets a 5000 ms ping interval. Other commands are only logged.
        uint32_t cmd = (w >> 24) & 0xf, arg = w & 0xffffff;
        BNRY_LOG(b, "service command: %u, data: %u", cmd, arg);
        if (cmd == 0) b->ping_interval = (int32_t)arg;
        return NS_BNRY_HEADER;
    }
    if (w == 0) {
        // An accepting side answers each ping with a ping, which also restarts its own ping timer;
        // a connecting side just consumes it.
        if (c->flags & NS_F_ACCEPTED) bnry_ping(b);
        return NS_BNRY_HEADER;
    }
    // A nonzero max_payload below the hard cap wins; otherwise the cap applies. Connecting records
    // keep max_payload 0, so only NS_BNRY_MAX_PAYLOAD limits them.
    uint32_t max = b->max_payload && b->max_payload < NS_BNRY_MAX_PAYLOAD ? b->max_payload : NS_BNRY_MAX_PAYLOAD;
    // The check runs before waiting for the payload, so an oversized announcement is refused with
    // only its 8-byte header buffered.
    if (w > max) {
        BNRY_LOG(b, "error data size: %u, max_size: %u", w, b->max_payload);
        ns_notice_peer(c, "sent a frame of %u bytes, over the %u byte limit, closed", w, max);
        c->parser_error = NS_ERROR_OVERFLOW;
        return -1;
    }
    // count is at least NS_BNRY_HEADER here, so the subtraction cannot wrap.
    if (count - NS_BNRY_HEADER < w) return 0;
    BNRY_LOG(b, "received %u bytes", w);
    char *payload = data + NS_BNRY_HEADER;
    if (b->raw) {
        int r = b->raw(b, payload, w);
        // A result below 1 passes through (0 waits, a negative value fails). Any positive result
        // consumes exactly one whole frame, whatever its value.
        return r < 1 ? r : (int)(w + NS_BNRY_HEADER);
    }
    ns_data_t d{payload, w};
    bnry_event(b, NS_BNRY_EV_DATA, &d);
    // A callback that zeroes d.len makes the parser report 0, leaving the frame unconsumed.
    return d.len ? (int)(w + NS_BNRY_HEADER) : 0;
}

int bnry_conn_cb(ns_conn_t *c, int ev, void *data, void *user_data);

// calloc zeroes ping_interval, last_ping, tag and raw. The ns connection's callback and user data
// are replaced, so every later event for it goes to bnry_conn_cb with this record as user data.
ns_bnry_conn_t *bnry_attach(ns_conn_t *c, ns_bnry_callback_t cb, void *user_data) {
    ns_bnry_conn_t *b = (ns_bnry_conn_t *)calloc(1, sizeof *b);
    b->conn = c;
    b->callback = cb;
    b->user_data = user_data;
    // A local client must not make the daemon buffer a frame of any size it announces.
    if (c->flags & NS_F_ACCEPTED) b->max_payload = ns_bnry_param_max_payload;
    c->callback = bnry_conn_cb;
    c->user_data = b;
    c->flags |= NS_F_INACTIVITY;
    c->tag = NS_TAG_BNRY;
    c->parser = bnry_parser;
    bnry_event(b, NS_BNRY_EV_CREATED, nullptr);
    ns_bnry_stat_active_connections++;
    BNRY_LOG(b, "create connection");
    return b;
}

void bnry_connected(ns_bnry_conn_t *b) {
    ns_conn_t *c = b->conn;
    BNRY_LOG(b, "connected");
    if (c->flags & NS_F_CLIENT) {
        // Ask the server to ping three times per timeout, so a live server never looks idle.
        BNRY_LOG(b, "send service command");
        // For example, a timeout of 9000 sends data 3000. Only NS_F_CLIENT connections send the
        // command.
        bnry_send_word(b, NS_BNRY_COMMAND | (uint32_t)(c->timeout / 3));
    }
    bnry_event(b, NS_BNRY_EV_CONNECTED, nullptr);
}

void bnry_tick(ns_bnry_conn_t *b) {
    const uint32_t live = NS_F_ACCEPTED | NS_F_CONNECTED;
    // Only accepted and connected records with a positive interval send pings. NS_BNRY_EV_TICK is
    // raised on every tick regardless.
    if ((b->conn->flags & live) == live && b->ping_interval > 0 &&
        ns_clock() - b->last_ping >= (uint64_t)b->ping_interval)
        bnry_ping(b);
    bnry_event(b, NS_BNRY_EV_TICK, nullptr);
}

void bnry_deleted(ns_conn_t *c, ns_bnry_conn_t *b) {
    ns_bnry_stat_active_connections--;
    BNRY_LOG(b, "delete connection");
    bnry_event(b, NS_BNRY_EV_DELETED, nullptr);
    // The connection's pointers are cleared before free so it holds nothing that points at the
    // freed record.
    c->user_data = nullptr;
    c->callback = nullptr;
    free(b);
}

// On NS_EV_CREATED, user_data is a pair (a listener's, or the one built by a connect call). For
// every later event it is the record that bnry_attach installed.
int bnry_conn_cb(ns_conn_t *c, int ev, void *data, void *user_data) {
    if (c->flags & NS_F_LISTENER) return 0;
    if (ev == NS_EV_CREATED) {
        ns_bnry_pair_t *p = (ns_bnry_pair_t *)user_data;
        bnry_attach(c, p->callback, p->user_data);
        return 0;
    }
    ns_bnry_conn_t *b = (ns_bnry_conn_t *)user_data;
    switch (ev) {
    case NS_EV_TICK: bnry_tick(b); break;
    case NS_EV_CONNECTED: bnry_connected(b); break;
    case NS_EV_ERROR:
        BNRY_LOG(b, "error: %s", errstr(*(uint16_t *)data));
        bnry_event(b, NS_BNRY_EV_ERROR, data);
        break;
    case NS_EV_DISCONNECTED:
        BNRY_LOG(b, "disconnected");
        bnry_event(b, NS_BNRY_EV_DISCONNECTED, data);
        break;
    case NS_EV_READABLE: bnry_event(b, NS_BNRY_EV_READABLE, nullptr); break;
    case NS_EV_DELETED: bnry_deleted(c, b); break;
    }
    return 0;
}

// Each pair lives until ns_bnry_free, even after its listener closes.
ns_bnry_pair_t *bnry_pair(ns_bnry_callback_t cb, void *user_data) {
    ns_bnry_pairs.push_back(std::make_unique<ns_bnry_pair_t>(ns_bnry_pair_t{cb, user_data}));
    return ns_bnry_pairs.back().get();
}

// A data frame carries 1 to NS_BNRY_MAX_PAYLOAD bytes: a word of 0 would be a ping.
int bnry_check(const ns_bnry_conn_t *b, uint64_t len) {
    // Every send path goes through this check, so a null record is refused before b->conn is
    // touched.
    if (!b || len == 0) return NS_ERROR_WRITE;
    return len > NS_BNRY_MAX_PAYLOAD ? NS_ERROR_OVERFLOW : 0;
}

// len 0 becomes the payload's text length.
int bnry_length(const ns_bnry_conn_t *b, const void *payload, uint32_t *len) {
    if (!payload) return NS_ERROR_WRITE;
    // The length is widened to 64 bits so the strlen of a long text is checked against the cap
    // without truncation.
    uint64_t n = *len ? *len : strlen((const char *)payload);
    int e = bnry_check(b, n);
    if (!e) *len = (uint32_t)n;
    return e;
}

void bnry_queue_header(ns_bnry_conn_t *b, uint32_t len) {
    char h[NS_BNRY_HEADER];
    bnry_header(h, len);
    ns_push(b->conn, h, sizeof h);
}

}  // namespace

// Repeated calls do nothing until ns_bnry_free resets the flag.
void ns_bnry_init(void) {
    if (ns_bnry_inited) return;
    ns_bnry_inited = true;
    ns_init();
}

void ns_bnry_free(void) {
    if (!ns_bnry_inited) return;
    // The pairs are released only after ns_free, because listener connections point at them.
    ns_free();
    ns_bnry_pairs.clear();
    ns_bnry_pairs.shrink_to_fit();
    ns_bnry_inited = false;
}

ns_conn_t *ns_bnry_unix_listen(const char *path, ns_bnry_callback_t cb, void *user_data) {
    BNRY_LOG(nullptr, "listen %s", path ? path : "");
    return ns_unix_listen(path, bnry_conn_cb, bnry_pair(cb, user_data));
}

ns_conn_t *ns_bnry_tcp_listen(uint16_t port, int tls, ns_bnry_callback_t cb, void *user_data) {
    BNRY_LOG(nullptr, "listen %u, ssl: %s", port, tls ? "enabled" : "disabled");
    return ns_tcp_listen(port, tls, bnry_conn_cb, bnry_pair(cb, user_data));
}

ns_bnry_conn_t *ns_bnry_unix_connect(const char *path, uint32_t timeout, uint8_t reconnect, ns_bnry_callback_t cb,
                                     void *user_data) {
    ns_bnry_pair_t p{cb, user_data};
    // The pair lives on this stack frame, so its use must end with the NS_EV_CREATED handling that
    // bnry_attach performs. c->user_data is read back as the record.
    ns_conn_t *c = ns_unix_create(path, timeout, reconnect, bnry_conn_cb, &p);
    ns_connect(c);
    return (ns_bnry_conn_t *)c->user_data;
}

ns_bnry_conn_t *ns_bnry_tcp_connect(const char *host, uint16_t port, int tls, int mark, uint32_t timeout,
                                    uint8_t reconnect, ns_bnry_callback_t cb, void *user_data) {
    ns_bnry_pair_t p{cb, user_data};
    ns_conn_t *c = ns_tcp_create(host, port, tls, mark, timeout, reconnect, bnry_conn_cb, &p);
    ns_connect(c);
    return (ns_bnry_conn_t *)c->user_data;
}

ns_bnry_conn_t *ns_bnry_switch_to_bnry(ns_conn_t *c, ns_bnry_callback_t cb, void *user_data) {
    ns_bnry_conn_t *b = bnry_attach(c, cb, user_data);
    // Parsing at once handles frames already sitting in the read buffer. On a parse error the
    // record is still returned, after ns_error.
    int e = ns_parse(c);
    if (e) {
        BNRY_LOG(b, "parser error");
        ns_error(c, e);
    }
    return b;
}

// Queues a header only; the caller then owes exactly len payload bytes, for example through
// ns_bnry_push_data. A len of 0 is refused here; there is no text-length fallback.
int ns_bnry_push_header(ns_bnry_conn_t *b, uint32_t len) {
    int e = bnry_check(b, len);
    if (e) return e;
    bnry_queue_header(b, len);
    return 0;
}

int ns_bnry_send(ns_bnry_conn_t *b, const void *payload, uint32_t len) {
    int e = bnry_length(b, payload, &len);
    if (e) return e;
    BNRY_LOG(b, "send %u bytes", len);
    // Both land in the write buffer and leave in one write.
    bnry_queue_header(b, len);
    ns_send(b->conn, payload, len);
    return 0;
}

int ns_bnry_sendv(ns_bnry_conn_t *b, const ns_piece_t *pieces, int count) {
    // One slot of the NS_SENDV_MAX array is taken by the header, so at most NS_SENDV_MAX - 1
    // pieces fit.
    if (!pieces || count < 1 || count >= NS_SENDV_MAX) return NS_ERROR_WRITE;
    uint64_t len = 0;
    // The total is summed in 64 bits so the cap check sees the true size. For example, pieces of 3
    // and 5 bytes go out as one frame with W = 8.
    for (int i = 0; i < count; i++) len += pieces[i].len;
    if (int e = bnry_check(b, len)) return e;
    BNRY_LOG(b, "send %ju bytes", (uintmax_t)len);
    char h[NS_BNRY_HEADER];
    bnry_header(h, (uint32_t)len);
    ns_piece_t all[NS_SENDV_MAX] = {{h, sizeof h}};
    for (int i = 0; i < count; i++) all[i + 1] = pieces[i];
    ns_sendv(b->conn, all, count + 1);
    return 0;
}

// Queues header and payload without writing; ns_bnry_flush sends them out.
int ns_bnry_push(ns_bnry_conn_t *b, const void *payload, uint32_t len) {
    int e = bnry_length(b, payload, &len);
    if (e) return e;
    BNRY_LOG(b, "push %u bytes", len);
    bnry_queue_header(b, len);
    ns_push(b->conn, payload, len);
    return 0;
}

int ns_bnry_push_data(ns_bnry_conn_t *b, const void *payload, uint32_t len) {
    // bnry_length applies here too, so a len of 0 means strlen(payload) and an empty chunk is
    // refused.
    int e = bnry_length(b, payload, &len);
    if (e) return e;
    BNRY_LOG(b, "push data %u bytes", len);
    ns_push(b->conn, payload, len);
    return 0;
}

// A null record is ignored here, as it is in disconnect and close.
void ns_bnry_flush(ns_bnry_conn_t *b) {
    if (!b) return;
    BNRY_LOG(b, "flush data");
    ns_flush(b->conn);
}

void ns_bnry_disconnect(ns_bnry_conn_t *b) {
    if (!b) return;
    BNRY_LOG(nullptr, "disconnect");
    ns_disconnect(b->conn);
}

void ns_bnry_close(ns_bnry_conn_t *b) {
    if (!b) return;
    BNRY_LOG(nullptr, "close");
    ns_close(b->conn);
}
