// WebSocket frames: header and masking codec, the frame writer and the frame parser of an
// upgraded connection.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include "base/sha.h"
#include "base/str_util.h"
#include "net/ns_http_ws.h"

uint32_t ns_http_ws_param_max_message = 16u << 20;

void (*ns_http_ws_on_inc_frame)(ns_http_conn_t *hc) = nullptr;
void (*ns_http_ws_on_out_frame)(ns_http_conn_t *hc) = nullptr;

void ns_http_ws_accept_key(char out[29], const char *key) {
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const void *parts[2] = {key, guid};
    size_t lens[2] = {strlen(key), sizeof guid - 1};
    uint8_t digest[20];
    sha1_batch(2, parts, lens, digest);
    str_base64_encode_buf(out, digest, 20);
}

uint32_t ns_http_ws_header(uint8_t out[14], int opcode, uint64_t len, int masked, uint32_t key) {
    uint32_t n = 2;
    out[0] = (uint8_t)(0x80 | (opcode & 15));
    uint8_t m = masked ? 0x80 : 0;
    if (len < 126) {
        out[1] = (uint8_t)(m | len);
    } else if (len <= 0xffff) {
        out[1] = m | 126;
        out[2] = (uint8_t)(len >> 8);
        out[3] = (uint8_t)len;
        n = 4;
    } else {
        out[1] = m | 127;
        for (int i = 0; i < 8; i++) out[2 + i] = (uint8_t)(len >> (56 - 8 * i));
        n = 10;
    }
    if (masked) {
        for (int i = 0; i < 4; i++) out[n + i] = (uint8_t)(key >> (24 - 8 * i));
        n += 4;
    }
    return n;
}

void ns_http_ws_mask(char *data, uint64_t len, uint32_t key, uint64_t phase) {
    // Key pattern lined up with payload byte phase; 8 is a multiple of 4, so one pattern fits
    // every word.
    uint8_t pat[8];
    for (int i = 0; i < 8; i++) pat[i] = (uint8_t)(key >> (24 - 8 * ((phase + i) & 3)));
    uint64_t word;
    memcpy(&word, pat, 8);
    uint64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t v;
        memcpy(&v, data + i, 8);
        v ^= word;
        memcpy(data + i, &v, 8);
    }
    for (uint32_t j = 0; i < len; i++, j++) data[i] = (char)(data[i] ^ pat[j]);
}

uint32_t ns_http_ws_random(void) {
    // One system call per 64 keys; the loop is single-threaded.
    static uint32_t pool[64];
    static uint32_t left = 0;
    if (!left) {
        ssize_t n;
        do n = getrandom(pool, sizeof pool, GRND_NONBLOCK);
        while (n < 0 && errno == EINTR);
        // Only before the kernel's pool is ready (early boot): keys must not block the loop.
        if (n != (ssize_t)sizeof pool)
            for (uint32_t &w : pool) w = (uint32_t)random() << 16 ^ (uint32_t)random();
        left = 64;
    }
    return pool[--left];
}

namespace {

// Where the next pushed bytes go: behind a still unsent HTTP answer (the 101) they must queue in
// the output chain, or the frame would overtake it.
ns_buffer_t *push(ns_http_conn_t *hc, const void *data, uint32_t len) {
    if (hc->out) {
        ns_http_push_data(hc, data, len);
        ns_http_out_t *last = hc->out;
        while (last->next) last = last->next;
        return &last->buf;
    }
    ns_push(hc->conn, data, len);
    return &hc->conn->wbuf;
}

}  // namespace

void ns_http_ws_frame(ns_http_conn_t *hc, int opcode, const char *payload, uint32_t len) {
    ns_conn_t *c = hc->conn;
    if (c->flags & NS_F_CLOSED) return;
    // A client masks every frame, on loopback too: a server must close on an unmasked one.
    int masked = (c->flags & NS_F_CLIENT) != 0;
    uint32_t key = masked ? ns_http_ws_random() : 0;
    uint8_t h[14];
    push(hc, h, ns_http_ws_header(h, opcode, len, masked, key));
    if (len) {
        ns_buffer_t *b = push(hc, payload, len);
        if (masked) ns_http_ws_mask(b->data + b->len - len, len, key, 0);
    }
    if (hc->out) ns_http_flush(hc);
    else
        ns_flush(c);
    if (ns_http_ws_on_out_frame) ns_http_ws_on_out_frame(hc);
}

