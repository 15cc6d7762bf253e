// ns_mbrtu: Modbus RTU frames (slave, function, data, CRC-16/MODBUS low byte first), the
// stream splitter that cuts them off a byte stream by function code, and the transport that
// carries them on the event loop's serial ports. The RTU-over-TCP transport (ns_mbrot) shares
// the frame writer and the splitter.
//
// Ownership: a frame is a plain value; the splitter fills the caller's frame. A serial context
// (ns_mbrtu_t) is made on its connection's created event, before the open function returns,
// and freed on the deleted event, the connection's last one: after ns_mbrtu_close the owner may
// use it only until the next tick. Everything runs on the main thread inside the event loop.
#pragma once

#include <stdint.h>

#include "net/ns.h"

enum { NS_TAG_MBRTU = 6 };

enum {
    NS_MBRTU_ERROR_BAD_CRC = 2420,
    NS_MBRTU_ERROR_UNKNOWN_FUNCTION = 2421,
};

// At most 253 data bytes (a byte count of 252 and its bytes): a larger byte count is a framing
// error, so every frame, CRC included, fits in 257 bytes.
enum { NS_MBRTU_MAX_DATA = 253, NS_MBRTU_MAX_FRAME = 257 };

struct ns_mbrtu_frame_t {
    uint8_t slave;
    uint8_t function;   // bit 7 set: exception response
    uint8_t length;     // data bytes
    uint8_t data[255];  // a response's data begins with its byte count or exception code
};

enum {
    NS_MBRTU_EV_FRAME = 1,  // ns_mbrtu_frame_t *, CRC already tested
    NS_MBRTU_EV_CREATED = 2,
    NS_MBRTU_EV_DELETED = 3,
    NS_MBRTU_EV_ERROR = 4,  // uint16_t *code
    NS_MBRTU_EV_OPENED = 5,
    NS_MBRTU_EV_CLOSED = 6,
};

enum : uint8_t { NS_MBRTU_F_OPEN = 1, NS_MBRTU_F_MASTER = 2, NS_MBRTU_F_SLAVE = 4 };

struct ns_mbrtu_t;
// Result ignored.
typedef int (*ns_mbrtu_callback_t)(ns_mbrtu_t *ctx, int event, void *data, void *user_data);

struct ns_mbrtu_t {
    ns_conn_t *conn;
    ns_mbrtu_callback_t callback;
    void *user_data;
    uint32_t id;    // the network connection's number
    uint8_t flags;  // NS_MBRTU_F_
    // Line settings for log lines; the connection's serial record owns the path.
    const char *path;
    uint32_t speed;
    uint8_t parity;  // 0 none, 1 odd, other even
    uint8_t stop_bits;
};

void ns_mbrtu_init(void);  // registers the error codes and starts the network layer, once
void ns_mbrtu_free(void);

// Writes the frame and its CRC into out (NS_MBRTU_MAX_FRAME bytes); returns length + 4, or -1
// when the data is longer than NS_MBRTU_MAX_DATA.
int ns_mbrtu_serialize(uint8_t *out, const ns_mbrtu_frame_t *frame);

// Splits the first frame off count buffered bytes: a response when slave is 0, a read request
// (functions 1 to 4) otherwise. Returns 0 and sets *len to the frame's length, or to 0 while
// more bytes are needed. On failure returns NS_MBRTU_ERROR_UNKNOWN_FUNCTION, NS_ERROR_OVERFLOW
// (byte count above NS_MBRTU_MAX_DATA - 1) or NS_MBRTU_ERROR_BAD_CRC, and *len is the number of
// bytes worth logging. The frame is filled whenever *len covers a whole frame.
int ns_mbrtu_split(const uint8_t *data, uint32_t count, int slave, ns_mbrtu_frame_t *frame, uint32_t *len);

// A serial port that opens on the next tick and reopens after errors; flow and mode are the
// serial layer's flow control and RS-485 mode. A master parses responses, a slave read requests.
ns_mbrtu_t *ns_mbrtu_open_as_master(const char *path, uint32_t speed, uint8_t parity, uint8_t stop_bits, uint8_t flow,
                                    uint8_t mode, ns_mbrtu_callback_t cb, void *user_data);
ns_mbrtu_t *ns_mbrtu_open_as_slave(const char *path, uint32_t speed, uint8_t parity, uint8_t stop_bits, uint8_t flow,
                                   uint8_t mode, ns_mbrtu_callback_t cb, void *user_data);
void ns_mbrtu_close(ns_mbrtu_t *ctx);    // for good
void ns_mbrtu_restart(ns_mbrtu_t *ctx);  // close and reopen the port
// Returns the bytes queued, or -1 for a frame ns_mbrtu_serialize refuses (nothing is sent).
int ns_mbrtu_send(ns_mbrtu_t *ctx, const ns_mbrtu_frame_t *frame);

extern void (*ns_mbrtu_on_log)(const char *text);
