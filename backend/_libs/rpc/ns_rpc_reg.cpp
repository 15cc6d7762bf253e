// Served methods: the registry, dispatch of incoming requests, the "api" answer, the answer
// writers and the API log lines of served requests and answers.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/err.h"
#include "rpc/ns_rpc_internal.h"

// Called by rpc_dispatch after the API log line and before the method's handler. The handler runs
// only if the request can still be found by its sequence number afterwards, so this hook may
// answer or free the request.
void (*ns_rpc_on_api_request)(ns_rpc_request_t *req) = nullptr;
// Called by rpc_answer_sent after the outgoing answer has been parsed, and before the method's own
// answer hook.
void (*ns_rpc_on_api_response)(ns_rpc_response_t *resp) = nullptr;

namespace {

// One served method. name is the caller's pointer, not a copy: rpc_method_index keys a string_view
// on it, so that text must outlive the registration. upper is used in the API log heads. params
// both lists the method in the "api" answer and drives the request's log fields. results is the
// field list for the answer's log line.
struct rpc_method_t {
    const char *name;
    std::string upper;
    ns_rpc_api_handler_t handler;
    ns_rpc_api_answer_hook_t hook;
    std::vector<std::string> params;
    std::string results;
};

// API log fields for the next outgoing request (and the next remote subscription's data).
char *rpc_next_request, *rpc_next_answer, *rpc_next_data;

// Frees the slot's old list and stores a private copy of the new one, so the caller's string need
// not live on. A null list just clears the slot.
void rpc_set(char *&slot, const char *list) {
    free(slot);
    slot = list ? strdup(list) : nullptr;
}

// Entries are only appended, or cleared all at once by rpc_registry_free, so the indices in the
// maps stay valid. Pointers into the vector are invalidated by a later push_back that reallocates.
std::vector<rpc_method_t> rpc_methods;
std::vector<rpc_event_t> rpc_events;
// Name to first registration: a second record of a name is never reached.
std::unordered_map<std::string_view, size_t> rpc_method_index, rpc_event_index;

// "event,id,options" gives three strings. Empty pieces are kept: "a,,b" gives three, and a
// trailing comma gives an empty last one. A null or empty list gives none.
std::vector<std::string> rpc_split(const char *list) {
    std::vector<std::string> out;
    if (!list || !*list) return out;
    std::string_view v(list);
    for (size_t at = 0;;) {
        size_t comma = v.find(',', at);
        out.emplace_back(v.substr(at, comma == v.npos ? v.npos : comma - at));
        if (comma == v.npos) return out;
        at = comma + 1;
    }
}

// emplace leaves an existing key alone, so a name registered twice always resolves to its first
// record.
const rpc_method_t *rpc_method_find(const char *name) {
    if (!name) return nullptr;
    auto it = rpc_method_index.find(name);
    return it == rpc_method_index.end() ? nullptr : &rpc_methods[it->second];
}

// Builds {"request_methods":{name:[params...],...}} in registration order, with "api" first and an
// empty array, and sends it as the raw result. The "subscription_events" array is added only when
// an event is registered.
void rpc_api_answer(ns_rpc_request_t *req) {
    jstr_t js;
    jstr_init(&js, 200);
    jstr_cat(&js, "{\"request_methods\":{", -1);
    for (const rpc_method_t &m : rpc_methods) {
        jstr_ukey(&js, m.name, -1);
        jstr_opn_arr(&js);
        for (const std::string &p : m.params) jstr_ustr(&js, p.c_str(), (int64_t)p.size());
        jstr_cls_arr(&js);
    }
    // Closes "request_methods". The events member, if any, follows inside the outer object.
    jstr_cls_obj(&js);
    if (!rpc_events.empty()) {
        jstr_akey(&js, "subscription_events", -1);
        jstr_opn_arr(&js);
        for (const rpc_event_t &e : rpc_events) jstr_ustr(&js, e.name, -1);
        jstr_cls_arr(&js);
    }
    jstr_cls_obj(&js);
    ns_rpc_response_raw_result(req, js.buf, js.len);
    jstr_free(&js);
}

// A null results list is stored as empty, so no result field is logged for that method.
void rpc_add_method(const char *name, ns_rpc_api_handler_t handler, ns_rpc_api_answer_hook_t hook, const char *params,
                    const char *results) {
    rpc_methods.push_back({name, rpc_upper(name), handler, hook, rpc_split(params), results ? results : ""});
    rpc_method_index.emplace(name, rpc_methods.size() - 1);
}

// Answer with one member written by `value` after the request's id.
template <class F>
void rpc_answer(ns_rpc_request_t *req, const char *key, F value) {
    // A null request is answered with nothing.
    if (!req) return;
    rpc_writer_t w;
    jstr_cat(w.js, "{\"jsonrpc\":\"2.0\",\"id\":", -1);
    jstr_ustr(w.js, req->id, -1);
    jstr_akey(w.js, key, -1);
    value(w.js);
    jstr_cat(w.js, "}", 1);
    // The whole answer is {"jsonrpc":"2.0","id":<id>,<key>:<value>}, closed by the brace written
    // just above.
    ns_rpc_send_answer(req, w.js->buf, w.js->len);
}

// "RQST | -> NAME:id" and similar heads of the API lines.
std::string rpc_api_head(const char *kind, const std::string &upper, const char *id) {
    char b[96];
    std::string line(kind);
    line += upper;
    line += ':';
    line += rpc_clean(b, id);
    return line;
}

void rpc_api_error(std::string &line, const json_tok_t *error) {
    line += ", ERROR: ";
    line += errs((int)json_param_int(error, "code"), json_param_str(error, "message"));
}

}  // namespace

