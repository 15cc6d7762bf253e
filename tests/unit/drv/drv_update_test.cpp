// "update" subscriptions as a client sees them on the wire (binary frames on the service's UNIX
// socket), with the variable table loaded from a file and the event loop run in the test.
#include "base/err.h"
#include "drv/drv.h"
#include "drv/drv_internal.h"
#include "log_capture.h"
#include "ns_test_util.h"
#include "rpc/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::vector<int>> subscribed_calls, unsubscribed_calls;

// A message's params member as compact text, "" when absent.
std::string member(const std::string &msg, const char *path) {
    json_tok_t *root = json_safe(msg.c_str(), int(msg.size()));
    char *text = json_stringify(json_path_tok(root, path), nullptr);
    std::string out = text ? text : "";
    free(text);
    json_free(root);
    return out;
}

// A client on a UNIX socket speaking binary frames.
struct Peer {
    int fd = -1;
    std::string in;
    std::vector<std::string> queue;
    int next_id = 1;

    explicit Peer(const std::string &path) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path.c_str());
        EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
    }
    ~Peer() { drop(); }
    void drop() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    void send(const std::string &payload) {
        uint32_t w = htonl(uint32_t(payload.size()));
        std::string bytes = "BNRY" + std::string((const char *)&w, 4) + payload;
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Messages received until n have arrived or the wait runs out; later ones wait for the
    // next call.
    std::vector<std::string> recv(size_t n, uint64_t ms = 3000) {
        pump(
            [&] {
                char tmp[65536];
                ssize_t r = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
                if (r > 0) in.append(tmp, size_t(r));
                while (in.size() >= 8) {
                    uint32_t w;
                    memcpy(&w, in.data() + 4, 4);
                    size_t len = ntohl(w);
                    if (in.size() < 8 + len) break;
                    if (len) queue.push_back(in.substr(8, len));
                    in.erase(0, 8 + len);
                }
                return queue.size() >= n;
            },
            ms);
        size_t take = std::min(n, queue.size());
        std::vector<std::string> out(queue.begin(), queue.begin() + ptrdiff_t(take));
        queue.erase(queue.begin(), queue.begin() + ptrdiff_t(take));
        return out;
    }
    // Everything that arrives within a short while.
    std::vector<std::string> rest(uint64_t ms = 100) { return recv(SIZE_MAX, ms); }
    // The "data" text, as sent, of every subscription message that arrives within a short while.
    std::vector<std::string> data(uint64_t ms = 100) {
        std::vector<std::string> out;
        for (const std::string &m : rest(ms)) {
            size_t at = m.find(",\"data\":");
            out.push_back(at == std::string::npos ? "" : m.substr(at + 8, m.size() - at - 10));
        }
        return out;
    }
    void request(const char *method, const std::string &params) {
        send("{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(next_id++) + "\",\"method\":\"" + method +
             "\",\"params\":" + params + "}");
    }
    // Subscribes and returns the data of what follows the answer.
    std::vector<std::string> subscribe(const std::string &options, const char *event = "update") {
        request("subscribe", std::string("{\"event\":\"") + event + "\",\"id\":\"s\"" +
                                 (options.empty() ? "" : ",\"options\":" + options) + "}");
        auto answer = recv(1);
        EXPECT_NE(answer.empty() ? std::string::npos : answer[0].find("\"events\":[\"" + std::string(event) + "\"]"),
                  std::string::npos);
        return data();
    }
};

// Variable i is "v<i>", except the names given; round 2, every variable history-marked.
std::string table(const std::string &signature, int n, const std::map<int, std::string> &names = {{7, "x"}}) {
    std::string rows;
    for (int i = 0; i < n; i++) {
        auto it = names.find(i);
        std::string name = it != names.end() ? it->second : "v" + std::to_string(i);
        rows += (i ? ",[\"" : "[\"") + name + "\",2,1]";
    }
    return "{\"signature\":\"" + signature +
           "\",\"keys\":{\"vars\":[\"name\",\"round\",\"buffer\"]},\"rows\":{\"vars\":[" + rows + "]}}";
}

const std::string SIG = std::string(64, 'A');

struct DrvUpdate : ::testing::Test {
    std::string dir, vars_path, sock;
    bool history = false;
    uint32_t buffer_size = 100000;

    void SetUp() override {
        char tmpl[] = "/tmp/drv_update_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        vars_path = dir + "/vars.json";
        sock = dir + "/s";
        log_lines.clear();
        subscribed_calls.clear();
        unsubscribed_calls.clear();
        ns_param_poll_interval = 5;
        ns_rpc_init();
        drv_init_errors();
        drv_param_vars_file = vars_path.c_str();
        drv_param_history = history;
        drv_param_buffer_size = buffer_size;
        drv_buffer_id = 0;
        drv_on_log_drv = capture_log;
        drv_on_subscribe = [](const int *ix, uint32_t n) { subscribed_calls.emplace_back(ix, ix + n); };
        drv_on_unsubscribe = [](const int *ix, uint32_t n) { unsubscribed_calls.emplace_back(ix, ix + n); };
        service_param_unix_socket = sock.c_str();
        drv_update_init();
        ASSERT_TRUE(ns_rpc_bnry_unix_listen(sock.c_str(), nullptr, nullptr));
    }
    void TearDown() override {
        peers.clear();
        pump_for(30);  // the loss of every peer ends its subscriptions
        unload_vars();
        drv_free_vars();
        drv_changes_clear();
        drv_update_free();
        ns_rpc_free();
        drv_on_log_drv = nullptr;
        ns_on_notice = nullptr;
        ns_param_max_output = 8u << 20;
        ns_param_max_memory = 32u << 20;
        drv_on_subscribe = drv_on_unsubscribe = nullptr;
        drv_param_vars_file = nullptr;
        drv_param_history = 0;
        drv_param_buffer_size = 100000;
        drv_param_chunk_size = 10000;
        drv_default_param_check_client = 1;
        service_param_unix_socket = nullptr;
        drv_buffer_id = 0;
        fs::remove_all(dir);
    }

    std::vector<std::unique_ptr<Peer>> peers;
    Peer &peer() {
        peers.push_back(std::make_unique<Peer>(sock));
        return *peers.back();
    }
    void load(const std::string &text) {
        std::ofstream(vars_path, std::ios::binary | std::ios::trunc) << text;
        drv_load_vars();
    }
    // Changes (index, time, value) pushed and sent by one poll pass.
    void pass(std::initializer_list<std::tuple<int, int64_t, double>> changes) {
        for (auto [i, t, v] : changes) drv_change_value_and_push(i, t, v);
        drv_update_pass();
    }
};

