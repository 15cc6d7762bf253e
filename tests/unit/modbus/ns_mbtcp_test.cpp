// Modbus TCP transport: MBAP stream parsing at every split, length errors, the frame writer,
// and client and listener on loopback against each other, a pymodbus slave and mbpoll.
#include "modbus/ns_mbtcp.h"
#include "ns_test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/err.h"

namespace {

// A delivered frame copied out of the callback so it outlives it. The data holds length - 2 bytes,
// because the length field also counts the unit and function bytes. The defaulted == lets tests
// compare whole frame lists at once.
struct Frame {
    uint16_t transaction, protocol, length;
    uint8_t unit, function;
    std::vector<uint8_t> data;
    bool operator==(const Frame &) const = default;
};

// What one owner sees; a listener's accepted connections report here too.
struct Owner {
    std::vector<int> ev;
    std::vector<Frame> frames;
    std::vector<uint16_t> errors;
    std::vector<ns_mbtcp_t *> peers;
    std::vector<uint32_t> peer_flags;  // as first seen: an accepted record is freed when its peer leaves
    std::function<void(ns_mbtcp_t *, const ns_mbtcp_frame_t *)> on_frame;

    int count(int e) const { return (int)std::count(ev.begin(), ev.end(), e); }
};

// Records every event in order. The first time a context reports, its pointer and flags are
// stored, so accepted contexts are listed with the flags they had before they were freed. Frames
// are copied; for example, length 6 yields 4 data bytes. on_frame runs after the copy, so a reply
// sent from it is already preceded by the recorded request.
int owner_cb(ns_mbtcp_t *x, int ev, void *data, void *ud) {
    Owner *o = (Owner *)ud;
    o->ev.push_back(ev);
    if (std::find(o->peers.begin(), o->peers.end(), x) == o->peers.end()) {
        o->peers.push_back(x);
        o->peer_flags.push_back(x->flags);
    }
    if (ev == NS_MBTCP_EV_FRAME) {
        auto *f = (const ns_mbtcp_frame_t *)data;
        o->frames.push_back({f->transaction, f->protocol, f->length, f->unit, f->function,
                             std::vector<uint8_t>(f->data, f->data + f->length - 2)});
        if (o->on_frame) o->on_frame(x, f);
    }
    // Error events carry a 16-bit code, such as ECONNREFUSED or NS_ERROR_PARSER in the tests
    // below.
    if (ev == NS_MBTCP_EV_ERROR) o->errors.push_back(*(uint16_t *)data);
    return 0;
}

// Holds every line handed to ns_mbtcp_on_log. It is cleared in TearDown, and logged() matches
// substrings, so a test can check a fragment without knowing the whole line.
std::vector<std::string> g_log;
void capture(const char *text) { g_log.push_back(text); }
bool logged(const std::string &part) {
    return std::any_of(g_log.begin(), g_log.end(), [&](const std::string &l) { return l.find(part) != l.npos; });
}

// Writes the MBAP header big-endian, with unit and function as its last two bytes. The length is
// written as given and never derived from the data, so a test can build a header whose length
// disagrees with its body. For example, mbap(1, 0, 255, 1, 3) is an 8-byte header announcing 255.
std::vector<uint8_t> mbap(uint16_t tid, uint16_t proto, uint16_t length, uint8_t unit, uint8_t fc,
                          std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> b(8 + data.size());
    const uint8_t head[8] = {uint8_t(tid >> 8),
                             uint8_t(tid),
                             uint8_t(proto >> 8),
                             uint8_t(proto),
                             uint8_t(length >> 8),
                             uint8_t(length),
                             unit,
                             fc};
    std::copy(head, head + 8, b.begin());
    std::copy(data.begin(), data.end(), b.begin() + 8);
    return b;
}

struct MbTcp : ::testing::Test {
    Owner owner, server;  // outlive the loop: its last events reach them in TearDown

