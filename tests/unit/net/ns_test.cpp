// Event loop: stream integrity, hang-ups, timers, admission and record lifecycle, all on loopback.
#include "net/ns.h"
#include "ns_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records what one connection sees. A listener's Rec hands each accepted connection a Rec of
// its own on the created event, the way an upper layer attaches its record.
struct Rec {
    std::vector<int> ev;
    std::vector<uint16_t> errors;
    std::string data;
    bool deleted = false;
    bool after_delete = false;
    std::function<void(ns_conn_t *, int, void *)> hook;
    std::function<void(Rec &)> on_child;
    std::vector<std::unique_ptr<Rec>> children;
    ns_conn_t *conn = nullptr;

    bool has(int e) const { return std::find(ev.begin(), ev.end(), e) != ev.end(); }
};

int rec_cb(ns_conn_t *c, int ev, void *data, void *ud) {
    Rec *r = (Rec *)ud;
    if (ev == NS_EV_CREATED && (c->flags & NS_F_ACCEPTED) && r->conn != c) {
        r->children.push_back(std::make_unique<Rec>());
        Rec *child = r->children.back().get();
        child->conn = c;
        c->user_data = child;
        if (r->on_child) r->on_child(*child);
        r = child;
    }
    if (r->deleted) r->after_delete = true;
    r->ev.push_back(ev);
    if (ev == NS_EV_DATA) r->data.append(((ns_data_t *)data)->data, ((ns_data_t *)data)->len);
    if (ev == NS_EV_ERROR) r->errors.push_back(*(uint16_t *)data);
    if (ev == NS_EV_DELETED) r->deleted = true;
    if (r->hook) r->hook(c, ev, data);
    return 0;
}

std::vector<std::string> g_log;
void capture_log(const char *text) { g_log.push_back(text); }

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 31 + i / 251);
    return s;
}

// Caps what the kernel keeps of a socket's traffic, so that a test that needs a full socket
// fills it on any host, whatever its buffer settings.
void small_buffers(int fd, int bytes = 65536) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

struct Ns : ::testing::Test {
    std::string dir;

    void SetUp() override {
        ns_param_poll_interval = 5;
        ns_param_timeout = 10000;
        ns_param_buffer_size = 65536;
        ns_param_allowed_ip = nullptr;
        ns_param_max_output = 8u << 20;
        ns_param_max_memory = 32u << 20;
        ns_param_frame_timeout = 10000;
        ns_init();
        char tmpl[] = "/tmp/ns_test_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    // The records of a finished case are gone: free the loop without calling back into them.
    static void quiet_free() {
        for (ns_conn_t *c = ns_connections; c; c = c->next) c->callback = nullptr;
        ns_free();
    }
    void restart() {
        quiet_free();
        unlink(path("s").c_str());
        ns_init();
    }
    void TearDown() override {
        quiet_free();
        ns_on_log = nullptr;
        ns_on_notice = nullptr;
        ns_on_resolve = nullptr;
        g_log.clear();
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char *name) { return dir + "/" + name; }

    // Accepted connections get small socket buffers too (see small_buffers).
    ns_conn_t *listen(bool tcp, Rec &r) {
        r.conn = tcp ? ns_tcp_listen(0, 0, rec_cb, &r) : ns_unix_listen(path("s").c_str(), rec_cb, &r);
        std::function<void(Rec &)> then = r.on_child;
        r.on_child = [then](Rec &child) {
            small_buffers(child.conn->fd, 65536);
            if (then) then(child);
        };
        return r.conn;
    }
    ns_conn_t *client(bool tcp, ns_conn_t *l, Rec &r, uint32_t timeout = 1000, uint8_t reconnect = 0) {
        r.conn = tcp ? ns_tcp_create("127.0.0.1", ns_port(l), 0, 0, timeout, reconnect, rec_cb, &r)
                     : ns_unix_create(path("s").c_str(), timeout, reconnect, rec_cb, &r);
        return r.conn;
    }
};

sockaddr_un unix_addr(const std::string &p) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, p.c_str());
    return sa;
}

int raw_unix_connect(const std::string &p) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    small_buffers(fd);
    sockaddr_un sa = unix_addr(p);
    EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
    return fd;
}

// A plain listener the test accepts on itself.
int raw_listen(const std::string &p) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = unix_addr(p);
    EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

int raw_tcp_connect(const char *from, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    small_buffers(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa.sin_addr);
    EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
    return fd;
}

// Frame sizes the receiving parser waits for; a parser that returns 0 must see the same bytes
// first on its next call, even after the read buffer moved.
struct Framer {
    std::vector<uint32_t> sizes{1, 5000, 3, 70000, 64, 65536, 7, 200000, 65537};
    size_t next = 0;
    const char *waiting = nullptr;
    int bad_resume = 0;
    int moves = 0;
};

}  // namespace

TEST_F(Ns, StreamArrivesIntactAcrossSplitsGrowthAndCompaction) {
    struct Case {
        bool tcp;
        uint32_t buffer_size;
        size_t total;
    } cases[] = {{false, 65536, 3 << 20}, {true, 65536, 3 << 20}, {false, 7, 200000}, {true, 1000, 600000}};
    static Framer *framer;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.tcp ? "tcp " : "unix ") + std::to_string(k.buffer_size));
        ns_param_buffer_size = k.buffer_size;
        restart();
        Framer f;
        framer = &f;
        Rec srv, cli;
        srv.on_child = [](Rec &child) {
            child.conn->parser = [](ns_conn_t *c, char *data, uint32_t count) -> int {
                Rec *r = (Rec *)c->user_data;
                if (framer->waiting && framer->waiting != data) framer->bad_resume++;
                uint32_t need = framer->sizes[framer->next % framer->sizes.size()];
                if (count < need) {
                    framer->waiting = data;
                    return 0;
                }
                framer->waiting = nullptr;
                framer->next++;
                r->data.append(data, need);
                return (int)need;
            };
            child.hook = [](ns_conn_t *c, int ev, void *data) {
                if (ev == NS_EV_BUFFER_MOVED && framer->waiting) {
                    framer->waiting = framer->waiting - (char *)data + c->rbuf.data;
                    framer->moves++;
                }
            };
        };
        ns_conn_t *l = listen(k.tcp, srv);
        ns_conn_t *c = client(k.tcp, l, cli);
        ns_connect(c);
        std::string sent = pattern(k.total);
        static const size_t chunks[] = {1, 2, 3, 1000, 4095, 4096, 4097, 65535, 65536, 65537, 100000};
        size_t at = 0;
        for (size_t i = 0; at < sent.size(); i++) {
            size_t n = std::min(chunks[i % std::size(chunks)], sent.size() - at);
            ns_send(c, sent.data() + at, (uint32_t)n);
            at += n;
            if (i % 3 == 0) ns_poll();
        }
        // The tail shorter than the awaited frame stays unread in the buffer.
        auto received = [&] {
            if (srv.children.empty()) return std::string();
            ns_buffer_t &rb = srv.children[0]->conn->rbuf;
            return srv.children[0]->data + std::string(rb.data + rb.pos, rb.len - rb.pos);
        };
        ASSERT_TRUE(pump([&] { return received().size() >= sent.size(); }, 20000));
        Rec &child = *srv.children[0];
        std::string got = received();
        EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
        EXPECT_EQ(f.bad_resume, 0);
        EXPECT_GT(f.moves, 0);
        EXPECT_TRUE(child.errors.empty());
        EXPECT_TRUE(cli.has(NS_EV_WRITTEN));
    }
}