TEST_F(DrvUpdate, VarsFormsSubscribeTheirIndexesAndInitialValuesComeSortedByTime) {
    load(table(SIG, 12));
    // Times out of index order; variable 2 never had a value.
    for (auto [i, t] : {std::pair{1, 3000}, {3, 1000}, {5, 2000}, {7, 1500}, {9, 500}}) drv_change_value(i, t, i * 1.5);
    Peer &p = peer();
    EXPECT_EQ(
        p.subscribe(R"({"vars":[5,[1,3],"x","nope",-4,[4,"a"],{"a":1}],"only_last":1})"),
        (std::vector<std::string>{
            R"({"time":0,"changes":[["v2",0,0],["v3",1000,4.50],["x",500,10.50],["v5",500,7.50],["v1",1000,1.50]]})"}));
    EXPECT_TRUE(logged("subscribed for 5 vars from buffer_id 0 of signature "));
    drv_check_subscribes();
    EXPECT_EQ(subscribed_calls, (std::vector<std::vector<int>>{{1, 2, 3, 5, 7}}));

    // A second subscribe adds its variables and replaces the options: only_last is gone.
    EXPECT_EQ(p.subscribe(R"({"vars":[9],"as_index":true})"),
              (std::vector<std::string>{R"({"time":500,"changes":[[9,0,13.50]]})"}));
    pass({{9, 10000, 1}, {9, 10010, 2}, {0, 10020, 3}, {3, 10030, 4}});
    EXPECT_EQ(p.data(), (std::vector<std::string>{R"({"time":10000,"changes":[[9,0,1],[9,10,2],[3,20,4]]})"}));
}

// Changes pushed but not yet passed are older than the values a subscribe answers with: a
// subscription made again, or a new one, never gets them after those values.
TEST_F(DrvUpdate, ChangesNotYetPassedNeverFollowTheValuesOfASubscribeAnswer) {
    load(table(SIG, 4));
    Peer &again = peer();
    EXPECT_TRUE(again.subscribe(R"({"vars":[0,1],"no_initial":1,"as_index":1})").empty());
    drv_change_value_and_push(0, 1000, 1);
    drv_change_value_and_push(0, 1010, 2);
    EXPECT_EQ(again.subscribe(R"({"vars":[0],"as_index":1})"),
              (std::vector<std::string>{R"({"time":1000,"changes":[[0,0,1],[0,10,2]]})",
                                        R"({"time":1010,"changes":[[0,0,2]]})"}));
    drv_change_value_and_push(1, 1020, 3);
    EXPECT_EQ(peer().subscribe(R"({"vars":[1],"as_index":1})"),
              (std::vector<std::string>{R"({"time":1020,"changes":[[1,0,3]]})"}));
    drv_update_pass();
    EXPECT_EQ(again.data(), (std::vector<std::string>{R"({"time":1020,"changes":[[1,0,3]]})"}));
}

// Times within a few milliseconds of each other, as a table read since its load has them: still
// by time, the never read first, equal times in index order.
TEST_F(DrvUpdate, InitialValuesOfCloseTimesKeepTheOrderOfEqualTimes) {
    load(table(SIG, 12));
    const int64_t times[12] = {1003, 1001, 0, 1001, 1000, 1003, 1002, 1000, 0, 1002, 1000, 1001};
    for (int i = 0; i < 12; i++)
        if (times[i]) drv_change_value(i, times[i], i);
    EXPECT_EQ(peer().subscribe(R"({"as_index":1})"),
              (std::vector<std::string>{R"({"time":0,"changes":[[2,0,0],[8,0,0],[4,1000,4],[7,0,7],[10,0,10],)"
                                        R"([1,1,1],[3,0,3],[11,0,11],[6,1,6],[9,0,9],[0,1,0],[5,0,5]]})"}));
}

TEST_F(DrvUpdate, ChangesAreChunkedAndShapedByTheOptions) {
    load(table(SIG, 6, {{1, R"(q\"a)"}}));
    drv_param_chunk_size = 2;
    struct Case {
        const char *options;
        std::vector<std::string> want;
    } cases[] = {
        {R"({"no_initial":1})",
         {R"({"time":100,"changes":[["v0",0,1.25],["q\"a",10,2]]})",
          R"({"time":120,"changes":[["v2",0,3],["v0",10,4]]})", R"({"time":140,"changes":[["v4",0,5]]})"}},
        {R"({"no_initial":1,"only_last":1,"sn":7,"as_index":1})",
         {R"({"sn":7,"time":110,"changes":[[1,0,2],[2,10,3]]})",
          R"({"sn":7,"time":130,"changes":[[0,0,4],[4,10,5]]})"}},
        {R"({"vars":[[2,4]],"no_initial":1,"with_signature":1})",
         {R"({"signature":")" + SIG + R"(","time":120,"changes":[["v2",0,3],["v4",20,5]]})"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Peer &p = peer();
        EXPECT_TRUE(p.subscribe(c.options).empty());
        pass({{0, 100, 1.25}, {1, 110, 2}, {2, 120, 3}, {0, 130, 4}, {4, 140, 5}});
        EXPECT_EQ(p.data(), c.want);
        for (int i : {0, 1, 2, 4}) drv_change_value(i, 1, 0);  // back to a value that changes again
        p.drop();
        pump_for(20);
    }
}

// A queue of "chunk_size" changes goes out before the tick, a message at a time; while a
// subscription keeps only the last change of a pass, the pass waits for the tick whole.
TEST_F(DrvUpdate, AFullQueueGoesOutBeforeTheTickUnlessAPassKeepsOnlyTheLast) {
    load(table(SIG, 6));
    drv_param_chunk_size = 2;
    drv_running = 1;
    Peer &p = peer();
    EXPECT_TRUE(p.subscribe(R"({"no_initial":1,"as_index":1})").empty());
    drv_change_value_and_push(0, 100, 1);
    drv_update_pass_full();
    EXPECT_EQ(drv_changes_count, 1u);
    drv_change_value_and_push(1, 110, 2);
    drv_update_pass_full();
    EXPECT_EQ(drv_changes_count, 0u);
    EXPECT_EQ(p.data(), (std::vector<std::string>{R"({"time":100,"changes":[[0,0,1],[1,10,2]]})"}));

    Peer &last = peer();
    EXPECT_TRUE(last.subscribe(R"({"no_initial":1,"only_last":1,"as_index":1})").empty());
    drv_change_value_and_push(0, 120, 3);
    drv_change_value_and_push(0, 130, 4);
    drv_update_pass_full();
    EXPECT_EQ(drv_changes_count, 2u);
    drv_update_pass();
    EXPECT_EQ(last.data(), (std::vector<std::string>{R"({"time":130,"changes":[[0,0,4]]})"}));
    drv_running = 0;
}

