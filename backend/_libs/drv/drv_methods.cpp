// Driver methods: "exist", "list", "status", "set", "info" and "varinfo" over the table.
// Answers are built in drv_temp_str and sent as raw result text.
#include "drv/drv.h"
#include "drv/drv_internal.h"

#include "base/mem.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

jstr_t drv_temp_str;
void (*drv_on_set_var)(ns_rpc_request_t *, int, double, const char *, uint32_t) = nullptr;

namespace {

// Compact text of a parsed subtree (a "set" payload, a "varinfo" cell); valid until the
// next use.
json_buffer_t temp_json_buffer;

// A variable named by a string, or by a number that is a whole index inside the table;
// -1 for anything else. A fractional or boolean "var" must not land on some variable (a bare
// token such as 1x never gets here: requests are read strictly).
int var_of(const json_tok_t *t) {
    if (json_is_str(t)) return drv_index_by_name(json_tos(t));
    int64_t i;
    return json_is_num(t) && drv_whole_of(t, 0, int64_t(drv_vars_count) - 1, &i) ? int(i) : -1;
}

// Longest answer since the last shrink: a client polling "status" keeps the block it needs.
uint64_t temp_peak = 0;

void send_temp(ns_rpc_request_t *req) {
    temp_peak = std::max(temp_peak, drv_temp_str.len);
    ns_rpc_response_raw_result(req, drv_temp_str.buf, drv_temp_str.len);
}

const json_tok_t *first_child(const json_tok_t *arr) { return json_is_array(arr) && arr->size ? arr + 1 : nullptr; }

// Writes the token as compact JSON.
void write_tok(const json_tok_t *t) {
    int len = 0;
    const char *text = json_stringify_buf(&temp_json_buffer, t, &len);
    jstr_raw(&drv_temp_str, text, len);
}

void api_exist(ns_rpc_request_t *req) {
    const json_tok_t *names = req->params;
    // Anything but a list of names asks about nothing: refused rather than answered true.
    if (!json_is_array(names)) {
        ns_rpc_response_err_params(req);
        return;
    }
    jstr_reset(&drv_temp_str);
    jstr_opn_arr(&drv_temp_str);
    bool missing = false;
    const json_tok_t *t = first_child(names);
    for (int i = 0; t && i < names->size; i++, t += json_span(t)) {
        if (json_is_str(t) && drv_index_by_name(json_tos(t)) >= 0) continue;
        missing = true;
        if (json_is_str(t)) jstr_ustr(&drv_temp_str, json_tos(t), -1);
        else
            write_tok(t);
    }
    jstr_cls_arr(&drv_temp_str);
    if (missing) ns_rpc_response_error(req, DRV_ERROR_VAR_NOT_FOUND, nullptr, drv_temp_str.buf, 1);
    else
        ns_rpc_response_true(req);
}

void api_list(ns_rpc_request_t *req) {
    jstr_reset(&drv_temp_str);
    jstr_opn_arr(&drv_temp_str);
    for (uint32_t i = 0; i < drv_vars_count; i++) jstr_ustr(&drv_temp_str, drv_vars[i].name, -1);
    jstr_cls_arr(&drv_temp_str);
    send_temp(req);
}

// Bytes per row of the last full "status" answer: the next one makes room for the whole table
// at once instead of growing the buffer step by step after a shrink gave it back.
uint64_t status_row_bytes = 0;
constexpr uint64_t FIRST_ROW_BYTES = 32;

// [name, time, value at its digits, error when not 0 or a payload follows, payload], written
// with one reservation: "status" is every client's main call and runs over the whole table.
void status_row(const drv_var_t *v) {
    uint64_t name_len = strlen(v->name);
    uint64_t payload_len = !v->payload ? 0 : v->payload_len ? v->payload_len : strlen(v->payload);
    char *p = jstr_room(&drv_temp_str, 6 * name_len + 2 * 20 + JSTR_NUM_MAX + payload_len + 8);
    if (p[-1] != '[') *p++ = ',';
    *p++ = '[';
    p = jstr_put_ustr(p, v->name, name_len);
    *p++ = ',';
    p = jstr_put_int(p, v->time);
    *p++ = ',';
    p = jstr_put_dbl_rnd(p, v->value, int(drv_var_round(v)));
    if (v->error || v->payload) {
        *p++ = ',';
        p = jstr_put_int(p, v->error);
    }
    if (v->payload) {
        *p++ = ',';
        memcpy(p, v->payload, payload_len);
        p += payload_len;
    }
    *p++ = ']';
    jstr_commit(&drv_temp_str, p);
}

void api_status(ns_rpc_request_t *req) {
    const json_tok_t *vars = json_param_tok(req->params, "vars");
    jstr_reset(&drv_temp_str);
    jstr_opn_arr(&drv_temp_str);
    if (!vars) {
        // The first answer has no measure yet: a row of a short name and its numbers is close.
        uint64_t room = (status_row_bytes ? status_row_bytes : FIRST_ROW_BYTES) * drv_vars_count;
        uint64_t had = drv_temp_str.size;
        char *at = jstr_room(&drv_temp_str, room);
        if (drv_temp_str.size != had) mem_prefault(at, room);
        for (uint32_t i = 0; i < drv_vars_count; i++) status_row(&drv_vars[i]);
        if (drv_vars_count) status_row_bytes = drv_temp_str.len / drv_vars_count + 1;
    } else {
        const json_tok_t *t = first_child(vars);
        for (int i = 0; t && i < vars->size; i++, t += json_span(t))
            if (int index = var_of(t); index >= 0) status_row(&drv_vars[index]);
    }
    jstr_cls_arr(&drv_temp_str);
    send_temp(req);
}

void api_info(ns_rpc_request_t *req) {
    jstr_reset(&drv_temp_str);
    jstr_opn_obj(&drv_temp_str);
    jstr_akey_uint(&drv_temp_str, "vars", 4, drv_vars_count);
    jstr_akey_uint(&drv_temp_str, "changes", 7, drv_stat_changes);
    jstr_cls_obj(&drv_temp_str);
    send_temp(req);
}

// Cell `column` (0-based) of a row; none when the row is shorter or the cell is {}.
const json_tok_t *cell_of(const json_tok_t *row, uint32_t column) {
    const json_tok_t *t = first_child(row);
    if (!t || column >= uint32_t(row->size)) return nullptr;
    for (uint32_t i = 0; i < column; i++) t += json_span(t);
    return t->type == JSON_OBJECT && t->size == 0 ? nullptr : t;
}

void api_varinfo(ns_rpc_request_t *req) {
    int index = var_of(json_param_tok(req->params, "var"));
    if (index < 0) {
        ns_rpc_response_err_params(req);
        return;
    }
    json_tok_t *row = drv_var_row(index);
    jstr_reset(&drv_temp_str);
    jstr_opn_obj(&drv_temp_str);
    for (uint32_t k = 0; k < drv_var_params_count; k++) {
        const drv_param_t *p = &drv_var_params[k];
        // The column each getter call read is the one the reader bound on the first row.
        unsigned column = k < JKR_MAX_CALLS ? jkr_vars.map[k] : 0;
        const json_tok_t *cell = column ? cell_of(row, column - 1) : nullptr;
        jstr_ukey(&drv_temp_str, p->name, -1);
        jstr_opn_arr(&drv_temp_str);
        if (cell) write_tok(cell);
        else
            jstr_raw(&drv_temp_str, "null", 4);
        jstr_ustr(&drv_temp_str, p->def, -1);
        jstr_cls_arr(&drv_temp_str);
    }
    jstr_cls_obj(&drv_temp_str);
    json_free(row);
    send_temp(req);
}

bool same_text(const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); }

