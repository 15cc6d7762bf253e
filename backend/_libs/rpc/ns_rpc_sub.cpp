// Subscriptions: "subscribe" and "unsubscribe" for the registered events, the process-wide list
// of served subscriptions with their data and close messages, and the remote subscriptions of
// client connections with the routing of incoming "subscription" notifications.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "rpc/ns_rpc_internal.h"

ns_rpc_subscription_t *ns_rpc_subscriptions = nullptr;
uint64_t ns_rpc_stat_subscriptions_count = 0;
uint64_t (*ns_rpc_on_subscription_bytes)(const char *event) = nullptr;

namespace {

// No id equals no id and differs from every id text.
bool same_id(const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); }
bool same_text(const char *a, const char *b) { return a && b && !strcmp(a, b); }
char *copy(const char *s) { return s ? strdup(s) : nullptr; }

std::string sub_name(uint32_t number, const char *event, const char *id) {
    int n = snprintf(nullptr, 0, "%u:%s:%s", number, event, id ? id : "(null)");
    std::string name((size_t)n, '\0');
    snprintf(name.data(), (size_t)n + 1, "%u:%s:%s", number, event, id ? id : "(null)");
    return name;
}

ns_rpc_subscription_t *sub_new(ns_rpc_t *rpc, const char *event, const char *id, uint8_t flags) {
    ns_rpc_subscription_t *s = (ns_rpc_subscription_t *)calloc(1, sizeof *s);
    s->rpc = rpc;
    s->event = copy(event);
    s->id = copy(id);
    s->flags = flags;
    s->name = strdup(sub_name(rpc->number, event, id).c_str());
    return s;
}

void sub_free(ns_rpc_subscription_t *s) {
    free(s->event);
    free(s->id);
    free(s->name);
    free(s->api_data_list);
    free(s);
}

void sub_link(ns_rpc_subscription_t **head, ns_rpc_subscription_t *s) {
    s->next = *head;
    if (*head) (*head)->prev = s;
    *head = s;
}

void sub_unlink(ns_rpc_subscription_t **head, ns_rpc_subscription_t *s) {
    if (s->prev) s->prev->next = s->next;
    else
        *head = s->next;
    if (s->next) s->next->prev = s->prev;
}

bool live(const ns_rpc_subscription_t *s) { return !(s->flags & NS_RPC_SUB_DELETED); }

// Live served subscriptions by name and order of creation, for the lookups of every
// "subscribe", "unsubscribe" and connection loss and of ns_rpc_get_subscription. A name
// repeats only for the id "(null)" beside no id.
std::map<std::pair<std::string_view, uint64_t>, ns_rpc_subscription_t *> sub_names;
uint64_t sub_order;

void served_link(ns_rpc_subscription_t *s) {
    sub_link(&ns_rpc_subscriptions, s);
    sub_names.emplace(std::pair(std::string_view(s->name), ++sub_order), s);
}

// Marked deleted, a served subscription leaves the index and frees its place on the connection
// at once; the list keeps it until the freeing pass.
void served_delete(ns_rpc_subscription_t *s) {
    s->flags |= NS_RPC_SUB_DELETED;
    s->rpc->served_subscriptions--;
    s->rpc->ended_subscriptions++;
    for (auto it = sub_names.lower_bound({s->name, 0}); it != sub_names.end() && it->first.first == s->name; ++it)
        if (it->second == s) {
            sub_names.erase(it);
            return;
        }
}

ns_rpc_subscription_t *served_find(uint32_t number, const char *event, const char *id) {
    std::string name = sub_name(number, event, id);
    for (auto it = sub_names.lower_bound({name, 0}); it != sub_names.end() && it->first.first == name; ++it)
        if (it->second->rpc->number == number && same_text(it->second->event, event) && same_id(it->second->id, id))
            return it->second;
    return nullptr;
}

