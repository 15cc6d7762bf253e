// Binary frames over loopback TCP and UNIX sockets: framing across every split, pings, service
// commands, keep-alive, size limits, sending and the record lifecycle.
#include "net/ns_bnry.h"
#include "ns_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// What one binary-frame connection sees. A listener's Peer hands every accepted connection a
// Peer of its own on the created event, as the layer above does with its records.
struct Peer {
    std::vector<int> ev;
    std::vector<std::string> frames;
    std::vector<uint16_t> errors;
    // Set from the first event this Peer receives and cleared on deletion, so tests can tell a
    // live record apart.
    ns_bnry_conn_t *b = nullptr;
    // A deque keeps the addresses of its elements when it grows. That keeps valid both the Peer&
    // references tests hold and the user_data pointers records hold.
    std::deque<Peer> *accepted = nullptr;  // set on a listener's Peer
    // Runs on each new child before it records anything, so a hook is in place for its first
    // event.
    std::function<void(Peer &)> on_accept;
    // Runs after the event is recorded and may change the event data, as the kept-frame test does.
    std::function<void(int, void *)> hook;

    int count(int e) const { return (int)std::count(ev.begin(), ev.end(), e); }
};

Peer listener_peer(std::deque<Peer> *accepted) {
    Peer p;
    p.accepted = accepted;
    return p;
}

// On CREATED, a listener's Peer makes a child and repoints the record's user_data at it. That
// event and all later ones land in the child, so the listener's own Peer records nothing.
int peer_cb(ns_bnry_conn_t *b, int ev, void *data, void *ud) {
    Peer *p = (Peer *)ud;
    if (ev == NS_BNRY_EV_CREATED && p->accepted) {
        p->accepted->emplace_back();
        Peer *child = &p->accepted->back();
        if (p->on_accept) p->on_accept(*child);
        b->user_data = child;
        p = child;
    }
    if (!p->b) p->b = b;
    p->ev.push_back(ev);
    if (ev == NS_BNRY_EV_DATA) p->frames.emplace_back(((ns_data_t *)data)->data, ((ns_data_t *)data)->len);
    if (ev == NS_BNRY_EV_ERROR) p->errors.push_back(*(uint16_t *)data);
    if (p->hook) p->hook(ev, data);
    // Cleared after the hook, so a hook still sees the record during deletion.
    if (ev == NS_BNRY_EV_DELETED) p->b = nullptr;
    return 0;
}

// Builds the 8-byte header: the magic bytes, then a big-endian 32-bit word. For example, word(5)
// is the magic followed by 00 00 00 05. Word 0 is a ping, and words with the high bit set are
// service commands.
std::string word(uint32_t w) {
    char h[8] = {'B', 'N', 'R', 'Y'};
    w = htonl(w);
    memcpy(h + 4, &w, 4);
    return std::string(h, 8);
}
std::string frame(const std::string &payload) { return word((uint32_t)payload.size()) + payload; }
const std::string kPing = word(0);

// The i / 251 term shifts the 256-byte cycle of i * 31, so blocks repeat less and a misplaced
// chunk is more likely to show as a mismatch.
std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 31 + i / 251);
    return s;
}

uint64_t g_recv;
// Counts received bytes, so a test can wait until the kernel has delivered exactly what it sent.
void count_recv(ns_conn_t *, const char *, uint32_t n) { g_recv += n; }
std::vector<std::string> g_log;
void capture_log(const char *text) { g_log.push_back(text); }
bool logged(const std::string &text) {
    return std::any_of(g_log.begin(), g_log.end(), [&](const std::string &l) { return l.find(text) != l.npos; });
}

void send_all(int fd, const std::string &s) {
    // Loopback sends here are small enough to go out in one call. Anything short fails the test
    // instead of being retried.
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
}

struct Bnry : ::testing::Test {
    std::string dir;
    std::deque<Peer> accepted;
    // Every connection accepted by the listeners below is given its own Peer in accepted.
    Peer server = listener_peer(&accepted);
    Peer client;  // outlives the records, which report their deletion at the latest in TearDown
    std::vector<int> fds;

