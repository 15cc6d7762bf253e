// A stand-in for the outside "server" service that computes aggregates for drv_calc, for tests
// and for trying drv_calc out. It holds a table of members that clients fill with "put"
// {"name", "value", "error", "tags": "a,b"} and serves the event "aggregate": each subscription
// (id = the aggregate's name) gets {"value": v} or {"error": code} at once and then every
// "period" ms (1000 when 0). Options it understands:
//   "function": "sum", "avg", "min", "max" or "count" (any other word: error 2456);
//   "tag_filter": comma-separated tags, a member matches when it has one of them (null: all);
//   "prefix": only members whose name starts with it (null: all);
//   "val_filter": an expression over x, the member's value; members where it is 0 are left out;
//   "val_expr": an expression over x that replaces the member's value;
//   "unrel": 0 a member in error makes the aggregate's error 4005, otherwise it is left out.
// No members for avg, min or max gives error 4000. "subscriptions" answers the options of every
// live subscription, as received, so a test can see what the subscriber sent.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "base/jstr.h"
#include "drv/drv_expr.h"
#include "rpc/service.h"

namespace {

enum { ERROR_WAIT_DATA = 4000, ERROR_UNRELIABLE = 4005, DEFAULT_PERIOD = 1000 };

struct member_t {
    double value;
    int error;
    std::string tags;  // ",a,b," so a tag is found as ",a,"
};

struct sub_t {
    json_tok_t *options;  // private parse, freed with the record
    int64_t period;
    uint64_t next;
};

std::map<std::string, member_t> members;
std::map<std::string, sub_t> subs;  // by subscription name

// An expression over x, compiled once per aggregation.
struct expr_t {
    expr_var_list_t vars{};
    expr_tree_t *tree = nullptr;
    expr_var_t *x = nullptr;
    explicit expr_t(const char *text) {
        if (!text) return;
        x = expr_var_get(&vars, "x", 1);
        tree = expr_compile(text, strlen(text), &vars);
    }
    ~expr_t() {
        expr_free(tree);
        expr_var_list_free(&vars);
    }
    double eval(double v, double none) const {
        if (!tree) return none;
        x->value = v;
        return expr_eval(tree);
    }
};

bool tag_match(const member_t &m, const char *filter) {
    if (!filter) return true;
    std::string_view f(filter);
    while (!f.empty()) {
        size_t comma = f.find(',');
        std::string tag = "," + std::string(f.substr(0, comma)) + ",";
        if (m.tags.find(tag) != std::string::npos) return true;
        if (comma == std::string_view::npos) break;
        f.remove_prefix(comma + 1);
    }
    return false;
}

// {"value": v} or {"error": code} of one aggregate.
std::string aggregate(const json_tok_t *o) {
    const char *function = json_param_str(o, "function");
    const char *tags = json_param_str(o, "tag_filter");
    const char *prefix = json_param_str(o, "prefix");
    const bool unrel = json_param_int(o, "unrel") != 0;
    expr_t filter(json_param_str(o, "val_filter")), transform(json_param_str(o, "val_expr"));
    static const char *const functions[] = {"sum", "avg", "min", "max", "count"};
    const char *const *f = std::find_if(std::begin(functions), std::end(functions),
                                        [function](const char *n) { return function && !strcmp(n, function); });
    if (f == std::end(functions)) return "{\"error\":" + std::to_string(NS_RPC_ERROR_PARAMS) + "}";
    double sum = 0, lo = INFINITY, hi = -INFINITY;
    int count = 0;
    for (const auto &[name, m] : members) {
        if ((prefix && name.compare(0, strlen(prefix), prefix) != 0) || !tag_match(m, tags)) continue;
        if (m.error) {
            if (!unrel) return "{\"error\":" + std::to_string(ERROR_UNRELIABLE) + "}";
            continue;
        }
        if (filter.eval(m.value, 1) == 0) continue;
        double v = transform.eval(m.value, m.value);
        sum += v, lo = std::min(lo, v), hi = std::max(hi, v), count++;
    }
    std::string_view fn(*f);
    if (fn != "sum" && fn != "count" && count == 0) return "{\"error\":" + std::to_string(ERROR_WAIT_DATA) + "}";
    double v = fn == "sum" ? sum : fn == "avg" ? sum / count : fn == "min" ? lo : fn == "max" ? hi : count;
    char text[64];
    snprintf(text, sizeof text, "{\"value\":%.17g}", v);
    return text;
}

void send(ns_rpc_subscription_t *s, const sub_t &r) {
    std::string data = aggregate(r.options);
    ns_rpc_subscription_data(s, nullptr, data.c_str(), int(data.size()));
}

void on_subscribe(ns_rpc_subscription_t *s) {
    int len = 0;
    char *text = json_stringify(s->options, &len);
    sub_t &r = subs[s->name];
    json_free(r.options);
    r.options = json_safe(text ? text : "{}", text ? len : 2);
    free(text);
    int64_t period = json_param_int(r.options, "period");
    r.period = period > 0 ? period : int64_t(DEFAULT_PERIOD);
    r.next = ns_clock() + uint64_t(r.period);
    send(s, r);
}

void on_unsubscribe(ns_rpc_subscription_t *s) {
    auto it = subs.find(s->name);
    if (it == subs.end()) return;
    json_free(it->second.options);
    subs.erase(it);
}

void poll(void) {
    uint64_t now = ns_clock();
    for (auto &[name, r] : subs) {
        if (now < r.next) continue;
        r.next = now + uint64_t(r.period);
        if (ns_rpc_subscription_t *s = ns_rpc_get_subscription(name.c_str())) send(s, r);
    }
}

void put(ns_rpc_request_t *req) {
    const char *name = json_param_str(req->params, "name");
    const char *tags = json_param_str(req->params, "tags");
    if (!name) return ns_rpc_response_err_params(req);
    member_t &m = members[name];
    m.value = json_param_dbl(req->params, "value");
    m.error = int(json_param_int(req->params, "error"));
    if (tags) m.tags = "," + std::string(tags) + ",";
    ns_rpc_response_true(req);
}

// [{"id": the aggregate's name, "options": {...}}, ...]
void list_subscriptions(ns_rpc_request_t *req) {
    std::string out = "[";
    for (const auto &[name, r] : subs) {
        ns_rpc_subscription_t *s = ns_rpc_get_subscription(name.c_str());
        if (!s) continue;
        int len = 0;
        char *options = json_stringify(r.options, &len);
        jstr_t id;
        jstr_init(&id, 64);
        jstr_ustr(&id, s->id, -1);
        out += (out.size() > 1 ? "," : "") + std::string("{\"id\":") + id.buf +
               ",\"options\":" + std::string(options, size_t(len)) + "}";
        jstr_free(&id);
        free(options);
    }
    out += "]";
    ns_rpc_response_raw_result(req, out.c_str(), out.size());
}

}  // namespace

int main() {
    service_default_param_title = "test_server";
    service_default_param_unix_socket = "server.us";
    service_default_param_tcp_port = 11298;
    service_on_init = [] {
        service_api("put", put, nullptr, "name,value,error,tags", "result");
        service_api("subscriptions", list_subscriptions, nullptr, nullptr, "result");
        service_subscription("aggregate", on_subscribe, on_unsubscribe, "value,error");
    };
    service_on_poll = poll;
    service_on_free = [] {
        for (auto &[name, r] : subs) json_free(r.options);
        subs.clear();
    };
    return service_main();
}