// A buffer grown for large messages is given back once a period passes without one, and kept
// while they keep coming: freed after each, it would be grown again page by page.
TEST_F(Ns, LargeBuffersAreGivenBackOnlyAfterAPeriodWithoutUse) {
    constexpr uint32_t frame = 1 << 20;
    ns_param_buffer_size = 4096;
    restart();
    Rec srv, cli;
    srv.on_child = [](Rec &child) {
        child.conn->parser = [](ns_conn_t *c, char *, uint32_t count) -> int {
            if (count < frame) return 0;
            ((Rec *)c->user_data)->data += 'f';
            return (int)frame;
        };
    };
    ns_conn_t *c = client(false, listen(false, srv), cli);
    ns_connect(c);
    std::string big = pattern(frame);
    for (size_t round = 1; round <= 3; round++) {
        ns_send(c, big.data(), frame);
        ASSERT_TRUE(pump([&] { return !srv.children.empty() && srv.children[0]->data.size() == round; }, 10000));
        ns_buffer_t &rb = srv.children[0]->conn->rbuf;
        ASSERT_GE(rb.cap, frame);
        uint32_t cap = rb.cap;
        ns_shrink_buffers();
        EXPECT_EQ(rb.cap, cap) << "round " << round << ": a buffer in use was given back";
    }
    ns_shrink_buffers();
    EXPECT_EQ(srv.children[0]->conn->rbuf.cap, 0u);
    EXPECT_EQ(srv.children[0]->conn->rbuf.data, nullptr);
}

TEST_F(Ns, SlowReaderGetsEveryQueuedByte) {
    // The ns side queues 4 MiB at once; the raw peer reads small pieces between loop turns.
    int lfd = raw_listen(path("raw"));
    Rec cli;
    ns_conn_t *c = ns_unix_create(path("raw").c_str(), 1000, 0, rec_cb, &cli);
    ns_connect(c);
    std::string sent = pattern(4 << 20);
    ns_send(c, sent.data(), (uint32_t)sent.size());
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[3000];
    ASSERT_TRUE(pump(
        [&] {
            for (int i = 0; i < 8; i++) {
                ssize_t n = read(fd, buf, 1 + got.size() * 7 % sizeof buf);
                if (n > 0) got.append(buf, n);
            }
            return got.size() == sent.size();
        },
        20000));
    EXPECT_TRUE(got == sent);
    pump_for(10);
    EXPECT_TRUE(cli.has(NS_EV_WRITTEN));
    EXPECT_EQ(c->wbuf.len, 0u);
    EXPECT_TRUE(cli.errors.empty());
    close(fd);
    close(lfd);
}

TEST_F(Ns, HangUpWithDataDeliversTheLastBytesFirst) {
    Rec srv;
    listen(false, srv);
    int fd = raw_unix_connect(path("s"));
    ASSERT_TRUE(pump([&] { return !srv.children.empty() && srv.children[0]->has(NS_EV_CONNECTED); }));
    // Written and closed before the loop looks again: one edge carries input and hang-up.
    std::string last = pattern(100000);
    ASSERT_EQ(write(fd, last.data(), last.size()), (ssize_t)last.size());
    close(fd);
    Rec &child = *srv.children[0];
    ASSERT_TRUE(pump([&] { return child.deleted; }));
    EXPECT_TRUE(child.data == last) << child.data.size();
    ASSERT_EQ(child.errors, std::vector<uint16_t>{NS_ERROR_CONNECTION_CLOSED});
    auto data_at = std::find(child.ev.begin(), child.ev.end(), NS_EV_DATA);
    auto error_at = std::find(child.ev.begin(), child.ev.end(), NS_EV_ERROR);
    EXPECT_LT(data_at, error_at);
    EXPECT_EQ(child.ev.back(), NS_EV_DELETED);
    EXPECT_FALSE(child.after_delete);
}

// A TCP peer that closes only its sending side raises no hang-up, just end of stream: the
// connection must still end after its last bytes instead of lingering until a time-out.
TEST_F(Ns, EndOfStreamWithoutHangUpClosesAfterTheLastBytes) {
    Rec srv;
    ns_conn_t *l = listen(true, srv);
    int fd = raw_tcp_connect("127.0.0.1", ns_port(l));
    ASSERT_TRUE(pump([&] { return !srv.children.empty() && srv.children[0]->has(NS_EV_CONNECTED); }));
    std::string last = pattern(5000);
    ASSERT_EQ(write(fd, last.data(), last.size()), (ssize_t)last.size());
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    Rec &child = *srv.children[0];
    ASSERT_TRUE(pump([&] { return child.deleted; }, 2000));
    EXPECT_TRUE(child.data == last) << child.data.size();
    EXPECT_EQ(child.errors, std::vector<uint16_t>{NS_ERROR_CONNECTION_CLOSED});
    close(fd);
}

TEST_F(Ns, ConnectTimeoutRetriesOncePerTimeoutFromThePreviousStart) {
    // A resolver that never answers keeps the attempt pending until its time-out.
    ns_on_resolve = [](ns_conn_t *) {};
    Rec cli;
    std::vector<uint64_t> starts;
    cli.hook = [&](ns_conn_t *, int ev, void *) {
        if (ev == NS_EV_CONNECTING) starts.push_back(ns_clock());
    };
    ns_conn_t *c = ns_tcp_create("nowhere.invalid", 80, 0, 0, 40, 1, rec_cb, &cli);
    ASSERT_TRUE(pump([&] { return starts.size() >= 4; }, 3000));
    for (size_t i = 1; i < starts.size(); i++) EXPECT_GE(starts[i] - starts[i - 1], 40u);
    ASSERT_GE(cli.errors.size(), 3u);
    for (uint16_t e : cli.errors) EXPECT_EQ(e, NS_ERROR_CONNECT_TIMEOUT);
    EXPECT_FALSE(c->flags & NS_F_CLOSED);
}

TEST_F(Ns, ReconnectingClientFindsAListenerThatAppearsLater) {
    Rec cli, srv;
    ns_conn_t *c = ns_unix_create(path("s").c_str(), 30, 1, rec_cb, &cli);
    ASSERT_TRUE(pump([&] { return cli.errors.size() >= 2; }));
    EXPECT_EQ(cli.errors[0], ENOENT);
    EXPECT_FALSE(c->flags & NS_F_CLOSED);
    listen(false, srv);
    ASSERT_TRUE(pump([&] { return cli.has(NS_EV_CONNECTED); }));
    ns_send(c, "hello", 5);
    ASSERT_TRUE(pump([&] { return !srv.children.empty() && srv.children[0]->data == "hello"; }));
}

