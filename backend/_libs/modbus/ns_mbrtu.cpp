// Modbus RTU: frame writer, CRC and the stream splitter both RTU transports parse with, and the
// serial transport's connection handling.
#include "modbus/ns_mbrtu.h"

#include "modbus/modbus.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/crc.h"
#include "base/err.h"
#include "base/hton.h"
#include "modbus/ns_mbtcp.h"

void (*ns_mbrtu_on_log)(const char *text) = nullptr;

static int ns_mbrtu_inited;

// Only the first call registers the error codes and starts the network layer.
void ns_mbrtu_init(void) {
    if (ns_mbrtu_inited) return;
    ns_mbrtu_inited = 1;
    ERRREG(NS_MBRTU_ERROR_BAD_CRC);
    ERRREG(NS_MBRTU_ERROR_UNKNOWN_FUNCTION);
    ns_init();
}

void ns_mbrtu_free(void) {
    if (!ns_mbrtu_inited) return;
    ns_mbrtu_inited = 0;
    ns_free();
}

// Writes slave, function, data and then the CRC over those bytes, high byte first, which is how
// ns_mbrtu_split reads it back. It returns length + 4 (a 4-byte read request gives 8 bytes), or -1
// when the data exceeds NS_MBRTU_MAX_DATA. out must hold NS_MBRTU_MAX_FRAME bytes.
int ns_mbrtu_serialize(uint8_t *out, const ns_mbrtu_frame_t *f) {
    if (f->length > NS_MBRTU_MAX_DATA) return -1;
    out[0] = f->slave;
    out[1] = f->function;
    memcpy(out + 2, f->data, f->length);
    htonsb(out + 2 + f->length, crc16(out, 2u + f->length));
    return f->length + 4;
}

// It returns 0 with *len 0 while the frame is incomplete. Otherwise *len is the number of bytes to
// drop. A slave accepts only requests for functions 1 to 4. A master accepts responses to 1 to 6,
// 15 and 16, and exception responses above 0x80. Any other function consumes the whole buffer.
int ns_mbrtu_split(const uint8_t *b, uint32_t count, int slave, ns_mbrtu_frame_t *f, uint32_t *len) {
    *len = 0;
    if (count < 2) return 0;
    uint8_t fc = b[1];
    // 8 bytes: slave, function, four data bytes and a two-byte CRC.
    uint32_t size = 8, data = 4;  // a read request, or a write response echoing address and value
    if (slave ? fc < MB_FC_READ_CL || fc > MB_FC_READ_IR
              : fc == 0 || (fc > MB_FC_WRITE_HR && fc < MB_FC_WRITE_CLS) ||
                    (fc > MB_FC_WRITE_HRS && fc <= MB_FC_EXCEPTION)) {
        *len = count;
        return NS_MBRTU_ERROR_UNKNOWN_FUNCTION;
    }
    // A read response carries a byte count in b[2]. The data keeps that count byte, and the frame
    // adds slave, function, count and CRC. For example, b[2] = 4 gives data 5 and size 9.
    if (!slave && fc <= MB_FC_READ_IR) {
        if (count < 3) return 0;
        // A count this large would not fit the frame's data buffer once the count byte is added.
        if (b[2] >= NS_MBRTU_MAX_DATA) {
            *len = count;
            return NS_ERROR_OVERFLOW;
        }
        data = b[2] + 1u;
        size = b[2] + 5u;
    } else if (fc > MB_FC_EXCEPTION) {
        data = 1;
        size = 5;
    }
    if (count < size) return 0;
    *len = size;
    f->slave = b[0];
    f->function = fc;
    f->length = (uint8_t)data;
    memcpy(f->data, b + 2, data);
    uint16_t crc = (uint16_t)(b[size - 2] << 8 | b[size - 1]);
    // *len is already set, so even a frame with a bad CRC tells the caller exactly how many bytes
    // it spans.
    return crc16(b, size - 2) == crc ? 0 : NS_MBRTU_ERROR_BAD_CRC;
}

__attribute__((format(printf, 2, 3))) static void ns_mbrtu_line(const ns_conn_t *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ns_mbtcp_vlog(ns_mbrtu_on_log, c, " SER | ", fmt, ap);
    va_end(ap);
}

