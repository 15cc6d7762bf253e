#include "modbus/drv_mb.h"

#include "base/crc.h"
#include "base/err.h"
#include "base/hton.h"
#include "base/times.h"
#include "log_capture.h"
#include "net/ns.h"
#include "ns_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void capture(uint32_t, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    capture_log_v(format, ap);
    va_end(ap);
}
bool logged_part(const std::string &part) {
    for (const std::string &l : log_lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Every answer a queued write got, by caller: a write answered twice or never shows here.
std::map<uintptr_t, std::vector<int>> answers;
void record_answer(ns_rpc_request_t *req, int code) { answers[(uintptr_t)req].push_back(code); }
ns_rpc_request_t *caller(int n) { return reinterpret_cast<ns_rpc_request_t *>(uintptr_t(0x1000 + n)); }
std::vector<int> answered(int n) { return answers.count(0x1000 + n) ? answers[0x1000 + n] : std::vector<int>{}; }

using Bytes = std::string;

Bytes be16(unsigned v) { return {char(v >> 8), char(v & 0xFF)}; }

// One request as the device saw it.
struct Req {
    uint16_t tid;
    uint8_t unit, fn;
    uint16_t start, count;
    Bytes pdu;  // function code and data
};

// What the device sends back; the script may change any of it.
struct Answer {
    Bytes pdu;
    uint8_t unit;
    uint16_t tid;
    bool silent = false;   // no answer
    bool hang_up = false;  // close the connection instead
    bool bad_crc = false;
    int delay_ms = 0;
};

// A scripted Modbus device on loopback TCP (MBAP or RTU framing) or on the controlling end of a
// pseudo-terminal. It holds 65536 registers and coils and answers like a device unless the
// script says otherwise.
struct Peer {
    bool rtu = false;
    int lfd = -1;
    struct Client {
        int fd;
        Bytes in;
    };
    std::vector<Client> clients;
    int accepts = 0;
    std::vector<uint16_t> regs = std::vector<uint16_t>(65536);
    std::vector<uint8_t> coils = std::vector<uint8_t>(65536);
    std::vector<Req> reqs;
    std::function<void(const Req &, Answer &)> script;
    struct Out {
        uint64_t due;
        int fd;
        Bytes bytes;
    };
    std::vector<Out> out;
    int pty_slave = -1;
    std::string pty_path;

    ~Peer() {
        for (Client &c : clients) close(c.fd);
        if (lfd >= 0) close(lfd);
        if (pty_slave >= 0) close(pty_slave);
    }
    uint16_t listen_tcp() {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, (sockaddr *)&sa, sizeof sa);
        listen(lfd, 8);
        socklen_t len = sizeof sa;
        getsockname(lfd, (sockaddr *)&sa, &len);
        return ntohs(sa.sin_port);
    }
    // The driver opens the device end; the slave descriptor stays open so the master never
    // sees a hang-up while the driver restarts the port.
    void open_pty() {
        int master;
        ASSERT_EQ(openpty(&master, &pty_slave, nullptr, nullptr, nullptr), 0);
        pty_path = ttyname(pty_slave);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        clients.push_back({master, {}});
        rtu = true;
    }

    Bytes device_answer(const Req &q) {
        Bytes p(1, char(q.fn));
        switch (q.fn) {
        case 1:
        case 2: {
            Bytes bits((q.count + 7) / 8, 0);
            for (unsigned i = 0; i < q.count; i++)
                if (coils[(q.start + i) & 0xFFFF]) bits[i / 8] = char(bits[i / 8] | 1 << (i % 8));
            return p + char(bits.size()) + bits;
        }
        case 3:
        case 4:
            p += char(2 * q.count);
            for (unsigned i = 0; i < q.count; i++) p += be16(regs[(q.start + i) & 0xFFFF]);
            return p;
        case 5: coils[q.start] = (uint8_t)q.pdu[3] == 0xFF; return q.pdu.substr(0, 5);
        case 6:
            regs[q.start] = q.count;  // the value travels where a read's count does
            return q.pdu.substr(0, 5);
        case 16:
            for (unsigned i = 0; i < q.count; i++)
                regs[q.start + i] = ntohsb((const uint8_t *)q.pdu.data() + 6 + 2 * i);
            return q.pdu.substr(0, 5);
        default: return Bytes{char(q.fn | 0x80), 1};
        }
    }
    // Bytes of the first whole request in the buffer, 0 while it is incomplete.
    size_t request_size(const Bytes &b) const {
        if (!rtu)
            return b.size() >= 6 && b.size() >= 6u + ntohsb((const uint8_t *)b.data() + 4)
                       ? 6u + ntohsb((const uint8_t *)b.data() + 4)
                       : 0;
        if (b.size() < 2) return 0;
        uint8_t fn = b[1];
        size_t n = fn == 0 ? 4 : fn <= 6 ? 8 : b.size() >= 7 ? 9u + (uint8_t)b[6] : 0;
        return n && b.size() >= n ? n : 0;
    }
    void handle(Client &c, const Bytes &frame) {
        size_t h = rtu ? 0 : 6;  // PDU offset minus the unit byte
        Req q{};
        q.tid = rtu ? 0 : ntohsb((const uint8_t *)frame.data());
        q.unit = frame[h];
        q.fn = frame[h + 1];
        q.pdu = frame.substr(h + 1, frame.size() - h - 1 - (rtu ? 2 : 0));
        if (q.pdu.size() >= 5) {
            q.start = ntohsb((const uint8_t *)q.pdu.data() + 1);
            q.count = ntohsb((const uint8_t *)q.pdu.data() + 3);
        }
        reqs.push_back(q);
        Answer a{device_answer(q), q.unit, q.tid};
        if (script) script(q, a);
        if (a.hang_up) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        if (a.silent) return;
        Bytes f;
        if (rtu) {
            f = char(a.unit) + a.pdu;
            f += be16(crc16(f.data(), f.size()) ^ (a.bad_crc ? 1 : 0));
        } else {
            f = be16(a.tid) + be16(0) + be16((unsigned)a.pdu.size() + 1) + char(a.unit) + a.pdu;
        }
        out.push_back({(uint64_t)time_clock() + a.delay_ms, c.fd, f});
    }
    void service() {
        if (lfd >= 0) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd >= 0) clients.push_back({fd, {}}), accepts++;
        }
        for (size_t i = 0; i < clients.size(); i++) {
            char buf[512];
            ssize_t n = -1;
            while (clients[i].fd >= 0 && (n = read(clients[i].fd, buf, sizeof buf)) > 0) clients[i].in.append(buf, n);
            if (!rtu && n == 0) close(clients[i].fd), clients[i].fd = -1;
            for (size_t len; clients[i].fd >= 0 && (len = request_size(clients[i].in));) {
                Bytes frame = clients[i].in.substr(0, len);
                clients[i].in.erase(0, len);
                handle(clients[i], frame);
            }
        }
        std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
        uint64_t now = (uint64_t)time_clock();
        std::erase_if(out, [&](const Out &o) {
            if (o.due > now) return false;
            for (const Client &c : clients)
                if (c.fd == o.fd) (void)!write(o.fd, o.bytes.data(), o.bytes.size());
            return true;
        });
    }
    size_t count(uint8_t fn) const {
        return std::count_if(reqs.begin(), reqs.end(), [&](const Req &q) { return q.fn == fn; });
    }
};

struct Node {
    int slave = 1, group = 1, timeout = 300, ignore = 0, writecmd = 16, async = 0, keepalive = 1, offset = 0, delay = 0;
    std::string host = "127.0.0.1";
};

struct Var {
    std::string name;
    int nodeid, period;
    std::string type;
    int addr;  // -1: no "reg_addr" cell
    std::string format;
    int hipri, group_id;
    std::string metric;
    std::string cron;  // none when empty
    Var(std::string name, int nodeid = 0, int period = 50, std::string type = "HR", int addr = -1,
        std::string format = "int16", int hipri = 0, int group_id = 0, std::string metric = "")
        : name(std::move(name)), nodeid(nodeid), period(period), type(std::move(type)), addr(addr),
          format(std::move(format)), hipri(hipri), group_id(group_id), metric(std::move(metric)) {}
};

