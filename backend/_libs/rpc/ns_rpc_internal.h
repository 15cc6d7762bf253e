// Shared by the ns_rpc sources only: module state, the queue, the transport seam and helpers.
#pragma once

#include <string>
#include <string_view>

#include "base/jstr.h"
#include "net/ns_http.h"
#include "rpc/ns_rpc.h"

struct ns_rpc_state_t {
    bool inited;
    json_ctx_t ctx;  // every incoming message is parsed here; the next one overwrites it
    jstr_t msg;      // messages and answers
    bool msg_busy;   // msg is being written or sent: a re-entrant writer takes its own
    jstr_t api;      // API log lines and subscription params
    json_buffer_t strbuf;
    // Most tokens of one parse and longest shared message since the last shrink: what a steady
    // flow of large messages needs stays allocated.
    int32_t ctx_peak;
    uint64_t msg_peak;
    std::string scan;    // NUL-terminated copy of the last quick-scan value handed out
    uint64_t seq;        // incoming request sequence
    ns_rpc_t *deleting;  // a record whose last failures run: it takes no new requests
};
extern ns_rpc_state_t rpc_g;

// The shared message writer, or a private one while the shared one is in use further up the
// stack (a callback that sends from inside a send).
struct rpc_writer_t {
    jstr_t *js;
    jstr_t own;
    rpc_writer_t();
    ~rpc_writer_t();
    rpc_writer_t(const rpc_writer_t &) = delete;
    rpc_writer_t &operator=(const rpc_writer_t &) = delete;
};

// A member given as null counts as absent.
inline json_tok_t *rpc_non_null(json_tok_t *t) { return t && json_is_null(t) ? nullptr : t; }

#define RPC_LOG(rpc, ...)                                  \
    do {                                                   \
        if (ns_rpc_on_log) ns_rpc_log((rpc), __VA_ARGS__); \
    } while (0)

// Ids and methods come from peers: a copy with control bytes replaced by '?', cut to fit buf,
// is what reaches a log line; "(null)" for none.
const char *rpc_clean(char (&buf)[96], std::string_view text);
inline const char *rpc_clean(char (&buf)[96], const char *text) {
    return rpc_clean(buf, text ? std::string_view(text) : std::string_view());
}

// Quick scan: the value of "name" within the first 256 bytes, as a view into the text; the
// value ends at the next double quote or at the end of those bytes. Absent: data() is null.
std::string_view rpc_scan(const char *text, uint64_t len, std::string_view name);
// The same, NUL-terminated in rpc_g.scan (valid until the next call); none when absent.
const char *rpc_scan_copy(const char *text, uint64_t len, std::string_view name);

// What a listener hands every connection it accepts (and a connect call its one record). A
// WebSocket listener that took over an HTTP listener passes the events of connections that are
// not (yet) JSON-RPC connections on to the previous HTTP callback.
struct rpc_listener_t {
    ns_rpc_callback_t callback;
    void *user_data;
    ns_http_callback_t prev_callback;
    void *prev_user_data;
    void *http_pair;  // the taken-over HTTP listener's own user data
};
rpc_listener_t *rpc_listener(ns_rpc_callback_t cb, void *user_data);  // lives until ns_rpc_free

// Transport events, shared by both transports. kind: "BNRY" or "WS".
ns_rpc_t *rpc_create(void *transport, ns_conn_t *nc, uint8_t kind, const rpc_listener_t *from);
void rpc_created(ns_rpc_t *rpc, const char *kind);
void rpc_connected(ns_rpc_t *rpc);
void rpc_disconnected(ns_rpc_t *rpc, uint16_t *code);
void rpc_error(ns_rpc_t *rpc, uint16_t *code);
void rpc_deleted(ns_rpc_t *rpc, const char *kind);

void rpc_event(ns_rpc_t *rpc, int ev, void *data);
void rpc_transport_send(ns_rpc_t *rpc, const char *text, uint64_t len);
// One message of pieces; binary connections (NS_RPC_F_BNRY) only.
void rpc_transport_sendv(ns_rpc_t *rpc, const ns_piece_t *pieces, int count);
int rpc_receive(ns_rpc_t *rpc, char *text, uint32_t len);

