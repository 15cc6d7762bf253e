// Modbus input from the field: MBAP frames on a TCP client connection, RTU responses tunnelled
// through TCP, RTU requests cut off a serial stream, and register images decoded in every
// format. Every frame taken must write back to the very bytes it was read from, and every
// decoded finite value must encode back to the same register image.
#include <cmath>
#include <cstdio>

#include "fuzz_check.h"
#include "fuzz_conn.h"
#include "modbus/modbus.h"
#include "modbus/ns_mbrot.h"

namespace {

ns_mbtcp_t *tcp, *rot;

// The frame being delivered starts at the read position of the connection's buffer.
const uint8_t *frame_start(const ns_mbtcp_t *x) { return (const uint8_t *)x->conn->rbuf.data + x->conn->rbuf.pos; }

int on_tcp(ns_mbtcp_t *x, int event, void *data, void *) {
    if (event != NS_MBTCP_EV_FRAME) return 0;
    const ns_mbtcp_frame_t *f = (const ns_mbtcp_frame_t *)data;
    uint8_t out[NS_MBTCP_MAX_FRAME];
    int n = ns_mbtcp_serialize(out, f);
    CHECK(n == f->length + 6 && !memcmp(out, frame_start(x), size_t(n)));
    ns_mbtcp_send(x, f);
    return 0;
}

void check_rtu(const ns_mbrtu_frame_t *f, const uint8_t *bytes, uint32_t len) {
    uint8_t out[NS_MBRTU_MAX_FRAME];
    int n = ns_mbrtu_serialize(out, f);
    CHECK(n > 0 && uint32_t(n) == len && !memcmp(out, bytes, len));
}

int on_rot(ns_mbtcp_t *x, int event, void *data, void *) {
    if (event != NS_MBTCP_EV_FRAME) return 0;
    const ns_mbrtu_frame_t *f = (const ns_mbrtu_frame_t *)data;
    check_rtu(f, frame_start(x), f->length + 4u);
    ns_mbrot_send(x, f);
    return 0;
}

bool setup() {
    ns_mbtcp_on_log = fuzz_log_sink;
    ns_mbrot_on_log = fuzz_log_sink;
    ns_mbtcp_init();
    ns_mbrot_init();
    tcp = ns_mbtcp_create("127.0.0.1", 502, 1000, 0, on_tcp, nullptr);
    rot = ns_mbrot_create("127.0.0.1", 503, 1000, 0, on_rot, nullptr);
    return true;
}

void stream(ns_mbtcp_t *x, const uint8_t *data, size_t size, size_t piece) {
    ns_conn_t *c = x->conn;
    fuzz_feed(c, data, size, piece);
    c->rbuf.len = c->rbuf.pos = 0;
    c->wbuf.len = c->wbuf.pos = 0;
}

// Requests cut off a serial stream one after the other, as the slave side does.
void rtu_requests(const uint8_t *data, size_t size) {
    ns_mbrtu_frame_t f;
    uint32_t len;
    while (size) {
        int e = ns_mbrtu_split(data, uint32_t(size), 1, &f, &len);
        CHECK(len <= size);
        if (e || !len) return;
        CHECK(len <= NS_MBRTU_MAX_FRAME);
        check_rtu(&f, data, len);
        data += len;
        size -= len;
    }
}

const int formats[] = {MODBUS_INT16,          MODBUS_UINT16,          MODBUS_FLOAT_ABCD, MODBUS_FLOAT_ABCD + 1,
                       MODBUS_FLOAT_ABCD + 2, MODBUS_FLOAT_ABCD + 3,  MODBUS_INT32_ABCD, MODBUS_INT32_ABCD + 3,
                       MODBUS_UINT32_ABCD,    MODBUS_UINT32_ABCD + 1, MODBUS_BIT0,       MODBUS_BIT0 + 15};

void registers(const uint8_t *data, size_t size) {
    if (size < 4) return;
    for (int code : formats) {
        double v = modbus_decode(code, data);
        if (!std::isfinite(v)) continue;
        uint8_t raw[4];
        memcpy(raw, data, 4);
        CHECK(modbus_encode(code, v, raw));  // what a register held, it can hold again
        CHECK(!memcmp(raw, data, size_t(2 * modbus_format_regs(code))));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    size_t piece = fuzz_piece(data, size);
    stream(tcp, data, size, piece);
    stream(rot, data, size, piece);
    rtu_requests(data, size);
    registers(data, size);
    return 0;
}
