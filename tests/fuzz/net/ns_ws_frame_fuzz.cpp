// WebSocket frames on an upgraded server connection: fragments, control frames between them,
// masks and lengths of any kind, split across reads in any way. Each delivered message must be
// NUL-terminated at its length; answers are echoed so the frame writer runs too.
#include <cstdio>

#include "fuzz_conn.h"
#include "net/ns_http_ws.h"

namespace {

const char upgrade[] = "GET /ws HTTP/1.1\r\nHost: gw\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

bool setup() {
    ns_http_param_gzip_cache_enabled = 0;
    ns_http_on_log = fuzz_log_sink;
    ns_http_ws_on_log = fuzz_log_sink;
    ns_http_ws_param_max_message = 1 << 16;
    ns_http_init();
    return true;
}

int on_event(ns_http_conn_t *hc, int event, void *data, void *) {
    if (event != NS_HTTP_EV_WS_MESSAGE) return 0;
    ns_http_ws_t *ws = (ns_http_ws_t *)data;
    if (ws->message[ws->message_len] != 0) abort();
    if (ws->message_len < 64) ns_http_ws_send(hc, ws->msg_opcode, ws->message, ws->message_len);
    if (ws->message_len == 1 && ws->message[0] == 'c') ns_http_ws_close_ex(hc, 1000, "bye");
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    size_t piece = fuzz_piece(data, size);
    fuzz_http_t f;
    ns_http_conn_t *hc = fuzz_http_open(&f, on_event);
    fuzz_feed(&f.c, (const uint8_t *)upgrade, sizeof upgrade - 1, 0);
    if (!hc->ws || !(hc->flags & NS_HTTP_F_UPGRADED)) abort();
    fuzz_feed(&f.c, data, size, piece);
    fuzz_http_close(&f);
    return 0;
}
