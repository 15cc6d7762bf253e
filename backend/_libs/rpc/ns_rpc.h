// ns_rpc: JSON-RPC 2.0 over the two message transports, binary frames on UNIX sockets and
// WebSocket text messages. One ns_rpc_t per transport connection in either role (accepted =
// server, opened by a connect call = client); every incoming message is parsed into one shared
// parse, requests, answers and notifications are routed, pending requests queue per connection
// and outgoing ones fail with NS_RPC_ERROR_DISCONNECTED or NS_RPC_ERROR_TIMEOUT from the tick.
//
// Ownership: records are created and freed by this module on the transport's events. An
// incoming request points into the shared parse while its events run; one still queued after
// that gets a private copy, and its pointer stays valid until it is answered (or the queue is
// cleared by ns_rpc_free or a role swap). Outgoing requests own private copies of their text.
// Answer and notification views are valid only during the call that receives them. Texts
// written by this module (ns_rpc_rid, the answer writers) live in shared buffers that the next
// such call overwrites. Everything runs on the event-loop thread.
#pragma once

#include <stdint.h>

#include "base/json.h"
#include "net/ns.h"

struct ns_rpc_t;
struct ns_rpc_request_t;
struct ns_rpc_response_t;
struct ns_rpc_notify_t;
struct ns_rpc_subscription_t;
struct ns_rpc_index_t;

// Result ignored. data depends on the event (see the NS_RPC_EV_ list).
typedef int (*ns_rpc_callback_t)(ns_rpc_t *rpc, int event, void *data, void *user_data);
typedef void (*ns_rpc_response_cb_t)(ns_rpc_request_t *req, ns_rpc_response_t *resp, void *user_data);
// Served methods: the handler answers at once or leaves the request queued for a later answer.
typedef void (*ns_rpc_api_handler_t)(ns_rpc_request_t *req);
typedef void (*ns_rpc_api_answer_hook_t)(ns_rpc_response_t *resp);
typedef void (*ns_rpc_subscription_handler_t)(ns_rpc_subscription_t *sub);
typedef void (*ns_rpc_subscription_cb_t)(ns_rpc_subscription_t *sub, void *user_data);

enum {
    NS_RPC_EV_TICK = 1,
    NS_RPC_EV_CONNECTED = 2,
    NS_RPC_EV_DISCONNECTED = 3,  // uint16_t *code; raised before pending requests fail
    NS_RPC_EV_ERROR = 4,         // uint16_t *code
    NS_RPC_EV_REQUEST_IN = 5,    // ns_rpc_request_t *, queued, before dispatch
    NS_RPC_EV_RESPONSE_IN = 6,   // ns_rpc_response_t *, before the request's callback
    NS_RPC_EV_NOTIFY_IN = 7,     // ns_rpc_notify_t *
    NS_RPC_EV_REQUEST_OUT = 8,   // ns_rpc_request_t *, before it is queued and sent
    NS_RPC_EV_RESPONSE_OUT = 9,  // ns_rpc_response_t *, before it is sent
    NS_RPC_EV_NOTIFY_OUT = 10,   // ns_rpc_notify_t *, before it is sent
    NS_RPC_EV_CREATED = 11,
    NS_RPC_EV_DELETED = 12,      // last event; the record is freed right after
    NS_RPC_EV_SUBSCRIBE = 13,    // ns_rpc_subscription_t *
    NS_RPC_EV_UNSUBSCRIBE = 14,  // ns_rpc_subscription_t *
};

enum {
    NS_RPC_ERROR_DISCONNECTED = 2450,
    NS_RPC_ERROR_TIMEOUT = 2451,
    NS_RPC_ERROR_SUBCRIPTION_EVENT = 2452,
    NS_RPC_ERROR_PARSER = 2453,
    NS_RPC_ERROR_REQUEST = 2454,
    NS_RPC_ERROR_METHOD = 2455,
    NS_RPC_ERROR_PARAMS = 2456,
    NS_RPC_ERROR_INTERNAL = 2457,
};

// JSON-RPC's own code, sent with id null for a request whose id cannot be written back.
enum { NS_RPC_INVALID_REQUEST = -32600 };

