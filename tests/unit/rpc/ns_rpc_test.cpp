// JSON-RPC over binary frames on UNIX sockets: message shapes and ids as a peer sees them on the
// wire, batches, the pending queue and its hold mark, deferred answers, time-outs, the order of
// failures on a lost connection and the log lines.
#include "ns_test_util.h"
#include "rpc/ns_rpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/ns_bnry.h"
#include "net/ns_http.h"
#include "net/ns_http_ws.h"

namespace {

std::vector<std::string> g_log;
void capture_log(const char *line) { g_log.push_back(line); }
bool logged(const std::string &text) {
    return std::any_of(g_log.begin(), g_log.end(), [&](const std::string &l) { return l.find(text) != l.npos; });
}

std::string frame(const std::string &payload) {
    uint32_t w = htonl((uint32_t)payload.size());
    return "BNRY" + std::string((const char *)&w, 4) + payload;
}

// One side's record of what its connections saw.
struct Side {
    std::vector<std::string> events;       // "connected", "disconnected", "deleted", "request x" ...
    std::vector<ns_rpc_request_t *> held;  // incoming requests kept for a later answer
    std::vector<ns_rpc_t *> conns;
    int count(const std::string &e) const { return (int)std::count(events.begin(), events.end(), e); }
};

// Server behaviour by method: "hold" keeps the request for a later answer, "ignore" and
// "subscribe" leave it untouched (to the registry), "text" reads the whole message as one text (NUL-terminating it in place) before
// answering, anything else is answered at once with true.
int server_cb(ns_rpc_t *rpc, int ev, void *data, void *ud) {
    Side *s = (Side *)ud;
    switch (ev) {
    case NS_RPC_EV_CREATED: s->conns.push_back(rpc); break;
    case NS_RPC_EV_DELETED: s->events.push_back("deleted"); break;
    case NS_RPC_EV_DISCONNECTED: s->events.push_back("disconnected"); break;
    case NS_RPC_EV_NOTIFY_IN: s->events.push_back(std::string("notify ") + ((ns_rpc_notify_t *)data)->method); break;
    case NS_RPC_EV_REQUEST_IN: {
        ns_rpc_request_t *req = (ns_rpc_request_t *)data;
        s->events.push_back(std::string("request ") + req->method);
        if (!strcmp(req->method, "hold")) {
            req->flags &= (uint8_t)~NS_RPC_REQ_DISPATCH;
            s->held.push_back(req);
        } else if (strcmp(req->method, "ignore") != 0 && strcmp(req->method, "subscribe") != 0) {
            if (!strcmp(req->method, "text")) {
                EXPECT_EQ(*json_toktostr(req->json), '{');
            }
            ns_rpc_response_raw_result(req, "true", 0);
        }
        break;
    }
    }
    return 0;
}

// What a client's request callbacks received, in order: "<id> <code or result>".
std::vector<std::string> g_answers;
void answer_cb(ns_rpc_request_t *req, ns_rpc_response_t *resp, void *) {
    g_answers.push_back(std::string(req->id) + " " +
                        (resp->error ? json_param_str(resp->error, "code") : json_toktostr(resp->result)));
}

struct Rpc : ::testing::Test {
    std::string dir;
    Side server, client;
    std::vector<int> fds;

