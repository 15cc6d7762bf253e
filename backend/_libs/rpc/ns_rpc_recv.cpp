// Receiving: one parse per message into the shared parse, then requests, notifications and
// answers, element by element for a batch.
#include <string.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/ns_rpc_internal.h"

namespace {

// Ids are echoed back, so one that is not a plain value, or too long to be an id, is refused.
bool rpc_id_ok(const json_tok_t *id) {
    if ((id->type != JSON_STRING && id->type != JSON_PRIMITIVE) || json_tol(id) > NS_RPC_MAX_ID) return false;
    // The answer must carry the id whole: one holding a NUL would come back cut short.
    const char *text = json_toktostr(id);
    return !text || strlen(text) == size_t(json_tol(id));
}

// A member name that obj repeats, none when each is its own: a peer and this reader could take
// different values (the first wins here, the last in common libraries). Only the members of
// obj itself: a request's and its params' are a handful, a payload inside is its handler's.
const json_tok_t *repeated_member(const json_tok_t *obj) {
    if (!obj || obj->type != JSON_OBJECT || obj->size < 2) return nullptr;
    auto name = [](const json_tok_t *k) { return std::string_view(k->ctx->text + k->start, size_t(json_tol(k))); };
    const json_tok_t *k = obj + 1;
    if (obj->size <= 16) {
        for (int i = 0; i < obj->size; i++, k += json_span(k))
            for (const json_tok_t *e = obj + 1; e != k; e += json_span(e))
                if (name(e) == name(k)) return k;
        return nullptr;
    }
    std::vector<std::pair<std::string_view, const json_tok_t *>> names;
    for (int i = 0; i < obj->size; i++, k += json_span(k)) names.emplace_back(name(k), k);
    std::sort(names.begin(), names.end());
    for (size_t i = 1; i < names.size(); i++)
        if (names[i].first == names[i - 1].first) return names[i].second;
    return nullptr;
}

// A request still queued after its events waits for an answer from its owner: it takes a private
// copy, since the next message overwrites the shared parse.
void rpc_defer(ns_rpc_request_t *req) {
    json_tok_t *copy = json_copy(req->json);
    req->json = copy;
    req->text = copy->ctx->text;
    req->len = (uint32_t)copy->ctx->length;
    req->id = json_param_str(copy, "id");  // the same text: the queue's index, ordered by it, holds
    req->method = json_param_str(copy, "method");
    req->params = rpc_non_null(json_param_tok(copy, "params"));
    req->flags |= NS_RPC_REQ_OWNS;
    rpc_count_held(req, req->len + uint32_t(copy->ctx->ntok) * uint32_t(sizeof(json_tok_t)));
}

void rpc_request_in(ns_rpc_t *rpc, json_tok_t *msg, json_tok_t *idt, char *method, char *text, uint32_t len) {
    if (!rpc_id_ok(idt)) {
        rpc_reject(rpc, nullptr, NS_RPC_INVALID_REQUEST);
        return;
    }
    char *id = json_toktostr(idt);
    if (rpc_find_in(rpc, id)) {
        rpc_reject(rpc, id, NS_RPC_ERROR_REQUEST);
        return;
    }
    uint64_t seq = ++rpc_g.seq;
    if (ns_rpc_on_log) {
        char b1[96], b2[96];
        ns_rpc_log(rpc, "-> request  %s | %s | %uB", rpc_clean(b1, id), rpc_clean(b2, method), len);
    }
    ns_rpc_request_t *req = rpc_req_new(rpc, NS_RPC_REQ_IN | NS_RPC_REQ_PARSED | NS_RPC_REQ_DISPATCH);
    req->text = text;
    req->len = len;
    req->json = msg;
    req->id = id;
    req->method = method;
    req->params = rpc_non_null(json_param_tok(msg, "params"));
    req->seq = seq;
    rpc_queue_add(req);
    rpc_event(rpc, NS_RPC_EV_REQUEST_IN, req);
    if (!(req = rpc_find_seq(rpc, seq))) return;
    // Nobody took it and nothing is registered: answered at once, so no request waits forever
    // for an answer that no one will give (a client connection serves no methods).
    if (req->flags & NS_RPC_REQ_DISPATCH) {
        if (!rpc_dispatch(req)) {
            ns_rpc_response_error(req, NS_RPC_ERROR_METHOD, nullptr, req->method, 0);
            return;
        }
        if (!(req = rpc_find_seq(rpc, seq))) return;
    }
    rpc_defer(req);
}

void rpc_notify_in(ns_rpc_t *rpc, json_tok_t *msg, char *method, char *text, uint32_t len) {
    if (ns_rpc_on_log) {
        char b[96];
        ns_rpc_log(rpc, "-> notification\t| %s | %uB", rpc_clean(b, method), len);
    }
    ns_rpc_notify_t n{rpc, msg, text, len, method, rpc_non_null(json_param_tok(msg, "params")), NS_RPC_MSG_PARSED};
    rpc_event(rpc, NS_RPC_EV_NOTIFY_IN, &n);
    if (rpc->remote_subscriptions && !strcmp(method, "subscription")) rpc_sub_notify_in(&n);
}

void rpc_answer_in(ns_rpc_t *rpc, json_tok_t *msg, json_tok_t *idt, char *text, uint32_t len) {
    json_tok_t *error = rpc_non_null(json_param_tok(msg, "error")), *result = json_param_tok(msg, "result");
    if (!error && !result) return;
    const char *id = json_toktostr(idt);
    ns_rpc_request_t *req = id ? rpc_find_out(rpc, id) : nullptr;
    if (!req) return;
    if (ns_rpc_on_log) {
        char b[96];
        if (error)
            ns_rpc_log(rpc, "-> response %s | error: %s", req->id, rpc_clean(b, json_param_str(error, "message")));
        else
            ns_rpc_log(rpc, "-> response %s | result: {...}", req->id);
    }
    ns_rpc_response_t resp{rpc,         req,   msg,    text,       len,
                           req->method, error, result, ns_clock(), NS_RPC_MSG_IN | NS_RPC_MSG_PARSED};
    rpc_process_answer(&resp);
}

// A request or notification that repeats a member name, or a name of its params, is refused
// (a notification without an answer): which value counts would be a guess. True when it was.
bool rpc_repeats(ns_rpc_t *rpc, json_tok_t *msg, json_tok_t *idt) {
    const json_tok_t *twice = repeated_member(msg);
    int code = twice ? int(NS_RPC_INVALID_REQUEST) : int(NS_RPC_ERROR_PARAMS);
    if (!twice && !(twice = repeated_member(json_param_tok(msg, "params")))) return false;
    RPC_LOG(rpc, "-> message that repeats a member name");
    // With "id" itself repeated there is no id to answer with.
    bool known = idt && rpc_id_ok(idt) &&
                 !(code == int(NS_RPC_INVALID_REQUEST) && json_tol(twice) == 2 &&
                   !memcmp(twice->ctx->text + twice->start, "id", 2));
    if (idt) rpc_reject(rpc, known ? json_toktostr(idt) : nullptr, code);
    return true;
}

void rpc_message(ns_rpc_t *rpc, json_tok_t *msg, char *text, uint32_t len) {
    const char *version = json_param_str(msg, "jsonrpc");
    if (!version || strcmp(version, "2.0") != 0) return;
    json_tok_t *id = rpc_non_null(json_param_tok(msg, "id"));
    if (char *method = json_param_str(msg, "method")) {
        if (rpc_repeats(rpc, msg, id)) return;
        if (id) rpc_request_in(rpc, msg, id, method, text, len);
        else
            rpc_notify_in(rpc, msg, method, text, len);
    } else if (id) {
        rpc_answer_in(rpc, msg, id, text, len);
    }
}

// A value that is no object cannot be a request: the peer is told, since it may wait for an
// answer. The connection stays, as for any other refused request.
void rpc_not_a_message(ns_rpc_t *rpc) {
    RPC_LOG(rpc, "-> message that is no object");
    if (rpc->flags & NS_RPC_F_SERVER) rpc_reject(rpc, nullptr, NS_RPC_INVALID_REQUEST);
}

// A batch larger than a turn is refused whole: its answers alone could take the daemon's memory
// before any rule looks at the connection again.
void rpc_big_batch(ns_rpc_t *rpc, int size) {
    RPC_LOG(rpc, "-> batch of %d requests, more than %d", size, int(NS_RPC_MAX_BATCH));
    if (!(rpc->flags & NS_RPC_F_SERVER)) return;
    static_assert(NS_RPC_MAX_BATCH == 32, "the answer's text names the bound");
    rpc_writer_t w;
    rpc_write_error(w.js, nullptr, NS_RPC_INVALID_REQUEST, nullptr, "batch of more than 32 requests", 0);
    rpc_transport_send(rpc, w.js->buf, w.js->len);
}

}  // namespace