// Longest id text an incoming request may carry.
enum { NS_RPC_MAX_ID = 64 };
// Requests one batch may hold: as many as a connection's turn takes as separate messages, so a
// batch neither passes the turn nor makes answers faster than the hold mark can stop them.
enum { NS_RPC_MAX_BATCH = NS_PARSE_TURN };

// ns_rpc_t flags.
enum : uint8_t {
    NS_RPC_F_CONNECTED = 0x01,
    NS_RPC_F_SERVER = 0x02,
    NS_RPC_F_CLIENT = 0x04,
    NS_RPC_F_WS = 0x08,
    NS_RPC_F_BNRY = 0x10,
    NS_RPC_F_TCP = 0x20,
    NS_RPC_F_UNIX = 0x40,
    NS_RPC_F_CLOSE = 0x80,
};

// ns_rpc_request_t flags.
enum : uint8_t {
    NS_RPC_REQ_IN = 0x01,
    NS_RPC_REQ_OUT = 0x02,
    NS_RPC_REQ_PARSED = 0x04,
    NS_RPC_REQ_OWNS = 0x08,
    NS_RPC_REQ_SENT = 0x10,
    NS_RPC_REQ_DISPATCH = 0x20,  // an owner clears it on NS_RPC_EV_REQUEST_IN to answer itself
};

// Answer and notification view flags.
enum : uint8_t {
    NS_RPC_MSG_IN = 0x01,
    NS_RPC_MSG_OUT = 0x02,
    NS_RPC_MSG_PARSED = 0x04,
    NS_RPC_MSG_OWNS = 0x08,
    NS_RPC_MSG_ANSWER = 0x10,  // an answer this process sends to an incoming request
};

// Tag words on the transport records that carry an ns_rpc_t as user data.
enum { NS_RPC_TAG_HTTP = 1, NS_RPC_TAG_BNRY = 2 };

struct ns_rpc_t {
    void *transport;  // ns_bnry_conn_t (NS_RPC_F_BNRY) or ns_http_conn_t (NS_RPC_F_WS)
    ns_rpc_callback_t callback;
    void *user_data;
    uint32_t number;  // id of the network connection
    uint8_t flags;
    uint16_t connects;
    uint32_t rid;  // last id handed out by ns_rpc_rid
    // Newest first. While failures run, an entry with neither NS_RPC_REQ_IN nor NS_RPC_REQ_OUT may
    // stand in it: the place of the walk, to pass over.
    ns_rpc_request_t *queue;
    uint32_t queue_len;
    ns_rpc_index_t *index;  // the queue by id (incoming and outgoing apart) and by sequence number
    const char *path;       // UNIX: borrowed from the network connection
    const char *host;       // TCP: borrowed from the network connection
    uint16_t port;
    uint16_t served_subscriptions;  // live ones
    uint16_t ended_subscriptions;   // records of ended ones the next tick frees
    // Rows of plain values at this nesting level of incoming messages stay single tokens
    // (json_ctx_t.flat_level); 0 = off.
    int16_t flat_level;
    ns_rpc_subscription_t *remote_subscriptions;
};

struct ns_rpc_request_t {
    ns_rpc_t *rpc;
    char *text;  // received message (a whole batch) or the private copy
    uint32_t len;
    json_tok_t *json;
    char *id;
    char *method;
    json_tok_t *params;  // none when absent or null
    uint64_t time;       // ns_clock when queued
    uint64_t seq;        // incoming only: process-wide, first is 1
    ns_rpc_response_cb_t cb;
    void *user_data;
    uint8_t flags;
    json_tok_t *relayed;     // another connection's answer passed back as this one's
    char *api_request_list;  // outgoing: API log fields of the request and of its answer
    char *api_response_list;
    uint32_t held;  // deferred incoming: bytes of the private copy, counted on the connection
    ns_rpc_request_t *next;
    ns_rpc_request_t *prev;
};

struct ns_rpc_response_t {
    ns_rpc_t *rpc;
    ns_rpc_request_t *req;
    json_tok_t *json;
    const char *text;
    uint32_t len;
    const char *method;
    json_tok_t *error;
    json_tok_t *result;
    uint64_t time;
    uint8_t flags;
};