// Rows by index are written in place, with an index's digits taken from the row before when
// the indexes follow each other: carries, gaps, repeats, payload rows between them and the first
// row of every message must come out as written one by one.
TEST_F(DrvUpdate, IndexRowsMatchTheirCellsOneByOne) {
    load(table(SIG, 1200));
    struct Row {
        int index;
        int64_t time;
        double value;
        int16_t error;
        const char *payload;
    } rows[] = {{8, 100, 1, 0, nullptr},       {9, 100, 1.25, 0, nullptr},
                {10, 100, -3, 0, nullptr},     {11, 100, 1e10, 0, nullptr},
                {98, 100, 2, 0, nullptr},      {99, 101, 2.5, 0, nullptr},
                {100, 101, 4, 0, "{\"a\":1}"}, {101, 101, 4294967295.0, 0, nullptr},
                {199, 101, 5, 7, nullptr},     {200, 130, -0.0, 0, nullptr},
                {999, 130, 6, 0, nullptr},     {1000, 130, 7, 0, nullptr},
                {1001, 130, 8, 0, nullptr},    {5, 130, 9, 0, nullptr},
                {6, 130, 10, 0, nullptr},      {6, 131, 11, 0, nullptr},
                {7, 131, 0.125, 0, nullptr},   {1109, 131, 12, 0, nullptr},
                {1110, 131, 13, 0, nullptr}};
    for (uint32_t chunk : {10000u, 4u, 1u}) {
        SCOPED_TRACE(chunk);
        drv_param_chunk_size = chunk;
        Peer &p = peer();
        EXPECT_TRUE(p.subscribe(R"({"no_initial":1,"as_index":1})").empty());
        std::vector<std::string> want;
        std::string text;
        int64_t prev = 0;
        uint32_t in_msg = 0;
        for (const Row &r : rows) {
            if (r.payload) drv_change_payload(r.index, r.payload, 0);
            drv_change_value_error_and_push(r.index, r.time, r.value, r.error);
            if (r.payload) drv_change_payload(r.index, nullptr, 0);
            if (in_msg == 0) text = "{\"time\":" + std::to_string(r.time) + ",\"changes\":[", prev = r.time;
            char value[64];
            if (r.value == double(int64_t(r.value))) snprintf(value, sizeof value, "%lld", (long long)r.value);
            else
                snprintf(value, sizeof value, "%.2f", r.value);
            text += std::string(in_msg ? "," : "") + "[" + std::to_string(r.index) + "," +
                    std::to_string(r.time - prev) + "," + value;
            if (r.error || r.payload) text += "," + std::to_string(r.error);
            if (r.payload) text += std::string(",") + r.payload;
            text += "]";
            prev = r.time;
            if (++in_msg == chunk) want.push_back(text + "]}"), in_msg = 0;
        }
        if (in_msg) want.push_back(text + "]}");
        drv_update_pass();
        EXPECT_EQ(p.data(), want);
        for (const Row &r : rows) drv_change_value_error(r.index, 1, -1, 0);  // so each row changes again
        p.drop();
        pump_for(20);
    }
}

// Runs of rows by index longer than the room reserved for one stretch of them, through a
// subscription to all variables and one that leaves out some of them, with a payload row and
// chunk ends inside the runs.
TEST_F(DrvUpdate, LongRunsOfIndexRowsKeepEveryWantedRowOnce) {
    load(table(SIG, 400));
    struct Case {
        const char *options;
        uint32_t chunk;
    } cases[] = {{R"({"no_initial":1,"as_index":1})", 10000},
                 {R"({"no_initial":1,"as_index":1})", 70},
                 {R"({"no_initial":1,"as_index":1,"vars":[[0,99],[150,399]]})", 10000},
                 {R"({"no_initial":1,"as_index":1,"vars":[[0,99],[150,399]]})", 65},
                 {R"({"no_initial":1,"as_index":1,"only_last":1,"vars":[[0,99],[150,399]]})", 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options + std::to_string(c.chunk));
        drv_param_chunk_size = c.chunk;
        Peer &p = peer();
        EXPECT_TRUE(p.subscribe(c.options).empty());
        const bool some = strstr(c.options, "[150,399]");
        std::vector<std::string> want;
        std::string text;
        uint32_t in_msg = 0;
        for (int i = 0; i < 400; i++) {
            const char *payload = i == 170 ? "{\"p\":2}" : nullptr;
            if (payload) drv_change_payload(i, payload, 0);
            drv_change_value_and_push(i, 100, i + 7);
            if (payload) drv_change_payload(i, nullptr, 0);
            if (some && i >= 100 && i < 150) continue;
            if (in_msg == 0) text = "{\"time\":100,\"changes\":[";
            text += std::string(in_msg ? "," : "") + "[" + std::to_string(i) + ",0," + std::to_string(i + 7);
            if (payload) text += std::string(",0,") + payload;
            text += "]";
            if (++in_msg == c.chunk) want.push_back(text + "]}"), in_msg = 0;
        }
        if (in_msg) want.push_back(text + "]}");
        drv_update_pass();
        EXPECT_EQ(p.data(), want);
        for (int i = 0; i < 400; i++) drv_change_value(i, 1, -1);  // so each row changes again
        p.drop();
        pump_for(20);
    }
}

TEST_F(DrvUpdate, SubscribersToAllVariablesShareTheTextButKeepTheirOwnOptions) {
    load(table(SIG, 3));
    Peer &a = peer();
    Peer &b = peer();
    Peer &c = peer();
    a.subscribe(R"({"no_initial":1})");
    b.subscribe(R"({"no_initial":1})");
    c.subscribe(R"({"no_initial":1,"sn":3})");
    // One row a message: each shared message reaches every subscriber, all in order.
    drv_param_chunk_size = 1;
    pass({{0, 100, 1}, {2, 100, 2}});
    const std::vector<std::string> rows = {R"("time":100,"changes":[["v0",0,1]]})",
                                           R"("time":100,"changes":[["v2",0,2]]})"};
    for (Peer *p : {&a, &b}) EXPECT_EQ(p->data(), (std::vector<std::string>{"{" + rows[0], "{" + rows[1]}));
    EXPECT_EQ(c.data(), (std::vector<std::string>{"{\"sn\":3," + rows[0], "{\"sn\":3," + rows[1]}));
}

TEST_F(DrvUpdate, SignatureMismatchWithholdsMessagesAndDefinedLeavesOutUnstampedVariables) {
    load(table(SIG, 4));
    drv_change_value(1, 100, 1);
    Peer &wrong = peer();
    EXPECT_TRUE(wrong.subscribe(R"({"signature":"B"})").empty());
    EXPECT_TRUE(logged("update not sent, signature mismatch (drv | " + SIG + " != B | clnt)"));
    Peer &right = peer();
    EXPECT_EQ(right.subscribe(R"({"signature":")" + SIG + R"(","defined":1})"),
              std::vector<std::string>{R"({"time":100,"changes":[["v1",0,1]]})"});
    pass({{2, 200, 5}});
    EXPECT_TRUE(wrong.data().empty());
    EXPECT_EQ(right.data().size(), 1u);
}