void ns_http_ws_send(ns_http_conn_t *hc, int opcode, const char *payload, uint32_t len) {
    if (!hc || !hc->conn || !payload) return;
    if (!len) len = (uint32_t)strlen(payload);
    if (opcode == NS_HTTP_WS_OPCODE_TEXT) NS_HTTP_WS_LOG(hc, "<- text: %u bytes", len);
    else if (opcode == NS_HTTP_WS_OPCODE_BINARY)
        NS_HTTP_WS_LOG(hc, "<- data: %u bytes", len);
    else if (opcode == NS_HTTP_WS_OPCODE_CLOSE)
        NS_HTTP_WS_LOG(hc, "<- CLOSE: %u bytes", len);
    ns_http_ws_frame(hc, opcode, payload, len);
}

void ns_http_ws_send_text(ns_http_conn_t *hc, const char *payload, uint32_t len) {
    ns_http_ws_send(hc, NS_HTTP_WS_OPCODE_TEXT, payload, len);
}

void ns_http_ws_send_data(ns_http_conn_t *hc, const char *payload, uint32_t len) {
    ns_http_ws_send(hc, NS_HTTP_WS_OPCODE_BINARY, payload, len);
}

namespace {

void send_close(ns_http_conn_t *hc, uint16_t code, const char *reason) {
    char payload[125] = {(char)(code >> 8), (char)code};
    size_t n = reason ? strnlen(reason, 123) : 0;
    memcpy(payload + 2, reason ? reason : "", n);
    ns_http_ws_send(hc, NS_HTTP_WS_OPCODE_CLOSE, payload, (uint32_t)(2 + n));
    // A peer still sending would get a reset that may discard the close frame unread.
    ns_linger(hc->conn);
}

}  // namespace

void ns_http_ws_close_ex(ns_http_conn_t *hc, uint16_t code, const char *reason) {
    if (!hc || !hc->conn) return;
    send_close(hc, code, reason);
    ns_close_softly(hc->conn);
}

void ns_http_ws_close(ns_http_conn_t *hc) { ns_http_ws_close_ex(hc, 0, nullptr); }

