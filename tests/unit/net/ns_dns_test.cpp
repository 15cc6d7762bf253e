// Resolver and UDP: a python name server on loopback answers by the first label of the name,
// including forged, malformed and empty answers; the name-server table comes from an injected
// resolv.conf.
#include "net/ns.h"
#include "ns_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Peer {
    pid_t pid = -1;
    int in = -1;  // closing it stops the server
    uint16_t port = 0;

    void start() {
        int to[2], from[2];
        ASSERT_EQ(pipe(to), 0);
        ASSERT_EQ(pipe(from), 0);
        pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            close(to[1]);  // else the server holds its own stdin open
            close(from[0]);
            execl("/usr/bin/python3", "python3", TEST_SOURCE_DIR "/tests/unit/data/dns_peer.py", (char *)nullptr);
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in = to[1];
        char line[16] = "";
        FILE *f = fdopen(from[0], "r");
        ASSERT_TRUE(fgets(line, sizeof line, f)) << "name server did not start";
        fclose(f);
        port = (uint16_t)atoi(line);
        ASSERT_NE(port, 0);
    }
    void stop() {
        if (pid <= 0) return;
        close(in);
        int st;
        waitpid(pid, &st, 0);
        pid = -1;
    }
};

Peer peer;

struct Seen {
    std::vector<uint32_t> resolved;
    std::vector<uint16_t> errors;
    std::vector<int> ev;
};

int seen_cb(ns_conn_t *, int ev, void *data, void *ud) {
    Seen *s = (Seen *)ud;
    s->ev.push_back(ev);
    if (ev == NS_EV_RESOLVED) s->resolved.push_back(*(uint32_t *)data);
    // Lookup failures only: a client that resolved goes on to a refused connect.
    uint16_t code = ev == NS_EV_ERROR ? *(uint16_t *)data : 0;
    if (code == NS_ERROR_DNS_RESOLVE || code == NS_ERROR_DNS_TIMEOUT) s->errors.push_back(code);
    return 0;
}

std::vector<std::string> g_log;
void capture_log(const char *text) { g_log.push_back(text); }

size_t log_count(const std::string &part) {
    size_t n = 0;
    for (const auto &l : g_log) n += l.find(part) != std::string::npos;
    return n;
}

uint32_t ip(const char *text) { return ntohl(inet_addr(text)); }

struct Dns : ::testing::Test {
    // One file per process: CTest runs the cases of this binary side by side.
    std::string conf = "/tmp/ns_dns_test_resolv." + std::to_string(getpid()) + ".conf";

    static void SetUpTestSuite() { peer.start(); }
    static void TearDownTestSuite() { peer.stop(); }