TEST_F(DrvUpdate, HostileIndexesAreIgnoredOrClampedAndCountsNeverGoNegative) {
    load(table(SIG, 4));
    Peer &p = peer();
    p.subscribe(R"({"vars":[-1,[-5,1],[0,4000000000],99999999999,[3,2]],"no_initial":1})");
    EXPECT_TRUE(logged("subscribed for 4 vars from buffer_id 0 of signature "));
    // The range reaches past the table only as far as the margin for a larger table.
    p.request("unsubscribe", R"({"event":"update","id":"s","options":{"vars":[0,0,[-3,-1]]}})");
    p.rest();
    EXPECT_TRUE(logged("unsubscribed from 2 vars, left: " + std::to_string(4 + 65536 - 1) + " vars"));
    EXPECT_EQ(drv_vars[0].subscribers, 0);
    EXPECT_EQ(drv_vars[1].subscribers, 1);
    // The program's own hold never takes a count below zero.
    drv_unsubscribe_var(0);
    drv_unsubscribe_var(-1);
    drv_unsubscribe_var(4);
    EXPECT_EQ(drv_vars[0].subscribers, 0);
}

// Ranges of one "vars" that overlap walk each index once: a short request naming the widest
// range many times costs what it costs once, in subscribe and in unsubscribe.
TEST_F(DrvUpdate, OverlappingRangesWalkEachIndexOnce) {
    load(table(SIG, 8));
    Peer &p = peer();
    // Equal times keep the order of listing: each range's new indexes as the range comes.
    EXPECT_EQ(p.subscribe(R"({"vars":[[2,3],[0,1],[1,2],[5,6],[4,4],[3,6],1,"v1"],"as_index":1})"),
              (std::vector<std::string>{R"({"time":0,"changes":[[2,0,0],[3,0,0],[0,0,0],[1,0,0],[5,0,0],[6,0,0],)"
                                        R"([4,0,0]]})"}));
    // The single indexes are listed as they come: 7 ranges' indexes and the two for variable 1.
    EXPECT_TRUE(logged("subscribed for 9 vars from buffer_id 0 of signature "));
    std::string wide;
    for (int i = 0; i < 1000; i++) wide += ",[0,99999]";
    p.request("unsubscribe", R"({"event":"update","id":"s","options":{"vars":[)" + wide.substr(1) + "]}}");
    p.rest();
    EXPECT_TRUE(logged("unsubscribed from 8 vars, left: 0 vars"));
    p.subscribe(R"({"vars":[)" + wide.substr(1) + R"(],"no_initial":1})");
    EXPECT_TRUE(logged("subscribed for 8 vars from buffer_id 0 of signature "));
    EXPECT_EQ(drv_vars[7].subscribers, 1);
}

TEST_F(DrvUpdate, LostConnectionReleasesItsVariables) {
    load(table(SIG, 5));
    Peer &a = peer();
    Peer &b = peer();
    a.subscribe(R"({"vars":[0,1,2],"no_initial":1})");
    b.subscribe(R"({"vars":[2,3],"no_initial":1})");
    drv_check_subscribes();
    EXPECT_EQ(subscribed_calls, (std::vector<std::vector<int>>{{0, 1, 2, 3}}));
    a.drop();
    ASSERT_TRUE(pump([] { return drv_vars[0].subscribers == 0; }));
    drv_check_subscribes();
    EXPECT_EQ(unsubscribed_calls, (std::vector<std::vector<int>>{{0, 1}}));
    EXPECT_EQ(drv_vars[2].subscribers, 1);
    // Unsubscribing the last variable ends the subscription.
    b.request("unsubscribe", R"({"event":"update","id":"s","options":{"vars":[[2,3]]}})");
    b.rest();
    EXPECT_EQ(ns_rpc_subscription_count("update"), 0);
}

