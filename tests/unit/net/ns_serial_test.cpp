// Serial ports on a pseudo-terminal pair: line settings, the "*" digit search, data both ways,
// reopening after errors without leaking descriptors, and the back-off of a port that fails.
#include "net/ns.h"
#include "ns_test_util.h"

#include <dirent.h>
#include <errno.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Seen {
    std::vector<int> ev;
    std::vector<uint16_t> errors, disconnects;
    std::string data;
    size_t count(int e) const { return (size_t)std::count(ev.begin(), ev.end(), e); }
};

int seen_cb(ns_conn_t *, int ev, void *data, void *ud) {
    Seen *s = (Seen *)ud;
    s->ev.push_back(ev);
    if (ev == NS_EV_ERROR) s->errors.push_back(*(uint16_t *)data);
    if (ev == NS_EV_DISCONNECTED) s->disconnects.push_back(*(uint16_t *)data);
    if (ev == NS_EV_DATA) s->data.append(((ns_data_t *)data)->data, ((ns_data_t *)data)->len);
    return 0;
}

std::vector<std::string> g_log;
void capture_log(const char *text) { g_log.push_back(text); }
size_t log_count(const std::string &part) {
    return (size_t)std::count_if(g_log.begin(), g_log.end(),
                                 [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

size_t open_fds() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

struct Serial : ::testing::Test {
    int master = -1, slave = -1;
    std::string dir, slave_path;

    void SetUp() override {
        ns_param_poll_interval = 5;
        ns_param_dns_resolv_conf = "/nonexistent";
        ns_on_log = capture_log;
        ns_init();
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        slave_path = ttyname(slave);
        char tmpl[] = "/tmp/ns_serial_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        for (ns_conn_t *c = ns_connections; c; c = c->next) c->callback = nullptr;
        ns_free();
        ns_on_log = nullptr;
        ns_param_dns_resolv_conf = "/etc/resolv.conf";
        if (master >= 0) close(master);
        close(slave);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
        g_log.clear();
    }
    std::string master_read() {
        std::string out;
        char buf[256];
        for (int i = 0; i < 100 && out.size() < 5; i++) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) out.append(buf, (size_t)n);
            else
                usleep(10000);
        }
        return out;
    }
};

TEST(SerialSettings, LineSettingsFromTheRecord) {
    struct Case {
        uint32_t speed;
        uint8_t parity, data_bits, stop_bits, flow;
        speed_t want_speed;
        tcflag_t want_cflag, want_iflag;  // the bits of CSIZE, CSTOPB, PARENB, PARODD, CRTSCTS; INPCK, IXON...
    } cases[] = {
        {14400, 2, 0, 1, 0, B9600, CS8 | PARENB, INPCK},  // unknown speed, even parity
        {115200, 1, 7, 2, 1, B115200, CS7 | CSTOPB | PARENB | PARODD | CRTSCTS, INPCK},
        {921600, 0, 5, 0, 2, B921600, CS5 | CSTOPB, IXON | IXOFF | IXANY},
        {110, 3, 9, 1, 3, B110, CS8, 0},  // out-of-range values
    };
    const tcflag_t cmask = CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS;
    for (const auto &k : cases) {
        ns_serial_addr_t a{};
        a.speed = k.speed;
        a.parity = k.parity;
        a.data_bits = k.data_bits;
        a.stop_bits = k.stop_bits;
        a.flow = k.flow;
        termios t;
        ns_serial_settings(&a, &t);
        EXPECT_EQ(cfgetospeed(&t), k.want_speed) << k.speed;
        EXPECT_EQ(cfgetispeed(&t), k.want_speed) << k.speed;
        EXPECT_EQ(t.c_cflag & cmask, k.want_cflag) << k.speed;
        EXPECT_TRUE(t.c_cflag & CREAD && t.c_cflag & CLOCAL) << k.speed;
        EXPECT_EQ(t.c_iflag, k.want_iflag) << k.speed;
        EXPECT_EQ(t.c_oflag | t.c_lflag | t.c_cc[VMIN] | t.c_cc[VTIME], 0u) << k.speed;
    }
}

TEST_F(Serial, StarPathFindsTheDigitAppliesSettingsAndCarriesDataBothWays) {
    ASSERT_EQ(symlink(slave_path.c_str(), (dir + "/tty3").c_str()), 0);
    Seen s;
    ns_conn_t *c = ns_serial_create((dir + "/tty*").c_str(), 57600, 1, 2, 1, 0, seen_cb, &s);
    ASSERT_TRUE(pump([&] { return s.count(NS_EV_CONNECTED) == 1; }));
    EXPECT_EQ(log_count("try next"), 3u);  // tty0 to tty2 were tried first
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B57600);
    EXPECT_TRUE(t.c_cflag & CSTOPB && t.c_cflag & CRTSCTS && t.c_cflag & PARODD);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw: bytes pass unchanged
    ASSERT_EQ(write(master, "ping\n", 5), 5);
    ASSERT_TRUE(pump([&] { return s.data == "ping\n"; }));
    ns_serial_send(c, "pong\n", 5);
    EXPECT_EQ(master_read(), "pong\n");

    // No digit opens: the last error is reported after tty9.
    Seen none;
    ns_serial_create((dir + "/none*").c_str(), 9600, 0, 1, 0, 0, seen_cb, &none);
    ASSERT_TRUE(pump([&] { return !none.errors.empty(); }));
    EXPECT_EQ(none.errors[0], ENOENT);
    EXPECT_EQ(log_count("/none9"), 1u);
}

