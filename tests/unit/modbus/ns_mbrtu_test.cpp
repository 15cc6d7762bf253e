// RTU frames: splitting responses and requests by function code, CRC checks, the frame writer,
// the serial transport as master and slave on pseudo-terminals, and RTU over TCP at every split
// and against a pymodbus slave with RTU framing on loopback.
#include "modbus/ns_mbrtu.h"
#include "ns_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/err.h"
#include "modbus/ns_mbrot.h"
#include "net/ns.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bitwise CRC-16/MODBUS, independent of the table the module uses.
Bytes with_crc(Bytes b) {
    // CRC-16/MODBUS starts from 0xFFFF and shifts right with the reflected polynomial 0xA001.
    uint16_t r = 0xFFFF;
    for (uint8_t x : b) {
        r ^= x;
        for (int i = 0; i < 8; i++) r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
    }
    // The CRC is appended low byte first, the order an RTU frame carries it.
    b.push_back(uint8_t(r));
    b.push_back(uint8_t(r >> 8));
    return b;
}

Bytes flip(Bytes b, size_t at) {
    // Toggles bit 4 of one byte. In a 7-byte frame, index 6 hits the CRC's high byte and index 4
    // hits the data.
    b[at] ^= 0x10;
    return b;
}

Bytes max_response() {
    // A byte count of 252 is the largest the split accepts, since 253 is refused, so the whole
    // frame is 1 + 1 + 1 + 252 + 2 = 257 bytes. i * 7 wraps in uint8_t, giving varied data.
    Bytes b = {0x01, 0x04, 252};
    for (int i = 0; i < 252; i++) b.push_back(uint8_t(i * 7));
    return with_crc(b);
}

TEST(MbRtu, SplitsByFunctionCodeAndChecksTheCrc) {
    const Bytes read = with_crc({0x01, 0x03, 0x02, 0x00, 0x2A}), big = max_response();
    // slave 0 parses the input as a response and 1 as a request. rc is the return, len the bytes
    // the frame spans (0 means more are needed), and data the frame's payload after the function
    // code.
    struct Case {
        const char *name;
        Bytes in;
        int slave;
        int rc;
        uint32_t len;
        Bytes data;  // of a whole frame
    } cases[] = {
        {"read response", read, 0, 0, 7, {0x02, 0x00, 0x2A}},
        {"read response and more",
         [&] {
             Bytes b = read;
             b.push_back(0x01);
             return b;
         }(),
         0,
         0,
         7,
         {0x02, 0x00, 0x2A}},
        {"CRC bit flipped", flip(read, 6), 0, NS_MBRTU_ERROR_BAD_CRC, 7, {0x02, 0x00, 0x2A}},
        {"data bit flipped", flip(read, 4), 0, NS_MBRTU_ERROR_BAD_CRC, 7, {0x02, 0x00, 0x3A}},
        {"exception", with_crc({0x01, 0x83, 0x02}), 0, 0, 5, {0x02}},
        {"exception 0xFF", with_crc({0x01, 0xFF, 0x04}), 0, 0, 5, {0x04}},
        {"write echo 6", with_crc({0x11, 0x06, 0x00, 0x01, 0x00, 0x03}), 0, 0, 8, {0x00, 0x01, 0x00, 0x03}},
        {"write echo 16", with_crc({0x11, 0x10, 0x00, 0x01, 0x00, 0x02}), 0, 0, 8, {0x00, 0x01, 0x00, 0x02}},
        {"largest byte count", big, 0, 0, 257, Bytes(big.begin() + 2, big.end() - 2)},
        {"byte count 253", {0x01, 0x03, 253}, 0, NS_ERROR_OVERFLOW, 3, {}},
        {"function 7 on two bytes", {0x01, 0x07}, 0, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, 2, {}},
        {"function 0", {0x01, 0x00, 0x00}, 0, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, 3, {}},
        {"function 14", {0x01, 0x0E}, 0, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, 2, {}},
        {"function 17", {0x01, 0x11}, 0, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, 2, {}},
        {"function 128", {0x01, 0x80}, 0, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, 2, {}},
        {"one byte", {0x01}, 0, 0, 0, {}},
        {"read without byte count", {0x01, 0x03}, 0, 0, 0, {}},
        {"read one byte short", Bytes(read.begin(), read.end() - 1), 0, 0, 0, {}},
        {"request", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}, 1, 0, 8, {0x00, 0x00, 0x00, 0x02}},
        {"request bad CRC",
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0C},
         1,
         NS_MBRTU_ERROR_BAD_CRC,
         8,
         {0x00, 0x00, 0x00, 0x02}},
        {"request short", {0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0xC4}, 1, 0, 0, {}},
        {"request write", {0x01, 0x06}, 1, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, 2, {}},
        {"request exception", {0x01, 0x83}, 1, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ns_mbrtu_frame_t f{};
        // len starts at 99, so rows that expect 0 prove the split wrote it.
        uint32_t len = 99;
        EXPECT_EQ(ns_mbrtu_split(c.in.data(), (uint32_t)c.in.size(), c.slave, &f, &len), c.rc);
        EXPECT_EQ(len, c.len);
        // Incomplete and refused inputs have no payload to compare. A bad-CRC row still fills the
        // frame, which is why those rows give data.
        if (c.data.empty()) continue;
        EXPECT_EQ(f.slave, c.in[0]);
        EXPECT_EQ(f.function, c.in[1]);
        EXPECT_EQ(Bytes(f.data, f.data + f.length), c.data);
    }
}

