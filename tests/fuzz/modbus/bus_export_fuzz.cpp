// Requests any Modbus TCP client may send to bus_export: whole frames through its request
// dispatch over a small register map (every register type, two-register values, a bit register
// shared by two rows, a value across the 65535 wrap, a register mapped twice). Each frame gets
// exactly one answer: its transaction id and unit, its function with a well-formed body or its
// exception. The frame's data is handed over in a buffer of exactly its size, so a read past
// the frame is caught. Without a core every write is answered at once.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "bus_export.h"
#include "fuzz_check.h"
#include "fuzz_conn.h"
#include "modbus/modbus.h"
#include "rpc/corc_internal.h"

namespace {

enum { PORT = 1502 };

ns_mbtcp_t *client;

const char table[] =
    R"({"signature":"F","keys":{"vars":["varid","name","port","slave","reg_type","format","reg_addr"]},)"
    R"("rows":{"vars":[[0,"i",1502,1,"HR","int16",0],[1,"f",1502,1,"HR","float_abcd",1],)"
    R"([2,"u",1502,1,"HR","uint32_cdab",65535],[3,"b0",1502,1,"HR","bit0",10],[4,"b3",1502,1,"HR","bit_3",10],)"
    R"([5,"twice",1502,1,"HR","int16",0],[6,"c",1502,1,"CL","int16",0],[7,"c5",1502,1,"CL","int16",5],)"
    R"([8,"d",1502,1,"DI","int16",3],[9,"r",1502,1,"IR","int32_abcd",0],[10,"o",1502,2,"HR","uint16",100]]}})";

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// The answer to one request: one whole frame, nothing more.
void check_answer(const ns_mbtcp_frame_t *q, const uint8_t *a, size_t n) {
    CHECK(n >= 9 && be16(a + 4) == n - 6);
    CHECK(be16(a) == q->transaction && be16(a + 2) == 0 && a[6] == q->unit);
    uint8_t fn = a[7];
    if (fn == (q->function | MB_FC_EXCEPTION) && n == 9) {
        uint8_t code = a[8];
        CHECK(code == BE_EX_ILLEGAL_FUNCTION || code == BE_EX_ILLEGAL_ADDRESS || code == BE_EX_ILLEGAL_VALUE ||
              code == BE_EX_DEVICE_FAILURE);
        return;
    }
    CHECK(fn == q->function && q->length >= 6);
    uint16_t count = be16(q->data + 2);
    switch (fn) {
    case MB_FC_READ_CL:
    case MB_FC_READ_DI: CHECK(count <= MB_MAX_READ_BITS && a[8] == (count + 7) / 8 && n == 9u + a[8]); break;
    case MB_FC_READ_HR:
    case MB_FC_READ_IR: CHECK(count <= MB_MAX_READ_REGS && a[8] == 2 * count && n == 9u + a[8]); break;
    case MB_FC_WRITE_CL:
    case MB_FC_WRITE_HR:
    case MB_FC_WRITE_HRS: CHECK(n == 12 && !memcmp(a + 8, q->data, 4)); break;
    default: CHECK(false);
    }
}

int on_frame(ns_mbtcp_t *x, int event, void *data, void *) {
    if (event != NS_MBTCP_EV_FRAME) return 0;
    const ns_mbtcp_frame_t *f = static_cast<const ns_mbtcp_frame_t *>(data);
    size_t len = f->length - 2u;
    uint8_t *copy = new uint8_t[len];
    memcpy(copy, f->data, len);
    ns_mbtcp_frame_t q = *f;
    q.data = copy;
    ns_buffer_t *out = &x->conn->wbuf;
    out->len = out->pos = 0;
    cb_ns_mbtcp(x, event, &q, reinterpret_cast<void *>(uintptr_t(PORT)));
    check_answer(&q, reinterpret_cast<const uint8_t *>(out->data) + out->pos, out->len - out->pos);
    delete[] copy;
    return 0;
}

bool setup() {
    static char path[] = "/tmp/bus_export_fuzz_XXXXXX";
    int fd = mkstemp(path);
    CHECK(fd >= 0 && write(fd, table, sizeof table - 1) == ssize_t(sizeof table - 1));
    close(fd);
    corc_on_upload_var = cb_corc_upload_var;
    corc_on_before_unload = cb_corc_before_unload;
    corc_on_after_upload = cb_corc_after_upload;
    corc_on_update = cb_corc_update;
    corc_param_vars_file = path;
    corc_param_var_size = sizeof(export_var_t);
    corc_param_connection = nullptr;  // every "set" fails at once
    be_default_port = PORT;
    ns_init();
    ns_mbtcp_on_log = fuzz_log_sink;
    ns_mbtcp_init();
    corc_init();
    corc_poll();
    unlink(path);
    CHECK(corc_vars_count == 11);
    for (int32_t i = 0; i < corc_vars_count; i++) cb_corc_update(i, 0, 3 * i + 0.5, 0, nullptr);
    client = ns_mbtcp_create("127.0.0.1", PORT, 1000, 0, on_frame, nullptr);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    size_t piece = fuzz_piece(data, size);
    ns_conn_t *c = client->conn;
    fuzz_feed(c, data, size, piece);
    c->rbuf.len = c->rbuf.pos = 0;
    c->wbuf.len = c->wbuf.pos = 0;
    return 0;
}
