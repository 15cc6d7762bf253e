// Pending requests: records, the per-connection queue with the hold mark, answer processing
// and the made-up answers of requests that were never sent, timed out or were cut off.
#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "rpc/ns_rpc_internal.h"

namespace {

// Released records are kept for reuse, so a request answered at once allocates nothing.
ns_rpc_request_t *rpc_spare;
unsigned rpc_spare_count;
const unsigned RPC_SPARE_MAX = 64;

void rpc_hold(ns_rpc_t *rpc, bool on) {
    ns_conn_t *nc = ns_rpc_get_nc(rpc);
    if (!nc) return;
    if (on) nc->flags |= NS_F_HOLD;
    else
        nc->flags &= ~NS_F_HOLD;
}

void rpc_unlink(ns_rpc_request_t *req) {
    ns_rpc_t *rpc = req->rpc;
    if (req->prev) req->prev->next = req->next;
    else
        rpc->queue = req->next;
    if (req->next) req->next->prev = req->prev;
    req->next = req->prev = nullptr;
    if (--rpc->queue_len == 0) rpc_hold(rpc, false);
}

}  // namespace

ns_rpc_request_t *rpc_req_new(ns_rpc_t *rpc, uint8_t flags) {
    ns_rpc_request_t *req = rpc_spare;
    if (req) {
        rpc_spare = req->next;
        rpc_spare_count--;
        memset(req, 0, sizeof *req);
    } else {
        req = (ns_rpc_request_t *)calloc(1, sizeof *req);
    }
    req->rpc = rpc;
    req->flags = flags;
    return req;
}

// A pipelining peer whose requests wait for answers from elsewhere (a driver, core) grows no
// output: the copies count on its connection instead, so the loop stops reading it in time.
void rpc_count_held(ns_rpc_request_t *req, uint32_t bytes) {
    ns_conn_t *nc = ns_rpc_get_nc(req->rpc);
    if (nc) {
        nc->upper_held = nc->upper_held - req->held + bytes;
        ns_account(nc);
    }
    req->held = bytes;
}

// An outgoing request owns one block with its text, id and method, and its parse once made; an
// incoming one owns its private parse once it was deferred.
void rpc_req_free(ns_rpc_request_t *req) {
    if (req->held) rpc_count_held(req, 0);
    if (req->flags & NS_RPC_REQ_OUT) free(req->text);
    if (req->flags & NS_RPC_REQ_OWNS) json_free(req->json);
    free(req->api_request_list);
    free(req->api_response_list);
    if (rpc_spare_count < RPC_SPARE_MAX) {
        req->next = rpc_spare;
        rpc_spare = req;
        rpc_spare_count++;
    } else {
        free(req);
    }
}

void rpc_queue_add(ns_rpc_request_t *req) {
    ns_rpc_t *rpc = req->rpc;
    if (ns_rpc_on_log) {
        char buf[96];
        ns_rpc_log(rpc, "add request %s to queue", rpc_clean(buf, req->id));
    }
    req->time = ns_clock();
    req->next = rpc->queue;
    if (rpc->queue) rpc->queue->prev = req;
    rpc->queue = req;
    if (rpc->queue_len++ == 0) rpc_hold(rpc, true);
}

void rpc_queue_del(ns_rpc_request_t *req) {
    if (ns_rpc_on_log) {
        char buf[96];
        ns_rpc_log(req->rpc, "del request %s from queue", rpc_clean(buf, req->id));
    }
    rpc_unlink(req);
    rpc_req_free(req);
}

ns_rpc_request_t *rpc_find_out(ns_rpc_t *rpc, const char *id) {
    for (ns_rpc_request_t *r = rpc->queue; r; r = r->next)
        if ((r->flags & NS_RPC_REQ_OUT) && strcmp(r->id, id) == 0) return r;
    return nullptr;
}

ns_rpc_request_t *rpc_find_in(ns_rpc_t *rpc, const char *id, size_t len) {
    for (ns_rpc_request_t *r = rpc->queue; r; r = r->next)
        if ((r->flags & NS_RPC_REQ_IN) && strncmp(r->id, id, len) == 0 && r->id[len] == 0) return r;
    return nullptr;
}

ns_rpc_request_t *rpc_find_seq(ns_rpc_t *rpc, uint64_t seq) {
    for (ns_rpc_request_t *r = rpc->queue; r; r = r->next)
        if ((r->flags & NS_RPC_REQ_IN) && r->seq == seq) return r;
    return nullptr;
}

void rpc_process_answer(ns_rpc_response_t *resp) {
    ns_rpc_request_t *req = resp->req;
    req->flags |= RPC_REQ_BUSY;
    rpc_event(resp->rpc, NS_RPC_EV_RESPONSE_IN, resp);
    rpc_api_answer_in(resp);
    if (req->cb) req->cb(req, resp, req->user_data);
    rpc_queue_del(req);
}

void rpc_fail(ns_rpc_request_t *req, int code) {
    jstr_t js;
    jstr_init(&js, 128);
    rpc_write_error(&js, req->id, code, nullptr, nullptr, 0);
    json_tok_t *root = json_read(js.buf, (int)js.len);
    ns_rpc_response_t resp{};
    resp.rpc = req->rpc;
    resp.req = req;
    resp.json = root;
    resp.text = js.buf;
    resp.len = (uint32_t)js.len;
    resp.method = req->method;
    resp.error = json_param_tok(root, "error");
    resp.time = ns_clock();
    resp.flags = NS_RPC_MSG_IN | NS_RPC_MSG_PARSED | NS_RPC_MSG_OWNS;
    rpc_process_answer(&resp);
    json_free(root);
    jstr_free(&js);
}

void rpc_fail_marked(ns_rpc_t *rpc, bool by_tick) {
    for (;;) {
        ns_rpc_request_t *r = rpc->queue;
        while (r && !(r->flags & RPC_REQ_DUE)) r = r->next;
        if (!r) return;
        r->flags &= (uint8_t)~RPC_REQ_DUE;
        rpc_fail(r, by_tick && (r->flags & NS_RPC_REQ_SENT) ? NS_RPC_ERROR_TIMEOUT : NS_RPC_ERROR_DISCONNECTED);
    }
}

void rpc_clear_queue(ns_rpc_t *rpc, bool freeing) {
    for (ns_rpc_request_t *r = rpc->queue; r; r = r->next)
        if ((r->flags & (NS_RPC_REQ_OUT | RPC_REQ_BUSY)) == NS_RPC_REQ_OUT) r->flags |= RPC_REQ_DUE;
    rpc_fail_marked(rpc, false);
    if (!freeing) return;
    // Incoming ones last: the callbacks above may still answer them.
    for (ns_rpc_request_t *r = rpc->queue, *next; r; r = next) {
        next = r->next;
        if (r->flags & NS_RPC_REQ_IN) rpc_queue_del(r);
    }
}

void rpc_reject(ns_rpc_t *rpc, const char *id, int code) {
    rpc_writer_t w;
    rpc_write_error(w.js, id, code, nullptr, nullptr, 0);
    rpc_transport_send(rpc, w.js->buf, w.js->len);
}