namespace {

void forget_frame(ns_http_conn_t *hc, ns_http_ws_t *ws) {
    ws->hlen = ws->fin = ws->opcode = ws->masked = 0;
    ws->payload_len = 0;
    if (ns_http_ws_on_inc_frame) ns_http_ws_on_inc_frame(hc);
}

// Before the parser waits: drops the gap of cut-out bytes between the message gathered so far
// and the unparsed rest (at off), so the next pass finds the frame right behind the message.
// Once per pass, not per frame: a message in many small fragments stays linear.
int wait_more(ns_conn_t *c, char *data, uint32_t count, uint32_t off, uint32_t gap) {
    if (gap) {
        memmove(data + off - gap, data + off, count - off);
        ns_trim_buffer(&c->rbuf, gap);
    }
    return 0;
}

uint8_t text_len(const char *text, uint8_t &len) {
    if (!len) len = (uint8_t)strnlen(text, 255);
    return len;
}

// The soft ping rule compares only the shorter of the two, so "PI" and "" count as "PING".
bool starts(const char *msg, uint32_t len, const char *text, uint8_t &tlen) {
    uint32_t n = text_len(text, tlen);
    return !memcmp(msg, text, len < n ? len : n);
}

int fail(ns_conn_t *c, uint16_t code) {
    c->parser_error = code;
    return -1;
}

// RFC 6455 5.5.1, 7.4: a close frame's payload is empty or a status code a peer may send
// (1000-1003, 1007-1014, 3000-4999), then the reason. The fault, or none.
const char *close_fault(const char *payload, uint32_t len) {
    if (len == 1) return "close frame of one byte";
    if (!len) return nullptr;
    unsigned code = (uint8_t)payload[0] << 8 | (uint8_t)payload[1];
    bool sent = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    return sent ? nullptr : "invalid close code";
}

// The peer learns why the connection ends: a close frame with code and reason goes out before
// the parse fails with error.
int refuse(ns_http_conn_t *hc, uint16_t code, const char *reason, uint16_t error) {
    NS_HTTP_WS_LOG(hc, "%s refused", reason);
    // A reconnecting client keeps its record: the failed parse drops the connection and it
    // connects again, as after any other failure (closed, a daemon lost its peer for good).
    if (hc->conn->flags & NS_F_RECONNECT) send_close(hc, code, reason);
    else
        ns_http_ws_close_ex(hc, code, reason);
    return fail(hc->conn, error);
}

int protocol_error(ns_http_conn_t *hc, const char *fault) {
    ns_notice_peer(hc->conn, "broke the WebSocket protocol (%s), closed", fault);
    return refuse(hc, NS_HTTP_WS_CLOSE_PROTOCOL, fault, NS_ERROR_PARSER);
}

// A control frame: answered or noted; false for a close.
bool control(ns_http_conn_t *hc, int opcode, char *payload, uint32_t len) {
    switch (opcode) {
    case NS_HTTP_WS_OPCODE_CLOSE:
        NS_HTTP_WS_LOG(hc, "-> NS_HTTP_WS_OPCODE_CLOSE");
        if (const char *bad = close_fault(payload, len)) protocol_error(hc, bad);
        return false;
    case NS_HTTP_WS_OPCODE_PING:
        NS_HTTP_WS_LOG(hc, "-> PING (native)");
        // The pong must echo the ping's payload; standard peers drop the connection otherwise.
        hc->ws->last_ping = ns_clock();
        ns_http_ws_frame(hc, NS_HTTP_WS_OPCODE_PONG, payload, len);
        return true;
    default: NS_HTTP_WS_LOG(hc, "-> PONG (native)"); return true;
    }
}

// A complete text or binary message; false when the handler refused it.
bool deliver(ns_http_conn_t *hc, ns_http_ws_t *ws, int opcode, char *msg, uint32_t len) {
    if (starts(msg, len, ws->ping_text, ws->ping_len)) {
        NS_HTTP_WS_LOG(hc, "-> PING (soft)");
        NS_HTTP_WS_LOG(hc, "<- PONG (soft)");
        ns_http_ws_frame(hc, opcode, ws->pong_text, text_len(ws->pong_text, ws->pong_len));
        return true;
    }
    if (starts(msg, len, ws->pong_text, ws->pong_len)) {
        NS_HTTP_WS_LOG(hc, "-> PONG (soft)");
        return true;
    }
    NS_HTTP_WS_LOG(hc, "-> %s: %u bytes", opcode == NS_HTTP_WS_OPCODE_TEXT ? "text" : "data", len);
    char saved = msg[len];
    msg[len] = 0;
    ws->message = msg;
    ws->message_len = len;
    bool ok = true;
    if (ws->handler) ok = ws->handler(hc, msg, len) == (int)len;
    else if (hc->callback)
        hc->callback(hc, NS_HTTP_EV_WS_MESSAGE, ws, hc->user_data);
    msg[len] = saved;
    return ok;
}

// RFC 6455 5.1, 5.2, 5.4, 5.5: a client's frames are masked, no extension was agreed (no RSV
// bit, no reserved opcode), a 64-bit length has its top bit clear, a control frame is whole and
// at most 125 bytes, only continuations follow the first frame of a message and they follow
// nothing else. The reason to close with 1002, or none. A message in progress is always a data
// message: control frames have FIN.
const char *protocol_fault(const ns_conn_t *c, const ns_http_ws_t *ws, const uint8_t *h, uint64_t len) {
    int op = h[0] & 15;
    if (!(h[1] & 0x80) && (c->flags & NS_F_ACCEPTED)) return "unmasked frame";
    if (h[0] & 0x70) return "reserved bits set";
    if (len >> 63) return "length with the top bit set";
    if (op > NS_HTTP_WS_OPCODE_PONG || (op > NS_HTTP_WS_OPCODE_BINARY && op < NS_HTTP_WS_OPCODE_CLOSE))
        return "reserved opcode";
    if (op & 8) return len > 125 || !(h[0] & 0x80) ? "long or fragmented control frame" : nullptr;
    if (ws->msg_hlen && op) return "data frame inside a fragmented message";
    if (!ws->msg_hlen && !op) return "continuation without a message";
    return nullptr;
}

}  // namespace

