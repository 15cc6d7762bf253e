// Writes: the value (mapped through the value list) and the time put into the variable's
// write command, answered with the command's success.
#include <cstdlib>

#include "base/cmdexec.h"
#include "base/jstr.h"
#include "base/parser.h"
#include "base/str.h"
#include "base/times.h"
#include "drv_shell.h"

namespace {

// The "set" is found again by connection and sequence number: its caller may be gone (and
// the request freed) before the command ends.
struct write_req_t {
    uint32_t number;
    uint64_t seq;
};

void write_done(const char *, int error, const char *output, int length, void *argument) {
    auto *w = static_cast<write_req_t *>(argument);
    shell_log_text("cmd <- ", output, length);
    ns_rpc_request_t *req = ns_rpc_get_request(w->number, w->seq);
    if (req) drv_response_set_var(req, error ? DRV_SHELL_ERROR : 0);
    delete w;
}

}  // namespace

// Only the number (or its list key) and the time go into the command; the payload never does.
void shell_set_var(ns_rpc_request_t *req, int index, double value, const char *, uint32_t) {
    const shell_var_t *v = shell_var(index);
    char number[JSTR_NUM_SIZE];
    parser_num_to_str(number, v->dcmsep, value, (v->flags & SHELL_DIGITS_MASK) >> SHELL_DIGITS_SHIFT);
    const char *mapped = parser_list_key(v->list, number);
    if (!mapped) {
        drv_response_set_var_ex(req, DRV_SHELL_ERROR, "value not in list");
        return;
    }
    char now[STR_INT_SIZE];
    str_of_int_ex(now, time_ms());
    const char *keys[] = {"%value%", "%time%"};
    const char *values[] = {mapped, now};
    char *command = str_format(v->write, keys, values, 2);
    shell_log_text("cmd -> ", command, -1);
    auto *w = new write_req_t{req->rpc->number, req->seq};
    if (cmdexec_run(command, v->timeout, write_done, w) != 0) {
        delete w;
        drv_response_set_var(req, DRV_SHELL_ERROR);
    }
    free(command);
}