    void SetUp() override {
        ns_param_poll_interval = 5;
        // ns_param_timeout is set to 10000 for every test.
        ns_param_timeout = 10000;
        // Reset each test, since one test changes the payload limit per case.
        ns_bnry_param_max_payload = 16u << 20;
        ns_bnry_init();
        char tmpl[] = "/tmp/ns_bnry_test_XXXXXX";
        // A fresh directory holds the UNIX socket path and is removed in TearDown.
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        // Freeing closes every record still open; the raw sockets are closed afterward.
        ns_bnry_free();
        for (int fd : fds) close(fd);
        ns_bnry_on_log = nullptr;
        ns_on_recv = nullptr;
        g_log.clear();
        // Every record must be gone once the layer is freed.
        EXPECT_EQ(ns_bnry_stat_active_connections, 0u);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string path() { return dir + "/s"; }

    // A binary-frame listener and, for tcp, its port.
    uint16_t listen(bool tcp) {
        ns_conn_t *l =
            tcp ? ns_bnry_tcp_listen(0, 0, peer_cb, &server) : ns_bnry_unix_listen(path().c_str(), peer_cb, &server);
        return tcp ? ns_port(l) : 0;
    }
    // A plain socket connected to the listener, its accepted Peer ready.
    int raw_client(bool tcp, uint16_t port) {
        int fd = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
        fds.push_back(fd);
        int rc;
        if (tcp) {
            int one = 1;
            // TCP_NODELAY sends small pieces at once, so split points reach the server as separate
            // reads.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = connect(fd, (sockaddr *)&sa, sizeof sa);
        } else {
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strcpy(sa.sun_path, path().c_str());
            rc = connect(fd, (sockaddr *)&sa, sizeof sa);
        }
        EXPECT_EQ(rc, 0);
        size_t n = accepted.size();
        // Waits for a new child that has seen CONNECTED, so the returned Peer is ready for
        // traffic.
        EXPECT_TRUE(pump([&] { return accepted.size() > n && accepted.back().count(NS_BNRY_EV_CONNECTED); }));
        return fd;
    }
    // A plain UNIX listener for the client side, and the connection it accepts.
    int raw_listener() {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        fds.push_back(fd);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path().c_str());
        EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        return fd;
    }
    int raw_accept(int l) {
        int fd = -1;
        // Retried inside pump, so the loop keeps running and the client record can finish its
        // connect.
        pump([&] { return (fd = accept4(l, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; });
        fds.push_back(fd);
        return fd;
    }
    // A client record connected to a plain listener, its hello read; *fd is the plain side.
    ns_bnry_conn_t *client_of_raw(int *fd) {
        int l = raw_listener();
        ns_bnry_conn_t *b = ns_bnry_unix_connect(path().c_str(), 3000, 0, peer_cb, &client);
        *fd = raw_accept(l);
        // The client's first 8 bytes are its hello. They are read off here so later reads see only
        // frames.
        EXPECT_EQ(take(*fd, 8).size(), 8u);
        EXPECT_TRUE(pump([&] { return client.count(NS_BNRY_EV_CONNECTED) == 1; }));
        return b;
    }

    // Up to n bytes that reach a plain socket within ms, running the loop meanwhile; stops early
    // at end of stream, which *eof reports.
    static std::string take(int fd, size_t n, uint64_t ms = 3000, bool *eof = nullptr) {
        std::string out;
        char buf[4096];
        uint64_t end = ns_clock() + ms;
        if (eof) *eof = false;
        while (out.size() < n && ns_clock() < end) {
            ns_poll();
            // Each pass runs the loop once and reads at most what is still missing, without
            // blocking.
            ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
            if (r > 0) out.append(buf, (size_t)r);
            // End of stream or a reset stops early and is reported through *eof.
            if (r == 0 || (r < 0 && errno == ECONNRESET)) {
                if (eof) *eof = true;
                break;
            }
        }
        return out;
    }
};

TEST_F(Bnry, FramesSurviveEverySplitPointOverTcpAndUnix) {
    // Frames of 1, 300 and 70 bytes around a ping and a service command other than 0.
    const std::vector<std::string> payloads = {"x", pattern(300), pattern(70)};
    const std::string stream = frame(payloads[0]) + kPing + frame(payloads[1]) + word(0x81000123) + frame(payloads[2]);
    // With 9-byte frame("x"), an 8-byte ping, 308-byte frame(300) and 8-byte command, frames end
    // at 9, 325 and 411.
    const size_t ends[] = {9, 17 + 308, 17 + 308 + 8 + 78};  // where each data frame completes
    ns_on_recv = count_recv;
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        int fd = raw_client(tcp, listen(tcp));
        Peer &p = accepted.back();
        size_t rounds = 0;
        for (size_t k = 0; k <= stream.size(); k++, rounds++) {
            p.frames.clear();
            g_recv = 0;
            send_all(fd, stream.substr(0, k));
            // Waiting for exactly k received bytes makes the split a real boundary between two
            // reads.
            ASSERT_TRUE(pump([&] { return g_recv == k; }));
            // The frames complete within the first k bytes. For example, k = 325 gives 2 and k =
            // 324 gives 1.
            size_t complete = std::count_if(std::begin(ends), std::end(ends), [&](size_t e) { return e <= k; });
            ASSERT_EQ(p.frames.size(), complete) << "split at " << k;
            send_all(fd, stream.substr(k));
            ASSERT_TRUE(pump([&] { return p.frames.size() == payloads.size(); })) << "split at " << k;
            ASSERT_EQ(p.frames, payloads) << "split at " << k;
        }
        // Every ping was answered with the same 8 bytes; nothing else came back.
        std::string pongs;
        // Each round's ping is echoed with the same 8 bytes and the service command gets no reply.
        // Asking for one byte more than expected catches anything extra.
        for (size_t i = 0; i < rounds; i++) pongs += kPing;
        EXPECT_EQ(take(fd, pongs.size() + 1, 300), pongs);
        EXPECT_TRUE(p.errors.empty());
        // The only command in the stream is command 1, which leaves the interval at 0.
        EXPECT_EQ(p.b->ping_interval, 0);
    }
}

TEST_F(Bnry, ServiceCommandsSetOnlyThePingInterval) {
    ns_bnry_on_log = capture_log;
    int fd = raw_client(false, listen(false));
    Peer &p = accepted.back();
    struct Case {
        uint32_t w;
        int32_t interval;
        const char *log;
    } cases[] = {
        {0x80000064, 100, "service command: 0, data: 100"},
        {0x81000005, 100, "service command: 1, data: 5"},    // other commands change nothing
        {0xF00000C8, 200, "service command: 0, data: 200"},  // bits 28-30 are ignored
        {0x8FFFFFFF, 200, "service command: 15, data: 16777215"},
        {0x80FFFFFF, 16777215, "service command: 0, data: 16777215"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        g_log.clear();
        send_all(fd, word(c.w));
        ASSERT_TRUE(pump([&] { return logged(c.log); }));
        EXPECT_EQ(p.b->ping_interval, c.interval);
    }
    EXPECT_TRUE(p.frames.empty());
    EXPECT_TRUE(p.errors.empty());
}

TEST_F(Bnry, ClientAsksForPingsAtAThirdOfItsTimeoutAndIgnoresPings) {
    int l = raw_listener();
    ns_bnry_conn_t *b = ns_bnry_unix_connect(path().c_str(), 10000, 0, peer_cb, &client);
    ASSERT_EQ(b, client.b);
    int fd = raw_accept(l);
    const unsigned char hello[] = {0x42, 0x4E, 0x52, 0x59, 0x80, 0x00, 0x0D, 0x05};  // command 0, 3333 ms
    // 10000 / 3 rounded down is 3333.
    EXPECT_EQ(take(fd, 8), std::string((const char *)hello, 8));
    ASSERT_TRUE(pump([&] { return client.count(NS_BNRY_EV_CONNECTED) == 1; }));

    // A client consumes pings silently and goes on reading frames after them.
    send_all(fd, kPing + kPing + frame("after"));
    ASSERT_TRUE(pump([&] { return !client.frames.empty(); }));
    EXPECT_EQ(client.frames, std::vector<std::string>{"after"});
    // The pings got no answer from the client.
    EXPECT_EQ(take(fd, 1, 50), "");
    EXPECT_EQ(b->last_ping, 0u);
}

TEST_F(Bnry, AcceptedSidePingsOnTheRequestedInterval) {
    int fd = raw_client(true, listen(true));
    EXPECT_EQ(take(fd, 1, 60), "") << "no pings before a client asks";
    // Command 0 with data 40 asks the accepted side to ping every 40.
    send_all(fd, word(0x80000000 | 40));
    uint64_t start = ns_clock();
    std::string got = take(fd, 1 << 16, 400);
    uint64_t spent = ns_clock() - start;
    ASSERT_EQ(got.size() % 8, 0u);
    size_t pings = got.size() / 8;
    for (size_t i = 0; i < pings; i++) EXPECT_EQ(got.substr(i * 8, 8), kPing);
    EXPECT_GE(pings, 3u);
    // Over the time spent, at most one ping per interval plus one is allowed.
    EXPECT_LE(pings, spent / 40 + 1) << "pings closer together than the interval";
}

TEST_F(Bnry, KeepAliveHoldsAQuietClientConnection) {
    // The client notices a silent server after its timeout plus three ticks; the pings it asks
    // for keep a connection with no traffic alive far longer than that.
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        client = Peer{};
        uint16_t port = listen(tcp);
        ns_bnry_conn_t *b = tcp ? ns_bnry_tcp_connect("127.0.0.1", port, 0, 0, 150, 0, peer_cb, &client)
                                : ns_bnry_unix_connect(path().c_str(), 150, 0, peer_cb, &client);
        size_t n = accepted.size();
        // A timeout of 150 requests an interval of 50, a third of it. Waiting for that interval
        // proves the hello was applied.
        ASSERT_TRUE(pump([&] { return accepted.size() > n && accepted.back().b->ping_interval == 50; }));
        // The loop runs four times the timeout with no traffic but pings.
        pump([] { return false; }, 600);
        EXPECT_TRUE(client.errors.empty());
        EXPECT_EQ(client.count(NS_BNRY_EV_DISCONNECTED), 0);
        EXPECT_TRUE(b->conn->flags & NS_F_CONNECTED);
        // Pings alone keep last_read recent, which is what stops the timeout firing.
        EXPECT_GE(b->conn->last_read, ns_clock() - 150);
        ns_bnry_close(b);
        ASSERT_TRUE(pump([&] { return client.count(NS_BNRY_EV_DELETED) == 1; }));
    }
}

// An oversize frame is also told on the notice line, naming the peer and the size (it was told
// only on the frame layer's log channel).
TEST_F(Bnry, OversizeOrForeignFramesCloseTheAcceptedConnection) {
    ns_bnry_on_log = capture_log;
    // The callback is a plain function pointer, so the lambda cannot capture and writes to a
    // static instead.
    static std::vector<std::string> notices;
    ns_on_notice = [](const char *t) { notices.emplace_back(t); };
    struct Case {
        const char *name;
        uint32_t max_param;
        std::string bytes;
        // 2147483639 is 2147483647 - 8, the limit reported when the parameter is 0.
        uint16_t error;      // 0: the frame is delivered
        const char *notice;  // the notice's text after the peer
    } cases[] = {
        {"default limit", 16u << 20, word((16u << 20) + 1), NS_ERROR_OVERFLOW,
         "sent a frame of 16777217 bytes, over the 16777216 byte limit, closed"},
        // Its bytes keep coming after the refusal: read no further, they are refused once.
        {"40 MiB", 16u << 20, word(40u << 20) + pattern(1 << 20), NS_ERROR_OVERFLOW,
         "sent a frame of 41943040 bytes, over the 16777216 byte limit, closed"},
        {"at the limit", 1024, frame(pattern(1024)), 0, nullptr},
        {"one above", 1024, word(1025) + pattern(1025), NS_ERROR_OVERFLOW,
         "sent a frame of 1025 bytes, over the 1024 byte limit, closed"},
        {"unlimited, beyond what a frame can hold", 0, word(0x7FFFFFFF), NS_ERROR_OVERFLOW,
         "sent a frame of 2147483647 bytes, over the 2147483639 byte limit, closed"},
        {"wrong magic", 16u << 20, "BNRX" + word(5).substr(4) + "hello", NS_ERROR_PARSER, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        ns_bnry_param_max_payload = c.max_param;
        int fd = raw_client(false, listen(false));
        Peer &p = accepted.back();
        // An accepted record takes the limit in force when it was accepted.
        EXPECT_EQ(p.b->max_payload, c.max_param);
        size_t sent = 0;
        // Sends without blocking and only what the socket takes, because 40 MiB exceeds its
        // buffers. Sending stops once a frame or an error shows up.
        ASSERT_TRUE(pump([&] {
            ssize_t n = send(fd, c.bytes.data() + sent, c.bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += (size_t)n;
            return !p.frames.empty() || !p.errors.empty();
        }));
        if (!c.error) {
            EXPECT_EQ(p.frames.size(), 1u);
            continue;
        }
        EXPECT_EQ(p.errors, std::vector<uint16_t>{c.error});
        EXPECT_TRUE(p.frames.empty());
        bool eof;
        // Drains until end of stream, which shows the accepted side closed rather than just
        // stopping.
        take(fd, 1 << 16, 1000, &eof);
        EXPECT_TRUE(eof) << "connection left open";
        EXPECT_EQ(p.ev.back(), NS_BNRY_EV_DELETED);
        if (c.notice) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices[0].find("UNIX | peer on " + path() + " " + c.notice), std::string::npos) << notices[0];
        } else {
            EXPECT_TRUE(notices.empty());
        }
    }
    ns_on_notice = nullptr;
    // The first line comes from the 1025-byte case and "error header" from the wrong magic.
    EXPECT_TRUE(logged("error data size: 1025, max_size: 1024"));
    EXPECT_TRUE(logged("error header"));
}

TEST_F(Bnry, SendFramesOnlyWhatAFrameCanCarry) {
    int fd = -1;
    ns_bnry_conn_t *b = client_of_raw(&fd);
    ASSERT_TRUE(b && client.count(NS_BNRY_EV_CONNECTED) == 1);

    static char big[1];
    struct Case {
        const char *name;
        ns_bnry_conn_t *rec;
        const void *payload;
        uint32_t len;
        int result;
    } refused[] = {
        {"empty text would be a ping", b, "", 0, NS_ERROR_WRITE},
        {"no payload", b, nullptr, 5, NS_ERROR_WRITE},
        {"no record", nullptr, "hello", 5, NS_ERROR_WRITE},
        {"2^31 bytes", b, big, 0x80000000u, NS_ERROR_OVERFLOW},
        {"4 GiB - 1", b, big, 0xFFFFFFFFu, NS_ERROR_OVERFLOW},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        // send and push refuse the same inputs with the same codes. A length must fit in 31 bits,
        // since the high bit marks a command.
        EXPECT_EQ(ns_bnry_send(c.rec, c.payload, c.len), c.result);
        EXPECT_EQ(ns_bnry_push(c.rec, c.payload, c.len), c.result);
    }
    // A header of length 0 would be read as a ping.
    EXPECT_EQ(ns_bnry_push_header(b, 0), NS_ERROR_WRITE);
    EXPECT_EQ(b->conn->wbuf.len, 0u) << "a refused frame left bytes queued";

    EXPECT_EQ(ns_bnry_push(b, "q", 1), 0);
    EXPECT_EQ(ns_bnry_push_header(b, 4), 0);
    // Length 0 means text length here, so "data" completes the 4-byte frame its header announced.
    EXPECT_EQ(ns_bnry_push_data(b, "data", 0), 0);
    // 9 bytes for frame("q"), plus an 8-byte header and 4 bytes of data.
    EXPECT_EQ(b->conn->wbuf.len, 9u + 12u) << "push is expected to queue only";
    ns_bnry_flush(b);
    EXPECT_EQ(b->conn->wbuf.len, 0u);
    EXPECT_EQ(ns_bnry_send(b, "hello", 0), 0);  // 0 = text length
    EXPECT_EQ(ns_bnry_send(b, "abc\0def", 7), 0);
    std::string want = frame("q") + frame("data") + frame("hello") + frame(std::string("abc\0def", 7));
    EXPECT_EQ(take(fd, want.size() + 1, 300), want);
}

uint64_t g_sent;
void count_sent(ns_conn_t *, const char *, uint32_t n) { g_sent += n; }

// A frame of pieces leaves as one frame whether the kernel takes all of it, part of it (the
// rest waits in order behind it) or nothing, and whether a send hook sees each write.
TEST_F(Bnry, PiecesLeaveAsOneFrameWhateverTheKernelTakes) {
    int fd = -1;
    ns_bnry_conn_t *b = client_of_raw(&fd);
    ASSERT_TRUE(b && client.count(NS_BNRY_EV_CONNECTED) == 1);

    // Two empty pieces add up to length 0.
    const ns_piece_t none[] = {{"", 0}, {"", 0}};
    ns_piece_t many[NS_SENDV_MAX];
    for (ns_piece_t &p : many) p = {"x", 1};
    EXPECT_EQ(ns_bnry_sendv(b, none, 2), NS_ERROR_WRITE);  // a frame of length 0 would be a ping
    EXPECT_EQ(ns_bnry_sendv(b, many, 0), NS_ERROR_WRITE);
    // One slot of NS_SENDV_MAX goes to the header, so at most NS_SENDV_MAX - 1 payload pieces fit.
    EXPECT_EQ(ns_bnry_sendv(b, many, NS_SENDV_MAX), NS_ERROR_WRITE);  // no room for the header
    EXPECT_EQ(ns_bnry_sendv(nullptr, many, 1), NS_ERROR_WRITE);
    EXPECT_EQ(b->conn->wbuf.len, 0u) << "a refused frame left bytes queued";

    // Far more than a UNIX socket buffers: the first frame is cut by the kernel, the next ones
    // queue behind its rest.
    std::string big = pattern(1 << 20), want;
    const ns_piece_t pieces[] = {{"{\"a\":", 5}, {big.data(), (uint32_t)big.size()}, {"}", 1}};
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(ns_bnry_sendv(b, pieces, 3), 0);
        want += frame("{\"a\":" + big + "}");
        EXPECT_EQ(ns_bnry_send(b, "after", 5), 0);
        want += frame("after");
    }
    // A non-empty queue after these sends proves the kernel cut a frame short and the rest waited.
    EXPECT_GT(b->conn->wbuf.len, 0u) << "the kernel took every byte: the partial write went untested";
    EXPECT_EQ(ns_bnry_sendv(b, many, NS_SENDV_MAX - 1), 0);
    want += frame(std::string(NS_SENDV_MAX - 1, 'x'));
    std::string got;
    for (uint64_t end = ns_clock() + 5000; got.size() < want.size() && ns_clock() < end;) {
        ns_poll();
        // take reads a little per pass of the loop: the socket is drained here at once.
        char buf[1 << 16];
        for (ssize_t r; (r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, size_t(r));
    }
    ASSERT_EQ(got.size(), want.size());
    // The first mismatch must sit at the end, meaning every byte matches.
    EXPECT_EQ(std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin(), (ptrdiff_t)got.size());
    // With the queue empty and a send hook set, the hook still sees every byte written.
    ns_on_send = count_sent;
    g_sent = 0;
    // Only the first piece is sent: 5 bytes, which make a 13-byte frame. Asking for 14 shows
    // nothing follows.
    EXPECT_EQ(ns_bnry_sendv(b, pieces, 1), 0);
    EXPECT_EQ(take(fd, 14, 300), frame("{\"a\":"));
    EXPECT_EQ(g_sent, 13u);
    ns_on_send = nullptr;
}

TEST_F(Bnry, KeptFramesComeBackAndRawHandlerResultsDecide) {
    // The data event keeps a frame by zeroing the length; a raw handler keeps it with 0,
    // consumes it with any positive result and fails the parse with a negative one.
    std::vector<int> raw_results;
    std::vector<std::string> raw_seen;
    // raw is a plain function pointer, so its lambda reaches the vectors through statics.
    static std::vector<int> *results;
    static std::vector<std::string> *seen;
    results = &raw_results;
    seen = &raw_seen;
    server.on_accept = [&](Peer &p) {
        p.hook = [&p](int ev, void *data) {
            // Zeroing len on the first frame keeps it buffered. It is offered again with the next
            // read, giving A, A, B.
            if (ev == NS_BNRY_EV_DATA && p.frames.size() == 1) ((ns_data_t *)data)->len = 0;
        };
    };
    int fd = raw_client(false, listen(false));
    Peer &kept = accepted.back();
    send_all(fd, frame("A"));
    ASSERT_TRUE(pump([&] { return kept.frames.size() == 1; }));
    pump([] { return false; }, 30);
    EXPECT_EQ(kept.frames.size(), 1u) << "a kept frame is offered again only after the next read";
    send_all(fd, frame("B"));
    ASSERT_TRUE(pump([&] { return kept.frames.size() == 3; }));
    EXPECT_EQ(kept.frames, (std::vector<std::string>{"A", "A", "B"}));

    server.on_accept = [](Peer &) {};
    // Port 0 is ignored for UNIX; the client joins the listener already open.
    int fd2 = raw_client(false, 0);
    Peer &raw = accepted.back();
    raw.b->raw = [](ns_bnry_conn_t *, char *payload, uint32_t len) {
        seen->emplace_back(payload, len);
        int r = results->front();
        results->erase(results->begin());
        return r;
    };
    // A returns 0 and is kept. When BB arrives, A is offered again and returns 1, then BB returns
    // 7. C returns -1 and fails the parse.
    raw_results = {0, 1, 7, -1};
    send_all(fd2, frame("A"));
    ASSERT_TRUE(pump([&] { return raw_seen.size() == 1; }));
    send_all(fd2, frame("BB"));
    ASSERT_TRUE(pump([&] { return raw_seen.size() == 3; }));
    send_all(fd2, frame("C"));
    ASSERT_TRUE(pump([&] { return !raw.errors.empty(); }));
    EXPECT_EQ(raw_seen, (std::vector<std::string>{"A", "A", "BB", "C"}));
    EXPECT_EQ(raw.errors, std::vector<uint16_t>{NS_ERROR_PARSER});
    EXPECT_TRUE(raw.frames.empty()) << "the data event fired beside the raw handler";
}

// A plain connection that buffers everything until it is switched to frames.
int hold_parser(ns_conn_t *, char *, uint32_t) { return 0; }
int plain_cb(ns_conn_t *c, int ev, void *, void *ud) {
    if (ev == NS_EV_CREATED) {
        c->parser = hold_parser;
        ((std::vector<ns_conn_t *> *)ud)->push_back(c);
    }
    return 0;
}

TEST_F(Bnry, SwitchParsesWhatIsAlreadyBuffered) {
    ns_bnry_on_log = capture_log;
    std::vector<ns_conn_t *> plain;
    ns_unix_listen(path().c_str(), plain_cb, &plain);
    struct Case {
        std::string bytes;
        std::vector<std::string> frames;
        uint16_t error;
    } cases[] = {
        {frame("one") + kPing + frame("two"), {"one", "two"}, 0},
        {frame("one") + "XXXXXXXX", {"one"}, NS_ERROR_PARSER},
    };
    for (const Case &c : cases) {
        plain.clear();
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        fds.push_back(fd);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path().c_str());
        ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
        send_all(fd, c.bytes);
        // Waits until every byte sits unparsed in the plain connection's buffer.
        ASSERT_TRUE(pump([&] { return !plain.empty() && plain[0]->rbuf.len == c.bytes.size(); }));
        Peer p;
        // The switch parses what is already buffered before returning. Frames are therefore
        // checked right after, without running the loop.
        ns_bnry_conn_t *b = ns_bnry_switch_to_bnry(plain[0], peer_cb, &p);
        EXPECT_EQ(plain[0]->tag, (uint32_t)NS_TAG_BNRY);
        EXPECT_EQ(b->max_payload, ns_bnry_param_max_payload) << "switched accepted connection is unbounded";
        EXPECT_EQ(p.frames, c.frames);
        // The ping in the first case is echoed. In the second case the bytes after "one" are not a
        // valid header, so nothing is echoed.
        EXPECT_EQ(take(fd, 8, 50), c.error ? "" : kPing);
        if (c.error) {
            EXPECT_TRUE(logged("parser error"));
            ASSERT_TRUE(pump([&] { return p.count(NS_BNRY_EV_DELETED) == 1; }));
            EXPECT_EQ(p.errors, std::vector<uint16_t>{c.error});
        } else {
            ns_bnry_close(b);
            ASSERT_TRUE(pump([&] { return p.count(NS_BNRY_EV_DELETED) == 1; }));
        }
    }
}