std::string text(const std::string &s) { return "\"" + s + "\""; }

// A driver of one build with its device: the variable file is written into a directory of the
// test's own, and the loop runs the driver, the event loop and the device in turn.
class Mb : public testing::Test {
protected:
    fs::path dir;
    std::string vars_file;
    Peer peer;
    uint16_t port = 0;

    void start(int build, bool with_peer = true) {
        dir = fs::temp_directory_path() / ("drv_mb_test_" + std::to_string(getpid()));
        fs::create_directories(dir);
        vars_file = (dir / "vars.json").string();
        drv_param_vars_file = vars_file.c_str();
        log_lines.clear();
        answers.clear();
        drv_mb_setup(build);
        drv_mb_on_log = capture;
        drv_mb_on_answer = record_answer;
        drv_on_upload_node = drv_mb_upload_node;
        drv_on_upload_var = drv_mb_upload_var;
        drv_on_after_upload = drv_mb_after_upload;
        drv_on_before_unload = drv_mb_before_unload;
        ns_param_poll_interval = 5;
        ns_param_dns_resolv_conf = "/nonexistent";
        ns_init();
        drv_mb_init();
        if (!with_peer) return;
        if (build == DRV_MB_RTU) {
            peer.open_pty();
        } else {
            peer.rtu = build == DRV_MB_ROT;
            port = peer.listen_tcp();
        }
    }
    void TearDown() override {
        unload_vars();
        drv_free_vars();
        drv_mb_free();
        ns_free();
        drv_on_upload_node = nullptr;
        drv_on_upload_var = nullptr;
        drv_on_after_upload = nullptr;
        drv_on_before_unload = nullptr;
        drv_on_unload_var = nullptr;
        ns_on_send = nullptr;
        ns_param_dns_resolv_conf = "/etc/resolv.conf";
        if (!dir.empty()) fs::remove_all(dir);
    }

    std::string node_row(const Node &n) {
        std::string where = drv_mb_build == DRV_MB_RTU ? "\"\"," + text(peer.pty_path) + ",9600,0"
                                                       : text(n.host) + "," + std::to_string(port) + ",0,0";
        return "[" + std::to_string(n.slave) + "," + std::to_string(n.group) + "," + std::to_string(n.timeout) + "," +
               std::to_string(n.ignore) + "," + std::to_string(n.writecmd) + "," + std::to_string(n.async) + "," +
               std::to_string(n.keepalive) + "," + std::to_string(n.offset) + "," + std::to_string(n.delay) + "," +
               where + "]";
    }
    static std::string var_row(const Var &v) {
        return "[" + text(v.name) + "," + std::to_string(v.nodeid) + "," + std::to_string(v.period) + "," +
               text(v.type) + "," + (v.addr < 0 ? "{}" : std::to_string(v.addr)) + "," + text(v.format) + "," +
               std::to_string(v.hipri) + "," + std::to_string(v.group_id) + "," +
               (v.metric.empty() ? "{}" : text(v.metric)) + "," + (v.cron.empty() ? "{}" : text(v.cron)) + "]";
    }
    void load(const std::vector<Node> &nodes, const std::vector<Var> &vars) {
        std::string n, v;
        for (const Node &x : nodes) n += (n.empty() ? "" : ",") + node_row(x);
        for (const Var &x : vars) v += (v.empty() ? "" : ",") + var_row(x);
        std::ofstream(vars_file)
            << R"({"signature":"S","keys":{"nodes":["slave","group","timeout","ignore_errors",)"
               R"("writecmd","async","keepalive","offset","delay","host","port","speed","serial_mode"],)"
               R"("vars":["name","nodeid","period","reg_type","reg_addr","format","hipri",)"
               R"("group_id","metric","cron"]},"rows":{"nodes":[)"
            << n << "],\"vars\":[" << v << "]}}";
        drv_load_vars();
    }

    void step() {
        drv_clk = time_clock();
        drv_mb_loop();
        ns_poll();
        peer.service();
        drv_changes_clear();
    }
    // Generous: a bound that only a fault reaches, also under qemu on a loaded machine.
    bool run_until(const std::function<bool()> &done, int ms = 15000) {
        uint64_t end = (uint64_t)time_clock() + ms;
        while (!done()) {
            if ((uint64_t)time_clock() > end) return false;
            step();
        }
        return true;
    }
    void run_for(int ms) {
        uint64_t end = (uint64_t)time_clock() + ms;
        while ((uint64_t)time_clock() < end) step();
    }
    static const drv_var_t &var(int i) { return drv_vars[i]; }
    static bool has_value(int i) { return drv_vars[i].time && !drv_vars[i].error; }
    static mb_connection_t *con() { return drv_mb_cons.at(0); }
    // Reads queued so far as "start-end" texts, in queue order.
    static std::vector<std::string> queue() {
        std::vector<std::string> q;
        for (mb_request_t *r = con()->head; r; r = r->next)
            q.push_back(std::to_string(r->start) + "-" + std::to_string(r->start + r->count - 1));
        return q;
    }
    int err(int offset) const { return drv_mb_err(offset); }
    // A node whose requests are pipelined, one variable a request.
    static Node pipelining(int timeout = 300) {
        Node n;
        n.async = 1;
        n.group = 0;
        n.timeout = timeout;
        return n;
    }
};

// ---- Records and keys ----

TEST_F(Mb, AddressesFollowTheRunningDefaultOffsetsAndRegisterTypes) {
    start(DRV_MB_TCP, false);
    Node other;
    other.slave = 2;
    Node shifted;
    shifted.offset = 10;
    load({Node{}, other, shifted}, {{"a"},
                                    {"b", 0, 50, "HR", -1, "float_abcd"},
                                    {"c"},
                                    {"coil", 0, 50, "CL"},
                                    {"d", 1},
                                    {"e", 1, 50, "HR", 100},
                                    {"f", 1},
                                    {"g", 2, 50, "3x", 5},
                                    {"di", 0, 50, "DI"},
                                    {"ir", 0, 50, "4"},
                                    {"orphan", 7}});
    struct Case {
        const char *name;
        unsigned address, type, regs;
        bool readonly;
    } cases[] = {
        {"a", 1, MB_REG_HR, 1, false},      {"b", 2, MB_REG_HR, 2, false},      {"c", 4, MB_REG_HR, 1, false},
        {"coil", 1, MB_REG_COIL, 1, false}, {"d", 1, MB_REG_HR, 1, false},      {"e", 100, MB_REG_HR, 1, false},
        {"f", 3, MB_REG_HR, 1, false},      {"g", 15, MB_REG_HR, 1, false},     {"di", 1, MB_REG_DI, 1, true},
        {"ir", 1, MB_REG_IR, 1, true},      {"orphan", 0, MB_REG_HR, 1, false},
    };
    for (const Case &c : cases) {
        int i = drv_index_by_name(c.name);
        const mb_var_t *v = drv_mb_var(i);
        EXPECT_EQ(v->address, c.address) << c.name;
        EXPECT_EQ(v->reg_type, c.type) << c.name;
        EXPECT_EQ(v->regs, c.regs) << c.name;
        EXPECT_EQ(bool(drv_vars[i].flags & DRV_VAR_READONLY), c.readonly) << c.name;
    }
    // Variables of existing nodes are polled; the one without a node is in no index.
    EXPECT_EQ(con()->polled_count, 10u);
}

