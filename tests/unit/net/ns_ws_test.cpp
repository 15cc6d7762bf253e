// WebSocket: frame codec, server upgrade and frames against a raw loopback client, our client
// against raw and python servers, heartbeat, tunnel, and a python3-websockets client.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "net/ns_http_ws.h"
#include "ns_test_util.h"

namespace {

bool pump(int ms, const std::function<bool()> &done) {
    uint64_t end = ns_clock() + (uint64_t)ms;
    while (ns_clock() < end) {
        if (done()) return true;
        ns_poll();
    }
    return done();
}

// A hand-driven peer socket: what it receives is collected while the loop is pumped.
struct Raw {
    int fd = -1;
    std::string in;
    bool eof = false;
    ~Raw() {
        if (fd >= 0) close(fd);
    }
    void connect_to(uint16_t port, const char *src = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, src, &a.sin_addr);
        ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    void send(const std::string &s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    void drain() {
        char b[65536];
        ssize_t n;
        while ((n = recv(fd, b, sizeof b, 0)) > 0) in.append(b, n);
        if (n == 0) eof = true;
    }
    bool wait(int ms, const std::function<bool()> &done) {
        return pump(ms, [&] {
            drain();
            return done();
        });
    }
    // Sends the upgrade request and waits for the answer's header block, which it returns.
    std::string upgrade(const std::string &extra = "") {
        send("GET /rpc HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
             extra + "\r\n");
        wait(3000, [&] { return in.find("\r\n\r\n") != std::string::npos; });
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) return in;
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        return head;
    }
    // One decoded frame from what was received, or false when none is complete yet.
    bool frame(int &opcode, std::string &payload, bool *masked = nullptr) {
        if (in.size() < 2) return false;
        const uint8_t *h = (const uint8_t *)in.data();
        uint64_t len = h[1] & 127;
        size_t hl = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0);
        if (in.size() < hl) return false;
        if (len == 126) len = (uint64_t)h[2] << 8 | h[3];
        if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; i++) len = len << 8 | h[2 + i];
        }
        bool m = h[1] & 0x80;
        size_t kl = m ? 4 : 0;
        if (in.size() < hl + kl + len) return false;
        opcode = h[0] & 15;
        payload = in.substr(hl + kl, len);
        if (m)
            for (size_t i = 0; i < len; i++) payload[i] ^= in[hl + i % 4];
        if (masked) *masked = m;
        in.erase(0, hl + kl + len);
        return true;
    }
    bool next(int &opcode, std::string &payload, int ms = 3000) {
        return wait(ms, [&] { return frame(opcode, payload); });
    }
};

// A client frame as a browser sends it: masked, FIN as given.
std::string client_frame(int opcode, const std::string &payload, bool fin = true) {
    uint8_t h[14];
    uint32_t key = 0x37fa213d;
    uint32_t n = ns_http_ws_header(h, opcode, payload.size(), 1, key);
    if (!fin) h[0] &= 0x7f;
    std::string out((char *)h, n), p = payload;
    ns_http_ws_mask(p.data(), p.size(), key, 0);
    return out + p;
}

// The server side of the tests: records messages and echoes them unless told otherwise.
struct Server {
    ns_conn_t *listener = nullptr;
    uint16_t port = 0;
    std::vector<std::string> messages;
    ns_http_conn_t *last = nullptr;
    std::vector<int> events;
    std::function<void(ns_http_conn_t *)> on_connected;
    ns_http_ws_handler_t handler = nullptr;
    bool echo = true;

    static int cb(ns_http_conn_t *hc, int ev, void *data, void *user) {
        Server *s = (Server *)user;
        s->events.push_back(ev);
        if (ev == NS_HTTP_EV_WS_CREATED) {
            s->last = hc;
            hc->ws->handler = s->handler;
        }
        if (ev == NS_HTTP_EV_WS_CONNECTED && s->on_connected) s->on_connected(hc);
        if (ev == NS_HTTP_EV_WS_MESSAGE) {
            ns_http_ws_t *ws = (ns_http_ws_t *)data;
            // The message is NUL-terminated for the call.
            EXPECT_EQ(ws->message[ws->message_len], 0);
            s->messages.emplace_back(ws->message, ws->message_len);
            if (s->echo) ns_http_ws_send(hc, ws->msg_opcode, ws->message, ws->message_len);
        }
        if (ev == NS_HTTP_EV_DELETED && s->last == hc) s->last = nullptr;
        return 0;
    }
    Server() {
        port = free_port();
        listener = ns_http_listen(port, 0, cb, this);
    }
    ~Server() {
        ns_close(listener);
        for (ns_conn_t *c = ns_connections; c; c = c->next)
            if (!(c->flags & NS_F_LISTENER) && c->user_data && ((ns_http_conn_t *)c->user_data)->user_data == this)
                ns_close(c);
        pump(50, [] { return false; });
    }
    bool open() const { return last && !(last->conn->flags & NS_F_CLOSED); }
};

class WsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ns_param_poll_interval = 10;
        ns_http_param_gzip_cache_enabled = 0;
        ns_param_allowed_ip = "127.0.0.1,127.0.0.2";  // the tests also connect from 127.0.0.2
        ns_http_init();
        if (getenv("WS_LOG")) ns_on_log = ns_http_on_log = ns_http_ws_on_log = [](const char *t) { puts(t); };
    }
};

TEST(WsCodec, HeaderLengthCodes) {
    struct Case {
        uint64_t len;
        int masked;
        uint32_t hlen;
        uint8_t code;
    } cases[] = {
        {0, 0, 2, 0},        {125, 0, 2, 125}, {126, 0, 4, 126}, {65535, 0, 4, 126},
        {65536, 0, 10, 127}, {0, 1, 6, 0},     {126, 1, 8, 126}, {65536, 1, 14, 127},
    };
    for (const Case &c : cases) {
        uint8_t h[14];
        uint32_t n = ns_http_ws_header(h, 1, c.len, c.masked, 0x01020304);
        EXPECT_EQ(n, c.hlen) << c.len;
        EXPECT_EQ(h[0], 0x81);
        EXPECT_EQ(h[1] & 127, c.code) << c.len;
        EXPECT_EQ(h[1] >> 7, c.masked);
        uint64_t got = c.code < 126 ? c.code : 0;
        if (c.code == 126) got = (uint64_t)h[2] << 8 | h[3];
        if (c.code == 127)
            for (int i = 0; i < 8; i++) got = got << 8 | h[2 + i];
        EXPECT_EQ(got, c.len);
        if (c.masked) {
            EXPECT_EQ(std::string((char *)h + n - 4, 4), "\x01\x02\x03\x04");
        }
    }
}

TEST(WsCodec, WordMaskMatchesBytewiseAtAnyPhaseAndLength) {
    const uint32_t key = 0xa1b2c3d4;
    const uint8_t kb[4] = {0xa1, 0xb2, 0xc3, 0xd4};
    for (uint64_t phase = 0; phase < 4; phase++)
        for (size_t len : {0, 1, 3, 7, 8, 9, 16, 31, 100}) {
            std::string data(len + 2, 0), ref;
            for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + 1);
            ref = data;
            for (size_t i = 0; i < len; i++) ref[1 + i] = (char)(ref[1 + i] ^ kb[(phase + i) % 4]);
            ns_http_ws_mask(data.data() + 1, len, key, phase);  // unaligned on purpose
            EXPECT_EQ(data, ref) << "phase " << phase << " len " << len;
        }
}