TEST_F(Ns, AcceptedInactivityFollowsTheTimeoutAndWhatCountsAsActivity) {
    struct Case {
        uint32_t timeout;
        bool child_writes;
        bool writes_idle;
        bool times_out;
    } cases[] = {
        {40, false, false, true},  // silent
        {0, false, false, false},  // supervision off
        {40, true, false, false},  // sending keeps it alive
        {40, true, true, true},    // unless writes do not count (a send-only peer)
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.timeout << " " << k.child_writes << " " << k.writes_idle);
        ns_param_timeout = k.timeout;
        restart();
        Rec srv;
        std::vector<uint64_t> at;  // connected, then error
        srv.on_child = [&](Rec &child) {
            if (k.writes_idle) child.conn->flags |= NS_F_WRITE_IDLE;
            child.hook = [&](ns_conn_t *c, int ev, void *) {
                if (ev == NS_EV_CONNECTED || ev == NS_EV_ERROR) at.push_back(ns_clock());
                if (ev == NS_EV_TICK && k.child_writes) ns_send(c, "x", 1);
            };
        };
        listen(false, srv);
        int fd = raw_unix_connect(path("s"));
        fcntl(fd, F_SETFL, O_NONBLOCK);
        char sink[4096];
        bool done = pump(
            [&] {
                while (read(fd, sink, sizeof sink) > 0) {}
                return !srv.children.empty() && srv.children[0]->deleted;
            },
            300);
        EXPECT_EQ(done, k.times_out);
        if (k.times_out) {
            ASSERT_EQ(at.size(), 2u);
            EXPECT_GE(at[1] - at[0], 40u);
            EXPECT_EQ(srv.children[0]->errors, std::vector<uint16_t>{NS_ERROR_INACTIVITY_TIMEOUT});
        }
        close(fd);
    }
}

TEST_F(Ns, AwaitedReplyTimesOutFromTheLastWrite) {
    Rec r;
    ns_conn_t *c = ns_unix_create(nullptr, 40, 0, rec_cb, &r);
    c->flags |= NS_F_AWAIT_REPLY | NS_F_KEEP;
    uint64_t sent = c->last_write = ns_clock();
    ASSERT_TRUE(pump([&] { return !r.errors.empty(); }, 1000));
    EXPECT_GE(ns_clock() - sent, 40u);
    EXPECT_EQ(r.errors[0], NS_ERROR_REQUEST_TIMEOUT);
    EXPECT_FALSE(c->flags & NS_F_CLOSED);  // keep-on-error only drops the socket
}

// A path no connect can reach fails each attempt alike, with a code a caller can test first.
TEST_F(Ns, AUnixPathNoConnectCanReachIsOneCheck) {
    const std::string longest(107, 'a'), too_long(108, 'a');
    struct {
        const char *path;
        int code;
    } cases[] = {
        {nullptr, NS_ERROR_UNIX_PATH},
        {"", NS_ERROR_UNIX_PATH},
        {longest.c_str(), 0},
        {too_long.c_str(), ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path ? strlen(c.path) : -1);
        EXPECT_EQ(ns_unix_path_check(c.path), c.code);
        if (!c.code) continue;
        Rec r;
        r.conn = ns_unix_create(c.path, 1000, 0, rec_cb, &r);
        ns_connect(r.conn);
        ASSERT_TRUE(pump([&] { return !r.errors.empty(); }, 1000));
        EXPECT_EQ(r.errors[0], c.code);
        ASSERT_TRUE(pump([&] { return r.deleted; }, 1000));  // a client without reconnect ends
    }
}

TEST_F(Ns, SilentServerMakesASupervisedClientReconnect) {
    Rec srv, cli;
    ns_conn_t *l = listen(true, srv);
    ns_conn_t *c = client(true, l, cli, 30, 1);
    c->flags |= NS_F_INACTIVITY;
    ASSERT_TRUE(pump([&] { return std::count(cli.ev.begin(), cli.ev.end(), NS_EV_CONNECTED) >= 2; }));
    EXPECT_EQ(cli.errors.front(), NS_ERROR_INACTIVITY_TIMEOUT);
    EXPECT_TRUE(cli.has(NS_EV_DISCONNECTED));
}

TEST_F(Ns, TimeoutsAboveSixteenBitsAreClampedNotWrapped) {
    ns_on_log = capture_log;
    ns_param_poll_interval = 0;
    ns_param_timeout = 70000;
    restart();
    EXPECT_EQ(ns_param_poll_interval, 1u);
    EXPECT_EQ(ns_param_timeout, 65535u);
    ns_conn_t *c = ns_tcp_create(nullptr, 1, 0, 0, 100000, 0, nullptr, nullptr);
    EXPECT_EQ(c->timeout, 65535);
    EXPECT_EQ(ns_unix_create(nullptr, 0, 0, nullptr, nullptr)->timeout, 1000);
    char want[64];
    snprintf(want, sizeof want, "[%09u]  TCP | timeout 100000 ms clamped to 65535", c->id);
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), want), g_log.end());
}

TEST(NsAllowed, TableOfPeers) {
    struct Case {
        const char *list, *peer;
        int allowed;
    } cases[] = {
        {"*", "10.1.2.3", 1},
        {nullptr, "127.0.0.1", 1},
        {nullptr, "10.0.0.1", 0},  // no list: loopback only
        {"", "192.168.0.1", 0},
        {" , ", "10.0.0.1", 0},
        {"127.0.0.1,", "10.0.0.1", 0},  // a trailing comma admits nobody extra
        {"127.0.0.1,,", "127.0.0.1", 1},
        {"*foo", "1.2.3.4", 0},        // only the bare star admits everybody
        {"10.0.0.1", "10.0.0.10", 0},  // prefixes stop at octet boundaries
        {"10.0.0.1", "10.0.0.1", 1},
        {"192.168", "192.168.10.20", 1},
        {"192.16", "192.168.10.20", 0},
        {"192.168.", "192.168.3.4", 1},
        {"127.0.0.1,192.168", "10.0.0.1", 0},
        {" 10.0.0.1 , 192.168.1.1 ", "192.168.1.1", 1},
        {"localhost", "127.0.0.1", 1},
        {"localhost", "127.0.0.2", 0},
        {"10.?.0.1", "10.5.0.1", 1},
        {"10.?.0.1", "10.55.0.1", 0},
        {"10.*", "10.9.9.9", 1},
        {"*", nullptr, 0},
        {"*", "", 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(ns_is_allowed_ip(k.list, k.peer), k.allowed)
            << (k.list ? k.list : "(none)") << " / " << (k.peer ? k.peer : "(none)");
}

TEST_F(Ns, ListenerRefusesAPeerOutsideTheAllowedList) {
    ns_on_log = capture_log;
    ns_param_allowed_ip = "127.0.0.1";
    Rec srv;
    ns_conn_t *l = listen(true, srv);
    int bad = raw_tcp_connect("127.0.0.2", ns_port(l));
    int good = raw_tcp_connect("127.0.0.1", ns_port(l));
    ASSERT_TRUE(pump([&] { return srv.children.size() == 1 && ns_stat_tcp_accept_requests >= 3; }));
    pump_for(20);
    ASSERT_EQ(srv.children.size(), 1u);
    EXPECT_STREQ(ns_ip(srv.children[0]->conn), "127.0.0.1");
    EXPECT_TRUE(srv.children[0]->conn->flags & NS_F_LOCAL);
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), "[---------] accept not allowed from 127.0.0.2"), g_log.end());
    char c;
    ssize_t n = read(bad, &c, 1);  // refused: end of stream or reset, never a hang
    EXPECT_LE(n, 0);
    close(bad);
    close(good);
}