TEST(MbRtu, SerializeAppendsTheCrcAndRefusesOversizedData) {
    uint8_t out[NS_MBRTU_MAX_FRAME + 8];
    // The fields are slave, function, data length and data, and the request goes out as 1 + 1 + 4
    // + 2 = 8 bytes.
    ns_mbrtu_frame_t f{0x01, 0x03, 4, {0x00, 0x00, 0x00, 0x02}};
    ASSERT_EQ(ns_mbrtu_serialize(out, &f), 8);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
    // The largest frame goes out whole and reads back; its size does not wrap an 8-bit count.
    Bytes big = max_response();
    // A length of 253 is the byte count plus the 252 data bytes, copied from the reference frame
    // without its address, function and CRC.
    f = {0x01, 0x04, 253, {}};
    std::copy(big.begin() + 2, big.end() - 2, f.data);
    // 257 does not fit in eight bits, so a size that wrapped would show here as 1.
    ASSERT_EQ(ns_mbrtu_serialize(out, &f), 257);
    EXPECT_EQ(Bytes(out, out + 257), big);
    // 254 data bytes would make a 258-byte frame, so the serializer refuses it with -1.
    f.length = 254;
    EXPECT_EQ(ns_mbrtu_serialize(out, &f), -1);
    f.length = 255;
    // The RTU-over-TCP serializer refuses an oversized frame the same way.
    EXPECT_EQ(ns_mbrot_serialize(out, &f), -1);
}

// Records what the RTU-over-TCP callback reports: every event, each frame flattened to slave,
// function and data, and each error code.
struct Owner {
    std::vector<int> ev;
    std::vector<Bytes> frames;  // slave, function, data
    std::vector<uint16_t> errors;
};

// data points to a frame for NS_MBTCP_EV_FRAME and to a uint16_t code for NS_MBTCP_EV_ERROR. Other
// events only enter ev.
int owner_cb(ns_mbtcp_t *, int ev, void *data, void *ud) {
    Owner *o = (Owner *)ud;
    o->ev.push_back(ev);
    if (ev == NS_MBTCP_EV_FRAME) {
        auto *f = (const ns_mbrtu_frame_t *)data;
        Bytes b = {f->slave, f->function};
        b.insert(b.end(), f->data, f->data + f->length);
        o->frames.push_back(b);
    }
    if (ev == NS_MBTCP_EV_ERROR) o->errors.push_back(*(uint16_t *)data);
    return 0;
}

// Collects every line the modules log through their hooks, and TearDown clears it between tests.
std::vector<std::string> g_log;
void capture(const char *text) { g_log.push_back(text); }

// A peer process, stopped when the test ends however it ends.
struct Reap {
    pid_t pid;
    // Looked at without reaping: a peer that died (a missing module, a wrong interpreter) fails
    // the test at once instead of after the whole wait.
    bool alive() const {
        siginfo_t si{};
        // With WNOHANG a running child yields 0 and leaves si zeroed, so si_pid differs from pid.
        // WNOWAIT leaves an exited child waitable, so the destructor can still reap it.
        return waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != pid;
    }
    ~Reap() {
        kill(pid, SIGTERM);
        // Blocking here ensures the peer has ended before the next test draws a port or opens a
        // device.
        waitpid(pid, nullptr, 0);
    }
};

struct MbRot : ::testing::Test {
    Owner owner, server;

