// Core client: the "update" subscription, the walk over received changes and "set".
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/jstr.h"
#include "rpc/corc_internal.h"

namespace {

jstr_t js;            // options and params of outgoing requests
uint16_t consess;     // connect count of the connection at the last resubscription
bool closed = false;  // the core closed the subscription while connected
// Change id of the last applied message that came from the core's history: a subscription
// made again (the core dropped a stalled client, or the connection came back) replays what
// the history still holds after it.
uint64_t last_change = 0;
uint64_t last_time = 0;  // the latest time of a change delivered: where a gap the core reports starts

struct set_ctx_t {
    corc_set_cb_t cb;
    void *user;
};

bool connected(const ns_rpc_t *c) { return c && (c->flags & NS_RPC_F_CONNECTED); }

void on_update(ns_rpc_subscription_t *sub, void *) {
    if (sub->flags & NS_RPC_SUB_CLOSE) {
        // Taken up by the next poll pass, not here: a peer that refuses the subscription at
        // once would otherwise be asked again and again as fast as it answers.
        closed = connected(sub->rpc);
        return;
    }
    if (sub->data) corc_apply_update(sub->data, sub->rpc->number);
}

void on_set_answer(ns_rpc_request_t *, ns_rpc_response_t *resp, void *user) {
    set_ctx_t *ctx = static_cast<set_ctx_t *>(user);
    int32_t code = 0;
    if (resp->error) {
        code = int32_t(json_param_int_def(resp->error, "code", 0));
        // An error answer is never a success, whatever its code says.
        if (!code) code = NS_RPC_ERROR_INTERNAL;
    }
    ctx->cb(code, ctx->user);
    free(ctx);
}

// Every row that names the variable, in row order. A core sends the changes of a message by
// variable, so the rows of a change mostly start where those of the one before ended: that
// place is tried before a search.
void deliver(int64_t varid, uint64_t time, double value, int32_t error, const json_tok_t *payload, size_t *next) {
    if (varid > INT32_MAX) return;
    size_t n = corc_index.size(), at = *next;
    bool follows = at < n && corc_index[at].varid == varid && (at == 0 || corc_index[at - 1].varid < varid);
    if (!follows)
        at = size_t(std::lower_bound(corc_index.begin(), corc_index.end(), corc_entry_t{int32_t(varid), INT32_MIN}) -
                    corc_index.begin());
    for (; at < n && corc_index[at].varid == varid; at++)
        corc_on_update(corc_index[at].row, time, value, error, payload);
    *next = at;
}

}  // namespace

void corc_sub_init(void) { jstr_init(&js, 1024); }

uint64_t corc_shrink(void) { return jstr_shrink(&js, 1024); }

void corc_sub_free(void) {
    jstr_free(&js);
    consess = 0;
    closed = false;
    last_change = 0;
    last_time = 0;
}

void corc_check_connection(void) {
    ns_rpc_t *c = corc_param_connection;
    if (c && (c->connects != consess || closed)) corc_resubscribe();
}

void corc_resubscribe(void) {
    ns_rpc_t *c = corc_param_connection;
    if (!c) return;
    consess = c->connects;
    closed = false;
    // The next connect raises the count, and the next poll pass comes here again.
    if (!connected(c)) return;
    jstr_reset(&js);
    jstr_opn_obj(&js);
    if (corc_signature) jstr_akey_ustr(&js, "signature", 9, corc_signature, 0);
    jstr_akey_int(&js, "sn", 2, corc_sn);
    jstr_akey_int(&js, "as_index", 8, 1);
    jstr_akey_int(&js, "defined", 7, 1);
    jstr_akey_int(&js, "no_initial", 10, corc_param_no_initial);
    if (last_change || corc_param_replay) jstr_akey_uint(&js, "buffer_id", 9, last_change + 1);
    jstr_akey(&js, "vars", 4);
    jstr_opn_arr(&js);
    jstr_run_t run;  // the index is sorted by varid: a contiguous table is one run
    for (const corc_entry_t &e : corc_index) jstr_run_add(&js, &run, e.varid);
    jstr_run_flush(&js, &run);
    jstr_cls_arr(&js);
    jstr_cls_obj(&js);
    corc_log(0, "resubscribe for %u vars", unsigned(corc_index.size()));
    ns_rpc_api_log_next_subscription("event,options/vars", "events", "changes");
    ns_rpc_unsubscribe(c, "update", nullptr, nullptr, 0, nullptr, nullptr);
    ns_rpc_api_log_next_subscription("event,options/vars", "events", "changes");
    ns_rpc_subscribe(c, "update", nullptr, js.buf, int(js.len), on_update, nullptr);
}

