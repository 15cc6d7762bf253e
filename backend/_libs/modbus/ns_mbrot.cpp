// RTU over TCP: the Modbus TCP connection handling with the RTU response parser.
#include "modbus/ns_mbrot.h"

#include "base/err.h"

void (*ns_mbrot_on_log)(const char *text) = nullptr;

static int ns_mbrot_parse(ns_conn_t *c, char *data, uint32_t count);

// The protocol record that every ns_mbtcp "_as" call below is given: this module's tag, its RTU
// parser and its log hook, so the shared TCP code frames and logs these connections as RTU.
static ns_mbtcp_proto_t ns_mbrot_proto = {NS_TAG_MBROT, ns_mbrot_parse, &ns_mbrot_on_log, nullptr, 0, 0};
static int ns_mbrot_inited;

// Parses as a master (slave argument 0), so only responses are framed here, never requests.
static int ns_mbrot_parse(ns_conn_t *c, char *data, uint32_t count) {
    ns_mbtcp_t *x = (ns_mbtcp_t *)c->user_data;
    ns_mbrtu_frame_t f;
    uint32_t len;
    int e = ns_mbrtu_split((const uint8_t *)data, count, 0, &f, &len);
    // No error and nothing consumed means the frame is still incomplete: return 0 and wait for
    // more bytes.
    if (!e && !len) return 0;
    // The first byte is the RTU slave address. On an unknown function or an overflowing byte
    // count, len covers the whole buffer, so everything received is logged.
    ns_mbtcp_log_rx(x, (uint8_t)data[0], data, len);
    if (e) {
        // The RTU module's codes are swapped for this module's own so the error names this
        // transport; any other code, such as NS_ERROR_OVERFLOW, passes through unchanged.
        c->parser_error = e == NS_MBRTU_ERROR_BAD_CRC            ? NS_MBROT_ERROR_BAD_CRC
                          : e == NS_MBRTU_ERROR_UNKNOWN_FUNCTION ? NS_MBROT_ERROR_UNKNOWN_FUNCTION
                                                                 : e;
        return -1;
    }
    x->callback(x, NS_MBTCP_EV_FRAME, &f, x->user_data);
    return (int)len;
}

// Safe to call more than once: later calls return at once.
void ns_mbrot_init(void) {
    if (ns_mbrot_inited) return;
    ns_mbrot_inited = 1;
    ERRREG(NS_MBROT_ERROR_BAD_CRC);
    ERRREG(NS_MBROT_ERROR_UNKNOWN_FUNCTION);
    ns_init();
}

void ns_mbrot_free(void) {
    if (!ns_mbrot_inited) return;
    ns_mbrot_inited = 0;
    // Listener records made through this protocol record are freed before the network layer is
    // released.
    ns_mbtcp_free_as(&ns_mbrot_proto);
    ns_free();
}

ns_conn_t *ns_mbrot_listen(uint16_t port, ns_mbtcp_callback_t cb, void *user_data) {
    return ns_mbtcp_listen_as(&ns_mbrot_proto, port, cb, user_data);
}

ns_mbrot_t *ns_mbrot_create(const char *host, uint16_t port, uint32_t timeout, int keepalive, ns_mbtcp_callback_t cb,
                            void *user_data) {
    (void)keepalive;
    return ns_mbtcp_create_as(&ns_mbrot_proto, host, port, timeout, cb, user_data);
}

// The context knows its framing, so connection control and its log lines are the TCP module's.
void ns_mbrot_connect(ns_mbrot_t *x) { ns_mbtcp_connect(x); }
void ns_mbrot_disconnect(ns_mbrot_t *x) { ns_mbtcp_disconnect(x); }
void ns_mbrot_delete(ns_mbrot_t *x) { ns_mbtcp_delete(x); }

int ns_mbrot_serialize(uint8_t *out, const ns_mbrtu_frame_t *f) { return ns_mbrtu_serialize(out, f); }

int ns_mbrot_send(ns_mbrot_t *x, const ns_mbrtu_frame_t *f) {
    uint8_t buf[NS_MBRTU_MAX_FRAME];
    int n = ns_mbrtu_serialize(buf, f);
    // A negative count from the serializer means the data is too long; nothing is pushed then.
    if (n > 0) ns_mbtcp_push(x, f->slave, buf, (uint32_t)n);
    return n;
}

ns_mbrot_t *ns_mbrot_get_connection(uint32_t id) { return ns_mbtcp_get_as(&ns_mbrot_proto, id); }