    void SetUp() override {
        ns_param_poll_interval = 5;
        ns_param_timeout = 10000;
        ns_param_max_output = 8u << 20;
        ns_rpc_init();
        char tmpl[] = "/tmp/ns_rpc_test_XXXXXX";
        dir = mkdtemp(tmpl);
        g_log.clear();
        g_answers.clear();
        ns_rpc_on_log = capture_log;
    }
    void TearDown() override {
        ns_rpc_free();
        ns_rpc_on_log = nullptr;
        for (int fd : fds) close(fd);
        EXPECT_EQ(ns_bnry_stat_active_connections, 0u);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string path() { return dir + "/s"; }
    uint16_t ws_port = 0;
    void listen(bool ws = false) {
        ns_conn_t *l = ws ? ns_rpc_ws_listen(0, 0, server_cb, &server)
                          : ns_rpc_bnry_unix_listen(path().c_str(), server_cb, &server);
        ASSERT_TRUE(l);
        if (ws) ws_port = ns_port(l);
    }
    std::string ws_url() { return "ws://127.0.0.1:" + std::to_string(ws_port) + "/"; }

    // A plain socket peer: raw binary frames on the UNIX socket, or a hand-made WebSocket upgrade
    // and masked text frames, as every client sends them, on the TCP port.
    struct Raw {
        int fd = -1;
        bool ws = false;
        std::string in;

        std::string wrap(const std::string &payload) const {
            if (!ws) return frame(payload);
            uint8_t h[14];
            const uint32_t key = 0x5a3c9e71;
            std::string masked = payload;
            ns_http_ws_mask(masked.data(), masked.size(), key, 0);
            return std::string((char *)h, ns_http_ws_header(h, NS_HTTP_WS_OPCODE_TEXT, payload.size(), 1, key)) +
                   masked;
        }
        void send_msgs(const std::vector<std::string> &payloads) const {
            std::string bytes;
            for (const std::string &p : payloads) bytes += wrap(p);
            ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
        }
        // Takes the complete messages off the front of the input; pings, service commands and
        // WebSocket control frames are skipped.
        void take(std::vector<std::string> &out) {
            for (;;) {
                size_t hlen = 8, n;
                if (!ws) {
                    if (in.size() < 8) return;
                    uint32_t w;
                    memcpy(&w, in.data() + 4, 4);
                    w = ntohl(w);
                    n = (w == 0 || (w & 0x80000000u)) ? 0 : w;
                } else {
                    if (in.size() < 2) return;
                    n = (unsigned char)in[1] & 0x7f;
                    hlen = 2;
                    if (n == 126) {
                        if (in.size() < 4) return;
                        n = ((unsigned char)in[2] << 8) | (unsigned char)in[3];
                        hlen = 4;
                    }
                }
                if (in.size() < hlen + n) return;
                bool data = ws ? ((unsigned char)in[0] & 0x0f) == 1 : n > 0;
                if (data) out.push_back(in.substr(hlen, n));
                in.erase(0, hlen + n);
            }
        }
        // Messages that arrive until `last` does or ms pass. *eof reports the end of the stream.
        std::vector<std::string> msgs(const std::string &last, uint64_t ms = 3000, bool *eof = nullptr) {
            std::vector<std::string> out;
            if (eof) *eof = false;
            pump(
                [&] {
                    char tmp[4096];
                    ssize_t r = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
                    if (r == 0 || (r < 0 && errno == ECONNRESET)) {
                        if (eof) *eof = true;
                        return true;
                    }
                    if (r > 0) in.append(tmp, (size_t)r);
                    take(out);
                    return !out.empty() && out.back() == last;
                },
                ms);
            return out;
        }
    };

    Raw raw_client(bool ws = false, const std::string &headers = "") {
        Raw p;
        p.ws = ws;
        size_t n = server.conns.size();
        p.fd = socket(ws ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
        fds.push_back(p.fd);
        if (ws) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(ws_port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(connect(p.fd, (sockaddr *)&sa, sizeof sa), 0);
            const std::string up = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                   headers + "\r\n";
            EXPECT_EQ(send(p.fd, up.data(), up.size(), MSG_NOSIGNAL), (ssize_t)up.size());
            EXPECT_TRUE(pump([&] {
                char tmp[1024];
                ssize_t r = recv(p.fd, tmp, sizeof tmp, MSG_DONTWAIT);
                if (r > 0) p.in.append(tmp, (size_t)r);
                return p.in.find("\r\n\r\n") != std::string::npos;
            }));
            EXPECT_EQ(p.in.rfind("HTTP/1.1 101", 0), 0u) << p.in;
            p.in.erase(0, p.in.find("\r\n\r\n") + 4);
        } else {
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strcpy(sa.sun_path, path().c_str());
            EXPECT_EQ(connect(p.fd, (sockaddr *)&sa, sizeof sa), 0);
        }
        EXPECT_TRUE(pump([&] { return server.conns.size() > n && (server.conns.back()->flags & NS_RPC_F_CONNECTED); }));
        return p;
    }
};

const std::string kEnd = R"({"jsonrpc":"2.0","id":"end","method":"m"})";
const std::string kEndAnswer = R"({"jsonrpc":"2.0","id":"end","result":true})";

// A batch of n requests to "m" with the ids 0 to n - 1, and their answers.
std::string batch(int n) {
    std::string text = "[";
    for (int i = 0; i < n; i++)
        text += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) + R"(,"method":"m"})";
    return text + "]";
}
std::vector<std::string> batch_answers(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(R"({"jsonrpc":"2.0","id":")" + std::to_string(i) + R"(","result":true})");
    return out;
}

TEST_F(Rpc, MessagesAreAnsweredOnePerRequestWithTheIdWrittenBackAsAString) {
    const std::string long_id(NS_RPC_MAX_ID, 'i');
    const std::string invalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
    struct Case {
        const char *name;
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"numeric id", R"({"jsonrpc":"2.0","id":5,"method":"m"})", {R"({"jsonrpc":"2.0","id":"5","result":true})"}},
        {"id null is a notification", R"({"jsonrpc":"2.0","id":null,"method":"m"})", {}},
        {"batch of two",
         R"([{"jsonrpc":"2.0","id":"a","method":"m"},{"jsonrpc":"2.0","id":"b","method":"m"}])",
         {R"({"jsonrpc":"2.0","id":"a","result":true})", R"({"jsonrpc":"2.0","id":"b","result":true})"}},
        {"batch with a notification and a stray value",
         R"([{"jsonrpc":"2.0","method":"n"},7,{"jsonrpc":"2.0","id":"c","method":"m"}])",
         {invalid, R"({"jsonrpc":"2.0","id":"c","result":true})"}},
        // A batch holds as many requests as a connection's turn; a larger one is refused whole.
        {"batch at the bound", batch(NS_RPC_MAX_BATCH), batch_answers(NS_RPC_MAX_BATCH)},
        {"batch past the bound",
         batch(NS_RPC_MAX_BATCH + 1),
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request",)"
          R"("data":"batch of more than 32 requests"}})"}},
        // The byte past a payload is the next frame's first: it must survive the parse.
        {"message read as one text",
         R"({"jsonrpc":"2.0","id":"t","method":"text"})",
         {R"({"jsonrpc":"2.0","id":"t","result":true})"}},
        {"other version", R"({"jsonrpc":"1.0","id":"d","method":"m"})", {}},
        {"no version", R"({"id":"d","method":"m"})", {}},
        // A value that is no request object is told so, or its sender waits for an answer.
        {"top-level string", R"("x")", {invalid}},
        {"top-level number", "42", {invalid}},
        {"empty batch", "[]", {invalid}},
        {"white space after the value",
         "{\"jsonrpc\":\"2.0\",\"id\":\"w\",\"method\":\"m\"}\r\n",
         {R"({"jsonrpc":"2.0","id":"w","result":true})"}},
        {"answer to nothing pending", R"({"jsonrpc":"2.0","id":"1","result":1})", {}},
        {"escaped quote in id",
         R"({"jsonrpc":"2.0","id":"q\"x\\","method":"m"})",
         {R"({"jsonrpc":"2.0","id":"q\"x\\","result":true})"}},
        {"id of the longest length",
         R"({"jsonrpc":"2.0","id":")" + long_id + R"(","method":"m"})",
         {R"({"jsonrpc":"2.0","id":")" + long_id + R"(","result":true})"}},
        {"id one byte too long", R"({"jsonrpc":"2.0","id":")" + long_id + R"(x","method":"m"})", {invalid}},
        {"object id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})", {invalid}},
        {"array id", R"({"jsonrpc":"2.0","id":[1],"method":"m"})", {invalid}},
        {"unserved request",
         R"({"jsonrpc":"2.0","id":"u","method":"ignore"})",
         {R"({"jsonrpc":"2.0","id":"u","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"ignore"}})"}},
        // A name holding NUL is no name: "n" in front of it is not served; an id holding it
        // comes back whole.
        {"notification holding NUL", R"({"jsonrpc":"2.0","method":"n\u0000"})", {}},
        {"id holding NUL",
         R"({"jsonrpc":"2.0","id":"a\u0000","method":"m"})",
         {R"({"jsonrpc":"2.0","id":"a\u0000","result":true})"}},
        // A repeated member name: which value counts would be a guess.
        {"repeated member",
         R"({"jsonrpc":"2.0","id":"r","method":"ignore","method":"m"})",
         {R"({"jsonrpc":"2.0","id":"r","error":{"code":-32600,"message":"Invalid Request"}})"}},
        {"repeated id", R"({"jsonrpc":"2.0","id":"a","id":"b","method":"m"})", {invalid}},
        {"repeated params member",
         R"({"jsonrpc":"2.0","id":"p","method":"m","params":{"v":1,"w":{"v":2},"v":3}})",
         {R"({"jsonrpc":"2.0","id":"p","error":{"code":2456,"message":"NS_RPC_ERROR_PARAMS"}})"}},
        {"repeated member of a notification", R"({"jsonrpc":"2.0","method":"n","params":{"v":1,"v":2}})", {}},
    };
    for (bool ws : {false, true}) {
        SCOPED_TRACE(ws ? "WebSocket" : "binary frames");
        listen(ws);
        Raw peer = raw_client(ws);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Each case ends with a request of its own, so a missing answer shows as nothing before it.
            peer.send_msgs({c.in, kEnd});
            std::vector<std::string> want = c.out;
            want.push_back(kEndAnswer);
            EXPECT_EQ(peer.msgs(kEndAnswer), want);
            for (std::string a : c.out) {
                json_tok_t *t = json_read(a.data(), (int)a.size());
                EXPECT_NE(t, nullptr) << a;
                json_free(t);
            }
        }
        EXPECT_EQ(server.conns.back()->queue_len, 0u);
    }
    EXPECT_EQ(server.count("notify m") + server.count("notify n"), 4);
}

