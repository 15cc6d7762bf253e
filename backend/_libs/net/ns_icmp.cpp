// ICMP echo: a raw socket per connection, one echo request in flight, the round-trip time of
// its reply reported as NS_EV_PONG.
#include "net/ns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

enum { NS_ICMP_ECHO_REPLY = 0, NS_ICMP_ECHO = 8, NS_ICMP_SIZE = 64 };

// RFC 1071 over the message, with the checksum field taken as 0.
static uint16_t ns_icmp_checksum(const uint8_t *m, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        if (i != 2) sum += (uint32_t)m[i] << 8 | m[i + 1];
    if (n & 1) sum += (uint32_t)m[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

// Identifier and sequence go least significant byte first.
static void ns_icmp_stamp(ns_icmp_addr_t *a) {
    a->request[6] = (uint8_t)a->seq;
    a->request[7] = (uint8_t)(a->seq >> 8);
    uint16_t sum = ns_icmp_checksum(a->request, NS_ICMP_SIZE);
    a->request[2] = (uint8_t)(sum >> 8);
    a->request[3] = (uint8_t)sum;
}

static void ns_icmp_build(ns_conn_t *c) {
    ns_icmp_addr_t *a = (ns_icmp_addr_t *)c->addr;
    uint8_t *m = a->request;
    memset(m, 0, NS_ICMP_SIZE);
    m[0] = NS_ICMP_ECHO;
    m[4] = (uint8_t)c->id;
    m[5] = (uint8_t)(c->id >> 8);
    for (int i = 0; i < 55; i++) m[8 + i] = (uint8_t)('0' + i);
    a->seq = 0;  // raised before each send, so the first request carries 1
    ns_icmp_stamp(a);
}

static void ns_icmp_setup(ns_conn_t *c) {
    ns_icmp_addr_t *a = (ns_icmp_addr_t *)c->addr;
    NS_LOG(c, "create socket");
    c->fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (c->fd < 0) {
        ns_error(c, errno);
        return;
    }
    a->ip = ns_strtoip(a->host);
    if (a->ip) return ns_icmp_ready(c);
    NS_LOG(c, "ICMP resolve %s", a->host);
    c->flags |= NS_F_RESOLVING;
    ns_resolve(c);
}

void ns_icmp_ready(ns_conn_t *c) {
    ns_icmp_addr_t *a = (ns_icmp_addr_t *)c->addr;
    NS_LOG(c, "setup address: %s", ns_iptostr(a->ip));
    if (ns_register(c) < 0) {
        ns_error(c, errno);
        return;
    }
    ns_icmp_build(c);
    ns_event(c, NS_EV_ICMP_READY, nullptr);
}

ns_conn_t *ns_icmp_create(const char *host, ns_callback_t cb, void *user_data) {
    ns_icmp_addr_t *a = (ns_icmp_addr_t *)calloc(1, sizeof *a);
    a->host = strdup(host ? host : "127.0.0.1");
    ns_conn_t *c = ns_conn_new(NS_TYPE_ICMP, cb, user_data);
    c->addr = a;
    ns_event(c, NS_EV_CREATED, nullptr);
    ns_icmp_setup(c);
    return c;
}

void ns_icmp_ping(ns_conn_t *c, uint32_t timeout) {
    if (c->flags & (NS_F_AWAIT_REPLY | NS_F_CLOSED)) return;
    ns_icmp_addr_t *a = (ns_icmp_addr_t *)c->addr;
    NS_LOG(c, "ping %s", a->host);
    ns_event(c, NS_EV_PING_SENT, nullptr);
    // A name that failed before is asked again: the cache answers until its failure expires.
    if (!a->ip && c->fd >= 0) {
        c->flags |= NS_F_RESOLVING;
        ns_resolve(c);
    }
    if (!a->ip) {
        ns_error(c, NS_ERROR_DNS_RESOLVE);
        return;
    }
    c->timeout = ns_ms16(c, timeout);
    c->flags |= NS_F_AWAIT_REPLY;
    c->last_write = ns_clock();
    // A new sequence per ping: a late reply to an earlier, timed-out ping is not this one's.
    a->seq++;
    ns_icmp_stamp(a);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a->ip);
    if (sendto(c->fd, a->request, NS_ICMP_SIZE, 0, (sockaddr *)&sa, sizeof sa) < 0) ns_error(c, errno);
}

// A raw socket sees every ICMP message of the host, our own requests to a local target too:
// only an echo reply to this connection's request in flight ends the wait.
static bool ns_icmp_is_reply(const ns_icmp_addr_t *a, const uint8_t *b, size_t n) {
    size_t ihl = (size_t)(b[0] & 0x0f) * 4;
    if (ihl < 20 || n < ihl + 8) return false;
    const uint8_t *m = b + ihl;
    return m[0] == NS_ICMP_ECHO_REPLY && m[1] == 0 && !memcmp(m + 4, a->request + 4, 4);
}

static void ns_icmp_event(ns_conn_t *c, uint32_t) {
    ns_icmp_addr_t *a = (ns_icmp_addr_t *)c->addr;
    uint8_t b[60 + NS_ICMP_SIZE];  // the longest IPv4 header and our message
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(c->fd, b, sizeof b, 0, (sockaddr *)&from, &len);
        if (n < 0) {
            c->flags &= ~NS_F_READABLE;
            return;
        }
        if (!(c->flags & NS_F_AWAIT_REPLY) || ntohl(from.sin_addr.s_addr) != a->ip ||
            !ns_icmp_is_reply(a, b, (size_t)n))
            continue;
        c->flags &= ~NS_F_AWAIT_REPLY;
        uint64_t now = ns_clock();
        uint32_t ms = (uint32_t)(now > c->last_write ? now - c->last_write : 0);
        c->last_read = now;
        NS_LOG(c, "pong %s (%u ms)", a->host, ms);
        ns_event(c, NS_EV_PONG, &ms);
    }
}

// Lookup failures and time-outs keep the socket; any other failure makes a new one (and a new
// lookup) at this same tick.
static void ns_icmp_error(ns_conn_t *c) {
    uint16_t code = c->last_error;
    c->flags &= ~NS_F_AWAIT_REPLY;
    if (code != NS_ERROR_DNS_RESOLVE && code != NS_ERROR_REQUEST_TIMEOUT && code != NS_ERROR_BUSY &&
        code != NS_ERROR_ICMP_RESPONSE) {
        NS_LOG(c, "delete socket");
        c->flags &= ~NS_F_RESOLVING;
        ns_drop_socket(c);
    }
    ns_event(c, NS_EV_PING_ERROR, &code);
}

static void ns_icmp_reopen(ns_conn_t *c) {
    if (c->fd < 0) ns_icmp_setup(c);
}

// Echo requests leave through ns_icmp_ping only: bytes pushed on the stream path are refused.
static int64_t ns_icmp_send(ns_conn_t *, const char *, uint32_t) { return 0; }

static void ns_icmp_free(ns_conn_t *c) {
    free(((ns_icmp_addr_t *)c->addr)->host);
    free(c->addr);
}

const ns_kind_t ns_icmp_kind = {
    .event = ns_icmp_event,
    .error = ns_icmp_error,
    .reopen = ns_icmp_reopen,
    .recv = nullptr,
    .send = ns_icmp_send,
    .free_addr = ns_icmp_free,
    .restore = nullptr,
};
