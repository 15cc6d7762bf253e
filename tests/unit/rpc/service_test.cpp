// Service runtime: the peer table from "services.json", its connections and the channel lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/times.h"
#include "net/ns.h"
#include "net/ns_bnry.h"
#include "rpc/service.h"

namespace {

std::vector<std::string> lines;

// Logger line callback: copies the raw line by its length, drops the first 20 characters and any
// trailing CR or LF, so a line of 20 characters or fewer is kept as an empty string.
void capture(const char *line, int len) {
    std::string s(line, (size_t)len);
    // Drop the stamp ("Mon dd hh:mm:ss.mmm ") and the line end.
    s = s.size() > 20 ? s.substr(20) : std::string();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    lines.push_back(s);
}

// True when any captured line contains the text anywhere, so checks match a fragment and ignore
// the level prefix and what follows.
bool logged(const std::string &text) {
    for (auto &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Each test gets a fresh temporary directory, a logger whose lines land in the capture vector with
// the service and app channels on, and an initialised RPC layer; TearDown undoes these in reverse,
// unloading the table after the RPC layer is freed.
struct Service : ::testing::Test {
    // A writable array because mkdtemp replaces the trailing XXXXXX in place.
    char dir[64] = "/tmp/service_testXXXXXX";

    void SetUp() override {
        ASSERT_TRUE(mkdtemp(dir));
        lines.clear();
        service_logger = logger_init();
        // Flag 1 together with LOGGER_ENABLED makes the logger hand each line to line_cb instead
        // of a file or the console.
        service_logger->flags = 1 | LOGGER_ENABLED;  // no file, no echo: lines go to capture
        service_logger->line_cb = capture;
        logger_start(service_logger);
        service_param_log_service = service_param_log_app = 1;
        ns_rpc_init();
    }
    void TearDown() override {
        ns_rpc_free();
        service_unload();
        logger_free(service_logger);
        service_logger = nullptr;
        // The peer test installs hooks into the runtime; clearing them keeps them from firing in
        // later tests.
        service_on_connect = service_on_disconnect = nullptr;
        file_remove_dir(dir);
    }
    // Writes the text into the test directory and returns its full path; the result of file_write
    // is not checked, so a failed write shows up later as a failed load.
    std::string write(const char *name, const std::string &text) {
        std::string path = std::string(dir) + "/" + name;
        file_write(path.c_str(), text.data(), (int64_t)text.size());
        return path;
    }
};

// Every element of the array takes one slot in file order, including refused ones, which stay as
// zeroed slots with empty name and host.
TEST_F(Service, EntriesTakeDefaultsLimitsAndOneSlotEach) {
    std::string long_name(40, 'n'), long_host(120, 'h'), cut_host(31, 'h');
    std::string path = write("services.json", R"([
        {"name":"sock","unix_socket":"nowhere.us"},
        {"name":"ws","port":0,"tcp_port":11200},
        {"name":"off","enabled":0,"port":7},
        {"host":"nameless"},
        {"name":"zero","timeout":0,"enabled":0},
        {"name":"big","timeout":70000,"enabled":0},
        {"name":")" + long_name + R"("},
        {"name":"far","host":")" + long_host + R"(","port":9},
        42,
        {"name":"badport","port":70000}
    ])");
    // The return value counts slots, not accepted peers: ten elements give 10 although five are
    // refused.
    ASSERT_EQ(service_load(path.c_str()), 10);
    int count = 0;
    service_t *t = service_services(&count);
    ASSERT_EQ(count, 10);

    struct Case {
        int i;
        const char *name, *host, *sock;
        int port, timeout, enabled;
        bool connection;
    } cases[] = {
        {0, "sock", "localhost", "nowhere.us", 0, 10000, 1, true},
        {1, "ws", "localhost", "", 11200, 10000, 1, true},
        {2, "off", "localhost", "", 7, 10000, 0, false},
        {3, "", "", "", 0, 0, 0, false},                   // no name: empty slot
        {4, "zero", "localhost", "", 0, 10000, 0, false},  // 0 means the default
        {5, "", "", "", 0, 0, 0, false},                   // past the 16 bits passed on: refused
        {6, "", "", "", 0, 0, 0, false},                   // name too long: refused
        {7, "far", cut_host.c_str(), "", 9, 10000, 1, true},
        {8, "", "", "", 0, 0, 0, false},  // not an object
        {9, "", "", "", 0, 0, 0, false},  // a port that would wrap: refused
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.i);
        const service_t &s = t[c.i];
        EXPECT_STREQ(s.name, c.name);
        EXPECT_STREQ(s.host, c.host);
        EXPECT_STREQ(s.unix_socket, c.sock);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.timeout, c.timeout);
        EXPECT_EQ(s.enabled, c.enabled);
        // Only accepted, enabled entries get a connection object; disabled entries are kept but
        // not connected.
        EXPECT_EQ(s.rpc != nullptr, c.connection);
        // Loading only starts connecting; nothing is connected until ns_poll runs.
        EXPECT_EQ(s.connected, 0);
    }
    EXPECT_TRUE(logged("connecting services"));
    EXPECT_TRUE(logged("connecting ws on localhost:11200 ..."));
    // The log shows the 120-character host whole while the stored host is cut to 31 characters, so
    // the connection uses the file's full value.
    EXPECT_TRUE(logged("connecting far on " + long_host + ":9 ..."));  // the file's host, whole
    // Entry numbers in messages count from 1: slot 5 is reported as entry 6.
    EXPECT_TRUE(logged("entry 6 (big): \"timeout\" must be a whole number from 0 to 65535"));
    EXPECT_TRUE(logged("service name too long"));
    EXPECT_TRUE(logged("entry 10 (badport): \"port\" must be a whole number from 0 to 65535"));