    void SetUp() override {
        // Set before init, so the module starts with this poll interval.
        ns_param_poll_interval = 5;
        ns_mbrot_init();
        ns_mbrot_on_log = capture;
    }
    void TearDown() override {
        // The module is freed before the hook is cleared, so any lines logged while closing still
        // reach g_log.
        ns_mbrot_free();
        ns_mbrot_on_log = nullptr;
        g_log.clear();
    }
    // The context is created but never connected, so feed drives its parser without a socket.
    ns_mbrot_t *harness() { return ns_mbrot_create("127.0.0.1", 502, 1000, 0, owner_cb, &owner); }
    static int feed(ns_mbrot_t *x, const Bytes &b, size_t from, size_t to) {
        // The bytes go straight into the read buffer, so the test alone decides where each read
        // ends.
        ns_write_buffer(&x->conn->rbuf, b.data() + from, (int64_t)(to - from));
        return ns_parse(x->conn);
    }
};

TEST_F(MbRot, FramesSplitIntoThreeReadsArriveOnceAfterTheLastPiece) {
    const Bytes a = with_crc({0x01, 0x03, 0x02, 0x00, 0x2A}), b = with_crc({0x02, 0x83, 0x02}),
                c = with_crc({0x03, 0x05, 0x00, 0x07, 0xFF, 0x00});
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), c.begin(), c.end());
    const std::vector<Bytes> want = {
        {0x01, 0x03, 0x02, 0x00, 0x2A}, {0x02, 0x83, 0x02}, {0x03, 0x05, 0x00, 0x07, 0xFF, 0x00}};
    ns_mbrot_t *x = harness();
    EXPECT_EQ(x->conn->tag, (uint32_t)NS_TAG_MBROT);
    EXPECT_EQ(ns_mbrot_get_connection(x->id), x);
    EXPECT_EQ(ns_mbtcp_get_connection(x->id), nullptr) << "the Modbus TCP module does not own it";
    // Counts the frames complete within the first n bytes: a once n reaches its end, b at the end
    // of a and b, and c only with the whole stream.
    auto ends = [&](size_t n) { return (n >= a.size()) + (n >= a.size() + b.size()) + (n == stream.size()); };
    for (size_t i = 0; i <= stream.size(); i++) {
        // Every pair of cut points with i <= j, including empty pieces, splits the stream into
        // three reads.
        for (size_t j = i; j <= stream.size(); j++) {
            owner.frames.clear();
            ASSERT_EQ(feed(x, stream, 0, i), 0);
            ASSERT_EQ(feed(x, stream, i, j), 0);
            // After the second piece, exactly the frames whose last byte has arrived must have
            // been delivered, with none early and none twice.
            ASSERT_EQ(owner.frames.size(), (size_t)ends(j)) << i << " " << j;
            ASSERT_EQ(feed(x, stream, j, stream.size()), 0);
            ASSERT_EQ(owner.frames, want) << i << " " << j;
        }
    }
    // The last log line is the third frame, showing slave 3 and the frame in hex. Its CRC bytes
    // come from c, since the CRC is not written out by hand.
    char line[96];
    snprintf(line, sizeof line, "[%09u]  TCP |       127.0.0.1:00502 -> SLV003 03050007FF00%02X%02X", x->id, c[6],
             c[7]);
    EXPECT_EQ(g_log.back(), line);
}

TEST_F(MbRot, ParseFailuresCarryTheTcpCodes) {
    struct Case {
        Bytes in;
        int rc;
    } cases[] = {
        {flip(with_crc({0x01, 0x03, 0x02, 0x00, 0x2A}), 6), NS_MBROT_ERROR_BAD_CRC},
        {{0x01, 0x07}, NS_MBROT_ERROR_UNKNOWN_FUNCTION},
        {{0x01, 0x03, 0xFF}, NS_ERROR_OVERFLOW},
    };
    for (const Case &c : cases) {
        // A fresh owner and context for each case keeps a failed parse's leftover bytes out of the
        // next case.
        owner = Owner{};
        ns_mbrot_t *x = harness();
        // RTU-over-TCP reports the bad CRC and the unknown function under its own codes, while
        // overflow keeps the shared code.
        EXPECT_EQ(feed(x, c.in, 0, c.in.size()), c.rc);
        EXPECT_TRUE(owner.frames.empty());
        ns_mbrot_delete(x);
    }
    EXPECT_STREQ(errexst(NS_MBROT_ERROR_BAD_CRC), "NS_MBROT_ERROR_BAD_CRC");
    EXPECT_STREQ(errexst(NS_MBROT_ERROR_UNKNOWN_FUNCTION), "NS_MBROT_ERROR_UNKNOWN_FUNCTION");
}