// The client learns why its connection ends: the parse error, then the close, and nothing sent
// after the bad text is served. A request followed by more than white space is not one JSON
// text, and a lenient form a reader could guess at is no request either: neither is carried out.
TEST_F(Rpc, TextThatIsNotJsonIsAnsweredWithTheParseErrorThenClosed) {
    const std::string parse_error =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":2453,"message":"NS_RPC_ERROR_PARSER"}})";
    const std::string too_deep = std::string(600, '[') + std::string(600, ']');
    const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"m"})";
    const std::string texts[] = {
        "{not json}",
        "{\"jsonrpc\":\"2.0\"",
        "[1,",
        " {}",
        too_deep,
        // Trailing text, the first byte after the value included.
        req + "x",
        req + "}",
        req + "]",
        req + " {\"x\"",
        req + ",",
        req + "\n0",
        // Lenient forms.
        R"({jsonrpc:"2.0",id:1,method:"m"})",
        R"({"jsonrpc":"2.0","id":1,"method":"m",})",
        R"({"jsonrpc":"2.0","id":tru,"method":"m"})",
        R"({"jsonrpc":"2.0","id":01,"method":"m"})",
        R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"var":1x}})",  // once read as index 1
        // A lone surrogate stands for no character: the id could not be answered as sent.
        R"({"jsonrpc":"2.0","id":"\ud800","method":"m"})",
        R"({"jsonrpc":"2.0","id":1,"method":"m\udc00"})",
    };
    for (bool ws : {false, true}) {
        listen(ws);
        for (const std::string &text : texts) {
            SCOPED_TRACE(std::string(ws ? "WebSocket: " : "binary frames: ") + text.substr(0, 48));
            int served = server.count("request m");
            Raw peer = raw_client(ws);
            peer.send_msgs({text, kEnd});
            bool eof = false;
            EXPECT_EQ(peer.msgs(kEndAnswer, 3000, &eof), std::vector<std::string>{parse_error});
            EXPECT_TRUE(eof);
            EXPECT_EQ(server.count("request m"), served);
        }
    }
}