// Every line names the port: "%13s" pads the path with blanks as the zero flag would for a text.
__attribute__((format(printf, 2, 3))) static void ns_mbrtu_log(const ns_mbrtu_t *x, const char *fmt, ...) {
    if (!ns_mbrtu_on_log) return;
    // Sized for the hex of a whole frame plus the header text.
    char text[2 * NS_MBRTU_MAX_FRAME + 64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ns_mbrtu_line(x->conn, "%13s %07u %s %u %s", x->path, x->speed,
                  x->parity == 0   ? "N"
                  : x->parity == 1 ? "O"
                                   : "E",
                  x->stop_bits, text);
}

static void ns_mbrtu_log_bytes(const ns_mbrtu_t *x, const char *dir, const void *bytes, uint32_t count) {
    if (!ns_mbrtu_on_log) return;
    char hex[2 * NS_MBRTU_MAX_FRAME + 4];
    ns_hexbuf(hex, sizeof hex, bytes, count, 0);
    ns_mbrtu_log(x, "%s %s", dir, hex);
}

// A failed parse reaches the owner as an error event, and the serial layer reopens the port,
// which drops the bytes that could not be framed.
static int ns_mbrtu_parse(ns_conn_t *c, char *data, uint32_t count) {
    ns_mbrtu_t *x = (ns_mbrtu_t *)c->user_data;
    ns_mbrtu_frame_t f;
    uint32_t len;
    // The role flag chooses between parsing requests (slave) and responses (master).
    int e = ns_mbrtu_split((const uint8_t *)data, count, x->flags & NS_MBRTU_F_SLAVE, &f, &len);
    if (!e && !len) return 0;
    ns_mbrtu_log_bytes(x, "->", data, len);
    if (e) {
        // The split's code is kept as the connection's parser error.
        c->parser_error = (uint16_t)e;
        return -1;
    }
    x->callback(x, NS_MBRTU_EV_FRAME, &f, x->user_data);
    return (int)len;
}

// The context is made on the created event, raised inside ns_serial_create, from the template
// the open function passes as user data; the context then replaces it.
static void ns_mbrtu_attach(ns_conn_t *c, const ns_mbrtu_t *from) {
    // The template supplies the callback, the user data and the role flags. The port settings come
    // from the serial address, and a missing path logs as an empty string.
    const ns_serial_addr_t *a = (const ns_serial_addr_t *)c->addr;
    ns_mbrtu_t *x = (ns_mbrtu_t *)malloc(sizeof *x);
    *x = *from;
    x->conn = c;
    x->id = c->id;
    x->path = a->path ? a->path : "";
    x->speed = a->speed;
    x->parity = a->parity;
    x->stop_bits = a->stop_bits;
    c->user_data = x;
    // Installing the parser here means every later read on this connection is framed by
    // ns_mbrtu_parse.
    c->parser = ns_mbrtu_parse;
    c->tag = NS_TAG_MBRTU;
    ns_mbrtu_log(x, "   connection created");
    x->callback(x, NS_MBRTU_EV_CREATED, nullptr, x->user_data);
}

static int ns_mbrtu_event(ns_conn_t *c, int ev, void *data, void *user_data) {
    if (ev == NS_EV_CREATED) {
        ns_mbrtu_attach(c, (const ns_mbrtu_t *)user_data);
        return 0;
    }
    // Apart from the created event, user_data is the context that ns_mbrtu_attach stored.
    ns_mbrtu_t *x = (ns_mbrtu_t *)user_data;
    switch (ev) {
    case NS_EV_CONNECTED:
        ns_mbrtu_log(x, "   port opened");
        x->flags |= NS_MBRTU_F_OPEN;
        x->callback(x, NS_MBRTU_EV_OPENED, nullptr, x->user_data);
        break;
    case NS_EV_DISCONNECTED:
        ns_mbrtu_log(x, "   port closed");
        x->flags &= (uint8_t)~NS_MBRTU_F_OPEN;
        x->callback(x, NS_MBRTU_EV_CLOSED, nullptr, x->user_data);
        break;
    case NS_EV_ERROR:
        // data points at the 16-bit error code.
        ns_mbrtu_log(x, "   error: %s", errstr(*(uint16_t *)data));
        x->callback(x, NS_MBRTU_EV_ERROR, data, x->user_data);
        break;
    case NS_EV_DELETED:
        // The owner hears of the deletion first. The connection's pointers are then cleared so no
        // later event reaches the freed context.
        x->callback(x, NS_MBRTU_EV_DELETED, nullptr, x->user_data);
        ns_mbrtu_log(x, "   connection deleted");
        c->user_data = nullptr;
        c->callback = nullptr;
        free(x);
        break;
    }
    return 0;
}

static ns_mbrtu_t *ns_mbrtu_open(const char *path, uint32_t speed, uint8_t parity, uint8_t stop_bits, uint8_t flow,
                                 uint8_t mode, uint8_t role, ns_mbrtu_callback_t cb, void *user_data) {
    // The template lives on the stack only for the duration of ns_serial_create; attach copies it
    // during the created event.
    ns_mbrtu_t from{};
    from.callback = cb;
    from.user_data = user_data;
    from.flags = role;
    ns_conn_t *c = ns_serial_create(path, speed, parity, stop_bits, flow, mode, ns_mbrtu_event, &from);
    // The context that ns_mbrtu_attach stored during creation.
    return (ns_mbrtu_t *)c->user_data;
}

ns_mbrtu_t *ns_mbrtu_open_as_master(const char *path, uint32_t speed, uint8_t parity, uint8_t stop_bits, uint8_t flow,
                                    uint8_t mode, ns_mbrtu_callback_t cb, void *user_data) {
    return ns_mbrtu_open(path, speed, parity, stop_bits, flow, mode, NS_MBRTU_F_MASTER, cb, user_data);
}

ns_mbrtu_t *ns_mbrtu_open_as_slave(const char *path, uint32_t speed, uint8_t parity, uint8_t stop_bits, uint8_t flow,
                                   uint8_t mode, ns_mbrtu_callback_t cb, void *user_data) {
    return ns_mbrtu_open(path, speed, parity, stop_bits, flow, mode, NS_MBRTU_F_SLAVE, cb, user_data);
}

void ns_mbrtu_close(ns_mbrtu_t *x) {
    ns_mbrtu_log(x, "   close port");
    ns_close(x->conn);
}

void ns_mbrtu_restart(ns_mbrtu_t *x) {
    ns_mbrtu_log(x, "   restart port");
    ns_serial_restart(x->conn);
}

int ns_mbrtu_send(ns_mbrtu_t *x, const ns_mbrtu_frame_t *f) {
    uint8_t buf[NS_MBRTU_MAX_FRAME];
    int n = ns_mbrtu_serialize(buf, f);
    // Oversized data is refused before anything is logged or sent.
    if (n < 0) return n;
    ns_mbrtu_log_bytes(x, "<-", buf, (uint32_t)n);
    ns_serial_send(x->conn, buf, (uint32_t)n);
    return n;
}