// Request records and the queue. Every lookup goes through the connection's index, kept in step
// by add and del; the list is for the walks in order (time-outs, clearing).
void rpc_queue_init(ns_rpc_t *rpc);
void rpc_queue_free(ns_rpc_t *rpc);  // the index; the queue is empty by then
ns_rpc_request_t *rpc_req_new(ns_rpc_t *rpc, uint8_t flags);
void rpc_req_free(ns_rpc_request_t *req);
void rpc_count_held(ns_rpc_request_t *req, uint32_t bytes);  // sets the bytes req keeps for its peer
void rpc_queue_add(ns_rpc_request_t *req);
void rpc_queue_del(ns_rpc_request_t *req);  // unlinks, logs and frees
// Outgoing ids may repeat (a caller's own text): the newest request with the id is found.
ns_rpc_request_t *rpc_find_out(ns_rpc_t *rpc, std::string_view id);
ns_rpc_request_t *rpc_find_in(ns_rpc_t *rpc, std::string_view id);
ns_rpc_request_t *rpc_find_seq(ns_rpc_t *rpc, uint64_t seq);
// Internal request flags. A busy request is in its own answer processing, whose callback may
// clear the queue it sits in: it is left to that processing to take off. Due requests are the
// ones a pass fails; requests queued by the callbacks of that pass wait for the next one.
const uint8_t RPC_REQ_DUE = 0x40;
const uint8_t RPC_REQ_BUSY = 0x80;

void rpc_process_answer(ns_rpc_response_t *resp);
void rpc_fail(ns_rpc_request_t *req, int code);  // made-up error answer, processed as an answer
// Fails the due requests one at a time from the head (newest first): 2451 for a sent one when
// the tick fails it, else 2450.
void rpc_fail_marked(ns_rpc_t *rpc, bool by_tick);
// Outgoing requests fail with 2450 (newest first); freeing also drops incoming ones.
void rpc_clear_queue(ns_rpc_t *rpc, bool freeing);
// {"jsonrpc":"2.0","id":<id escaped, null for none>,"error":{"code","message" (the registered
// name when none is given)[,"data" (verbatim when raw, else escaped)]}}
void rpc_write_error(jstr_t *js, const char *id, int code, const char *message, const char *data, int raw);
// Error answer written straight to the transport for a request that is never queued.
void rpc_reject(ns_rpc_t *rpc, const char *id, int code);

// Registry and subscriptions (ns_rpc_reg.cpp, ns_rpc_sub.cpp).
struct rpc_event_t {
    const char *name;
    std::string upper;
    ns_rpc_subscription_handler_t on_subscribe;
    ns_rpc_subscription_handler_t on_unsubscribe;
    std::string data_fields;
};
const rpc_event_t *rpc_event_find(const char *name);
size_t rpc_event_count(void);
const rpc_event_t &rpc_event_at(size_t i);
// Dispatch of a request still queued on a server-role connection; false when nothing is
// registered (the caller answers it).
bool rpc_dispatch(ns_rpc_request_t *req);
// An answer to an incoming request about to be sent (req still queued): API line and hooks.
void rpc_answer_sent(ns_rpc_response_t *resp);
void rpc_subscribe(ns_rpc_request_t *req);
// Once per served subscription at a time: the event's unsubscribe handler may close others.
void rpc_unsubscribe_step(ns_rpc_subscription_t *s);
void rpc_unsubscribe(ns_rpc_request_t *req);
// Comma list of field names rendered over a token, appended to an API log line.
void rpc_api_fields(std::string &line, std::string_view list, const json_tok_t *tok, const char *base);
// Upper-case name of the API lines, at most 127 characters.
std::string rpc_upper(std::string_view name);
void rpc_api_line(ns_rpc_t *rpc, const std::string &line);
void rpc_registry_free(void);
// API lists of the next outgoing request: taken (and logged) when a request is sent, the
// answer's line written when it is processed; the data list goes to the next remote subscription.
void rpc_api_request_out(ns_rpc_request_t *req);
void rpc_api_answer_in(ns_rpc_response_t *resp);
char *rpc_take_next_data(void);  // heap text or none
// A call that sends no request drops all three: they were meant for it, not for the next one.
void rpc_api_next_drop(void);
// Subscriptions on a lost connection, "subscription" notifications in, the freeing pass.
void rpc_sub_lost(ns_rpc_t *rpc);
void rpc_sub_notify_in(ns_rpc_notify_t *n);
void rpc_sub_notify_out(ns_rpc_notify_t *n);  // API line of an outgoing "subscription"
void rpc_sub_collect(void);
void rpc_sub_free_remote(ns_rpc_t *rpc, bool all);  // all = not only the deleted ones
void rpc_sub_free_all(void);