TEST_F(Rpc, DuplicatePendingIdIsRefusedAndTheFirstRequestLivesOn) {
    listen();
    Raw peer = raw_client();
    peer.send_msgs({R"({"jsonrpc":"2.0","id":"1","method":"hold","params":{"v":[1,2]}})",
                    R"({"jsonrpc":"2.0","id":"1","method":"m"})", kEnd});
    EXPECT_EQ(peer.msgs(kEndAnswer),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"1","error":{"code":2454,"message":"NS_RPC_ERROR_REQUEST"}})", kEndAnswer}));
    EXPECT_EQ(server.count("request m"), 1);  // the end marker only

    // The held request kept a private copy: later messages overwrote the shared parse.
    ASSERT_EQ(server.held.size(), 1u);
    ns_rpc_request_t *req = server.held[0];
    EXPECT_TRUE(req->flags & NS_RPC_REQ_OWNS);
    ns_conn_t *nc = ns_rpc_get_nc(server.conns.back());
    EXPECT_TRUE(nc->flags & NS_F_HOLD);
    char *params = json_stringify(req->params, nullptr);
    ns_rpc_response_raw_result(req, params, 0);
    free(params);
    EXPECT_EQ(peer.msgs("x", 300), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"1","result":{"v":[1,2]}})"});
    EXPECT_FALSE(nc->flags & NS_F_HOLD);
    EXPECT_EQ(server.conns.back()->queue_len, 0u);
}

// What a request's callback got, tagged by its user data.
std::vector<std::string> g_tagged;
void tagged_cb(ns_rpc_request_t *, ns_rpc_response_t *resp, void *tag) {
    g_tagged.push_back(std::string((const char *)tag) + " " + json_toktostr(resp->result));
}

TEST_F(Rpc, AnswersFindTheirRequestsInAnyOrderApartFromIncomingIds) {
    listen();
    Raw peer = raw_client();
    peer.send_msgs({R"({"jsonrpc":"2.0","id":"1","method":"hold"})"});
    ASSERT_TRUE(pump([&] { return server.held.size() == 1; }));
    ns_rpc_t *conn = server.conns.back();
    for (int i = 0; i < 3; i++) ns_rpc_request(conn, "ask", nullptr, 0, answer_cb, nullptr);  // ids 1, 2, 3
    // A caller's own texts may repeat an id: the newest request takes the first answer.
    const std::string dup = R"({"jsonrpc":"2.0","id":"d","method":"ask"})";
    ns_rpc_send_request(conn, dup.c_str(), 0, tagged_cb, (void *)"older");
    ns_rpc_send_request(conn, dup.c_str(), 0, tagged_cb, (void *)"newer");
    EXPECT_EQ(peer.msgs(dup).size(), 5u);
    peer.send_msgs({R"({"jsonrpc":"2.0","id":"3","result":30})", R"({"jsonrpc":"2.0","id":"9","result":90})",
                    R"({"jsonrpc":"2.0","id":"1","method":"m"})", R"({"jsonrpc":"2.0","id":"1","result":10})",
                    R"({"jsonrpc":"2.0","id":"d","result":1})", R"({"jsonrpc":"2.0","id":"2","result":20})",
                    R"({"jsonrpc":"2.0","id":"d","result":2})", kEnd});
    EXPECT_EQ(peer.msgs(kEndAnswer),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"1","error":{"code":2454,"message":"NS_RPC_ERROR_REQUEST"}})", kEndAnswer}));
    EXPECT_EQ(g_answers, (std::vector<std::string>{"3 30", "1 10", "2 20"}));  // the unknown 9 went nowhere
    EXPECT_EQ(g_tagged, (std::vector<std::string>{"newer 1", "older 2"}));
    // The incoming "1" outlived the outgoing request of the same id.
    ns_rpc_response_raw_result(server.held[0], "true", 0);
    EXPECT_EQ(peer.msgs("x", 300), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"1","result":true})"});
    EXPECT_EQ(conn->queue_len, 0u);
}

// Answers every held request from inside a failing request's callback, as a relay does.
Side *g_held_by;
void answer_held(ns_rpc_request_t *req, ns_rpc_response_t *resp, void *) {
    answer_cb(req, resp, nullptr);
    for (ns_rpc_request_t *r : g_held_by->held) ns_rpc_response_raw_result(r, "false", 0);
    g_held_by->held.clear();
}

