// ICMP echo to 127.0.0.1: the round trip, one request in flight, which datagrams count as the
// reply, and the time-out. Needs raw sockets (root); skipped where they are not permitted.
#include "net/ns.h"
#include "ns_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

struct Seen {
    std::vector<int> ev;
    std::vector<uint16_t> ping_errors;
    size_t count(int e) const { return (size_t)std::count(ev.begin(), ev.end(), e); }
};

int seen_cb(ns_conn_t *, int ev, void *data, void *ud) {
    Seen *s = (Seen *)ud;
    s->ev.push_back(ev);
    if (ev == NS_EV_PING_ERROR) s->ping_errors.push_back(*(uint16_t *)data);
    return 0;
}

struct Icmp : ::testing::Test {
    int raw = -1;  // the test's own raw socket, for hand-made replies

    void SetUp() override {
        raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (raw < 0) GTEST_SKIP() << "raw ICMP sockets are not permitted here (needs root or CAP_NET_RAW)";
        ns_param_poll_interval = 5;
        ns_param_dns_resolv_conf = "/nonexistent";
        ns_init();
    }
    void TearDown() override {
        if (raw < 0) return;
        close(raw);
        for (ns_conn_t *c = ns_connections; c; c = c->next) c->callback = nullptr;
        ns_free();
        ns_param_dns_resolv_conf = "/etc/resolv.conf";
    }
    // Sends an 8-byte ICMP message to 127.0.0.1; it arrives from 127.0.0.1 like the real reply.
    // A wrong checksum keeps the kernel from answering a hand-made request.
    void inject(uint8_t type, const uint8_t idseq[4], bool good_sum = true) {
        uint8_t m[8] = {type, 0, 0, 0, idseq[0], idseq[1], idseq[2], idseq[3]};
        uint32_t sum = 0;
        for (int i = 0; i < 8; i += 2) sum += (uint32_t)m[i] << 8 | m[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        sum = good_sum ? ~sum & 0xffff : 0x1234;
        m[2] = (uint8_t)(sum >> 8);
        m[3] = (uint8_t)sum;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(raw, m, sizeof m, 0, (sockaddr *)&sa, sizeof sa), 8);
    }
};

TEST_F(Icmp, LoopbackPingGetsOnePongAndASecondPingWaits) {
    Seen s;
    ns_conn_t *c = ns_icmp_create("127.0.0.1", seen_cb, &s);
    ASSERT_EQ(s.count(NS_EV_ICMP_READY), 1u);
    const uint8_t *req = ((ns_icmp_addr_t *)c->addr)->request;
    EXPECT_EQ(req[0], 8);
    EXPECT_EQ(req[4] | req[5] << 8, (int)(c->id & 0xffff));
    ns_icmp_ping(c, 2000);
    EXPECT_EQ(req[6], 1);   // the first request carries sequence 1
    ns_icmp_ping(c, 2000);  // ignored while the first is out
    ASSERT_TRUE(pump([&] { return s.count(NS_EV_PONG) == 1; }));
    EXPECT_EQ(s.count(NS_EV_PING_SENT), 1u);
    pump_for(50);
    EXPECT_EQ(s.count(NS_EV_PONG), 1u);
    EXPECT_TRUE(s.ping_errors.empty());
    // Checksum of the request as sent folds to zero.
    uint32_t sum = 0;
    for (int i = 0; i < 64; i += 2) sum += (uint32_t)req[i] << 8 | req[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
}

TEST_F(Icmp, OnlyAnEchoReplyToTheRequestInFlightCounts) {
    Seen s;
    ns_conn_t *c = ns_icmp_create("127.0.0.1", seen_cb, &s);
    ns_icmp_addr_t *a = (ns_icmp_addr_t *)c->addr;
    // A request in flight without sending one, so the kernel's own answer does not interfere.
    a->seq = 7;
    a->request[6] = 7;
    c->timeout = 5000;
    c->last_write = ns_clock();
    c->flags |= NS_F_AWAIT_REPLY;
    const uint8_t *ours = a->request + 4;
    const uint8_t other_id[4] = {(uint8_t)(ours[0] + 1), ours[1], ours[2], ours[3]};
    const uint8_t other_seq[4] = {ours[0], ours[1], 6, 0};
    inject(8, ours, false);  // what a local target's raw socket sees of our own request
    inject(0, other_id);
    inject(0, other_seq);
    pump_for(100);
    EXPECT_EQ(s.count(NS_EV_PONG), 0u);
    EXPECT_TRUE(c->flags & NS_F_AWAIT_REPLY);
    inject(0, ours);
    ASSERT_TRUE(pump([&] { return s.count(NS_EV_PONG) == 1; }));
}

TEST_F(Icmp, MissingReplyTimesOutAndKeepsTheSocket) {
    Seen s;
    ns_conn_t *c = ns_icmp_create("127.0.0.1", seen_cb, &s);
    int fd = c->fd;
    c->timeout = 100;
    c->last_write = ns_clock();
    c->flags |= NS_F_AWAIT_REPLY;
    ASSERT_TRUE(pump([&] { return !s.ping_errors.empty(); }));
    EXPECT_GE(ns_clock() - c->last_write, 100u);
    EXPECT_EQ(s.ping_errors, std::vector<uint16_t>{NS_ERROR_REQUEST_TIMEOUT});
    EXPECT_EQ(c->fd, fd);
    ns_icmp_ping(c, 2000);  // not waiting any more: the next ping goes out and is answered
    ASSERT_TRUE(pump([&] { return s.count(NS_EV_PONG) == 1; }));
}

}  // namespace