TEST_F(DrvUpdate, ReloadClosesByNameSubscriptionsAndRecountsTheOthers) {
    load(table(SIG, 4));
    drv_change_value(3, 100, 1);
    Peer &named = peer();
    Peer &all = peer();
    Peer &silent = peer();
    Peer &events = peer();
    named.subscribe(R"({"vars":["v1"]})");
    all.subscribe(R"({"no_initial":1})");
    silent.subscribe(R"({"vars":[3],"signature":"old"})");
    EXPECT_EQ(events.subscribe("", "upload"),
              std::vector<std::string>{R"({"signature":")" + SIG + R"(","nodes":0,"vars":4})"});
    events.subscribe("", "unload");
    all.subscribe(R"({"vars":[2],"no_initial":1})");  // by index: not closed, still all
    drv_check_subscribes();

    load(table(R"(S\"2)", 6));
    auto closed = named.rest();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(member(closed[0], "params/error"), R"({"code":4006,"message":"DRV_ERROR_UPDATE_SUBSCRIPTION"})");
    EXPECT_EQ(events.data(), (std::vector<std::string>{R"({"signature":")" + SIG + R"(","nodes":0,"vars":4})",
                                                       R"({"signature":"S\"2","nodes":0,"vars":6})"}));
    // The subscription to all grows with the table and, never notified, gets initial values;
    // the one withheld by its signature still waits for a matching table.
    EXPECT_EQ(all.data(),
              std::vector<std::string>{
                  R"({"time":0,"changes":[["v0",0,0],["v1",0,0],["v2",0,0],["v4",0,0],["v5",0,0],["v3",100,1]]})"});
    EXPECT_TRUE(silent.data().empty());
    const uint16_t want[] = {1, 1, 1, 2, 1, 1};
    for (int i = 0; i < 6; i++) EXPECT_EQ(drv_vars[i].subscribers, want[i]) << i;
    drv_check_subscribes();
    pass({{5, 200, 1}});
    EXPECT_EQ(all.data().size(), 1u);
}

TEST_F(DrvUpdate, CountsMadeAgainstAnEarlierTableAreNotTakenBack) {
    load(table(SIG, 3));
    service_param_unix_socket = "/elsewhere";  // the peer's subscription is not a client's
    Peer &p = peer();
    p.subscribe(R"({"vars":[0,1],"no_initial":1})");
    EXPECT_EQ(drv_vars[0].subscribers, 1);
    load(table(SIG, 3));  // the reload neither takes nor gives counts for it
    EXPECT_EQ(drv_vars[0].subscribers, 0);
    p.request("unsubscribe", R"({"event":"update","id":"s","options":{"vars":[0]}})");
    p.rest();
    EXPECT_EQ(drv_vars[0].subscribers, 0) << "a count taken back from a table that never had it";
    // Its next subscribe counts what it holds against the table now in place.
    p.subscribe(R"({"vars":[2],"no_initial":1})");
    EXPECT_EQ(drv_vars[1].subscribers, 1);
    EXPECT_EQ(drv_vars[2].subscribers, 1);
}

// The text shared by subscribers to all variables is built from the first one's bits: a
// subscription that a reload skipped holds bits for the old table only and must not get the
// rows of a newer subscriber's bits.
TEST_F(DrvUpdate, ASubscriptionTheReloadSkippedGetsNoRowsItHoldsNoBitFor) {
    load(table(SIG, 3));
    service_param_unix_socket = "/elsewhere";  // the peers' subscriptions are not a client's
    Peer &old_one = peer();
    old_one.subscribe(R"({"no_initial":1})");
    load(table(SIG, 5));  // skipped: it keeps the bits of variables 0 to 2
    Peer &new_one = peer();
    new_one.subscribe(R"({"no_initial":1})");  // every variable of the new table
    pass({{4, 100, 1}});
    EXPECT_EQ(new_one.data(), std::vector<std::string>{R"({"time":100,"changes":[["v4",0,1]]})"});
    EXPECT_TRUE(old_one.data().empty());
    pass({{1, 200, 2}});
    EXPECT_EQ(old_one.data(), std::vector<std::string>{R"({"time":200,"changes":[["v1",0,2]]})"});
}

// The server side of the newest accepted connection. What the kernel keeps of the traffic is
// made small on any host: the rest waits in the program.
ns_conn_t *small_link(const Peer &p) {
    ns_conn_t *link = nullptr;
    for (ns_conn_t *c = ns_connections; c && !link; c = c->next)
        if (c->flags & NS_F_ACCEPTED && !(c->flags & NS_F_LISTENER)) link = c;
    EXPECT_NE(link, nullptr);
    int bytes = 16384;
    for (int fd : {link ? link->fd : -1, p.fd}) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    return link;
}

uint32_t unsent(const ns_conn_t *c) { return c->wbuf.len - c->wbuf.pos; }

// Notes the value of every row of an "as_index" message in last, by index.
void take_rows(const std::string &text, std::vector<double> &last) {
    size_t at = text.find("\"changes\":[");
    ASSERT_NE(at, std::string::npos) << text;
    const char *q = text.c_str() + at + 11;
    while (*q == '[' || *q == ',') {
        if (*q == ',') q++;
        char *end;
        long i = strtol(q + 1, &end, 10);
        strtol(end + 1, &end, 10);  // the time step
        double v = strtod(end + 1, &end);
        ASSERT_TRUE(i >= 0 && size_t(i) < last.size()) << text;
        last[size_t(i)] = v;
        q = strchr(end, ']') + 1;
    }
}

std::vector<std::string> notices;

// A peer busy for longer than the output grace (core turning a first publication of 10^6 values
// into its table) is not dropped as one that does not read: a program without a history holds
// back what would queue past three quarters of the output bound, and sends the values then
// current once the peer reads again, none overtaken by an older one; also when the table was
// reloaded meanwhile (the marks of the old table are gone then).
TEST_F(DrvUpdate, APeerThatDoesNotReadForAWhileGetsTheLatestValuesInsteadOfBeingDropped) {
    const int n = 5000, rounds = 12;
    drv_param_chunk_size = 100;
    ns_param_max_output = 32 << 10;
    ns_on_notice = [](const char *line) { notices.emplace_back(line); };
    for (bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "reloaded while held back" : "held back");
        notices.clear();
        load(table(SIG, n));
        const double offset = reload ? 100 : 0;  // values kept from the case before change all the same
        Peer &p = peer();
        EXPECT_TRUE(p.subscribe(R"({"no_initial":1,"as_index":1})").empty());
        ns_conn_t *link = small_link(p);
        ASSERT_NE(link, nullptr);
        // Every variable changes each round, many times what the bound allows, and the peer reads
        // nothing for longer than the grace.
        for (int r = 1; r <= rounds; r++) {
            for (int i = 0; i < n; i++) drv_change_value_and_push(i, 1000 * r + i % 7, offset + r);
            drv_update_pass();
            pump_for(10);
        }
        pump_for(NS_OUTPUT_GRACE * 2);
        if (reload) load(table(std::string(64, 'B'), n));  // the same names: the values stay
        drv_update_send_held();
        EXPECT_LE(unsent(link), ns_param_max_output);
        EXPECT_EQ(ns_rpc_subscription_count("update"), 1);
        EXPECT_TRUE(notices.empty()) << notices[0];

        // It reads again: every variable's last value is the last round's.
        std::vector<double> last(n, 0);
        auto current = [&] { return std::count(last.begin(), last.end(), offset + rounds); };
        pump(
            [&] {
                drv_update_send_held();
                for (const std::string &d : p.data(0))
                    if (d.find("\"changes\"") != std::string::npos) take_rows(d, last);
                return current() == n || !ns_rpc_subscription_count("update");
            },
            20000);
        EXPECT_EQ(current(), n) << "variables that show the last round";
        // Caught up, a change goes out in its own pass again.
        pass({{3, 99000, 77}});
        EXPECT_EQ(p.data(), std::vector<std::string>{R"({"time":99000,"changes":[[3,0,77]]})"});
        p.drop();
        ASSERT_TRUE(pump([] { return ns_rpc_subscription_count("update") == 0; }));
    }
}

// Many subscriptions of one peer that does not read: none of them queues a message past three
// quarters of the output bound in one pass, and each gets every variable's last value once the
// peer reads.
TEST_F(DrvUpdate, SubscriptionsOfOnePeerQueueNoMoreThanTheBoundInOnePass) {
    const int n = 2000, subs = 50;
    load(table(SIG, n));
    drv_param_chunk_size = 1000;
    ns_param_max_output = 64 << 10;
    Peer &p = peer();
    for (int k = 0; k < subs; k++)
        p.request("subscribe",
                  R"({"event":"update","id":")" + std::to_string(k) + R"(","options":{"no_initial":1,"as_index":1}})");
    EXPECT_EQ(p.recv(subs).size(), size_t(subs));
    ns_conn_t *link = small_link(p);
    ASSERT_NE(link, nullptr);
    for (int i = 0; i < n; i++) drv_change_value_and_push(i, 1000 + i, 5);
    drv_update_pass();
    // A message of 1000 rows by index is less than 16 KB.
    EXPECT_LE(unsent(link), ns_param_max_output / 4 * 3 + (16 << 10));
    std::map<std::string, std::vector<double>> last;
    auto current = [&] {
        size_t done = 0;
        for (auto &[id, values] : last) done += std::count(values.begin(), values.end(), 5) == n;
        return done;
    };
    pump(
        [&] {
            drv_update_send_held();
            for (const std::string &m : p.rest(0)) {
                std::string id = member(m, "params/id");
                last.try_emplace(id, n, 0);
                take_rows(member(m, "params/data"), last[id]);
            }
            return current() == subs;
        },
        20000);
    EXPECT_EQ(current(), size_t(subs)) << "subscriptions that show every last value";
    EXPECT_EQ(ns_rpc_subscription_count("update"), subs);
}

