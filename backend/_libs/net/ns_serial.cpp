// Serial ports: a terminal device opened raw at the configured line settings, watched by the
// loop like a socket, closed with its old settings restored and reopened after an error.
#include "net/ns.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>

#include "base/err.h"

// A device that will not open is tried again after a pause that doubles up to the cap.
enum { NS_SERIAL_RETRY_MIN = 250, NS_SERIAL_RETRY_MAX = 5000 };

// Maps a bit rate to its termios speed constant by exact match over the table. Any rate not
// listed, such as 14400, falls back to B9600 instead of failing.
static speed_t ns_speed_code(uint32_t speed) {
    static const struct {
        uint32_t bps;
        speed_t code;
    } table[] = {{110, B110},       {300, B300},       {600, B600},       {1200, B1200},    {2400, B2400},
                 {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},  {57600, B57600},
                 {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto &s : table)
        if (s.bps == speed) return s.code;
    return B9600;
}

// Builds the line settings from nothing instead of editing the device's current ones, so every
// flag not set here is off. Data bits 5 to 7 index sizes[data_bits - 5], so 7 gives sizes[2] =
// CS7. Any other value, 8 included, gives CS8.
void ns_serial_settings(const ns_serial_addr_t *a, termios *t) {
    *t = termios{};  // raw: no canonical input, echo, signals or output processing; reads return what is there
    // Input and output run at the same rate.
    speed_t speed = ns_speed_code(a->speed);
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
    static const tcflag_t sizes[] = {CS5, CS6, CS7};
    // CREAD turns the receiver on and CLOCAL ignores the modem control lines, so opening and
    // reading do not wait for a carrier.
    t->c_cflag |= CREAD | CLOCAL | (a->data_bits >= 5 && a->data_bits <= 7 ? sizes[a->data_bits - 5] : CS8);
    // Any stop_bits value other than 1 means two stop bits.
    if (a->stop_bits != 1) t->c_cflag |= CSTOPB;
    // Parity 1 is odd and 2 is even; any other value leaves parity off. INPCK makes the receiver
    // check parity on incoming bytes.
    if (a->parity == 1 || a->parity == 2) {
        t->c_cflag |= PARENB | (a->parity == 1 ? PARODD : 0);
        t->c_iflag |= INPCK;
    }
    // Flow 1 is hardware RTS/CTS. Flow 2 is XON/XOFF in both directions, with IXANY letting any
    // received character restart output. Other values mean no flow control.
    if (a->flow == 1) t->c_cflag |= CRTSCTS;
    if (a->flow == 2) t->c_iflag |= IXON | IXOFF | IXANY;
}

struct ns_flag_name_t {
    tcflag_t bit;
    const char *name;
};

// Appends the name of each set bit to a fixed buffer, then logs word followed by the names. A zero
// value logs nothing, and the loop stops once the offset reaches the buffer size.
static void ns_log_flags(ns_conn_t *c, const char *word, tcflag_t v, const ns_flag_name_t *names, size_t n) {
    if (!v) return;
    char text[256] = "";
    size_t o = 0;
    for (size_t i = 0; i < n && o < sizeof text; i++)
        if (v & names[i].bit) o += (size_t)snprintf(text + o, sizeof text - o, "%s", names[i].name);
    NS_LOG(c, "%s%s", word, text);
}

static void ns_log_termios(ns_conn_t *c, const termios *t) {
    // Multi-bit fields such as CBAUD and CSIZE match when any of their bits is set, so their names
    // show whenever that field is nonzero.
    static const ns_flag_name_t cflags[] = {{CBAUD, "CBAUD|"},   {CBAUDEX, "CBAUDEX|"}, {CSIZE, "CSIZE|"},
                                            {CSTOPB, "CSTOPB|"}, {CREAD, "CREAD|"},     {PARENB, "PARENB|"},
                                            {PARODD, "PARODD|"}, {HUPCL, "HUPCL|"},     {CLOCAL, "CLOCAL|"},
                                            {CIBAUD, "CIBAUD|"}, {CRTSCTS, "CRTSCTS|"}};
    static const ns_flag_name_t iflags[] = {
        {IGNBRK, "IGNBRK|"}, {BRKINT, "BRKINT|"}, {IGNPAR, "IGNPAR|"}, {PARMRK, "PARMRK|"},  {INPCK, "INPCK|"},
        {ISTRIP, "ISTRIP|"}, {INLCR, "INLCR|"},   {IGNCR, "IGNCR|"},   {ICRNL, "ICRNL|"},    {IUCLC, "IUCLC|"},
        {IXON, "IXON|"},     {IXANY, "IXANY|"},   {IXOFF, "IXOFF|"},   {IMAXBEL, "IMAXBEL|"}};
    static const ns_flag_name_t oflags[] = {
        {OPOST, "OPOST|"},   {OLCUC, "OLCUC|"}, {ONLCR, "ONLCR|"}, {OCRNL, "OCRNL|"}, {ONOCR, "ONOCR|"},
        {ONLRET, "ONLRET|"}, {OFILL, "OFILL|"}, {OFDEL, "OFDEL|"}, {NLDLY, "NLDLY|"}, {CRDLY, "CRDLY|"},
        {TABDLY, "TABDLY|"}, {BSDLY, "BSDLY|"}, {VTDLY, "VTDLY|"}, {FFDLY, "FFDLY|"}};
    static const ns_flag_name_t lflags[] = {
        {ISIG, "ISIG|"},       {ICANON, "ICANON|"}, {XCASE, "XCASE|"},   {ECHO, "ECHO|"},     {ECHOE, "ECHOE|"},
        {ECHOK, "ECHOK|"},     {ECHONL, "ECHONL|"}, {NOFLSH, "NOFLSH|"}, {TOSTOP, "TOSTOP|"}, {ECHOCTL, "ECHOCTL|"},
        {ECHOPRT, "ECHOPRT|"}, {ECHOKE, "ECHOKE|"}, {FLUSHO, "FLUSHO|"}, {PENDIN, "PENDIN|"}, {IEXTEN, "IEXTEN|"}};
    ns_log_flags(c, "c_cflag=", t->c_cflag, cflags, sizeof cflags / sizeof *cflags);
    ns_log_flags(c, "c_iflag=0", t->c_iflag, iflags, sizeof iflags / sizeof *iflags);
    ns_log_flags(c, "c_oflag=0", t->c_oflag, oflags, sizeof oflags / sizeof *oflags);
    ns_log_flags(c, "c_lflag=0", t->c_lflag, lflags, sizeof lflags / sizeof *lflags);
}

// Puts the device's line settings back as they were found.
static void ns_serial_restore(ns_conn_t *c) {
    ns_serial_addr_t *a = (ns_serial_addr_t *)c->addr;
    // Writes the copy back only while the descriptor is open and ns_serial_open took a copy. The
    // flag is cleared either way, so a second restore without a fresh copy does nothing.
    if (c->fd >= 0 && a->saved_valid) {
        NS_LOG(c, "restore system tty settings");
        tcsetattr(c->fd, TCSANOW, a->saved);
    }
    a->saved_valid = 0;
}

// Restores the device and lets go of the descriptor.
static void ns_serial_release(ns_conn_t *c) {
    // The order matters: ns_drop_socket closes the descriptor and sets fd to -1, after which the
    // settings could no longer be written back.
    ns_serial_restore(c);
    ns_drop_socket(c);
}

// A port that could not be opened or set up is closed at once (a later open would otherwise
// leak its descriptor) and tried again after the back-off.
static void ns_serial_failed(ns_conn_t *c, int code) {
    ns_serial_addr_t *a = (ns_serial_addr_t *)c->addr;
    ns_error(c, code);
    ns_serial_release(c);
    // The pause starts at 250 ms and then doubles: 500, 1000, 2000, 4000, then 5000 from there on.
    // ns_serial_tick reopens once the clock reaches retry_at and the descriptor is closed.
    a->backoff = a->backoff ? std::min<uint32_t>(2 * a->backoff, NS_SERIAL_RETRY_MAX) : (uint32_t)NS_SERIAL_RETRY_MIN;
    a->retry_at = ns_clock() + a->backoff;
}

static void ns_serial_close(ns_conn_t *c, uint16_t code) {
    // Only a connected port goes through the disconnect. Repeated calls, or calls on a port that
    // never finished opening, return at once, so NS_EV_DISCONNECTED is raised once per successful
    // open.
    if (!(c->flags & NS_F_CONNECTED)) return;
    c->flags &= ~NS_F_CONNECTED;
    NS_LOG(c, "delete socket");
    ns_event(c, NS_EV_DISCONNECTED, &code);
    ns_serial_release(c);
}

// Reads the current RS-485 configuration so its other flags are kept, then sets or clears only the
// enable bit. Mode 1 enables it and any other mode disables it. Returns a negative value if either
// ioctl fails.
static int ns_serial_rs485(int fd, uint8_t mode) {
    serial_rs485 rs{};
    if (ioctl(fd, TIOCGRS485, &rs) < 0) return -1;
    rs.flags = mode == 1 ? rs.flags | SER_RS485_ENABLED : rs.flags & ~SER_RS485_ENABLED;
    return ioctl(fd, TIOCSRS485, &rs);
}

static void ns_serial_open(ns_conn_t *c) {
    ns_serial_addr_t *a = (ns_serial_addr_t *)c->addr;
    // Clears the reopen request first so the next tick does not open the port again. Closing an
    // open port before reopening leaves only one descriptor in use.
    c->flags &= ~NS_F_RECONNECT;
    ns_serial_close(c, 0);
    NS_LOG(c, "create socket");
    char path[4096];
    // A local copy lets the '*' be overwritten in place.
    snprintf(path, sizeof path, "%s", a->path ? a->path : "");
    // The first '*' is a wildcard tried as the digits 0 through 9 in turn; "/dev/ttyUSB*" tries
    // ttyUSB0, then ttyUSB1, and so on, stopping at the first that opens.
    char *star = strchr(path, '*');
    static const char *parity[] = {"N", "O", "E"};
    for (char digit = '0';; digit++) {
        if (star) *star = digit;
        NS_LOG(c, "open port: %s %u %s %u", path, a->speed, parity[a->parity <= 2 ? a->parity : 0], a->stop_bits);
        // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK
        // keeps open and later reads from stalling the loop.
        c->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL | O_CLOEXEC);
        if (c->fd >= 0) break;
        int err = errno;
        // Without a wildcard, or after digit 9 also failed, the last errno goes to the failure
        // path and its back-off.
        if (!star || digit == '9') return ns_serial_failed(c, err);
        NS_LOG(c, "error: %s, try next %s", errstr(err), a->path);
    }
    // The device is registered with the loop before its settings are read. The copy saved here is
    // what ns_serial_restore writes back.
    if (ns_register(c) < 0 || tcgetattr(c->fd, a->saved) < 0) return ns_serial_failed(c, errno);
    a->saved_valid = 1;
    termios t;
    ns_serial_settings(a, &t);
    // Drops input that queued before the new settings take effect, so bytes received under the old
    // line settings are not read.
    tcflush(c->fd, TCIFLUSH);
    if (tcsetattr(c->fd, TCSANOW, &t) < 0) return ns_serial_failed(c, errno);
    ns_log_termios(c, &t);
    // Only rs485 values 1 and 2 touch the driver: 1 enables RS-485 and 2 disables it. Other values
    // leave the driver as it is.
    if ((a->rs485 == 1 || a->rs485 == 2) && ns_serial_rs485(c->fd, a->rs485) < 0) return ns_serial_failed(c, errno);
    // A successful open resets the back-off, so the next failure starts again at the minimum
    // pause.
    a->backoff = 0;
    c->flags |= NS_F_CONNECTED;
    ns_event(c, NS_EV_CONNECTED, nullptr);
}

