// corc: the core client of daemons that follow the core's variables without being drivers.
// It loads the daemon's own variable file (and reloads it when it changes), keeps one program
// record per "vars" row, subscribes to the core's "update" for the core variables the rows name
// (again after every load and every reconnect), hands each received change to the program once
// per row that names the variable, and sends "set" to the core.
//
// Ownership: the module allocates and frees `corc_vars` (zero-filled at every load, contents
// belong to the program) and owns a copy of every text read with corc_param_str, valid until
// the unload hooks of the next good load have run; the file's text and parse are freed as soon
// as the rows are loaded. Row tokens and the getters are valid only inside corc_on_upload_var;
// the payload token of corc_on_update only during that call. Everything runs on the event-loop
// thread.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "rpc/ns_rpc.h"

// Answer of corc_set_var: 0 on success, else the error code of the core's answer or of the
// request's failure (time-out, connection).
typedef void (*corc_set_cb_t)(int32_t code, void *user);

// Parameters, set before corc_init.
extern ns_rpc_t *corc_param_connection;   // the "core" peer; every request goes through it
extern const char *corc_param_vars_file;  // none: no table is ever loaded
extern int32_t corc_param_var_size;       // bytes of one program record in corc_vars
extern int32_t corc_param_no_initial;     // "no_initial" of the subscription (0: current values first)
// 1: the first subscription asks for the core's whole history ("buffer_id" 1), not only the
// current values, so what the core published before the client came is not collapsed.
extern int32_t corc_param_replay;

// Hooks (none is skipped).
extern void (*corc_on_log)(const char *line);
extern void (*corc_on_before_unload)(void);  // before the old rows go, at every load and at corc_free
extern void (*corc_on_unload_var)(int32_t row);
// After the client read the row's "varid": the hook's getter calls come second, always in one
// fixed order on every row.
extern void (*corc_on_upload_var)(int32_t row, const json_tok_t *tok);
extern void (*corc_on_after_upload)(void);  // after all new rows, before the resubscription
// time: ms since the Unix epoch.
extern void (*corc_on_update)(int32_t row, uint64_t time, double value, int32_t error, const json_tok_t *payload);
// The core could not replay the changes after the last one the client had (its history
// dropped them): since is the time of the last change delivered before them (ms). Called before
// the changes of the replay.
extern void (*corc_on_history_lost)(uint64_t since);
// Inside corc_on_update: the change comes in the answer to a subscription that asked for a
// replay (from the core's history, or a current value), which the program may have had already.
extern bool corc_initial;

// The loaded table.
extern void *corc_vars;
extern int32_t corc_vars_count;
extern int32_t corc_sn;       // raised at every good load; "sn" of the subscription
extern char *corc_signature;  // none when the table has none

void corc_init(void);
void corc_free(void);
// Gives back what the client's request buffer grew to for a large table (a program's
// service_on_shrink calls it); returns the bytes given back.
uint64_t corc_shrink(void);

// Cells of a row handed to corc_on_upload_var; the default when the cell is absent or the
// token is no such row.
int64_t corc_param_int(const json_tok_t *row, const char *key, int64_t def);
double corc_param_dbl(const json_tok_t *row, const char *key, double def);
const char *corc_param_str(const json_tok_t *row, const char *key, const char *def);

// Sends "set" for the core variable of the row; payload is raw JSON (none or length 0: no
// payload). cb gets the code exactly once, at once for a row outside the table or without a
// core variable or a value that is not finite (NS_RPC_ERROR_PARAMS) and when there is no connection or the connection refuses
// the request (NS_RPC_ERROR_DISCONNECTED).
void corc_set_var(int32_t row, double value, const char *payload, uint32_t payload_len, corc_set_cb_t cb, void *user);