TEST_F(Rpc, AClearedQueueLeavesNothingBehindForTheIdsThatFollow) {
    listen();
    Raw peer = raw_client();
    ns_rpc_t *conn = server.conns.back();
    ns_rpc_request(conn, "ask", nullptr, 0, answer_cb, nullptr);
    peer.send_msgs({R"({"jsonrpc":"2.0","id":"1","method":"hold"})", R"({"jsonrpc":"2.0","id":"2","method":"hold"})"});
    ASSERT_TRUE(pump([&] { return server.held.size() == 2; }));
    uint64_t seq = server.held[1]->seq;
    EXPECT_EQ(ns_rpc_get_request(conn->number, seq), server.held[1]);
    // The newest request's callback frees the held ones, which sit between it and the oldest.
    g_held_by = &server;
    ns_rpc_request(conn, "ask", nullptr, 0, answer_held, nullptr);
    ns_rpc_swap_server_to_client(conn);
    EXPECT_EQ(g_answers, (std::vector<std::string>{"2 2450", "1 2450"}));
    EXPECT_EQ(conn->queue_len, 0u);
    EXPECT_EQ(ns_rpc_get_request(conn->number, seq), nullptr);
    // The ids are free again: a request with one is taken, a late answer to another is ignored.
    peer.send_msgs(
        {R"({"jsonrpc":"2.0","id":"2","result":20})", R"({"jsonrpc":"2.0","id":"1","method":"hold"})", kEnd});
    std::vector<std::string> got = peer.msgs(kEndAnswer);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &m) { return m.find("2454") != m.npos; }), 0);
    EXPECT_EQ(got.back(), kEndAnswer);
    EXPECT_EQ(g_answers.size(), 2u);
    ASSERT_EQ(server.held.size(), 1u);
    EXPECT_EQ(ns_rpc_get_request(conn->number, server.held[0]->seq), server.held[0]);
}

TEST_F(Rpc, AHeldRequestKeepsItsConnectionUntilAnsweredAfterThePeerLeft) {
    listen();
    Raw peer = raw_client();
    peer.send_msgs({R"({"jsonrpc":"2.0","id":"7","method":"hold"})"});
    ASSERT_TRUE(pump([&] { return server.held.size() == 1; }));
    uint32_t number = server.conns.back()->number;
    uint64_t seq = server.held[0]->seq;
    close(peer.fd);
    fds.clear();
    ASSERT_TRUE(pump([&] { return server.count("disconnected") == 1; }));
    for (int i = 0; i < 10; i++) ns_poll();
    EXPECT_EQ(server.count("deleted"), 0);                       // held, so the record is still there
    ASSERT_EQ(ns_rpc_get_request(number, seq), server.held[0]);  // found by number though closed
    ns_rpc_response_raw_result(server.held[0], "1", 0);
    EXPECT_TRUE(pump([&] { return server.count("deleted") == 1; }));
    EXPECT_EQ(ns_rpc_get_request(number, seq), nullptr);
    EXPECT_TRUE(logged("<- response 7 | hold | result: "));
}