TEST_F(Ns, MaxReadSizeBoundsUnreadBytesNotTheStream) {
    struct Case {
        bool consume;
        size_t send;
        bool overflow;
    } cases[] = {{false, 150, true}, {false, 100 - 1, false}, {true, 1 << 20, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.consume << " " << k.send);
        restart();
        Rec srv;
        srv.on_child = [&](Rec &child) {
            child.conn->max_read_size = 100;
            if (!k.consume) child.conn->parser = [](ns_conn_t *, char *, uint32_t) { return 0; };
        };
        listen(false, srv);
        int fd = raw_unix_connect(path("s"));
        std::string sent = pattern(k.send);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        size_t at = 0;
        pump(
            [&] {
                ssize_t n = write(fd, sent.data() + at, sent.size() - at);
                if (n > 0) at += n;
                if (at < sent.size() || srv.children.empty()) return false;
                Rec &child = *srv.children[0];
                ns_buffer_t &rb = child.conn->rbuf;
                return child.deleted || child.data.size() + rb.len - rb.pos == sent.size();
            },
            5000);
        pump_for(30);
        ASSERT_EQ(srv.children.size(), 1u);
        Rec &child = *srv.children[0];
        EXPECT_EQ(child.deleted, k.overflow);
        if (k.overflow) {
            EXPECT_EQ(child.errors, std::vector<uint16_t>{NS_ERROR_OVERFLOW});
        } else {
            EXPECT_LE(child.conn->rbuf.cap, 100u);
        }
        if (k.consume) {
            EXPECT_TRUE(child.data == sent);
        }
        close(fd);
    }
}

// Every one-byte request is answered with 1000 bytes; the peer writes requests as fast as the
// socket takes them and reads nothing until it has written them all.
TEST_F(Ns, PipeliningPeerIsReadOnlyAsFastAsItTakesItsAnswers) {
    ns_param_max_output = 256 << 10;
    static uint32_t most;
    most = 0;
    Rec srv;
    srv.on_child = [](Rec &child) {
        child.conn->parser = [](ns_conn_t *c, char *, uint32_t) {
            std::string answer(1000, 'a');
            ns_send(c, answer.data(), (uint32_t)answer.size());
            most = std::max(most, c->wbuf.len - c->wbuf.pos);
            return 1;
        };
    };
    listen(false, srv);
    int fd = raw_unix_connect(path("s"));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const size_t requests = 20000;
    std::string sent(requests, 'r');
    size_t at = 0;
    // The server stops reading once its output is held: the peer's socket fills up.
    pump(
        [&] {
            ssize_t n = write(fd, sent.data() + at, sent.size() - at);
            if (n > 0) at += n;
            return at == sent.size();
        },
        3000);
    pump_for(200);
    EXPECT_LE(most, ns_param_max_output / 4 + 1000) << "output grew past the mark: input was not held";
    EXPECT_LE(srv.children[0]->conn->wbuf.cap, ns_param_max_output);
    size_t got = 0;
    char buf[65536];
    ASSERT_TRUE(pump(
        [&] {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got += n;
            if (at < sent.size()) {
                n = write(fd, sent.data() + at, sent.size() - at);
                if (n > 0) at += n;
            }
            return got == requests * 1000;
        },
        10000))
        << got;
    ASSERT_EQ(srv.children.size(), 1u);
    EXPECT_FALSE(srv.children[0]->deleted);
    EXPECT_TRUE(srv.children[0]->errors.empty());
    close(fd);
}

// A peer that pipelines many small messages: each readiness report starts a turn, but the input
// a turn left is parsed before more is read, so the connection keeps no more than a read's worth
// of input however long the peer keeps sending (the messages here need no answer, so only the
// turn holds the input; answers waiting in a large kernel buffer do the same).
TEST_F(Ns, PipeliningPeerOfSmallMessagesKeepsNoMoreThanOneReadOfInput) {
    Rec srv;
    srv.on_child = [](Rec &child) { child.conn->parser = [](ns_conn_t *, char *, uint32_t) { return 1; }; };
    listen(false, srv);
    int fd = raw_unix_connect(path("s"));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(pump([&] { return !srv.children.empty(); }));
    ns_conn_t *c = srv.children[0]->conn;
    std::string sent(4 << 20, 'r');
    size_t at = 0;
    uint32_t unread = 0;
    pump(
        [&] {
            ssize_t n = write(fd, sent.data() + at, std::min<size_t>(4096, sent.size() - at));
            if (n > 0) at += n;
            unread = std::max(unread, c->rbuf.len - c->rbuf.pos);
            return at == sent.size();
        },
        2000);
    EXPECT_LE(unread, 2 * ns_param_buffer_size);
    EXPECT_LE(c->rbuf.cap, 2 * ns_param_buffer_size);
    EXPECT_FALSE(srv.children[0]->deleted);
    close(fd);
}

// A peer whose unsent output does not shrink for the grace is dropped with one line; one that
// reads, even far slower than the output was queued (a subscriber on a slow link catching up, a
// daemon busy with a driver's first publication), is not. Both for an accepted connection and
// for a client whose server reads slowly.
TEST_F(Ns, PeerThatStopsReadingIsDroppedWithOneLineAndASlowReaderIsNot) {
    ns_param_max_output = 256 << 10;
    ns_on_notice = capture_log;
    for (bool accepted : {true, false})
        for (bool reads : {false, true}) {
            SCOPED_TRACE(std::string(accepted ? "accepted" : "client") + (reads ? ", reads" : ", does not read"));
            restart();
            g_log.clear();
            Rec srv, cli;
            int fd = -1, lfd = -1;
            ns_conn_t *c = nullptr;
            if (accepted) {
                listen(true, srv);
                fd = raw_tcp_connect("127.0.0.1", ns_port(srv.conn));
                ASSERT_TRUE(pump([&] { return !srv.children.empty(); }));
                c = srv.children[0]->conn;
            } else {
                lfd = raw_listen(path("raw"));
                c = ns_unix_create(path("raw").c_str(), 1000, 0, rec_cb, &cli);
                ns_connect(c);
                small_buffers(c->fd);
                fd = accept4(lfd, nullptr, nullptr, 0);
                small_buffers(fd);
                ASSERT_TRUE(pump([&] { return cli.has(NS_EV_CONNECTED); }));
            }
            Rec &rec = accepted ? *srv.children[0] : cli;
            fcntl(fd, F_SETFL, O_NONBLOCK);
            // Drained at about 600 KB/s: the output stays above the bound for some 3 s.
            std::string answer = pattern(2 << 20), got;
            ns_send(c, answer.data(), (uint32_t)answer.size());
            char buf[32768];
            uint64_t next = 0;
            pump(
                [&] {
                    if (reads && ns_clock() >= next) {
                        ssize_t n = read(fd, buf, sizeof buf);
                        if (n > 0) got.append(buf, n);
                        next = ns_clock() + 50;
                    }
                    return rec.deleted || rec.errors.size() || got.size() == answer.size();
                },
                reads ? 20000 : 3 * NS_OUTPUT_GRACE);
            pump_for(50);
            EXPECT_EQ(rec.errors.empty(), reads);
            if (reads) {
                EXPECT_TRUE(got == answer);
                EXPECT_TRUE(g_log.empty()) << g_log[0];
            } else {
                EXPECT_EQ(rec.errors, std::vector<uint16_t>{NS_ERROR_OVERFLOW});
                ASSERT_EQ(g_log.size(), 1u);
                EXPECT_NE(g_log[0].find(accepted ? "peer 127.0.0.1:" : "peer on "), std::string::npos) << g_log[0];
                EXPECT_NE(g_log[0].find("bytes unsent"), std::string::npos) << g_log[0];
                // The peer learns at once: a close would sit behind the output it does not read.
                pollfd p = {fd, POLLRDHUP, 0};
                EXPECT_EQ(poll(&p, 1, 0), 1);
                EXPECT_TRUE(p.revents & (POLLHUP | POLLERR)) << p.revents;
            }
            close(fd);
            if (lfd >= 0) close(lfd);
            unlink(path("raw").c_str());
        }
}