// A register type the driver does not know would go to the device as function 0: the row is
// refused at load, with its error on the variable and one log line naming it, and its neighbours
// keep the running address as if it were not there.
TEST_F(Mb, ARowOfAnUnknownRegisterTypeIsRefusedAtLoad) {
    start(DRV_MB_TCP);
    load({Node{}}, {{"a"},
                    {"hx", 0, 20, "HX"},
                    {"coil", 0, 20, "coil"},
                    {"b"},
                    {"metric", 0, 20, "xx", -1, "int16", 0, 0, "requests"}});
    ASSERT_TRUE(run_until([] { return has_value(0) && has_value(3); }));
    run_for(100);
    EXPECT_EQ(peer.count(0), 0u);
    EXPECT_EQ(peer.reqs.at(0).count, 2);  // a and b, one request
    EXPECT_EQ(drv_mb_var(3)->address, 2);
    for (int i : {1, 2}) {
        SCOPED_TRACE(var(i).name);
        EXPECT_EQ(var(i).error, err(DRV_MB_ERR_REG_TYPE));
        drv_mb_set_var(caller(i), i, 1, nullptr, 0);
        EXPECT_EQ(answered(i), std::vector<int>{err(DRV_MB_ERR_REG_TYPE)});
    }
    EXPECT_EQ(
        std::count_if(log_lines.begin(), log_lines.end(),
                      [](const std::string &l) { return l.find("reg_type \"HX\" unknown") != std::string::npos; }),
        1);
    EXPECT_TRUE(logged_part("coil: reg_type \"coil\" unknown"));
    EXPECT_NE(var(4).error, err(DRV_MB_ERR_REG_TYPE));  // a metric reads no register
}

TEST_F(Mb, NodesOfOnePeerShareOneConnection) {
    start(DRV_MB_TCP, false);
    port = 1502;
    Node a, b;
    a.timeout = 100;
    b.timeout = 700;
    b.slave = 9;
    load({a, b}, {{"x"}, {"y", 1}});
    ASSERT_EQ(drv_mb_cons.size(), 1u);
    EXPECT_EQ(con()->timeout, 700u);
    EXPECT_EQ(con()->nodes.size(), 2u);
}

// One device path is one line whatever the line settings say; the conflict is logged.
TEST_F(Mb, SerialNodesOnOnePathShareTheLine) {
    start(DRV_MB_RTU);
    std::ofstream(vars_file) << R"({"keys":{"nodes":["port","speed","slave"],"vars":["name","nodeid"]},)"
                                R"("rows":{"nodes":[[")"
                             << peer.pty_path << R"(",9600,1],[")" << peer.pty_path
                             << R"(",19200,2]],"vars":[["a",0],["b",1]]}})";
    drv_load_vars();
    ASSERT_EQ(drv_mb_cons.size(), 1u);
    EXPECT_EQ(con()->speed, 9600u);
    EXPECT_TRUE(logged_part("line settings of " + peer.pty_path + " differ"));
}

// ---- Merging ----

TEST_F(Mb, MergesNeighboursWithinTheNodesMergeMode) {
    start(DRV_MB_TCP, false);
    auto hr = [](const char *name, int node, int addr, const char *format = "int16", int group = 0) {
        Var v{name, node, 50, "HR", addr, format};
        v.group_id = group;
        return v;
    };
    Node m0, m1, m2, m4;
    m0.group = 0;
    m2.group = 2;
    m4.group = 4;
    m1.slave = 1;
    m2.slave = 2;
    m4.slave = 4;
    m0.slave = 5;
    struct Case {
        const char *what;
        std::vector<Node> nodes;
        std::vector<Var> vars;
        std::vector<std::string> requests;
    } cases[] = {
        {"mode 1 keeps to contiguous runs", {m1}, {hr("a", 0, 1), hr("b", 0, 2), hr("c", 0, 4)}, {"1-2", "4-4"}},
        {"mode 2 bridges gaps", {m2}, {hr("a", 0, 1), hr("b", 0, 2), hr("c", 0, 4)}, {"1-4"}},
        {"mode 0 never merges", {m0}, {hr("a", 0, 1), hr("b", 0, 2)}, {"1-1", "2-2"}},
        {"mode 4 merges one group",
         {m4},
         {hr("a", 0, 10, "int16", 7), hr("b", 0, 20, "int16", 7), hr("c", 0, 30, "int16", 8)},
         {"10-20", "30-30"}},
        // A variable that starts where its node's request ends still needs the request's group
        // and function, and bit variables of one register share it.
        {"a run ends at another group",
         {m4},
         {hr("a", 0, 10, "int16", 7), hr("b", 0, 11, "int16", 8)},
         {"10-10", "11-11"}},
        {"a run ends at another function",
         {m1},
         {hr("a", 0, 1), hr("b", 0, 2), Var{"c", 0, 50, "IR", 3}},
         {"1-2", "3-3"}},
        {"bits of one register", {m1}, {hr("a", 0, 5, "bit_0"), hr("b", 0, 5, "bit_1"), hr("c", 0, 6)}, {"5-6"}},
        {"rows out of register order", {m1}, {hr("c", 0, 3), hr("a", 0, 1), hr("b", 0, 2)}, {"1-3"}},
    };
    for (Case &c : cases) {
        load(c.nodes, c.vars);
        drv_clk = time_clock();
        drv_mb_process_request_vars();
        EXPECT_EQ(queue(), c.requests) << c.what;
    }
}

TEST_F(Mb, MergedReadsStopAtTheFunctionsLimit) {
    start(DRV_MB_TCP, false);
    struct Case {
        const char *type;
        int count;
        const char *last_format;  // of the variable after the run
        std::vector<std::string> requests;
    } cases[] = {
        {"HR", 125, "int16", {"1-125", "126-126"}},
        {"CL", 2000, "int16", {"1-2000", "2001-2001"}},
        {"HR", 124, "float_abcd", {"1-124", "125-126"}},  // would need registers 1 to 126
    };
    for (const Case &c : cases) {
        std::vector<Var> vars;
        for (int i = 0; i < c.count; i++) vars.push_back({"v" + std::to_string(i), 0, 50, c.type});
        vars.push_back({"last", 0, 50, c.type, -1, c.last_format});
        load({Node{}}, vars);
        drv_clk = time_clock();
        drv_mb_process_request_vars();
        EXPECT_EQ(queue(), c.requests) << c.type;
    }
}

// A mode-1 node's variable behind a request that bridged a gap needs its own request; so does
// a high-priority variable, which goes ahead of the normal reads.
TEST_F(Mb, GapsAndPrioritiesDoNotLeakIntoOtherRequests) {
    start(DRV_MB_TCP, false);
    Node m2;
    m2.group = 2;
    Var hot{"hot", 1, 50, "HR", 9};
    hot.hipri = 1;
    load({m2, Node{}}, {{"a", 0, 50, "HR", 1}, {"b", 0, 50, "HR", 3}, {"c", 1, 50, "HR", 4}, hot});
    drv_clk = time_clock();
    drv_mb_process_request_vars();
    EXPECT_EQ(queue(), (std::vector<std::string>{"9-9", "1-3", "4-4"}));
    // A pass before the next due time neither queues nor counts.
    uint64_t skipped = drv_mb_total_queue;
    drv_mb_process_request_vars();
    EXPECT_EQ(drv_mb_total_queue, skipped);
    // Still pending at the next due time: counted, not queued again.
    drv_clk += 1000;
    drv_mb_process_request_vars();
    EXPECT_EQ(queue().size(), 3u);
    EXPECT_EQ(drv_mb_total_queue, skipped + 4);
}