// Cut to 127 characters before upper-casing. For example, "subscribe" becomes "SUBSCRIBE" for the
// log heads.
std::string rpc_upper(std::string_view name) {
    std::string u(name.substr(0, 127));
    for (char &c : u) c = (char)toupper((unsigned char)c);
    return u;
}

void ns_rpc_api_request(const char *name, ns_rpc_api_handler_t handler, ns_rpc_api_answer_hook_t hook,
                        const char *params, const char *results) {
    if (!name) return;
    // The first registration adds "api" ahead of it, so "api" is always record 0 whenever any
    // method exists.
    if (rpc_methods.empty()) rpc_add_method("api", rpc_api_answer, nullptr, nullptr, "result");
    rpc_add_method(name, handler, hook, params, results);
}

void ns_rpc_api_subscription(const char *event, ns_rpc_subscription_handler_t on_subscribe,
                             ns_rpc_subscription_handler_t on_unsubscribe, const char *data_fields) {
    if (!event) return;
    if (rpc_events.empty()) {
        // The first event registers subscribe and unsubscribe, which in turn add "api" if no
        // method existed yet. Their "$events" result field is logged as raw text.
        ns_rpc_api_request("subscribe", rpc_subscribe, nullptr, "event,id,options", "$events");
        ns_rpc_api_request("unsubscribe", rpc_unsubscribe, nullptr, "event,id,options", "$events");
    }
    // Like method names, the event pointer is kept, not copied. A null data_fields list is stored
    // as empty.
    rpc_events.push_back({event, rpc_upper(event), on_subscribe, on_unsubscribe, data_fields ? data_fields : ""});
    rpc_event_index.emplace(event, rpc_events.size() - 1);
}

const rpc_event_t *rpc_event_find(const char *name) {
    if (!name) return nullptr;
    auto it = rpc_event_index.find(name);
    return it == rpc_event_index.end() ? nullptr : &rpc_events[it->second];
}

size_t rpc_event_count(void) { return rpc_events.size(); }
// No bounds check: i must be below rpc_event_count().
const rpc_event_t &rpc_event_at(size_t i) { return rpc_events[i]; }

// Both lists apply to the next outgoing request only: rpc_api_request_out moves them onto it. Null
// clears a slot.
void ns_rpc_api_log_next_request(const char *request_list, const char *answer_list) {
    rpc_set(rpc_next_request, request_list);
    rpc_set(rpc_next_answer, answer_list);
}

void ns_rpc_api_log_next_subscription(const char *request_list, const char *answer_list, const char *data_list) {
    ns_rpc_api_log_next_request(request_list, answer_list);
    rpc_set(rpc_next_data, data_list);
}

// Hands the string to the caller and empties the slot, so a later subscription does not reuse it.
char *rpc_take_next_data(void) {
    char *list = rpc_next_data;
    rpc_next_data = nullptr;
    return list;
}