// The live served subscriptions of a connection, of one event when given, newest first as in
// the list. A copy: the handlers that run for them may close others.
std::vector<ns_rpc_subscription_t *> served_of(uint32_t number, const char *event) {
    std::string prefix = std::to_string(number) + ":" + (event ? std::string(event) + ":" : "");
    std::vector<std::pair<uint64_t, ns_rpc_subscription_t *>> found;
    for (auto it = sub_names.lower_bound({prefix, 0}); it != sub_names.end() && it->first.first.starts_with(prefix);
         ++it)
        if (!event || same_text(it->second->event, event)) found.emplace_back(it->first.second, it->second);
    std::sort(found.begin(), found.end(), [](const auto &x, const auto &y) { return x.first > y.first; });
    std::vector<ns_rpc_subscription_t *> subs;
    subs.reserve(found.size());
    for (const auto &f : found) subs.push_back(f.second);
    return subs;
}

ns_rpc_subscription_t *sub_find(ns_rpc_subscription_t *head, uint32_t number, const char *event, const char *id) {
    for (ns_rpc_subscription_t *s = head; s; s = s->next)
        if (live(s) && s->rpc->number == number && same_text(s->event, event) && same_id(s->id, id)) return s;
    return nullptr;
}

// Served subscriptions of the event (every one for none) that a data or close call selects.
bool selected(const ns_rpc_subscription_t *s, const char *event) {
    return live(s) && (!event || same_text(s->event, event));
}

// "SUBS | <- EVENT[, id: ID]" then the close or the data fields, over a notification's params.
void sub_api_line(ns_rpc_t *rpc, const char *dir, const std::string &upper, const json_tok_t *params,
                  std::string_view fields) {
    char b[96];
    std::string line = std::string("SUBS | ") + dir + " " + upper;
    if (const char *id = json_param_str(params, "id")) line += std::string(", id: ") + rpc_clean(b, id);
    if (json_param_bool(params, "close")) {
        line += ", CLOSE";
        if (const char *m = json_param_str(json_param_tok(params, "error"), "message")) line += std::string(": ") + m;
    } else {
        rpc_api_fields(line, fields, json_param_tok(params, "data"), "data");
    }
    rpc_api_line(rpc, line);
}

// Nothing on the connection looks at an outgoing notification's text: a binary frame may then
// take the data from the caller's buffer as it is.
bool data_direct(const ns_rpc_t *rpc) {
    return (rpc->flags & NS_RPC_F_BNRY) && !rpc->callback && !ns_rpc_on_log_api && !ns_rpc_on_log;
}

