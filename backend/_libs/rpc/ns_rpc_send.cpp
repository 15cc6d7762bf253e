// Sending: requests, answers and notifications, the message writers and the quick scan that
// finds id and method of outgoing texts without parsing them.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/err.h"
#include "rpc/ns_rpc_internal.h"

// Takes the shared message buffer when it is free and marks it busy. A writer made while another
// is still alive, such as one made by a handler during a send, gets its own 256-byte buffer so it
// cannot overwrite the outer message.
rpc_writer_t::rpc_writer_t() : js(&rpc_g.msg), own{} {
    if (rpc_g.msg_busy) {
        jstr_init(&own, 256);
        js = &own;
    } else {
        rpc_g.msg_busy = true;
        jstr_reset(js);
    }
}

// A private buffer is simply freed. The shared buffer is handed back for the next writer, and its
// largest length so far is kept in msg_peak.
rpc_writer_t::~rpc_writer_t() {
    if (js == &own) {
        jstr_free(&own);
        return;
    }
    rpc_g.msg_busy = false;
    rpc_g.msg_peak = std::max(rpc_g.msg_peak, js->len);
}

// Copies at most 95 bytes into buf and always ends them with a NUL, so a log line stays short and
// on one line. Control bytes, DEL and 0xC0 become '?': "a\nb" prints as "a?b". Text with no data
// gives "(null)".
const char *rpc_clean(char (&buf)[96], std::string_view text) {
    if (!text.data()) return "(null)";
    size_t n = 0;
    for (size_t i = 0; i < text.size() && n < sizeof buf - 1; i++) {
        unsigned char ch = (unsigned char)text[i];
        // The reader's NUL ("\u0000") is a control byte like the others; a lone 0xC0 starts no
        // character either.
        if (json_is_nul(text.data() + i, text.size() - i)) i++;
        buf[n++] = ch < 0x20 || ch == 0x7f || ch == 0xC0 ? '?' : char(ch);
    }
    buf[n] = 0;
    return buf;
}

// Finds "name": in only the first 256 bytes and returns the text between the quote after the colon
// and the next quote. For {"jsonrpc":"2.0","id":"7",...} and "id", the pattern starts at 17 and
// the value at 17+2+4=23, which gives "7". A name longer than 13 bytes, or no match, returns a
// view with null data, which callers test with .data().
std::string_view rpc_scan(const char *text, uint64_t len, std::string_view name) {
    std::string_view head(text, (size_t)std::min<uint64_t>(len, 256));
    char pattern[16];
    if (name.size() + 3 > sizeof pattern) return {};
    pattern[0] = '"';
    memcpy(pattern + 1, name.data(), name.size());
    memcpy(pattern + 1 + name.size(), "\":", 2);
    size_t at = head.find(std::string_view(pattern, name.size() + 3));
    if (at == head.npos) return {};
    // Past the name and the value's opening quote.
    size_t start = std::min(at + name.size() + 4, head.size());
    size_t end = head.find('"', start);
    return head.substr(start, (end == head.npos ? head.size() : end) - start);
}

// The copy lives in rpc_g.scan, so the pointer holds only until the next call replaces it.
const char *rpc_scan_copy(const char *text, uint64_t len, std::string_view name) {
    std::string_view v = rpc_scan(text, len, name);
    if (!v.data()) return nullptr;
    rpc_g.scan.assign(v);
    return rpc_g.scan.c_str();
}

// The id is written as a JSON string. A null message falls back to errstr(code). With raw set,
// data goes in unquoted and must already be valid JSON.
void rpc_write_error(jstr_t *js, const char *id, int code, const char *message, const char *data, int raw) {
    jstr_cat(js, "{\"jsonrpc\":\"2.0\",\"id\":", -1);
    jstr_ustr(js, id, -1);
    jstr_cat(js, ",\"error\":{\"code\":", -1);
    jstr_cat_int(js, code);
    jstr_cat(js, ",\"message\":", -1);
    jstr_ustr(js, message ? message : errstr(code), -1);
    if (data) {
        jstr_akey(js, "data", 4);
        if (raw) jstr_cat(js, data, -1);
        else
            jstr_ustr(js, data, -1);
    }
    jstr_cat(js, "}}", 2);
}

namespace {

// The parse helper sets the message flags on request records too, so both flag sets must share
// these bits.
static_assert((int)NS_RPC_REQ_PARSED == (int)NS_RPC_MSG_PARSED && (int)NS_RPC_REQ_OWNS == (int)NS_RPC_MSG_OWNS);

// A text that does not parse is not tried again: the mark is set either way.
template <class T>
void rpc_parse_copy(T *rec) {
    // Both flags are set even when parsing fails, so the text is not parsed again. OWNS tells the
    // senders to free the tree afterwards.
    rec->json = json_safe(rec->text, (int)rec->len);
    rec->flags |= NS_RPC_MSG_PARSED | NS_RPC_MSG_OWNS;
}

}  // namespace