TEST(WsCodec, AcceptKeyOfTheRfcExample) {
    char out[29];
    ns_http_ws_accept_key(out, "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(WsTest, UpgradeAnswersAcceptKeyAndRefusesARequestWithoutKey) {
    Server s;
    Raw ok;
    ok.connect_to(s.port);
    std::string head = ok.upgrade();
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.last->conn->tag, (uint32_t)NS_TAG_WS);
    EXPECT_TRUE(s.last->flags & NS_HTTP_F_UPGRADED);
    EXPECT_TRUE(s.last->request);  // kept for the life of the WebSocket
    std::vector<int> order = {NS_HTTP_EV_WS_CREATED, NS_HTTP_EV_WS_CONNECTED};
    std::vector<int> ws_events;
    for (int e : s.events)
        if (e >= NS_HTTP_EV_WS_CREATED) ws_events.push_back(e);
    ws_events.resize(2);
    EXPECT_EQ(ws_events, order);

    Raw bad;
    bad.connect_to(s.port);
    bad.send("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    bad.wait(3000, [&] { return bad.in.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(bad.in.rfind("HTTP/1.1 400", 0), 0u) << bad.in;
}

TEST_F(WsTest, SoftPingAndPongByPrefix) {
    struct Case {
        int opcode;
        std::string msg;
        bool answered;
    } cases[] = {
        {1, "PING", true},           {2, "PING", true},  {1, "PI", true},  {1, "", true},
        {1, "PINGS and more", true}, {1, "PONG", false}, {2, "PO", false},
    };
    Server s;
    Raw r;
    r.connect_to(s.port);
    r.upgrade();
    for (const Case &c : cases) {
        r.send(client_frame(c.opcode, c.msg) + client_frame(1, "marker"));
        int op;
        std::string p;
        ASSERT_TRUE(r.next(op, p)) << c.msg;
        if (c.answered) {
            EXPECT_EQ(op, c.opcode) << c.msg;
            EXPECT_EQ(p, "PONG") << c.msg;
            ASSERT_TRUE(r.next(op, p));
        }
        EXPECT_EQ(p, "marker") << c.msg;  // a dropped pong sends nothing before the next echo
    }
    EXPECT_EQ(s.messages, std::vector<std::string>(std::size(cases), "marker"));
}

TEST_F(WsTest, FragmentsJoinAndControlFramesBetweenThemStandAlone) {
    Server s;
    Raw r;
    r.connect_to(s.port);
    r.upgrade();
    // Sent a byte at a time, so every partial header and payload is waited for.
    std::string wire = client_frame(1, "frag", false) + client_frame(9, "ab") + client_frame(0, "ment", false) +
                       client_frame(0, "ed") + client_frame(9, "xyz");
    for (char ch : wire) {
        r.send(std::string(1, ch));
        pump(1, [] { return false; });
    }
    int op;
    std::string p;
    ASSERT_TRUE(r.next(op, p));
    EXPECT_EQ(op, 10);
    EXPECT_EQ(p, "ab");  // the pong echoes the ping's payload
    ASSERT_TRUE(r.next(op, p));
    EXPECT_EQ(op, 1);
    EXPECT_EQ(p, "fragmented");
    ASSERT_TRUE(r.next(op, p));
    EXPECT_EQ(op, 10);
    EXPECT_EQ(p, "xyz");
    EXPECT_EQ(s.messages, std::vector<std::string>{"fragmented"});
    EXPECT_TRUE(s.open());
}

// Many fragments arrive in one read: each pass joins a run of them and stops inside a frame at an
// odd place; pings between them are answered and leave the message whole.
TEST_F(WsTest, MessageInOneByteFragmentsArrivesWholeBetweenPings) {
    Server s;
    s.echo = false;
    Raw r;
    r.connect_to(s.port);
    r.upgrade();
    std::string msg(200000, 0);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (char)('a' + i * 7 % 26);
    std::string wire;
    int pings = 0;
    for (size_t i = 0; i < msg.size(); i++) {
        wire += client_frame(i ? 0 : 1, msg.substr(i, 1), i + 1 == msg.size());
        if (i % 997 == 500) {
            wire += client_frame(9, std::to_string(pings++));
        }
    }
    int pongs = 0;
    auto count_pongs = [&] {
        int op;
        std::string p;
        while (r.frame(op, p)) {
            EXPECT_EQ(op, 10);
            EXPECT_EQ(p, std::to_string(pongs++));
        }
    };
    size_t sent = 0;
    pump(20000, [&] {
        ssize_t n = ::send(r.fd, wire.data() + sent, std::min<size_t>(wire.size() - sent, 65521), MSG_NOSIGNAL);
        if (n > 0) sent += (size_t)n;
        r.drain();
        count_pongs();
        return sent == wire.size() && !s.messages.empty() && pongs == pings;
    });
    ASSERT_EQ(sent, wire.size());
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_TRUE(s.messages[0] == msg) << "a message of " << s.messages[0].size() << " bytes";
    EXPECT_EQ(pongs, pings);
    EXPECT_TRUE(s.open());
}

TEST_F(WsTest, FatalFramesCloseTheConnection) {
    struct Case {
        const char *what;
        std::string frame;
        bool refuse;
    } cases[] = {
        {"close frame", client_frame(8, "\x03\xe8"), false},
        {"empty close frame", client_frame(8, ""), false},
        {"close 1014 with a reason",
         client_frame(8, "\x03\xf6"
                         "bad gateway"),
         false},
        {"close 3000", client_frame(8, "\x0b\xb8"), false},
        {"close 4999", client_frame(8, "\x13\x87"), false},
        {"handler takes less than the message", client_frame(1, "hello"), true},
    };
    for (const Case &c : cases) {
        Server s;
        if (c.refuse) s.handler = [](ns_http_conn_t *, char *, uint32_t len) { return (int)len - 1; };
        Raw r;
        r.connect_to(s.port);
        r.upgrade();
        r.send(c.frame);
        EXPECT_TRUE(r.wait(3000, [&] { return r.eof; })) << c.what;
        EXPECT_TRUE(r.in.empty()) << c.what;  // no close frame echoed
        EXPECT_TRUE(s.messages.empty()) << c.what;
    }
}

// RFC 6455: a server must close with the protocol error 1002 on an unmasked client frame (it was
// delivered as if masked), on reserved bits no extension was agreed for, on a control frame that
// is longer than 125 bytes or fragmented (both were taken), on a reserved opcode, on a new data
// frame inside a fragmented message (it was joined into the message) and on a continuation
// without a message (it was dropped without a close frame), and on a length with the top bit set
// (it ended the connection without a word), and on a close frame of one byte or with a status
// code no peer may send (both ended it without a close frame). A ping before the fault is
// answered; one notice line names the peer and the fault (it was told only on the WebSocket log
// channel).
TEST_F(WsTest, FramesTheProtocolForbidsAreClosedWithAProtocolError) {
    static std::vector<std::string> notices;
    struct Notices {
        Notices() {
            ns_on_notice = [](const char *t) { notices.emplace_back(t); };
        }
        ~Notices() { ns_on_notice = nullptr; }
    } capture;
    uint8_t h[14];
    std::string unmasked = std::string((char *)h, ns_http_ws_header(h, NS_HTTP_WS_OPCODE_PING, 5, 0, 0)) + "hello";
    std::string rsv = client_frame(NS_HTTP_WS_OPCODE_TEXT, "hello");
    rsv[0] = char(rsv[0] | 0x40);
    std::string first = client_frame(NS_HTTP_WS_OPCODE_TEXT, "frag", false);
    struct Case {
        const char *what;
        std::string frames;
        const char *pong = nullptr;  // payload of the pong due before the close
    } cases[] = {
        {"unmasked text", std::string((char *)h, ns_http_ws_header(h, NS_HTTP_WS_OPCODE_TEXT, 5, 0, 0)) + "hello"},
        {"unmasked ping", unmasked},
        {"reserved bit", rsv},
        {"ping of 126 bytes", client_frame(NS_HTTP_WS_OPCODE_PING, std::string(126, 'p'))},
        {"fragmented ping", client_frame(NS_HTTP_WS_OPCODE_PING, "ab", false)},
        {"reserved opcode", client_frame(3, "x")},
        {"reserved control opcode inside a message", first + client_frame(11, "x") + client_frame(0, "ment")},
        {"text frame inside a fragmented message", first + client_frame(NS_HTTP_WS_OPCODE_TEXT, "ment")},
        {"binary frame after a ping inside a fragmented message",
         first + client_frame(NS_HTTP_WS_OPCODE_PING, "ab") + client_frame(NS_HTTP_WS_OPCODE_BINARY, "ment"), "ab"},
        {"continuation without a message", client_frame(NS_HTTP_WS_OPCODE_CONTINUATION, "x")},
        {"length with the top bit set", std::string("\x81\xff\x80\0\0\0\0\0\0\0abcd", 14)},
        {"close frame of one byte", client_frame(NS_HTTP_WS_OPCODE_CLOSE, "\x03")},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Reserved (0-999, 1016-2999, 5000 up) or only for an end without a close frame (1005, 1006, 1015).
    static const char *const codes[] = {"0", "999", "1004", "1005", "1006", "1015", "1016", "2999", "5000", "65535"};
    for (const char *code : codes) {
        unsigned n = (unsigned)atoi(code);
        all.push_back({code, client_frame(NS_HTTP_WS_OPCODE_CLOSE, std::string{char(n >> 8), char(n)} + "why")});
    }
    for (const Case &c : all) {
        notices.clear();
        Server s;
        Raw r;
        r.connect_to(s.port);
        r.upgrade();
        r.send(c.frames);
        int op = 0;
        std::string p;
        if (c.pong) {
            EXPECT_TRUE(r.next(op, p)) << c.what;
            EXPECT_EQ(op, NS_HTTP_WS_OPCODE_PONG) << c.what;
            EXPECT_EQ(p, c.pong) << c.what;
        }
        EXPECT_TRUE(r.next(op, p)) << c.what;
        EXPECT_EQ(op, NS_HTTP_WS_OPCODE_CLOSE) << c.what;
        EXPECT_EQ(p.substr(0, 2), "\x03\xea") << c.what;  // 1002
        EXPECT_TRUE(r.wait(3000, [&] { return r.eof; })) << c.what;
        EXPECT_TRUE(r.in.empty()) << c.what;  // no pong, no echo
        EXPECT_TRUE(s.messages.empty()) << c.what;
        sockaddr_in me{};
        socklen_t n = sizeof me;
        getsockname(r.fd, (sockaddr *)&me, &n);
        std::string want = "peer 127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + " broke the WebSocket protocol (";
        EXPECT_EQ(notices.size(), 1u) << c.what;
        EXPECT_TRUE(!notices.empty() && notices[0].find(want) != std::string::npos) << c.what;
    }
}

// A peer that answers our close frame, as RFC 6455 asks, or is still sending when we close, got
// a reset: the socket was closed with its input unread, and a reset may discard the close frame
// in the peer's stack before it is read. Now the peer sees the end of our stream after the
// frame, and what it still sends is read and dropped; one that never stops is cut off after a
// bounded time.
TEST_F(WsTest, APeerStillSendingAtOurCloseGetsTheEndOfTheStreamNotAReset) {
    for (bool endless : {false, true}) {
        Server s;
        Raw r;
        r.connect_to(s.port);
        r.upgrade();
        r.send(std::string("\x81\x01x", 3));  // unmasked: refused with 1002
        int op = 0;
        std::string p;
        ASSERT_TRUE(r.next(op, p)) << endless;
        EXPECT_EQ(op, NS_HTTP_WS_OPCODE_CLOSE) << endless;
        ASSERT_TRUE(r.wait(3000, [&] { return r.eof; })) << endless;
        std::string reply = client_frame(NS_HTTP_WS_OPCODE_CLOSE, "\x03\xea");
        int err = 0;
        socklen_t n = sizeof err;
        auto reset = [&] { return getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err; };
        if (!endless) {
            r.send(reply);
            r.wait(1000, reset);
            EXPECT_EQ(err, 0) << strerror(err);
            continue;
        }
        // Sent a frame every 20 ms, the peer is cut off within the bound (and a second or more of
        // margin), not held for ever.
        uint64_t start = ns_clock();
        bool cut = false;
        for (int i = 0; i < 500 && !cut; i++) {
            cut = ::send(r.fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0 || reset();
            pump(20, [] { return false; });
        }
        EXPECT_TRUE(cut);
        EXPECT_GE(ns_clock() - start, (uint64_t)NS_LINGER_TIME / 4);
    }
}

// The size limit holds for a message over all its fragments; a ping between them is no part of
// it (it was counted and ended the connection). A message over the limit, in one frame, over its
// fragments or announced by a header alone, gets close 1009 and one notice line naming the peer
// and the size (it ended with a bare end of stream, told only on the WebSocket log channel), and
// no more than one even when the rest of it arrives later.
TEST_F(WsTest, SizeLimitCountsEveryFragmentButNoControlFrame) {
    static std::vector<std::string> notices;
    struct Limit {
        uint32_t saved = ns_http_ws_param_max_message;
        Limit() {
            ns_http_ws_param_max_message = 64;
            ns_on_notice = [](const char *t) { notices.emplace_back(t); };
        }
        ~Limit() {
            ns_http_ws_param_max_message = saved;
            ns_on_notice = nullptr;
        }
    } limit;
    std::string a(40, 'a'), b(24, 'b'), ping(30, 'p');
    uint8_t h[14];
    std::string tera((char *)h, ns_http_ws_header(h, NS_HTTP_WS_OPCODE_TEXT, 1ull << 40, 1, 0x01020304));
    struct Case {
        const char *what;
        std::string frames;
        const char *notice;  // nullptr: the message is taken
    } cases[] = {
        {"fragments at the limit with a ping between",
         client_frame(NS_HTTP_WS_OPCODE_TEXT, a, false) + client_frame(NS_HTTP_WS_OPCODE_PING, ping) +
             client_frame(NS_HTTP_WS_OPCODE_CONTINUATION, b),
         nullptr},
        {"one frame a byte over the limit", client_frame(NS_HTTP_WS_OPCODE_BINARY, a + b + "c"), "of 65 bytes"},
        {"fragments a byte over the limit",
         client_frame(NS_HTTP_WS_OPCODE_TEXT, a, false) + client_frame(NS_HTTP_WS_OPCODE_CONTINUATION, b + "c"),
         "of 65 bytes"},
        {"a header announcing 2^40 bytes", tera, "of 1099511627776 bytes"},
        // Read in several passes: the rest is dropped, not parsed into a second refusal.
        {"a frame of a mebibyte", client_frame(NS_HTTP_WS_OPCODE_TEXT, std::string(1 << 20, 'm')), "of 1048576 bytes"},
    };
    for (const Case &c : cases) {
        notices.clear();
        Server s;
        s.echo = false;
        Raw r;
        r.connect_to(s.port);
        r.upgrade();
        // As much as the server takes before it closes.
        size_t sent = 0;
        pump(5000, [&] {
            ssize_t n = ::send(r.fd, c.frames.data() + sent, c.frames.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += (size_t)n;
            r.drain();
            return sent == c.frames.size() || r.eof || (n < 0 && errno != EAGAIN);
        });
        int op = 0;
        std::string p;
        if (!c.notice) {
            EXPECT_TRUE(r.next(op, p)) << c.what;
            EXPECT_EQ(op, NS_HTTP_WS_OPCODE_PONG) << c.what;
            EXPECT_EQ(p, ping) << c.what;
            EXPECT_TRUE(pump(3000, [&] { return !s.messages.empty(); })) << c.what;
            EXPECT_EQ(s.messages, std::vector<std::string>{a + b}) << c.what;
            EXPECT_TRUE(s.open()) << c.what;
            EXPECT_TRUE(notices.empty()) << c.what;
            continue;
        }
        EXPECT_TRUE(r.next(op, p)) << c.what;
        EXPECT_EQ(op, NS_HTTP_WS_OPCODE_CLOSE) << c.what;
        EXPECT_EQ(p, "\x03\xf1message too big") << c.what;  // 1009
        EXPECT_TRUE(r.wait(3000, [&] { return r.eof; })) << c.what;
        EXPECT_TRUE(r.in.empty()) << c.what;
        EXPECT_TRUE(s.messages.empty()) << c.what;
        sockaddr_in me{};
        socklen_t n = sizeof me;
        getsockname(r.fd, (sockaddr *)&me, &n);
        std::string want = "peer 127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + " sent a WebSocket message " +
                           c.notice + " or more, over the 64 byte limit, closed";
        EXPECT_EQ(notices.size(), 1u) << c.what;
        EXPECT_TRUE(!notices.empty() && notices[0].find(want) != std::string::npos) << c.what;
    }
}

TEST_F(WsTest, HandlerSeesTheMessageInsteadOfTheEvent) {
    static std::string got;
    Server s;
    s.handler = [](ns_http_conn_t *, char *m, uint32_t len) {
        got.assign(m, len);
        return (int)len;
    };
    Raw r;
    r.connect_to(s.port);
    r.upgrade();
    r.send(client_frame(2, std::string(70000, 'q')));
    EXPECT_TRUE(pump(3000, [&] { return got.size() == 70000; }));
    EXPECT_TRUE(s.messages.empty());
    EXPECT_TRUE(s.open());
}

TEST_F(WsTest, PeerHeartbeatIsClampedAndDrivesTheTimeout) {
    struct Case {
        const char *value;
        uint16_t heartbeat;
        uint16_t timeout;
    } cases[] = {
        {"700", 700, 1400}, {"1", 500, 1000}, {"4294967296", 32767, 65534}, {"-5", 0, 10000}, {"abc", 0, 10000},
    };
    ns_param_timeout = 10000;
    for (const Case &c : cases) {
        Server s;
        Raw r;
        r.connect_to(s.port);
        r.upgrade(std::string("X-WebSocket-Heartbeat: ") + c.value + "\r\n");
        ASSERT_TRUE(s.open());
        EXPECT_EQ(s.last->ws->heartbeat, c.heartbeat) << c.value;
        EXPECT_EQ(s.last->conn->timeout, c.timeout) << c.value;
    }
}

// The peer learns why the link ends: a close frame "going away" comes before the end of stream.
TEST_F(WsTest, ServerBeatsWithPongsAndTimesOutASilentPeerWithACloseFrame) {
    Server s;
    Raw r;
    r.connect_to(s.port);
    r.upgrade("X-WebSocket-Heartbeat: 500\r\n");
    uint64_t start = ns_clock();
    int pongs = 0;
    std::string close;
    r.wait(4000, [&] {
        int op;
        std::string p;
        while (r.frame(op, p)) {
            pongs += op == 10 && p.empty();
            if (op == 8) close = p;
        }
        return r.eof;
    });
    uint64_t took = ns_clock() - start;
    EXPECT_TRUE(r.eof);
    EXPECT_GE(pongs, 2);  // our own pongs never count as activity
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 2500u);
    EXPECT_EQ(close, std::string("\x03\xe9inactivity timeout"));
}

TEST_F(WsTest, TunnelIpIsTakenFromTheLoopbackPeerOnly) {
    struct Case {
        const char *src;
        const char *recorded;
    } cases[] = {{"127.0.0.1", "10.1.2.3"}, {"127.0.0.2", "127.0.0.2"}};
    for (const Case &c : cases) {
        Server s;
        Raw r;
        r.connect_to(s.port, c.src);
        r.upgrade("X-WebSocket-Tunnel-IP: 10.1.2.3\r\n");
        ASSERT_TRUE(s.open());
        EXPECT_STREQ(ns_ip(s.last->conn), c.recorded) << c.src;
    }
}

// A listener we drive by hand, for checking what our client puts on the wire.
struct RawListener {
    int fd;
    uint16_t port;
    explicit RawListener(const char *ip) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(fd, (sockaddr *)&a, sizeof a);
        listen(fd, 4);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        socklen_t n = sizeof a;
        getsockname(fd, (sockaddr *)&a, &n);
        port = ntohs(a.sin_port);
    }
    ~RawListener() { close(fd); }
    bool accept_into(Raw &r, int ms) {
        pump(ms, [&] { return (r.fd = accept(fd, nullptr, nullptr)) >= 0; });
        if (r.fd >= 0) fcntl(r.fd, F_SETFL, O_NONBLOCK);
        return r.fd >= 0;
    }
};

std::string header_value(const std::string &head, const std::string &name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

struct Client {
    std::vector<std::string> messages;
    int connected = 0;
    static int cb(ns_http_conn_t *hc, int ev, void *data, void *user) {
        Client *cl = (Client *)user;
        if (ev == NS_HTTP_EV_WS_CONNECTED) {
            cl->connected++;
            ns_http_ws_send_text(hc, "hello", 0);
        }
        if (ev == NS_HTTP_EV_WS_MESSAGE) {
            ns_http_ws_t *ws = (ns_http_ws_t *)data;
            cl->messages.emplace_back(ws->message, ws->message_len);
        }
        return 0;
    }
};

// Masked from every address, loopback too: a server closes on an unmasked client frame.
TEST_F(WsTest, ClientRequestAndMaskingFromAnyAddress) {
    struct Case {
        const char *ip;
        bool masked;
    } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", true}};
    for (const Case &c : cases) {
        RawListener l(c.ip);
        Client cl;
        std::string url = std::string("ws://") + c.ip + ":" + std::to_string(l.port) + "/rpc?x=1";
        ns_http_conn_t *hc = ns_http_ws_connect(url.c_str(), 0, 4000, Client::cb, &cl);
        ASSERT_TRUE(hc->ws);
        Raw srv;
        ASSERT_TRUE(l.accept_into(srv, 3000));
        srv.wait(3000, [&] { return srv.in.find("\r\n\r\n") != std::string::npos; });
        std::string head = srv.in;
        srv.in.clear();
        EXPECT_EQ(head.rfind("GET /rpc?x=1 HTTP/1.1\r\n", 0), 0u) << head;
        EXPECT_EQ(header_value(head, "X-WebSocket-Heartbeat"), "2000");
        EXPECT_EQ(header_value(head, "Sec-WebSocket-Version"), "13");
        std::string key = header_value(head, "Sec-WebSocket-Key");
        EXPECT_EQ(key.size(), 24u);
        char accept[29];
        ns_http_ws_accept_key(accept, key.c_str());
        // The 101 and a first frame arrive in one read.
        srv.send(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: ") +
                 accept + "\r\n\r\n\x81\x02hi");
        int op;
        std::string p;
        bool masked = false;
        ASSERT_TRUE(srv.wait(3000, [&] { return srv.frame(op, p, &masked); })) << c.ip;
        EXPECT_EQ(p, "hello");
        EXPECT_EQ(masked, c.masked) << c.ip;
        EXPECT_TRUE(pump(3000, [&] { return cl.messages.size() == 1; }));
        EXPECT_EQ(cl.messages, std::vector<std::string>{"hi"});
        EXPECT_EQ(hc->ws->heartbeat, 2000);
        // The heartbeat ping goes out masked like every other frame of this client.
        hc->ws->last_ping = 0;
        ASSERT_TRUE(srv.wait(3000, [&] { return srv.frame(op, p, &masked); }));
        EXPECT_EQ(op, 9);
        EXPECT_EQ(masked, c.masked);
        ns_close(hc->conn);
    }
}

TEST_F(WsTest, BadUrlGivesAConnectionWithoutWebSocket) {
    ns_http_conn_t *hc = ns_http_ws_connect("ws://host:99999/", 0, 1000, nullptr, nullptr);
    EXPECT_EQ(hc->ws, nullptr);
    EXPECT_EQ(hc->conn->pending_error, NS_HTTP_ERROR_URI);
    pump(100, [] { return false; });
}

// Runs the python peer with the loop pumped; returns its standard output, first line first.
struct Peer {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    Peer(const std::vector<std::string> &args) {
        int p[2];
        pipe(p);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            std::string script = std::string(TEST_SOURCE_DIR) + "/tests/unit/data/ns_ws_peer.py";
            std::vector<const char *> argv = {"/usr/bin/python3", script.c_str()};
            for (const std::string &a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execv(argv[0], (char **)argv.data());
            _exit(127);
        }
        close(p[1]);
        out = p[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
    }
    ~Peer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        close(out);
    }
    void read_out() {
        char b[512];
        ssize_t n;
        while ((n = read(out, b, sizeof b)) > 0) text.append(b, n);
    }
    bool line(int ms) {
        return pump(ms, [&] {
            read_out();
            return text.find('\n') != std::string::npos;
        });
    }
    // Exit status, or -1 when it did not end in time.
    int wait(int ms) {
        int st = -1;
        bool ended = pump(ms, [&] {
            read_out();
            return waitpid(pid, &st, WNOHANG) == pid;
        });
        if (!ended) return -1;
        pid = -1;
        read_out();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

TEST_F(WsTest, StandardClientAgainstOurServer) {
    struct Limit {
        uint32_t saved = ns_http_ws_param_max_message;
        Limit() { ns_http_ws_param_max_message = 100000; }  // above the largest echo
        ~Limit() { ns_http_ws_param_max_message = saved; }
    } limit;
    Server s;
    Peer py({"client", std::to_string(s.port), std::to_string(ns_http_ws_param_max_message)});
    EXPECT_EQ(py.wait(25000), 0) << py.text;
    EXPECT_NE(py.text.find("OK"), std::string::npos) << py.text;
}

TEST_F(WsTest, OurClientAgainstAStandardServerMasksAndAnnouncesItsHeartbeat) {
    Peer py({"server", "127.0.0.2"});
    ASSERT_TRUE(py.line(10000)) << py.text;
    Client cl;
    std::string url = "ws://127.0.0.2:" + std::to_string(std::stoi(py.text)) + "/";
    ns_http_conn_t *hc = ns_http_ws_connect(url.c_str(), 0, 3000, Client::cb, &cl);
    EXPECT_TRUE(pump(5000, [&] { return !cl.messages.empty(); }));
    EXPECT_EQ(cl.messages, std::vector<std::string>{"1500|hello"});  // the server refuses unmasked frames
    ns_close(hc->conn);
}

TEST_F(WsTest, WrongAcceptKeyDisconnectsAndTheClientTriesAgain) {
    Peer py({"badkey", "127.0.0.2"});
    ASSERT_TRUE(py.line(10000)) << py.text;
    std::vector<std::string> log;
    static std::vector<std::string> *lines;
    lines = &log;
    ns_http_ws_on_log = [](const char *t) { lines->push_back(t); };
    Client cl;
    std::string url = "ws://127.0.0.2:" + std::to_string(std::stoi(py.text)) + "/";
    ns_http_conn_t *hc = ns_http_ws_connect(url.c_str(), 0, 1000, Client::cb, &cl);
    EXPECT_EQ(py.wait(8000), 0);  // it saw a second upgrade request
    ns_http_ws_on_log = nullptr;
    EXPECT_EQ(cl.connected, 0);
    size_t invalid = 0;
    for (const std::string &l : log) invalid += l.find("invalid Sec-WebSocket-Key") != std::string::npos;
    EXPECT_GE(invalid, 1u);
    ns_close(hc->conn);
    pump(50, [] { return false; });
}

// A server that breaks the protocol gets our close 1002, and our client connects again, as after
// any failed parse (the close closed the record for good: a daemon lost its peer service).
TEST_F(WsTest, ClientRefusingAServersFrameSaysWhyAndConnectsAgain) {
    struct Case {
        const char *what;
        std::string frame;
    } cases[] = {
        {"reserved opcode", std::string("\x83\x01x", 3)},
        {"invalid close code", std::string("\x88\x02\x03\xed", 4)},  // 1005
    };
    for (const Case &c : cases) {
        RawListener l("127.0.0.1");
        Client cl;
        std::string url = "ws://127.0.0.1:" + std::to_string(l.port) + "/";
        uint32_t id = ns_http_ws_connect(url.c_str(), 0, 500, Client::cb, &cl)->conn->id;
        Raw srv;
        ASSERT_TRUE(l.accept_into(srv, 3000)) << c.what;
        srv.wait(3000, [&] { return srv.in.find("\r\n\r\n") != std::string::npos; });
        char accept[29];
        ns_http_ws_accept_key(accept, header_value(srv.in, "Sec-WebSocket-Key").c_str());
        srv.in.clear();
        srv.send(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: ") +
                 accept + "\r\n\r\n" + c.frame);
        int op = 0;
        std::string p;
        ASSERT_TRUE(srv.wait(3000, [&] { return srv.frame(op, p) && op == NS_HTTP_WS_OPCODE_CLOSE; })) << c.what;
        EXPECT_EQ(p.substr(0, 2), "\x03\xea") << c.what;
        Raw again;
        EXPECT_TRUE(l.accept_into(again, 5000)) << c.what;
        if (ns_conn_t *conn = ns_get_connection(id)) ns_close(conn);
        pump(50, [] { return false; });
    }
}

TEST_F(WsTest, TunnelPassesFramesBothWaysAndCarriesTheClientAddress) {
    Server far;
    Server front;
    front.echo = false;
    std::string url = "ws://127.0.0.1:" + std::to_string(far.port) + "/";
    front.on_connected = [&](ns_http_conn_t *hc) { ns_http_ws_tunnel(hc, url.c_str(), 0, 3000); };
    Raw r;
    r.connect_to(front.port, "127.0.0.2");
    r.upgrade();
    r.send(client_frame(1, "through"));  // held until the far end has upgraded
    int op = 0;
    std::string p;
    // The far server's heartbeat frames come through the tunnel too, in any order.
    while (op != 1) ASSERT_TRUE(r.next(op, p, 5000));
    EXPECT_EQ(p, "through");
    EXPECT_EQ(far.messages, std::vector<std::string>{"through"});
    EXPECT_TRUE(front.messages.empty());
    ASSERT_TRUE(far.open());
    EXPECT_STREQ(ns_ip(far.last->conn), "127.0.0.2");
    // Closing the browser side takes both ends down.
    close(r.fd);
    r.fd = -1;
    EXPECT_TRUE(pump(3000, [&] { return !far.open(); }));
}

}  // namespace