// Requests kept for answers from elsewhere grow no output: the copies count on the peer's
// connection, so a peer that pipelines them is read only as fast as they are answered, and every
// one is still served.
TEST_F(Rpc, PipelinedRequestsAwaitingAnswersAreReadOnlyAsTheyAreAnswered) {
    ns_param_max_output = 64 << 10;
    const int total = 3000;
    listen();
    Raw peer = raw_client();
    int small = 65536;  // the kernel keeps little of the pipelined requests, whatever the host's settings
    setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string bytes;
    for (int i = 0; i < total; i++)
        bytes += frame(R"({"jsonrpc":"2.0","id":")" + std::to_string(i) + R"(","method":"hold","params":[1,2,3]})");
    size_t sent = 0, most = 0;
    int answered = 0;
    char sink[65536];
    pump(
        [&] {
            ssize_t n = send(peer.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += n;
            while (recv(peer.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
            most = std::max(most, server.held.size());
            // The owner answers a few at a time, long after they came.
            if (server.held.size() >= 20 || sent == bytes.size())
                for (int k = 0; k < 10 && !server.held.empty(); k++, answered++) {
                    ns_rpc_response_raw_result(server.held.front(), "1", 0);
                    server.held.erase(server.held.begin());
                }
            return answered == total;
        },
        10000);
    EXPECT_EQ(answered, total);
    EXPECT_LT(most, size_t(total / 4)) << "requests were read while their copies piled up";
    EXPECT_EQ(ns_rpc_get_nc(server.conns[0])->upper_held, 0u);
}

// Plain HTTP handler standing for a program's own web pages.
int g_http_requests;
int http_cb(ns_http_conn_t *, int ev, void *data, void *) {
    if (ev == NS_HTTP_EV_REQUEST) {
        g_http_requests++;
        ns_http_respond_content((ns_http_request_t *)data, "page", 4, "text/plain", nullptr);
    }
    return 0;
}

TEST_F(Rpc, AWebSocketListenerSharesThePortOfAnHttpListener) {
    g_http_requests = 0;
    ns_conn_t *http = ns_http_listen(0, 0, http_cb, nullptr);
    ws_port = ns_port(http);
    EXPECT_EQ(ns_rpc_ws_listen(ws_port, 0, server_cb, &server), http);

    // A page request still reaches the HTTP handler.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    fds.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ws_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
    const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), (ssize_t)get.size());
    std::string page;
    EXPECT_TRUE(pump([&] {
        char tmp[1024];
        ssize_t r = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (r > 0) page.append(tmp, (size_t)r);
        return page.find("page") != std::string::npos;
    }));
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_EQ(g_http_requests, 1);
    EXPECT_TRUE(server.conns.empty());

    // An upgrade becomes a JSON-RPC connection whose upgrade headers can be read.
    Raw peer = raw_client(true);
    ns_rpc_t *rpc = server.conns.back();
    EXPECT_EQ(rpc->flags & (NS_RPC_F_SERVER | NS_RPC_F_WS | NS_RPC_F_TCP),
              NS_RPC_F_SERVER | NS_RPC_F_WS | NS_RPC_F_TCP);
    EXPECT_STREQ(ns_rpc_get_header(rpc, "Sec-WebSocket-Version"), "13");
    peer.send_msgs({kEnd});
    EXPECT_EQ(peer.msgs(kEndAnswer), std::vector<std::string>{kEndAnswer});
    EXPECT_EQ(g_http_requests, 1);
}

// A silent subscriber waits for events and is kept past the inactivity time-out, unless it
// announced a heartbeat: then its silence means it is gone, as without a subscription.
TEST_F(Rpc, AWebSocketSubscriberIsKeptWhileSilentUnlessItsHeartbeatStops) {
    ns_rpc_api_subscription("quiet", nullptr, nullptr, nullptr);
    ns_param_timeout = 200;
    listen(true);
    for (bool beat : {false, true}) {
        Raw p = raw_client(true, beat ? "X-WebSocket-Heartbeat: 500\r\n" : "");
        p.send_msgs({R"({"jsonrpc":"2.0","id":"s","method":"subscribe","params":{"event":"quiet"}})"});
        bool eof = false;
        p.msgs("none", 2500, &eof);
        EXPECT_EQ(eof, beat) << "heartbeat announced: " << beat;
    }
}

// Client connections over either transport (true: WebSocket).
struct RpcClient : Rpc, ::testing::WithParamInterface<bool> {
    ns_rpc_t *connect_client(uint16_t timeout, ns_rpc_callback_t cb, void *ud) {
        return GetParam() ? ns_rpc_ws_connect(ws_url().c_str(), 0, timeout, cb, ud)
                          : ns_rpc_bnry_unix_connect(path().c_str(), timeout, cb, ud);
    }
};
INSTANTIATE_TEST_SUITE_P(Transports, RpcClient, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WebSocket" : "BinaryFrames"; });

TEST_P(RpcClient, RequestsFailWithDisconnectedOrTimeoutAndLateAnswersAreIgnored) {
    listen(GetParam());
    // A WebSocket's heartbeat is kept at 500 ms or more, so its client needs a longer time-out.
    const uint16_t t = GetParam() ? 1200 : 300;
    // Made before the connection is up: failed by the tick, never sent.
    ns_rpc_t *c = connect_client(t, server_cb, &client);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->flags & NS_RPC_F_CLIENT);
    ASSERT_FALSE(c->flags & NS_RPC_F_CONNECTED);
    ns_rpc_request(c, "m", nullptr, 0, answer_cb, nullptr);
    ASSERT_TRUE(pump([&] { return (c->flags & NS_RPC_F_CONNECTED) && !g_answers.empty(); }));
    EXPECT_EQ(g_answers, std::vector<std::string>{"1 2450"});
    EXPECT_EQ(server.count("request m"), 0);

    // Sent and held by the server: 2451 once the time-out passes, not before.
    g_answers.clear();
    uint64_t t0 = ns_clock();
    ns_rpc_request(c, "hold", "[1]", 0, answer_cb, nullptr);
    std::string id = std::to_string(c->rid);
    ASSERT_TRUE(pump([&] { return !g_answers.empty(); }, 5000));
    EXPECT_GE(ns_clock() - t0, t);
    EXPECT_EQ(g_answers, std::vector<std::string>{id + " 2451"});
    EXPECT_EQ(c->queue_len, 0u);
    ASSERT_EQ(server.held.size(), 1u);
    ns_rpc_response_raw_result(server.held[0], "true", 0);
    for (int i = 0; i < 10; i++) ns_poll();
    EXPECT_EQ(g_answers.size(), 1u);

    // An answered request reaches its callback with the result.
    ns_rpc_request(c, "m", nullptr, 0, answer_cb, nullptr);
    ASSERT_TRUE(pump([&] { return g_answers.size() == 2; }));
    EXPECT_EQ(g_answers[1], std::to_string(c->rid) + " true");
}

// Orders the client's events and answers on one line.
std::vector<std::string> *g_order;
int order_cb(ns_rpc_t *, int ev, void *, void *) {
    if (ev == NS_RPC_EV_DISCONNECTED) g_order->push_back("disconnected");
    return 0;
}
void order_answer(ns_rpc_request_t *req, ns_rpc_response_t *resp, void *) {
    g_order->push_back(std::string(req->id) + " " + json_param_str(resp->error, "code"));
}

TEST_P(RpcClient, ALostConnectionFailsOutgoingRequestsNewestFirstAfterTheEvent) {
    listen(GetParam());
    std::vector<std::string> order;
    g_order = &order;
    ns_rpc_t *c = connect_client(5000, order_cb, nullptr);
    ASSERT_TRUE(pump([&] { return (c->flags & NS_RPC_F_CONNECTED) && server.conns.size() == 1; }));
    for (int i = 0; i < 3; i++) ns_rpc_request(c, "hold", nullptr, 0, order_answer, nullptr);
    ASSERT_TRUE(pump([&] { return server.held.size() == 3; }));
    ns_rpc_close(server.conns[0]);
    ASSERT_TRUE(pump([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<std::string>{"disconnected", "3 2450", "2 2450", "1 2450"}));
    EXPECT_EQ(c->queue_len, 0u);
    // The server's connection stays held until its handlers answer; the answers go nowhere.
    for (ns_rpc_request_t *r : server.held) ns_rpc_response_raw_result(r, "true", 0);
    EXPECT_TRUE(pump([&] { return server.count("deleted") == 1; }));
}

// Retries at once on every failure, as a client that resends on error would.
int g_retries;
void retry_answer(ns_rpc_request_t *req, ns_rpc_response_t *resp, void *) {
    g_answers.push_back(json_param_str(resp->error, "code"));
    if (g_retries-- > 0) ns_rpc_request(req->rpc, "m", nullptr, 0, retry_answer, nullptr);
}

TEST_F(Rpc, FailuresReachCallbacksThatResendWithoutLooping) {
    // Nothing listens: every request fails with 2450, and one resent from its callback waits
    // for the next tick instead of failing in a loop within this one.
    ns_rpc_t *c = ns_rpc_bnry_unix_connect(path().c_str(), 5000, nullptr, nullptr);
    g_retries = 1000;
    ns_rpc_request(c, "m", nullptr, 0, retry_answer, nullptr);
    for (int i = 0; i < 20; i++) {
        size_t before = g_answers.size();
        ns_poll();
        ASSERT_LE(g_answers.size(), before + 1);
    }
    EXPECT_GE(g_answers.size(), 1u);
    EXPECT_EQ(c->queue_len, 1u);
    // Free fails what is queued, then what the callbacks queued meanwhile, and refuses more.
    size_t before = g_answers.size();
    ns_rpc_free();
    EXPECT_GE(g_answers.size(), before + 2);
    EXPECT_TRUE(std::all_of(g_answers.begin(), g_answers.end(), [](const std::string &a) { return a == "2450"; }));
}

TEST_F(Rpc, RequestsToAClientAreAnsweredAsUnserved) {
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    fds.push_back(l);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path().c_str());
    ASSERT_EQ(bind(l, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    ns_rpc_t *c = ns_rpc_bnry_unix_connect(path().c_str(), 5000, server_cb, &client);
    int fd = -1;
    ASSERT_TRUE(pump([&] { return (fd = accept(l, nullptr, nullptr)) >= 0; }));
    fds.push_back(fd);
    ASSERT_TRUE(pump([&] { return (c->flags & NS_RPC_F_CONNECTED) != 0; }));
    // A client keeps nothing queued for a peer's request, whatever its owner did with it.
    Raw peer;
    peer.fd = fd;
    peer.send_msgs({R"({"jsonrpc":"2.0","id":"9","method":"ignore"})"});
    EXPECT_EQ(
        peer.msgs("x", 500),
        std::vector<std::string>{
            R"({"jsonrpc":"2.0","id":"9","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"ignore"}})"});
    EXPECT_EQ(c->queue_len, 0u);
    EXPECT_FALSE(ns_rpc_get_nc(c)->flags & NS_F_HOLD);
}

TEST_F(Rpc, LogLinesCarryTheKindAndNoControlBytes) {
    listen();
    Raw peer = raw_client();
    uint32_t id = server.conns.back()->number;
    peer.send_msgs({"{\"jsonrpc\":\"2.0\",\"id\":\"a\\nb\",\"method\":\"x\\ty\"}",
                    R"({"jsonrpc":"2.0","method":"n","params":[]})"});
    ASSERT_TRUE(pump([&] { return server.count("notify n") == 1; }));
    char prefix[32];
    snprintf(prefix, sizeof prefix, "[%09u] UNIX | ", id);
    const std::string p = prefix;
    for (const std::string &line :
         {p + "-> request  a?b | x?y | 45B", p + "add request a?b to queue", p + "<- response a?b | x?y | result: 43B",
          p + "del request a?b from queue", p + "-> notification\t| n | 42B"})
        EXPECT_TRUE(std::find(g_log.begin(), g_log.end(), line) != g_log.end()) << line << "\n"
                                                                                << ::testing::PrintToString(g_log);
    for (const std::string &line : g_log)
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char ch) { return ch == '\n'; })) << line;
}

