// ns_http_ws: WebSocket (RFC 6455) on top of ns_http. The server side upgrades accepted HTTP
// connections, the client side opens reconnecting connections that upgrade after every connect;
// both frame messages, answer native and text ("PING"/"PONG") pings, keep a heartbeat and can be
// joined into a byte-level tunnel.
//
// Ownership: the ns_http_ws_t is allocated when an upgrade starts (server) or by
// ns_http_ws_connect (client) and freed with its HTTP connection, after NS_HTTP_EV_WS_DELETED.
// The upgrade request stays on hc->request while the WebSocket lives. A message handed to the
// handler or to NS_HTTP_EV_WS_MESSAGE points into the read buffer, is NUL-terminated for the
// duration of the call and is valid only during it.
#pragma once

#include <stdint.h>

#include "net/ns_http.h"

enum {
    NS_HTTP_EV_WS_CREATED = 10,  // server: the upgrade ns_http_request_t *; client: none
    NS_HTTP_EV_WS_DELETED = 11,
    NS_HTTP_EV_WS_CONNECTED = 12,
    NS_HTTP_EV_WS_DISCONNECTED = 13,  // uint16_t *code
    NS_HTTP_EV_WS_MESSAGE = 14,       // ns_http_ws_t * (message and length come first)
    NS_HTTP_EV_WS_ERROR = 15,         // uint16_t *code
    NS_HTTP_EV_WS_TICK = 16,
};

enum {
    NS_HTTP_WS_OPCODE_CONTINUATION = 0,
    NS_HTTP_WS_OPCODE_TEXT = 1,
    NS_HTTP_WS_OPCODE_BINARY = 2,
    NS_HTTP_WS_OPCODE_CLOSE = 8,
    NS_HTTP_WS_OPCODE_PING = 9,
    NS_HTTP_WS_OPCODE_PONG = 10,
};

// Status codes of a close frame (RFC 6455 7.4.1).
enum {
    NS_HTTP_WS_CLOSE_NORMAL = 1000,
    NS_HTTP_WS_CLOSE_GOING_AWAY = 1001,
    NS_HTTP_WS_CLOSE_PROTOCOL = 1002,
    NS_HTTP_WS_CLOSE_TOO_BIG = 1009,
};

// Must return the length it was given, anything else fails the connection.
typedef int (*ns_http_ws_handler_t)(ns_http_conn_t *hc, char *message, uint32_t len);

struct ns_http_ws_t {
    char *message;          // set while a message is delivered
    uint32_t message_len;   // bytes of the message gathered so far
    const char *ping_text;  // "PING"
    const char *pong_text;  // "PONG"
    uint16_t heartbeat;     // ms between heartbeat frames, 0 = none
    // Message: opcode of its first frame (still set while it is delivered), header length of
    // that frame.
    uint8_t msg_opcode;
    uint8_t msg_hlen;
    // Current frame; hlen is 0 until its header is parsed.
    uint8_t hlen;
    uint8_t fin;
    uint8_t opcode;
    uint8_t masked;
    uint64_t payload_len;
    uint64_t last_ping;  // ns_clock of this side's last heartbeat frame
    uint8_t ping_len, pong_len;
    char *url;               // client connections
    ns_http_conn_t *tunnel;  // the other end of a tunnel
    uint32_t tunnel_ip;      // sent as "X-WebSocket-Tunnel-IP"
    ns_http_ws_handler_t handler;
    char key[25];  // client: the Sec-WebSocket-Key of the last upgrade request
};

// Parameters.
// Bytes; a frame or message beyond it is refused with close 1009 and an ns_on_notice line.
extern uint32_t ns_http_ws_param_max_message;
extern uint16_t ns_http_ws_param_min_heartbeat;  // a peer's "X-WebSocket-Heartbeat" is clamped to
extern uint16_t ns_http_ws_param_max_heartbeat;  // this range (ms)

// Hooks, none by default.
extern void (*ns_http_ws_on_log)(const char *text);
extern void (*ns_http_ws_on_inc_frame)(ns_http_conn_t *hc);
extern void (*ns_http_ws_on_out_frame)(ns_http_conn_t *hc);

// A reconnecting client to a "ws://" URL ("wss" asks for TLS, which is not built); the upgrade
// runs after every connect. A URL that cannot be split gives a connection to no host, without
// WebSocket record, that fails with NS_HTTP_ERROR_URI.
ns_http_conn_t *ns_http_ws_connect(const char *url, int mark, uint32_t timeout, ns_http_callback_t cb, void *user_data);
// One frame with FIN; len 0 = text length of payload; nothing without payload.
void ns_http_ws_send(ns_http_conn_t *hc, int opcode, const char *payload, uint32_t len);
void ns_http_ws_send_text(ns_http_conn_t *hc, const char *payload, uint32_t len);
void ns_http_ws_send_data(ns_http_conn_t *hc, const char *payload, uint32_t len);
// A close frame (code, reason cut to 123 bytes), then the connection closes once it is sent.
void ns_http_ws_close_ex(ns_http_conn_t *hc, uint16_t code, const char *reason);
void ns_http_ws_close(ns_http_conn_t *hc);
// Joins an accepted WebSocket to a new client connection to url; bytes then pass unchanged.
void ns_http_ws_tunnel(ns_http_conn_t *hc, const char *url, int mark, uint32_t timeout);

// Codec pieces, shared by the ns_ws sources and their tests.
// Accept key of a Sec-WebSocket-Key: 28 characters and a NUL.
void ns_http_ws_accept_key(char out[29], const char *key);
// Frame header for a payload of len bytes (with the key when masked); returns its length (2-14).
uint32_t ns_http_ws_header(uint8_t out[14], int opcode, uint64_t len, int masked, uint32_t key);
// XOR with the key written most significant byte first; phase = offset of data in the payload.
void ns_http_ws_mask(char *data, uint64_t len, uint32_t key, uint64_t phase);
// 4 bytes of the kernel's random generator, taken from a refilled pool.
uint32_t ns_http_ws_random(void);
// The frame parser of an upgraded connection (ns_parser_t contract).
int ns_http_ws_parse(ns_http_conn_t *hc, char *data, uint32_t count);
void ns_http_ws_log(ns_http_conn_t *hc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define NS_HTTP_WS_LOG(hc, ...)                                   \
    do {                                                          \
        if (ns_http_ws_on_log) ns_http_ws_log((hc), __VA_ARGS__); \
    } while (0)
// Writes one frame with FIN (masked by the client rule), flushes and calls ns_http_ws_on_out_frame;
// unlike ns_http_ws_send it logs nothing and also sends an empty payload.
void ns_http_ws_frame(ns_http_conn_t *hc, int opcode, const char *payload, uint32_t len);
