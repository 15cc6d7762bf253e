// RTU frames: splitting responses and requests by function code, CRC checks, the frame writer,
// and RTU over TCP at every split and against a pymodbus slave with RTU framing on loopback.
#include "ns_mbrtu.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "err.h"
#include "ns.h"
#include "ns_mbrot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bitwise CRC-16/MODBUS, independent of the table the module uses.
Bytes with_crc(Bytes b) {
    // The CRC starts at 0xFFFF and shifts right with the reflected polynomial 0xA001, so a single
    // flipped bit anywhere in the frame changes the result.
    uint16_t r = 0xFFFF;
    for (uint8_t x : b) {
        r ^= x;
        for (int i = 0; i < 8; i++) r = (r & 1) ? (r >> 1) ^ 0xA001 : r >> 1;
    }
    // The low CRC byte goes first and the high byte second, which is why the "request" case ends
    // in C4 0B.
    b.push_back(uint8_t(r));
    b.push_back(uint8_t(r >> 8));
    return b;
}

// Toggles bit 4 of one byte. In the 7-byte read frame, index 4 turns 0x2A into 0x3A, and index 6
// hits the high CRC byte.
Bytes flip(Bytes b, size_t at) {
    b[at] ^= 0x10;
    return b;
}

// Builds a byte count of 252 plus 252 data bytes, so the frame is 3 + 252 + 2 = 257 bytes. The
// frame's data is the byte count followed by the 252 bytes, which makes 253 bytes.
Bytes max_response() {
    Bytes b = {0x01, 0x04, 252};
    for (int i = 0; i < 252; i++) b.push_back(uint8_t(i * 7));
    return with_crc(b);
}