// What each subscription's variable marks take counts in the daemon's memory budget, held marks
// reserved (no history here), and a subscribe that would go past three quarters of the budget is
// refused (marks last: the rest is for answers on their way); an unsubscribe or a lost peer gives
// the room back.
TEST_F(DrvUpdate, SubscriptionMarksCountInTheMemoryBudget) {
    const uint32_t n = 40000, marks = n / 8 + n / 8 + 1;
    load(table(SIG, int(n)));
    Peer &p = peer();
    p.request("api", "null");
    p.rest();
    const uint64_t idle = ns_mem_held;
    ns_param_max_memory = (idle + 3 * marks + marks / 2) / 3 * 4;
    auto subscribe = [&](int id) {
        p.request("subscribe", R"({"event":"update","id":")" + std::to_string(id) + R"(","options":{"no_initial":1}})");
        auto answer = p.recv(1);
        return answer.empty() ? std::string() : member(answer[0], "error");
    };
    for (int id : {0, 1, 2}) EXPECT_EQ(subscribe(id), "") << id;
    EXPECT_EQ(ns_mem_held, idle + 3 * marks);
    EXPECT_EQ(subscribe(3), R"({"code":2456,"message":"NS_RPC_ERROR_PARAMS","data":"subscriptions of )" +
                                std::to_string(marks) + " bytes would take the daemon over three quarters of its " +
                                std::to_string(ns_param_max_memory) + R"( byte memory budget"})");
    EXPECT_EQ(subscribe(2), "") << "a subscription made again takes nothing more";
    EXPECT_EQ(ns_rpc_subscription_count("update"), 3);
    p.request("unsubscribe", R"({"event":"update","id":"0"})");
    p.rest();
    EXPECT_EQ(ns_mem_held, idle + 2 * marks);
    EXPECT_EQ(subscribe(3), "");
    p.drop();
    ASSERT_TRUE(pump([] { return ns_rpc_subscription_count("update") == 0; }));
    EXPECT_LE(ns_mem_held, idle);
}

struct DrvHistory : DrvUpdate {
    void SetUp() override {
        history = true;
        buffer_size = 5;
        DrvUpdate::SetUp();
    }
    // "id:index@time=value/error" and the payload of every record, oldest first.
    static std::vector<std::string> ring_rows() {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < drv_history_count(); i++) {
            const drv_change_t *c = drv_history_get(i);
            char value[32];
            snprintf(value, sizeof value, "%g", c->value);
            out.push_back(std::to_string(c->id) + ":" + std::to_string(c->index) + "@" + std::to_string(c->time) + "=" +
                          value + "/" + std::to_string(c->error) + (c->payload ? c->payload : ""));
        }
        return out;
    }
};

TEST_F(DrvHistory, ReplayFromABufferIdComesFirstWithTheLargestIdPadded) {
    load(table(SIG, 4));
    drv_change_value(2, 50, 7);                                        // never pushed: no history record
    for (int k = 0; k < 12; k++) pass({{k % 2, 100 + k, double(k)}});  // ids 1..12, the ring keeps 8..12
    EXPECT_EQ(drv_buffer_id, 12u);
    EXPECT_TRUE(logged("1 changes added to buffer, total buffer: 5, buffer_id: 12"));
    drv_param_chunk_size = 1;
    Peer &p = peer();
    EXPECT_EQ(p.subscribe(R"({"vars":[0,2,3],"buffer_id":9})"),
              (std::vector<std::string>{
                  R"({"buffer_id": 9,"initial":1,"time":108,"changes":[["v0",0,8]]})",
                  R"({"buffer_id":11,"initial":1,"time":110,"changes":[["v0",0,10]]})",
                  R"({"buffer_id": 0,"initial":1,"time":0,"changes":[["v3",0,0]]})",
                  R"({"buffer_id": 0,"initial":1,"time":50,"changes":[["v2",0,7]]})",
              }));
    // More history changes with payloads in one pass than the ring holds: the ring drops
    // some of them at once, yet the messages still carry them all.
    drv_param_chunk_size = 2;
    drv_change_payload(0, "{\"p\":1}", 0);
    pass({{0, 200, 1}, {1, 201, 1}, {0, 202, 2}, {1, 203, 2}, {0, 204, 3}, {1, 205, 3}, {0, 206, 4}});
    EXPECT_EQ(p.data(), (std::vector<std::string>{
                            R"({"buffer_id":15,"time":200,"changes":[["v0",0,1,0,{"p":1}],["v0",2,2,0,{"p":1}]]})",
                            R"({"buffer_id":19,"time":204,"changes":[["v0",0,3,0,{"p":1}],["v0",2,4,0,{"p":1}]]})",
                        }));
    EXPECT_EQ(drv_history_count(), 5u);
    EXPECT_EQ(drv_history_get(0)->id, 15u);
}

TEST_F(DrvHistory, BufferFileRoundTripKeepsTimesAndIdsOfTheLastRows) {
    load(table(SIG, 4));
    drv_change_payload(1, "{\"a\":1}", 0);
    pass({{0, 1000, 0.125}, {1, 1500, 2}});
    drv_change_error_and_push(2, 1700, 4005);
    drv_update_pass();
    const std::string file = dir + "/buffer.json";
    drv_history_save(file.c_str());
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"signature":")" + SIG +
                        R"(","buffer_id":3,"time":1000,"changes":[[0,0,0.125],[1,500,2,0,{"a":1}],[2,200,0,4005]]})");

    drv_history_load(file.c_str());
    EXPECT_EQ(ring_rows(), (std::vector<std::string>{"1:0@1000=0.125/0", "2:1@1500=2/0{\"a\":1}", "3:2@1700=0/4005"}));

    // Kept on another partition and linked into place: loaded through the link, and saved into
    // the file it names (the link was refused, the history reset, and the link replaced at stop).
    const std::string linked = dir + "/linked.json";
    std::filesystem::create_directory(dir + "/part");
    std::ofstream(dir + "/part/buffer.json")
        << R"({"signature":")" + SIG + R"(","buffer_id":4,"time":900,"changes":[[3,0,9]]})";
    std::filesystem::create_symlink("part/buffer.json", linked);
    drv_history_load(linked.c_str());
    EXPECT_EQ(ring_rows(), (std::vector<std::string>{"4:3@900=9/0"}));
    drv_history_save(linked.c_str());
    EXPECT_TRUE(std::filesystem::is_symlink(linked));
    std::ifstream saved(dir + "/part/buffer.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>()),
              R"({"signature":")" + SIG + R"(","buffer_id":4,"time":900,"changes":[[3,0,9]]})");

    // Eight rows, one too short and one naming no variable, into a ring of five: the last five
    // rows are kept, and the steps of the rows dropped before them still count.
    std::ofstream(file, std::ios::trunc)
        << R"({"signature":"Z","buffer_id":20,"time":1000,"changes":[[0,0,1],[1,10,2],[2,10,3],[1],[3,10,4],[-1,10,5],[0,10,6,0,{"p":[1]}],[1,10,7,9]]})";
    drv_history_load(file.c_str());
    EXPECT_TRUE(logged("load buffer: 8 records"));
    EXPECT_EQ(ring_rows(), (std::vector<std::string>{"17:3@1030=4/0", "19:0@1050=6/0{\"p\":[1]}", "20:1@1060=7/9"}));
    EXPECT_EQ(drv_buffer_id, 20u);
    // A table of another signature empties it; missing or broken files leave it alone.
    log_lines.clear();
    load(table(SIG, 4));
    EXPECT_TRUE(logged("reset buffer"));
    EXPECT_EQ(drv_history_count(), 0u);
    std::ofstream(file, std::ios::trunc) << "{broken";
    drv_history_load(file.c_str());
    drv_history_load((dir + "/none.json").c_str());
    EXPECT_EQ(drv_buffer_id, 20u);
    // Read strictly: a file a lenient reader takes (a trailing comma) restores nothing either.
    std::ofstream(file, std::ios::trunc) << R"({"buffer_id":30,"time":1000,"changes":[[0,0,1],]})";
    log_lines.clear();
    drv_history_load(file.c_str());
    EXPECT_EQ(drv_buffer_id, 20u);
    EXPECT_EQ(drv_history_count(), 0u);
    EXPECT_TRUE(logged("error: load buffer: " + file + ": line 1, column 48: invalid JSON"));
}

