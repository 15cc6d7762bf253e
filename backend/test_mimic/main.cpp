// A stand-in driver for tests: the simulation driver the core redirects to, or a plain driver
// behind a node. Its variables take every "set" at once, except the first "fail" sets of a
// variable, which are refused. Tests drive it with two methods of its own:
//   "put" {"var": index, "value": v, "error"?: e, "payload"?: {...}}: reports a reading;
//   "journal": the params of every "set" received since the last call, oldest first.
#include "drv/drv.h"
#include "rpc/service.h"

#include <cstdlib>

namespace {

struct mimic_var_t {
    double init;
    int has_init;
    int64_t fail;  // sets still to refuse
};

jstr_t journal;  // the params of the sets since the last "journal", each a raw JSON value

mimic_var_t *mvar(int index) { return static_cast<mimic_var_t *>(drv_vars_data) + index; }

void upload_var(int index, const json_tok_t *row) {
    const json_tok_t *value = drv_get_param_json(row, "value");
    mimic_var_t *m = mvar(index);
    m->has_init = value && json_is_num(value);
    m->init = json_tod(value);
    m->fail = drv_get_param_int(row, "fail", 0);
}

void after_upload(void) {
    for (uint32_t i = 0; i < drv_vars_count; i++)
        if (mvar(int(i))->has_init) drv_change_value_and_push(int(i), 0, mvar(int(i))->init);
}

void set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len) {
    int len = 0;
    char *text = json_stringify(req->params, &len);
    jstr_raw(&journal, text ? text : "null", text ? len : 4);
    free(text);
    mimic_var_t *m = mvar(index);
    if (m->fail > 0) {
        m->fail--;
        drv_response_set_var_ex(req, DRV_ERROR_UNRELIABLE_VAR, "refused on purpose");
        return;
    }
    drv_change_payload(index, payload, payload_len);
    drv_change_value_and_push(index, 0, value);
    drv_response_set_var(req, 0);
}

void put(ns_rpc_request_t *req) {
    const json_tok_t *var = json_param_tok(req->params, "var");
    int64_t index = json_toi(var);
    if (!var || index < 0 || index >= int64_t(drv_vars_count)) {
        ns_rpc_response_err_params(req);
        return;
    }
    const json_tok_t *payload = json_param_tok(req->params, "payload");
    int len = 0;
    char *text = payload ? json_stringify(payload, &len) : nullptr;
    drv_change_payload(int(index), text, uint32_t(len));
    free(text);
    drv_change_value_error_and_push(int(index), 0, json_param_dbl(req->params, "value"),
                                    int16_t(json_param_int(req->params, "error")));
    ns_rpc_response_true(req);
}

void read_journal(ns_rpc_request_t *req) {
    jstr_cls_arr(&journal);
    ns_rpc_response_raw_result(req, journal.buf, journal.len);
    jstr_reset(&journal);
    jstr_opn_arr(&journal);
}

}  // namespace

int main() {
    drv_default_param_title = "drv_mimic";
    drv_default_param_unix_socket = "drv_mimic.us";
    drv_default_param_tcp_port = 11299;
    drv_param_var_data_size = sizeof(mimic_var_t);
    drv_on_upload_var = upload_var;
    drv_on_after_upload = after_upload;
    drv_on_set_var = set_var;
    drv_on_init = [] {
        jstr_init(&journal, 1024);
        jstr_opn_arr(&journal);
        service_api("put", put, nullptr, "var,value,error,payload", "result");
        service_api("journal", read_journal, nullptr, nullptr, "result");
    };
    drv_on_free = [] { jstr_free(&journal); };
    return drv_main();
}