void corc_apply_update(const json_tok_t *data, uint32_t number) {
    if (json_param_int_def(data, "sn", 0) != corc_sn) {
        corc_log(number, "update, signature mismatch");
        return;
    }
    const json_tok_t *changes = json_param_tok(data, "changes");
    if (!changes) return;
    // Ids the core's history no longer held when it answered this client's "buffer_id": a gap
    // for a client that had the changes before them (at its first subscription it had none).
    if (const json_tok_t *lost = json_param_tok(data, "lost"); lost && lost->type == JSON_ARRAY && lost->size == 2) {
        corc_log(number, "history lost: changes %jd - %jd", intmax_t(json_toi(lost + 1)), intmax_t(json_toi(lost + 2)));
        if (last_change && corc_on_history_lost) corc_on_history_lost(last_time);
    }
    // The latest, not the largest: a core that started a new history numbers from 1 again.
    if (int64_t id = json_param_int_def(data, "buffer_id", 0); id > 0) last_change = uint64_t(id);
    corc_initial = json_param_int_def(data, "initial", 0) != 0;
    corc_log(number, "update start, %u changes", unsigned(changes->size));
    int64_t t = json_param_int_def(data, "time", 0);
    if (changes->type == JSON_ARRAY && t && corc_on_update) {
        const json_tok_t *row = changes + 1;
        size_t next = 0;
        for (int32_t k = 0; k < changes->size; k++, row += json_span(row)) {
            // A short row is skipped whole: its step does not count either.
            if (row->type != JSON_ARRAY || row->size < 3) continue;
            const json_tok_t *cell[5] = {row + 1};
            int32_t cells = std::min<int32_t>(row->size, 5);
            for (int32_t i = 1; i < cells; i++) cell[i] = cell[i - 1] + json_span(cell[i - 1]);
            t += json_toi(cell[1]);
            if (t > 0 && uint64_t(t) > last_time) last_time = uint64_t(t);
            int64_t varid = json_toi(cell[0]);
            if (varid >= 0)
                deliver(varid, uint64_t(t), json_tod(cell[2]), cells > 3 ? int32_t(json_toi(cell[3])) : 0,
                        cells > 4 ? cell[4] : nullptr, &next);
        }
    }
    corc_initial = false;
    corc_log(number, "update end");
}

void corc_set_var(int32_t row, double value, const char *payload, uint32_t payload_len, corc_set_cb_t cb, void *user) {
    corc_log(0, "set var: #%u = %f, payload: %uB", unsigned(row), value, payload_len);
    // The writer would put a non-finite number on the wire as 0: a value nobody asked for.
    if (row < 0 || row >= corc_vars_count || corc_varid_by_index[row] < 0 || !std::isfinite(value)) {
        cb(NS_RPC_ERROR_PARAMS, user);
        return;
    }
    if (!corc_param_connection) {
        cb(NS_RPC_ERROR_DISCONNECTED, user);
        return;
    }
    jstr_reset(&js);
    jstr_opn_obj(&js);
    if (corc_signature) jstr_akey_ustr(&js, "signature", 9, corc_signature, 0);
    jstr_akey_int(&js, "var", 3, corc_varid_by_index[row]);
    jstr_akey_dbl(&js, "value", 5, value);
    if (payload && payload_len) jstr_akey_raw(&js, "payload", 7, payload, payload_len);
    jstr_cls_obj(&js);
    ns_rpc_api_log_next_request("var,value,payload", "result");
    set_ctx_t *ctx = static_cast<set_ctx_t *>(malloc(sizeof *ctx));
    *ctx = {cb, user};
    // A connection in its cleanup refuses the request: then no answer comes to free ctx.
    if (ns_rpc_request(corc_param_connection, "set", js.buf, js.len, on_set_answer, ctx) == 0) return;
    free(ctx);
    cb(NS_RPC_ERROR_DISCONNECTED, user);
}