// The "subscription" notification: data (verbatim) when code is 0, else close with the error.
void sub_send(ns_rpc_subscription_t *s, const char *data, int len, int code, const char *message) {
    rpc_writer_t w;
    jstr_cat(w.js, "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":", -1);
    jstr_ustr(w.js, s->event, -1);
    if (s->id) jstr_akey_ustr(w.js, "id", 2, s->id, -1);
    if (!code && data && len > 0 && data_direct(s->rpc)) {
        // The same bytes as below, without copying a large update into the message first.
        jstr_akey(w.js, "data", 4);
        const ns_piece_t pieces[] = {{w.js->buf, (uint32_t)w.js->len}, {data, (uint32_t)len}, {"}}", 2}};
        rpc_transport_sendv(s->rpc, pieces, 3);
        return;
    }
    if (code) {
        jstr_cat(w.js, ",\"close\":true,\"error\":{\"code\":", -1);
        jstr_cat_int(w.js, code);
        jstr_akey_ustr(w.js, "message", 7, message ? message : errstr(code), -1);
        jstr_cat(w.js, "}", 1);
    } else if (data) {
        jstr_akey_raw(w.js, "data", 4, data, len);
    }
    jstr_cat(w.js, "}}", 2);
    ns_rpc_send_notify(s->rpc, w.js->buf, w.js->len);
}

// What a "subscribe" or "unsubscribe" request asks for, copied: the answer frees the request.
struct sub_request_t {
    std::vector<std::optional<std::string>> entries;  // none = every event
    std::optional<std::string> id;
    json_tok_t *options = nullptr;
    // Each matching event once: an event named again in the same request is listed again in
    // the answer but not handled again, so a long array cannot multiply the handlers' work.
    std::vector<const rpc_event_t *> matched;
    jstr_t answer;  // the result: every matching (event, entry) pair
    sub_request_t() { jstr_init(&answer, 64); }
    ~sub_request_t() {
        json_free(options);
        jstr_free(&answer);
    }
    const char *id_text() const { return id ? id->c_str() : nullptr; }
};

// Reads the request; false (answered 2456 or 2452) when its params are no object or it matched
// no event.
bool sub_request_read(ns_rpc_request_t *req, sub_request_t &r) {
    json_tok_t *p = req->params;
    // Absent params ask for every event; params of another kind have no "event" to read and
    // would ask for every event too.
    if (p && p->type != JSON_OBJECT) {
        ns_rpc_response_error(req, NS_RPC_ERROR_PARAMS, nullptr, "params must be an object", 0);
        return false;
    }
    json_tok_t *ev = json_param_tok(p, "event");
    if (ev && ev->type == JSON_ARRAY) {
        json_tok_t *t = ev + 1;
        for (int i = 0; i < ev->size; i++, t += json_span(t))
            if (!json_is_null(t)) r.entries.emplace_back(json_toktostr(t));
    } else if (ev && !json_is_null(ev)) {
        r.entries.emplace_back(json_toktostr(ev));
    } else {
        r.entries.emplace_back();
    }
    if (json_tok_t *id = json_param_tok(p, "id"); id && !json_is_null(id)) r.id = json_toktostr(id);
    // Only absent options are none: "options":null is given, and an unsubscribe with it leaves
    // the subscription to its handler.
    if (json_tok_t *o = json_param_tok(p, "options")) r.options = json_copy(o);
    jstr_cat(&r.answer, "{\"events\":[", -1);
    for (size_t i = 0; i < rpc_event_count(); i++) {
        const rpc_event_t &e = rpc_event_at(i);
        for (const auto &entry : r.entries)
            if (!entry || *entry == e.name) {
                if (r.matched.empty() || r.matched.back() != &e) r.matched.push_back(&e);
                jstr_ustr(&r.answer, e.name, -1);
            }
    }
    jstr_cat(&r.answer, "]}", 2);
    if (r.matched.empty()) ns_rpc_response_err(req, NS_RPC_ERROR_SUBCRIPTION_EVENT);
    return !r.matched.empty();
}

void sub_request_answer(ns_rpc_request_t *req, const sub_request_t &r) {
    ns_rpc_response_raw_result(req, r.answer.buf, r.answer.len);
}

// Every served subscription is a record and a handler's state on one connection, and a
// subscribe without variables sends a whole table: a connection holds this many at most. The
// records of ended ones wait for the tick; a connection that ends and makes subscriptions
// without pause holds as many of those at most until then.
constexpr uint32_t SUBSCRIPTIONS_MAX = 1000;

// Why the request may not create the subscriptions it would on its connection, written to why;
// false when it may.
bool sub_request_refused(const ns_rpc_t *rpc, const sub_request_t &r, char *why, size_t size) {
    uint32_t count = 0;
    uint64_t bytes = 0;
    for (const rpc_event_t *e : r.matched) {
        if (served_find(rpc->number, e->name, r.id_text())) continue;
        count++;
        if (ns_rpc_on_subscription_bytes) bytes += ns_rpc_on_subscription_bytes(e->name);
    }
    if (rpc->served_subscriptions + count > SUBSCRIPTIONS_MAX)
        snprintf(why, size, "more than %u subscriptions on one connection", SUBSCRIPTIONS_MAX);
    else if (rpc->ended_subscriptions + rpc->served_subscriptions + count > 2 * SUBSCRIPTIONS_MAX)
        snprintf(why, size, "more than %u subscriptions ended on one connection within one tick", SUBSCRIPTIONS_MAX);
    else if (bytes && ns_param_max_memory && ns_mem_held + bytes > ns_budget_calm())
        snprintf(why, size,
                 "subscriptions of %ju bytes would take the daemon over three quarters of its %ju byte memory budget",
                 (uintmax_t)bytes, (uintmax_t)ns_param_max_memory);
    else
        return false;
    return true;
}

}  // namespace

