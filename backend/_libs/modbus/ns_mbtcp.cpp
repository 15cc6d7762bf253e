// Modbus TCP: MBAP stream parser, frame writer, and the TCP connection handling that the
// RTU-over-TCP transport shares with another parser.
#include "modbus/ns_mbtcp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "base/hton.h"

// The MBAP transport's log hook. ns_mbtcp_proto stores its address rather than its value, so a
// hook set or cleared later takes effect at once, and while it is null no line is formatted.
void (*ns_mbtcp_on_log)(const char *text) = nullptr;

static int ns_mbtcp_parse(ns_conn_t *c, char *data, uint32_t count);

// The protocol record for MBAP framing. Its listener array starts empty and ns_mbtcp_listen_as
// grows it.
static ns_mbtcp_proto_t ns_mbtcp_proto = {NS_TAG_MBTCP, ns_mbtcp_parse, &ns_mbtcp_on_log, nullptr, 0, 0};

void ns_mbtcp_vlog(void (*hook)(const char *), const ns_conn_t *c, const char *kind, const char *fmt, va_list ap) {
    // Room for a whole frame in hex after the prefix.
    char line[2 * NS_MBTCP_MAX_FRAME + 256];
    // n is the prefix length, and the text is written after it. For example, id 42 with " TCP | "
    // gives "[000000042] TCP | ". Without a connection, the dashes keep the column the same width.
    int n = c ? snprintf(line, sizeof line, "[%09u] %s", c->id, kind) : snprintf(line, sizeof line, "[---------] ");
    vsnprintf(line + n, sizeof line - n, fmt, ap);
    hook(line);
}

__attribute__((format(printf, 3, 4))) static void ns_mbtcp_log(const ns_mbtcp_proto_t *p, const ns_conn_t *c,
                                                               const char *fmt, ...) {
    // on_log points at the hook variable and is dereferenced on every call, so each protocol
    // record follows its own hook's current setting.
    if (!*p->on_log) return;
    va_list ap;
    va_start(ap, fmt);
    ns_mbtcp_vlog(*p->on_log, c, " TCP | ", fmt, ap);
    va_end(ap);
}

void ns_mbtcp_log_rx(const ns_mbtcp_t *x, uint8_t unit, const void *bytes, uint32_t count) {
    if (!*x->proto->on_log) return;
    // Two hex digits for each byte of the largest frame, with room for the terminating NUL.
    char hex[2 * NS_MBTCP_MAX_FRAME + 4];
    ns_hexbuf(hex, sizeof hex, bytes, count, 0);
    ns_mbtcp_log(x->proto, x->conn, "%15s:%05u -> SLV%03u %s", x->host, x->port, unit, hex);
}

void ns_mbtcp_push(ns_mbtcp_t *x, uint8_t unit, const uint8_t *bytes, uint32_t count) {
    if (*x->proto->on_log) {
        char hex[2 * NS_MBTCP_MAX_FRAME + 4];
        ns_hexbuf(hex, sizeof hex, bytes, count, 0);
        ns_mbtcp_log(x->proto, x->conn, "%15s:%05u <- SLV%03u %s", x->host, x->port, unit, hex);
    }
    // While held, frames are only appended to the write buffer. ns_mbtcp_release then sends them
    // together in one write.
    if (x->flags & NS_MBTCP_F_HOLD) ns_push(x->conn, bytes, count);
    else
        ns_send(x->conn, bytes, count);
}

void ns_mbtcp_hold(ns_mbtcp_t *x) { x->flags |= NS_MBTCP_F_HOLD; }

void ns_mbtcp_release(ns_mbtcp_t *x) {
    x->flags &= (uint8_t)~NS_MBTCP_F_HOLD;
    // A client that is still connecting is not flushed. Its queued bytes stay in the write buffer.
    if (!(x->conn->flags & NS_F_CONNECTING)) ns_flush(x->conn);
}

// A length outside 2..254 fails the parse whether the frame came whole or in pieces: the
// receiver's frame buffer holds at most 260 bytes.
static int ns_mbtcp_parse(ns_conn_t *c, char *data, uint32_t count) {
    // Eight bytes cover transaction, protocol, length, unit and function. Returning 0 asks the
    // loop for more bytes.
    if (count < 8) return 0;
    ns_mbtcp_t *x = (ns_mbtcp_t *)c->user_data;
    const uint8_t *b = (const uint8_t *)data;
    ns_mbtcp_frame_t f;
    // MBAP header fields are big-endian on the wire.
    f.transaction = (uint16_t)ntohsb(b);
    f.protocol = (uint16_t)ntohsb(b + 2);
    f.length = (uint16_t)ntohsb(b + 4);
    f.unit = b[6];
    f.function = b[7];
    // data points into the connection's input buffer, so the callback must copy anything it keeps.
    f.data = b + 8;
    // length counts the unit and function bytes as well as the data, so a value below 2 cannot be
    // a frame. A negative return fails the parse.
    if (f.length < 2) {
        ns_mbtcp_log(x->proto, c, "%15s:%05u -> SLV%03u error packet size", x->host, x->port, f.unit);
        return -1;
    }
    if (f.length > NS_MBTCP_MAX_LENGTH) {
        ns_mbtcp_log(x->proto, c, "%15s:%05u -> SLV%03u error packet size (>%d)", x->host, x->port, f.unit,
                     NS_MBTCP_MAX_FRAME);
        return -1;
    }
    // The six bytes before the unit plus length give the whole frame. For example, a read request
    // with unit, function and 4 data bytes has length 6 and takes 12 bytes.
    uint32_t size = f.length + 6u;
    if (count < size) return 0;
    ns_mbtcp_log_rx(x, f.unit, b, size);
    x->callback(x, NS_MBTCP_EV_FRAME, &f, x->user_data);
    // Exactly one frame is consumed per call. Any bytes after it are handed to a later call.
    return (int)size;
}