struct ns_rpc_notify_t {
    ns_rpc_t *rpc;
    json_tok_t *json;
    const char *text;
    uint32_t len;
    const char *method;
    json_tok_t *params;
    uint8_t flags;
};

// ns_rpc_subscription_t flags.
enum : uint8_t {
    NS_RPC_SUB_UNSUBSCRIBING = 0x01,
    NS_RPC_SUB_REMOTE = 0x02,
    NS_RPC_SUB_CLOSE = 0x04,
    NS_RPC_SUB_DELETED = 0x08,  // freed by the next tick
};

// A served subscription (process-wide list, one per connection number, event and id) or a
// remote one (its client connection's list). Texts are private copies owned by the record;
// handler_data belongs to the event's handlers, which free it before closing the subscription.
struct ns_rpc_subscription_t {
    ns_rpc_t *rpc;
    char *event;
    char *id;  // none when the subscriber gave none
    void *handler_data;
    json_tok_t *options;  // only while a subscribe or unsubscribe handler runs
    char *name;           // "<connection number>:<event>:<id>"
    json_tok_t *data;     // remote: the message being delivered to the callback
    json_tok_t *error;
    ns_rpc_subscription_cb_t cb;  // remote only
    void *user_data;
    uint8_t flags;
    char *api_data_list;  // remote: "data" fields for the API log, none = no line
    ns_rpc_subscription_t *prev;
    ns_rpc_subscription_t *next;
};

// Hooks (none by default) and parameters.
extern void (*ns_rpc_on_log)(const char *line);
extern void (*ns_rpc_on_log_api)(ns_rpc_t *rpc, const char *line);
extern void (*ns_rpc_on_log_app)(ns_rpc_t *rpc, const char *line);
extern uint8_t ns_rpc_param_log_api_connection_id;
extern uint8_t ns_rpc_param_log_app_connection_id;
extern void (*ns_rpc_on_api_request)(ns_rpc_request_t *req);
extern void (*ns_rpc_on_api_response)(ns_rpc_response_t *resp);
// Bytes a new served subscription of the event keeps for its peer, which its handlers count on
// the connection (ns_conn_t.kept): a "subscribe" that would take the daemon over its memory
// budget is refused. None by default: subscriptions keep nothing worth counting.
extern uint64_t (*ns_rpc_on_subscription_bytes)(const char *event);
extern ns_rpc_subscription_t *ns_rpc_subscriptions;  // served, newest first
extern uint64_t ns_rpc_stat_subscriptions_count;

void ns_rpc_init(void);
void ns_rpc_free(void);
// Gives back what one large message left behind: idle connection buffers and the shared
// parse and writers beyond their usual size. Returns the bytes given back. Call it between
// messages (from a poll hook), never from inside a handler.
uint64_t ns_rpc_shrink(void);

ns_conn_t *ns_rpc_bnry_unix_listen(const char *path, ns_rpc_callback_t cb, void *user_data);
ns_conn_t *ns_rpc_bnry_tcp_listen(uint16_t port, int tls, ns_rpc_callback_t cb, void *user_data);
ns_rpc_t *ns_rpc_bnry_unix_connect(const char *path, uint16_t timeout, ns_rpc_callback_t cb, void *user_data);
ns_rpc_t *ns_rpc_bnry_tcp_connect(const char *host, uint16_t port, int tls, int mark, uint16_t timeout,
                                  ns_rpc_callback_t cb, void *user_data);
// An HTTP listener already open on the port is taken over: WebSocket upgrades become JSON-RPC
// connections, every other HTTP event still reaches its callback. Returns the listener.
ns_conn_t *ns_rpc_ws_listen(uint16_t port, int tls, ns_rpc_callback_t cb, void *user_data);
// url: "ws://host:port/path". None when the URL cannot be split.
ns_rpc_t *ns_rpc_ws_connect(const char *url, int mark, uint16_t timeout, ns_rpc_callback_t cb, void *user_data);