int rpc_receive(ns_rpc_t *rpc, char *text, uint32_t len) {
    if (!rpc) return -1;
    rpc_g.ctx.flat_level = rpc->flat_level;
    // A peer's text is read strictly: one JSON text (RFC 8259), nothing but white space after
    // it. A message that starts with white space stays refused, as it always was.
    rpc_g.ctx.strict = 1;
    json_tok_t *root = len && text[0] != ' ' && text[0] != '\t' && text[0] != '\r' && text[0] != '\n'
                           ? json_read_ctx(&rpc_g.ctx, text, (int)len)
                           : nullptr;
    if (!root) {
        // A client is told why before the transport closes the connection (malformed text,
        // nesting deeper than the parser takes); a server that sends such text just loses it.
        RPC_LOG(rpc, "-> message that does not parse | %uB", len);
        if (rpc->flags & NS_RPC_F_SERVER) rpc_reject(rpc, nullptr, NS_RPC_ERROR_PARSER);
        return -1;
    }
    rpc_g.ctx_peak = std::max(rpc_g.ctx_peak, rpc_g.ctx.ntok);
    if (root->type == JSON_OBJECT) {
        rpc_message(rpc, root, text, len);
    } else if (root->type == JSON_ARRAY && root->size > NS_RPC_MAX_BATCH) {
        rpc_big_batch(rpc, root->size);
    } else if (root->type == JSON_ARRAY && root->size) {
        json_tok_t *t = root + 1;
        for (int i = 0; i < root->size; i++, t += json_span(t))
            if (t->type == JSON_OBJECT) rpc_message(rpc, t, text, len);
            else
                rpc_not_a_message(rpc);
    } else {
        rpc_not_a_message(rpc);
    }
    return (int)len;
}
