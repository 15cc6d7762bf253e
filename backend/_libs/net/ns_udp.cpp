// UDP sockets: clients that send to a host (resolved by name when needed) and sockets bound to a
// local port; datagrams move through the ordinary read and write passes.
#include "net/ns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// Both buffers are reset even when no descriptor is open, so queued output is discarded. The
// socket leaves epoll before it is closed, and the readiness flags are cleared only when there was
// a descriptor.
void ns_drop_socket(ns_conn_t *c) {
    c->rbuf.len = c->rbuf.pos = 0;
    c->wbuf.len = c->wbuf.pos = 0;
    if (c->fd < 0) return;
    epoll_ctl(ns_epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
    c->flags &= ~(NS_F_READABLE | NS_F_WRITABLE);
}

// A null host becomes the loopback address. No socket is opened here.
ns_conn_t *ns_udp_new(uint32_t type, const char *host, uint16_t port, ns_callback_t cb, void *user_data) {
    ns_udp_addr_t *a = (ns_udp_addr_t *)calloc(1, sizeof *a);
    a->host = strdup(host ? host : "127.0.0.1");
    a->port = port;
    ns_conn_t *c = ns_conn_new(type, cb, user_data);
    c->addr = a;
    return c;
}

ns_conn_t *ns_udp_create(const char *host, uint16_t port, ns_callback_t cb, void *user_data) {
    ns_conn_t *c = ns_udp_new(NS_TYPE_UDP, host, port, cb, user_data);
    ns_event(c, NS_EV_CREATED, nullptr);
    ns_udp_setup(c);
    return c;
}

// A bound socket has no target until a datagram arrives. NS_F_LISTENER selects the bind branch in
// ns_udp_setup.
ns_conn_t *ns_udp_bind(uint16_t port, ns_callback_t cb, void *user_data) {
    ns_conn_t *c = ns_udp_new(NS_TYPE_UDP, nullptr, 0, cb, user_data);
    ((ns_udp_addr_t *)c->addr)->bind_port = port;
    c->flags |= NS_F_LISTENER;
    ns_udp_setup(c);
    return c;
}

static void ns_set_local(ns_conn_t *c, uint32_t ip) {
    c->flags = ip == INADDR_LOOPBACK ? c->flags | NS_F_LOCAL : c->flags & ~NS_F_LOCAL;
}

void ns_udp_setup(ns_conn_t *c) {
    ns_udp_addr_t *a = (ns_udp_addr_t *)c->addr;
    NS_LOG(c, "create socket");
    c->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        ns_error(c, errno);
        return;
    }
    if (c->flags & NS_F_LISTENER) {
        NS_LOG(c, "bind udp on port %u", a->bind_port);
        ns_event(c, NS_EV_UDP_BIND, nullptr);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(a->bind_port);
        // The socket is registered before it is bound. A failure of either step becomes the
        // connection's error with errno.
        if (ns_register(c) < 0 || bind(c->fd, (sockaddr *)&sa, sizeof sa) < 0) ns_error(c, errno);
        return;
    }
    // A host that parses as a numeric address goes straight to the target. A zero result is taken
    // as a name and sent to the resolver.
    a->ip = ns_strtoip(a->host);
    ns_set_local(c, a->ip);
    if (a->ip) return ns_udp_target(c);
    NS_LOG(c, "UDP resolve %s", a->host);
    c->flags |= NS_F_RESOLVING;
    ns_resolve(c);
}

void ns_udp_target(ns_conn_t *c) {
    ns_udp_addr_t *a = (ns_udp_addr_t *)c->addr;
    NS_LOG(c, "setup address: %s:%u", ns_iptostr(a->ip), a->port);
    // The send path uses the target fields. A bound socket instead takes its target from each
    // datagram it receives.
    a->target_ip = a->ip;
    a->target_port = a->port;
    ns_set_local(c, a->ip);
    if (ns_register(c) < 0) {
        ns_error(c, errno);
        return;
    }
    ns_event(c, NS_EV_UDP_READY, nullptr);
    // Sends anything queued while the address was still unknown.
    ns_flush(c);
}

// Receives the next datagram that carries bytes. An empty datagram is skipped rather than taken
// for the end of input: under edge-triggered readiness whatever queued behind it would wait for
// the next arrival. A name-server socket drops whatever does not come from its server.
static int64_t ns_udp_recv(ns_conn_t *c, char *data, uint32_t count) {
    ns_udp_addr_t *a = (ns_udp_addr_t *)c->addr;
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(c->fd, data, count, 0, (sockaddr *)&from, &len);
        if (n < 0) return n;
        uint32_t ip = ntohl(from.sin_addr.s_addr);
        uint16_t port = ntohs(from.sin_port);
        if (c->flags & NS_F_DNS) {
            if (ip != a->target_ip || port != a->target_port) {
                NS_LOG(c, "dropped datagram from %s:%u", ns_iptostr(ip), port);
                continue;
            }
        } else {
            // Remembers the sender, so ns_udp_send replies to whoever sent last.
            a->target_ip = ip;
            a->target_port = port;
        }
        // An empty datagram loops back for the next one; its sender is still recorded.
        if (n > 0) return n;
    }
}

static int64_t ns_udp_send(ns_conn_t *c, const char *data, uint32_t count) {
    ns_udp_addr_t *a = (ns_udp_addr_t *)c->addr;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a->target_port);
    sa.sin_addr.s_addr = htonl(a->target_ip);
    return sendto(c->fd, data, count, MSG_NOSIGNAL, (sockaddr *)&sa, sizeof sa);
}

static void ns_udp_error(ns_conn_t *c) {
    NS_LOG(c, "delete socket");
    ns_drop_socket(c);
    // Clearing the resolving flag lets ns_udp_reopen, which runs each tick while the descriptor is
    // closed, start a fresh setup.
    c->flags &= ~NS_F_RESOLVING;
}

static void ns_udp_reopen(ns_conn_t *c) {
    if (c->fd < 0) ns_udp_setup(c);
}

static void ns_udp_free(ns_conn_t *c) {
    // A name-server socket is removed from the resolver before its memory goes.
    if (c->flags & NS_F_DNS) ns_dns_forget(c);
    free(((ns_udp_addr_t *)c->addr)->host);
    free(c->addr);
}

// Name-server sockets are UDP sockets too: only their receive filter (NS_F_DNS) differs.
const ns_kind_t ns_udp_kind = {
    .event = nullptr,
    .error = ns_udp_error,
    .reopen = ns_udp_reopen,
    .recv = ns_udp_recv,
    .send = ns_udp_send,
    .free_addr = ns_udp_free,
    .restore = nullptr,
};