    void write_conf(const std::string &text) {
        FILE *f = fopen(conf.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    void init(const char *servers, const std::string &resolv) {
        write_conf(resolv);
        ns_param_dns_servers = servers;
        ns_param_dns_resolv_conf = conf.c_str();
        ns_init();
    }
    void SetUp() override {
        ns_param_poll_interval = 5;
        ns_param_dns_timeout = 300;
        ns_param_dns_cashetime = 60000;
        ns_param_dns_port = peer.port;
        ns_on_log = capture_log;
        init("127.0.0.1", "# nameserver 9.9.9.9\nnameserverx 9.9.9.8\nsearch test\nnameserver\t127.0.0.2  \r\n");
    }
    static void quiet_free() {
        for (ns_conn_t *c = ns_connections; c; c = c->next) c->callback = nullptr;
        ns_free();
    }
    void TearDown() override {
        quiet_free();
        ns_on_log = nullptr;
        ns_param_dns_servers = nullptr;
        ns_param_dns_resolv_conf = "/etc/resolv.conf";
        ns_param_dns_port = 53;
        unlink(conf.c_str());
        g_log.clear();
    }

    // A TCP client to the name: what the resolver answered shows as RESOLVED or as the error.
    // It keeps its record after the refused connect that follows (reconnect, 10 s away).
    static ns_conn_t *ask(const char *name, Seen &s) {
        ns_conn_t *c = ns_tcp_create(name, 9, 0, 0, 10000, 1, seen_cb, &s);
        ns_connect(c);
        return c;
    }
    static bool answered(const Seen &s) { return !s.resolved.empty() || !s.errors.empty(); }
    // The Seen of a finished ask goes out of scope: its client must not call back into it.
    static void forget(ns_conn_t *c) {
        c->callback = nullptr;
        ns_close(c);
    }
};

TEST_F(Dns, ServerTableTakesTheListThenResolvConfNameserverLines) {
    ASSERT_EQ(ns_dns_server_count, 2u);
    EXPECT_STREQ(((ns_udp_addr_t *)ns_dns_servers[0]->addr)->host, "127.0.0.1");
    EXPECT_STREQ(((ns_udp_addr_t *)ns_dns_servers[1]->addr)->host, "127.0.0.2");
    EXPECT_EQ(log_count("2 dns-servers created:"), 1u);

    // 300 servers fill the 256 slots instead of wrapping the count to 44.
    quiet_free();
    std::string many;
    for (int i = 0; i < 300; i++) many += "nameserver 127.0.0." + std::to_string(i % 250 + 1) + "\n";
    init(" 127.0.0.1 , not-an-address,", many);
    ASSERT_EQ(ns_dns_server_count, 256u);
    EXPECT_STREQ(((ns_udp_addr_t *)ns_dns_servers[1]->addr)->host, "127.0.0.1");  // not dotted
    EXPECT_STREQ(((ns_udp_addr_t *)ns_dns_servers[2]->addr)->host, "127.0.0.1");
    EXPECT_STREQ(((ns_udp_addr_t *)ns_dns_servers[3]->addr)->host, "127.0.0.2");
}

TEST_F(Dns, TwoClientsShareOneQueryAndBothConnect) {
    ns_conn_t *l = ns_tcp_listen(0, 0, nullptr, nullptr);
    Seen a, b;
    ns_conn_t *ca = ns_tcp_create("local.test", ns_port(l), 0, 0, 3000, 0, seen_cb, &a);
    ns_conn_t *cb = ns_tcp_create("local.test", ns_port(l), 0, 0, 3000, 0, seen_cb, &b);
    ns_connect(ca);
    ns_connect(cb);
    ASSERT_TRUE(pump([&] { return ca->flags & cb->flags & NS_F_CONNECTED; }));
    EXPECT_EQ(a.resolved, std::vector<uint32_t>{ip("127.0.0.1")});
    EXPECT_EQ(b.resolved, std::vector<uint32_t>{ip("127.0.0.1")});
    EXPECT_EQ(log_count("request local.test on"), 1u);
    EXPECT_EQ(log_count("wait response: local.test"), 1u);
}

TEST_F(Dns, OnlyTheQueriedServersAnswerWithAnARecordCounts) {
    struct Case {
        const char *name;
        uint32_t ip;     // expected answer, or 0
        uint16_t error;  // expected failure
    } cases[] = {
        {"badid.test", ip("127.1.0.1"), 0},    // a reply with another transaction id comes first
        {"badport.test", ip("127.1.0.1"), 0},  // one from the server's address but another port
        {"garbage.test", ip("127.1.0.1"), 0},  // malformed replies: cut, looping, oversized
        {"cname.test", 0, NS_ERROR_DNS_RESOLVE},
        {"aaaa.test", 0, NS_ERROR_DNS_RESOLVE},
        {"a..test", 0, NS_ERROR_DNS_RESOLVE},
        {"x.0123456789012345678901234567890123456789012345678901234567890123.test", 0, NS_ERROR_DNS_RESOLVE},
    };
    for (const auto &k : cases) {
        Seen s;
        ns_conn_t *c = ask(k.name, s);
        ASSERT_TRUE(pump([&] { return answered(s); })) << k.name;
        pump_for(50);  // a late forged answer would show as a second event
        EXPECT_EQ(s.resolved, k.ip ? std::vector<uint32_t>{k.ip} : std::vector<uint32_t>{}) << k.name;
        EXPECT_EQ(s.errors, k.error ? std::vector<uint16_t>{k.error} : std::vector<uint16_t>{}) << k.name;
        forget(c);
    }
    // The stray sender did not become the server: the next name is still answered.
    Seen s;
    ns_conn_t *c = ask("ok.other.test", s);
    ASSERT_TRUE(pump([&] { return answered(s); }));
    EXPECT_EQ(s.resolved.size(), 1u);
    forget(c);
}

TEST_F(Dns, AnswersAreCachedUntilTheirExpiry) {
    ns_param_dns_cashetime = 300;
    std::vector<uint32_t> got;
    for (int round = 0; round < 3; round++) {
        if (round == 2) pump_for(350);
        Seen s;
        ns_conn_t *c = ask("ok.test", s);
        ASSERT_TRUE(pump([&] { return answered(s); }));
        ASSERT_EQ(s.resolved.size(), 1u);
        got.push_back(s.resolved[0]);
        forget(c);
    }
    // The server answers each query with a new address: the second came from the cache.
    EXPECT_EQ(got, (std::vector<uint32_t>{ip("127.1.0.1"), ip("127.1.0.1"), ip("127.1.0.2")}));
    EXPECT_EQ(log_count("resolved from cache: ok.test"), 1u);
}

TEST_F(Dns, SilentServerTimesOutThenTheNextServerIsAsked) {
    Seen first;
    uint64_t t0 = ns_clock();
    ask("second.test", first);
    ASSERT_TRUE(pump([&] { return answered(first); }));
    EXPECT_EQ(first.errors, std::vector<uint16_t>{NS_ERROR_DNS_TIMEOUT});
    EXPECT_GE(ns_clock() - t0, 300u);
    // A failure is cached only until its expiry; the retry goes to 127.0.0.2.
    Seen second;
    ns_conn_t *c = ask("second.test", second);
    ASSERT_TRUE(pump([&] { return answered(second); }));
    EXPECT_EQ(second.resolved, std::vector<uint32_t>{ip("127.1.0.1")});
    forget(c);
    EXPECT_EQ(log_count("request second.test on 127.0.0.2"), 1u);
}

TEST_F(Dns, FailedLookupOfAPingTargetIsRetriedAfterItsExpiry) {
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) GTEST_SKIP() << "raw ICMP sockets are not permitted here";
    close(probe);
    Seen s;
    ns_conn_t *c = ns_icmp_create("flaky.test", seen_cb, &s);
    ASSERT_TRUE(pump([&] { return !s.errors.empty(); }));
    EXPECT_EQ(s.errors[0], NS_ERROR_DNS_RESOLVE);  // the first answer has no address
    pump_for(350);
    // This ping finds no address and asks again; once the answer is in, the next one goes out.
    ns_icmp_ping(c, 2000);
    ASSERT_TRUE(pump([&] { return std::count(s.ev.begin(), s.ev.end(), NS_EV_ICMP_READY) == 1; }));
    ns_icmp_ping(c, 2000);
    ASSERT_TRUE(pump([&] { return std::count(s.ev.begin(), s.ev.end(), NS_EV_PONG) == 1; }));
    EXPECT_EQ(s.resolved, std::vector<uint32_t>{ip("127.0.0.1")});
}

TEST_F(Dns, UdpReadPassSkipsEmptyDatagramsAndAnswersTheLastSender) {
    struct Got {
        std::string data;
    } got;
    auto cb = [](ns_conn_t *c, int ev, void *data, void *ud) {
        if (ev != NS_EV_DATA) return 0;
        auto *d = (ns_data_t *)data;
        ((Got *)ud)->data.append(d->data, d->len);
        ns_send(c, "ack", 3);
        return 0;
    };
    ns_conn_t *u = ns_udp_bind(0, cb, &got);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(u->fd, (sockaddr *)&sa, &len), 0);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int peer_fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv {
        2, 0
    };
    setsockopt(peer_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Both queue before the loop looks: under edge-triggered readiness there is one wake-up.
    sendto(peer_fd, "", 0, 0, (sockaddr *)&sa, sizeof sa);
    sendto(peer_fd, "abc", 3, 0, (sockaddr *)&sa, sizeof sa);
    ASSERT_TRUE(pump([&] { return got.data == "abc"; }, 1000));
    char buf[8];
    EXPECT_EQ(recv(peer_fd, buf, sizeof buf, 0), 3);
    close(peer_fd);
}

}  // namespace