// A core killed before it saved its history starts again from its last save (ids 18 to 20
// here) and numbers its changes from there; a subscriber that followed the killed run asks for
// an id this run never gave, and gets every change of this run, none of the saved ones again.
TEST_F(DrvHistory, ABufferIdPastThisRunsLastReplaysEveryChangeOfThisRun) {
    load(table(SIG, 4));
    const std::string file = dir + "/buffer.json";
    std::ofstream(file, std::ios::trunc)
        << R"({"signature":")" + SIG + R"(","buffer_id":20,"time":1000,"changes":[[0,0,1],[1,10,2],[0,10,3]]})";
    drv_history_load(file.c_str());
    pass({{0, 2000, 4}});
    pass({{0, 2001, 6}});  // ids 21 and 22: the 4 was replaced before the subscriber came back
    struct Case {
        const char *options;
        std::vector<std::string> want;
    } cases[] = {
        {R"({"vars":[0],"buffer_id":65001})",
         {R"({"buffer_id":22,"initial":1,"time":2000,"changes":[["v0",0,4],["v0",1,6]]})"}},
        {R"({"vars":[0],"buffer_id":22})", {R"({"buffer_id":22,"initial":1,"time":2001,"changes":[["v0",0,6]]})"}},
        {R"({"vars":[0],"buffer_id":23})", {R"({"buffer_id": 0,"initial":1,"time":2001,"changes":[["v0",0,6]]})"}},
    };
    for (const Case &c : cases) EXPECT_EQ(peer().subscribe(c.options), c.want) << c.options;
}

// A subscriber that saw this run's last change L comes back while nothing changed: L + 1 is
// the next id to come, so nothing is replayed; L + 2 was never given by this run, so it followed
// another run and gets every change of this one.
TEST_F(DrvHistory, TheIdAfterTheLastReplaysNothingAndTheOneAfterThatReplaysTheRun) {
    load(table(SIG, 4));
    pass({{0, 1000, 1}});
    pass({{0, 1001, 2}, {1, 1001, 3}});  // ids 1 to 3
    struct Case {
        const char *options;
        std::vector<std::string> want;
    } cases[] = {
        {R"({"vars":[0],"buffer_id":4})", {R"({"buffer_id":0,"initial":1,"time":1001,"changes":[["v0",0,2]]})"}},
        {R"({"vars":[0],"buffer_id":5})",
         {R"({"buffer_id":2,"initial":1,"time":1000,"changes":[["v0",0,1],["v0",1,2]]})"}},
    };
    for (const Case &c : cases) EXPECT_EQ(peer().subscribe(c.options), c.want) << c.options;
}

// A subscriber back after the ring dropped changes it had not seen is told which ids are gone
// (in the first message only), and the log names them; one the ring still covers is not.
TEST_F(DrvHistory, ChangesTheRingDroppedAreNamedToTheSubscriberAndLogged) {
    load(table(SIG, 4));
    for (int k = 0; k < 8; k++) pass({{0, 100 + k, double(k)}});  // ids 1..8, the ring keeps 4..8
    drv_param_chunk_size = 2;
    EXPECT_EQ(peer().subscribe(R"({"vars":[0],"buffer_id":2})"),
              (std::vector<std::string>{
                  R"({"buffer_id":5,"initial":1,"lost":[2,3],"time":103,"changes":[["v0",0,3],["v0",1,4]]})",
                  R"({"buffer_id":7,"initial":1,"time":105,"changes":[["v0",0,5],["v0",1,6]]})",
                  R"({"buffer_id":8,"initial":1,"time":107,"changes":[["v0",0,7]]})",
              }));
    EXPECT_TRUE(logged("cannot replay changes 2 - 3: the history holds them from 4"));
    log_lines.clear();
    EXPECT_EQ(peer().subscribe(R"({"vars":[0],"buffer_id":4})").front(),
              R"({"buffer_id":5,"initial":1,"time":103,"changes":[["v0",0,3],["v0",1,4]]})");
    EXPECT_FALSE(std::any_of(log_lines.begin(), log_lines.end(),
                             [](const std::string &l) { return l.find("cannot replay") != std::string::npos; }));
}