// Only records the settings and allocates space for the saved termios; no device is opened here.
// NS_F_RECONNECT makes the first tick's reopen hook open the port.
ns_conn_t *ns_serial_create(const char *path, uint32_t speed, uint8_t parity, uint8_t stop_bits, uint8_t flow,
                            uint8_t rs485, ns_callback_t cb, void *user_data) {
    ns_serial_addr_t *a = (ns_serial_addr_t *)calloc(1, sizeof *a);
    a->path = path ? strdup(path) : nullptr;
    a->speed = speed;
    a->parity = parity;
    a->stop_bits = stop_bits;
    a->flow = flow;
    a->rs485 = rs485;
    a->saved = (termios *)calloc(1, sizeof *a->saved);
    ns_conn_t *c = ns_conn_new(NS_TYPE_SERIAL, cb, user_data);
    c->addr = a;
    ns_event(c, NS_EV_CREATED, nullptr);
    c->flags |= NS_F_RECONNECT;
    return c;
}

// The next tick closes and reopens the port at once, without waiting out any back-off.
void ns_serial_restart(ns_conn_t *c) { c->flags |= NS_F_RECONNECT; }

void ns_serial_send(ns_conn_t *c, const void *data, uint32_t count) { ns_send(c, data, count); }

// Takes the place of ns_dispatch's default read and flush. A hangup or error is raised after the
// read, so bytes that arrived with it are still delivered. On the next tick the error hook then
// closes the port.
static void ns_serial_event(ns_conn_t *c, uint32_t ev) {
    if (ev & EPOLLIN) ns_read(c);
    if (ev & EPOLLOUT) ns_flush(c);
    // A device that went away (an adapter pulled out) hangs up: reopen it rather than keep a
    // dead descriptor.
    if (ev & (EPOLLHUP | EPOLLERR)) ns_error(c, EIO);
}

// As the kind's error hook in ns_tick_conn, this closes only the device, using the error as the
// disconnect code. The connection record stays, so the tick can reopen it.
static void ns_serial_error(ns_conn_t *c) { ns_serial_close(c, c->last_error); }

// An explicit reopen goes at once; an automatic one waits out the back-off.
static void ns_serial_tick(ns_conn_t *c) {
    ns_serial_addr_t *a = (ns_serial_addr_t *)c->addr;
    // Called every tick through the kind's reopen hook.
    if (c->flags & NS_F_RECONNECT || (c->fd < 0 && ns_clock() >= a->retry_at)) ns_serial_open(c);
}

// Frees the path copy and the saved settings together with the address record. ns_free_conn calls
// this in place of a plain free.
static void ns_serial_free(ns_conn_t *c) {
    ns_serial_addr_t *a = (ns_serial_addr_t *)c->addr;
    free(a->path);
    free(a->saved);
    free(a);
}

const ns_kind_t ns_serial_kind = {
    .event = ns_serial_event,
    .error = ns_serial_error,
    .reopen = ns_serial_tick,
    .recv = nullptr,
    .send = nullptr,
    .free_addr = ns_serial_free,
    .restore = ns_serial_restore,
};