// Parses only on the first call and keeps the tree and the params token on the record.
json_tok_t *ns_rpc_parse_outgoing_request(ns_rpc_request_t *req) {
    if (!req) return nullptr;
    if (!(req->flags & NS_RPC_REQ_PARSED)) {
        rpc_parse_copy(req);
        req->params = rpc_non_null(json_param_tok(req->json, "params"));
    }
    return req->json;
}

json_tok_t *ns_rpc_parse_outgoing_response(ns_rpc_response_t *resp) {
    if (!resp) return nullptr;
    if (!(resp->flags & NS_RPC_MSG_PARSED)) {
        rpc_parse_copy(resp);
        resp->error = rpc_non_null(json_param_tok(resp->json, "error"));
        resp->result = json_param_tok(resp->json, "result");
    }
    return resp->json;
}

json_tok_t *ns_rpc_parse_outgoing_notify(ns_rpc_notify_t *n) {
    if (!n) return nullptr;
    if (!(n->flags & NS_RPC_MSG_PARSED)) {
        rpc_parse_copy(n);
        n->params = rpc_non_null(json_param_tok(n->json, "params"));
    }
    return n->json;
}

// Each call moves the connection's counter up by one, so the first request on a connection gets
// "1".
const char *ns_rpc_rid(ns_rpc_t *rpc) { return jstr_itoa(++rpc->rid); }

namespace {

// Drops what was prepared for the next call, so a refused call does not hand it to a later
// request.
int refuse_request(void) {
    rpc_api_next_drop();
    return -1;
}

}  // namespace

int ns_rpc_request(ns_rpc_t *rpc, const char *method, const char *params, uint64_t params_len, ns_rpc_response_cb_t cb,
                   void *user_data) {
    // The method is inserted unescaped and params go in verbatim. The id is the quoted counter,
    // which is what the scan in ns_rpc_send_request expects to find.
    if (!rpc || !method) return refuse_request();
    rpc_writer_t w;
    jstr_cat(w.js, "{\"jsonrpc\":\"2.0\",\"id\":\"", -1);
    jstr_cat(w.js, ns_rpc_rid(rpc), -1);
    jstr_cat(w.js, "\",\"method\":\"", -1);
    jstr_cat(w.js, method, -1);
    jstr_cat(w.js, "\"", 1);
    if (params) jstr_akey_raw(w.js, "params", 6, params, (int64_t)params_len);
    jstr_cat(w.js, "}", 1);
    return ns_rpc_send_request(rpc, w.js->buf, (int64_t)w.js->len, cb, user_data);
}

// id and method must appear as strings in the first 256 bytes, or the request is refused. On a
// connection that is not connected, the request is queued without the SENT flag and nothing goes
// out yet.
int ns_rpc_send_request(ns_rpc_t *rpc, const char *text, int64_t len, ns_rpc_response_cb_t cb, void *user_data) {
    if (!rpc || !text || rpc == rpc_g.deleting) return refuse_request();
    uint64_t n = len > 0 ? (uint64_t)len : strlen(text);
    std::string_view id = rpc_scan(text, n, "id"), method = rpc_scan(text, n, "method");
    if (!id.data() || !method.data()) return refuse_request();
    uint8_t sent = (rpc->flags & NS_RPC_F_CONNECTED) ? NS_RPC_REQ_SENT : 0;
    ns_rpc_request_t *req = rpc_req_new(rpc, NS_RPC_REQ_OUT | NS_RPC_REQ_OWNS | sent);
    // One block: the text, then id and method, each NUL-terminated.
    char *block = (char *)malloc(n + id.size() + method.size() + 3);
    memcpy(block, text, n);
    block[n] = 0;
    req->id = block + n + 1;
    memcpy(req->id, id.data(), id.size());
    req->id[id.size()] = 0;
    req->method = req->id + id.size() + 1;
    memcpy(req->method, method.data(), method.size());
    req->method[method.size()] = 0;
    req->text = block;
    req->len = (uint32_t)n;
    req->cb = cb;
    req->user_data = user_data;
    rpc_api_request_out(req);
    rpc_event(rpc, NS_RPC_EV_REQUEST_OUT, req);
    ns_rpc_api_log_outgoing_request(req, req->api_request_list);
    if (ns_rpc_on_log) {
        char b1[96], b2[96];
        ns_rpc_log(rpc, "<- request  %s | %s | %juB", rpc_clean(b1, req->id), rpc_clean(b2, req->method), (uintmax_t)n);
    }
    rpc_queue_add(req);
    if (sent) rpc_transport_send(rpc, req->text, req->len);
    return 0;
}

