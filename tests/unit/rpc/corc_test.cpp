#include "rpc/corc_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "net/ns_bnry.h"
#include "ns_test_util.h"

namespace {

struct Delivery {
    int32_t row;
    uint64_t time;
    double value;
    int32_t error;
    std::string payload;
    bool operator==(const Delivery &) const = default;
};

std::vector<Delivery> got;
std::vector<std::string> names, lines;

// Rows: core variable 5 twice, 3 once, and two rows that name none (absent, negative).
struct CoreClient : ::testing::Test {
    std::string path = "/tmp/corc_test_" + std::to_string(getpid()) + ".json";
    void SetUp() override {
        std::ofstream(path) << R"({"signature":"S","keys":{"vars":["name","varid"]},"rows":{"vars":[)"
                            << R"(["r0",5],["r1",3],["r2",{}],["r3",5],["r4",-4]]}})";
        got.clear();
        names.clear();
        lines.clear();
        file_change_init();
        corc_param_vars_file = path.c_str();
        corc_param_var_size = 4;
        corc_on_log = [](const char *line) { lines.push_back(line); };
        corc_on_upload_var = [](int32_t, const json_tok_t *row) { names.push_back(corc_param_str(row, "name", "")); };
        corc_on_update = [](int32_t row, uint64_t time, double value, int32_t error, const json_tok_t *payload) {
            char *text = payload ? json_stringify(payload, nullptr) : nullptr;
            got.push_back({row, time, value, error, text ? text : ""});
            free(text);
        };
        corc_init();
        corc_poll();
    }
    void TearDown() override {
        corc_free();
        corc_on_log = nullptr;
        corc_on_upload_var = nullptr;
        corc_on_update = nullptr;
        corc_on_history_lost = nullptr;
        corc_param_replay = 0;
        corc_param_vars_file = nullptr;
        unlink(path.c_str());
    }
    void apply(std::string text) {
        json_tok_t *data = json_read(text.data(), int(text.size()));
        ASSERT_NE(data, nullptr) << text;
        corc_apply_update(data, 7);
        json_free(data);
    }
};

TEST_F(CoreClient, RowsMapOnlyTheCoreVariablesTheyName) {
    EXPECT_EQ(corc_vars_count, 5);
    EXPECT_EQ(corc_sn, 1);
    EXPECT_STREQ(corc_signature, "S");
    // "varid" is asked for first, so the program's own column still reads right.
    EXPECT_EQ(names, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
    EXPECT_EQ(std::vector<int32_t>(corc_varid_by_index, corc_varid_by_index + 5),
              (std::vector<int32_t>{5, 3, -1, 5, -1}));
    std::vector<std::pair<int32_t, int32_t>> index;
    for (const corc_entry_t &e : corc_index) index.emplace_back(e.varid, e.row);
    EXPECT_EQ(index, (std::vector<std::pair<int32_t, int32_t>>{{3, 1}, {5, 0}, {5, 3}}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[---------] 2 rows without a valid varid, the first is row 2"),
              lines.end());
}

TEST_F(CoreClient, UpdateWalkFansOutInRowOrderAndKeepsTheTime) {
    struct Case {
        const char *data;
        std::vector<Delivery> want;
    } cases[] = {
        // Steps add up; a two-cell row neither delivers nor moves the time; a negative or unknown
        // variable moves it but reaches no row.
        {R"({"sn":1,"time":1000,"changes":[[5,0,1.5],[3,10,2,7,{"p":1}],[9,5,1],[-1,100,0],[3,1],[3,0,4]]})",
         {{0, 1000, 1.5, 0, ""}, {3, 1000, 1.5, 0, ""}, {1, 1010, 2, 7, R"({"p":1})"}, {1, 1115, 4, 0, ""}}},
        // Variables in order, then again and back: each still reaches all of its rows.
        {R"({"sn":1,"time":1000,"changes":[[3,0,1],[5,0,2],[5,0,3],[3,0,4],[4,0,5],[5,0,6]]})",
         {{1, 1000, 1, 0, ""},
          {0, 1000, 2, 0, ""},
          {3, 1000, 2, 0, ""},
          {0, 1000, 3, 0, ""},
          {3, 1000, 3, 0, ""},
          {1, 1000, 4, 0, ""},
          {0, 1000, 6, 0, ""},
          {3, 1000, 6, 0, ""}}},
        {R"({"sn":2,"time":1000,"changes":[[5,0,1]]})", {}},  // another load's message
        {R"({"time":1000,"changes":[[5,0,1]]})", {}},         // no sn at all
        {R"({"sn":1,"time":0,"changes":[[5,0,1]]})", {}},     // no time
        {R"({"sn":1,"time":1000})", {}},
    };
    for (const Case &c : cases) {
        got.clear();
        apply(c.data);
        EXPECT_EQ(got.size(), c.want.size()) << c.data;
        EXPECT_TRUE(got == c.want) << c.data;
    }
}

// A row without a core variable, or a value that is not finite (it would go out as 0), is
// refused before the connection is even looked at.
TEST_F(CoreClient, WriteThatCannotBeSentFailsAtOnce) {
    struct Case {
        int32_t row;
        double value;
        int32_t code;
    } cases[] = {{2, 1, NS_RPC_ERROR_PARAMS},         {4, 1, NS_RPC_ERROR_PARAMS},
                 {5, 1, NS_RPC_ERROR_PARAMS},         {-1, 1, NS_RPC_ERROR_PARAMS},
                 {0, NAN, NS_RPC_ERROR_PARAMS},       {0, INFINITY, NS_RPC_ERROR_PARAMS},
                 {0, -INFINITY, NS_RPC_ERROR_PARAMS}, {0, 1, NS_RPC_ERROR_DISCONNECTED}};
    for (const Case &c : cases) {
        int32_t code = -1;
        corc_set_var(
            c.row, c.value, nullptr, 0, [](int32_t k, void *u) { *static_cast<int32_t *>(u) = k; }, &code);
        EXPECT_EQ(code, c.code) << "row " << c.row << " value " << c.value;
    }
}

// A program that writes again whenever a write fails. The write made while its connection is
// being deleted is refused by the connection: it must still be answered, and its record freed.
int32_t g_sets, g_answers;
void write_again(int32_t code, void *) {
    g_answers++;
    if (code != NS_RPC_ERROR_DISCONNECTED || g_sets == 5) return;
    g_sets++;
    corc_set_var(0, 1, nullptr, 0, write_again, nullptr);
}

TEST_F(CoreClient, AWriteRefusedByAClosingConnectionIsAnswered) {
    ns_rpc_init();
    corc_param_connection = ns_rpc_bnry_unix_connect((path + ".nowhere").c_str(), 5000, nullptr, nullptr);
    g_sets = 1, g_answers = 0;
    corc_set_var(0, 1, nullptr, 0, write_again, nullptr);
    ns_rpc_free();  // fails the queued write, then deletes the connection
    corc_param_connection = nullptr;
    EXPECT_EQ(g_sets, 5);
    EXPECT_EQ(g_answers, g_sets) << "a write was never answered";
}

// A core on a UNIX socket that the test scripts: it records each request's method and params
// and answers with the text the test gives for that method (none: "result":true).
struct FakeCore {
    int lfd = -1, fd = -1;
    std::string in;
    struct Request {
        std::string method, params;
    };
    std::vector<Request> seen;
    std::function<std::string(const Request &, int nth)> answer;

    explicit FakeCore(const std::string &path) {
        lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path.c_str());
        unlink(path.c_str());
        EXPECT_EQ(bind(lfd, (sockaddr *)&sa, sizeof sa), 0);
        EXPECT_EQ(listen(lfd, 4), 0);
    }
    ~FakeCore() {
        if (fd >= 0) close(fd);
        close(lfd);
    }
    void send(const std::string &json) {
        uint32_t n = uint32_t(json.size());
        char h[8] = {'B', 'N', 'R', 'Y', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        std::string frame = std::string(h, 8) + json;
        EXPECT_EQ(write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
    }
    int count(const std::string &method) const {
        return int(std::count_if(seen.begin(), seen.end(), [&](const Request &r) { return r.method == method; }));
    }
    // One turn of the loop, then whatever the client sent.
    void turn() {
        ns_poll();
        if (fd < 0) fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
        char buf[4096];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) in.append(buf, size_t(n));
        while (in.size() >= 8) {
            uint32_t len = uint32_t(uint8_t(in[4])) << 24 | uint32_t(uint8_t(in[5])) << 16 |
                           uint32_t(uint8_t(in[6])) << 8 | uint8_t(in[7]);
            if (len & NS_BNRY_COMMAND) len = 0;  // a service command: no payload
            if (in.size() < 8 + len) break;
            std::string text = in.substr(8, len);
            in.erase(0, 8 + len);
            if (!len) continue;
            json_tok_t *msg = json_read(text.data(), int(text.size()));
            ASSERT_NE(msg, nullptr) << text;
            const char *method = json_param_str(msg, "method");
            const json_tok_t *params = json_param_tok(msg, "params");
            char *p = params ? json_stringify(params, nullptr) : nullptr;
            Request r{method ? method : "", p ? p : ""};
            free(p);
            char *id = json_stringify(json_param_tok(msg, "id"), nullptr);
            seen.push_back(r);
            std::string body = answer ? answer(r, count(r.method)) : "";
            send(R"({"jsonrpc":"2.0","id":)" + std::string(id) + "," +
                 (body.empty() ? std::string(R"("result":true)") : body) + "}");
            free(id);
            json_free(msg);
        }
    }
    bool pump(const std::function<bool()> &done, uint64_t ms) {
        for (uint64_t end = ns_clock() + ms; !done(); turn())
            if (ns_clock() > end) return false;
        return true;
    }
};

struct CoreClientPeer : CoreClient {
    std::unique_ptr<FakeCore> core;
    void SetUp() override {
        CoreClient::SetUp();
        ns_rpc_init();
        core = std::make_unique<FakeCore>(path + ".us");
    }
    // The client subscribes as soon as it is connected: the core's answers are set before.
    void connect() {
        corc_param_connection = ns_rpc_bnry_unix_connect((path + ".us").c_str(), 60000, nullptr, nullptr);
        ASSERT_TRUE(
            core->pump([&] { return core->fd >= 0 && corc_param_connection->flags & NS_RPC_F_CONNECTED; }, 3000));
    }
    void TearDown() override {
        corc_param_connection = nullptr;
        ns_rpc_free();
        core.reset();
        unlink((path + ".us").c_str());
        CoreClient::TearDown();
    }
    std::string subscribe_options(int nth) {
        int k = 0;
        for (const FakeCore::Request &r : core->seen)
            if (r.method == "subscribe" && ++k == nth) return r.params;
        return "";
    }
};

// A write answered with an error fails with its code; an error without a code is no success.
TEST_F(CoreClientPeer, WriteAnswersReachTheCallerWithTheirCode) {
    struct Case {
        const char *answer;
        int32_t code;
    } cases[] = {{"", 0},
                 {R"("error":{"code":4321,"message":"x"})", 4321},
                 {R"("error":{"message":"x"})", NS_RPC_ERROR_INTERNAL}};
    connect();
    for (const Case &c : cases) {
        core->answer = [&](const FakeCore::Request &r, int) { return r.method == "set" ? c.answer : ""; };
        int32_t code = -1;
        corc_set_var(
            0, 1, nullptr, 0, [](int32_t k, void *u) { *static_cast<int32_t *>(u) = k; }, &code);
        EXPECT_TRUE(core->pump([&] { return code != -1; }, 3000)) << c.answer;
        EXPECT_EQ(code, c.code) << c.answer;
    }
}

// The core refuses the first subscription and later closes the one it took: each time the client
// subscribes again on the same connection, and after the close it asks for the history after the
// last change it applied.
TEST_F(CoreClientPeer, SubscriptionClosedByTheCoreIsRenewedFromTheLastChange) {
    core->answer = [](const FakeCore::Request &r, int nth) {
        return r.method == "subscribe" && nth == 1 ? std::string(R"("error":{"code":4006,"message":"no"})") : "";
    };
    connect();
    ASSERT_TRUE(core->pump([&] { return core->count("subscribe") == 2; }, 2000)) << core->count("subscribe");
    const char *want = R"({"event":"update","options":{"signature":"S","sn":1,"as_index":1,"defined":1,)"
                       R"("no_initial":0,"vars":[3,5]}})";
    EXPECT_EQ(subscribe_options(1), want);
    EXPECT_EQ(subscribe_options(2), want) << "a refused subscription is asked again as it was";
    core->send(R"({"jsonrpc":"2.0","method":"subscription","params":{"event":"update","data":)"
               R"({"sn":1,"buffer_id":  42,"time":1000,"changes":[[3,0,2.5]]}}})");
    ASSERT_TRUE(core->pump([&] { return !got.empty(); }, 2000));
    EXPECT_TRUE(got == (std::vector<Delivery>{{1, 1000, 2.5, 0, ""}}));
    // A core that lost its history (killed, started again) numbers from its last save: the
    // latest id counts, not the largest, or the new core's changes would never be replayed.
    core->send(R"({"jsonrpc":"2.0","method":"subscription","params":{"event":"update","data":)"
               R"({"sn":1,"buffer_id":3,"time":2000,"changes":[[3,0,3.5]]}}})");
    ASSERT_TRUE(core->pump([&] { return got.size() == 2; }, 2000));
    core->send(R"({"jsonrpc":"2.0","method":"subscription","params":{"event":"update","close":true,)"
               R"("error":{"code":2300,"message":"dropped"}}})");
    ASSERT_TRUE(core->pump([&] { return core->count("subscribe") == 3; }, 2000));
    EXPECT_EQ(subscribe_options(3), R"({"event":"update","options":{"signature":"S","sn":1,"as_index":1,)"
                                    R"("defined":1,"no_initial":0,"buffer_id":4,"vars":[3,5]}})");
    core->pump([] { return false; }, 300);
    EXPECT_EQ(core->count("subscribe"), 3) << "a taken subscription is asked for once";
}

// Asked for a replay, the first subscription starts at the core's first change; the answers to
// it are flagged for the program, and a gap the core reports after a change the client had is
// handed on, with the time of the last change delivered, before the replay's rows.
TEST_F(CoreClientPeer, ReplayFromTheStartAndGapsAfterAKnownChangeReachTheProgram) {
    static std::vector<std::string> events;
    events.clear();
    corc_param_replay = 1;
    corc_on_update = [](int32_t row, uint64_t time, double, int32_t, const json_tok_t *) {
        events.push_back(std::to_string(row) + "@" + std::to_string(time) + (corc_initial ? " initial" : ""));
    };
    corc_on_history_lost = [](uint64_t since) { events.push_back("lost since " + std::to_string(since)); };
    connect();
    ASSERT_TRUE(core->pump([&] { return core->count("subscribe") == 1; }, 2000));
    EXPECT_EQ(subscribe_options(1), R"({"event":"update","options":{"signature":"S","sn":1,"as_index":1,)"
                                    R"("defined":1,"no_initial":0,"buffer_id":1,"vars":[3,5]}})");
    apply(R"({"sn":1,"buffer_id":5,"initial":1,"lost":[1,3],"time":1000,"changes":[[3,0,1]]})");
    apply(R"({"sn":1,"buffer_id":6,"time":1500,"changes":[[3,0,2],[3,20,3]]})");
    apply(R"({"sn":1,"buffer_id":9,"initial":1,"lost":[7,8],"time":2000,"changes":[[3,0,4]]})");
    EXPECT_EQ(events,
              (std::vector<std::string>{"1@1000 initial", "1@1500", "1@1520", "lost since 1520", "1@2000 initial"}))
        << "a gap before the first change had is no gap of the client's";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("history lost: changes 7 - 8") != std::string::npos;
    }));
}

