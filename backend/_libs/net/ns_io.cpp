// Moving bytes: the read pass with its parser, the write pass, and the stream kinds' readiness.
#include "net/ns.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static uint32_t ns_step(void) { return ns_param_buffer_size ? ns_param_buffer_size : 65536; }

void ns_dump(ns_conn_t *c, const char *dir, const char *data, uint32_t count) {
    size_t size = 2 * (size_t)count + 64;
    char *text = (char *)malloc(size);
    int n = snprintf(text, size, "[%09u] %s %u B | ", c->id, dir, count);
    ns_hexbuf(text + n, size - n, data, count, 0);
    ns_on_log_data(text);
    free(text);
}

// Makes room for at least one more byte. Unread bytes are moved to the front when that frees at
// least half the buffer, otherwise they move into one of double the size; max_read_size caps the
// unread bytes held. Owners are told before the old block is released.
static int ns_read_room(ns_conn_t *c) {
    ns_buffer_t *b = &c->rbuf;
    if (b->len < b->cap) return 0;
    uint32_t unread = b->len - b->pos;
    if (c->max_read_size && unread >= c->max_read_size) return NS_ERROR_OVERFLOW;
    uint64_t cap = 2ull * b->cap + ns_step();
    if (c->max_read_size && cap > c->max_read_size) cap = c->max_read_size;
    if (cap >= UINT32_MAX) cap = UINT32_MAX - 1;
    char *old = b->data;
    bool compact = b->pos && (unread <= b->cap / 2 || cap <= b->cap);
    if (!compact && cap <= b->cap) return NS_ERROR_OVERFLOW;
    char *data = compact ? old : (char *)malloc(cap + 1);
    char *base = old + b->pos;
    if (unread) memmove(data, base, unread);
    data[unread] = 0;
    b->data = data;
    b->len = unread;
    b->pos = 0;
    if (!compact) b->cap = (uint32_t)cap;
    if (unread) ns_event(c, NS_EV_BUFFER_MOVED, base);
    free(compact ? nullptr : old);
    return 0;
}

static void ns_read_failed(ns_conn_t *c, int code) {
    NS_LOG(c, "read error");
    ns_error(c, code);
}

bool ns_turn_waits = false;

// A peer that pipelines requests and reads no answers would otherwise grow the output without
// limit: its requests stay in the socket, and TCP pushes back on it. Only requests are held:
// what a client connection reads are answers, and two daemons that each waited for the other
// to read first would both stop.
int ns_input_wait(const ns_conn_t *c) {
    if (!(c->flags & NS_F_ACCEPTED) || !(c->flags & (NS_F_TCP | NS_F_UNIX))) return NS_HOLD_NONE;
    // Requests an upper layer keeps until their answers come weigh as the answers will.
    uint64_t unsent = (uint64_t)c->wbuf.len - c->wbuf.pos + c->upper_held;
    if (ns_param_max_output && unsent > ns_param_max_output / 4) return NS_HOLD_MEMORY;
    uint64_t held = unsent + (c->rbuf.len - c->rbuf.pos);
    if (ns_param_max_memory && ns_mem_held > ns_param_max_memory && held > NS_BUDGET_FLOOR) return NS_HOLD_MEMORY;
    return c->parsed >= NS_PARSE_TURN ? NS_HOLD_TURN : NS_HOLD_NONE;
}

// A connection whose parser failed reads and parses nothing more until the tick hands on the
// error: its further input would fail again, repeating what the failure logged and sent, and the
// rest of a refused frame would grow its buffer.
static bool ns_parse_failed(const ns_conn_t *c) { return c->pending_error && c->pending_error == c->parser_error; }

// Notes why the input waits; true when it does.
static bool ns_hold_input(ns_conn_t *c) {
    int why = ns_input_wait(c);
    if (why == NS_HOLD_TURN) ns_turn_waits = true;
    c->input_held = (uint8_t)why;
    return why != NS_HOLD_NONE;
}

