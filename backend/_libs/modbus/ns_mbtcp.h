// ns_mbtcp: Modbus frames in MBAP framing over the event loop's TCP connections. Client
// connections connect only when asked (the TCP Modbus driver); listening ports hand the
// requests of every accepted connection to one owner callback (the Modbus TCP export).
// The module copies function codes and data and knows nothing of what they mean.
//
// Ownership: a context (ns_mbtcp_t) is made on the connection's created event and freed on its
// deleted event, the connection's last one; after ns_mbtcp_delete the owner may use the
// context only until the next tick. A received frame's data points into the connection's input
// buffer and is valid only during the frame event. Listener records live until ns_mbtcp_free.
// Everything runs on the main thread inside the event loop (ns_init must have run).
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "net/ns.h"

enum { NS_TAG_MBTCP = 4 };

enum { NS_MBTCP_MAX_LENGTH = 254, NS_MBTCP_MAX_FRAME = 260 };

struct ns_mbtcp_frame_t {
    uint16_t transaction;
    uint16_t protocol;  // written as given; not tested on receipt
    uint16_t length;    // as on the wire: unit, function and length - 2 data bytes
    uint8_t unit;
    uint8_t function;
    const uint8_t *data;  // length - 2 bytes
};

enum {
    NS_MBTCP_EV_FRAME = 1,  // the received frame (ns_mbtcp_frame_t *, ns_mbrtu_frame_t * on RTU over TCP)
    NS_MBTCP_EV_CONNECTED = 2,
    NS_MBTCP_EV_DISCONNECTED = 3,
    NS_MBTCP_EV_ERROR = 4,  // uint16_t *code from the network layer
};

enum : uint8_t { NS_MBTCP_F_CONNECTED = 1, NS_MBTCP_F_ACCEPTED = 2, NS_MBTCP_F_CLIENT = 4, NS_MBTCP_F_HOLD = 8 };

struct ns_mbtcp_t;
struct ns_mbtcp_proto_t;
// Result ignored.
typedef int (*ns_mbtcp_callback_t)(ns_mbtcp_t *ctx, int event, void *data, void *user_data);

struct ns_mbtcp_t {
    ns_conn_t *conn;
    ns_mbtcp_callback_t callback;
    void *user_data;
    uint32_t id;                    // the network connection's number
    uint8_t flags;                  // NS_MBTCP_F_
    uint16_t port;                  // remote port of an accepted connection, else the configured one
    const char *host;               // the connection's address record owns it
    const ns_mbtcp_proto_t *proto;  // MBAP here, RTU framing for ns_mbrot
};

void ns_mbtcp_init(void);
void ns_mbtcp_free(void);  // closes the listening ports and frees their records
// Returns the listening connection (none when the network layer refused it).
ns_conn_t *ns_mbtcp_listen(uint16_t port, ns_mbtcp_callback_t cb, void *user_data);
// A client that stays after errors and connects only on ns_mbtcp_connect. keepalive is unused.
ns_mbtcp_t *ns_mbtcp_create(const char *host, uint16_t port, uint32_t timeout, int keepalive, ns_mbtcp_callback_t cb,
                            void *user_data);
void ns_mbtcp_connect(ns_mbtcp_t *ctx);
void ns_mbtcp_disconnect(ns_mbtcp_t *ctx);  // the record stays for a later connect
void ns_mbtcp_delete(ns_mbtcp_t *ctx);
// Writes header and data into out (NS_MBTCP_MAX_FRAME bytes); returns length + 6, or -1 when
// the length is outside 2..254.
int ns_mbtcp_serialize(uint8_t *out, const ns_mbtcp_frame_t *frame);
// Returns the bytes queued, or -1 for a frame ns_mbtcp_serialize refuses (nothing is sent).
int ns_mbtcp_send(ns_mbtcp_t *ctx, const ns_mbtcp_frame_t *frame);
ns_mbtcp_t *ns_mbtcp_get_connection(uint32_t id);
// Frames sent between hold and release leave together, in one write at the release.
void ns_mbtcp_hold(ns_mbtcp_t *ctx);
void ns_mbtcp_release(ns_mbtcp_t *ctx);

extern void (*ns_mbtcp_on_log)(const char *text);

// Shared with the RTU transports: the same TCP connection handling with another framing.
struct ns_mbtcp_listener_t {
    ns_mbtcp_callback_t callback;
    void *user_data;
    const ns_mbtcp_proto_t *proto;
    ns_conn_t *conn;  // the listening connection until its deleted event
};

struct ns_mbtcp_proto_t {
    uint32_t tag;
    ns_parser_t parser;
    void (**on_log)(const char *text);
    ns_mbtcp_listener_t **listeners;  // records do not move when the array grows
    uint32_t count;
    uint32_t cap;
};

ns_conn_t *ns_mbtcp_listen_as(ns_mbtcp_proto_t *p, uint16_t port, ns_mbtcp_callback_t cb, void *user_data);
ns_mbtcp_t *ns_mbtcp_create_as(const ns_mbtcp_proto_t *p, const char *host, uint16_t port, uint32_t timeout,
                               ns_mbtcp_callback_t cb, void *user_data);
ns_mbtcp_t *ns_mbtcp_get_as(const ns_mbtcp_proto_t *p, uint32_t id);
void ns_mbtcp_free_as(ns_mbtcp_proto_t *p);
// Queues bytes already framed and logs them as "<- SLV%03u" with unit.
void ns_mbtcp_push(ns_mbtcp_t *ctx, uint8_t unit, const uint8_t *bytes, uint32_t count);
// Logs "-> SLV%03u" and the bytes in hex for a frame received on ctx.
void ns_mbtcp_log_rx(const ns_mbtcp_t *ctx, uint8_t unit, const void *bytes, uint32_t count);
// "[%09u] <kind>" and the text to hook; kind is the connection's label (" TCP | ", " SER | ").
void ns_mbtcp_vlog(void (*hook)(const char *), const ns_conn_t *c, const char *kind, const char *fmt, va_list ap);
