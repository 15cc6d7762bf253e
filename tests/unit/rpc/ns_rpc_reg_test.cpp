// Served methods and subscriptions as a peer sees them on the wire (raw binary frames on a UNIX
// socket), and remote subscriptions of an in-process client connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/err.h"
#include "net/ns_bnry.h"
#include "ns_test_util.h"
#include "rpc/ns_rpc.h"

namespace {

std::vector<std::string> g_log, g_api;
void capture_log(const char *line) { g_log.push_back(line); }
void capture_api(ns_rpc_t *, const char *line) { g_api.push_back(line); }
int count_log(const std::string &text) {
    return (int)std::count_if(g_log.begin(), g_log.end(), [&](const std::string &l) { return l.find(text) != l.npos; });
}

// An API line is "[<connection id>] " and the text.
bool api_line(const std::string &text) {
    return std::any_of(g_api.begin(), g_api.end(),
                       [&](const std::string &l) { return l.size() > 12 && l.substr(12) == text; });
}

std::vector<ns_rpc_request_t *> g_held;
std::vector<std::string> g_subscribed;  // "<name> <options or ->"

void answer_now(ns_rpc_request_t *req) {
    const char *m = req->method;
    if (!strcmp(m, "int")) ns_rpc_response_int(req, -42);
    if (!strcmp(m, "dbl")) ns_rpc_response_dbl(req, 0.5);
    if (!strcmp(m, "str")) ns_rpc_response_str(req, "a\"b", 0);
    if (!strcmp(m, "b64")) ns_rpc_response_base64(req, "hi", 2);
    if (!strcmp(m, "null")) ns_rpc_response_null(req);
    if (!strcmp(m, "bool")) ns_rpc_response_bool(req, 7);
    if (!strcmp(m, "rawerr")) ns_rpc_response_raw_error(req, "{\"code\":1}", 0);
    if (!strcmp(m, "ok")) ns_rpc_response(req, 0);
    if (!strcmp(m, "fail")) ns_rpc_response(req, NS_RPC_ERROR_PARAMS);
}
void hold(ns_rpc_request_t *req) { g_held.push_back(req); }

// Sends a first data message from inside the handler: it must follow the subscribe answer.
void on_subscribe(ns_rpc_subscription_t *s) {
    g_subscribed.push_back(std::string(s->name) + " " + (s->options ? json_toktostr(s->options) : "-"));
    ns_rpc_subscription_data(s, nullptr, "{\"first\":1}", 0);
}
// "drop" options are cleared on unsubscribe, which closes the subscription; any other options
// (a JSON null included) keep it.
void on_unsubscribe(ns_rpc_subscription_t *s) {
    const char *text = s->options ? json_toktostr(s->options) : nullptr;
    if (text && strcmp(text, "drop") == 0) s->options = nullptr;
}

struct RpcReg : ::testing::Test {
    std::string dir;
    std::vector<int> fds;
    std::string in;

    void SetUp() override {
        ns_param_poll_interval = 5;
        ns_rpc_init();
        char tmpl[] = "/tmp/ns_rpc_reg_XXXXXX";
        dir = mkdtemp(tmpl);
        g_log.clear();
        g_api.clear();
        g_held.clear();
        g_subscribed.clear();
        ns_rpc_on_log = capture_log;
        ns_rpc_api_request("int", answer_now, nullptr, "name,value", nullptr);
        for (const char *m : {"dbl", "str", "b64", "null", "bool", "rawerr", "ok", "fail"})
            ns_rpc_api_request(m, answer_now, nullptr, nullptr, nullptr);
        ns_rpc_api_request("later", hold, nullptr, "x", "result");
        ASSERT_TRUE(ns_rpc_bnry_unix_listen(path().c_str(), nullptr, nullptr));
    }
    void TearDown() override {
        ns_rpc_free();
        ns_rpc_on_log = nullptr;
        ns_rpc_on_log_api = nullptr;
        for (int fd : fds) close(fd);
        EXPECT_EQ(ns_rpc_stat_subscriptions_count, 0u);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string path() { return dir + "/s"; }
    void events() { ns_rpc_api_subscription("update", on_subscribe, on_unsubscribe, "first"); }

    // A UNIX stream socket connected to `where` (the registry's server by default), or
    // listening there.
    int unix_socket(std::string where = "", bool listening = false) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        fds.push_back(fd);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, (where.empty() ? path() : where).c_str());
        if (listening) EXPECT_TRUE(bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && ::listen(fd, 1) == 0);
        else
            EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
        return fd;
    }
    int peer() { return unix_socket(); }
    void send_msg(int fd, const std::string &payload) { send_msgs(fd, {payload}); }
    // The frames in one write, so the daemon reads them together.
    void send_msgs(int fd, const std::vector<std::string> &payloads) {
        std::string bytes;
        for (const std::string &p : payloads) {
            uint32_t w = htonl((uint32_t)p.size());
            bytes += "BNRY" + std::string((const char *)&w, 4) + p;
        }
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }
    // Messages received until n have arrived or the wait runs out.
    std::vector<std::string> recv_msgs(int fd, size_t n, uint64_t ms = 3000) {
        std::vector<std::string> out;
        pump(
            [&] {
                char tmp[4096];
                ssize_t r = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
                if (r > 0) in.append(tmp, (size_t)r);
                while (in.size() >= 8) {
                    uint32_t w;
                    memcpy(&w, in.data() + 4, 4);
                    w = ntohl(w);
                    size_t len = (w == 0 || (w & 0x80000000u)) ? 0 : w;
                    if (in.size() < 8 + len) break;
                    if (len) out.push_back(in.substr(8, len));
                    in.erase(0, 8 + len);
                }
                return out.size() >= n;
            },
            ms);
        return out;
    }
    std::string call(int fd, const std::string &msg) {
        send_msg(fd, msg);
        auto got = recv_msgs(fd, 1);
        return got.empty() ? "" : got[0];
    }
};