TEST_F(Bnry, LifecycleEventsCountsAndLogLines) {
    ns_bnry_on_log = capture_log;
    listen(false);
    ns_bnry_conn_t *b = ns_bnry_unix_connect(path().c_str(), 1000, 0, peer_cb, &client);
    EXPECT_EQ(b->conn->tag, (uint32_t)NS_TAG_BNRY);
    EXPECT_TRUE(b->conn->flags & NS_F_INACTIVITY);
    EXPECT_EQ(b->max_payload, 0u) << "a client trusts its server";
    ASSERT_TRUE(pump([&] { return !accepted.empty() && client.count(NS_BNRY_EV_CONNECTED); }));
    // The client record and its accepted counterpart.
    EXPECT_EQ(ns_bnry_stat_active_connections, 2u);
    EXPECT_TRUE(server.ev.empty()) << "listener events reached the owner";
    EXPECT_EQ(accepted.back().ev.front(), NS_BNRY_EV_CREATED);
    EXPECT_EQ(client.ev.front(), NS_BNRY_EV_CREATED);

    // Length 0 sends the 5-byte text.
    ASSERT_EQ(ns_bnry_send(b, "ping?", 0), 0);
    Peer &srv = accepted.back();
    ASSERT_TRUE(pump([&] { return srv.frames.size() == 1; }));
    ns_bnry_send(srv.b, "pong!", 0);
    ASSERT_TRUE(pump([&] { return client.frames.size() == 1; }));
    EXPECT_EQ(client.frames[0], "pong!");

    // Closing the accepted side ends the client's connection. The client reports CONNECTION_CLOSED
    // and a disconnect, and its deletion follows later.
    ns_bnry_close(srv.b);
    ASSERT_TRUE(pump([&] { return srv.count(NS_BNRY_EV_DELETED) && client.count(NS_BNRY_EV_DISCONNECTED); }));
    EXPECT_EQ(srv.ev.back(), NS_BNRY_EV_DELETED);
    EXPECT_EQ(srv.count(NS_BNRY_EV_DISCONNECTED), 1);
    EXPECT_EQ(client.errors, std::vector<uint16_t>{NS_ERROR_CONNECTION_CLOSED});
    ASSERT_TRUE(pump([&] { return client.count(NS_BNRY_EV_DELETED) == 1; }));
    EXPECT_EQ(client.ev.back(), NS_BNRY_EV_DELETED);
    EXPECT_EQ(ns_bnry_stat_active_connections, 0u);

    EXPECT_TRUE(logged("[---------] listen " + path()));
    EXPECT_TRUE(logged("UNIX | create connection"));
    EXPECT_TRUE(logged("UNIX | send service command"));
    EXPECT_TRUE(logged("UNIX | send 5 bytes"));
    EXPECT_TRUE(logged("UNIX | received 5 bytes"));
    EXPECT_TRUE(logged("[---------] close"));
    EXPECT_TRUE(logged("UNIX | error: NS_ERROR_CONNECTION_CLOSED"));
    EXPECT_TRUE(logged("UNIX | delete connection"));
    // Every captured log line stays under 256 characters.
    for (const std::string &line : g_log) EXPECT_LT(line.size(), 256u);
}

}  // namespace
