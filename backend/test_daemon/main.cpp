// A daemon with only the runtime's own behaviour: socket, port, peers, log and shutdown.
// Each hook leaves an APP line, so a test can see when it ran. It serves four small things
// a test can drive over any transport: "echo", a late answer "later", "peer" (an "echo" asked
// of a peer service) and the "tick" event.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/str_util.h"
#include "rpc/service.h"

namespace {

enum { LATER_MAX_MS = 60000, TICK_MS = 100 };

// A "later" request left queued; found again by connection and sequence number, since the
// connection may be gone (and the request freed with it) by the time it is due.
struct later_t {
    uint32_t number;
    uint64_t seq;
    uint64_t due;
};

std::vector<later_t> laters;
uint64_t tick_count;
uint64_t tick_next;

void echo(ns_rpc_request_t *req) {
    if (!req->params) {
        ns_rpc_response_null(req);
        return;
    }
    int len = 0;
    char *text = json_stringify(req->params, &len);
    ns_rpc_response_raw_result(req, text, (uint64_t)len);
    free(text);
}

void later(ns_rpc_request_t *req) {
    json_tok_t *ms = json_param_tok(req->params, "ms");
    // The console sends every parameter as text, so a decimal text counts as the number.
    bool number = ms && (json_is_int(ms) || (json_is_str(ms) && str_is_int(json_toktostr(ms))));
    if (!number || json_toi(ms) < 0 || json_toi(ms) > LATER_MAX_MS) {
        ns_rpc_response_err_params(req);
        return;
    }
    laters.push_back({req->rpc->number, req->seq, ns_clock() + (uint64_t)json_toi(ms)});
}

// {"name": peer service, "params": any}: the peer's answer to "echo" with those params, or its
// failure (not connected, time-out) as this request's error.
void peer(ns_rpc_request_t *req) {
    service_t *s = service_get(json_param_str(req->params, "name"));
    if (!s || !s->rpc) {
        ns_rpc_response_err_params(req);
        return;
    }
    int len = 0;
    char *params = json_stringify(json_param_tok(req->params, "params"), &len);
    ns_rpc_request_back(s->rpc, "echo", params, (uint64_t)len, req);
    free(params);
}

ns_rpc_request_t *queued(const later_t &l) { return ns_rpc_get_request(l.number, l.seq); }

void answer_due(uint64_t now) {
    auto due = std::stable_partition(laters.begin(), laters.end(), [now](const later_t &l) { return l.due > now; });
    for (auto it = due; it != laters.end(); ++it)
        if (ns_rpc_request_t *req = queued(*it)) ns_rpc_response_str(req, "done", 4);
    laters.erase(due, laters.end());
}

void tick(uint64_t now) {
    if (now < tick_next) return;
    tick_next = now + TICK_MS;
    if (!ns_rpc_subscription_count("tick")) return;
    std::string data = "{\"count\":" + std::to_string(++tick_count) + "}";
    ns_rpc_subscription_data(nullptr, "tick", data.c_str(), (int)data.size());
}

}  // namespace

int main() {
    service_default_param_title = "test_daemon";
    service_default_param_unix_socket = "test_daemon.us";
    service_default_param_tcp_port = 11290;
    service_default_param_delay_exit = 500;  // polls on after a stop request, as the hub does
    service_on_init = [] {
        service_log_app(0, "hook init");
        service_api("echo", echo, nullptr, nullptr, nullptr);
        service_api("later", later, nullptr, "ms", nullptr);
        service_api("peer", peer, nullptr, "name,params", "result");
        service_subscription("tick", nullptr, nullptr, "count");
    };
    service_on_start = [] { service_log_app(0, "hook start"); };
    service_on_poll = [] {
        uint64_t now = ns_clock();
        answer_due(now);
        tick(now);
    };
    service_on_exit = [] { service_log_app(0, "hook exit"); };
    service_on_stop = [] { service_log_app(0, "hook stop"); };
    service_on_free = [] { service_log_app(0, "hook free"); };
    service_on_connect = [](service_t *s) { service_log_app(0, "hook connect %s", s->name); };
    service_on_disconnect = [](service_t *s) { service_log_app(0, "hook disconnect %s", s->name); };
    return service_main();
}
