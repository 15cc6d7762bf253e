// ns_mbrtu: Modbus RTU frames (slave, function, data, CRC-16/MODBUS low byte first) and the
// stream parsers that split them off a byte stream by function code. The serial transport
// on the event loop's serial ports is built on them, and so is the RTU-over-TCP transport
// (ns_mbrot).
//
// Ownership: a frame is a plain value; the parser fills the caller's frame. Everything runs on
// the main thread inside the event loop.
#pragma once

#include <stdint.h>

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
    uint8_t function;  // bit 7 set: exception response
    uint8_t length;    // data bytes
    uint8_t data[255]; // a response's data begins with its byte count or exception code
};

enum {
    NS_MBRTU_EV_FRAME = 1,  // ns_mbrtu_frame_t *, CRC already tested
    NS_MBRTU_EV_CREATED = 2,
    NS_MBRTU_EV_DELETED = 3,
    NS_MBRTU_EV_ERROR = 4,  // uint16_t *code
    NS_MBRTU_EV_OPENED = 5,
    NS_MBRTU_EV_CLOSED = 6,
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

extern void (*ns_mbrtu_on_log)(const char *text);