// A variable is due at every multiple of its period; after a missed period the next multiple
// after the pass, not one period after the missed one.
TEST_F(Mb, DueTimesStayOnMultiplesOfThePeriod) {
    start(DRV_MB_TCP, false);
    load({Node{}}, {{"a", 0, 100, "HR", 1}});
    struct Pass {
        int64_t clk;
        bool due;
        int64_t next;
    } passes[] = {{1050, true, 1100}, {1099, false, 1100}, {1100, true, 1200},
                  {1250, true, 1300}, {1520, true, 1600},  {1600, true, 1700}};
    uint64_t dues = 0, skipped = drv_mb_total_queue;
    for (const Pass &p : passes) {
        drv_clk = p.clk;
        uint64_t before = drv_mb_total_queue + queue().size();
        drv_mb_process_request_vars();
        dues += p.due;
        EXPECT_EQ(drv_mb_total_queue + queue().size() - before, p.due ? 1u : 0u) << p.clk;
        EXPECT_EQ(drv_mb_var(0)->next, p.next) << p.clk;
    }
    EXPECT_EQ(queue().size(), 1u);  // still pending: the later due times only count
    EXPECT_EQ(drv_mb_total_queue - skipped, dues - 1);
}

// A connection is passed over only while none of its variables is due: the soonest due time
// among slow, fast and never-polled (period 0) variables decides, not the first or last one.
TEST_F(Mb, NoDueVariableIsPassedOverBetweenScans) {
    start(DRV_MB_TCP, false);
    load({Node{}}, {{"slow", 0, 1000, "HR", 1}, {"fast", 0, 100, "HR", 5}, {"never", 0, 0, "HR", 9}});
    struct Pass {
        int64_t clk, slow, fast;
    } passes[] = {{1050, 2000, 1100}, {1099, 2000, 1100}, {1100, 2000, 1200},
                  {1999, 2000, 2000}, {2000, 3000, 2100}, {2150, 3000, 2200}};
    for (const Pass &p : passes) {
        drv_clk = p.clk;
        drv_mb_process_request_vars();
        EXPECT_EQ(drv_mb_var(0)->next, p.slow) << p.clk;
        EXPECT_EQ(drv_mb_var(1)->next, p.fast) << p.clk;
    }
    EXPECT_EQ(drv_mb_var(2)->next, 0);
}

// A schedule's due time is wall-clock time, the scan's clock is monotonic: a node whose only
// variable is on "* * * * * *" is read every second.
TEST_F(Mb, ACronOnlyNodeIsReadOnItsSchedule) {
    start(DRV_MB_TCP);
    Var a("a", 0, 0);
    a.cron = "* * * * * *";
    load({Node{}}, {a});
    run_for(6000);
    EXPECT_GE(peer.count(3), 4u);
}

// ---- Reads against a device ----

class MbBuilds : public Mb, public testing::WithParamInterface<int> {};

TEST_P(MbBuilds, ReadsEveryFormatInOrder) {
    start(GetParam());
    std::vector<uint16_t> image = {0xFFFE, 0xFFFE, 0x3F80, 0x0000, 0x0000, 0x3F80, 0x803F, 0x0000, 0x0000,
                                   0x803F, 0x0001, 0x0000, 0x0001, 0x0000, 0xFFFF, 0xFFFF, 0x0010};
    std::copy(image.begin(), image.end(), peer.regs.begin() + 1);
    peer.coils[1] = 1;
    peer.coils[3] = 1;
    load({Node{}}, {{"i16"},
                    {"u16", 0, 50, "HR", -1, "uint16"},
                    {"fa", 0, 50, "HR", -1, "float_abcd"},
                    {"fc", 0, 50, "HR", -1, "float_cdab"},
                    {"fb", 0, 50, "HR", -1, "float_badc"},
                    {"fd", 0, 50, "HR", -1, "float_dcba"},
                    {"i32", 0, 50, "HR", -1, "int32_abcd"},
                    {"i32c", 0, 50, "HR", -1, "int32_cdab"},
                    {"u32", 0, 50, "HR", -1, "uint32_abcd"},
                    {"bit4", 0, 50, "HR", -1, "bit_4"},
                    {"c1", 0, 50, "CL"},
                    {"c2", 0, 50, "CL"},
                    {"c3", 0, 50, "CL"}});
    double want[] = {-2, 65534, 1, 1, 1, 1, 65536, 1, 4294967295.0, 1, 1, 0, 1};
    ASSERT_TRUE(run_until([] {
        for (uint32_t i = 0; i < drv_vars_count; i++)
            if (!has_value((int)i)) return false;
        return true;
    }));
    for (uint32_t i = 0; i < drv_vars_count; i++) EXPECT_EQ(var((int)i).value, want[i]) << var((int)i).name;
    // One request per register type each pass: the holding registers are one contiguous run.
    EXPECT_EQ(peer.reqs.at(0).count, 3);  // coils sort first
    EXPECT_EQ(peer.reqs.at(1).count, 17);
}

// A reply is only taken for the request it answers: a wrong unit, function or byte count, or
// an exception, is the request's error and no value is decoded from it.
TEST_P(MbBuilds, MismatchedRepliesAreErrorsOfTheirRequest) {
    start(GetParam());
    peer.regs[1] = 7;
    peer.regs[2] = 8;
    struct Case {
        const char *what;
        std::function<void(Answer &)> change;
        int error;            // offset from the build's base
        bool framed = false;  // RTU framing waits for the bytes the count promised: a time-out
    } cases[] = {
        {"another unit", [](Answer &a) { a.unit = 9; }, DRV_MB_ERR_RESPONSE},
        {"another function", [](Answer &a) { a.pdu[0] = 4; }, DRV_MB_ERR_RESPONSE},
        {"short byte count",
         [](Answer &a) {
             a.pdu = Bytes{3, 2, 0, 7};
         },
         DRV_MB_ERR_RESPONSE},
        {"long byte count", [](Answer &a) { a.pdu = Bytes{3, 6, 0, 7, 0, 8, 0, 9}; }, DRV_MB_ERR_RESPONSE},
        {"byte count above the data carried",
         [](Answer &a) {
             a.pdu = Bytes{3, 4, 0, 7};
         },
         DRV_MB_ERR_RESPONSE, true},
        {"exception 2",
         [](Answer &a) {
             a.pdu = Bytes{char(0x83), 2};
         },
         DRV_MB_ERR_MB01 + 1},
        {"exception 0",
         [](Answer &a) {
             a.pdu = Bytes{char(0x83), 0};
         },
         DRV_MB_ERR_RESPONSE},
        {"exception of another function",
         [](Answer &a) {
             a.pdu = Bytes{char(0x84), 2};
         },
         DRV_MB_ERR_RESPONSE},
    };
    load({Node{}}, {{"a"}, {"b"}});
    ASSERT_TRUE(run_until([] { return has_value(0) && has_value(1); }));
    for (const Case &c : cases) {
        peer.regs[1] = 70;  // what a decoded mismatched reply would show
        peer.script = [&](const Req &, Answer &a) { c.change(a); };
        int e = err(c.framed && GetParam() != DRV_MB_TCP ? DRV_MB_ERR_REQUEST_TIMEOUT : c.error);
        EXPECT_TRUE(run_until([&] { return var(0).error == e && var(1).error == e; })) << c.what;
        EXPECT_EQ(var(0).value, 7) << c.what;
        peer.script = nullptr;
        peer.regs[1] = 7;
        ASSERT_TRUE(run_until([] { return has_value(0); })) << c.what;
    }
}

// A reply is decoded into every variable of the registers it carries, also one of the same
// register that was not due: whichever of the two the index holds first.
class MbTwins : public Mb, public testing::WithParamInterface<bool> {};

TEST_P(MbTwins, AReplyReachesEveryVariableOfItsRegisters) {
    const bool slow_first = GetParam();
    start(DRV_MB_TCP);
    peer.regs[5] = 0x0001;
    Var slow("slow", 0, 100000, "HR", 5, "bit_0"), fast("fast", 0, 20, "HR", 5, "bit_1");
    load({Node{}}, slow_first ? std::vector<Var>{slow, fast} : std::vector<Var>{fast, slow});
    const int s = slow_first ? 0 : 1, f = 1 - s;
    ASSERT_TRUE(run_until([&] { return has_value(s) && has_value(f); }));
    EXPECT_EQ(var(s).value, 1);
    EXPECT_EQ(var(f).value, 0);
    peer.regs[5] = 0x0002;
    ASSERT_TRUE(run_until([&] { return var(f).value == 1; }));
    EXPECT_EQ(var(s).value, 0);
}