// A file that is there but cannot be read is no deleted file: it must not unload the table.
TEST(CoreClientFile, UnreadableFileIsNotLoadedAsEmpty) {
    std::string dir = "/tmp/corc_test_dir_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    file_change_init();
    corc_param_vars_file = dir.c_str();
    int uploads = 0;
    static int *counter = &uploads;
    corc_on_after_upload = [] { ++*counter; };
    corc_init();
    corc_poll();
    EXPECT_EQ(uploads, 0);
    EXPECT_EQ(corc_sn, 0);
    corc_free();
    corc_on_after_upload = nullptr;
    corc_param_vars_file = nullptr;
    rmdir(dir.c_str());
}

// A table file that cannot be a table loads nothing and says why; a FIFO never blocks the
// daemon, nor does a link to what is no file.
TEST_F(CoreClient, AFileThatIsNoTableLoadsNothingAndSaysWhy) {
    struct Case {
        const char *what, *text, *line;
    } cases[] = {
        {"single quotes", "{'rows': {}}", "error while parsing json: line 1, column 2: invalid JSON"},
        {"letter O", "{\"rows\":{\"vars\":[[\"a\",5OO]]}}",
         "error while parsing json: line 1, column 24: invalid JSON"},
        {"trailing text", "{\"rows\":{}}}", "error while parsing json: line 1, column 12: invalid JSON"},
        {"fifo", nullptr, "error while reading file: not a regular file"},
        {"link", nullptr, "error while reading file: not a regular file"},  // to a directory
    };
    ASSERT_EQ(corc_vars_count, 5);
    std::ifstream in(path);
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string other = path + ".other";
    std::ofstream(other) << R"({"rows":{"vars":[]}})";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        if (c.text) std::ofstream(path) << c.text;
        else if (c.what[0] == 'f')
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            ASSERT_EQ(symlink("/", path.c_str()), 0);
        corc_free();
        lines.clear();
        names.clear();
        file_change_init();
        corc_init();
        corc_poll();
        EXPECT_EQ(corc_vars_count, 0);
        EXPECT_TRUE(names.empty());
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("[---------] ") + c.line), lines.end());
    }
    // A table kept on another partition and linked into place is that table.
    std::ofstream(other) << table;
    unlink(path.c_str());
    ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
    corc_free();
    file_change_init();
    corc_init();
    corc_poll();
    EXPECT_EQ(corc_vars_count, 5);
    unlink(other.c_str());
    // So is one saved with the byte-order mark Windows editors write first.
    unlink(path.c_str());
    std::ofstream(path) << "\xEF\xBB\xBF" << table;
    corc_free();
    file_change_init();
    corc_init();
    corc_poll();
    EXPECT_EQ(corc_vars_count, 5);
}