// Outgoing texts parsed on demand: which token each record gets, that a second call reuses the
// first parse, and that a text that does not parse is not retried and leaves nothing behind.
TEST(RpcParseOutgoing, FindsParamsResultAndErrorOnce) {
    struct Case {
        char kind;  // 'q' request, 'r' answer, 'n' notification
        const char *text;
        const char *first;   // params of a request or notification, result of an answer; "" = none
        const char *second;  // error of an answer; "" = none
    } cases[] = {
        {'q', R"({"jsonrpc":"2.0","id":"1","method":"m","params":{"a":[1,2]}})", R"({"a":[1,2]})", ""},
        {'q', R"({"jsonrpc":"2.0","id":"1","method":"m","params":null})", "", ""},
        {'q', R"({"jsonrpc":"2.0","id":"1","method":"m"})", "", ""},
        {'r', R"({"jsonrpc":"2.0","id":"1","result":{"error":1}})", R"({"error":1})", ""},
        {'r', R"({"jsonrpc":"2.0","id":"1","error":{"code":5,"message":"x"}})", "", R"({"code":5,"message":"x"})"},
        {'r', R"({"jsonrpc":"2.0","id":"1","result":false,"error":null})", "false", ""},
        {'n', R"({"jsonrpc":"2.0","method":"subscription","params":{"event":"e"}})", R"({"event":"e"})", ""},
        {'n', R"({"jsonrpc":"2.0","method":"n"})", "", ""},
        {'q', R"({"jsonrpc":"2.0","id":"1","method":"m","params":{)", "", ""},
        {'r', R"({"jsonrpc":"2.0","id":"1","result":)", "", ""},
        {'n', "", "", ""},
    };
    auto text_of = [](const json_tok_t *t) {
        char *compact = json_stringify(t, nullptr);
        std::string out = compact ? compact : "";
        free(compact);
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;  // not NUL-terminated as far as the parse knows: the length counts
        text += "garbage";
        uint32_t len = (uint32_t)strlen(c.text);
        ns_rpc_request_t req{};
        ns_rpc_response_t resp{};
        ns_rpc_notify_t n{};
        json_tok_t *root = nullptr, *again = nullptr, *first = nullptr, *second = nullptr;
        uint8_t flags = 0;
        if (c.kind == 'q') {
            req.text = text.data();
            req.len = len;
            req.flags = NS_RPC_REQ_OUT | NS_RPC_REQ_OWNS;
            root = ns_rpc_parse_outgoing_request(&req);
            again = ns_rpc_parse_outgoing_request(&req);
            first = req.params;
            flags = req.flags;
        } else if (c.kind == 'r') {
            resp.text = text.data();
            resp.len = len;
            resp.flags = NS_RPC_MSG_OUT | NS_RPC_MSG_ANSWER;
            root = ns_rpc_parse_outgoing_response(&resp);
            again = ns_rpc_parse_outgoing_response(&resp);
            first = resp.result;
            second = resp.error;
            flags = resp.flags;
        } else {
            n.text = text.data();
            n.len = len;
            n.flags = NS_RPC_MSG_OUT;
            root = ns_rpc_parse_outgoing_notify(&n);
            again = ns_rpc_parse_outgoing_notify(&n);
            first = n.params;
            flags = n.flags;
        }
        EXPECT_EQ(root, again);
        EXPECT_EQ(flags & (NS_RPC_MSG_PARSED | NS_RPC_MSG_OWNS), NS_RPC_MSG_PARSED | NS_RPC_MSG_OWNS);
        EXPECT_EQ(text_of(first), c.first);
        EXPECT_EQ(text_of(second), c.second);
        // The parse is a private copy: the caller's text is left as it was.
        EXPECT_EQ(text, std::string(c.text) + "garbage");
        json_free(root);
    }
}

TEST(RpcParseOutgoing, ParsedRecordsAndNoneAreLeftAlone) {
    char text[] = R"({"jsonrpc":"2.0","id":"1","method":"m","params":[1]})";
    json_tok_t *shared = json_read(text, (int)strlen(text));
    ASSERT_TRUE(shared);
    // An incoming request points into the shared parse: asking again must not replace or own it.
    ns_rpc_request_t in{};
    in.text = text;
    in.len = (uint32_t)strlen(text);
    in.json = shared;
    in.flags = NS_RPC_REQ_IN | NS_RPC_REQ_PARSED;
    EXPECT_EQ(ns_rpc_parse_outgoing_request(&in), shared);
    EXPECT_EQ(in.params, nullptr);
    EXPECT_FALSE(in.flags & NS_RPC_REQ_OWNS);
    EXPECT_EQ(ns_rpc_parse_outgoing_request(nullptr), nullptr);
    EXPECT_EQ(ns_rpc_parse_outgoing_response(nullptr), nullptr);
    EXPECT_EQ(ns_rpc_parse_outgoing_notify(nullptr), nullptr);
    json_free(shared);
}

}  // namespace