    void SetUp() override {
        ns_param_poll_interval = 5;
        ns_init();
        ns_mbtcp_init();
        // The hook is set after init and reset in TearDown, so each test starts with an empty
        // capture.
        ns_mbtcp_on_log = capture;
    }
    void TearDown() override {
        // Contexts are freed before the event loop, and both before the Owners go away, so their
        // last events still land in live objects.
        ns_mbtcp_free();
        ns_free();
        ns_mbtcp_on_log = nullptr;
        g_log.clear();
    }
    // A client that never connects: its connection's parser is fed by hand, the way a read
    // pass hands it bytes.
    ns_mbtcp_t *harness() { return ns_mbtcp_create("127.0.0.1", 502, 1000, 0, owner_cb, &owner); }
    // Appends the bytes to the read buffer and runs the parser once, returning its result. Whole
    // frames are consumed and a partial tail stays buffered for the next feed.
    static int feed(ns_mbtcp_t *x, const uint8_t *bytes, size_t n) {
        ns_write_buffer(&x->conn->rbuf, bytes, (int64_t)n);
        return ns_parse(x->conn);
    }
};

TEST_F(MbTcp, TwoFramesSplitAtEveryBoundaryArriveOnceInOrder) {
    // A request, then an exception response whose protocol identifier is not 0.
    std::vector<uint8_t> a = mbap(0x1234, 0, 6, 17, 3, {0x00, 0x6B, 0x00, 0x03});
    std::vector<uint8_t> b = mbap(0xFFFF, 5, 3, 1, 0x83, {0x02});
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    const Frame fa{0x1234, 0, 6, 17, 3, {0x00, 0x6B, 0x00, 0x03}};
    const Frame fb{0xFFFF, 5, 3, 1, 0x83, {0x02}};
    ns_mbtcp_t *x = harness();
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        owner.frames.clear();
        ASSERT_EQ(feed(x, stream.data(), cut), 0);
        // a is 12 bytes and b is 9, so the stream is 21 bytes. A cut of 11 gives no frame yet, 12
        // through 20 give one, and 21 gives both.
        ASSERT_EQ(owner.frames.size(), (cut >= a.size()) + (cut == stream.size())) << "cut " << cut;
        ASSERT_EQ(feed(x, stream.data() + cut, stream.size() - cut), 0);
        ASSERT_EQ(owner.frames, (std::vector<Frame>{fa, fb})) << "cut " << cut;
        // The buffer must end empty, or the next cut would parse leftovers of this round.
        EXPECT_EQ(x->conn->rbuf.len, 0u) << "every byte is consumed";
    }
    // Byte by byte.
    owner.frames.clear();
    // Each call adds one byte. No frame may appear before its last byte arrives, and none may
    // appear twice.
    for (uint8_t byte : stream) ASSERT_EQ(feed(x, &byte, 1), 0);
    EXPECT_EQ(owner.frames, (std::vector<Frame>{fa, fb}));
    EXPECT_TRUE(logged(" TCP |       127.0.0.1:00502 -> SLV017 1234000000061103006B0003"));
}

TEST_F(MbTcp, LengthOutsideTwoTo254FailsWholeOrInPieces) {
    struct Case {
        uint16_t length;
        const char *line;  // nullptr: delivered
    } cases[] = {
        {0, "-> SLV009 error packet size"},
        {1, "-> SLV009 error packet size"},
        {2, nullptr},
        {254, nullptr},
        {255, "error packet size (>260)"},
        {300, "error packet size (>260)"},
        {65535, "error packet size (>260)"},
    };
    for (const Case &c : cases) {
        for (bool whole : {false, true}) {
            SCOPED_TRACE(std::to_string(c.length) + (whole ? " whole" : " header only"));
            owner = Owner{};
            ns_mbtcp_t *x = harness();
            g_log.clear();
            // "Header only" sends just the 8 header bytes. Lengths outside 2..254 must fail from
            // the header alone, without waiting for a body that may never come.
            std::vector<uint8_t> f = mbap(1, 0, c.length, 9, 3, std::vector<uint8_t>(whole ? c.length : 0, 0xAA));
            int rc = feed(x, f.data(), f.size());
            if (c.line) {
                EXPECT_EQ(rc, NS_ERROR_PARSER);
                EXPECT_TRUE(logged(c.line));
                EXPECT_TRUE(owner.frames.empty());
            } else {
                EXPECT_EQ(rc, 0);
                // With only the header, length 2 is already complete, since it has no data past
                // unit and function. Length 254 waits for more bytes and delivers nothing yet.
                EXPECT_EQ(owner.frames.size(), whole || c.length == 2 ? 1u : 0u);
            }
            // Each case gets a fresh context, because a failed parse leaves the old one unusable
            // for the next case.
            ns_mbtcp_delete(x);
        }
    }
}