void ns_resume_input(ns_conn_t *c) {
    if (!c->input_held || c->flags & NS_F_CLOSED) return;
    c->parsed = 0;
    if (ns_hold_input(c)) return;
    int e = ns_parse(c);
    if (e) return ns_read_failed(c, e);
    if (!c->input_held) ns_read(c);
}

void ns_read(ns_conn_t *c) {
    if (c->fd < 0) return;
    // Input a hold left unparsed goes first: a readiness report starts a new turn, and reading
    // at each one would grow the buffer of a peer that pipelines small requests by a read's
    // worth while only a turn's worth of them is parsed.
    if (c->input_held && c->rbuf.pos < c->rbuf.len) return ns_resume_input(c);
    const ns_kind_t *k = ns_kinds[ns_type(c)];
    uint32_t total = 0;
    while ((c->flags & (NS_F_READABLE | NS_F_CLOSED)) == NS_F_READABLE) {
        if (ns_parse_failed(c) || ns_hold_input(c)) return;
        int e = ns_read_room(c);
        if (e) return ns_read_failed(c, e);
        if (c->flags & NS_F_TLS) return;
        ns_buffer_t *b = &c->rbuf;
        uint32_t room = b->cap - b->len;
        char *at = b->data + b->len;
        // Sockets take recv: read() goes through the file layer first, once per Modbus reply.
        int64_t n = k && k->recv                        ? k->recv(c, at, room)
                    : c->flags & (NS_F_TCP | NS_F_UNIX) ? recv(c->fd, at, room, 0)
                                                        : read(c->fd, at, room);
        if (n < 0) {
            c->flags &= ~NS_F_READABLE;
            if (errno != EAGAIN && errno != EWOULDBLOCK) ns_read_failed(c, errno);
            return;
        }
        if (n == 0) {
            // End of stream: a TCP peer that shut down its side raises no hang-up of its own,
            // and the connection would otherwise linger until a time-out noticed it.
            if (c->flags & (NS_F_TCP | NS_F_UNIX) && !(k && k->recv)) {
                c->flags &= ~NS_F_READABLE;
                ns_error(c, NS_ERROR_CONNECTION_CLOSED);
            }
            return;
        }
        // A stream read that left room found the socket empty; anything arriving later raises a
        // new edge, so the would-block read is skipped (datagrams always read short).
        if ((uint64_t)n < room && c->flags & (NS_F_TCP | NS_F_UNIX)) c->flags &= ~NS_F_READABLE;
        total += (uint32_t)n;
        c->last_read = ns_clock();
        b->len += (uint32_t)n;
        if (b->len > b->peak) b->peak = b->len;
        b->data[b->len] = 0;
        if (ns_on_log_data) ns_dump(c, "->", b->data + b->len - n, (uint32_t)n);
        NS_LOG(c, "read %u bytes", (uint32_t)n);
        if (ns_on_recv) ns_on_recv(c, b->data + b->len - n, (uint32_t)n);
        ns_event(c, NS_EV_READ, &total);
        e = ns_parse(c);
        ns_account(c);
        if (e) return ns_read_failed(c, e);
    }
}

int ns_parse(ns_conn_t *c) {
    ns_buffer_t *b = &c->rbuf;
    while (b->pos < b->len) {
        if (ns_parse_failed(c) || ns_hold_input(c)) return 0;
        c->parser_error = 0;
        uint32_t unread = b->len - b->pos;
        int r = c->parser(c, b->data + b->pos, unread < INT_MAX ? unread : INT_MAX);
        if (r < 0) {
            if (!c->parser_error) c->parser_error = NS_ERROR_PARSER;
            return c->parser_error;
        }
        if (r == 0) return 0;
        ns_shift_buffer(b, (uint32_t)r);
        if (c->parsed < UINT16_MAX) c->parsed++;
    }
    return 0;
}

int ns_default_parser(ns_conn_t *c, char *data, uint32_t count) {
    ns_data_t d{data, count};
    ns_event(c, NS_EV_DATA, &d);
    return (int)count;
}

