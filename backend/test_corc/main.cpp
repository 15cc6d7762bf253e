// A daemon on the core client with nothing of its own, for system tests against the core.
// Every client hook leaves an APP line ("hook ..."), so a test can follow loads, changes and the
// answers to writes; the client's own lines go to the log as "CORE ..." while "log_core" is on.
// Its rows read one column besides "varid": "name". The method "write" {"row", "value",
// "payload"?} sends "set" for a row through the client and answers true at once; the code the
// client reports later is logged as "hook set answer <row> <code>".
#include <cstdint>
#include <cstdlib>

#include "rpc/corc.h"
#include "rpc/service.h"

namespace {

struct row_t {
    const char *name;
};

const char *vars_file = nullptr;
bool log_core = true;

row_t *row_of(int32_t i) { return static_cast<row_t *>(corc_vars) + i; }

void log_line(const char *line) {
    if (service_logger) logger(service_logger, "CORE %s", line);
}

void update(int32_t i, uint64_t time, double value, int32_t error, const json_tok_t *payload) {
    char *text = payload ? json_stringify(payload, nullptr) : nullptr;
    service_log_app(0, "hook update %d %s %ju %.17g %d %s", i, row_of(i)->name, uintmax_t(time), value, error,
                    text ? text : "-");
    free(text);
}

void set_answer(int32_t code, void *user) { service_log_app(0, "hook set answer %d %d", int(intptr_t(user)), code); }

void write(ns_rpc_request_t *req) {
    const json_tok_t *p = req->params;
    int32_t row = int32_t(json_param_int_def(p, "row", -1));
    int len = 0;
    char *payload = json_stringify(json_param_tok(p, "payload"), &len);
    corc_set_var(row, json_param_dbl(p, "value"), payload, uint32_t(len), set_answer,
                 reinterpret_cast<void *>(intptr_t(row)));
    free(payload);
    ns_rpc_response_true(req);
}

void init(void) {
    service_t *core = service_get("core");
    if (!core || !core->rpc) {
        service_log_app(0, "no core in services.json");
        service_exit();
        return;
    }
    corc_on_log = log_core ? log_line : nullptr;
    corc_on_before_unload = [] { service_log_app(0, "hook before unload %d vars", corc_vars_count); };
    corc_on_unload_var = [](int32_t i) { service_log_app(0, "hook unload var %d %s", i, row_of(i)->name); };
    corc_on_upload_var = [](int32_t i, const json_tok_t *tok) {
        row_of(i)->name = corc_param_str(tok, "name", "-");
        service_log_app(0, "hook upload var %d %s", i, row_of(i)->name);
    };
    corc_on_after_upload = [] { service_log_app(0, "hook after upload %d vars sn %d", corc_vars_count, corc_sn); };
    corc_on_update = update;
    corc_param_connection = core->rpc;
    corc_param_vars_file = vars_file;
    corc_param_var_size = sizeof(row_t);
    corc_init();
    service_api("write", write, nullptr, "row,value,payload", "result");
}

}  // namespace

int main() {
    service_default_param_title = "test_corc";
    service_default_param_unix_socket = "test_corc.us";
    service_default_param_tcp_port = 11292;
    service_on_config = [](cfg_t *cfg) { vars_file = cfg_path(cfg, "vars_file", "vars.json"); };
    service_on_conflog = [](cfg_t *cfg) { log_core = cfg_flag(cfg, "log_core", 1); };
    service_on_init = init;
    service_on_free = corc_free;
    return service_main();
}