// The checks run in this order and the first failure answers; callers rely on it (a
// request without "var" is a params error whatever else is wrong with it).
void api_set(ns_rpc_request_t *req) {
    const json_tok_t *p = req->params;
    const json_tok_t *signature = json_param_tok(p, "signature");
    const json_tok_t *var = json_param_tok(p, "var");
    const json_tok_t *value = json_param_tok(p, "value");
    const json_tok_t *payload = json_param_tok(p, "payload");
    if (json_is_null(payload)) payload = nullptr;  // null is no payload, as an absent one
    if (!var) {
        ns_rpc_response_err_params(req);
        return;
    }
    if (signature && !same_text(json_tos(signature), drv_signature)) {
        ns_rpc_response_err(req, DRV_ERROR_SIGNATURE);
        return;
    }
    double number = 0;
    if (!drv_value_of(value, &number) || (payload && !json_is_object(payload) && !json_is_array(payload))) {
        ns_rpc_response_err_params(req);
        return;
    }
    int index = var_of(var);
    if (index < 0) {
        ns_rpc_response_err(req, DRV_ERROR_VAR_NOT_FOUND);
        return;
    }
    if ((drv_vars[index].flags & DRV_VAR_READONLY) || !drv_on_set_var) {
        ns_rpc_response_err(req, DRV_ERROR_READONLY);
        return;
    }
    int len = 0;
    const char *text = payload ? json_stringify_buf(&temp_json_buffer, payload, &len) : nullptr;
    drv_on_set_var(req, index, number, text, text ? uint32_t(len) : 0);
}

}  // namespace