TEST_F(MbTcp, SerializeWritesHeaderAndDataAndRefusesBadLengths) {
    uint8_t data[252];
    for (int i = 0; i < 252; i++) data[i] = (uint8_t)i;
    // Sized for the largest frame plus the header room the serializer needs.
    uint8_t out[NS_MBTCP_MAX_FRAME + 8];
    ns_mbtcp_frame_t f{0xA1B2, 0x0005, 6, 0xFF, 0x10, data};
    // The result is 6 + length bytes: 6 gives 12, 2 gives 8 and 254 gives 260.
    ASSERT_EQ(ns_mbtcp_serialize(out, &f), 12);
    // Only data[0..3] is written, because length 6 minus unit and function leaves 4 data bytes.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), mbap(0xA1B2, 5, 6, 0xFF, 0x10, {0, 1, 2, 3}));
    struct Case {
        uint16_t length;
        int result;
    } cases[] = {{0, -1}, {1, -1}, {2, 8}, {254, 260}, {255, -1}, {65535, -1}};
    for (const Case &c : cases) {
        f.length = c.length;
        EXPECT_EQ(ns_mbtcp_serialize(out, &f), c.result) << c.length;
    }
    // A refused frame is not queued.
    ns_mbtcp_t *x = harness();
    // The harness never connects, so anything accepted stays in the write buffer where it can be
    // counted.
    f.length = 255;
    EXPECT_EQ(ns_mbtcp_send(x, &f), -1);
    EXPECT_EQ(x->conn->wbuf.len, 0u);
    f.length = 254;
    EXPECT_EQ(ns_mbtcp_send(x, &f), 260);
    EXPECT_EQ(x->conn->wbuf.len, 260u);
}

// Answers function 3 with the register address + i, everything else with exception 1.
void answer(ns_mbtcp_t *x, const ns_mbtcp_frame_t *req) {
    uint8_t data[256];
    // The reply echoes transaction, protocol, unit and function. Length 3 fits unit, function and
    // a single exception byte.
    ns_mbtcp_frame_t r{req->transaction, req->protocol, 3, req->unit, req->function, data};
    if (req->function == 3 && req->length == 6) {
        // The address is bytes 0-1, big-endian. The count is taken from byte 3 only.
        uint16_t addr = (uint16_t)(req->data[0] << 8 | req->data[1]), n = req->data[3];
        // Byte count, then each register is set to its own address. Address 0x10 with 2 registers
        // gives data {4, 0, 0x10, 0, 0x11} and length 7.
        data[0] = (uint8_t)(2 * n);
        for (uint16_t i = 0; i < n; i++) {
            data[1 + 2 * i] = (uint8_t)((addr + i) >> 8);
            data[2 + 2 * i] = (uint8_t)(addr + i);
        }
        r.length = (uint16_t)(3 + 2 * n);
    } else {
        // An exception sets the high bit of the function, so 0x2B comes back as 0xAB with code 1.
        r.function |= 0x80;
        data[0] = 1;
    }
    ns_mbtcp_send(x, &r);
}