INSTANTIATE_TEST_SUITE_P(Order, MbTwins, testing::Bool());

// The builds on TCP: a serial line cannot be hung up by its peer.
class MbNetBuilds : public MbBuilds {};

// A request that makes the peer drop the line is sent again a bounded number of times, then
// fails on its variables instead of leaving them with their old value and no error.
TEST_P(MbNetBuilds, ARequestThatBreaksTheConnectionFails) {
    start(GetParam());
    peer.regs[1] = 5;
    load({Node{}}, {{"a", 0, 100}});
    ASSERT_TRUE(run_until([] { return has_value(0); }));
    size_t before = peer.reqs.size();
    peer.script = [](const Req &, Answer &a) { a.hang_up = true; };
    ASSERT_TRUE(run_until([&] { return var(0).error == err(DRV_MB_ERR_DISCONNECTED); }));
    EXPECT_EQ(peer.reqs.size() - before, 1u + DRV_MB_MAX_RESENDS);
    EXPECT_TRUE(logged_part("retry request"));
}

TEST_P(MbBuilds, SilentDeviceTimesOutAfterTheIgnoredErrors) {
    start(GetParam());
    Node n;
    n.ignore = 2;
    n.timeout = 60;
    load({n}, {{"a", 0, 20}});
    ASSERT_TRUE(run_until([] { return has_value(0); }));
    peer.script = [](const Req &, Answer &a) { a.silent = true; };
    size_t before = peer.reqs.size();
    ASSERT_TRUE(run_until([&] { return var(0).error != 0; }));
    EXPECT_EQ(var(0).error, err(DRV_MB_ERR_REQUEST_TIMEOUT));
    EXPECT_EQ(peer.reqs.size() - before, 3u);  // two timeouts unreported, the third published
    peer.script = nullptr;
    EXPECT_TRUE(run_until([] { return has_value(0); }));
}

INSTANTIATE_TEST_SUITE_P(
    , MbBuilds, testing::Values(DRV_MB_TCP, DRV_MB_RTU, DRV_MB_ROT), [](const testing::TestParamInfo<int> &i) {
        return std::string(i.param == DRV_MB_TCP ? "Tcp" : i.param == DRV_MB_RTU ? "Rtu" : "RtuOverTcp");
    });

INSTANTIATE_TEST_SUITE_P(, MbNetBuilds, testing::Values(DRV_MB_TCP, DRV_MB_ROT),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(i.param == DRV_MB_TCP ? "Tcp" : "RtuOverTcp");
                         });

// ---- Transport behaviour of the builds ----

