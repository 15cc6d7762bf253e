// The loop: init, one turn of epoll dispatch, the tick and the final free.
#include "net/ns.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "base/err.h"

uint32_t ns_param_poll_interval = 100;
uint32_t ns_param_max_events = 32;
uint32_t ns_param_buffer_size = 65536;
uint32_t ns_param_timeout = 10000;
int ns_param_listen_queue_size = 32;
const char *ns_param_allowed_ip = nullptr;
int ns_param_exit_on_listen_port_error = 0;
uint32_t ns_param_ip_obfuscate = 0;
uint32_t ns_param_max_output = 8u << 20;
const char *ns_param_ssl_protocols = "TLSv1.2,TLSv1.3";
const char *ns_param_ssl_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
const char *ns_param_ssl_key_file = nullptr;
const char *ns_param_ssl_cert_file = nullptr;
const char *ns_param_ssl_chain_file = nullptr;
const char *ns_param_ssl_root_file = nullptr;
int ns_param_ssl_create_self_signed = 1;

void (*ns_on_log)(const char *text) = nullptr;
void (*ns_on_log_data)(const char *text) = nullptr;
void (*ns_on_notice)(const char *text) = nullptr;
int (*ns_on_accept)(const char *peer) = nullptr;
void (*ns_on_accepted)(const char *peer) = nullptr;
void (*ns_on_decepted)(const char *peer) = nullptr;
void (*ns_on_recv)(ns_conn_t *c, const char *data, uint32_t count) = nullptr;
void (*ns_on_send)(ns_conn_t *c, const char *data, uint32_t count) = nullptr;
void (*ns_on_resolve)(ns_conn_t *c) = nullptr;

ns_conn_t *ns_connections = nullptr;
uint32_t ns_next_id = 1;
uint32_t ns_stat_active_tcp_connections = 0;
uint64_t ns_stat_tcp_accept_requests = 0;
char ns_temp_buf[1024];
int ns_epoll_fd = -1;
int ns_cancel = 0;

static epoll_event *ns_events;
static int ns_events_size;
static uint64_t ns_last_tick;
static ns_poll_fn_t ns_poll_fns[256];
static unsigned ns_poll_fns_count;  // wider than the table, so it never wraps onto slot 0

// Registration order is part of the published error list.
static void ns_init_errors(void) {
    ERRREG(NS_ERROR_OVERFLOW);
    ERRREG(NS_ERROR_PARSER);
    ERRREG(NS_ERROR_WRITE);
    ERRREG(NS_ERROR_READ);
    ERRREG(NS_ERROR_UNIX_PATH);
    ERRREG(NS_ERROR_DNS_TIMEOUT);
    ERRREG(NS_ERROR_DNS_RESOLVE);
    ERRREG(NS_ERROR_CONNECT_TIMEOUT);
    ERRREG(NS_ERROR_REQUEST_TIMEOUT);
    ERRREG(NS_ERROR_INACTIVITY_TIMEOUT);
    ERRREG(NS_ERROR_BUSY);
    ERRREG(NS_ERROR_ICMP_RESPONSE);
    ERRREG(NS_ERROR_SSL_INIT_CERT_FILE);
    ERRREG(NS_ERROR_SSL_INIT_KEY_FILE);
    ERRREG(NS_ERROR_SSL_INIT_CHAIN_FILE);
    ERRREG(NS_ERROR_SSL_INIT);
    ERRREG(NS_ERROR_SSL_HANDSHAKE);
    ERRREG(NS_ERROR_SSL_READ);
    ERRREG(NS_ERROR_SSL_WRITE);
    ERRREG(NS_ERROR_SSL_HANDSHAKE_TIMEOUT);
    ERRREG(NS_ERROR_CONNECTION_CLOSED);
}