TEST(MbRtu, SplitsByFunctionCodeAndChecksTheCrc) {
    // In these cases rc 0 with len 0 means more bytes are needed. An error keeps len at the bytes
    // examined so far. Cases with slave set to 1 are parsed as requests, where only the fixed
    // 8-byte form is accepted.
    const Bytes read = with_crc({0x01, 0x03, 0x02, 0x00, 0x2A}), big = max_response();
    struct Case {
        const char *name;
        Bytes in;
        int slave;
        int rc;
        uint32_t len;
        Bytes data;  // of a whole frame
    } cases[] = {
        {"read response", read, 0, 0, 7, {0x02, 0x00, 0x2A}},
        {"read response and more", [&] { Bytes b = read; b.push_back(0x01); return b; }(), 0, 0, 7, {0x02, 0x00, 0x2A}},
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
        {"request bad CRC", {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0C}, 1, NS_MBRTU_ERROR_BAD_CRC, 8,
         {0x00, 0x00, 0x00, 0x02}},
        {"request short", {0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0xC4}, 1, 0, 0, {}},
        {"request write", {0x01, 0x06}, 1, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, 2, {}},
        {"request exception", {0x01, 0x83}, 1, NS_MBRTU_ERROR_UNKNOWN_FUNCTION, 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ns_mbrtu_frame_t f{};
        // The 99 shows that split always writes len, even when it only asks for more input.
        uint32_t len = 99;
        EXPECT_EQ(ns_mbrtu_split(c.in.data(), (uint32_t)c.in.size(), c.slave, &f, &len), c.rc);
        EXPECT_EQ(len, c.len);
        // Cases with no expected data stop here, since no frame is filled. A bad CRC still fills
        // the frame, so those cases carry on.
        if (c.data.empty()) continue;
        EXPECT_EQ(f.slave, c.in[0]);
        EXPECT_EQ(f.function, c.in[1]);
        EXPECT_EQ(Bytes(f.data, f.data + f.length), c.data);
    }
}

TEST(MbRtu, SerializeAppendsTheCrcAndRefusesOversizedData) {
    uint8_t out[NS_MBRTU_MAX_FRAME + 8];
    ns_mbrtu_frame_t f{0x01, 0x03, 4, {0x00, 0x00, 0x00, 0x02}};
    // 8 is 2 header bytes, 4 data bytes and 2 CRC bytes.
    ASSERT_EQ(ns_mbrtu_serialize(out, &f), 8);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
    // The largest frame goes out whole and reads back; its size does not wrap an 8-bit count.
    Bytes big = max_response();
    // 253 data bytes give 257 bytes on the wire, more than an 8-bit count can hold.
    f = {0x01, 0x04, 253, {}};
    std::copy(big.begin() + 2, big.end() - 2, f.data);
    ASSERT_EQ(ns_mbrtu_serialize(out, &f), 257);
    EXPECT_EQ(Bytes(out, out + 257), big);
    // At 254 the frame would exceed 257 bytes, so serialize writes nothing and returns -1.
    f.length = 254;
    EXPECT_EQ(ns_mbrtu_serialize(out, &f), -1);
    f.length = 255;
    EXPECT_EQ(ns_mbrot_serialize(out, &f), -1);
}

// Collects what the callback receives: each event code, each frame flattened, and each error code.
struct Owner {
    std::vector<int> ev;
    std::vector<Bytes> frames;  // slave, function, data
    std::vector<uint16_t> errors;
};

// For a frame event, data points to an ns_mbrtu_frame_t. For an error event, it points to a
// uint16_t code.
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

std::vector<std::string> g_log;
// Log lines pile up in g_log until TearDown, and tests compare the last one.
void capture(const char *text) { g_log.push_back(text); }

// Binding to port 0 lets the kernel choose a free loopback port. The socket is closed before the
// port is handed to the Python slave.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

struct MbRot : ::testing::Test {
    Owner owner, server;

    void SetUp() override {
        // The poll interval is set before init, and the log hook is installed after it.
        ns_param_poll_interval = 5;
        ns_mbrot_init();
        ns_mbrot_on_log = capture;
    }
    void TearDown() override {
        // The hook is cleared so that no later test writes into g_log.
        ns_mbrot_free();
        ns_mbrot_on_log = nullptr;
        g_log.clear();
    }
    // The client is created but never connected. Tests push bytes straight into its read buffer
    // instead of a socket.
    ns_mbrot_t *harness() { return ns_mbrot_create("127.0.0.1", 502, 1000, 0, owner_cb, &owner); }
    // Appends b[from, to) to the read buffer and runs the parser once, returning the parser's
    // code.
    static int feed(ns_mbrot_t *x, const Bytes &b, size_t from, size_t to) {
        ns_write_buffer(&x->conn->rbuf, b.data() + from, (int64_t)(to - from));
        return ns_parse(x->conn);
    }
    // Keeps calling ns_poll until done() holds, or returns false once ms of ns_clock time have
    // passed.
    static bool pump(const std::function<bool()> &done, uint64_t ms = 5000) {
        uint64_t end = ns_clock() + ms;
        while (!done()) {
            if (ns_clock() > end) return false;
            ns_poll();
        }
        return true;
    }
};

TEST_F(MbRot, FramesSplitIntoThreeReadsArriveOnceAfterTheLastPiece) {
    const Bytes a = with_crc({0x01, 0x03, 0x02, 0x00, 0x2A}), b = with_crc({0x02, 0x83, 0x02}),
                c = with_crc({0x03, 0x05, 0x00, 0x07, 0xFF, 0x00});
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), c.begin(), c.end());
    const std::vector<Bytes> want = {{0x01, 0x03, 0x02, 0x00, 0x2A}, {0x02, 0x83, 0x02},
                                     {0x03, 0x05, 0x00, 0x07, 0xFF, 0x00}};
    ns_mbrot_t *x = harness();
    // The connection is registered with the RTU-over-TCP module and tagged for it.
    EXPECT_EQ(x->conn->tag, (uint32_t)NS_TAG_MBROT);
    EXPECT_EQ(ns_mbrot_get_connection(x->id), x);
    EXPECT_EQ(ns_mbtcp_get_connection(x->id), nullptr) << "the Modbus TCP module does not own it";
    // Counts the frames whose last byte falls within the first n bytes. With frames of 7, 5 and 8
    // bytes, ends(12) is 2 and ends(20) is 3.
    auto ends = [&](size_t n) { return (n >= a.size()) + (n >= a.size() + b.size()) + (n == stream.size()); };
    // Every pair of cut points i ≤ j splits the stream into three reads, including empty ones.
    // Each round consumes the whole stream, so the buffer starts empty.
    for (size_t i = 0; i <= stream.size(); i++) {
        for (size_t j = i; j <= stream.size(); j++) {
            owner.frames.clear();
            ASSERT_EQ(feed(x, stream, 0, i), 0);
            ASSERT_EQ(feed(x, stream, i, j), 0);
            // After the second read, only the frames that are complete have been delivered, and no
            // partial frame has.
            ASSERT_EQ(owner.frames.size(), (size_t)ends(j)) << i << " " << j;
            ASSERT_EQ(feed(x, stream, j, stream.size()), 0);
            // After the last piece, each frame has arrived exactly once, in order.
            ASSERT_EQ(owner.frames, want) << i << " " << j;
        }
    }
    char line[96];
    // The expected line holds the connection id, the host and zero-padded port, the slave number
    // as SLV003, and the frame in hex with its two CRC bytes.
    snprintf(line, sizeof line, "[%09u]  TCP |       127.0.0.1:00502 -> SLV003 03050007FF00%02X%02X", x->id, c[6], c[7]);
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
        // Each case gets a fresh client and a cleared Owner, so an error from one case cannot leak
        // into the next.
        owner = Owner{};
        ns_mbrot_t *x = harness();
        EXPECT_EQ(feed(x, c.in, 0, c.in.size()), c.rc);
        EXPECT_TRUE(owner.frames.empty());
        ns_mbrot_delete(x);
    }
    EXPECT_STREQ(errexst(NS_MBROT_ERROR_BAD_CRC), "NS_MBROT_ERROR_BAD_CRC");
    EXPECT_STREQ(errexst(NS_MBROT_ERROR_UNKNOWN_FUNCTION), "NS_MBROT_ERROR_UNKNOWN_FUNCTION");
}