// Peers that sent one large request, took their large answer and stay: their buffers go back
// at the periodic shrink once they were idle a while, so thousands of them do not keep a read
// buffer each; a buffer just used stays.
TEST_F(Ns, IdlePeersGiveTheirBuffersBack) {
    constexpr uint32_t request = 60000;
    static const std::string answer = pattern(200000);
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UNIX");
        restart();
        Rec srv;
        srv.on_child = [](Rec &child) {
            child.conn->parser = [](ns_conn_t *c, char *, uint32_t count) -> int {
                if (count < request) return 0;
                ns_send(c, answer.data(), (uint32_t)answer.size());
                return (int)request;
            };
        };
        listen(tcp, srv);
        const int peers = 20;
        std::vector<int> fds;
        std::vector<size_t> got(peers);
        std::string junk = pattern(request);
        for (int i = 0; i < peers; i++) {
            fds.push_back(tcp ? raw_tcp_connect("127.0.0.1", ns_port(srv.conn)) : raw_unix_connect(path("s")));
            fcntl(fds.back(), F_SETFL, O_NONBLOCK);
        }
        std::vector<size_t> sent(peers);
        char buf[65536];
        ASSERT_TRUE(pump(
            [&] {
                bool all = true;
                for (int i = 0; i < peers; i++) {
                    ssize_t n = write(fds[i], junk.data() + sent[i], request - sent[i]);
                    if (n > 0) sent[i] += n;
                    while ((n = read(fds[i], buf, sizeof buf)) > 0) got[i] += n;
                    all = all && got[i] == answer.size();
                }
                return all;
            },
            10000));
        ASSERT_EQ(srv.children.size(), (size_t)peers);
        uint64_t had = 0;
        for (auto &child : srv.children) had += child->conn->rbuf.cap + child->conn->wbuf.cap;
        EXPECT_GE(had, (uint64_t)peers * request);
        ns_shrink_buffers();
        for (auto &child : srv.children) EXPECT_GT(child->conn->rbuf.cap, 0u) << "given back while in use";
        pump_for(2 * NS_BUFFER_IDLE);
        ns_shrink_buffers();
        for (auto &child : srv.children) {
            EXPECT_FALSE(child->deleted);
            EXPECT_EQ(child->conn->rbuf.cap, 0u);
            EXPECT_EQ(child->conn->wbuf.cap, 0u);
        }
        for (int fd : fds) close(fd);
    }
}

// A client that read one large answer in time starts afresh at the next: the time its output
// spent above the bound is forgotten once it drained.
TEST_F(Ns, OutputThatDrainedInTimeStartsTheGraceAfresh) {
    ns_param_max_output = 65536;
    Rec srv;
    listen(false, srv);
    int fd = raw_unix_connect(path("s"));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(pump([&] { return !srv.children.empty(); }));
    Rec &child = *srv.children[0];
    std::string answer = pattern(1 << 20), got;
    char buf[65536];
    // Read at about 1.6 MB/s: each answer takes some 650 ms, the two together more than the grace.
    for (int i = 0; i < 2; i++) {
        ns_send(child.conn, answer.data(), (uint32_t)answer.size());
        uint64_t next = 0;
        pump(
            [&] {
                if (ns_clock() >= next) {
                    ssize_t n = read(fd, buf, sizeof buf);
                    if (n > 0) got.append(buf, n);
                    next = ns_clock() + 40;
                }
                return child.deleted || got.size() == (i + 1) * answer.size();
            },
            3000);
        pump_for(300);
    }
    EXPECT_FALSE(child.deleted);
    EXPECT_EQ(got.size(), 2 * answer.size());
    close(fd);
}

// What a client connection reads are answers: with its own requests queued far above the mark it
// still reads, or two daemons that wait for each other would both stop.
TEST_F(Ns, ClientWithQueuedOutputStillReadsItsServer) {
    ns_param_max_output = 1 << 20;
    int lfd = raw_listen(path("raw"));
    Rec cli;
    ns_conn_t *c = ns_unix_create(path("raw").c_str(), 1000, 0, rec_cb, &cli);
    ns_connect(c);
    small_buffers(c->fd);
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
    ASSERT_GE(fd, 0);
    small_buffers(fd);
    ASSERT_TRUE(pump([&] { return cli.has(NS_EV_CONNECTED); }));
    std::string queued = pattern(4 << 20), answer = pattern(100000);
    ns_send(c, queued.data(), (uint32_t)queued.size());
    ASSERT_GT(c->wbuf.len - c->wbuf.pos, ns_param_max_output / 4);
    size_t at = 0;
    pump(
        [&] {
            ssize_t n = write(fd, answer.data() + at, answer.size() - at);
            if (n > 0) at += n;
            return cli.data.size() == answer.size();
        },
        800);
    EXPECT_EQ(cli.data.size(), answer.size());
    close(fd);
    close(lfd);
}