TEST_F(MbRot, ResponseFromTheListeningSideAndABadCrcDisconnectsTheClient) {
    std::vector<ns_mbrot_t *> accepted;
    // Port 0 lets the system pick a free port. The callback collects each accepted context as it
    // connects.
    ns_conn_t *l = ns_mbrot_listen(
        0,
        [](ns_mbtcp_t *x, int ev, void *data, void *ud) {
            if (ev == NS_MBTCP_EV_CONNECTED) ((std::vector<ns_mbrot_t *> *)ud)->push_back(x);
            (void)data;
            return 0;
        },
        &accepted);
    ns_mbrot_t *x = ns_mbrot_create("127.0.0.1", ns_port(l), 1000, 0, owner_cb, &owner);
    ns_mbrot_connect(x);
    ASSERT_TRUE(pump([&] { return !accepted.empty() && (x->flags & NS_MBTCP_F_CONNECTED); }));
    ns_mbrtu_frame_t f{0x07, 0x04, 3, {0x02, 0x12, 0x34}};
    // 1 + 1 + 3 + 2 = 7 bytes go out on the accepted side, which sends a response the client must
    // parse.
    EXPECT_EQ(ns_mbrot_send(accepted[0], &f), 7);
    ASSERT_TRUE(pump([&] { return owner.frames.size() == 1; }));
    EXPECT_EQ(owner.frames[0], (Bytes{0x07, 0x04, 0x02, 0x12, 0x34}));
    // Index 3 of this 5-byte frame is the CRC's low byte.
    Bytes bad = flip(with_crc({0x07, 0x83, 0x02}), 3);
    // ns_send bypasses the serializer, so the broken CRC reaches the client as written.
    ns_send(accepted[0]->conn, bad.data(), (uint32_t)bad.size());
    ASSERT_TRUE(pump([&] { return !owner.errors.empty(); }));
    EXPECT_EQ(owner.errors[0], NS_MBROT_ERROR_BAD_CRC);
    // After reporting the error, the client drops the connection.
    ASSERT_TRUE(pump([&] { return !(x->flags & NS_MBTCP_F_CONNECTED); }));
    EXPECT_EQ(ns_mbrot_get_connection(x->id), x) << "the client stays for a later connect";
}

TEST_F(MbRot, ClientReadsFromAPymodbusSlaveWithRtuFraming) {
    uint16_t port = free_port();
    pid_t pid = fork();
    if (pid == 0) {
        // The script is told its port, the rtu framing and the address to bind.
        execl("/usr/bin/python3", "python3", TEST_SOURCE_DIR "/tests/unit/data/mb_slave.py",
              std::to_string(port).c_str(), "rtu", "127.0.0.3", (char *)nullptr);
        // If exec fails, the child leaves at once without running the test runner's exit code.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    Reap reap{pid};
    // Its own address: a Modbus TCP slave of another test may draw the same free port.
    ns_mbrot_t *x = ns_mbrot_create("127.0.0.3", port, 500, 0, owner_cb, &owner);
    // The slave takes a moment to start: connect again after each refusal, for a bounded time.
    uint64_t end = ns_clock() + 10000;
    while (!(x->flags & NS_MBTCP_F_CONNECTED) && ns_clock() < end && reap.alive()) {
        ns_mbrot_connect(x);
        // The wait ends when the connection is up or the socket has closed after a refusal, and at
        // most after 500.
        pump([&] { return (x->flags & NS_MBTCP_F_CONNECTED) || x->conn->fd < 0; }, 500);
        if (!(x->flags & NS_MBTCP_F_CONNECTED)) usleep(50000);
    }
    ASSERT_TRUE(reap.alive()) << "the pymodbus slave died";
    ASSERT_TRUE(x->flags & NS_MBTCP_F_CONNECTED);
    // Function 3 reads 3 holding registers from address 2.
    ns_mbrtu_frame_t f{0x01, 0x03, 4, {0x00, 0x02, 0x00, 0x03}};
    ns_mbrot_send(x, &f);
    ASSERT_TRUE(pump([&] { return owner.frames.size() == 1; }));
    f = {0x01, 0x03, 4, {0x00, 0x50, 0x00, 0x01}};
    ns_mbrot_send(x, &f);
    ASSERT_TRUE(pump([&] { return owner.frames.size() == 2; }));
    // 6 bytes carry the registers at addresses 2 to 4, holding 102 to 104.
    EXPECT_EQ(owner.frames[0], (Bytes{0x01, 0x03, 6, 0, 102, 0, 103, 0, 104}));
    // Address 0x50 is outside the slave's registers, so it answers exception 2 under function
    // 0x83.
    EXPECT_EQ(owner.frames[1], (Bytes{0x01, 0x83, 0x02}));
}

// ---- serial transport ----

struct Port {
    std::vector<int> ev;
    std::vector<Bytes> frames;  // slave, function, data
    std::vector<uint16_t> errors;
    // Used to wait for a given number of opens, closes or deletions.
    size_t count(int e) const { return (size_t)std::count(ev.begin(), ev.end(), e); }
};

int port_cb(ns_mbrtu_t *x, int ev, void *data, void *ud) {
    Port *p = (Port *)ud;
    p->ev.push_back(ev);
    if (ev == NS_MBRTU_EV_FRAME) {
        auto *f = (const ns_mbrtu_frame_t *)data;
        // Every delivered frame must fit the data limit, whatever the parser was fed.
        EXPECT_LE(f->length, NS_MBRTU_MAX_DATA);
        Bytes b = {f->slave, f->function};
        b.insert(b.end(), f->data, f->data + f->length);
        p->frames.push_back(b);
    }
    if (ev == NS_MBRTU_EV_ERROR) p->errors.push_back(*(uint16_t *)data);
    if (ev == NS_MBRTU_EV_OPENED) {
        // By the time NS_MBRTU_EV_OPENED is reported, the open flag is already set.
        EXPECT_TRUE(x->flags & NS_MBRTU_F_OPEN);
    }
    return 0;
}

// A pseudo-terminal pair: the transport opens the device end, the test plays the other station
// on the controlling end.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        // If openpty fails, path stays empty and the fixture's SetUp stops the test.
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        path = ttyname(slave);
        // The controlling end is non-blocking, so read_bytes can poll it inside the loop without
        // stalling.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    // The controlling end is closed before the device end, the same hang-up a test can cause
    // earlier.
    ~Pty() { hang_up(), close(slave); }
    void hang_up() {
        // Closing the controlling end makes later reads on the device end fail, which the restart
        // test sees as EIO.
        if (master >= 0) close(master);
        master = -1;
    }
    // ASSERT works here because the function returns void.
    void write_bytes(const Bytes &b) const { ASSERT_EQ(write(master, b.data(), b.size()), (ssize_t)b.size()); }
    // What the transport sent, read while the loop runs.
    Bytes read_bytes(size_t want) const {
        Bytes out;
        uint8_t buf[300];
        // The loop keeps running while the test reads, so the transport's queued bytes actually
        // reach the device.
        pump([&] {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) out.insert(out.end(), buf, buf + n);
            return out.size() >= want;
        });
        return out;
    }
};