void rpc_api_next_drop(void) {
    for (char **slot : {&rpc_next_request, &rpc_next_answer, &rpc_next_data}) rpc_set(*slot, nullptr);
}

// Ownership of both copies passes to the request. The slots are emptied so that each list logs
// exactly one request.
void rpc_api_request_out(ns_rpc_request_t *req) {
    req->api_request_list = rpc_next_request;
    req->api_response_list = rpc_next_answer;
    rpc_next_request = rpc_next_answer = nullptr;
}

void rpc_api_answer_in(ns_rpc_response_t *resp) {
    ns_rpc_api_log_incoming_response(resp, resp->req->api_response_list);
}

// Nothing is logged without an API logger or a field list. The request is parsed first, so its
// method, id and params can be read.
void ns_rpc_api_log_outgoing_request(ns_rpc_request_t *req, const char *list) {
    if (!ns_rpc_on_log_api || !req || !list) return;
    ns_rpc_parse_outgoing_request(req);
    std::string line = rpc_api_head("RQST | <- ", rpc_upper(req->method), req->id);
    rpc_api_fields(line, list, req->params, "params");
    rpc_api_line(req->rpc, line);
}

void ns_rpc_api_log_incoming_response(ns_rpc_response_t *resp, const char *list) {
    if (!ns_rpc_on_log_api || !resp || !list) return;
    std::string line = rpc_api_head("RESP | -> ", rpc_upper(resp->req->method), resp->req->id);
    if (resp->error) rpc_api_error(line, resp->error);
    else
        rpc_api_fields(line, list, resp->result, "result");
    rpc_api_line(resp->rpc, line);
}

// Also drops any lists still waiting for a next request. The maps are cleared together with the
// vectors because their keys and indices refer to those records.
void rpc_registry_free(void) {
    rpc_api_next_drop();
    rpc_methods.clear();
    rpc_methods.shrink_to_fit();
    rpc_events.clear();
    rpc_events.shrink_to_fit();
    rpc_method_index.clear();
    rpc_event_index.clear();
}

// Returns false only when nothing is registered or the connection is no server; the caller then
// answers "method not found" itself. An unknown name is answered here and counts as handled.
bool rpc_dispatch(ns_rpc_request_t *req) {
    if (rpc_methods.empty() || !(req->rpc->flags & NS_RPC_F_SERVER)) return false;
    const rpc_method_t *m = rpc_method_find(req->method);
    if (!m) {
        ns_rpc_response_error(req, NS_RPC_ERROR_METHOD, nullptr, req->method, 0);
        return true;
    }
    // The connection, sequence number and handler are copied first, because the hook below may
    // free the request and, with it, m's lookup context.
    ns_rpc_t *rpc = req->rpc;
    uint64_t seq = req->seq;
    ns_rpc_api_handler_t handler = m->handler;
    if (ns_rpc_on_log_api) {
        std::string line = rpc_api_head("RQST | -> ", m->upper, req->id);
        // One log field per declared parameter name.
        for (const std::string &p : m->params) rpc_api_fields(line, p, req->params, "params");
        rpc_api_line(rpc, line);
    }
    if (ns_rpc_on_api_request) ns_rpc_on_api_request(req);
    if (handler && (req = rpc_find_seq(rpc, seq))) handler(req);
    return true;
}

// Looked up by the method the answer belongs to: answers to unregistered methods are not logged
// and trigger no hooks.
void rpc_answer_sent(ns_rpc_response_t *resp) {
    const rpc_method_t *m = rpc_method_find(resp->method);
    // Nothing reads the parse without one of these, so it is skipped.
    if (!m || (!ns_rpc_on_log_api && !ns_rpc_on_api_response && !m->hook)) return;
    ns_rpc_parse_outgoing_response(resp);
    if (ns_rpc_on_log_api) {
        std::string line = rpc_api_head("RESP | <- ", m->upper, resp->req->id);
        if (resp->error) rpc_api_error(line, resp->error);
        else
            rpc_api_fields(line, m->results, resp->result, "result");
        rpc_api_line(resp->rpc, line);
    }
    if (ns_rpc_on_api_response) ns_rpc_on_api_response(resp);
    if (m->hook) m->hook(resp);
}