// Peers whose messages never end: once the daemon's budget is spent, the ones that hold much
// are not read and, when it stays spent, the largest are dropped with one line each until the
// total is back under it; a new peer with a small request is answered throughout.
TEST_F(Ns, BudgetHoldsAndDropsTheLargestPeersWhileANewPeerIsAnswered) {
    ns_param_max_memory = 1 << 20;
    ns_param_frame_timeout = 0;
    ns_on_notice = capture_log;
    const int peers = 6;
    const size_t each = 512 << 10;
    static bool answering;
    answering = false;
    Rec srv;
    srv.on_child = [](Rec &child) {
        if (answering)
            child.conn->parser = [](ns_conn_t *c, char *, uint32_t) {
                ns_send(c, "ok", 2);
                return 1;
            };
        else
            child.conn->parser = [](ns_conn_t *, char *, uint32_t) { return 0; };
    };
    listen(false, srv);
    std::vector<int> fds;
    std::vector<size_t> sent(peers);
    for (int i = 0; i < peers; i++) {
        fds.push_back(raw_unix_connect(path("s")));
        fcntl(fds.back(), F_SETFL, O_NONBLOCK);
    }
    std::string junk = pattern(each);
    uint64_t most = 0;
    const uint64_t bound = ns_param_max_memory + peers * (NS_BUDGET_FLOOR + ns_param_buffer_size + 1);
    auto feed = [&] {
        for (int i = 0; i < peers; i++) {
            ssize_t n = write(fds[i], junk.data() + sent[i], each - sent[i]);
            if (n > 0) sent[i] += n;
        }
        most = std::max(most, ns_mem_held);
    };
    pump(
        [&] {
            feed();
            return ns_mem_held > ns_param_max_memory;
        },
        2000);
    ASSERT_GT(ns_mem_held, ns_param_max_memory);
    EXPECT_TRUE(g_log.empty()) << "dropped before the grace";
    answering = true;
    int probe = raw_unix_connect(path("s"));
    fcntl(probe, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(write(probe, "?", 1), 1);
    char buf[16];
    bool answered = pump(
        [&] {
            feed();
            return read(probe, buf, sizeof buf) == 2;
        },
        NS_OUTPUT_GRACE / 2);
    EXPECT_TRUE(answered) << "a new peer waits while the budget is spent";
    pump(
        [&] {
            feed();
            return false;
        },
        3 * NS_OUTPUT_GRACE);
    EXPECT_LE(most, bound) << "input was read past the budget";
    EXPECT_LE(ns_mem_held, ns_param_max_memory);
    size_t dropped = 0;
    for (auto &child : srv.children) dropped += child->deleted;
    EXPECT_GE(dropped, 1u);
    EXPECT_EQ(g_log.size(), dropped);
    for (const std::string &line : g_log)
        EXPECT_NE(line.find("byte budget is spent, dropped"), std::string::npos) << line;
    EXPECT_FALSE(srv.children.back()->deleted) << "the small peer was dropped";
    for (int fd : fds) close(fd);
    close(probe);
    pump([&] { return ns_mem_held == 0; }, 1000);
    EXPECT_EQ(ns_mem_held, 0u) << "memory of closed peers is still counted";
}

// A peer that sent part of a message and stopped is dropped after the deadline with one line,
// with the inactivity time-out off; one that sends a byte now and then, or waits between whole
// messages, stays.
TEST_F(Ns, UnfinishedMessageHasADeadlineThatASteadySenderNeverMeets) {
    ns_param_timeout = 0;
    ns_param_frame_timeout = 300;
    ns_on_notice = capture_log;
    struct Case {
        const char *name;
        size_t first;   // bytes sent at once of a 100-byte message
        bool trickles;  // then one byte every 100 ms
        bool dropped;
    } cases[] = {{"stalled", 50, false, true}, {"steady", 50, true, false}, {"between messages", 100, false, false}};
    Rec srv;
    srv.on_child = [](Rec &child) {
        child.conn->parser = [](ns_conn_t *, char *, uint32_t count) { return count >= 100 ? 100 : 0; };
    };
    listen(false, srv);
    std::vector<int> fds;
    for (const Case &k : cases) {
        fds.push_back(raw_unix_connect(path("s")));
        ASSERT_TRUE(pump([&] { return srv.children.size() == fds.size(); }));
        ASSERT_EQ(write(fds.back(), pattern(k.first).data(), k.first), (ssize_t)k.first);
    }
    uint64_t next = 0;
    pump_for(0);
    uint64_t end = ns_clock() + 1200;
    while (ns_clock() < end) {
        if (ns_clock() >= next) {
            for (size_t i = 0; i < std::size(cases); i++) {
                if (cases[i].trickles) {
                    EXPECT_EQ(write(fds[i], "x", 1), 1);
                }
            }
            next = ns_clock() + 100;
        }
        ns_poll();
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(srv.children[i]->deleted, cases[i].dropped);
        if (cases[i].dropped) {
            EXPECT_EQ(srv.children[i]->errors, std::vector<uint16_t>{NS_ERROR_INACTIVITY_TIMEOUT});
        }
    }
    ASSERT_EQ(g_log.size(), 1u);
    // The connection line of every layer ("[%09u] UNIX | "), naming the peer.
    EXPECT_EQ(g_log[0].find_first_not_of("0123456789", 1), 10u) << g_log[0];
    EXPECT_EQ(g_log[0].find("] UNIX | peer on "), 10u) << g_log[0];
    EXPECT_NE(g_log[0].find("left a message unfinished"), std::string::npos) << g_log[0];
    EXPECT_NE(g_log[0].find("50 bytes"), std::string::npos) << g_log[0];
    for (int fd : fds) close(fd);
}

// A peer that pipelines thousands of requests parses a bounded number per pass of the loop, so a
// new peer's request is taken while most of the other's still wait.
TEST_F(Ns, PipelinedRequestsTakeTurnsWithANewPeer) {
    static size_t parsed[2];
    parsed[0] = parsed[1] = 0;
    static size_t first_at;
    first_at = SIZE_MAX;
    Rec srv;
    srv.on_child = [&](Rec &child) {
        child.conn->user_data = &child;
        child.conn->parser = [](ns_conn_t *c, char *, uint32_t) {
            bool newcomer = c->flags & NS_F_MARK;
            if (newcomer && first_at == SIZE_MAX) first_at = parsed[0];
            parsed[newcomer]++;
            return 1;
        };
        if (srv.children.size() == 2) child.conn->flags |= NS_F_MARK;
    };
    listen(false, srv);
    int fd = raw_unix_connect(path("s"));
    small_buffers(fd, 1 << 20);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(pump([&] { return srv.children.size() == 1; }));
    std::string requests(200000, 'r');
    size_t sent = 0;
    for (ssize_t n; sent < requests.size() && (n = write(fd, requests.data() + sent, requests.size() - sent)) > 0;)
        sent += n;
    ASSERT_GE(sent, 20000u) << "the socket took too little to show the turns";
    ASSERT_TRUE(pump([&] { return parsed[0] > 0; }));
    int probe = raw_unix_connect(path("s"));
    ASSERT_EQ(write(probe, "?", 1), 1);
    ASSERT_TRUE(pump([&] { return parsed[1] == 1; }));
    EXPECT_LT(first_at, sent / 2) << "the new peer waited for the pipelined requests";
    pump([&] { return parsed[0] == sent; });
    EXPECT_EQ(parsed[0], sent);
    close(fd);
    close(probe);
}

TEST_F(Ns, CloseSoftlyDrainsFirst) {
    Rec srv, cli;
    listen(false, srv);
    int fd = raw_unix_connect(path("s"));
    ASSERT_TRUE(pump([&] { return !srv.children.empty() && srv.children[0]->has(NS_EV_CONNECTED); }));
    ns_conn_t *c = srv.children[0]->conn;
    std::string sent = pattern(1 << 20);
    ns_send(c, sent.data(), (uint32_t)sent.size());
    ns_close_softly(c);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string got;
    bool eof = false;
    char buf[65536];
    ASSERT_TRUE(pump([&] {
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
        eof = eof || n == 0;
        return eof;
    }));
    EXPECT_TRUE(got == sent);
    close(fd);
    // Not connected: closed at the next tick.
    ns_conn_t *idle = ns_unix_create(nullptr, 0, 0, rec_cb, &cli);
    ns_close_softly(idle);
    ASSERT_TRUE(pump([&] { return cli.deleted; }, 1000));
}

TEST_F(Ns, ClosingInsideHandlersMarksAndTheTickFreesOnceWithDeletedLast) {
    // Closed from inside its own READ: the parser does not run on it and nothing follows DELETED.
    Rec srv;
    srv.on_child = [](Rec &child) {
        child.hook = [](ns_conn_t *c, int ev, void *) {
            if (ev == NS_EV_READ) ns_close(c);
            if (ev == NS_EV_CLOSING) ns_close(c);  // closing again from CLOSING must not recurse
        };
    };
    listen(false, srv);
    int fd = raw_unix_connect(path("s"));
    ASSERT_EQ(write(fd, "abc", 3), 3);
    ASSERT_TRUE(pump([&] { return !srv.children.empty() && srv.children[0]->deleted; }));
    Rec &child = *srv.children[0];
    EXPECT_FALSE(child.has(NS_EV_DATA));
    EXPECT_EQ(std::count(child.ev.begin(), child.ev.end(), NS_EV_CLOSING), 1);
    EXPECT_EQ(child.ev.back(), NS_EV_DELETED);
    close(fd);

    // Each closes the record after it in the list (the older one) during TICK; every one is
    // freed exactly once and the head survives.
    Rec recs[4];
    for (Rec &r : recs) {
        r.hook = [](ns_conn_t *c, int ev, void *) {
            if (ev == NS_EV_TICK && c->next) ns_close(c->next);
        };
        r.conn = ns_unix_create(nullptr, 0, 0, rec_cb, &r);
    }
    ASSERT_TRUE(pump([&] { return std::all_of(recs, recs + 3, [](Rec &r) { return r.deleted; }); }, 1000));
    for (Rec &r : recs) {
        EXPECT_LE(std::count(r.ev.begin(), r.ev.end(), NS_EV_DELETED), 1);
        EXPECT_FALSE(r.after_delete);
    }
    EXPECT_FALSE(recs[3].deleted);
}

TEST_F(Ns, HeldRecordOutlivesTicksUntilReleasedOrFreed) {
    Rec a, b;
    ns_conn_t *ca = ns_unix_create(nullptr, 0, 0, rec_cb, &a);
    ns_conn_t *cb = ns_unix_create(nullptr, 0, 0, rec_cb, &b);
    ca->flags |= NS_F_HOLD;
    cb->flags |= NS_F_HOLD;
    ns_close(ca);
    ns_close(cb);
    pump_for(30);
    EXPECT_FALSE(a.deleted);
    EXPECT_EQ(ns_get_connection(ca->id), nullptr);  // closed records are not found
    ca->flags &= ~NS_F_HOLD;
    ASSERT_TRUE(pump([&] { return a.deleted; }, 1000));
    ns_free();  // the final tick frees the held one too
    EXPECT_TRUE(b.deleted);
    EXPECT_EQ(ns_connections, nullptr);
    ns_init();
}

TEST_F(Ns, FirstErrorWinsAndIdsWrapPastZero) {
    Rec r;
    ns_next_id = UINT32_MAX;
    ns_conn_t *c = ns_unix_create(nullptr, 0, 1, rec_cb, &r);
    EXPECT_EQ(c->id, UINT32_MAX);
    EXPECT_EQ(ns_next_id, 1u);
    EXPECT_EQ(ns_unix_create(nullptr, 0, 0, nullptr, nullptr)->id, 1u);
    EXPECT_EQ(ns_get_connection(UINT32_MAX), c);
    ns_error(ns_error(c, NS_ERROR_WRITE), NS_ERROR_PARSER);
    ASSERT_TRUE(pump([&] { return !r.errors.empty(); }, 1000));
    EXPECT_EQ(r.errors[0], NS_ERROR_WRITE);
    EXPECT_EQ(c->last_error, NS_ERROR_WRITE);
}

TEST_F(Ns, PollHandlerTableRefusesTheOverflowInsteadOfWrapping) {
    static std::vector<int> order;
    order.clear();
    ASSERT_EQ(ns_listen_poll([] { order.push_back(1); }), 0);
    for (int i = 1; i < 256; i++) ASSERT_EQ(ns_listen_poll([] { order.push_back(2); }), 0);
    EXPECT_EQ(ns_listen_poll([] { order.push_back(3); }), NS_ERROR_OVERFLOW);
    ASSERT_TRUE(pump([] { return !order.empty(); }, 1000));
    EXPECT_EQ(order.size(), 256u);
    EXPECT_EQ(order.front(), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), 3), 0);
}