// Closing the port for good (the owner closes it, or the loop is freed) gives the device its
// own line settings back, as an error or a restart does.
TEST_F(Serial, CloseRestoresTheDeviceSettings) {
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    Seen s;
    ns_conn_t *c = ns_serial_create(slave_path.c_str(), 57600, 0, 2, 0, 0, seen_cb, &s);
    ASSERT_TRUE(pump([&] { return s.count(NS_EV_CONNECTED) == 1; }));
    termios open_t;
    ASSERT_EQ(tcgetattr(slave, &open_t), 0);
    ASSERT_EQ(open_t.c_lflag & ICANON, 0u);
    ns_close(c);
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST_F(Serial, ErrorsCloseRestoreAndReopenWithoutLeakingDescriptors) {
    termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    Seen s;
    ns_conn_t *c = ns_serial_create(slave_path.c_str(), 9600, 0, 1, 0, 0, seen_cb, &s);
    ASSERT_TRUE(pump([&] { return s.count(NS_EV_CONNECTED) == 1; }));
    size_t fds = open_fds();
    // An error and a restart each close the port with their code and open it again.
    ns_error(c, EIO);
    ASSERT_TRUE(pump([&] { return s.count(NS_EV_CONNECTED) == 2; }));
    ns_serial_restart(c);
    ASSERT_TRUE(pump([&] { return s.count(NS_EV_CONNECTED) == 3; }));
    EXPECT_EQ(s.disconnects, (std::vector<uint16_t>{EIO, 0}));
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(log_count("restore system tty settings"), 2u);

    // RS-485 cannot be set on a pseudo-terminal: the set-up fails, the device gets its old
    // settings back and the descriptor is closed, and the next attempt waits out a back-off.
    ((ns_serial_addr_t *)c->addr)->rs485 = 1;
    ns_serial_restart(c);
    g_log.clear();
    pump_for(1000);
    termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ASSERT_FALSE(s.errors.empty());
    // ENOSYS: an emulator that does not pass the RS-485 request on.
    EXPECT_TRUE(s.errors.back() == ENOTTY || s.errors.back() == ENOSYS) << s.errors.back();
    size_t attempts = log_count("open port:");
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 4u);  // 250, 500 ms apart, not every 5 ms tick
    EXPECT_EQ(open_fds(), fds - 1);
    EXPECT_EQ(c->fd, -1);

    ((ns_serial_addr_t *)c->addr)->rs485 = 0;
    ns_serial_restart(c);
    ASSERT_TRUE(pump([&] { return s.count(NS_EV_CONNECTED) == 4; }));

    // The other end going away hangs the line up: the port is closed, not left dead.
    close(master);
    master = -1;
    ASSERT_TRUE(pump([&] { return s.disconnects.size() == 4; }));
    EXPECT_EQ(s.disconnects, (std::vector<uint16_t>{EIO, 0, 0, EIO}));
}

}  // namespace