// A connection that cannot be made fails the node's requests with 4183 as soon as the system
// says why, and the log names the system's reason instead of a time-out; the node's long
// "timeout" is never waited for.
TEST_F(Mb, AConnectThatFailsLogsTheSystemsReason) {
    struct Case {
        const char *host;
        const char *reason;
    } cases[] = {{"127.0.0.1", "connect failed - Connection refused"},
                 {"127.0.0.300", "connect failed - NS_ERROR_DNS_"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        start(DRV_MB_TCP, false);
        port = free_port();
        Node n;
        n.host = c.host;
        n.timeout = 60000;
        load({n}, {{"a"}});
        EXPECT_TRUE(run_until([] { return var(0).error == drv_mb_err(DRV_MB_ERR_CONNECT_TIMEOUT); }));
        EXPECT_TRUE(logged_part(c.reason));
        EXPECT_FALSE(logged_part("connect timeout"));
        TearDown();
    }
}

// Modbus TCP matches replies by transaction: pipelined requests go out in one write and each
// takes the answer of its own id, in whatever order the answers come.
TEST_F(Mb, PipelinedRequestsTakeTheirAnswersInAnyOrder) {
    static std::vector<uint32_t> writes;
    writes.clear();
    ns_on_send = [](ns_conn_t *, const char *, uint32_t count) { writes.push_back(count); };
    start(DRV_MB_TCP);
    Node n = pipelining();
    peer.regs[1] = 1, peer.regs[2] = 2, peer.regs[3] = 3;
    int seen = 0;
    peer.script = [&](const Req &, Answer &a) { a.delay_ms = 30 - 10 * seen++; };  // the last first
    load({n}, {{"a", 0, 100000}, {"b", 0, 100000}, {"c", 0, 100000}});
    ASSERT_TRUE(run_until([] { return has_value(0) && has_value(1) && has_value(2); }));
    for (int i = 0; i < 3; i++) EXPECT_EQ(var(i).value, i + 1);
    EXPECT_EQ(peer.reqs.size(), 3u);                   // all three went out before any reply
    EXPECT_EQ(writes, std::vector<uint32_t>{3 * 12});  // in one write
    EXPECT_TRUE(con()->flags & MB_CON_ASYNC);
}

// A device that labels its answers with the wrong transaction id, or answers in a way that does
// not fit the request, must never have another register's value published as good: the batch
// fails, one line says why, and the connection sends one request at a time from then on.
TEST_F(Mb, PipelinedAnswersThatDoNotFitStopPipelining) {
    struct Case {
        const char *what, *logged;
        std::function<void(Peer &, const Req &, Answer &)> change;
    } cases[] = {
        {"every answer with the previous request's id", "answer to no request in flight",
         [](Peer &, const Req &q, Answer &a) { a.tid = uint16_t(q.tid - 1); }},
        {"a converter that keeps the newest id only", "second answer to one request",
         [](Peer &p, const Req &q, Answer &) {
             for (Peer::Out &o : p.out) o.bytes.replace(0, 2, be16(q.tid));  // not yet sent
         }},
        {"the second answer with the first one's id", "second answer to one request",
         [](Peer &, const Req &q, Answer &a) {
             if (q.start == 2) a.tid = uint16_t(q.tid - 1);
         }},
        {"another unit", "answer does not fit its request",
         [](Peer &, const Req &q, Answer &a) {
             if (q.start == 3) a.unit = 9;
         }},
        {"another function", "answer does not fit its request",
         [](Peer &, const Req &q, Answer &a) {
             if (q.start == 3) a.pdu[0] = 4;
         }},
        {"another byte count", "answer does not fit its request",
         [](Peer &, const Req &q, Answer &a) {
             if (q.start == 3) a.pdu = Bytes{3, 4, 0, 7, 0, 8};
         }},
    };
    static std::vector<std::pair<int, double>> good;  // every value published as good
    drv_on_var_changed = [](int index, int64_t, double value, int16_t error) {
        if (!error) good.push_back({index, value});
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        good.clear();
        start(DRV_MB_TCP);
        peer.regs[1] = 101, peer.regs[2] = 102, peer.regs[3] = 103;
        peer.script = [&](const Req &q, Answer &a) {
            a.delay_ms = 20;  // the three requests are in before the first answer leaves
            if (q.fn == 3) c.change(peer, q, a);
        };
        load({pipelining()}, {{"a", 0, 200, "HR", 1}, {"b", 0, 200, "HR", 2}, {"c", 0, 200, "HR", 3}});
        const int bad = err(DRV_MB_ERR_RESPONSE);
        EXPECT_TRUE(run_until([&] { return var(0).error == bad && var(1).error == bad && var(2).error == bad; }));
        EXPECT_TRUE(logged_part(c.logged));
        EXPECT_TRUE(logged_part("one request at a time from now on"));
        EXPECT_FALSE(con()->flags & MB_CON_ASYNC);
        // One request at a time: a device that labels only pipelined answers wrongly is read.
        peer.script = nullptr;
        EXPECT_TRUE(run_until([] { return has_value(0) && has_value(1) && has_value(2); }));
        for (const auto &[index, value] : good) EXPECT_EQ(value, 101 + index) << var(index).name;
        TearDown();
    }
    drv_on_var_changed = nullptr;
}

// A pipelining connection can send 65536 requests while some wait for their answers, and the
// id counter then comes round to the waiting ones' ids; here the counter is set back instead.
// With ids k and k+1 in flight and the next id k, a new request takes a free one: an answer to
// it must not complete a request that waits.
TEST_F(Mb, PipelinedRequestsInFlightNeverShareATransaction) {
    start(DRV_MB_TCP);
    Node n = pipelining(60000);
    peer.regs[3] = 33;
    peer.script = [](const Req &q, Answer &a) { a.silent = q.start != 3; };
    load({n}, {{"a", 0, 100000, "HR", 1}, {"a2", 0, 100000, "HR", 2}, {"b", 0, 50, "HR", 3}});
    drv_mb_var(2)->next = INT64_MAX;  // b is read only once a and a2 are out
    ASSERT_TRUE(run_until([&] { return peer.reqs.size() == 2; }));
    const uint16_t waiting = peer.reqs[0].tid;
    ASSERT_EQ(peer.reqs[1].tid, uint16_t(waiting + 1));
    con()->next_tid = waiting;
    drv_mb_var(2)->next = 0;
    con()->due_at = 0;
    ASSERT_TRUE(run_until([&] { return peer.reqs.size() >= 5; }));  // b was read three times
    for (size_t i = 2; i < peer.reqs.size(); i++) {
        EXPECT_NE(peer.reqs[i].tid, waiting);
        EXPECT_NE(peer.reqs[i].tid, uint16_t(waiting + 1));
    }
    EXPECT_TRUE(run_until([] { return has_value(2); }));
    EXPECT_EQ(var(2).value, 33);
    EXPECT_FALSE(has_value(0) || has_value(1));
}

// With every id out, the next request waits until an answer frees one.
TEST_F(Mb, APipelinedRequestWaitsWhileEveryTransactionIsOut) {
    start(DRV_MB_TCP);
    Node n = pipelining(600000);
    peer.script = [](const Req &, Answer &a) { a.delay_ms = 600000; };  // held until released below
    std::vector<Var> vars;
    for (int i = 0; i <= 65536; i++) vars.push_back({"v" + std::to_string(i), 0, 1000000, "HR", i % 65536});
    load({n}, vars);
    ASSERT_TRUE(run_until([&] { return peer.reqs.size() >= 65536; }, 60000));
    run_for(300);
    std::vector<bool> seen(65536);
    for (const Req &q : peer.reqs) {
        EXPECT_FALSE(seen[q.tid]) << q.tid;
        seen[q.tid] = true;
    }
    EXPECT_EQ(peer.reqs.size(), 65536u);
    for (Peer::Out &o : peer.out) o.due = 0;
    EXPECT_TRUE(run_until([] { return has_value(65536); }, 60000));
    EXPECT_EQ(peer.reqs.size(), 65537u);
}

TEST_F(Mb, TheNextReadGoesOutBeforeAReplyIsDecoded) {
    // Requests sent when the first variable took its value: the device works on the next read
    // while the driver decodes, unless the connection closes after every reply.
    static uint64_t sent_at_decode;
    drv_on_var_changed = [](int index, int64_t, double, int16_t) {
        if (index == 0) sent_at_decode = drv_mb_total_requests;
    };
    struct Case {
        int keepalive;
        uint64_t sent;
    } cases[] = {{1, 2}, {0, 1}};
    for (const Case &c : cases) {
        start(DRV_MB_TCP);
        Node n;
        n.group = 0;
        n.keepalive = c.keepalive;
        drv_mb_total_requests = 0;
        load({n}, {{"a", 0, 100000}, {"b", 0, 100000}});
        EXPECT_TRUE(run_until([] { return has_value(0) && has_value(1); })) << c.keepalive;
        EXPECT_EQ(sent_at_decode, c.sent) << c.keepalive;
        TearDown();
    }
    drv_on_var_changed = nullptr;
}

// The first reads after a load are published as soon as every polled variable has had one,
// even while the first of them are read again; later reads wait for the tick. The test loop
// runs no tick, so the queue shows what went out.
TEST_F(Mb, TheFirstPassIsPublishedWhenItsLastReadIsAnswered) {
    start(DRV_MB_TCP);
    drv_running = 1;
    Node n;
    n.group = 0;  // a request per variable
    load({n}, {{"a", 0, 100000}, {"b", 0, 100000}, {"c", 0, 100000}});
    auto pump = [this](const std::function<bool()> &done) {
        uint64_t end = (uint64_t)time_clock() + 15000;
        while (!done() && (uint64_t)time_clock() < end) {
            ns_poll();
            peer.service();
        }
        return done();
    };
    drv_clk = time_clock();
    drv_mb_loop();
    ASSERT_TRUE(pump([] { return has_value(0); }));
    peer.regs[1] = 42;  // "a" is due again before the pass ends and reads another value
    drv_clk += 100000;
    drv_mb_loop();
    ASSERT_TRUE(pump([] { return var(0).value == 42 && !con()->head; }));
    EXPECT_TRUE(has_value(1) && has_value(2));
    EXPECT_EQ(drv_changes_count, 1u) << "only the second read of a waits for the tick";
    drv_changes_clear();
    drv_running = 0;
}

std::vector<std::string> traced;
void trace(uint32_t, const char *format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    traced.push_back(text);
}

// Every poll's requests wrote four application lines each, whatever "log_mb" said: a small
// site's log files held minutes. A request's ordinary course is traced on the "  MB" channel
// only; its failure stays an application line (SerialCrcError... above).
TEST_F(Mb, ARequestsOrdinaryCourseIsTracedOnlyOnTheModbusChannel) {
    traced.clear();
    start(DRV_MB_TCP);
    load({Node{}}, {{"a", 0, 30}});
    ASSERT_TRUE(run_until([] { return has_value(0); }));
    drv_mb_on_trace = trace;
    size_t reqs = peer.reqs.size();
    ASSERT_TRUE(run_until([&] { return peer.reqs.size() >= reqs + 2; }));
    drv_mb_on_trace = nullptr;
    for (const char *step : {"request created", "request sent", "recv response", "request processed"}) {
        EXPECT_FALSE(logged_part(step)) << step;
        EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [&](const std::string &l) {
            return l.find(step) != std::string::npos;
        })) << step;
    }
}

TEST_F(Mb, WithoutKeepAliveEveryRequestHasItsOwnConnection) {
    start(DRV_MB_TCP);
    Node n;
    n.keepalive = 0;
    load({n}, {{"a", 0, 30}});
    ASSERT_TRUE(run_until([&] { return peer.reqs.size() >= 3; }));
    EXPECT_GE(peer.accepts, 3);
}

TEST_F(Mb, SerialCrcErrorFailsTheRequestAndMarksTheLine) {
    start(DRV_MB_RTU);
    load({Node{}}, {{"a", 0, 50}, {"b", 0, 50, "HR", 10}});
    ASSERT_TRUE(run_until([] { return has_value(0) && has_value(1); }));
    peer.script = [](const Req &, Answer &a) { a.bad_crc = true; };
    ASSERT_TRUE(run_until([] { return var(0).error && var(1).error; }));
    EXPECT_EQ(var(0).error, drv_mb_err(DRV_MB_ERR_CONNECT_TIMEOUT));  // PORT_ERROR
    EXPECT_TRUE(logged_part("request processed " + std::string("- NS_MBRTU_ERROR_BAD_CRC")));
}

// A busy device ignores what comes while it works on a slow read and answers that read 150 ms
// after the driver gave up on it: the late frame has the unit, function and byte count the next
// read expects, so only the line's silent interval keeps it from being taken as that read's
// answer, whatever the node's "delay".
class MbSerialDelay : public Mb, public testing::WithParamInterface<int> {};