int ns_register(ns_conn_t *c) {
    int fl = fcntl(c->fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(c->fd, F_SETFL, fl | O_NONBLOCK);
    epoll_event ev{};
    // Listeners stay level-triggered: an accept loop cut short (descriptor limit) is reported again.
    bool stream_listener =
        (c->flags & (NS_F_LISTENER | NS_F_UDP)) == NS_F_LISTENER;  // a bound UDP socket is no listener
    // Streams also ask for the peer's shutdown: with edge triggering, a FIN that arrives with the
    // last bytes raises no edge of its own after the short read that emptied the socket.
    uint32_t rdhup = c->flags & (NS_F_TCP | NS_F_UNIX) ? uint32_t(EPOLLRDHUP) : 0u;
    ev.events = stream_listener ? EPOLLIN : EPOLLIN | EPOLLOUT | EPOLLET | rdhup;
    ev.data.ptr = c;
    if (epoll_ctl(ns_epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) < 0) return -1;
    c->flags |= NS_F_READABLE | NS_F_WRITABLE;
    return 0;
}

void ns_init(void) {
    if (ns_epoll_fd >= 0) return;
    ns_init_errors();
    signal(SIGPIPE, SIG_IGN);
    ns_connections = nullptr;
    ns_param_poll_interval = ns_param_poll_interval ? ns_ms16(nullptr, ns_param_poll_interval) : 1;
    ns_param_timeout = ns_ms16(nullptr, ns_param_timeout);
    ns_events_size = ns_param_max_events ? (int)ns_param_max_events : 1;
    ns_events = (epoll_event *)calloc(ns_events_size, sizeof *ns_events);
    ns_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    ns_last_tick = 0;
    ns_dns_init();
}

int ns_listen_poll(ns_poll_fn_t fn) {
    if (ns_poll_fns_count >= sizeof ns_poll_fns / sizeof *ns_poll_fns) return NS_ERROR_OVERFLOW;
    ns_poll_fns[ns_poll_fns_count++] = fn;
    return 0;
}

static void ns_log_events(ns_conn_t *c, uint32_t ev) {
    static const struct {
        uint32_t bit;
        const char *name;
    } names[] = {{EPOLLIN, "EPOLLIN"},         {EPOLLOUT, "EPOLLOUT"},       {EPOLLPRI, "EPOLLPRI"},
                 {EPOLLRDNORM, "EPOLLRDNORM"}, {EPOLLRDBAND, "EPOLLRDBAND"}, {EPOLLWRNORM, "EPOLLWRNORM"},
                 {EPOLLWRBAND, "EPOLLWRBAND"}, {EPOLLMSG, "EPOLLMSG"},       {EPOLLERR, "EPOLLERR"},
                 {EPOLLHUP, "EPOLLHUP"},       {EPOLLRDHUP, "EPOLLRDHUP"}};
    for (const auto &n : names)
        if (ev & n.bit) ns_log(c, "%s", n.name);
}

static void ns_dispatch(ns_conn_t *c, uint32_t ev) {
    if (ns_on_log) ns_log_events(c, ev);
    if (c->flags & NS_F_CLOSED || c->fd < 0) return;
    c->parsed = 0;  // a readiness report starts the connection's turn
    if (ev & EPOLLIN) {
        c->flags |= NS_F_READABLE;
        ns_event(c, NS_EV_READABLE, nullptr);
    }
    if (ev & EPOLLOUT) {
        c->flags |= NS_F_WRITABLE;
        ns_event(c, NS_EV_WRITABLE, nullptr);
    }
    if (c->flags & NS_F_CLOSED) return;
    const ns_kind_t *k = ns_kinds[ns_type(c)];
    if (k && k->event) return k->event(c, ev);
    if (ev & EPOLLIN) ns_read(c);
    if (ev & EPOLLOUT) ns_flush(c);
}

static int ns_recent(uint64_t t, uint64_t now, uint16_t timeout) { return t >= now || now - t < timeout; }

static void ns_set_countdown(ns_conn_t *c, uint32_t n) {
    c->flags = (c->flags & ~NS_F_COUNTDOWN_MASK) | (n << NS_F_COUNTDOWN_SHIFT);
}

static void ns_tick_conn(ns_conn_t *c, uint64_t now) {
    ns_event(c, NS_EV_TICK, nullptr);
    const ns_kind_t *k = ns_kinds[ns_type(c)];
    if (c->flags & (NS_F_TCP | NS_F_UNIX)) ns_check_memory(c, now);
    if (c->pending_error) {
        c->last_error = c->pending_error;
        c->pending_error = c->parser_error = 0;
        NS_LOG(c, "ERROR: %s", errstr(c->last_error));
        ns_event(c, NS_EV_ERROR, &c->last_error);
        if (k && k->error) k->error(c);
        else
            ns_close(c);
    }
    uint32_t f = c->flags;
    if (f & NS_F_CLOSED) return;
    bool due = c->start_time < now && now - c->start_time >= c->timeout;
    if ((f & (NS_F_CLIENT | NS_F_CONNECTING | NS_F_DISCONNECT_REQ)) == (NS_F_CLIENT | NS_F_CONNECTING) && due)
        ns_error(c, c->tls_handshake ? NS_ERROR_SSL_HANDSHAKE_TIMEOUT : NS_ERROR_CONNECT_TIMEOUT);
    // The reconnect interval is the timeout, counted from the start of the previous attempt.
    if ((f & (NS_F_RECONNECT | NS_F_CONNECTED | NS_F_CONNECTING | NS_F_DISCONNECT_REQ)) == NS_F_RECONNECT && due)
        ns_connect(c);
    if (f & NS_F_AWAIT_REPLY && c->last_write < now && now - c->last_write >= c->timeout)
        ns_error(c, NS_ERROR_REQUEST_TIMEOUT);
    uint32_t countdown = (c->flags & NS_F_COUNTDOWN_MASK) >> NS_F_COUNTDOWN_SHIFT;
    if (countdown) {
        ns_set_countdown(c, --countdown);
        if (!countdown) ns_error(c, NS_ERROR_INACTIVITY_TIMEOUT);
    }
    f = c->flags;
    // An idle connection gets its error on the third tick after it was first found idle.
    int idle = -1;
    if ((f & (NS_F_INACTIVITY | NS_F_CLIENT | NS_F_CONNECTED)) == (NS_F_INACTIVITY | NS_F_CLIENT | NS_F_CONNECTED))
        idle = c->last_read < now && now - c->last_read >= c->timeout;
    if ((f & (NS_F_ACCEPTED | NS_F_INACTIVITY)) == (NS_F_ACCEPTED | NS_F_INACTIVITY) && c->timeout &&
        (f & (NS_F_CONNECTED | NS_F_CONNECTING)))
        idle = !(ns_recent(c->last_read, now, c->timeout) ||
                 (!(f & NS_F_WRITE_IDLE) && ns_recent(c->last_write, now, c->timeout)) ||
                 ns_recent(c->start_time, now, c->timeout));
    if (idle == 0) ns_set_countdown(c, 0);
    if (idle == 1 && !countdown) ns_set_countdown(c, 3);
    if (k && k->reopen) k->reopen(c);
    if (c->flags & NS_F_DISCONNECT_REQ) ns_disconnect_now(c);
}

// Returns the bytes of the connection's buffers.
static uint64_t ns_free_conn(ns_conn_t *c) {
    NS_LOG(c, "delete connection");
    ns_conn_unlink(c);
    ns_event(c, NS_EV_DELETED, nullptr);
    if (ns_type(c) == NS_TYPE_TCP) ns_stat_active_tcp_connections--;
    NS_LOG(c, "free");
    const ns_kind_t *k = ns_kinds[ns_type(c)];
    if (c->addr) {
        if (k && k->free_addr) k->free_addr(c);
        else
            free(c->addr);
    }
    uint64_t bytes = (uint64_t)c->rbuf.cap + c->wbuf.cap;
    ns_mem_held -= c->held;
    ns_free_buffer(&c->rbuf);
    ns_free_buffer(&c->wbuf);
    free(c);
    return bytes;
}

// force: the final tick of ns_free, which frees held records too.
static void ns_tick(uint64_t now, bool force) {
    ns_check_budget(now);
    for (ns_conn_t *c = ns_connections, *next; c; c = next) {
        next = c->next;
        ns_tick_conn(c, now);
    }
    for (unsigned i = 0; i < ns_poll_fns_count; i++) ns_poll_fns[i]();
    ns_accept_resume(now);
    ns_dns_expire(now);
    ns_linger_tick(now, force);
    uint64_t freed = 0;
    for (ns_conn_t *c = ns_connections, *next; c; c = next) {
        next = c->next;
        if (c->flags & NS_F_CLOSE_DRAINED && c->wbuf.len == 0) ns_close(c);
        if (c->flags & NS_F_CLOSE_REQ) ns_close(c);
        if (c->flags & NS_F_CLOSED && (force || !(c->flags & NS_F_HOLD))) freed += ns_free_conn(c);
    }
    ns_release_freed(freed);
}

// Connections that used their turn go on after every other ready one had its own.
static void ns_take_turns(void) {
    ns_turn_waits = false;
    for (ns_conn_t *c = ns_connections; c; c = c->next)
        if (c->input_held == NS_HOLD_TURN) ns_resume_input(c);
}

int ns_poll(void) {
    uint32_t interval = ns_param_poll_interval ? ns_param_poll_interval : 1;
    if (interval > 65535) interval = 65535;
    // Wait only until the next tick is due: a full interval after a busy turn would push the
    // tick (and the poll handlers that publish changes) up to a whole interval late.
    uint64_t now = ns_clock();
    uint64_t since = now - ns_last_tick;
    int wait = since >= interval || ns_turn_waits ? 0 : int(interval - since);
    int n = epoll_wait(ns_epoll_fd, ns_events, ns_events_size, wait);
    for (int i = 0; i < n; i++) ns_dispatch((ns_conn_t *)ns_events[i].data.ptr, ns_events[i].events);
    if (ns_turn_waits) ns_take_turns();
    now = ns_clock();
    if (now - ns_last_tick < interval) return ns_cancel;
    ns_last_tick = now;
    ns_tick(now, false);
    return ns_cancel;
}

void ns_free(void) {
    if (ns_epoll_fd < 0) return;
    ns_accept_resume(UINT64_MAX);
    // Handlers of the last events may open new records: a few rounds catch those too.
    for (int round = 0; round < 4 && ns_connections; round++) {
        for (ns_conn_t *c = ns_connections, *next; c; c = next) {
            next = c->next;
            ns_close(c);
        }
        ns_tick(ns_clock(), true);
    }
    ns_linger_tick(0, true);
    ns_dns_free();
    close(ns_epoll_fd);
    ns_epoll_fd = -1;
    free(ns_events);
    ns_events = nullptr;
    ns_poll_fns_count = 0;
    ns_cancel = 0;
}