// The texts a program keeps are the client's copies: they outlive the file's parse, a row whose
// text equals the row before's shares its copy, and they stay readable in the unload hooks.
TEST(CoreClientFile, KeptTextsOutliveTheParseUntilTheUnloadHooks) {
    std::string path = "/tmp/corc_test_texts_" + std::to_string(getpid()) + ".json";
    std::ofstream(path) << R"({"keys":{"vars":["varid","name","kind"]},"rows":{"vars":[)"
                        << R"([1,"a","HR"],[2,"b","HR"],[3,"c","IR"],[4,"d"]]}})";
    static std::vector<const char *> kept;  // name and kind of each row
    static std::vector<std::string> at_unload;
    kept.clear();
    at_unload.clear();
    file_change_init();
    corc_param_vars_file = path.c_str();
    corc_on_upload_var = [](int32_t, const json_tok_t *row) {
        kept.push_back(corc_param_str(row, "name", nullptr));
        kept.push_back(corc_param_str(row, "kind", "none"));
    };
    corc_on_before_unload = [] { at_unload.assign(kept.begin(), kept.end()); };
    corc_init();
    corc_poll();
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept[1], kept[3]);
    EXPECT_NE(kept[3], kept[5]);
    corc_free();
    EXPECT_EQ(at_unload, (std::vector<std::string>{"a", "HR", "b", "HR", "c", "IR", "d", "none"}));
    corc_on_upload_var = nullptr;
    corc_on_before_unload = nullptr;
    corc_param_vars_file = nullptr;
    unlink(path.c_str());
}

}  // namespace