void ns_rpc_close(ns_rpc_t *rpc);  // at the next tick
void ns_rpc_close_softly(ns_rpc_t *rpc);
void ns_rpc_disconnect(ns_rpc_t *rpc);
ns_conn_t *ns_rpc_get_nc(ns_rpc_t *rpc);
ns_rpc_t *ns_rpc_get_connection(uint32_t number);
// An incoming request still queued on connection `number`, by its sequence number: how an
// answer given after the handler returned finds its request again. None when the connection or
// the request is gone.
ns_rpc_request_t *ns_rpc_get_request(uint32_t number, uint64_t seq);
const char *ns_rpc_get_remote_ip(ns_rpc_t *rpc);
// Header or cookie of the upgrade request of a server-role WebSocket connection, none for any
// other. The cookie is a heap copy (caller frees).
const char *ns_rpc_get_header(ns_rpc_t *rpc, const char *name);
char *ns_rpc_get_cookie(ns_rpc_t *rpc, const char *name);
void ns_rpc_swap_client_to_server(ns_rpc_t *rpc, uint16_t timeout);
void ns_rpc_swap_server_to_client(ns_rpc_t *rpc);

// Requests. len 0 (or negative for ns_rpc_send_request) = the text's NUL-terminated length.
const char *ns_rpc_rid(ns_rpc_t *rpc);
// Both return 0 when the request is queued (its callback then runs exactly once), -1 when it is
// refused and the callback never runs: no connection or method, no "id"/"method" in the text,
// or a connection being deleted (a request made from the callbacks of its cleanup).
int ns_rpc_request(ns_rpc_t *rpc, const char *method, const char *params, uint64_t params_len, ns_rpc_response_cb_t cb,
                   void *user_data);
int ns_rpc_send_request(ns_rpc_t *rpc, const char *text, int64_t len, ns_rpc_response_cb_t cb, void *user_data);

// Answers. ns_rpc_send_response finds the pending request by the "id" near the start of the
// text; ns_rpc_send_answer is handed the request (it must still be queued), so an id that does
// not survive that scan (an escaped quote) is answered all the same.
void ns_rpc_send_response(ns_rpc_t *rpc, const char *text, uint64_t len);
void ns_rpc_send_answer(ns_rpc_request_t *req, const char *text, uint64_t len);
// {"jsonrpc":"2.0","id":<the request's id, escaped> and the member given, then sent.
void ns_rpc_response_raw_result(ns_rpc_request_t *req, const char *json, uint64_t len);
void ns_rpc_response_err(ns_rpc_request_t *req, int code);
// message none = the registered name; data none = left out, else verbatim when raw is set,
// otherwise as an escaped string.
void ns_rpc_response_error(ns_rpc_request_t *req, int code, const char *message, const char *data, int raw);

void ns_rpc_response_true(ns_rpc_request_t *req);
void ns_rpc_response_false(ns_rpc_request_t *req);
void ns_rpc_response_null(ns_rpc_request_t *req);
void ns_rpc_response_bool(ns_rpc_request_t *req, int flag);
void ns_rpc_response_int(ns_rpc_request_t *req, int64_t v);
void ns_rpc_response_dbl(ns_rpc_request_t *req, double v);
void ns_rpc_response_str(ns_rpc_request_t *req, const char *text, uint64_t len);
void ns_rpc_response_base64(ns_rpc_request_t *req, const void *bytes, uint64_t len);
void ns_rpc_response_raw_error(ns_rpc_request_t *req, const char *json, uint64_t len);
void ns_rpc_response_err_params(ns_rpc_request_t *req);
void ns_rpc_response_err_method(ns_rpc_request_t *req);
void ns_rpc_response(ns_rpc_request_t *req, int code);  // true for 0, else the error

// Registry, filled during init before any request arrives. Names are kept by reference and
// must live as long as the process; lists are comma-separated field names (none = empty).
// The first registration also registers "api"; the first event "subscribe" and "unsubscribe".
void ns_rpc_api_request(const char *name, ns_rpc_api_handler_t handler, ns_rpc_api_answer_hook_t hook,
                        const char *params, const char *results);
void ns_rpc_api_subscription(const char *event, ns_rpc_subscription_handler_t on_subscribe,
                             ns_rpc_subscription_handler_t on_unsubscribe, const char *data_fields);