// Only an id that matches an incoming request gets answered. Any other text is dropped without a
// sound.
void ns_rpc_send_response(ns_rpc_t *rpc, const char *text, uint64_t len) {
    if (!rpc || !text) return;
    if (!len) len = strlen(text);
    std::string_view id = rpc_scan(text, len, "id");
    if (!id.data()) return;
    if (ns_rpc_request_t *req = rpc_find_in(rpc, id)) ns_rpc_send_answer(req, text, len);
}

// Only incoming requests are answered. The response record lives on the stack, and a handler that
// parses it sets OWNS, which frees the tree at the end.
void ns_rpc_send_answer(ns_rpc_request_t *req, const char *text, uint64_t len) {
    if (!req || !text || !(req->flags & NS_RPC_REQ_IN)) return;
    if (!len) len = strlen(text);
    ns_rpc_t *rpc = req->rpc;
    ns_rpc_response_t resp{rpc,         req,     nullptr, text,       (uint32_t)len,
                           req->method, nullptr, nullptr, ns_clock(), NS_RPC_MSG_OUT | NS_RPC_MSG_ANSWER};
    if (req->relayed) {
        // Borrowed from the other connection's answer, which is freed after this call.
        resp.json = req->relayed;
        resp.error = rpc_non_null(json_param_tok(resp.json, "error"));
        resp.result = json_param_tok(resp.json, "result");
        resp.flags |= NS_RPC_MSG_PARSED;
    }
    rpc_event(rpc, NS_RPC_EV_RESPONSE_OUT, &resp);
    rpc_answer_sent(&resp);
    if (ns_rpc_on_log) {
        char b1[96], b2[96];
        bool error =
            (resp.flags & NS_RPC_MSG_PARSED) ? resp.error != nullptr : rpc_scan(text, len, "error").data() != nullptr;
        ns_rpc_log(rpc, "<- response %s | %s | %s: %juB", rpc_clean(b1, req->id), rpc_clean(b2, req->method),
                   error ? "error" : "result", (uintmax_t)len);
    }
    // A peer that went away gets nothing; a reconnecting client must not carry the answer over
    // into its next connection.
    if (rpc->flags & NS_RPC_F_CONNECTED) rpc_transport_send(rpc, text, len);
    // This may free req, which is why only resp and text are used after it.
    rpc_queue_del(req);
    if (resp.flags & NS_RPC_MSG_OWNS) json_free(resp.json);
}

void ns_rpc_response_raw_result(ns_rpc_request_t *req, const char *json, uint64_t len) {
    if (!req) return;
    rpc_writer_t w;
    jstr_cat(w.js, "{\"jsonrpc\":\"2.0\",\"id\":", -1);
    jstr_ustr(w.js, req->id, -1);
    // A null json is sent as the literal null.
    jstr_akey_raw(w.js, "result", 6, json ? json : "null", (int64_t)len);
    jstr_cat(w.js, "}", 1);
    ns_rpc_send_answer(req, w.js->buf, w.js->len);
}

void ns_rpc_response_error(ns_rpc_request_t *req, int code, const char *message, const char *data, int raw) {
    if (!req) return;
    rpc_writer_t w;
    // The writer stays busy while ns_rpc_send_answer runs, so writers started by event handlers
    // use buffers of their own.
    rpc_write_error(w.js, req->id, code, message, data, raw);
    ns_rpc_send_answer(req, w.js->buf, w.js->len);
}

void ns_rpc_response_err(ns_rpc_request_t *req, int code) { ns_rpc_response_error(req, code, nullptr, nullptr, 0); }

void ns_rpc_send_notify(ns_rpc_t *rpc, const char *text, uint64_t len) {
    if (!rpc || !text) return;
    if (!len) len = strlen(text);
    // The method is kept in rpc_g.scan, so n.method lasts only until the next scan copy.
    ns_rpc_notify_t n{rpc, nullptr, text, (uint32_t)len, rpc_scan_copy(text, len, "method"), nullptr, NS_RPC_MSG_OUT};
    rpc_event(rpc, NS_RPC_EV_NOTIFY_OUT, &n);
    std::string_view method = rpc_scan(text, len, "method");
    // Subscription notifications are parsed for the API log only when that log is on.
    if (ns_rpc_on_log_api && method == "subscription") rpc_sub_notify_out(&n);
    if (ns_rpc_on_log) {
        char b[96];
        ns_rpc_log(rpc, "<- notification\t| %s | %juB", rpc_clean(b, method), (uintmax_t)len);
    }
    // Unlike answers, a notification is sent whatever the connection flag says.
    rpc_transport_send(rpc, text, len);
    if (n.flags & NS_RPC_MSG_OWNS) json_free(n.json);
}