void rpc_unsubscribe_step(ns_rpc_subscription_t *s) {
    if (s->flags & NS_RPC_SUB_UNSUBSCRIBING) return;
    RPC_LOG(s->rpc, "unsubscribe from %s", s->name);
    s->flags |= NS_RPC_SUB_UNSUBSCRIBING;
    rpc_event(s->rpc, NS_RPC_EV_UNSUBSCRIBE, s);
    if (const rpc_event_t *e = rpc_event_find(s->event); e && e->on_unsubscribe) e->on_unsubscribe(s);
    s->flags &= (uint8_t)~NS_RPC_SUB_UNSUBSCRIBING;
}

void rpc_subscribe(ns_rpc_request_t *req) {
    sub_request_t r;
    ns_rpc_t *rpc = req->rpc;
    if (!sub_request_read(req, r)) return;
    if (char why[128]; sub_request_refused(rpc, r, why, sizeof why)) {
        ns_rpc_response_error(req, NS_RPC_ERROR_PARAMS, nullptr, why, 0);
        return;
    }
    // The answer goes first, so whatever a handler sends at once follows it on the wire.
    sub_request_answer(req, r);
    if (!(rpc->flags & NS_RPC_F_CONNECTED)) return;
    for (const rpc_event_t *e : r.matched) {
        ns_rpc_subscription_t *s = served_find(rpc->number, e->name, r.id_text());
        if (!s) {
            s = sub_new(rpc, e->name, r.id_text(), 0);
            RPC_LOG(rpc, "create subscription %s", s->name);
            served_link(s);
            rpc->served_subscriptions++;
            ns_rpc_stat_subscriptions_count++;
        }
        s->options = r.options;
        RPC_LOG(rpc, "subscribe for %s", s->name);
        rpc_event(rpc, NS_RPC_EV_SUBSCRIBE, s);
        if (e->on_subscribe) e->on_subscribe(s);
        s->options = nullptr;
    }
}

void rpc_unsubscribe(ns_rpc_request_t *req) {
    sub_request_t r;
    ns_rpc_t *rpc = req->rpc;
    if (!sub_request_read(req, r)) return;
    sub_request_answer(req, r);
    for (const rpc_event_t *e : r.matched) {
        for (ns_rpc_subscription_t *s : served_of(rpc->number, e->name)) {
            if (!live(s) || (r.id && !same_id(s->id, r.id_text()))) continue;
            s->options = r.options;
            rpc_unsubscribe_step(s);
            if (!s->options) ns_rpc_subscription_close(s, nullptr, 0, nullptr);
            s->options = nullptr;
        }
    }
}

namespace {

void sub_data(ns_rpc_subscription_t *s, const char *data, int len) {
    RPC_LOG(s->rpc, "subscription message data for %s, len: %u", s->name, (unsigned)len);
    sub_send(s, data, len, 0, nullptr);
}

void sub_close(ns_rpc_subscription_t *s, int code, const char *message) {
    served_delete(s);
    if (!code || !(s->rpc->flags & NS_RPC_F_CONNECTED)) return;
    RPC_LOG(s->rpc, "subscription message close for %s, error: %s", s->name, message ? message : errstr(code));
    sub_send(s, nullptr, 0, code, message);
}

// One subscription given is served alone, without a walk: a driver sends each subscriber its
// own data. A remote one is no served subscription.
bool served_one(const ns_rpc_subscription_t *s) { return live(s) && !(s->flags & NS_RPC_SUB_REMOTE); }

}  // namespace

void ns_rpc_subscription_data(ns_rpc_subscription_t *sub, const char *event, const char *data, int len) {
    if (sub) {
        if (served_one(sub)) sub_data(sub, data, len);
        return;
    }
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next)
        if (selected(s, event)) sub_data(s, data, len);
}