// No parity: a pseudo-terminal left with parity on refuses the next open's settings.
struct MbRtuSerial : ::testing::Test {
    // The contexts are deleted by ns_mbrtu_free in TearDown, and the callback still writes into
    // these owners then.
    Port port, other_port;  // the owners outlive the contexts that ns_mbrtu_free deletes
    Pty pty;
    std::string dir;  // for device links, removed with everything in it

    void SetUp() override {
        // Without a device path no test here can run, so SetUp fails at once.
        ASSERT_FALSE(pty.path.empty());
        ns_param_poll_interval = 5;
        // A file that does not exist replaces the resolver config while the serial module is up.
        // TearDown puts the usual path back.
        ns_param_dns_resolv_conf = "/nonexistent";
        ns_mbrtu_init();
        ns_mbrtu_on_log = capture;
    }
    void TearDown() override {
        ns_mbrtu_free();
        ns_mbrtu_on_log = nullptr;
        ns_param_dns_resolv_conf = "/etc/resolv.conf";
        g_log.clear();
        if (!dir.empty()) {
            // The directory holds only the device links a test made, and the whole tree goes at
            // once.
            EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
        }
    }
    std::string temp_dir() {
        char tmpl[] = "/tmp/ns_mbrtu_XXXXXX";
        // mkdtemp fills in tmpl's X characters. Storing the result in dir is what lets TearDown
        // remove it.
        return dir = mkdtemp(tmpl);
    }
    ns_mbrtu_t *open_master(const std::string &path) {
        return ns_mbrtu_open_as_master(path.c_str(), 19200, 0, 1, 0, 0, port_cb, &port);
    }
    bool opened(size_t n) {
        return pump([&] { return port.count(NS_MBRTU_EV_OPENED) == n; });
    }
    static std::string line(const ns_mbrtu_t *x, const std::string &text) {
        char head[64];
        // The head holds the id, the path padded to 13 columns and the baud rate in 7 digits,
        // matching the transport's log lines.
        snprintf(head, sizeof head, "[%09u]  SER | %13s %07u N 1 ", x->id, x->path, 19200);
        return head + text;
    }
};