    // Lookup returns a pointer into the table itself, and refused slots are never matched.
    EXPECT_EQ(service_get("off"), &t[2]);
    EXPECT_EQ(service_get(nullptr), nullptr);
    EXPECT_EQ(service_get("missing"), nullptr);
    // The list is heap text that the caller frees; refused slots are left out and disabled peers
    // read "disabled".
    char *list = service_list();
    EXPECT_STREQ(list, R"({"sock":"disconnected","ws":"disconnected","off":"disabled","zero":"disabled",)"
                       R"("far":"disconnected"})");
    free(list);
}

// A bad value refuses only its own entry and writes exactly one error line; its neighbours still
// load.
TEST_F(Service, AValueOfTheWrongTypeOrRangeRefusesItsEntryWithOneLine) {
    struct Case {
        const char *entry, *line;
    } cases[] = {
        {R"({"name":"a","timeout":"2OOO"})", R"(entry 2 (a): "timeout" must be a whole number)"},
        {R"({"name":"a","timeout":-1})", R"(entry 2 (a): "timeout" must be a whole number)"},
        {R"({"name":"a","timeout":1e999})", R"(entry 2 (a): "timeout" must be a whole number)"},
        {R"({"name":"a","timeout":2000.5})", R"(entry 2 (a): "timeout" must be a whole number)"},
        {R"({"name":"a","timeout":99999999999999999999})", R"(entry 2 (a): "timeout" must be a whole number)"},
        {R"({"name":"a","unix_socket":5})", R"(entry 2 (a): "unix_socket" must be a text)"},
        {R"({"name":"a","host":null,"port":9})", R"(entry 2 (a): "host" must be a text)"},
        {R"({"name":"a","tcp_port":"112OO"})", R"(entry 2 (a): "tcp_port" must be a whole number from 0 to 65535)"},
        {R"({"name":"a","timeout":"2000 ms"})", R"(entry 2 (a): "timeout" must be a whole number)"},
        {R"({"name":"a","port":-5})", R"(entry 2 (a): "port" must be a whole number from 0 to 65535)"},
        {R"({"name":"a","port":[1]})", R"(entry 2 (a): "port" must be a whole number from 0 to 65535)"},
        {R"({"name":"a","enabled":"on"})", R"(entry 2 (a): "enabled" must be a whole number)"},
        {R"({"name":7,"enabled":0})", R"(entry 2: "name" must be a text)"},
        {R"({"name":"a","unix_socket":"a.us","unix_socket":"b.us"})", R"(entry 2 (a): "unix_socket" given twice)"},
        {R"({"name":"a\u0000x","unix_socket":"a.us"})", R"(entry 2: "name" must be a text without NUL bytes)"},
        {R"({"name":"a","unix_socket":"a.us\u0000x"})", R"(entry 2 (a): "unix_socket" must be a text without NUL)"},
        {R"({"unix_socket":"x.us"})", R"(entry 2: "name" must be present)"},
        {R"(["a"])", "entry 2: not an object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        // Unloading first keeps the previous case's table and lines from affecting this one.
        service_unload();
        lines.clear();
        std::string path = write("services.json", std::string(R"([{"name":"first","enabled":0},)") + c.entry +
                                                      R"(,{"name":"last","enabled":0}])");
        ASSERT_EQ(service_load(path.c_str()), 3);
        EXPECT_NE(service_get("first"), nullptr) << "the other entries still load";
        EXPECT_NE(service_get("last"), nullptr);
        EXPECT_EQ(service_get("a"), nullptr) << "the entry with a bad value is refused";
        // The refused entry still occupies slot 1, with no connection; a null count pointer is
        // accepted.
        EXPECT_EQ(service_services(nullptr)[1].rpc, nullptr);
        int said = 0;
        // Counts lines carrying the "error: <path>: " prefix followed by the expected message, so
        // a repeated report makes said 2 and fails.
        for (auto &l : lines) said += l.find("error: " + path + ": " + c.line) != std::string::npos;
        EXPECT_EQ(said, 1) << "one line naming the file, the entry and the key";
    }
}

// Numbers are read with the file's number rule: any JSON number form, a text holding a number,
// true, false and null. Each of these dropped its entry, and drv_calc then exited for no "core".
TEST_F(Service, NumbersInEveryFormTheRuleReads) {
    std::string path = write("services.json", R"([
        {"name":"a","enabled":true,"timeout":"2000","port":"23601"},
        {"name":"b","timeout":2000.0,"port":null,"tcp_port":11200,"enabled":false},
        {"name":"c","timeout":2e3,"port":23601.0,"enabled":2},
        {"name":"d","enabled":null,"port":true},
        {"name":"e","enabled":"0","timeout":null}
    ])");
    ASSERT_EQ(service_load(path.c_str()), 5);
    struct Case {
        const char *name;
        int port, timeout, enabled;
    } cases[] = {
        {"a", 23601, 2000, 1}, {"b", 11200, 2000, 0}, {"c", 23601, 2000, 1}, {"d", 1, 10000, 0}, {"e", 0, 10000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const service_t *s = service_get(c.name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->port, c.port);
        EXPECT_EQ(s->timeout, c.timeout);
        EXPECT_EQ(s->enabled, c.enabled);
    }
    // None of these forms produces an error line.
    EXPECT_FALSE(logged("error:"));
}

// A missing file, a top-level object and text that is not JSON all load 0 peers; "connecting
// services" appears only when the file exists.
TEST_F(Service, FilesWithoutPeers) {
    struct Case {
        const char *text;
        bool logged;
    } cases[] = {{nullptr, false}, {R"({"name":"x"})", true}, {"not json", true}};
    for (const Case &c : cases) {
        lines.clear();
        // This path is never written, so the first case loads a file that does not exist.
        std::string path = std::string(dir) + "/none.json";
        if (c.text) path = write("services.json", c.text);
        EXPECT_EQ(service_load(path.c_str()), 0) << (c.text ? c.text : "missing");
        EXPECT_EQ(logged("connecting services"), c.logged);
        // Only the "not json" case starts with 'n'.
        if (c.text && *c.text == 'n') {
            EXPECT_TRUE(logged("error: " + path + ": line 1, column ")) << "a syntax error says where";
        }
    }
}

// Loading stops once SERVICE_MAX slots are filled and the extra entries are ignored; the checks on
// s255 and s256 hold when SERVICE_MAX is 256.
TEST_F(Service, TableHoldsAtMostItsSize) {
    std::string text = "[";
    for (int i = 0; i < SERVICE_MAX + 3; i++)
        text += std::string(i ? "," : "") + R"({"enabled":0,"name":"s)" + std::to_string(i) + "\"}";
    std::string path = write("services.json", text + "]");
    EXPECT_EQ(service_load(path.c_str()), SERVICE_MAX);
    EXPECT_NE(service_get("s255"), nullptr);
    EXPECT_EQ(service_get("s256"), nullptr);
}