void ns_rpc_subscription_close(ns_rpc_subscription_t *sub, const char *event, int code, const char *message) {
    if (sub) {
        if (served_one(sub)) sub_close(sub, code, message);
        return;
    }
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next)
        if (selected(s, event)) sub_close(s, code, message);
}

int ns_rpc_subscription_count(const char *event) {
    int n = 0;
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next) n += selected(s, event);
    return n;
}

ns_rpc_subscription_t *ns_rpc_get_subscription(const char *name) {
    if (!name) return nullptr;
    // The newest of a name, as the list (newest first) gave it.
    auto it = sub_names.lower_bound({name, UINT64_MAX});
    return it != sub_names.begin() && (--it)->first.first == name ? it->second : nullptr;
}

ns_rpc_subscription_t **ns_rpc_get_subscriptions(uint32_t number, const char *event, const char *id, int *count) {
    std::vector<ns_rpc_subscription_t *> found;
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next)
        if (live(s) && (!number || s->rpc->number == number) && (!event || same_text(s->event, event)) &&
            (!id || same_id(s->id, id)))
            found.push_back(s);
    if (count) *count = (int)found.size();
    ns_rpc_subscription_t **out = (ns_rpc_subscription_t **)malloc((found.size() + 1) * sizeof *out);
    std::copy(found.begin(), found.end(), out);
    out[found.size()] = nullptr;
    return out;
}

void rpc_sub_collect(void) {
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions, *next; s; s = next) {
        next = s->next;
        if (live(s)) continue;
        RPC_LOG(s->rpc, "delete subscription %s", s->name);
        sub_unlink(&ns_rpc_subscriptions, s);
        s->rpc->ended_subscriptions--;
        ns_rpc_stat_subscriptions_count--;
        sub_free(s);
    }
}

void rpc_sub_free_all(void) {
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next)
        if (live(s)) served_delete(s);
    rpc_sub_collect();
}

void rpc_sub_lost(ns_rpc_t *rpc) {
    if (rpc->remote_subscriptions) {
        char text[80];
        int n = snprintf(text, sizeof text, "{\"code\":%d, \"message\":\"%s\"}", NS_RPC_ERROR_DISCONNECTED,
                         errstr(NS_RPC_ERROR_DISCONNECTED));
        json_tok_t *error = json_safe(text, n);
        for (ns_rpc_subscription_t *s = rpc->remote_subscriptions; s; s = s->next) {
            if (!live(s)) continue;
            s->flags |= NS_RPC_SUB_DELETED;
            if (!s->cb) continue;
            s->data = nullptr;
            s->flags |= NS_RPC_SUB_CLOSE;
            s->error = error;
            s->cb(s, s->user_data);
            s->error = nullptr;
        }
        json_free(error);
    }
    if (rpc->served_subscriptions) {
        for (ns_rpc_subscription_t *s : served_of(rpc->number, nullptr)) {
            if (!live(s)) continue;
            s->options = nullptr;
            rpc_unsubscribe_step(s);
            ns_rpc_subscription_close(s, nullptr, 0, nullptr);
        }
    }
    rpc_sub_collect();
}

void rpc_sub_free_remote(ns_rpc_t *rpc, bool all) {
    for (ns_rpc_subscription_t *s = rpc->remote_subscriptions, *next; s; s = next) {
        next = s->next;
        if (!all && live(s)) continue;
        RPC_LOG(rpc, "delete remote subscription %s", s->name);
        sub_unlink(&rpc->remote_subscriptions, s);
        sub_free(s);
    }
}