// What a write call returned: -1 with a full socket waits for it, another -1 or nothing taken is
// the connection's error.
static int64_t ns_wrote(ns_conn_t *c, int64_t n) {
    if (n > 0) {
        c->last_write = ns_clock();
    } else if (n == 0) {
        ns_error(c, NS_ERROR_WRITE);
    } else {
        c->flags &= ~NS_F_WRITABLE;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            NS_LOG(c, "wait socket for write");
        } else {
            NS_LOG(c, "write error: %s", strerror(errno));
            ns_error(c, errno);
        }
    }
    return n;
}

// Everything queued or handed over has left.
static void ns_sent(ns_conn_t *c, uint32_t count) {
    NS_LOG(c, "%u bytes was sent", count);
    ns_event(c, NS_EV_WRITTEN, &count);
}

int64_t ns_write(ns_conn_t *c, const void *data, uint32_t count) {
    if (!(c->flags & NS_F_WRITABLE)) return 0;
    NS_LOG(c, "send %u bytes", count);
    const ns_kind_t *k = ns_kinds[ns_type(c)];
    if (c->flags & NS_F_TLS) {
        ns_error(c, NS_ERROR_WRITE);
        return 0;
    }
    int64_t n = ns_wrote(c, k && k->send ? k->send(c, (const char *)data, count) : ::write(c->fd, data, count));
    if (n <= 0) return n;
    if (ns_on_log_data) ns_dump(c, "<-", (const char *)data, (uint32_t)n);
    if (ns_on_send) ns_on_send(c, (const char *)data, (uint32_t)n);
    return n;
}

void ns_flush(ns_conn_t *c) {
    if (c->flags & NS_F_CLOSED || c->fd < 0) return;
    ns_buffer_t *b = &c->wbuf;
    uint32_t total = 0;
    // A stream takes everything in one call (the kernel keeps what fits); other kinds keep their
    // pieces, which may be datagrams.
    uint32_t piece = c->flags & (NS_F_TCP | NS_F_UNIX) ? UINT32_MAX : ns_step();
    while (b->pos < b->len) {
        uint32_t unread = b->len - b->pos;
        int64_t n = ns_write(c, b->data + b->pos, unread < piece ? unread : piece);
        if (n <= 0) return;
        total += (uint32_t)n;
        ns_shift_buffer(b, (uint32_t)n);
        ns_account(c);
        if (b->len == 0) ns_sent(c, total);
    }
}

void ns_push(ns_conn_t *c, const void *data, uint32_t count) {
    if (c->flags & NS_F_CLOSED) return;
    int e = ns_write_buffer(&c->wbuf, data, count);
    if (e) ns_error(c, e);
    ns_account(c);
}

// A stream with nothing waiting writes from the caller's bytes: most messages then go out
// without a copy, and only what the kernel does not take is kept.
static bool ns_idle_stream(const ns_conn_t *c) {
    const uint32_t ready = NS_F_WRITABLE, stream = NS_F_TCP | NS_F_UNIX;
    return c->wbuf.pos == c->wbuf.len && c->fd >= 0 && c->flags & stream &&
           (c->flags & (NS_F_CLOSED | NS_F_CONNECTING | NS_F_WRITABLE | NS_F_TLS)) == ready;
}

void ns_send(ns_conn_t *c, const void *data, uint32_t count) {
    if (count && ns_idle_stream(c)) {
        int64_t n = ns_write(c, data, count);
        if (n > 0 && (uint32_t)n == count) return ns_sent(c, count);
        if (n > 0) {
            data = (const char *)data + n;
            count -= (uint32_t)n;
        }
    }
    ns_push(c, data, count);
    if (!(c->flags & NS_F_CONNECTING)) ns_flush(c);
}