void rpc_api_line(ns_rpc_t *rpc, const std::string &line) { ns_rpc_log_api(rpc, "%s", line.c_str()); }

// Appends ", name: value" for each name in the comma list. A name missing from tok, but equal to
// base, stands for tok itself. For example, list "result" with a plain result true gives ",
// result: true". Names that are found nowhere are skipped.
void rpc_api_fields(std::string &line, std::string_view list, const json_tok_t *tok, const char *base) {
    for (size_t at = 0; at < list.size();) {
        // find returns npos for the last name; min turns that into the list's end.
        size_t comma = std::min(list.find(',', at), list.size());
        std::string name(list.substr(at, comma - at));
        at = comma + 1;
        // "$name" logs the raw text, and "#name" logs only its length followed by B.
        char mod = !name.empty() && (name[0] == '$' || name[0] == '#') ? name[0] : 0;
        if (mod) name.erase(0, 1);
        const json_tok_t *v = tok ? json_tok(tok, name.c_str()) : nullptr;
        if (!v && tok && name == base) v = tok;
        if (!v) continue;
        line += ", ";
        line += name;
        line += ": ";
        // A JSON null has no text of its own: the line shows it as written.
        const char *text = json_toktostr(v);
        if (mod == '$') {
            line += text ? text : "null";
        } else if (mod == '#') {
            line += std::to_string(json_tol(v)) + "B";
        } else if (v->type == JSON_ARRAY) {
            // An array shows only its element count: [1,2,3] is logged as "[3]".
            line += "[" + std::to_string(v->size) + "]";
        } else if (v->type == JSON_OBJECT && name == "error") {
            line += errs((int)json_param_int(v, "code"), json_param_str(v, "message"));
        } else if (v->type == JSON_OBJECT) {
            line += "{" + std::to_string(json_tol(v)) + "B}";
        } else {
            line += text ? text : "null";
        }
    }
}

void ns_rpc_response_true(ns_rpc_request_t *req) { ns_rpc_response_raw_result(req, "true", 4); }
void ns_rpc_response_false(ns_rpc_request_t *req) { ns_rpc_response_raw_result(req, "false", 5); }
void ns_rpc_response_null(ns_rpc_request_t *req) { ns_rpc_response_raw_result(req, "null", 4); }
void ns_rpc_response_bool(ns_rpc_request_t *req, int flag) {
    flag ? ns_rpc_response_true(req) : ns_rpc_response_false(req);
}
void ns_rpc_response_int(ns_rpc_request_t *req, int64_t v) {
    rpc_answer(req, "result", [v](jstr_t *js) { jstr_int(js, v); });
}
void ns_rpc_response_dbl(ns_rpc_request_t *req, double v) {
    rpc_answer(req, "result", [v](jstr_t *js) { jstr_dbl(js, v); });
}
void ns_rpc_response_str(ns_rpc_request_t *req, const char *text, uint64_t len) {
    // A null text is sent as an empty string. Otherwise len bytes are written.
    rpc_answer(req, "result", [&](jstr_t *js) { jstr_ustr(js, text ? text : "", text ? (int64_t)len : -1); });
}
void ns_rpc_response_base64(ns_rpc_request_t *req, const void *bytes, uint64_t len) {
    rpc_answer(req, "result", [&](jstr_t *js) { jstr_base64(js, bytes, (int64_t)len); });
}
void ns_rpc_response_raw_error(ns_rpc_request_t *req, const char *json, uint64_t len) {
    rpc_answer(req, "error", [&](jstr_t *js) {
        // A len of 0 means the text runs to its NUL. A null or empty text sends "error":null.
        if (json && (len || *json)) jstr_cat(js, json, len ? (int64_t)len : -1);
        else
            jstr_cat(js, "null", 4);
    });
}
void ns_rpc_response_err_params(ns_rpc_request_t *req) { ns_rpc_response_err(req, NS_RPC_ERROR_PARAMS); }
void ns_rpc_response_err_method(ns_rpc_request_t *req) { ns_rpc_response_err(req, NS_RPC_ERROR_METHOD); }
// Code 0 answers true, and any other code answers that error.
void ns_rpc_response(ns_rpc_request_t *req, int code) {
    code ? ns_rpc_response_err(req, code) : ns_rpc_response_true(req);
}