namespace {

// Answers to "subscribe" and "unsubscribe", made-up failures included: an error ends the
// remote subscription the request named.
void sub_answer(ns_rpc_request_t *req, ns_rpc_response_t *resp, void *) {
    if (!resp->error) return;
    ns_rpc_parse_outgoing_request(req);
    json_tok_t *params = req->params;
    ns_rpc_subscription_t *s = sub_find(req->rpc->remote_subscriptions, req->rpc->number,
                                        json_param_str(params, "event"), json_param_str(params, "id"));
    if (s) {
        s->data = nullptr;
        s->error = resp->error;
        s->flags |= NS_RPC_SUB_CLOSE | NS_RPC_SUB_DELETED;
        if (s->cb) s->cb(s, s->user_data);
        s->error = nullptr;
    }
}

// {"event":..,"id":..,"options":..} in the API writer, then the request.
void sub_request(ns_rpc_t *rpc, const char *method, const char *event, const char *id, const char *options,
                 int options_len) {
    jstr_t *js = &rpc_g.api;
    jstr_reset(js);
    jstr_cat(js, "{\"event\":", -1);
    jstr_ustr(js, event, -1);
    if (id) jstr_akey_ustr(js, "id", 2, id, -1);
    if (options) jstr_akey_raw(js, "options", 7, options, options_len);
    jstr_cat(js, "}", 1);
    std::string params(js->buf, js->len);
    ns_rpc_request(rpc, method, params.c_str(), params.size(), sub_answer, nullptr);
}

}  // namespace

void ns_rpc_subscribe(ns_rpc_t *rpc, const char *event, const char *id, const char *options, int options_len,
                      ns_rpc_subscription_cb_t cb, void *user_data) {
    if (!rpc || !event) {
        rpc_api_next_drop();
        return;
    }
    ns_rpc_subscription_t *s = sub_find(rpc->remote_subscriptions, rpc->number, event, id);
    if (!s) {
        s = sub_new(rpc, event, id, NS_RPC_SUB_REMOTE);
        RPC_LOG(rpc, "create remote subscription %s", s->name);
        sub_link(&rpc->remote_subscriptions, s);
    }
    s->cb = cb;
    s->user_data = user_data;
    if (char *list = rpc_take_next_data()) {
        free(s->api_data_list);
        s->api_data_list = list;
    }
    sub_request(rpc, "subscribe", event, id, options, options_len);
}

void ns_rpc_unsubscribe(ns_rpc_t *rpc, const char *event, const char *id, const char *options, int options_len,
                        ns_rpc_subscription_cb_t cb, void *user_data) {
    for (ns_rpc_subscription_t *s = rpc ? rpc->remote_subscriptions : nullptr; s; s = s->next) {
        if (!live(s) || (event && !same_text(s->event, event)) || (id && !same_id(s->id, id))) continue;
        s->cb = cb;
        s->user_data = user_data;
        sub_request(rpc, "unsubscribe", event, id, options, options_len);
        if (!options) s->flags |= NS_RPC_SUB_DELETED;
    }
    rpc_api_next_drop();  // when nothing matched no request took them; a data list is never for unsubscribe
}

void ns_rpc_api_log_incoming_subscription(ns_rpc_notify_t *n, const char *event, const char *list) {
    if (ns_rpc_on_log_api && n && event && list) sub_api_line(n->rpc, "->", rpc_upper(event), n->params, list);
}

void rpc_sub_notify_out(ns_rpc_notify_t *n) {
    ns_rpc_parse_outgoing_notify(n);
    if (const rpc_event_t *e = rpc_event_find(json_param_str(n->params, "event")))
        sub_api_line(n->rpc, "<-", e->upper, n->params, e->data_fields);
}

void rpc_sub_notify_in(ns_rpc_notify_t *n) {
    json_tok_t *p = n->params;
    ns_rpc_subscription_t *s =
        sub_find(n->rpc->remote_subscriptions, n->rpc->number, json_param_str(p, "event"), json_param_str(p, "id"));
    if (!s) return;
    bool close = json_param_bool(p, "close");
    s->data = json_param_tok(p, "data");
    s->error = json_param_tok(p, "error");
    ns_rpc_api_log_incoming_subscription(n, s->event, s->api_data_list);
    if (s->cb) {
        if (close) s->flags |= NS_RPC_SUB_CLOSE | NS_RPC_SUB_DELETED;
        s->cb(s, s->user_data);
    }
    s->data = s->error = nullptr;
}