// The hooks are captureless lambdas, so they report through these globals.
service_t *seen_connect, *seen_disconnect;
std::string answer;

TEST_F(Service, PeerConnectsOverItsWholeSocketPathAndReportsLoss) {
    // The listening side serves a method registered through the runtime.
    service_api(
        "twice", [](ns_rpc_request_t *req) { ns_rpc_response_int(req, 2 * json_int(req->params, "n")); }, nullptr, "n",
        nullptr);
    // A socket path longer than the stored 31 characters must still be used whole.
    std::string sock = std::string(dir) + "/a_rather_long_socket_name.us";
    // Longer than the 31 stored characters, which proves the full path from the file is what gets
    // dialled.
    ASSERT_GT(sock.size(), 31u);
    ns_conn_t *listener = ns_rpc_bnry_unix_listen(sock.c_str(), nullptr, nullptr);
    ASSERT_NE(listener, nullptr);
    std::string path = write("services.json", R"([{"name":"peer","unix_socket":")" + sock + R"(","timeout":2000}])");
    service_on_connect = [](service_t *s) { seen_connect = s; };
    service_on_disconnect = [](service_t *s) { seen_disconnect = s; };
    seen_connect = seen_disconnect = nullptr;
    ASSERT_EQ(service_load(path.c_str()), 1);
    service_t *s = service_get("peer");
    // Polls the event loop until the peer connects or the time_clock deadline passes; ns_poll
    // drives both ends here.
    int64_t end = time_clock() + 3000;
    while (!s->connected && time_clock() < end) ns_poll();
    ASSERT_EQ(s->connected, 1);
    EXPECT_EQ(seen_connect, s);
    EXPECT_TRUE(logged("service connected: peer"));
    char *list = service_list();
    EXPECT_STREQ(list, R"({"peer":"connected"})");
    free(list);
    answer.clear();
    ns_rpc_request(
        s->rpc, "twice", R"({"n":21})", 0,
        [](ns_rpc_request_t *, ns_rpc_response_t *resp, void *) {
            // The callback stores the result as text, or "error" when the response has no result,
            // so an empty answer means no reply yet.
            answer = resp->result ? json_toktostr(resp->result) : "error";
        },
        nullptr);
    end = time_clock() + 3000;
    while (answer.empty() && time_clock() < end) ns_poll();
    // The peer doubles n: 21 gives 42.
    EXPECT_EQ(answer, "42");

    ns_close(listener);
    // Closes every connection the listener accepted while skipping listeners and the service's own
    // client connection, so the client sees the far end go away.
    for (ns_conn_t *c = ns_connections; c; c = c->next)
        if (c != listener && !(c->flags & NS_F_LISTENER) && ns_rpc_get_nc(s->rpc) != c) ns_close(c);
    end = time_clock() + 3000;
    while (s->connected && time_clock() < end) ns_poll();
    EXPECT_EQ(s->connected, 0);
    EXPECT_EQ(seen_disconnect, s);
    EXPECT_TRUE(logged("service disconnected: peer"));
}