// Accepted connections and clients get their context on the created event, from the listener
// record or from the record ns_mbtcp_create_as passes; the context then replaces it as user data.
static void ns_mbtcp_attach(ns_conn_t *c, const ns_mbtcp_listener_t *from) {
    // The context copies callback, user data and proto out of the record. That is why the stack
    // record in ns_mbtcp_create_as only has to live through the created event.
    ns_mbtcp_t *x = (ns_mbtcp_t *)calloc(1, sizeof *x);
    ns_tcp_addr_t *a = (ns_tcp_addr_t *)c->addr;
    x->conn = c;
    x->callback = from->callback;
    x->user_data = from->user_data;
    x->proto = from->proto;
    x->id = c->id;
    x->flags = (c->flags & NS_F_ACCEPTED) ? NS_MBTCP_F_ACCEPTED : NS_MBTCP_F_CLIENT;
    x->port = a->port;
    // host is not copied; it points into the connection's address record.
    x->host = a->host;
    c->user_data = x;
    // Installing the proto's parser and tag here means the first read already uses this framing.
    // The tag also lets ns_mbtcp_get_as recognise the connection.
    c->parser = x->proto->parser;
    c->tag = x->proto->tag;
    ns_mbtcp_log(x->proto, c, "%15s:%05u    connection created", x->host, x->port);
}

static int ns_mbtcp_event(ns_conn_t *c, int ev, void *data, void *user_data) {
    // A listening connection keeps its listener record as user data for its whole life. Clearing
    // l->conn on deletion stops ns_mbtcp_free_as from closing it a second time.
    if (c->flags & NS_F_LISTENER) {
        ns_mbtcp_listener_t *l = (ns_mbtcp_listener_t *)user_data;
        if (ev == NS_EV_LISTENING) ns_mbtcp_log(l->proto, c, "listen port %u", *(uint16_t *)data);
        if (ev == NS_EV_DELETED) l->conn = nullptr;
        return 0;
    }
    // The created event still carries the record passed at creation. Every later event carries the
    // context that ns_mbtcp_attach installed.
    if (ev == NS_EV_CREATED) {
        ns_mbtcp_attach(c, (const ns_mbtcp_listener_t *)user_data);
        return 0;
    }
    ns_mbtcp_t *x = (ns_mbtcp_t *)user_data;
    const ns_mbtcp_proto_t *p = x->proto;
    switch (ev) {
    case NS_EV_CONNECTED:
        x->flags |= NS_MBTCP_F_CONNECTED;
        ns_mbtcp_log(p, c, "%15s:%05u    host connected", x->host, x->port);
        x->callback(x, NS_MBTCP_EV_CONNECTED, nullptr, x->user_data);
        break;
    case NS_EV_DISCONNECTED:
        x->flags &= ~NS_MBTCP_F_CONNECTED;
        ns_mbtcp_log(p, c, "%15s:%05u    host disconnected", x->host, x->port);
        x->callback(x, NS_MBTCP_EV_DISCONNECTED, nullptr, x->user_data);
        break;
    case NS_EV_ERROR:
        ns_mbtcp_log(p, c, "%15s:%05u    error: %s", x->host, x->port, errstr(*(uint16_t *)data));
        x->callback(x, NS_MBTCP_EV_ERROR, data, x->user_data);
        break;
    case NS_EV_DELETED:
        ns_mbtcp_log(p, c, "%15s:%05u    connection deleted", x->host, x->port);
        // Clearing the callback and user data means no later event can reach the freed context.
        c->user_data = nullptr;
        c->callback = nullptr;
        free(x);
        break;
    }
    return 0;
}

ns_conn_t *ns_mbtcp_listen_as(ns_mbtcp_proto_t *p, uint16_t port, ns_mbtcp_callback_t cb, void *user_data) {
    // Capacity doubles from 4, giving 4, 8, 16 and so on. Each record is allocated on its own, so
    // a realloc moves only the pointers and never the records.
    if (p->count == p->cap) {
        p->cap = p->cap ? 2 * p->cap : 4;
        p->listeners = (ns_mbtcp_listener_t **)realloc(p->listeners, p->cap * sizeof *p->listeners);
    }
    ns_mbtcp_listener_t *l = (ns_mbtcp_listener_t *)calloc(1, sizeof *l);
    *l = {cb, user_data, p, nullptr};
    p->listeners[p->count++] = l;
    // l->conn is null when the network layer refuses the port. The record is stored regardless and
    // is freed by ns_mbtcp_free_as.
    l->conn = ns_tcp_listen(port, 0, ns_mbtcp_event, l);
    return l->conn;
}