int ns_http_ws_parse(ns_http_conn_t *hc, char *data, uint32_t count) {
    ns_http_ws_t *ws = hc->ws;
    ns_conn_t *c = hc->conn;
    NS_HTTP_WS_LOG(hc, "received %d bytes", (int)count);
    if (ws->tunnel) {
        // Held until the far end has upgraded, so nothing overtakes its upgrade request.
        if (!(ws->tunnel->flags & NS_HTTP_F_UPGRADED)) return 0;
        if (count == 2 && (uint8_t)data[0] == 0x8a) NS_HTTP_WS_LOG(hc, "-> PONG (native)");
        ns_send(ws->tunnel->conn, data, count);
        return (int)count;
    }
    uint32_t max = ns_http_ws_param_max_message < UINT32_MAX - 64 ? ns_http_ws_param_max_message : UINT32_MAX - 64;
    // Bytes cut out in this pass (headers of continuation frames, control frames) that lie
    // between the message gathered so far and the next frame.
    uint32_t gap = 0;
    for (;;) {
        // The message's payloads lie one after the other behind its first frame's header.
        uint32_t off = ws->msg_hlen + ws->message_len + gap;
        uint32_t avail = count - off;
        const uint8_t *h = (const uint8_t *)data + off;
        if (!ws->hlen) {
            if (avail < 2) return wait_more(c, data, count, off, gap);
            uint8_t code = h[1] & 127;
            uint32_t hlen = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + (h[1] & 0x80 ? 4 : 0);
            if (avail < hlen) return wait_more(c, data, count, off, gap);
            uint64_t len = code;
            if (code == 126) len = (uint64_t)h[2] << 8 | h[3];
            if (code == 127) {
                len = 0;
                for (int i = 0; i < 8; i++) len = len << 8 | h[2 + i];
            }
            const char *bad = protocol_fault(c, ws, h, len);
            if (bad) return protocol_error(hc, bad);
            // Checked before anything is kept: a length this side will never buffer ends the
            // connection (the top bit is ruled out above, so nothing overflows). A control frame
            // between fragments is not part of the message, so it does not count towards it.
            uint64_t size = h[0] & 8 ? len : ws->message_len + len;
            if (size > max) {
                ns_notice_peer(c, "sent a WebSocket message of %llu bytes or more, over the %u byte limit, closed",
                               (unsigned long long)size, max);
                return refuse(hc, NS_HTTP_WS_CLOSE_TOO_BIG, "message too big", NS_ERROR_OVERFLOW);
            }
            ws->fin = h[0] >> 7;
            ws->opcode = h[0] & 15;
            ws->masked = h[1] >> 7;
            ws->payload_len = len;
            ws->hlen = (uint8_t)hlen;
            if (!ws->msg_hlen) ws->msg_opcode = ws->opcode;
        }
        if (avail - ws->hlen < ws->payload_len) return wait_more(c, data, count, off, gap);
        uint32_t hlen = ws->hlen, len = (uint32_t)ws->payload_len;
        char *payload = data + off + hlen;
        if (ws->masked) {
            const uint8_t *k = h + hlen - 4;
            ns_http_ws_mask(payload, len, (uint32_t)k[0] << 24 | k[1] << 16 | k[2] << 8 | k[3], 0);
        }
        if (ws->msg_hlen && ws->opcode & 8) {
            // A control frame between the fragments of a message stands on its own (RFC 6455
            // 5.4); appending it would corrupt the message.
            int op = ws->opcode;
            forget_frame(hc, ws);
            if (!control(hc, op, payload, len)) return fail(c, NS_ERROR_PARSER);
            gap += hlen + len;
            continue;
        }
        if (!ws->msg_hlen) {
            ws->msg_hlen = (uint8_t)hlen;
        } else {
            memmove(data + off - gap, payload, len);
            gap += hlen;
        }
        ws->message_len += len;
        bool fin = ws->fin;
        forget_frame(hc, ws);
        if (!fin) continue;
        char *msg = data + ws->msg_hlen;
        int op = ws->msg_opcode;
        len = ws->message_len;
        uint32_t used = ws->msg_hlen + len + gap;
        bool ok = op & 8 ? control(hc, op, msg, len) : deliver(hc, ws, op, msg, len);
        ws->message = nullptr;
        ws->message_len = 0;
        ws->msg_opcode = ws->msg_hlen = 0;
        return ok ? (int)used : fail(c, NS_ERROR_PARSER);
    }
}