TEST_F(Service, ChannelLines) {
    struct Case {
        uint8_t srv, app;
        uint32_t id;
        // Id 0 prints nine dashes in place of the zero-padded nine-digit id.
        const char *text, *want;  // want none: nothing written
    } cases[] = {
        {1, 1, 7, "hello", " SRV [000000007] hello"},
        {1, 1, 0, "hello", " SRV [---------] hello"},
        {1, 1, 0, "", ""},  // an empty message is an empty line
        {0, 1, 0, "hello", nullptr},
    };
    for (const Case &c : cases) {
        lines.clear();
        service_param_log_service = c.srv;
        // With the service channel off, service_log writes nothing at all.
        service_log(c.id, "%s", c.text);
        if (!c.want) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.want);
    }
    lines.clear();
    service_log_app(12, "x=%d", 5);
    service_log_app(0, "%s", "y");
    const char *empty = "";
    // A non-literal format, passed as a variable.
    service_log_app(3, empty);  // an empty format writes nothing
    // Turning the app channel off makes the following call silent and also leaves the RPC app hook
    // unset below.
    service_param_log_app = 0;
    service_log_app(3, "z");
    EXPECT_EQ(lines, (std::vector<std::string>{" APP [000000012] x=5", " APP [---------] y"}));

    // A layer formats its lines only when its channel is on.
    service_param_log_ns = 1;
    service_param_log_bnry = 0;
    // Installs each layer's log hook only when its channel is on and clears it otherwise.
    service_set_log_hooks();
    EXPECT_NE(ns_on_log, nullptr);
    EXPECT_EQ(ns_bnry_on_log, nullptr);
    EXPECT_EQ(ns_rpc_on_log_app, nullptr);
    service_param_log_ns = 0;
    service_set_log_hooks();
    EXPECT_EQ(ns_on_log, nullptr);
}

}  // namespace