TEST_F(Ns, TickAfterABusyTurnComesWhenDueNotAFullIntervalLater) {
    // The first tick's work takes most of the interval; the next tick must follow when the
    // interval is up, not one whole wait later.
    ns_param_poll_interval = 100;
    static std::vector<uint64_t> ticks;
    ticks.clear();
    ASSERT_EQ(ns_listen_poll([] {
                  ticks.push_back(ns_clock());
                  if (ticks.size() == 1) usleep(90000);
              }),
              0);
    ASSERT_TRUE(pump([] { return ticks.size() >= 2; }, 2000));
    EXPECT_LT(ticks[1] - ticks[0], 180u);  // a full wait after the busy turn would be 190 or more
}

TEST_F(Ns, UnixListenerRemovesOnlyStaleSockets) {
    // A stale socket file is replaced.
    std::string p = path("s");
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa = unix_addr(p);
        ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
        close(fd);
    }
    Rec srv;
    ns_conn_t *l = listen(false, srv);
    int fd = raw_unix_connect(p);
    ASSERT_TRUE(pump([&] { return srv.children.size() == 1; }));
    close(fd);
    // A live listener's path is left alone: the second listener fails, the first keeps accepting.
    Rec second;
    second.conn = ns_unix_listen(p.c_str(), rec_cb, &second);
    ASSERT_TRUE(pump([&] { return second.deleted; }, 1000));
    EXPECT_EQ(second.errors, std::vector<uint16_t>{EADDRINUSE});
    // A daemon asked to end on a listen error ends here too, rather than run unreachable.
    ns_param_exit_on_listen_port_error = 1;
    EXPECT_EXIT(ns_unix_listen(p.c_str(), nullptr, nullptr), testing::ExitedWithCode(1),
                "ERROR bind unix socket " + p + ": " + strerror(EADDRINUSE));
    ns_param_exit_on_listen_port_error = 0;
    fd = raw_unix_connect(p);
    ASSERT_TRUE(pump([&] { return srv.children.size() == 2; }));
    close(fd);
    // Closing the listener removes its socket file.
    ns_close(l);
    struct stat st;
    EXPECT_NE(lstat(p.c_str(), &st), 0);
    // A regular file is never removed.
    std::string f = path("file");
    FILE *w = fopen(f.c_str(), "w");
    fputs("keep", w);
    fclose(w);
    Rec third;
    ns_unix_listen(f.c_str(), rec_cb, &third);
    ASSERT_TRUE(pump([&] { return third.deleted; }, 1000));
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
}