TEST_P(MbSerialDelay, ALateReplyIsDroppedNotTakenForTheNextRequest) {
    start(DRV_MB_RTU);
    peer.regs[13] = 0xBEEF;
    peer.regs[20] = 20;
    Node n;
    n.delay = GetParam();
    load({n}, {{"slow", 0, 100, "HR", 13, "uint16", 0, 1}, {"next", 0, 100, "HR", 20, "uint16", 0, 2}});
    uint64_t busy_until = 0, late_at = 0, gap = UINT64_MAX;
    int while_busy = 0;
    peer.script = [&](const Req &q, Answer &a) {
        uint64_t now = (uint64_t)time_clock();
        if (late_at && now >= late_at) gap = std::min(gap, now - late_at), late_at = 0;
        if (now < busy_until) {
            a.silent = true;
            while_busy++;
        } else if (q.start == 13) {
            a.delay_ms = 450;
            busy_until = late_at = now + 450;
        }
    };
    bool beef = false;
    run_until(
        [&] {
            beef = beef || var(1).value == 0xBEEF;
            return false;
        },
        2500);
    EXPECT_FALSE(beef) << "the late reply of register 13 was published as register 20";
    EXPECT_TRUE(has_value(1));
    EXPECT_EQ(var(1).value, 20);
    EXPECT_EQ(var(0).error, err(DRV_MB_ERR_REQUEST_TIMEOUT));
    EXPECT_TRUE(logged_part("response without request dropped"));
    // Nothing goes out while the device still works, and the line stays silent for the
    // time-out and the delay after the late reply.
    EXPECT_EQ(while_busy, 0);
    EXPECT_GE(gap, uint64_t(n.timeout + n.delay));
}

INSTANTIATE_TEST_SUITE_P(, MbSerialDelay, testing::Values(0, 200));

// ---- Writes ----

class MbWrite : public Mb {
protected:
    void SetUp() override { start(DRV_MB_TCP); }
    int index(const char *name) { return drv_index_by_name(name); }
    // Writes through the set hook and runs the loop until the caller is answered.
    std::vector<int> set(int n, const char *name, double value) {
        drv_mb_set_var(caller(n), index(name), value, nullptr, 0);
        run_until([&] { return !answered(n).empty(); });
        run_for(20);  // a second answer would show here
        return answered(n);
    }
    std::vector<Req> writes() const {
        std::vector<Req> w;
        for (const Req &q : peer.reqs)
            if (q.fn == 5 || q.fn == 6 || q.fn == 16) w.push_back(q);
        return w;
    }
};

TEST_F(MbWrite, EncodesByFormatAndPublishesWhatTheDeviceHolds) {
    Node fc6;
    fc6.writecmd = 6;
    load({Node{}, fc6}, {{"f", 0, 100000, "HR", 10, "float_abcd"},
                         {"g", 1, 100000, "HR", 20, "float_abcd"},
                         {"i", 0, 100000, "HR", 30},
                         {"c", 0, 100000, "CL", 5}});
    ASSERT_TRUE(run_until([] { return has_value(0) && has_value(3); }));
    peer.reqs.clear();

    EXPECT_EQ(set(1, "f", 1234.5), std::vector<int>{0});
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].pdu, Bytes("\x10\x00\x0A\x00\x02\x04\x44\x9A\x50\x00", 10));
    EXPECT_EQ(var(0).value, 1234.5);

    // Function 6: the second register first, one answer after both.
    peer.reqs.clear();
    EXPECT_EQ(set(2, "g", 1234.5), std::vector<int>{0});
    ASSERT_EQ(writes().size(), 2u);
    EXPECT_EQ(writes()[0].pdu, Bytes("\x06\x00\x15\x50\x00", 5));
    EXPECT_EQ(writes()[1].pdu, Bytes("\x06\x00\x14\x44\x9A", 5));
    EXPECT_EQ(var(1).value, 1234.5);

    EXPECT_EQ(set(3, "i", 2.7), std::vector<int>{0});
    EXPECT_EQ(var(2).value, 3);  // the device holds the rounded integer
    EXPECT_EQ(peer.regs[30], 3);

    peer.reqs.clear();
    EXPECT_EQ(set(4, "c", 3), std::vector<int>{0});
    EXPECT_EQ(var(3).value, 1);
    EXPECT_EQ(set(5, "c", 0), std::vector<int>{0});
    EXPECT_EQ(var(3).value, 0);
    ASSERT_EQ(writes().size(), 2u);
    EXPECT_EQ(writes()[0].pdu, Bytes("\x05\x00\x05\xFF\x00", 5));
    EXPECT_EQ(writes()[1].pdu, Bytes("\x05\x00\x05\x00\x00", 5));
}

// Pipelined reads in flight leave nothing to do until one can time out, but a new request
// goes out at once.
TEST_F(MbWrite, GoesOutWhilePipelinedReadsWait) {
    Node n = pipelining(6000);
    peer.script = [](const Req &q, Answer &a) {
        if (q.fn == 3) a.delay_ms = 3000;
    };
    load({n}, {{"a", 0, 100000, "HR", 1}, {"b", 0, 100000, "HR", 2}});
    ASSERT_TRUE(run_until([&] { return peer.reqs.size() == 2; }));
    drv_mb_set_var(caller(1), index("b"), 7, nullptr, 0);
    // Far below the reads' 3 s, so a loaded or emulated machine can't blur the two.
    ASSERT_TRUE(run_until([] { return !answered(1).empty(); }, 2000));
    EXPECT_EQ(answered(1), std::vector<int>{0});
    EXPECT_FALSE(has_value(0));  // the reads are still out
    EXPECT_TRUE(run_until([] { return has_value(0); }));
}

// Either failed half of a function-6 pair is the caller's answer; the value is not published.
// A failed first half stops the pair, also where requests are pipelined.
TEST_F(MbWrite, AFailedHalfOfAPairFailsTheWrite) {
    for (int async : {0, 1}) {
        // The test device stores a write it answers with an exception: start from zeros again.
        peer.script = nullptr;
        peer.regs[20] = peer.regs[21] = 0;
        Node fc6;
        fc6.writecmd = 6;
        fc6.async = async;
        load({fc6}, {{"g", 0, 100000, "HR", 20, "float_abcd"}});
        ASSERT_TRUE(run_until([] { return has_value(0); })) << async;
        for (uint16_t failing : {21, 20}) {
            peer.script = [&](const Req &q, Answer &a) {
                if (q.fn == 6 && q.start == failing) a.pdu = Bytes{char(0x86), 4};
            };
            size_t before = writes().size();
            EXPECT_EQ(set(failing + 10 * async, "g", 77), std::vector<int>{drv_mb_err(DRV_MB_ERR_MB01 + 3)})
                << failing << " async " << async;
            EXPECT_EQ(var(0).value, 0) << failing << " async " << async;
            // The other register is left alone.
            EXPECT_EQ(writes().size() - before, failing == 21 ? 1u : 2u) << failing << " async " << async;
        }
    }
}

// A write is confirmed only by an echo of what was sent: address, value (5, 6) and quantity (16).
TEST_F(MbWrite, AnEchoOfAnotherAddressValueOrQuantityFailsTheWrite) {
    Node fc6;
    fc6.writecmd = 6;
    load({Node{}, fc6},
         {{"f", 0, 100000, "HR", 10, "float_abcd"}, {"i", 1, 100000, "HR", 30}, {"c", 0, 100000, "CL", 5}});
    ASSERT_TRUE(run_until([] { return has_value(0) && has_value(2); }));
    struct Case {
        const char *what, *var;
        uint8_t fn;
        size_t byte;  // of the echoed PDU, changed
    } cases[] = {
        {"16: another address", "f", 16, 2}, {"16: another quantity", "f", 16, 4}, {"6: another address", "i", 6, 2},
        {"6: another value", "i", 6, 4},     {"5: another value", "c", 5, 3},
    };
    int n = 0;
    for (const Case &c : cases) {
        peer.script = [&](const Req &q, Answer &a) {
            if (q.fn == c.fn) a.pdu[c.byte] = char(a.pdu[c.byte] ^ 0x01);
        };
        EXPECT_EQ(set(++n, c.var, 1), std::vector<int>{err(DRV_MB_ERR_RESPONSE)}) << c.what;
    }
}