TEST_F(MbRot, ResponseFromTheListeningSideAndABadCrcDisconnectsTheClient) {
    std::vector<ns_mbrot_t *> accepted;
    // Listening on port 0 takes an ephemeral port, and the callback keeps each accepted
    // connection.
    ns_conn_t *l = ns_mbrot_listen(0, [](ns_mbtcp_t *x, int ev, void *data, void *ud) {
        if (ev == NS_MBTCP_EV_CONNECTED) ((std::vector<ns_mbrot_t *> *)ud)->push_back(x);
        (void)data;
        return 0;
    }, &accepted);
    ns_mbrot_t *x = ns_mbrot_create("127.0.0.1", ns_port(l), 1000, 0, owner_cb, &owner);
    ns_mbrot_connect(x);
    // Waits until the server has accepted and the client sees itself connected.
    ASSERT_TRUE(pump([&] { return !accepted.empty() && (x->flags & NS_MBTCP_F_CONNECTED); }));
    ns_mbrtu_frame_t f{0x07, 0x04, 3, {0x02, 0x12, 0x34}};
    // 7 bytes go out: slave, function, 3 data bytes and the CRC.
    EXPECT_EQ(ns_mbrot_send(accepted[0], &f), 7);
    ASSERT_TRUE(pump([&] { return owner.frames.size() == 1; }));
    EXPECT_EQ(owner.frames[0], (Bytes{0x07, 0x04, 0x02, 0x12, 0x34}));
    // Index 3 is the low CRC byte of the 5-byte exception frame. ns_send writes the bytes raw, so
    // the broken CRC reaches the client.
    Bytes bad = flip(with_crc({0x07, 0x83, 0x02}), 3);
    ns_send(accepted[0]->conn, bad.data(), (uint32_t)bad.size());
    ASSERT_TRUE(pump([&] { return !owner.errors.empty(); }));
    EXPECT_EQ(owner.errors[0], NS_MBROT_ERROR_BAD_CRC);
    // After reporting the error, the client drops its connection.
    ASSERT_TRUE(pump([&] { return !(x->flags & NS_MBTCP_F_CONNECTED); }));
    EXPECT_EQ(ns_mbrot_get_connection(x->id), x) << "the client stays for a later connect";
}

TEST_F(MbRot, ClientReadsFromAPymodbusSlaveWithRtuFraming) {
    uint16_t port = free_port();
    pid_t pid = fork();
    // If exec fails, the child exits with 127 at once, so it never runs the test body.
    if (pid == 0) {
        execl("/usr/bin/python3", "python3", TEST_SOURCE_DIR "/tests/unit/data/mb_slave.py",
              std::to_string(port).c_str(), "rtu", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    struct Reap {
        pid_t pid;
        // Runs on every way out of the test, including a failed ASSERT, and stops and reaps the
        // slave.
        ~Reap() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    ns_mbrot_t *x = ns_mbrot_create("127.0.0.1", port, 500, 0, owner_cb, &owner);
    // The slave takes a moment to start: connect again after each refusal, for a bounded time.
    uint64_t end = ns_clock() + 10000;
    while (!(x->flags & NS_MBTCP_F_CONNECTED) && ns_clock() < end) {
        ns_mbrot_connect(x);
        // A refused connect leaves fd negative, which ends the wait early so the next attempt can
        // start.
        pump([&] { return (x->flags & NS_MBTCP_F_CONNECTED) || x->conn->fd < 0; }, 500);
        if (!(x->flags & NS_MBTCP_F_CONNECTED)) usleep(50000);
    }
    ASSERT_TRUE(x->flags & NS_MBTCP_F_CONNECTED);
    // Asks for 3 registers from address 2. The reply data is a byte count of 6 followed by 102,
    // 103 and 104.
    ns_mbrtu_frame_t f{0x01, 0x03, 4, {0x00, 0x02, 0x00, 0x03}};
    ns_mbrot_send(x, &f);
    ASSERT_TRUE(pump([&] { return owner.frames.size() == 1; }));
    // Address 0x50 with count 1 is expected to get exception 0x83 with code 02 instead of data.
    f = {0x01, 0x03, 4, {0x00, 0x50, 0x00, 0x01}};
    ns_mbrot_send(x, &f);
    ASSERT_TRUE(pump([&] { return owner.frames.size() == 2; }));
    EXPECT_EQ(owner.frames[0], (Bytes{0x01, 0x03, 6, 0, 102, 0, 103, 0, 104}));
    EXPECT_EQ(owner.frames[1], (Bytes{0x01, 0x83, 0x02}));
}

}  // namespace