TEST_F(MbTcp, ClientAndListenerTalkReconnectAndFreeTheirContexts) {
    server.on_frame = answer;
    ns_conn_t *l = ns_mbtcp_listen(0, owner_cb, &server);
    ASSERT_NE(l, nullptr);
    ns_mbtcp_t *x = ns_mbtcp_create("127.0.0.1", ns_port(l), 1000, 0, owner_cb, &owner);
    EXPECT_EQ(x->flags, NS_MBTCP_F_CLIENT);
    EXPECT_EQ(x->conn->tag, (uint32_t)NS_TAG_MBTCP);
    EXPECT_EQ(ns_mbtcp_get_connection(x->id), x);
    EXPECT_EQ(ns_mbtcp_get_connection(l->id), nullptr) << "a listening port has no context";
    // A predicate that is never true runs the loop for the whole bound, giving a spontaneous
    // connect time to show up.
    pump([] { return false; }, 30);
    EXPECT_TRUE(owner.ev.empty()) << "a client connects only when asked";

    uint8_t req[] = {0x00, 0x10, 0x00, 0x02};
    // The same context connects, talks and disconnects twice, proving a disconnected client can be
    // reused.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        owner.frames.clear();
        ns_mbtcp_connect(x);
        ASSERT_TRUE(pump([&] { return (x->flags & NS_MBTCP_F_CONNECTED) != 0; }));
        ns_mbtcp_frame_t f{uint16_t(7 + round), 0, 6, 1, 3, req};
        ns_mbtcp_send(x, &f);
        f.function = 0x2B;  // unknown to the answering side: exception
        ns_mbtcp_send(x, &f);
        // Both requests go out back to back, and replies arrive in request order on one
        // connection.
        ASSERT_TRUE(pump([&] { return owner.frames.size() == 2; }));
        EXPECT_EQ(owner.frames[0], (Frame{uint16_t(7 + round), 0, 7, 1, 3, {4, 0, 0x10, 0, 0x11}}));
        EXPECT_EQ(owner.frames[1], (Frame{uint16_t(7 + round), 0, 3, 1, 0xAB, {1}}));
        ns_mbtcp_disconnect(x);
        ASSERT_TRUE(pump([&] { return !(x->flags & NS_MBTCP_F_CONNECTED); }));
    }
    EXPECT_EQ(owner.count(NS_MBTCP_EV_CONNECTED), 2);
    EXPECT_EQ(owner.count(NS_MBTCP_EV_DISCONNECTED), 2);
    ASSERT_FALSE(server.peers.empty());
    // The flags are those recorded at first sight. The accepted context may already be freed by
    // now.
    EXPECT_EQ(server.peer_flags[0] & NS_MBTCP_F_ACCEPTED, NS_MBTCP_F_ACCEPTED);
    char line[64];
    // The id is printed as nine digits and the port as five.
    snprintf(line, sizeof line, "[%09u]  TCP |       127.0.0.1:%05u    host connected", x->id, ns_port(l));
    EXPECT_TRUE(logged(line)) << line;
    EXPECT_TRUE(logged("[---------] create: 127.0.0.1:"));
    EXPECT_TRUE(logged("listen port "));

    uint32_t id = x->id;
    ns_mbtcp_delete(x);
    pump([] { return false; }, 30);
    // After delete and a few loop passes, the id no longer resolves.
    EXPECT_EQ(ns_mbtcp_get_connection(id), nullptr);
    EXPECT_TRUE(logged("    connection deleted"));
}

TEST_F(MbTcp, RefusedConnectIsReportedAndTheClientStays) {
    // free_port yields a port with no listener, so the connect is refused.
    ns_mbtcp_t *x = ns_mbtcp_create("127.0.0.1", free_port(), 1000, 0, owner_cb, &owner);
    ns_mbtcp_connect(x);
    ASSERT_TRUE(pump([&] { return !owner.errors.empty(); }));
    EXPECT_EQ(owner.errors[0], ECONNREFUSED);
    EXPECT_TRUE(logged("    error: "));
    pump([] { return false; }, 30);
    // A failed connect leaves the context registered, so it can be connected again.
    EXPECT_EQ(ns_mbtcp_get_connection(x->id), x);
}

TEST_F(MbTcp, FramingErrorClosesAnAcceptedConnection) {
    ns_conn_t *l = ns_mbtcp_listen(0, owner_cb, &server);
    ns_mbtcp_t *x = ns_mbtcp_create("127.0.0.1", ns_port(l), 1000, 0, owner_cb, &owner);
    ns_mbtcp_connect(x);
    ASSERT_TRUE(pump([&] { return (x->flags & NS_MBTCP_F_CONNECTED) != 0; }));
    // A header announcing 255 bytes is rejected by the receiving parser before any body arrives.
    std::vector<uint8_t> bad = mbap(1, 0, 255, 1, 3);
    ns_send(x->conn, bad.data(), (uint32_t)bad.size());
    ASSERT_TRUE(pump([&] { return server.count(NS_MBTCP_EV_DISCONNECTED) == 1; }));
    // The accepted side reports the parser error and then its disconnect. No frame is delivered.
    EXPECT_EQ(server.errors, std::vector<uint16_t>{NS_ERROR_PARSER});
    EXPECT_TRUE(server.frames.empty());
}