ns_mbtcp_t *ns_mbtcp_create_as(const ns_mbtcp_proto_t *p, const char *host, uint16_t port, uint32_t timeout,
                               ns_mbtcp_callback_t cb, void *user_data) {
    ns_mbtcp_log(p, nullptr, "create: %s:%u", host ? host : "127.0.0.1", port);
    // ns_tcp_create raises the created event before it returns, so this stack record is still
    // valid when ns_mbtcp_attach copies it. Afterwards c->user_data is the new context.
    const ns_mbtcp_listener_t from = {cb, user_data, p, nullptr};
    ns_conn_t *c = ns_tcp_create(host, port, 0, 0, timeout, 0, ns_mbtcp_event, (void *)&from);
    // NS_F_KEEP keeps the record after errors, so the owner can connect it again.
    c->flags |= NS_F_KEEP;
    return (ns_mbtcp_t *)c->user_data;
}

ns_mbtcp_t *ns_mbtcp_get_as(const ns_mbtcp_proto_t *p, uint32_t id) {
    ns_conn_t *c = ns_get_connection(id);
    // Checking the tag, the callback and the listener flag together ensures the user data is a
    // context of this protocol. Any other connection with that id yields null.
    if (!c || c->tag != p->tag || c->callback != ns_mbtcp_event || (c->flags & NS_F_LISTENER)) return nullptr;
    return (ns_mbtcp_t *)c->user_data;
}

// A listening port outliving its record would hand the freed record to its next connection.
void ns_mbtcp_free_as(ns_mbtcp_proto_t *p) {
    for (uint32_t i = 0; i < p->count; i++) {
        ns_conn_t *c = p->listeners[i]->conn;
        if (c) {
            // The callback and user data are detached before closing because the record is freed
            // just below. Otherwise the deleted event would store into freed memory.
            c->callback = nullptr;
            c->user_data = nullptr;
            ns_close(c);
        }
        free(p->listeners[i]);
    }
    free(p->listeners);
    p->listeners = nullptr;
    // Resetting the array, count and capacity leaves the protocol record usable for new listeners.
    p->count = p->cap = 0;
}

void ns_mbtcp_init(void) {}

void ns_mbtcp_free(void) { ns_mbtcp_free_as(&ns_mbtcp_proto); }

ns_conn_t *ns_mbtcp_listen(uint16_t port, ns_mbtcp_callback_t cb, void *user_data) {
    return ns_mbtcp_listen_as(&ns_mbtcp_proto, port, cb, user_data);
}

ns_mbtcp_t *ns_mbtcp_create(const char *host, uint16_t port, uint32_t timeout, int keepalive, ns_mbtcp_callback_t cb,
                            void *user_data) {
    (void)keepalive;
    return ns_mbtcp_create_as(&ns_mbtcp_proto, host, port, timeout, cb, user_data);
}

void ns_mbtcp_connect(ns_mbtcp_t *x) {
    ns_mbtcp_log(x->proto, x->conn, "%15s:%05u    connect host", x->host, x->port);
    ns_connect(x->conn);
}

void ns_mbtcp_disconnect(ns_mbtcp_t *x) {
    ns_mbtcp_log(x->proto, x->conn, "%15s:%05u    disconnect host", x->host, x->port);
    ns_disconnect(x->conn);
}

void ns_mbtcp_delete(ns_mbtcp_t *x) {
    ns_mbtcp_log(x->proto, x->conn, "%15s:%05u    delete connection", x->host, x->port);
    ns_close(x->conn);
}

int ns_mbtcp_serialize(uint8_t *out, const ns_mbtcp_frame_t *f) {
    // This is the parser's range. The largest length, 254, gives 260 bytes, which is
    // NS_MBTCP_MAX_FRAME.
    if (f->length < 2 || f->length > NS_MBTCP_MAX_LENGTH) return -1;
    htonsb(out, f->transaction);
    htonsb(out + 2, f->protocol);
    htonsb(out + 4, f->length);
    out[6] = f->unit;
    out[7] = f->function;
    // A length of exactly 2 carries no data, so f->data is not read.
    if (f->length > 2) memcpy(out + 8, f->data, f->length - 2u);
    return f->length + 6;
}

int ns_mbtcp_send(ns_mbtcp_t *x, const ns_mbtcp_frame_t *f) {
    uint8_t buf[NS_MBTCP_MAX_FRAME];
    int n = ns_mbtcp_serialize(buf, f);
    // A successful result is at least 8, so n > 0 separates success from the -1 refusal.
    if (n > 0) ns_mbtcp_push(x, f->unit, buf, (uint32_t)n);
    return n;
}

ns_mbtcp_t *ns_mbtcp_get_connection(uint32_t id) { return ns_mbtcp_get_as(&ns_mbtcp_proto, id); }
