// JSON-RPC messages received on an accepted binary-frame connection, one message per input
// line: requests (answered at once, held for a later answer or unknown), batches, answers to
// the requests this side sent, notifications, "subscribe"/"unsubscribe" and "subscription"
// data for a remote subscription. Everything must be answered or dropped without a crash or a
// leak, and every request held by its handler must still be queued when it is answered.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_conn.h"
#include "net/ns_bnry.h"
#include "rpc/ns_rpc.h"

namespace {

ns_conn_t *listener;
ns_unix_addr_t addr;
std::vector<ns_rpc_request_t *> held;

void echo(ns_rpc_request_t *req) {
    if (!req->params) return ns_rpc_response_null(req);
    int n = 0;
    char *text = json_stringify(req->params, &n);
    ns_rpc_response_raw_result(req, text, uint64_t(n));
    free(text);
}
void hold(ns_rpc_request_t *req) { held.push_back(req); }
void fail(ns_rpc_request_t *req) { ns_rpc_response_err_params(req); }
void on_subscribe(ns_rpc_subscription_t *s) { ns_rpc_subscription_data(s, nullptr, "{\"x\":1}", 0); }
void on_unsubscribe(ns_rpc_subscription_t *) {}
void on_answer(ns_rpc_request_t *, ns_rpc_response_t *, void *) {}
void on_data(ns_rpc_subscription_t *, void *) {}

bool setup() {
    char tmpl[] = "/tmp/ns_rpc_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    static std::string path = std::string(tmpl) + "/rpc.sock";
    ns_rpc_on_log = [](const char *) {};
    ns_rpc_on_log_api = [](ns_rpc_t *, const char *) {};
    ns_bnry_on_log = fuzz_log_sink;
    ns_http_param_gzip_cache_enabled = 0;
    ns_rpc_init();
    ns_rpc_api_request("echo", echo, nullptr, "a,b", "$");
    ns_rpc_api_request("hold", hold, nullptr, "x", nullptr);
    ns_rpc_api_request("fail", fail, nullptr, nullptr, nullptr);
    ns_rpc_api_subscription("update", on_subscribe, on_unsubscribe, "x");
    listener = ns_rpc_bnry_unix_listen(path.c_str(), nullptr, nullptr);
    if (!listener) abort();
    addr.path = (char *)path.c_str();
    return true;
}

void frame(ns_conn_t *c, const uint8_t *text, size_t len) {
    char h[8] = {'B', 'N', 'R', 'Y', char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    ns_write_buffer(&c->rbuf, h, 8);
    ns_write_buffer(&c->rbuf, text, int64_t(len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    ns_conn_t c;
    fuzz_conn_init(&c, NS_F_UNIX | NS_F_LOCAL | NS_F_ACCEPTED | NS_F_CONNECTED, &addr);
    c.callback = listener->callback;
    c.user_data = listener->user_data;
    c.callback(&c, NS_EV_CREATED, nullptr, c.user_data);
    c.callback(&c, NS_EV_CONNECTED, nullptr, c.user_data);
    ns_rpc_t *rpc = (ns_rpc_t *)((ns_bnry_conn_t *)c.user_data)->user_data;
    // Ids "1" and "2" are the two requests this side sends; answers to them may arrive.
    ns_rpc_request(rpc, "ping", "{}", 2, on_answer, nullptr);
    ns_rpc_subscribe(rpc, "update", "s1", nullptr, 0, on_data, nullptr);
    for (const uint8_t *end = data + size; data < end && !(c.flags & NS_F_CLOSED);) {
        const uint8_t *eol = (const uint8_t *)memchr(data, '\n', size_t(end - data));
        if (!eol) eol = end;
        frame(&c, data, size_t(eol - data));
        if (ns_parse(&c)) break;
        data = eol + 1;
    }
    for (ns_rpc_request_t *req : held) {
        bool queued = false;
        for (ns_rpc_request_t *q = rpc->queue; q; q = q->next) queued |= q == req;
        if (!queued) abort();
        ns_rpc_response_int(req, 1);
    }
    held.clear();
    c.callback(&c, NS_EV_DELETED, nullptr, c.user_data);
    fuzz_conn_free(&c);
    return 0;
}