// A missing value, true, null, "-", "1x", "0x1F", "1.2.3", NaN, 1e999 or a text with a NUL
// inside is refused: written to a plant, each would become some 0 or 1 nobody asked for.
bool drv_value_of(const json_tok_t *t, double *out) {
    if (!json_is_str(t) && !json_is_num(t)) return false;
    const char *p = json_toktostr(t), *end = p + json_tol(t);
    auto [stop, ec] = std::from_chars(p, end, *out);
    return ec == std::errc() && stop == end && std::isfinite(*out);
}

bool drv_whole_of(const json_tok_t *t, int64_t lo, int64_t hi, int64_t *out) {
    double d;
    if (!drv_value_of(t, &d) || d != std::trunc(d) || d < double(lo) || d > double(hi)) return false;
    *out = int64_t(d);
    return true;
}

void drv_methods_init(void) {
    jstr_init(&drv_temp_str, 1024);
    json_init_buffer(&temp_json_buffer, nullptr);
    // "exist" takes its params whole: an array of names.
    ns_rpc_api_request("exist", api_exist, nullptr, "params", "result");
    ns_rpc_api_request("list", api_list, nullptr, nullptr, "result");
    ns_rpc_api_request("status", api_status, nullptr, "vars", "result");
    ns_rpc_api_request("set", api_set, nullptr, "var,value,payload", "result");
    ns_rpc_api_request("info", api_info, nullptr, nullptr, "var_count,signals");
    ns_rpc_api_request("varinfo", api_varinfo, nullptr, "var", "var");
}

uint64_t drv_methods_shrink(void) {
    uint64_t bytes = jstr_shrink_unused(&drv_temp_str, &temp_peak, 1024);
    if (temp_json_buffer.size <= DRV_SHRINK_KEEP) return bytes;
    bytes += temp_json_buffer.size;
    json_free_buffer(&temp_json_buffer);
    return bytes;
}

void drv_methods_free(void) {
    jstr_free(&drv_temp_str);
    json_free_buffer(&temp_json_buffer);
}

void drv_ex_api_set(ns_rpc_request_t *req) { api_set(req); }

void drv_response_set_var(ns_rpc_request_t *req, int code) { ns_rpc_response(req, code); }

void drv_response_set_var_ex(ns_rpc_request_t *req, int code, const char *message) {
    if (code) ns_rpc_response_error(req, code, message, nullptr, 0);
    else
        ns_rpc_response_true(req);
}