// Runs a peer process until it exits (bounded); returns its standard output.
struct Peer {
    // The child's pid, or -1 once it has been reaped, so the destructor knows whether to kill.
    pid_t pid = -1;
    std::string out_path;

    explicit Peer(std::vector<std::string> argv) {
        char tmpl[] = "/tmp/mbtcp_peer_XXXXXX";
        // The child's stdout and stderr go to this file, read back by output() for failure
        // messages.
        int fd = mkstemp(tmpl);
        out_path = tmpl;
        pid = fork();
        if (pid == 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only if execv fails. Exit code 127 lets the parent see the failure.
            _exit(127);
        }
        close(fd);
    }
    // Reaps without blocking and clears pid on success, so a second call and the destructor do
    // nothing.
    bool exited(int *status) { return pid > 0 && waitpid(pid, status, WNOHANG) == pid && (pid = -1, true); }
    std::string output() const {
        std::ifstream f(out_path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // A peer still running is terminated and reaped, so no child outlives the test. The output
    // file is always removed.
    ~Peer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        unlink(out_path.c_str());
    }
};

// Waits outside the loop until the peer accepts connections.
bool wait_listening(uint16_t port, Peer &peer) {
    // Up to 200 tries of 50 ms each, about 10 s in all. A peer that exited early ends the wait at
    // once.
    for (int i = 0; i < 200; i++) {
        int status;
        if (peer.exited(&status)) return false;
        if (loopback_accepts(port)) return true;
        usleep(50000);
    }
    return false;
}

TEST_F(MbTcp, ClientReadsFromAPymodbusSlave) {
    uint16_t port = free_port();
    Peer slave({"/usr/bin/python3", TEST_SOURCE_DIR "/tests/unit/data/mb_slave.py", std::to_string(port), "tcp"});
    ASSERT_TRUE(wait_listening(port, slave)) << slave.output();
    ns_mbtcp_t *x = ns_mbtcp_create("127.0.0.1", port, 2000, 0, owner_cb, &owner);
    ns_mbtcp_connect(x);
    ASSERT_TRUE(pump([&] { return (x->flags & NS_MBTCP_F_CONNECTED) != 0; }));
    uint8_t good[] = {0x00, 0x02, 0x00, 0x03}, bad[] = {0x00, 0x50, 0x00, 0x01};
    ns_mbtcp_frame_t f{0x0101, 0, 6, 1, 3, good};
    ns_mbtcp_send(x, &f);
    // A python peer on a loaded machine (sanitizer builds side by side) can take its time.
    ASSERT_TRUE(pump([&] { return owner.frames.size() == 1; }, 15000));
    // The second read is answered with exception code 2, as the expected frame shows.
    f = {0x0202, 0, 6, 1, 3, bad};
    ns_mbtcp_send(x, &f);
    ASSERT_TRUE(pump([&] { return owner.frames.size() == 2; }, 15000));
    EXPECT_EQ(owner.frames[0], (Frame{0x0101, 0, 9, 1, 3, {6, 0, 102, 0, 103, 0, 104}}));
    EXPECT_EQ(owner.frames[1], (Frame{0x0202, 0, 3, 1, 0x83, {2}}));
}

TEST_F(MbTcp, ListenerAnswersMbpoll) {
    server.on_frame = answer;
    ns_conn_t *l = ns_mbtcp_listen(0, owner_cb, &server);
    // One poll of 3 registers from reference 300 at unit 5. Since answer() returns each register's
    // address, the printed values must equal their references.
    Peer poll({"/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(ns_port(l)), "-a", "5", "-0", "-r", "300", "-c",
               "3", "-1", "127.0.0.1"});
    int status = -1;
    ASSERT_TRUE(pump([&] { return poll.exited(&status); }, 10000));
    std::string out = poll.output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("[300]: \t300"), std::string::npos) << out;
    EXPECT_NE(out.find("[302]: \t302"), std::string::npos) << out;
    // A single poll means exactly one request reaches the listener.
    ASSERT_EQ(server.frames.size(), 1u);
    EXPECT_EQ(server.frames[0].unit, 5);
}

}  // namespace
