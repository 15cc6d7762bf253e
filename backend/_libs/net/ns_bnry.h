// ns_bnry: message framing for the UNIX-socket side of every daemon. Each message travels as
// "BNRY", a big-endian 32-bit word W and, for a data frame, W payload bytes. W = 0 is a ping;
// bit 31 set is a service command (command in bits 24-27, data in bits 0-23; command 0 asks the
// receiver to ping every data ms). A client sends command 0 with a third of its timeout when it
// connects, and the accepting side then pings it on that interval.
//
// Ownership: the layer allocates one ns_bnry_conn_t when the underlying ns connection is created
// and frees it after raising NS_BNRY_EV_DELETED. Payloads handed to the data event or the raw
// payload handler point into the connection's read buffer: they are valid only during the call.
// Listener pairs {callback, user data} live until ns_bnry_free.
#pragma once

#include <stdint.h>

#include "net/ns.h"

struct ns_bnry_conn_t;

// Result ignored. data depends on the event (see the NS_BNRY_EV_ list).
typedef int (*ns_bnry_callback_t)(ns_bnry_conn_t *b, int event, void *data, void *user_data);
// Takes a payload instead of the data event. Returns 0 to keep the frame for a later pass, a
// negative value to fail the parse, anything else to consume it.
typedef int (*ns_bnry_raw_t)(ns_bnry_conn_t *b, char *payload, uint32_t len);

enum {
    NS_BNRY_EV_DATA = 1,  // ns_data_t *{payload, len}; setting len to 0 keeps the frame
    NS_BNRY_EV_TICK = 2,
    NS_BNRY_EV_CONNECTED = 3,
    NS_BNRY_EV_DISCONNECTED = 4,  // uint16_t *error code
    NS_BNRY_EV_ERROR = 5,         // uint16_t *error code
    NS_BNRY_EV_CREATED = 6,
    NS_BNRY_EV_DELETED = 7,  // last event; the record is freed right after
    NS_BNRY_EV_READABLE = 8,
};

enum : uint32_t {
    NS_BNRY_HEADER = 8,
    NS_BNRY_COMMAND = 1u << 31,  // W: service command
    // Largest payload a frame may carry: the parser reports a whole frame as a positive int.
    NS_BNRY_MAX_PAYLOAD = 0x7fffffffu - NS_BNRY_HEADER,
};

struct ns_bnry_conn_t {
    ns_conn_t *conn;
    ns_bnry_callback_t callback;
    void *user_data;
    uint32_t tag;           // for the layer above
    int32_t ping_interval;  // ms, 0 = no pings; set by a received command 0
    uint32_t max_payload;   // 0 = unlimited; accepted connections take ns_bnry_param_max_payload
    uint64_t last_ping;     // ns_clock of the last ping this side sent
    ns_bnry_raw_t raw;      // optional raw payload handler
};

// Largest payload an accepted connection takes (16 MiB); a longer frame fails the parse with
// NS_ERROR_OVERFLOW before anything is buffered for it. 0 = unlimited.
extern uint32_t ns_bnry_param_max_payload;
extern uint32_t ns_bnry_stat_active_connections;
extern void (*ns_bnry_on_log)(const char *text);  // none: no log text is formatted

void ns_bnry_init(void);
void ns_bnry_free(void);

ns_conn_t *ns_bnry_unix_listen(const char *path, ns_bnry_callback_t cb, void *user_data);
ns_conn_t *ns_bnry_tcp_listen(uint16_t port, int tls, ns_bnry_callback_t cb, void *user_data);
ns_bnry_conn_t *ns_bnry_unix_connect(const char *path, uint32_t timeout, uint8_t reconnect, ns_bnry_callback_t cb,
                                     void *user_data);
ns_bnry_conn_t *ns_bnry_tcp_connect(const char *host, uint16_t port, int tls, int mark, uint32_t timeout,
                                    uint8_t reconnect, ns_bnry_callback_t cb, void *user_data);
ns_bnry_conn_t *ns_bnry_switch_to_bnry(ns_conn_t *c, ns_bnry_callback_t cb, void *user_data);

// len 0 = the payload's text length. Return 0, NS_ERROR_WRITE for a missing record or an empty
// payload (a data frame of length 0 would be a ping) or NS_ERROR_OVERFLOW above
// NS_BNRY_MAX_PAYLOAD; nothing is queued on failure.
int ns_bnry_send(ns_bnry_conn_t *b, const void *payload, uint32_t len);  // queue and write out
// One frame of the pieces' bytes in order (at most NS_SENDV_MAX - 1), written as ns_bnry_send
// writes one payload; returns as it does.
int ns_bnry_sendv(ns_bnry_conn_t *b, const ns_piece_t *pieces, int count);
int ns_bnry_push(ns_bnry_conn_t *b, const void *payload, uint32_t len);  // queue only
int ns_bnry_push_header(ns_bnry_conn_t *b, uint32_t len);
int ns_bnry_push_data(ns_bnry_conn_t *b, const void *payload, uint32_t len);  // no header
void ns_bnry_flush(ns_bnry_conn_t *b);
void ns_bnry_disconnect(ns_bnry_conn_t *b);
void ns_bnry_close(ns_bnry_conn_t *b);