// The probe for a stale socket waited in connect() for as long as a live listener's backlog
// stayed full, and the starting daemon with it.
TEST_F(Ns, ALiveListenerWithAFullBacklogIsKeptWithoutWaiting) {
    std::string p = path("full");
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = unix_addr(p);
    ASSERT_EQ(bind(l, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(::listen(l, 0), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 16; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        waiting.push_back(fd);
        if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0 && errno == EAGAIN) break;
    }
    EXPECT_EXIT(
        {
            alarm(3);
            Rec r;
            r.conn = ns_unix_listen(p.c_str(), rec_cb, &r);
            pump([&] { return r.deleted; }, 1000);
            exit(r.errors == std::vector<uint16_t>{EADDRINUSE} ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    for (int fd : waiting) close(fd);
    close(l);
}

TEST_F(Ns, EveryDescriptorIsCloseOnExec) {
    Rec srv, cli;
    ns_conn_t *l = listen(true, srv);
    ns_conn_t *c = client(true, l, cli);
    ns_connect(c);
    ASSERT_TRUE(pump([&] { return cli.has(NS_EV_CONNECTED) && !srv.children.empty(); }));
    for (int fd : {ns_epoll_fd, l->fd, c->fd, srv.children[0]->conn->fd})
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

TEST(NsUtil, StrToIp) {
    struct Case {
        const char *text;
        uint32_t ip;
    } cases[] = {
        {"1.2.3.4", 0x01020304},
        {"255.255.255.255", 0xffffffff},
        {"localhost", 0x7f000001},
        {"1.2.3", 0},
        {"1.2.3.4.", 0},
        {"1..2.3", 0},
        {"256.1.1.1", 0},
        {"a.b.c.d", 0},
        {".1.2.3", 0},
        {"1.2.3.4 ", 0},
        {"0001.2.3.4", 0},
        {nullptr, 0},
    };
    for (const Case &k : cases) EXPECT_EQ(ns_strtoip(k.text), k.ip) << (k.text ? k.text : "(none)");
    EXPECT_STREQ(ns_iptostr(0xc0a80a14), "192.168.10.20");
}

TEST(NsUtil, HexTextIsCutWithDots) {
    char out[16];
    EXPECT_STREQ(ns_hexbuf(out, sizeof out, "\x01\xab", 2, ' '), "01 AB");
    EXPECT_STREQ(ns_hexbuf(out, sizeof out, "AB", 0, 0), "4142");
    EXPECT_STREQ(ns_hexbuf(out, sizeof out, "0123456789", 10, ':'), "30:31:32:33:...");
    EXPECT_STREQ(ns_hexbuf(out, 9, "0123", 4, 0), "30313233");
    EXPECT_STREQ(ns_hexbuf(out, 8, "0123", 4, 0), "3031...");
}

TEST(NsUtil, BuffersGrowGeometricallyAndResetWhenConsumed) {
    ns_buffer_t b{};
    unsigned reallocs = 0;
    uint32_t last_cap = 0;
    for (int i = 0; i < 100000; i++) {
        ASSERT_EQ(ns_write_buffer(&b, "x", 1), 0);
        if (b.cap != last_cap) reallocs++, last_cap = b.cap;
    }
    EXPECT_LT(reallocs, 40u);  // growing to the exact size would reallocate 100000 times
    EXPECT_EQ(b.data[b.len], 0);
    ns_shift_buffer(&b, 99999);
    EXPECT_EQ(b.len - b.pos, 1u);
    // Appending while consumed bytes sit in front reuses them before growing.
    uint32_t cap = b.cap;
    ASSERT_EQ(ns_write_buffer(&b, std::string(cap - 1, 'y').c_str(), -1), 0);
    EXPECT_EQ(b.cap, cap);
    EXPECT_EQ(b.pos, 0u);
    ns_trim_buffer(&b, 1u << 30);
    EXPECT_EQ(b.len, 0u);
    ns_shift_buffer(&b, 5);
    EXPECT_EQ(b.pos, 0u);
    ns_free_buffer(&b);
    EXPECT_EQ(b.data, nullptr);
}

TEST_F(Ns, BusyTcpPortClosesTheListenerOrEndsTheProcessWhenAsked) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(busy, (sockaddr *)&sa, &len);
    uint16_t port = ntohs(sa.sin_port);
    Rec srv;
    srv.conn = ns_tcp_listen(port, 0, rec_cb, &srv);
    ASSERT_TRUE(pump([&] { return srv.deleted; }, 1000));
    EXPECT_EQ(srv.errors, std::vector<uint16_t>{EADDRINUSE});
    ns_param_exit_on_listen_port_error = 1;
    std::string want = "ERROR bind port " + std::to_string(port) + ": " + strerror(EADDRINUSE);
    EXPECT_EXIT(ns_tcp_listen(port, 0, nullptr, nullptr), testing::ExitedWithCode(1), want);
    ns_param_exit_on_listen_port_error = 0;
    close(busy);
}

TEST_F(Ns, RefusedConnectReportsTheSocketErrorNotAHangUp) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, (sockaddr *)&sa, sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(probe, (sockaddr *)&sa, &len);
    close(probe);  // nobody listens on this port now
    ns_on_log = capture_log;
    Rec cli;
    ns_conn_t *c = ns_tcp_create(nullptr, ntohs(sa.sin_port), 0, 0, 1000, 0, rec_cb, &cli);
    uint32_t id = c->id;
    ns_connect(c);
    ASSERT_TRUE(pump([&] { return cli.deleted; }, 2000));
    EXPECT_EQ(cli.errors, std::vector<uint16_t>{ECONNREFUSED});
    EXPECT_FALSE(cli.has(NS_EV_CONNECTED));
    char want[128];
    snprintf(want, sizeof want, "[%09u]  TCP | ERROR: %s", id, strerror(ECONNREFUSED));
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), want), g_log.end());
}

TEST_F(Ns, DataDumpHoldsTheWholeTransferInHex) {
    static std::vector<std::string> dumps;
    dumps.clear();
    ns_on_log_data = [](const char *text) { dumps.push_back(text); };
    Rec srv, cli;
    ns_conn_t *l = listen(false, srv);
    ns_conn_t *c = client(false, l, cli);
    ns_connect(c);
    std::string big(3000, '\xa5');
    ns_send(c, "AB", 2);
    ns_send(c, big.data(), (uint32_t)big.size());
    ASSERT_TRUE(pump([&] { return !srv.children.empty() && srv.children[0]->data.size() == 3002; }));
    ns_on_log_data = nullptr;
    // Queued while connecting, so one write carries both pieces.
    for (auto [id, dir] : {std::pair{c->id, "<-"}, std::pair{srv.children[0]->conn->id, "->"}}) {
        char head[64];
        snprintf(head, sizeof head, "[%09u] %s 3002 B | 4142A5A5", id, dir);
        auto d = std::find_if(dumps.begin(), dumps.end(), [&](const std::string &t) { return t.rfind(head, 0) == 0; });
        ASSERT_NE(d, dumps.end()) << head;
        EXPECT_EQ(d->size(), strlen(head) - 8 + 2 * 3002);
    }
}