// A program with a history queues rather than holds back, and a peer it drops comes back for
// what it missed. A single subscription's passes go to a peer that reads, however far past the
// output bound (a first publication of 10^6 values); but a peer whose other subscriptions alone
// give it more than the bound in one pass is dropped at once, with the line of a peer that does
// not read, before the rest of them queue a message each.
TEST_F(DrvHistory, APeerThatCannotTakeOnePassOfItsSubscriptionsIsDroppedAtOnce) {
    const int n = 6000;  // a pass: 6 messages of 1000 rows by index, some 14 KB each
    load(table(SIG, n));
    drv_param_chunk_size = 1000;
    ns_param_max_output = 64 << 10;
    ns_on_notice = [](const char *line) { notices.emplace_back(line); };
    struct Case {
        int subs, passes;
        bool dropped;
    } cases[] = {{1, 2, false}, {20, 1, true}};
    double value = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.subs) + " subscriptions");
        notices.clear();
        Peer &p = peer();
        for (int k = 0; k < c.subs; k++)
            p.request("subscribe", R"({"event":"update","id":")" + std::to_string(k) +
                                       R"(","options":{"no_initial":1,"as_index":1}})");
        EXPECT_EQ(p.recv(size_t(c.subs)).size(), size_t(c.subs));
        ns_conn_t *link = small_link(p);
        ASSERT_NE(link, nullptr);
        for (int r = 0; r < c.passes; r++) {
            value++;
            for (int i = 0; i < n; i++) drv_change_value_and_push(i, 1000 * int64_t(value) + i, value);
            drv_update_pass();
        }
        if (c.dropped) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices[0].find("does not read: "), std::string::npos) << notices[0];
            uint32_t backlog = uint32_t(atol(notices[0].c_str() + notices[0].find("does not read: ") + 15));
            EXPECT_LE(backlog, 2 * ns_param_max_output) << "unsent as it was dropped";
            EXPECT_TRUE(pump([] { return ns_rpc_subscription_count("update") == 0; }));
            continue;
        }
        EXPECT_GT(unsent(link), ns_param_max_output);
        std::vector<double> last(n, 0);
        pump(
            [&] {
                for (const std::string &d : p.data(0)) take_rows(d, last);
                return std::count(last.begin(), last.end(), value) == n;
            },
            20000);
        EXPECT_EQ(std::count(last.begin(), last.end(), value), n);
        EXPECT_TRUE(notices.empty()) << notices[0];
        p.drop();
        ASSERT_TRUE(pump([] { return ns_rpc_subscription_count("update") == 0; }));
    }
}

// Rows as the reader hands them out, payloads by their type and text.
struct read_row_t {
    int64_t index, time;
    uint64_t value_bits;
    int16_t error;
    int payload_type;
    std::string payload;
    bool operator==(const read_row_t &) const = default;
};

std::vector<read_row_t> read_rows(const std::string &text, int flat_level) {
    std::string buf = text;
    json_ctx_t ctx;
    json_init_ctx(&ctx);
    ctx.flat_level = int16_t(flat_level);
    std::vector<read_row_t> rows;
    if (json_tok_t *root = json_read_ctx(&ctx, buf.data(), int(buf.size())))
        drv_read_update(
            root,
            [](void *out, const drv_update_row_t *r) {
                read_row_t row{r->index, r->time, 0, r->error, r->payload ? r->payload->type : 0, ""};
                std::memcpy(&row.value_bits, &r->value, sizeof r->value);
                if (r->payload)
                    row.payload.assign(r->payload->ctx->text + r->payload->start,
                                       size_t(r->payload->end - r->payload->start));
                static_cast<std::vector<read_row_t> *>(out)->push_back(row);
            },
            &rows);
    json_free_ctx(&ctx);
    return rows;
}

// A driver's connection keeps rows of plain values whole (its flat level): they must read
// exactly as the same rows read cell by cell, whatever their cells and shape.
TEST(DrvReadUpdate, RowsKeptWholeReadAsTokenRows) {
    const char *rows[] = {"[0,1,2]",
                          "[3,0,-4,5]",
                          "[1]",
                          "[1,2]",
                          "[]",
                          "[ ]",
                          "[0, 1,2]",
                          "[0,1,2.5,7]",
                          "[4,1,-2.5]",
                          "[6,0,1.5e-3,2]",
                          "[7,0,12.,1]",
                          "[1,0,1e3,0,9]",
                          "[2,0,3,0,{\"a\":[1]}]",
                          "[2,0,3,0,[1,2]]",
                          "[-0,-0,-0,-0]",
                          "[01,002,3]",
                          "[1,2,3,4,5,6]",
                          "[\"1\",2,3]",
                          "[99999999999999999999,1,123456789012345678,1234567890123456789]",
                          "[0,1,null,true]",
                          "[1,2,-]"};
    for (const char *row : rows) {
        // Each row alone, then between two plain rows, as the run of rows in a message is read.
        for (std::string changes : {std::string(row), "[5,1,6]," + std::string(row) + ",[7,1,8,9]"}) {
            std::string text = R"({"sn":1,"time":1000,"changes":[)" + changes + "]}";
            std::vector<read_row_t> want = read_rows(text, 0), got = read_rows(text, 3);
            EXPECT_EQ(got, want) << text;
        }
    }
    // Rows at another level are tokenized as ever.
    std::string text = R"({"time":1000,"changes":[[0,1,2]]})";
    EXPECT_EQ(read_rows(text, 2), read_rows(text, 0));
    EXPECT_EQ(read_rows(text, 3).size(), 1u);
}

// The row reader takes plain integers without the parser's conversions: every cell must read as
// those conversions read it, whatever its text.
TEST(DrvReadUpdate, CellsReadAsTheParserConvertsThem) {
    const char *cells[] = {"0",
                           "7",
                           "-12",
                           "345",
                           "-6789",
                           "10203",
                           "12345678901234567",
                           "123456789012345678",
                           "-123456789012345678",
                           "1234567890123456789",
                           "-0",
                           "2.5",
                           "-0.125",
                           "1e3",
                           "99999999999999999999",
                           "true",
                           "false",
                           "null",
                           "\"42\"",
                           "\" 42\"",
                           "\"4x\"",
                           "-",
                           "01"};
    for (const char *cell : cells) {
        std::string text = std::string(R"({"time":1000,"changes":[[)") + cell + ",1," + cell + "," + cell + "]]}";
        json_tok_t *root = json_safe(text.c_str(), int(text.size()));
        ASSERT_TRUE(root) << cell;
        const json_tok_t *c = json_tok(json_tok(root, "changes"), "0") + 1;
        std::vector<drv_update_row_t> rows;
        drv_read_update(
            root,
            [](void *ctx, const drv_update_row_t *r) {
                static_cast<std::vector<drv_update_row_t> *>(ctx)->push_back(*r);
            },
            &rows);
        ASSERT_EQ(rows.size(), 1u) << cell;
        EXPECT_EQ(rows[0].index, json_toi(c)) << cell;
        EXPECT_EQ(rows[0].time, 1001) << cell;
        double want = json_tod(c);
        EXPECT_TRUE(std::memcmp(&rows[0].value, &want, sizeof want) == 0) << cell << ": " << rows[0].value;
        EXPECT_EQ(rows[0].error, int16_t(json_toi(c))) << cell;
        json_free(root);
        EXPECT_EQ(read_rows(text, 3), read_rows(text, 0)) << cell;
    }
    // Steps that would run the time past its range stop at its end.
    std::string text = R"({"time":1000,"changes":[[0,9223372036854775807,1],[0,9223372036854775807,2]]})";
    json_tok_t *root = json_safe(text.c_str(), int(text.size()));
    int64_t last = 0;
    drv_read_update(
        root, [](void *ctx, const drv_update_row_t *r) { *static_cast<int64_t *>(ctx) = r->time; }, &last);
    EXPECT_EQ(last, INT64_MAX);
    json_free(root);
}

}  // namespace