void ns_sendv(ns_conn_t *c, const ns_piece_t *pieces, int count) {
    if (count < 1 || count > NS_SENDV_MAX) return;
    struct iovec v[NS_SENDV_MAX];
    uint64_t total = 0;
    for (int i = 0; i < count; i++) {
        v[i] = {(void *)pieces[i].data, pieces[i].len};
        total += pieces[i].len;
    }
    const ns_kind_t *k = ns_kinds[ns_type(c)];
    // Hooks that look at each write and kinds with their own writer take the pieces one by one.
    if (total && total <= UINT32_MAX && ns_idle_stream(c) && !(k && k->send) && !ns_on_log_data && !ns_on_send) {
        NS_LOG(c, "send %ju bytes in %d pieces", (uintmax_t)total, count);
        int64_t n = ns_wrote(c, writev(c->fd, v, count));
        if ((uint64_t)n == total) return ns_sent(c, (uint32_t)total);
        if (n < 0) n = 0;
        // What the kernel did not take waits in the write buffer.
        for (int i = 0; i < count; i++) {
            uint32_t skip = (uint64_t)n < pieces[i].len ? (uint32_t)n : pieces[i].len;
            n -= skip;
            if (skip < pieces[i].len) ns_push(c, (const char *)pieces[i].data + skip, pieces[i].len - skip);
        }
    } else {
        for (int i = 0; i < count; i++) ns_push(c, pieces[i].data, pieces[i].len);
    }
    if (!(c->flags & NS_F_CONNECTING)) ns_flush(c);
}

void ns_printf(ns_conn_t *c, const char *fmt, ...) {
    if (c->flags & NS_F_CLOSED || !fmt || !*fmt) return;
    char text[1025];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > 0) ns_send(c, text, n < 1024 ? (uint32_t)n : 1024);
}

// TCP and UNIX streams: connections and listeners.
static void ns_stream_event(ns_conn_t *c, uint32_t ev) {
    if (c->flags & NS_F_LISTENER) return ns_accept(c);
    if (c->flags & NS_F_CONNECTING) {
        if (ev & (EPOLLIN | EPOLLOUT | EPOLLERR)) ns_connect_done(c);
    } else if (c->flags & NS_F_CONNECTED) {
        if (ev & EPOLLIN) ns_read(c);
        if (ev & EPOLLOUT) {
            ns_flush(c);
            ns_resume_input(c);
        }
    }
    // Input that came with the hang-up (or the peer's shutdown) is read above first: a peer that
    // writes and closes must not lose its last bytes.
    if (ev & (EPOLLHUP | EPOLLRDHUP) && !(c->flags & NS_F_CONNECTING)) ns_error(c, NS_ERROR_CONNECTION_CLOSED);
}

static void ns_stream_error(ns_conn_t *c) {
    if (c->flags & NS_F_RECONNECT) {
        NS_LOG(c, "reconnect");
        ns_disconnect(c);
    } else if (c->flags & NS_F_KEEP) {
        ns_disconnect(c);
    } else {
        ns_close(c);
    }
}

static int64_t ns_tcp_send(ns_conn_t *c, const char *data, uint32_t count) {
    return send(c->fd, data, count, MSG_NOSIGNAL);
}

static void ns_tcp_free(ns_conn_t *c) {
    ns_tcp_addr_t *a = (ns_tcp_addr_t *)c->addr;
    free(a->allowed_ip);
    free(a->host);
    free(a);
}

static void ns_unix_free(ns_conn_t *c) {
    free(((ns_unix_addr_t *)c->addr)->path);
    free(c->addr);
}

static const ns_kind_t ns_tcp_kind = {
    .event = ns_stream_event,
    .error = ns_stream_error,
    .reopen = nullptr,
    .recv = nullptr,
    .send = ns_tcp_send,
    .free_addr = ns_tcp_free,
    .restore = nullptr,
};
static const ns_kind_t ns_unix_kind = {
    .event = ns_stream_event,
    .error = ns_stream_error,
    .reopen = nullptr,
    .recv = nullptr,
    .send = nullptr,
    .free_addr = ns_unix_free,
    .restore = nullptr,
};

const ns_kind_t *ns_kinds[8] = {nullptr,       &ns_tcp_kind, &ns_udp_kind,    &ns_unix_kind,
                                &ns_icmp_kind, &ns_udp_kind, &ns_serial_kind, nullptr};