TEST_F(MbRtuSerial, MasterSendsRequestsAndTakesResponsesInPieces) {
    ns_mbrtu_t *x = open_master(pty.path);
    ASSERT_NE(x, nullptr);
    // The created event fires inside the open call, before it returns.
    EXPECT_EQ(port.ev, (std::vector<int>{NS_MBRTU_EV_CREATED})) << "created before the open returns";
    EXPECT_EQ(x->conn->tag, (uint32_t)NS_TAG_MBRTU);
    EXPECT_EQ(x->flags, NS_MBRTU_F_MASTER) << "the port opens on the next tick";
    ASSERT_TRUE(opened(1));
    EXPECT_EQ(x->flags, NS_MBRTU_F_MASTER | NS_MBRTU_F_OPEN);
    EXPECT_EQ(g_log.front(), line(x, "   connection created"));

    ns_mbrtu_frame_t f{0x01, 0x03, 4, {0x00, 0x00, 0x00, 0x02}};
    // The request goes out as 8 bytes: 6 of frame and 2 of CRC.
    EXPECT_EQ(ns_mbrtu_send(x, &f), 8);
    EXPECT_EQ(pty.read_bytes(8), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), line(x, "<- 010300000002C40B")), g_log.end());
    // An oversized frame is refused before anything is written to the port.
    f.length = 254;
    EXPECT_EQ(ns_mbrtu_send(x, &f), -1);

    // A response in three reads is delivered once, after the last piece; an exception follows.
    const Bytes read = with_crc({0x01, 0x03, 0x02, 0x00, 0x2A});
    for (auto [from, to] : {std::pair{0, 1}, {1, 4}, {4, 7}}) {
        EXPECT_TRUE(port.frames.empty());
        pty.write_bytes(Bytes(read.begin() + from, read.begin() + to));
        // Each piece waits until the read buffer holds it unconsumed, or until a frame arrives, so
        // every piece lands in its own read.
        pump([&] { return x->conn->rbuf.len - x->conn->rbuf.pos == (uint32_t)to || !port.frames.empty(); }, 1000);
    }
    ASSERT_TRUE(pump([&] { return port.frames.size() == 1; }));
    EXPECT_EQ(port.frames[0], (Bytes{0x01, 0x03, 0x02, 0x00, 0x2A}));
    char hex[32];
    snprintf(hex, sizeof hex, "-> 010302002A%02X%02X", read[5], read[6]);
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), line(x, hex)), g_log.end());
    pty.write_bytes(with_crc({0x01, 0x83, 0x02}));
    ASSERT_TRUE(pump([&] { return port.frames.size() == 2; }));
    EXPECT_EQ(port.frames[1], (Bytes{0x01, 0x83, 0x02}));
    EXPECT_TRUE(port.errors.empty());
    // A run with only good frames never reopens the port.
    EXPECT_EQ(port.count(NS_MBRTU_EV_OPENED), 1u);
}