// A bit is written with its whole register, so the register must have been read first; the
// written image is what the next bit write of the register starts from.
TEST_F(MbWrite, BitWritesStartFromTheRegisterAsRead) {
    peer.regs[7] = 0x0010;
    peer.script = [](const Req &q, Answer &a) {
        if (q.fn == 3) a.pdu = Bytes{char(0x83), 4};
    };
    load({Node{}}, {{"b3", 0, 100000, "HR", 7, "bit_3"}, {"b0", 0, 100000, "HR", 7, "bit_0"}});
    EXPECT_EQ(set(1, "b3", 1), std::vector<int>{DRV_ERROR_WAIT_DATA});
    // The refused read must be taken before the next is made due: taken later, it would put the
    // next read off by the variables' period.
    ASSERT_TRUE(run_until([] { return var(0).error != 0 && var(0).error != DRV_ERROR_WAIT_DATA; }));
    peer.script = nullptr;
    drv_mb_var(0)->next = drv_mb_var(1)->next = 0;
    con()->due_at = 0;  // due again now: the scan passes over the connection until its due time
    ASSERT_TRUE(run_until([] { return has_value(0) && has_value(1); }));
    EXPECT_EQ(set(2, "b3", 1), std::vector<int>{0});
    EXPECT_EQ(set(3, "b0", 1), std::vector<int>{0});
    std::vector<Req> w = writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].pdu.substr(6), Bytes("\x00\x18", 2));
    EXPECT_EQ(w[1].pdu.substr(6), Bytes("\x00\x19", 2));
    EXPECT_EQ(var(0).value, 1);
    EXPECT_EQ(var(1).value, 1);
}

TEST_F(MbWrite, UnwritableVariablesAreRefused) {
    load({Node{}}, {{"none", 0, 100000, "xx"}, {"orphan", 5}});
    EXPECT_EQ(set(1, "none", 1), std::vector<int>{err(DRV_MB_ERR_REG_TYPE)});
    EXPECT_EQ(set(2, "orphan", 1), std::vector<int>{DRV_ERROR_READONLY});
    EXPECT_TRUE(writes().empty());
}

// A value the register's format cannot hold is refused, never pinned to the format's limit and
// written; within the range every integer format rounds, and a bit is set by any value that
// rounds to non-zero.
TEST_F(MbWrite, AValueTheFormatCannotHoldIsRefused) {
    peer.regs[1] = 0x0100;
    load({Node{}}, {{"i16", 0, 100000, "HR", 10},
                    {"u16", 0, 100000, "HR", 11, "uint16"},
                    {"i32", 0, 100000, "HR", 12, "int32_abcd"},
                    {"f", 0, 100000, "HR", 14, "float_abcd"},
                    {"bit", 0, 100000, "HR", 1, "bit_0"}});
    ASSERT_TRUE(run_until([] { return has_value(4); }));
    struct Case {
        const char *var;
        double value;
        bool refused;
        uint16_t reg = 0;  // the first register written
    } cases[] = {
        {"i16", 70000, true},
        {"i16", 2147483648.0, true},
        {"i16", -32768.4, false, 0x8000},
        {"i16", -32768.5, true},       // rounds to -32769
        {"i16", 0.7 / 0.1, false, 7},  // 6.999999999999999, a scaled setpoint, is 7 not 6
        {"u16", -1, true},
        {"u16", 65535.4, false, 0xFFFF},
        {"u16", 65535.5, true},
        {"i32", 1e19, true},
        {"i32", -2.9, false, 0xFFFF},
        {"i32", 2147483647.5, true},
        {"f", 1e39, true},
        {"f", 3.402823466385289e38, false, 0x7F7F},
        {"bit", 0.4, false, 0x0100},  // rounds to 0: cleared
        {"bit", 2, false, 0x0101},    // any value that rounds to non-zero sets it
        {"bit", 0, false, 0x0100},
        {"bit", -1, false, 0x0101},
        {"bit", 0.6, false, 0x0101},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.var << " " << c.value);
        peer.reqs.clear();
        std::vector<int> got = set(++n, c.var, c.value);
        if (c.refused) {
            EXPECT_EQ(got, std::vector<int>{err(DRV_MB_ERR_VALUE_RANGE)});
            EXPECT_TRUE(writes().empty());
        } else {
            EXPECT_EQ(got, std::vector<int>{0});
            ASSERT_EQ(writes().size(), 1u);
            EXPECT_EQ(uint16_t(ntohsb((const uint8_t *)writes()[0].pdu.data() + 6)), c.reg);
        }
    }
}

// While the device is away writes queue up: the fifth pushes out the oldest and a repeated
// value is refused; a reload answers what is still queued.
TEST_F(MbWrite, QueuedWritesAreBoundedAndAnsweredAtReload) {
    port = free_port();  // nobody listens
    Node slow;
    slow.timeout = 5000;
    load({slow}, {{"a", 0, 100000}});
    for (int n = 1; n <= 5; n++) drv_mb_set_var(caller(n), 0, n, nullptr, 0);
    EXPECT_EQ(answered(1), std::vector<int>{drv_mb_err(DRV_MB_ERR_QUEUE_OVERFLOW)});
    drv_mb_set_var(caller(6), 0, 5, nullptr, 0);
    EXPECT_EQ(answered(6), std::vector<int>{drv_mb_err(DRV_MB_ERR_QUEUE_OVERFLOW)});
    EXPECT_TRUE(answered(2).empty());  // a refused write pushes nothing out
    load({slow}, {{"a", 0, 100000}});
    for (int n = 2; n <= 5; n++) EXPECT_EQ(answered(n), std::vector<int>{drv_mb_err(DRV_MB_ERR_DISCONNECTED)}) << n;
}

// ---- Metric variables ----

TEST_F(Mb, MetricsReportTheWindowSinceTheirLastSample) {
    start(DRV_MB_TCP, false);
    load({Node{}}, {{"q", 0, 100000, "HR", -1, "int16", 0, 0, "quality"},
                    {"tq", 0, 100000, "HR", -1, "int16", 0, 0, "TOTAL_QUALITY"},
                    {"art", 0, 100000, "HR", -1, "int16", 0, 0, "art"},
                    {"up", 0, 100000, "HR", -1, "int16", 0, 0, "up"},
                    {"rps", 0, 100000, "HR", -1, "int16", 0, 0, "rps"},
                    {"bad", 0, 100000, "HR", -1, "int16", 0, 0, "Quality"}});
    mb_node_t *n = drv_mb_node(0);
    n->requests = 10, n->success = 12, n->response_time = 50;
    // Driver-wide counters run since start: the window begins at the values they have now.
    drv_mb_metric(1)->sample1 = drv_mb_total_requests;
    drv_mb_metric(1)->sample2 = drv_mb_total_success;
    drv_mb_total_requests += 10, drv_mb_total_success += 12;
    drv_mb_metric(4)->sample2 = (uint64_t)time_clock() - 2000;
    drv_clk = time_clock();
    drv_mb_process_metric_vars();
    EXPECT_EQ(var(0).value, 1);
    EXPECT_DOUBLE_EQ(var(1).value, 1.2);
    EXPECT_EQ(var(2).value, 5);
    EXPECT_EQ(var(3).value, 1);
    EXPECT_NEAR(var(4).value, 5, 0.1);
    EXPECT_EQ(var(5).time, 0);  // mixed case is no metric name
    EXPECT_TRUE(drv_vars[0].flags & DRV_VAR_READONLY);
}

}  // namespace