std::string req(const std::string &id, const std::string &method, const std::string &params = "") {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"method\":\"" + method + "\"" +
           (params.empty() ? "" : ",\"params\":" + params) + "}";
}

TEST_F(RpcReg, ApiListsMethodsAndEventsInRegistrationOrder) {
    int fd = peer();
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{\"request_methods\":{\"api\":[],"
                             "\"int\":[\"name\",\"value\"],\"dbl\":[],\"str\":[],\"b64\":[],\"null\":[],\"bool\":[],"
                             "\"rawerr\":[],\"ok\":[],\"fail\":[],\"later\":[\"x\"]";
    EXPECT_EQ(call(fd, req("1", "api")), head + "}}}");
    events();
    EXPECT_EQ(call(fd, req("1", "api")), head + ",\"subscribe\":[\"event\",\"id\",\"options\"],"
                                                "\"unsubscribe\":[\"event\",\"id\",\"options\"]},"
                                                "\"subscription_events\":[\"update\"]}}");
}

TEST_F(RpcReg, AnswerWritersAndUnknownMethod) {
    struct Case {
        const char *method, *answer;
    } cases[] = {
        {"int", "\"result\":-42}"},
        {"dbl", "\"result\":0.5}"},
        {"str", "\"result\":\"a\\\"b\"}"},
        {"b64", "\"result\":\"aGk=\"}"},
        {"null", "\"result\":null}"},
        {"bool", "\"result\":true}"},
        {"rawerr", "\"error\":{\"code\":1}}"},
        {"ok", "\"result\":true}"},
        {"fail", "\"error\":{\"code\":2456,\"message\":\"NS_RPC_ERROR_PARAMS\"}}"},
        {"nope", "\"error\":{\"code\":2455,\"message\":\"NS_RPC_ERROR_METHOD\",\"data\":\"nope\"}}"},
    };
    int fd = peer();
    for (const Case &c : cases)
        EXPECT_EQ(call(fd, req("7", c.method)), std::string("{\"jsonrpc\":\"2.0\",\"id\":\"7\",") + c.answer)
            << c.method;
}

TEST_F(RpcReg, DeferredAnswerKeepsItsRequestAndLogsApiLines) {
    ns_rpc_on_log_api = capture_api;
    int fd = peer();
    send_msg(fd, req("a", "later", "{\"x\":[1,2],\"y\":0}"));
    ASSERT_TRUE(pump([] { return !g_held.empty(); }));
    // Another message overwrites the shared parse; the held request has its own copy.
    EXPECT_EQ(call(fd, req("b", "int")), "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"result\":-42}");
    ns_rpc_request_t *r = g_held[0];
    ASSERT_TRUE(r->params);
    ns_rpc_response_raw_result(r, json_toktostr(json_param_tok(r->params, "x")), 0);
    EXPECT_EQ(recv_msgs(fd, 1), std::vector<std::string>{"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":[1,2]}"});
    EXPECT_TRUE(api_line("RQST | -> LATER:a, x: [2]"));
    EXPECT_TRUE(api_line("RESP | <- LATER:a, result: [2]"));
    EXPECT_TRUE(api_line("RQST | -> INT:b"));
}

std::string answer(const std::string &id, const std::string &events) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":{\"events\":[" + events + "]}}";
}
std::string note(const std::string &id_member, const std::string &rest) {
    return "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":\"update\"" + id_member + rest +
           "}}";
}
const std::string kFirst = ",\"data\":{\"first\":1}";
const std::string kNoEvent = "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"error\":{\"code\":2452,"
                             "\"message\":\"NS_RPC_ERROR_SUBCRIPTION_EVENT\"}}";
const std::string kNotObject = "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"error\":{\"code\":2456,"
                               "\"message\":\"NS_RPC_ERROR_PARAMS\",\"data\":\"params must be an object\"}}";

TEST_F(RpcReg, SubscribeAnswersBeforeTheFirstNotificationAndReusesRecords) {
    events();
    ns_rpc_api_subscription("alarm", nullptr, nullptr, nullptr);
    int fd = peer();
    struct Case {
        const char *params;
        std::vector<std::string> wire;
    } cases[] = {
        {"{\"event\":[\"update\",null,\"nope\"],\"id\":\"A\"}",
         {answer("s", "\"update\""), note(",\"id\":\"A\"", kFirst)}},
        {"{\"event\":\"nope\"}", {kNoEvent}},
        {"{\"event\":[]}", {kNoEvent}},
        // Params of another kind name no event: refused, where they subscribed to every event.
        {"5", {kNotObject}},
        {"\"update\"", {kNotObject}},
        {"[]", {kNotObject}},
        {"true", {kNotObject}},
        // Same event and id: the record is reused and the handler sees the new options.
        {"{\"event\":\"update\",\"id\":\"A\",\"options\":{\"o\":1}}",
         {answer("s", "\"update\""), note(",\"id\":\"A\"", kFirst)}},
        // An event named again is listed again but subscribed once: one handler run, one message.
        {"{\"event\":[\"update\",\"update\",\"update\"],\"id\":\"A\"}",
         {answer("s", "\"update\",\"update\",\"update\""), note(",\"id\":\"A\"", kFirst)}},
        {"{\"event\":\"update\",\"id\":\"B\"}", {answer("s", "\"update\""), note(",\"id\":\"B\"", kFirst)}},
        // No event: every served one, in registration order.
        {"{}", {answer("s", "\"update\",\"alarm\""), note("", kFirst)}},
    };
    for (const Case &c : cases) {
        send_msg(fd, req("s", "subscribe", c.params));
        EXPECT_EQ(recv_msgs(fd, c.wire.size()), c.wire) << c.params;
    }
    EXPECT_EQ(ns_rpc_subscription_count("update"), 3);
    EXPECT_EQ(ns_rpc_subscription_count("alarm"), 1);
    EXPECT_EQ(ns_rpc_subscription_count(nullptr), 4);
    EXPECT_EQ(count_log("create subscription"), 4);
    uint32_t n = ns_rpc_subscriptions->rpc->number;
    std::string a = std::to_string(n) + ":update:A", none = std::to_string(n) + ":update:(null)";
    EXPECT_EQ(count_log("subscribe for " + a), 3);
    EXPECT_EQ(g_subscribed, (std::vector<std::string>{a + " -", a + " {\"o\":1}", a + " -",
                                                      std::to_string(n) + ":update:B -", none + " -"}));
    ASSERT_TRUE(ns_rpc_get_subscription(none.c_str()));
    int count = 0;
    ns_rpc_subscription_t **list = ns_rpc_get_subscriptions(n, "update", "A", &count);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(list[0]->name, a.c_str());
    free(list);
    // Losing the connection closes them all, the handlers' unsubscribe step included.
    close(fd);
    fds.clear();
    EXPECT_TRUE(pump([] { return ns_rpc_stat_subscriptions_count == 0; }));
    EXPECT_EQ(count_log("unsubscribe from"), 4);
}

// A connection holds a bounded number of subscriptions: a request that would create more is
// refused whole, while one that reuses a subscription still passes.
TEST_F(RpcReg, ConnectionSubscriptionsAreBounded) {
    ns_rpc_api_subscription("quiet", nullptr, nullptr, nullptr);
    ns_rpc_api_subscription("loud", nullptr, nullptr, nullptr);
    int fd = peer();
    const int max = 1000, batch = 20;
    auto sub = [](int id, const char *event) {
        return req("s", "subscribe", "{\"event\":" + std::string(event) + ",\"id\":\"" + std::to_string(id) + "\"}");
    };
    for (int i = 0; i < max; i += batch) {
        for (int k = i; k < i + batch; k++) send_msg(fd, sub(k, "\"quiet\""));
        ASSERT_EQ(recv_msgs(fd, batch, 10000), std::vector<std::string>(batch, answer("s", "\"quiet\""))) << i;
    }
    const std::string refused = "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"error\":{\"code\":2456,\"message\":"
                                "\"NS_RPC_ERROR_PARAMS\",\"data\":\"more than 1000 subscriptions on one connection\"}}";
    EXPECT_EQ(call(fd, sub(max, "\"quiet\"")), refused);
    EXPECT_EQ(call(fd, sub(0, "[\"quiet\",\"loud\"]")), refused);  // "loud" would be new
    EXPECT_EQ(call(fd, sub(0, "\"quiet\"")), answer("s", "\"quiet\""));
    EXPECT_EQ(ns_rpc_subscription_count(nullptr), max);

    // The place an unsubscribe frees counts at once, though its record waits for the tick: no
    // tick comes while these run.
    const uint32_t interval = ns_param_poll_interval;
    ns_param_poll_interval = 60000;
    auto unsub = [](int id) {
        return req("u", "unsubscribe", "{\"event\":\"quiet\",\"id\":\"" + std::to_string(id) + "\"}");
    };
    auto batch_of = [](const std::vector<std::string> &msgs) {
        std::string text;
        for (const std::string &m : msgs) text += (text.empty() ? "[" : ",") + m;
        return text + "]";
    };
    const std::string unsubscribed = answer("u", "\"quiet\""), subscribed = answer("s", "\"quiet\"");
    struct Case {
        const char *what;
        std::vector<std::string> msgs;
        bool batch;
        std::vector<std::string> wire;
    } cases[] = {
        {"unsubscribe and subscribe in one batch", {unsub(0), sub(max, "\"quiet\"")}, true, {unsubscribed, subscribed}},
        {"in consecutive messages of one read",
         {unsub(1), sub(max + 1, "\"quiet\"")},
         false,
         {unsubscribed, subscribed}},
        {"the same subscription again, batched", {unsub(2), sub(2, "\"quiet\"")}, true, {unsubscribed, subscribed}},
        {"the same subscription again, one read", {unsub(3), sub(3, "\"quiet\"")}, false, {unsubscribed, subscribed}},
        {"no place freed", {sub(max + 2, "\"quiet\"")}, false, {refused}},
    };
    for (const Case &c : cases) {
        if (c.batch) send_msg(fd, batch_of(c.msgs));
        else
            send_msgs(fd, c.msgs);
        EXPECT_EQ(recv_msgs(fd, c.wire.size()), c.wire) << c.what;
        EXPECT_EQ(ns_rpc_subscription_count(nullptr), max) << c.what;
    }
    // Ended records wait for the tick: a connection that ends and makes subscriptions without
    // pause holds at most as many ended ones as live ones until then.
    for (int i = 4; i < max; i += NS_RPC_MAX_BATCH / 2) {
        std::vector<std::string> msgs, wire;
        for (int k = i; k < std::min(max, i + NS_RPC_MAX_BATCH / 2); k++) {
            msgs.insert(msgs.end(), {unsub(k), sub(max + k, "\"quiet\"")});
            wire.insert(wire.end(), {unsubscribed, subscribed});
        }
        send_msg(fd, batch_of(msgs));
        ASSERT_EQ(recv_msgs(fd, wire.size(), 10000), wire) << i;
    }
    const std::string churned = "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"error\":{\"code\":2456,\"message\":"
                                "\"NS_RPC_ERROR_PARAMS\",\"data\":\"more than 1000 subscriptions ended on one "
                                "connection within one tick\"}}";
    send_msg(fd, batch_of({unsub(max), sub(2 * max, "\"quiet\"")}));
    EXPECT_EQ(recv_msgs(fd, 2), (std::vector<std::string>{unsubscribed, churned}));
    EXPECT_EQ(ns_rpc_subscription_count(nullptr), max - 1);
    ns_param_poll_interval = interval;
    EXPECT_TRUE(pump([] { return ns_rpc_stat_subscriptions_count == max - 1; }));
    EXPECT_EQ(call(fd, sub(2 * max, "\"quiet\"")), subscribed);
    EXPECT_EQ(call(fd, sub(2 * max + 1, "\"quiet\"")), refused);

    // Another connection has its own bound.
    EXPECT_EQ(call(peer(), sub(0, "\"loud\"")), answer("s", "\"loud\""));
}

// A subscriber waits for events and is no idle peer: the inactivity time-out closed it like a
// silent connection. It closes only the connection without a subscription, and the subscriber
// once it unsubscribed.
TEST_F(RpcReg, OnlyAConnectionWithoutSubscriptionIsClosedForInactivity) {
    ns_rpc_api_subscription("quiet", nullptr, nullptr, nullptr);
    ns_param_timeout = 200;
    int sub = peer(), idle = peer();
    auto ended = [](int fd) {
        char b[256];
        return recv(fd, b, sizeof b, MSG_DONTWAIT) == 0;
    };
    EXPECT_EQ(call(sub, req("s", "subscribe", "{\"event\":\"quiet\"}")), answer("s", "\"quiet\""));
    EXPECT_EQ(call(idle, req("o", "ok")), "{\"jsonrpc\":\"2.0\",\"id\":\"o\",\"result\":true}");
    EXPECT_TRUE(pump([&] { return ended(idle); }, 3000));
    pump([] { return false; }, 600);  // three times the time-out
    EXPECT_FALSE(ended(sub));
    send_msg(sub, req("u", "unsubscribe", "{\"event\":\"quiet\"}"));
    EXPECT_TRUE(pump([&] { return ended(sub); }, 3000));
    ns_param_timeout = 10000;
}

// Without log hooks a binary connection's notification takes its data straight from the
// caller: the bytes on the wire must be those of the message written whole, large data too.
TEST_F(RpcReg, NotificationsAreTheSameBytesWithOrWithoutLogHooks) {
    events();
    int fd = peer();
    send_msg(fd, req("s", "subscribe", "{\"event\":\"update\",\"id\":\"A\"}"));
    ASSERT_EQ(recv_msgs(fd, 2).size(), 2u);
    std::string big = "[" + std::string(300000, '1') + "]";
    for (int hooks = 0; hooks < 3; hooks++) {
        ns_rpc_on_log = hooks == 1 ? capture_log : nullptr;
        ns_rpc_on_log_api = hooks == 2 ? capture_api : nullptr;
        ns_rpc_subscription_data(nullptr, "update", "{\"v\":2}", 0);
        ns_rpc_subscription_data(nullptr, "update", big.c_str(), int(big.size()));
        EXPECT_EQ(recv_msgs(fd, 2), (std::vector<std::string>{note(",\"id\":\"A\"", ",\"data\":{\"v\":2}"),
                                                              note(",\"id\":\"A\"", ",\"data\":" + big)}))
            << hooks;
    }
}

TEST_F(RpcReg, UnsubscribeWithOptionsKeepsWithoutIdTakesEveryId) {
    events();
    int fd = peer();
    for (const char *id : {"A", "B"}) {
        send_msg(fd, req("s", "subscribe", std::string("{\"event\":\"update\",\"id\":\"") + id + "\"}"));
        recv_msgs(fd, 2);
    }
    struct Case {
        const char *params;
        std::string wire;
        int left;
    } cases[] = {
        {"{\"event\":\"update\",\"id\":\"A\",\"options\":\"keep\"}", answer("u", "\"update\""), 2},
        // Options given as null are options: only their absence closes without the handler's say.
        {"{\"event\":\"update\",\"id\":\"A\",\"options\":null}", answer("u", "\"update\""), 2},
        {"{\"event\":\"update\",\"id\":\"A\",\"options\":\"drop\"}", answer("u", "\"update\""), 1},
        {"{\"event\":\"nope\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":\"u\",\"error\":{\"code\":2452,"
         "\"message\":\"NS_RPC_ERROR_SUBCRIPTION_EVENT\"}}",
         1},
        {"[\"update\"]",
         "{\"jsonrpc\":\"2.0\",\"id\":\"u\",\"error\":{\"code\":2456,"
         "\"message\":\"NS_RPC_ERROR_PARAMS\",\"data\":\"params must be an object\"}}",
         1},
        {"{\"event\":\"update\"}", answer("u", "\"update\""), 0},
        {"{\"event\":\"update\"}", answer("u", "\"update\""), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(call(fd, req("u", "unsubscribe", c.params)), c.wire) << c.params;
        EXPECT_EQ(ns_rpc_subscription_count("update"), c.left) << c.params;
    }
    // Closed records are freed by the next tick, each once.
    EXPECT_TRUE(pump([] { return count_log("delete subscription") == 2; }));
    EXPECT_EQ(ns_rpc_stat_subscriptions_count, 0u);
}

// Lines of the log that contain text, in order.
std::vector<std::string> log_lines(const std::string &text) {
    std::vector<std::string> out;
    std::copy_if(g_log.begin(), g_log.end(), std::back_inserter(out),
                 [&](const std::string &l) { return l.find(text) != l.npos; });
    return out;
}

TEST_F(RpcReg, UnsubscribeAndLossTakeOnlyTheirConnectionsSubscriptionsNewestFirst) {
    events();
    int one = peer(), two = peer();
    for (int fd : {one, two})
        for (const char *id : {"A", "B"}) {
            send_msg(fd, req("s", "subscribe", std::string("{\"event\":\"update\",\"id\":\"") + id + "\"}"));
            recv_msgs(fd, 2);
        }
    int count = 0;
    ns_rpc_subscription_t **list = ns_rpc_get_subscriptions(0, "update", "A", &count);
    ASSERT_EQ(count, 2);
    std::string n1 = std::to_string(list[1]->rpc->number), n2 = std::to_string(list[0]->rpc->number);
    free(list);
    EXPECT_EQ(call(one, req("u", "unsubscribe", "{\"event\":\"update\"}")), answer("u", "\"update\""));
    EXPECT_EQ(ns_rpc_subscription_count("update"), 2);
    EXPECT_TRUE(ns_rpc_get_subscription((n2 + ":update:A").c_str()));
    close(two);
    fds.erase(std::find(fds.begin(), fds.end(), two));
    EXPECT_TRUE(pump([] { return ns_rpc_subscription_count("update") == 0; }));
    std::vector<std::string> lines = log_lines("unsubscribe from");
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        const std::string name = (i < 2 ? n1 : n2) + ":update:" + (i % 2 ? "A" : "B");
        EXPECT_NE(lines[i].find(name), std::string::npos) << lines[i];
    }
}

TEST_F(RpcReg, CloseSendsTheErrorOnlyWithACode) {
    errset(4006, "TEST_CLOSED");
    events();
    int fd = peer();
    for (const char *id : {"A", "B"}) {
        send_msg(fd, req("s", "subscribe", std::string("{\"event\":\"update\",\"id\":\"") + id + "\"}"));
        recv_msgs(fd, 2);
    }
    uint32_t n = ns_rpc_subscriptions->rpc->number;
    std::string a = std::to_string(n) + ":update:A";
    ns_rpc_subscription_t *closed = ns_rpc_get_subscription(a.c_str());
    // Its address may be taken again once it is freed: a mark of its own tells the records apart.
    static int mark;
    closed->handler_data = &mark;
    ns_rpc_subscription_close(closed, nullptr, 0, nullptr);
    EXPECT_EQ(ns_rpc_get_subscription(a.c_str()), nullptr);
    ns_rpc_subscription_close(nullptr, "update", 4006, nullptr);
    ns_rpc_subscription_data(nullptr, nullptr, "1", 0);  // nobody left to receive it
    EXPECT_EQ(recv_msgs(fd, 2, 300),
              std::vector<std::string>{
                  note(",\"id\":\"B\"", ",\"close\":true,\"error\":{\"code\":4006,\"message\":\"TEST_CLOSED\"}")});
    // Subscribed again before the closed record is freed: a record of its own, which gets the data.
    send_msg(fd, req("s", "subscribe", "{\"event\":\"update\",\"id\":\"A\"}"));
    recv_msgs(fd, 2);
    EXPECT_EQ(count_log("create subscription " + a), 2);
    ns_rpc_subscription_t *again = ns_rpc_get_subscription(a.c_str());
    ASSERT_TRUE(again);
    EXPECT_NE(again->handler_data, &mark);
    EXPECT_TRUE(pump([] { return count_log("delete subscription") == 2; }));
    ns_rpc_subscription_data(again, nullptr, "2", 0);
    EXPECT_EQ(recv_msgs(fd, 1), std::vector<std::string>{note(",\"id\":\"A\"", ",\"data\":2")});
}

// A connection's subscriptions are found by its number and a separator: when connection 2 goes,
// those of 20 to 29 stay. Peers close one at a time; every other one gets the next data.
TEST_F(RpcReg, LossTakesOnlyTheConnectionWhoseNumberItIsNotOnesItPrefixes) {
    events();
    // Numbers from 2 on, so that closing 2, 3 and 4 would take 20-46 with them under a prefix
    // match; only the listener is open, and it keeps its own number out of the way.
    if (ns_connections && ns_connections->id > 46) ns_next_id = 2;
    const int peers = 45;
    std::vector<std::pair<uint32_t, int>> subs;  // number, socket
    for (int i = 0; i < peers; i++) {
        int fd = peer();
        send_msg(fd, req("s", "subscribe", "{\"event\":\"update\"}"));
        ASSERT_EQ(recv_msgs(fd, 2), (std::vector<std::string>{answer("s", "\"update\""), note("", kFirst)}));
        subs.emplace_back(ns_rpc_subscriptions->rpc->number, fd);
    }
    for (uint32_t gone : {2u, 3u, 4u, subs[peers / 2].first}) {
        auto it = std::find_if(subs.begin(), subs.end(), [&](const auto &s) { return s.first == gone; });
        if (it == subs.end()) continue;
        SCOPED_TRACE(gone);
        close(it->second);
        fds.erase(std::find(fds.begin(), fds.end(), it->second));
        subs.erase(it);
        ASSERT_TRUE(pump([&] { return ns_rpc_subscription_count("update") == int(subs.size()); }));
        pump_for(20);
        EXPECT_EQ(ns_rpc_subscription_count("update"), int(subs.size()));
        std::string data = "{\"gone\":" + std::to_string(gone) + "}";
        ns_rpc_subscription_data(nullptr, "update", data.c_str(), 0);
        for (const auto &[number, fd] : subs)
            EXPECT_EQ(recv_msgs(fd, 1), std::vector<std::string>{note("", ",\"data\":" + data)}) << number;
    }
}

// Remote subscriptions of an in-process client: "<event>:<id> data <json>" or "... close <code>".
std::vector<std::string> g_remote;
void remote_cb(ns_rpc_subscription_t *s, void *) {
    std::string e = std::string(s->event) + ":" + (s->id ? s->id : "-");
    if (s->flags & NS_RPC_SUB_CLOSE)
        g_remote.push_back(e + " close " + json_param_str(s->error, "code") + " " +
                           json_param_str(s->error, "message"));
    else
        g_remote.push_back(e + " data " + json_toktostr(s->data));
}

TEST_F(RpcReg, RemoteSubscriptionsGetDataErrorsAndTheirLoss) {
    errset(4006, "TEST_CLOSED");
    events();
    g_remote.clear();
    ns_rpc_t *c = ns_rpc_bnry_unix_connect(path().c_str(), 3000, nullptr, nullptr);
    ASSERT_TRUE(c);
    ASSERT_TRUE(pump([&] { return c->flags & NS_RPC_F_CONNECTED; }));
    ns_rpc_subscribe(c, "update", "x", nullptr, 0, remote_cb, nullptr);
    ns_rpc_subscribe(c, "nope", nullptr, nullptr, 0, remote_cb, nullptr);
    ASSERT_TRUE(pump([] { return g_remote.size() >= 2 && ns_rpc_stat_subscriptions_count == 1; }));
    ns_rpc_subscription_data(nullptr, "update", "[3]", 0);
    ns_rpc_subscription_close(nullptr, "update", 4006, nullptr);
    ns_rpc_subscribe(c, "update", "y", nullptr, 0, remote_cb, nullptr);
    ns_rpc_subscribe(c, "update", "z", nullptr, 0, remote_cb, nullptr);
    ASSERT_TRUE(pump([] { return g_remote.size() >= 6; }));
    // The server side goes away: every live remote subscription closes once with 2450.
    ns_rpc_close(ns_rpc_subscriptions->rpc);
    EXPECT_TRUE(pump([] { return g_remote.size() >= 8; }));
    pump([] { return false; }, 100);
    EXPECT_EQ(g_remote, (std::vector<std::string>{
                            "update:x data {\"first\":1}",
                            "nope:- close 2452 NS_RPC_ERROR_SUBCRIPTION_EVENT",
                            "update:x data [3]",
                            "update:x close 4006 TEST_CLOSED",
                            "update:y data {\"first\":1}",
                            "update:z data {\"first\":1}",
                            "update:z close 2450 NS_RPC_ERROR_DISCONNECTED",
                            "update:y close 2450 NS_RPC_ERROR_DISCONNECTED",
                        }));
    EXPECT_EQ(c->remote_subscriptions, nullptr);
}

// A subscription whose "subscribe" is still unanswered when the connection drops is closed by
// the made-up 2450 answer and must not be closed a second time by the loss handling.
TEST_F(RpcReg, LossClosesUnansweredRemoteSubscriptionsOnce) {
    g_remote.clear();
    std::string mute = dir + "/m";
    int lfd = unix_socket(mute, true);
    ns_rpc_t *c = ns_rpc_bnry_unix_connect(mute.c_str(), 3000, nullptr, nullptr);
    ASSERT_TRUE(c);
    ASSERT_TRUE(pump([&] { return c->flags & NS_RPC_F_CONNECTED; }));
    int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    ns_rpc_subscribe(c, "update", "a", nullptr, 0, remote_cb, nullptr);
    ns_rpc_subscribe(c, "alarm", nullptr, nullptr, 0, remote_cb, nullptr);
    pump([] { return false; }, 50);
    close(afd);
    EXPECT_TRUE(pump([&] { return !(c->flags & NS_RPC_F_CONNECTED); }));
    pump([] { return false; }, 100);
    std::sort(g_remote.begin(), g_remote.end());
    EXPECT_EQ(g_remote, (std::vector<std::string>{"alarm:- close 2450 NS_RPC_ERROR_DISCONNECTED",
                                                  "update:a close 2450 NS_RPC_ERROR_DISCONNECTED"}));
}

// API log lists set for a call that sends no request must not stick to the next request or
// subscription, which would then log fields it was never meant to.
TEST_F(RpcReg, ApiLogListsOfACallThatSendsNothingAreDropped) {
    events();
    g_remote.clear();
    ns_rpc_on_log_api = capture_api;
    ns_rpc_t *c = ns_rpc_bnry_unix_connect(path().c_str(), 3000, nullptr, nullptr);
    ASSERT_TRUE(c);
    ASSERT_TRUE(pump([&] { return c->flags & NS_RPC_F_CONNECTED; }));
    struct Case {
        const char *what;
        std::function<void()> refused;
    } cases[] = {
        {"request without connection",
         [] { EXPECT_EQ(ns_rpc_request(nullptr, "int", nullptr, 0, nullptr, nullptr), -1); }},
        {"request without method", [&] { EXPECT_EQ(ns_rpc_request(c, nullptr, nullptr, 0, nullptr, nullptr), -1); }},
        {"text without id",
         [&] { EXPECT_EQ(ns_rpc_send_request(c, "{\"method\":\"int\"}", 0, nullptr, nullptr), -1); }},
        {"subscribe without connection",
         [] { ns_rpc_subscribe(nullptr, "update", "x", nullptr, 0, remote_cb, nullptr); }},
        {"unsubscribe of nothing", [&] { ns_rpc_unsubscribe(c, "none", nullptr, nullptr, 0, nullptr, nullptr); }},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ns_rpc_api_log_next_subscription("event", "events", "first");
        k.refused();
        g_api.clear();
        std::string id = "s" + std::to_string(n++);
        ns_rpc_subscribe(c, "update", id.c_str(), nullptr, 0, remote_cb, nullptr);
        ASSERT_TRUE(pump([&] { return g_remote.size() == size_t(n); }));
        for (const std::string &l : g_api) {
            EXPECT_EQ(l.find("RQST | <- "), l.npos) << l;
            EXPECT_EQ(l.find("SUBS | -> "), l.npos) << l;
        }
    }
}

// A front server passes "relay" and "relayerr" on to the registry's server as "int" and "fail".
ns_rpc_t *g_back;
int front_cb(ns_rpc_t *, int ev, void *data, void *) {
    if (ev != NS_RPC_EV_REQUEST_IN) return 0;
    ns_rpc_request_t *r = (ns_rpc_request_t *)data;
    if (strncmp(r->method, "relay", 5) != 0) return 0;
    r->flags &= (uint8_t)~NS_RPC_REQ_DISPATCH;
    ns_rpc_request_proxy(g_back, strcmp(r->method, "relay") ? "fail" : "int", r);
    return 0;
}

TEST_F(RpcReg, RelaysPassAnswersAndSubscriptionsBack) {
    errset(4006, "TEST_CLOSED");
    events();
    ns_rpc_on_log_api = capture_api;
    std::string front = dir + "/f";
    ASSERT_TRUE(ns_rpc_bnry_unix_listen(front.c_str(), front_cb, nullptr));
    g_back = ns_rpc_bnry_unix_connect(path().c_str(), 3000, nullptr, nullptr);
    ASSERT_TRUE(g_back);
    ASSERT_TRUE(pump([] { return g_back->flags & NS_RPC_F_CONNECTED; }));
    // The raw peer talks to the front server.
    int fd = unix_socket(front);
    EXPECT_EQ(call(fd, req("r", "relay", "{\"a\":1}")), "{\"jsonrpc\":\"2.0\",\"id\":\"r\",\"result\":-42}");
    EXPECT_EQ(call(fd, req("e", "relayerr")),
              "{\"jsonrpc\":\"2.0\",\"id\":\"e\",\"error\":{\"code\":2456,\"message\":\"NS_RPC_ERROR_PARAMS\"}}");
    EXPECT_TRUE(api_line("RQST | <- INT:1, params: {7B}"));
    EXPECT_TRUE(api_line("RESP | -> INT:1, result: -42"));
    EXPECT_TRUE(api_line("RESP | -> FAIL:2, ERROR: " + std::string(errs(2456, "NS_RPC_ERROR_PARAMS"))));

    // A served subscription on the front fed by a remote one to the registry's server.
    send_msg(fd, req("s", "subscribe", "{\"event\":\"update\",\"id\":\"P\"}"));
    ASSERT_EQ(recv_msgs(fd, 2).size(), 2u);
    int n = 0;
    ns_rpc_subscription_t **found = ns_rpc_get_subscriptions(0, "update", "P", &n);
    ASSERT_EQ(n, 1);
    ns_rpc_subscription_t *served = found[0];
    free(found);
    ns_rpc_subscribe_proxy(g_back, "update", nullptr, 0, served);
    EXPECT_EQ(recv_msgs(fd, 1), std::vector<std::string>{note(",\"id\":\"P\"", kFirst)});
    EXPECT_TRUE(pump([] {
        return g_back->remote_subscriptions &&
               api_line("SUBS | -> UPDATE, id: " + std::string(g_back->remote_subscriptions->id) + ", data: {11B}");
    }));
    ns_rpc_subscription_t **up = ns_rpc_get_subscriptions(0, "update", served->name, &n);
    ASSERT_EQ(n, 1);
    ns_rpc_subscription_close(up[0], nullptr, 4006, nullptr);
    free(up);
    EXPECT_EQ(recv_msgs(fd, 1),
              std::vector<std::string>{
                  note(",\"id\":\"P\"", ",\"close\":true,\"error\":{\"code\":4006,\"message\":\"TEST_CLOSED\"}")});
    EXPECT_TRUE(pump([] { return ns_rpc_stat_subscriptions_count == 0; }));
    EXPECT_TRUE(api_line("SUBS | <- UPDATE, id: P, first: 1"));
    EXPECT_TRUE(api_line("SUBS | <- UPDATE, id: P, CLOSE: TEST_CLOSED"));
}

}  // namespace
