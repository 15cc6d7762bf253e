// Relays: requests passed on to another connection whose answers go back as the answers of the
// incoming requests, subscriptions proxied from a served one to a remote one, raw notifications.
#include <stdlib.h>

#include "rpc/ns_rpc_internal.h"

namespace {

// The incoming request is found again by connection and sequence number when the answer comes
// back: it may have been freed in the meantime (its connection went away), and then nothing is
// answered.
struct rpc_relay_t {
    // number finds the incoming connection again through ns_rpc_get_connection, and seq finds the
    // request on it.
    uint32_t number;
    uint64_t seq;
};

// The record is copied and freed first, so it is released on every path, including when the
// incoming request is gone. The answer's parse is stored in in->relayed before the answer is
// copied back.
void rpc_relay_answer(ns_rpc_request_t *, ns_rpc_response_t *resp, void *user_data) {
    rpc_relay_t relay = *(rpc_relay_t *)user_data;
    free(user_data);
    ns_rpc_t *rpc = ns_rpc_get_connection(relay.number);
    ns_rpc_request_t *in = rpc ? rpc_find_seq(rpc, relay.seq) : nullptr;
    if (!in) return;
    in->relayed = resp->json;
    ns_rpc_response_back(in, resp);
}

// The text lives in the shared rpc_g.strbuf and is only good until that buffer is used again, so
// it must be sent before the next call. A null token gives null with length 0.
const char *rpc_compact(const json_tok_t *tok, int *len) {
    *len = 0;
    return tok ? json_stringify_buf(&rpc_g.strbuf, tok, len) : nullptr;
}

// The served subscription is found by the remote one's id, since ns_rpc_subscribe_proxy subscribes
// under served->name. Data is forwarded, and an error closes the served subscription with the
// remote code and message.
void rpc_proxy_cb(ns_rpc_subscription_t *remote, void *) {
    ns_rpc_subscription_t *served = ns_rpc_get_subscription(remote->id);
    if (served && !remote->error) {
        int len;
        const char *data = rpc_compact(remote->data, &len);
        ns_rpc_subscription_data(served, nullptr, data, len);
    } else if (served) {
        rpc_unsubscribe_step(served);
        ns_rpc_subscription_close(served, nullptr, (int)json_param_int(remote->error, "code"),
                                  json_param_str(remote->error, "message"));
    } else if (!(remote->flags & NS_RPC_SUB_DELETED)) {
        // Nobody takes the data any more: the peer is told to stop sending it.
        ns_rpc_unsubscribe(remote->rpc, remote->event, remote->id, nullptr, 0, nullptr, nullptr);
    }
}

}  // namespace

void ns_rpc_request_back(ns_rpc_t *rpc, const char *method, const char *params, uint64_t params_len,
                         ns_rpc_request_t *in) {
    // Only an incoming request can be answered by a relay.
    if (!rpc || !in || !(in->flags & NS_RPC_REQ_IN)) return;
    rpc_relay_t *relay = (rpc_relay_t *)malloc(sizeof *relay);
    *relay = {in->rpc->number, in->seq};
    // On a nonzero return the record is freed here. Otherwise rpc_relay_answer frees it when it is
    // called.
    if (ns_rpc_request(rpc, method, params, params_len, rpc_relay_answer, relay)) free(relay);
}

void ns_rpc_request_proxy(ns_rpc_t *rpc, const char *method, ns_rpc_request_t *in) {
    if (!in) return;
    int len;
    const char *params = rpc_compact(in->params, &len);
    // These lists are taken by the outgoing request. Clearing them after the call keeps them from
    // reaching a later request if none was sent.
    ns_rpc_api_log_next_request("params", "result,error");
    ns_rpc_request_back(rpc, method, params, (uint64_t)len, in);
    ns_rpc_api_log_next_request(nullptr, nullptr);
}

void ns_rpc_response_back_result(ns_rpc_request_t *req, ns_rpc_response_t *resp) {
    int len;
    const char *text = rpc_compact(resp ? resp->result : nullptr, &len);
    // A missing answer or result is passed back as null.
    ns_rpc_response_raw_result(req, text ? text : "null", text ? (uint64_t)len : 4);
}

void ns_rpc_response_back_error(ns_rpc_request_t *req, ns_rpc_response_t *resp) {
    int len;
    const char *text = rpc_compact(resp ? resp->error : nullptr, &len);
    // With no error text, len is 0 and the text null, so the raw writer sends "error":null.
    ns_rpc_response_raw_error(req, text, (uint64_t)len);
}

void ns_rpc_response_back(ns_rpc_request_t *req, ns_rpc_response_t *resp) {
    if (resp && resp->error) ns_rpc_response_back_error(req, resp);
    else
        ns_rpc_response_back_result(req, resp);
}

void ns_rpc_subscribe_proxy(ns_rpc_t *rpc, const char *event, const char *options, int options_len,
                            ns_rpc_subscription_t *served) {
    if (!served) return;
    // Same pattern as the request proxy. Here the data list is set too, for the remote
    // subscription's data lines.
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    ns_rpc_subscribe(rpc, event, served->name, options, options_len, rpc_proxy_cb, nullptr);
    ns_rpc_api_log_next_subscription(nullptr, nullptr, nullptr);
}

void ns_rpc_unsubscribe_proxy(ns_rpc_t *rpc, const char *event, const char *options, int options_len,
                              ns_rpc_subscription_t *served) {
    if (!served) return;
    ns_rpc_api_log_next_request("event", "$events");
    ns_rpc_unsubscribe(rpc, event, served->name, options, options_len, rpc_proxy_cb, nullptr);
    ns_rpc_api_log_next_request(nullptr, nullptr);
}

void ns_rpc_notify_raw(ns_rpc_t *rpc, const char *method, const char *params, uint64_t params_len) {
    if (!rpc || !method) return;
    rpc_writer_t w;
    jstr_cat(w.js, "{\"jsonrpc\":\"2.0\"", -1);
    jstr_akey_ustr(w.js, "method", 6, method, -1);
    // params is inserted raw, so it must already be valid JSON. Without it, the member is left
    // out.
    if (params) jstr_akey_raw(w.js, "params", 6, params, (int64_t)params_len);
    jstr_cat(w.js, "}", 1);
    ns_rpc_send_notify(rpc, w.js->buf, w.js->len);
}