// API log lines of the next outgoing request and its answer (comma lists of field names, "$"
// for the text, "#" for its size); the next-subscription form also gives the data fields of
// the next ns_rpc_subscribe's incoming messages. Lines go to ns_rpc_on_log_api only.
void ns_rpc_api_log_next_request(const char *request_list, const char *answer_list);
void ns_rpc_api_log_next_subscription(const char *request_list, const char *answer_list, const char *data_list);
// The lines themselves, for a list given (none = no line).
void ns_rpc_api_log_outgoing_request(ns_rpc_request_t *req, const char *list);
void ns_rpc_api_log_incoming_response(ns_rpc_response_t *resp, const char *list);
void ns_rpc_api_log_incoming_subscription(ns_rpc_notify_t *n, const char *event, const char *list);
// Outgoing texts are parsed only when a log line or a subscription answer reads them: a private
// copy, once (flag 0x04; a later call, or one on an incoming record, returns the parse it has).
// The request keeps "params" (none when absent or null), the answer view "result" and "error"
// (none when null), the notification view "params". A request frees its parse with itself; a
// view's parse (flag 0x08) is freed by whoever made the view. None when the text does not parse.
json_tok_t *ns_rpc_parse_outgoing_request(ns_rpc_request_t *req);
json_tok_t *ns_rpc_parse_outgoing_response(ns_rpc_response_t *resp);
json_tok_t *ns_rpc_parse_outgoing_notify(ns_rpc_notify_t *n);

// Served subscriptions: sub none = every one (of the event when given); deleted ones are skipped.
// A sub given is served alone (the event is not looked at); it must not have been freed yet.
void ns_rpc_subscription_data(ns_rpc_subscription_t *sub, const char *event, const char *data, int len);
// Marks the selection deleted; code 0 sends nothing, else a close message with the error
// (message none = the registered name). No handler runs.
void ns_rpc_subscription_close(ns_rpc_subscription_t *sub, const char *event, int code, const char *message);
int ns_rpc_subscription_count(const char *event);
ns_rpc_subscription_t *ns_rpc_get_subscription(const char *name);
// New array (caller frees) of the matching served subscriptions; 0 and none match any.
ns_rpc_subscription_t **ns_rpc_get_subscriptions(uint32_t number, const char *event, const char *id, int *count);

// Remote subscriptions. The callback gets data, or close with an error; after a close or an
// error the record is gone at the next tick. options is a JSON text inserted verbatim.
void ns_rpc_subscribe(ns_rpc_t *rpc, const char *event, const char *id, const char *options, int options_len,
                      ns_rpc_subscription_cb_t cb, void *user_data);
void ns_rpc_unsubscribe(ns_rpc_t *rpc, const char *event, const char *id, const char *options, int options_len,
                        ns_rpc_subscription_cb_t cb, void *user_data);

// Relays (no caller yet). The incoming request must stay queued (left unanswered by its
// handler); its answer is the other connection's answer, error or result, written compact.
void ns_rpc_request_back(ns_rpc_t *rpc, const char *method, const char *params, uint64_t params_len,
                         ns_rpc_request_t *in);
void ns_rpc_request_proxy(ns_rpc_t *rpc, const char *method, ns_rpc_request_t *in);  // in's params
void ns_rpc_response_back(ns_rpc_request_t *req, ns_rpc_response_t *resp);
void ns_rpc_response_back_result(ns_rpc_request_t *req, ns_rpc_response_t *resp);
void ns_rpc_response_back_error(ns_rpc_request_t *req, ns_rpc_response_t *resp);
// A served subscription fed by a remote one on rpc (its name is the remote id); the remote
// error closes the served one.
void ns_rpc_subscribe_proxy(ns_rpc_t *rpc, const char *event, const char *options, int options_len,
                            ns_rpc_subscription_t *served);
void ns_rpc_unsubscribe_proxy(ns_rpc_t *rpc, const char *event, const char *options, int options_len,
                              ns_rpc_subscription_t *served);
void ns_rpc_notify_raw(ns_rpc_t *rpc, const char *method, const char *params, uint64_t params_len);

void ns_rpc_send_notify(ns_rpc_t *rpc, const char *text, uint64_t len);

// Log lines, each at most 255 characters: RPC, API and APP channels.
void ns_rpc_log(ns_rpc_t *rpc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ns_rpc_log_api(ns_rpc_t *rpc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ns_rpc_log_app(ns_rpc_t *rpc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