TEST_F(MbRtuSerial, BadFramesReportTheirCodeAndTheReopenedPortCarriesOn) {
    struct Case {
        const char *name;
        uint8_t role;
        Bytes in;
        uint16_t code;
        // Each case opens with the role named, feeds a bad frame, waits for the reopen, then sends
        // a good frame. As a slave, a write request counts as an unknown function, so its good
        // frame uses function 1.
        Bytes good;  // delivered after the port has reopened
    } cases[] = {
        {"CRC bit flipped",
         NS_MBRTU_F_MASTER,
         flip(with_crc({0x01, 0x03, 0x02, 0x00, 0x2A}), 6),
         NS_MBRTU_ERROR_BAD_CRC,
         {0x01, 0x03, 0x02, 0x00, 0x2A}},
        {"function 7", NS_MBRTU_F_MASTER, {0x01, 0x07}, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, {0x01, 0x83, 0x02}},
        {"byte count 253", NS_MBRTU_F_MASTER, {0x01, 0x03, 253}, NS_ERROR_OVERFLOW, {0x01, 0x06, 0, 1, 0, 3}},
        {"request bad CRC",
         NS_MBRTU_F_SLAVE,
         flip(with_crc({0x01, 0x04, 0, 0, 0, 2}), 7),
         NS_MBRTU_ERROR_BAD_CRC,
         {0x01, 0x04, 0, 0, 0, 2}},
        {"write request to a slave",
         NS_MBRTU_F_SLAVE,
         with_crc({0x01, 0x06, 0, 1, 0, 3}),
         NS_MBRTU_ERROR_UNKNOWN_FUNCTION,
         {0x11, 0x01, 0, 0x10, 0, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port = Port{};
        // Both openers take the same arguments, so one call serves either role.
        auto open = c.role == NS_MBRTU_F_SLAVE ? ns_mbrtu_open_as_slave : ns_mbrtu_open_as_master;
        ns_mbrtu_t *x = open(pty.path.c_str(), 19200, 0, 1, 0, 0, port_cb, &port);
        ASSERT_TRUE(opened(1));
        pty.write_bytes(c.in);
        // A bad frame closes the port and the next tick reopens it, so the second open marks
        // recovery.
        ASSERT_TRUE(opened(2));
        EXPECT_EQ(port.errors, std::vector<uint16_t>{c.code});
        EXPECT_EQ(port.ev, (std::vector<int>{NS_MBRTU_EV_CREATED, NS_MBRTU_EV_OPENED, NS_MBRTU_EV_ERROR,
                                             NS_MBRTU_EV_CLOSED, NS_MBRTU_EV_OPENED}));
        pty.write_bytes(with_crc(c.good));
        ASSERT_TRUE(pump([&] { return !port.frames.empty(); }));
        EXPECT_EQ(port.frames, std::vector<Bytes>{c.good}) << "the failed bytes were dropped";
        ns_mbrtu_close(x);
        // Each case waits for its context to be deleted, so the next open uses the same device on
        // its own.
        ASSERT_TRUE(pump([&] { return port.count(NS_MBRTU_EV_DELETED) == 1; }));
    }
    EXPECT_STREQ(errexst(NS_MBRTU_ERROR_BAD_CRC), "NS_MBRTU_ERROR_BAD_CRC");
    EXPECT_STREQ(errexst(NS_MBRTU_ERROR_UNKNOWN_FUNCTION), "NS_MBRTU_ERROR_UNKNOWN_FUNCTION");
}

TEST_F(MbRtuSerial, SlaveAnswersAMasterAcrossAPair) {
    Pty other;
    ASSERT_FALSE(other.path.empty());
    // The two device ends joined by the test: each controlling end's output goes to the other.
    Port &slave = other_port;
    ns_mbrtu_t *m = open_master(pty.path);
    ns_mbrtu_t *s = ns_mbrtu_open_as_slave(other.path.c_str(), 19200, 0, 1, 0, 0, port_cb, &slave);
    EXPECT_EQ(s->flags, NS_MBRTU_F_SLAVE);
    ASSERT_TRUE(pump([&] { return (m->flags & NS_MBRTU_F_OPEN) && (s->flags & NS_MBRTU_F_OPEN); }));
    // Reads n bytes from one controlling end and writes them to the other, acting as the wire
    // between the two transports.
    auto relay = [](const Pty &from, const Pty &to, size_t n) { to.write_bytes(from.read_bytes(n)); };

    ns_mbrtu_frame_t req{0x11, 0x04, 4, {0x00, 0x10, 0x00, 0x01}};
    ns_mbrtu_send(m, &req);
    // The master's request is 6 bytes plus CRC, and the slave's response below is 5 plus CRC.
    relay(pty, other, 8);
    ASSERT_TRUE(pump([&] { return slave.frames.size() == 1; }));
    EXPECT_EQ(slave.frames[0], (Bytes{0x11, 0x04, 0x00, 0x10, 0x00, 0x01}));
    ns_mbrtu_frame_t resp{0x11, 0x04, 3, {0x02, 0xBE, 0xEF}};
    ns_mbrtu_send(s, &resp);
    relay(other, pty, 7);
    ASSERT_TRUE(pump([&] { return port.frames.size() == 1; }));
    EXPECT_EQ(port.frames[0], (Bytes{0x11, 0x04, 0x02, 0xBE, 0xEF}));
    EXPECT_TRUE(port.errors.empty() && slave.errors.empty());
}

TEST_F(MbRtuSerial, RestartReopensAPortThatFailedAndCloseEndsIt) {
    std::string dir = temp_dir(), link = dir + "/ttyRTU";
    // Opening through a link lets the test later point the same path at another device.
    ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);
    ns_mbrtu_t *x = open_master(link);
    ASSERT_TRUE(opened(1));
    uint32_t id = x->id;

    // An asked-for restart closes and reopens at once.
    ns_mbrtu_restart(x);
    // The restart closes and reopens in one go, so the count of opens reaches 2 without a separate
    // close step.
    ASSERT_TRUE(opened(2));
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), line(x, "   restart port")), g_log.end());

    // The device goes away: the owner hears the error and the close, and the port stays shut.
    pty.hang_up();
    ASSERT_TRUE(pump([&] { return port.count(NS_MBRTU_EV_CLOSED) == 2; }));
    EXPECT_EQ(port.errors, std::vector<uint16_t>{EIO});
    // The open flag is gone and nothing reopens the port until a restart is asked for.
    EXPECT_EQ(x->flags, NS_MBRTU_F_MASTER);

    // A new device behind the same path: the restart brings the port back and frames flow.
    Pty next;
    ASSERT_EQ(unlink(link.c_str()), 0);
    // The link now leads to a fresh pseudo-terminal, so the restart opens a working device under
    // the same path.
    ASSERT_EQ(symlink(next.path.c_str(), link.c_str()), 0);
    ns_mbrtu_restart(x);
    ASSERT_TRUE(opened(3));
    next.write_bytes(with_crc({0x01, 0x83, 0x04}));
    ASSERT_TRUE(pump([&] { return port.frames.size() == 1; }));
    EXPECT_EQ(port.frames[0], (Bytes{0x01, 0x83, 0x04}));

    // Close is for good: the port closes, the context goes, nothing reopens.
    ns_mbrtu_close(x);
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), line(x, "   close port")), g_log.end());
    ASSERT_TRUE(pump([&] { return port.count(NS_MBRTU_EV_DELETED) == 1; }));
    EXPECT_EQ(port.ev.back(), NS_MBRTU_EV_DELETED);
    // The closes came from the restart, the hang-up and this close.
    EXPECT_EQ(port.count(NS_MBRTU_EV_CLOSED), 3u) << "a port that was not open does not close again";
    EXPECT_EQ(ns_get_connection(id), nullptr);
    // Running the loop with nothing to wait for gives any stray reopen time to show.
    pump([] { return false; }, 300);
    EXPECT_EQ(port.count(NS_MBRTU_EV_OPENED), 3u);
}

