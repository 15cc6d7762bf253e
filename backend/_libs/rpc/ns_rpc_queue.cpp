// Pending requests: records, the per-connection queue with the hold mark, answer processing
// and the made-up answers of requests that were never sent, timed out or were cut off.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>

#include "base/err.h"
#include "rpc/ns_rpc_internal.h"

namespace {

// Index nodes released are kept for reuse, as request records are, so that a request answered
// at once allocates nothing. One spare list per node type; single-threaded like the rest.
template <class T>
struct rpc_pool_t {
    using value_type = T;
    rpc_pool_t() = default;
    template <class U>
    rpc_pool_t(const rpc_pool_t<U> &) {}
    T *allocate(size_t n) {
        if (n != 1 || !spare) return std::allocator<T>().allocate(n);
        link_t *l = spare;
        spare = l->next;
        count--;
        return reinterpret_cast<T *>(l);
    }
    void deallocate(T *p, size_t n) {
        if (n != 1 || count >= MAX) return std::allocator<T>().deallocate(p, n);
        link_t *l = reinterpret_cast<link_t *>(p);
        l->next = spare;
        spare = l;
        count++;
    }
    friend bool operator==(const rpc_pool_t &, const rpc_pool_t &) { return true; }

private:
    struct link_t {
        link_t *next;
    };
    static_assert(sizeof(T) >= sizeof(link_t) && alignof(T) >= alignof(link_t));
    static constexpr unsigned MAX = 128;
    static inline link_t *spare;
    static inline unsigned count;
};

// Requests ordered by their id text; a text looks them up without a copy.
struct rpc_by_id_t {
    using is_transparent = void;
    static std::string_view key(const ns_rpc_request_t *r) { return r->id; }
    static std::string_view key(std::string_view id) { return id; }
    template <class A, class B>
    bool operator()(const A &a, const B &b) const {
        return key(a) < key(b);
    }
};

using rpc_req_set_t = std::set<ns_rpc_request_t *, rpc_by_id_t, rpc_pool_t<ns_rpc_request_t *>>;
// Equal ids keep their order of insertion, so the newest is the last of its range.
using rpc_req_multiset_t = std::multiset<ns_rpc_request_t *, rpc_by_id_t, rpc_pool_t<ns_rpc_request_t *>>;
using rpc_seq_map_t = std::map<uint64_t, ns_rpc_request_t *, std::less<uint64_t>,
                               rpc_pool_t<std::pair<const uint64_t, ns_rpc_request_t *>>>;

}  // namespace

struct ns_rpc_index_t {
    rpc_req_set_t in;  // an incoming id is refused while a request with it is queued
    rpc_req_multiset_t out;
    rpc_seq_map_t seq;  // incoming only
};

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

void rpc_index_del(ns_rpc_index_t *ix, ns_rpc_request_t *req) {
    if (req->flags & NS_RPC_REQ_IN) {
        if (auto it = ix->in.find(req); it != ix->in.end() && *it == req) ix->in.erase(it);
        ix->seq.erase(req->seq);
        return;
    }
    auto [it, end] = ix->out.equal_range(req);
    while (it != end && *it != req) ++it;
    if (it != end) ix->out.erase(it);
}

void rpc_unlink(ns_rpc_request_t *req) {
    ns_rpc_t *rpc = req->rpc;
    rpc_index_del(rpc->index, req);
    if (req->prev) req->prev->next = req->next;
    else
        rpc->queue = req->next;
    if (req->next) req->next->prev = req->prev;
    req->next = req->prev = nullptr;
    if (--rpc->queue_len == 0) rpc_hold(rpc, false);
}

}  // namespace

void rpc_queue_init(ns_rpc_t *rpc) { rpc->index = new ns_rpc_index_t; }

void rpc_queue_free(ns_rpc_t *rpc) {
    delete rpc->index;
    rpc->index = nullptr;
}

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
    ns_rpc_index_t *ix = rpc->index;
    if (req->flags & NS_RPC_REQ_IN) {
        ix->in.insert(req);
        ix->seq.emplace_hint(ix->seq.end(), req->seq, req);
    } else {
        ix->out.insert(req);
    }
}

void rpc_queue_del(ns_rpc_request_t *req) {
    if (ns_rpc_on_log) {
        char buf[96];
        ns_rpc_log(req->rpc, "del request %s from queue", rpc_clean(buf, req->id));
    }
    rpc_unlink(req);
    rpc_req_free(req);
}

ns_rpc_request_t *rpc_find_out(ns_rpc_t *rpc, std::string_view id) {
    const rpc_req_multiset_t &out = rpc->index->out;
    auto it = out.upper_bound(id);
    return it != out.begin() && rpc_by_id_t::key(*--it) == id ? *it : nullptr;
}

ns_rpc_request_t *rpc_find_in(ns_rpc_t *rpc, std::string_view id) {
    auto it = rpc->index->in.find(id);
    return it != rpc->index->in.end() ? *it : nullptr;
}

ns_rpc_request_t *rpc_find_seq(ns_rpc_t *rpc, uint64_t seq) {
    auto it = rpc->index->seq.find(seq);
    return it != rpc->index->seq.end() ? it->second : nullptr;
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
    // A place holder behind the request being failed keeps the walk's place, since the callbacks
    // may free any request of the queue, the next one included. Without flags, every walk of the
    // queue (a nested one too) passes over it, and it is in no index.
    ns_rpc_request_t mark{};
    for (ns_rpc_request_t *r = rpc->queue; r;) {
        if (!(r->flags & RPC_REQ_DUE)) {
            r = r->next;
            continue;
        }
        r->flags &= (uint8_t)~RPC_REQ_DUE;
        mark.prev = r;
        mark.next = r->next;
        if (r->next) r->next->prev = &mark;
        r->next = &mark;
        rpc_fail(r, by_tick && (r->flags & NS_RPC_REQ_SENT) ? NS_RPC_ERROR_TIMEOUT : NS_RPC_ERROR_DISCONNECTED);
        r = mark.next;
        if (mark.prev) mark.prev->next = mark.next;
        else
            rpc->queue = mark.next;
        if (mark.next) mark.next->prev = mark.prev;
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