TEST_F(MbRtuSerial, MasterReadsFromAPymodbusSlaveOnALinkedPtyPair) {
    std::string dir = temp_dir(), a = dir + "/a", b = dir + "/b";
    pid_t link = fork();
    if (link == 0) {
        // socat joins two raw, non-echoing pseudo-terminals and links them at a and b, one end for
        // each station.
        execl("/usr/bin/socat", "socat", ("pty,raw,echo=0,link=" + a).c_str(), ("pty,raw,echo=0,link=" + b).c_str(),
              (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(link, 0);
    Reap reap_link{link};
    // The links appear only once socat has created both terminals.
    ASSERT_TRUE(pump([&] { return access(a.c_str(), F_OK) == 0 && access(b.c_str(), F_OK) == 0; }));
    // Holding registers 0..9 hold 100..109; any other address answers exception 2.
    static const char *slave_py = R"(
import logging, sys
logging.disable(logging.CRITICAL)
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100, 110))), zero_mode=True)
StartSerialServer(context=ModbusServerContext(slaves=store, single=True), framer=ModbusRtuFramer,
                  port=sys.argv[1], baudrate=19200)
)";
    pid_t py = fork();
    if (py == 0) {
        // The slave serves the b end, and the master opens a.
        execl("/usr/bin/python3", "python3", "-c", slave_py, b.c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(py, 0);
    Reap reap_py{py};
    ns_mbrtu_t *x = open_master(a);
    ASSERT_TRUE(opened(1));
    // The slave takes a moment to open its end: ask again until it answers, for a bounded time.
    ns_mbrtu_frame_t f{0x01, 0x03, 4, {0x00, 0x02, 0x00, 0x03}};
    uint64_t end = ns_clock() + 10000;
    // A request sent before the slave opens its end goes unanswered, so it is sent again after
    // each short wait.
    while (port.frames.empty() && ns_clock() < end && reap_py.alive()) {
        ns_mbrtu_send(x, &f);
        pump([&] { return !port.frames.empty(); }, 300);
    }
    ASSERT_TRUE(reap_py.alive()) << "the pymodbus slave died";
    ASSERT_EQ(port.frames.size(), 1u);
    f = {0x01, 0x03, 4, {0x00, 0x50, 0x00, 0x01}};
    ns_mbrtu_send(x, &f);
    ASSERT_TRUE(pump([&] { return port.frames.size() == 2; }));
    // Both reads match what the RTU-over-TCP test expects from its slave, with registers 2 to 4
    // read and exception 2 for address 0x50.
    EXPECT_EQ(port.frames[0], (Bytes{0x01, 0x03, 6, 0, 102, 0, 103, 0, 104}));
    EXPECT_EQ(port.frames[1], (Bytes{0x01, 0x83, 0x02}));
    EXPECT_TRUE(port.errors.empty());
}

}  // namespace
