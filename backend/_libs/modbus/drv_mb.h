// drv_mb: the Modbus master driver, one source built three times on the driver framework:
// Modbus TCP (ns_mbtcp), RTU on serial lines (ns_mbrtu) and RTU frames over TCP (ns_mbrot).
// Each node row is one slave on a transport connection that nodes with the same peer share;
// each variable is one value of a register, coil or input. Due variables are merged into read
// requests, one ordered queue per connection (writes, then high-priority reads, then reads),
// and responses are decoded into the framework's variables.
//
// Ownership: mb_var_t and mb_node_t live in the framework's per-variable and per-node areas
// (zeroed at every load); connections, requests and metric records are this module's, made at
// load and freed before the next load (drv_mb_before_unload). A queued write holds its caller's
// "set" request until it answers it, exactly once. Main thread only.
#pragma once

#include "base/index.h"
#include "base/vec.h"
#include "drv/drv.h"
#include "rpc/ns_rpc.h"

#include <cstdint>
#include <cstring>
#include <vector>

// Which transport the program is built on.
enum { DRV_MB_TCP = 0, DRV_MB_RTU = 1, DRV_MB_ROT = 2 };

// Error codes are the build's base (4170, 4280, 4370) plus these offsets.
enum {
    DRV_MB_ERR_RESPONSE = 0,  // malformed or mismatched response, exception 0 or above 11
    DRV_MB_ERR_MB01 = 1,      // +n: exception code n, 1..11
    DRV_MB_ERR_REQUEST_TIMEOUT = 12,
    DRV_MB_ERR_CONNECT_TIMEOUT = 13,  // serial build: PORT_ERROR
    DRV_MB_ERR_DISCONNECTED = 14,     // serial build: PORT_CLOSED
    DRV_MB_ERR_QUEUE_OVERFLOW = 15,
    DRV_MB_ERR_DUPL_REQUEST_REJECTED = 16,
    DRV_MB_ERR_VALUE_RANGE = 17,  // a written value the variable's format cannot hold
    DRV_MB_ERR_REG_TYPE = 18,     // a "reg_type" the driver does not know: never read or written
    DRV_MB_ERR_COUNT = 19,
};

// Register types (mb_var_t.reg_type); a read request's function is its register type.
enum { MB_REG_NONE = 0, MB_REG_COIL = 1, MB_REG_DI = 2, MB_REG_HR = 3, MB_REG_IR = 4 };

struct mb_metric_t {
    int32_t code;      // 0: unknown name, never computed
    uint64_t sample1;  // counter at the last sample
    uint64_t sample2;  // second counter, or the monotonic time of the last sample for rates
};

// 32 bytes: the poll scan reads the record of every polled variable at each pass. What few
// variables have (a schedule, a metric) lives beside the table (drv_mb_cron, drv_mb_metric).
struct mb_var_t {
    int64_t next;          // kept by drv_is_time
    uint8_t raw[4];        // register image in wire order, last read or last written
    uint32_t period : 24;  // ms
    uint32_t ignore : 4;   // consecutive read errors not reported
    uint32_t errors : 4;   // consecutive read errors not yet reported
    // From nodeid to the byte before format: what makes a variable continue the request of
    // the one before it, compared by the poll scan as one word (drv_mb_join_word).
    uint16_t nodeid;
    uint16_t address;   // on the wire
    uint16_t group_id;  // merge mode 4 only; 0 on nodes of other modes
    uint8_t slave;
    uint8_t reg_type : 4;
    uint8_t hipri : 1;
    uint8_t cron : 1;     // polled on the schedule drv_mb_cron gives instead of the period
    uint8_t metric : 1;   // a metric variable (drv_mb_metric), never polled
    uint8_t format;       // modbus format code
    uint8_t bit : 5;      // bit number + 1 for bit formats
    uint8_t regs : 2;     // 1 or 2 registers
    uint8_t pending : 1;  // a read is queued and not completed
    uint8_t read : 1;     // raw holds what the device had since this load
    uint8_t done : 1;     // a read of it completed since this load, with or without a value
};

// The fields of the variable from nodeid up to format, as one word.
static inline uint64_t drv_mb_join_word(const mb_var_t *v) {
    uint64_t w;
    memcpy(&w, &v->nodeid, sizeof w);
    return w;
}

struct mb_connection_t;

// Node merge modes: how due reads of one slave join into one request.
enum {
    MB_MERGE_NONE = 0,        // a request per variable
    MB_MERGE_CONTIGUOUS = 1,  // neighbours without a gap
    MB_MERGE_GAPS = 2,        // gaps read along
    MB_MERGE_GROUP = 4,       // variables of one "group" id
};

struct mb_node_t {
    mb_connection_t *con;
    uint8_t slave;
    uint8_t merge;    // merge mode of the node's reads
    uint8_t fc16;     // holding-register writes use function 16, else function 6
    int16_t offset;   // address offset
    uint16_t ignore;  // "ignore_errors"
    index_t metrics;  // variable index -> variable index of the node's metric variables
    uint32_t metric_count;
    uint64_t response_time, requests, errors, success, vars, regs;
};

// mb_connection_t.flags
enum : uint16_t {
    MB_CON_CONNECTED = 1 << 0,
    MB_CON_BUSY = 1 << 1,
    MB_CON_APPENDED = 1 << 2,
    MB_CON_KEEPALIVE = 1 << 3,
    MB_CON_ASYNC = 1 << 4,
    MB_CON_CONNECTING = 1 << 5,
    MB_CON_DISCONNECTING = 1 << 6,
    MB_CON_CONNECT_TIMED_OUT = 1 << 7,
    MB_CON_SHARECON = 1 << 8,
    MB_CON_LATE = 1 << 9,  // serial: a request timed out, its reply may still come
};

struct mb_request_t;

// The requests one pipelining walk sent. Their read answers are held until none of them is in
// flight any more: a device that labels answers with the wrong transaction id shows it only
// by an id not in flight or answered twice, maybe at the last answer, and until then none of
// the batch's values may be published.
struct mb_batch_t {
    uint32_t out;      // sent and neither answered nor failed
    uint32_t held;     // read answers held
    uint32_t members;  // requests that point here
};

struct mb_connection_t {
    uint32_t timeout;  // ms for a connect and for a response
    uint32_t delay;    // ms between a response and the next request
    uint16_t next_tid;
    uint16_t flags;  // MB_CON_
    // The variable index of every polled variable in the order of their keys (drv_mb_var_key):
    // the key is read from the variable's own fields, so an entry takes 4 bytes instead of 12.
    int32_t *polled;
    uint32_t polled_count;
    mb_request_t *head, *tail;
    uint64_t idle_until;  // pipelining: every request went out and none can time out before then
    // Pipelining: a bit per transaction id in flight and their count; none on other connections.
    uint64_t *tids;
    uint32_t tids_out;
    mb_batch_t *batch;            // of the walk under way, none between walks
    mb_request_t *last_answered;  // Modbus TCP: the request the last answer was for, or none
    uint64_t last_response;
    uint64_t quiet_until;  // serial: no request before the line was silent until then
    int64_t due_at;        // drv_clk before which none of its polled variables is due
    std::vector<mb_node_t *> nodes;
    char *host;  // TCP builds; device path in the serial build
    uint16_t port;
    uint32_t speed;  // serial line settings, from the first node on the path
    uint8_t parity, stop_bits, flow, mode;
    uint64_t connect_start;
    void *transport;  // ns_mbtcp_t (TCP builds) or ns_mbrtu_t; none until the first load ends
};

// mb_request_t.flags
enum : uint8_t {
    MB_RQ_NEW = 1 << 0,  // not yet logged
    MB_RQ_READ = 1 << 1,
    MB_RQ_WRITE = 1 << 2,
    MB_RQ_SENT = 1 << 3,
    MB_RQ_HIPRI = 1 << 4,
    MB_RQ_LEAD = 1 << 5,      // the half of a function-6 pair that is sent first
    MB_RQ_ANSWERED = 1 << 6,  // its answer is in, to be decoded once the next request is out or
                              // (pipelining) once its batch is settled
};

struct mb_contrib_t {
    mb_node_t *node;
    uint16_t regs;
    uint16_t vars;
};

struct mb_request_t {
    uint64_t send_time;
    uint16_t tid;
    uint16_t start;
    uint16_t count;
    uint8_t slave;
    uint8_t function;
    uint8_t reg_type : 4;
    uint8_t merge : 2;
    uint8_t gap : 2;  // 1 contiguous, 2 a gap was merged, 0 for modes 0 and 4
    uint8_t flags;    // MB_RQ_
    uint8_t resends;  // times it was sent again after its connection broke
    uint16_t group_id;
    uint8_t data[4];  // write data
    int32_t var_count;
    vec_t contribs;  // mb_contrib_t per contributing node
    ns_rpc_request_t *client;
    double value;  // what the device holds after the write
    int32_t var_index;
    uint64_t first;     // reads: polled-list position of the first entry of the request's key
    mb_batch_t *batch;  // pipelining: the walk that sent it
    uint8_t *answer;    // pipelining: a read's answer held for its batch (after the function code)
    uint32_t answer_len;
    mb_request_t *partner;
    mb_request_t *prev, *next;
};

// Key of the polled list: every variable read from one register position.
static inline int64_t drv_mb_key(uint8_t slave, unsigned reg_type, uint16_t group_id, uint16_t address) {
    return (int64_t)slave << 36 | (int64_t)reg_type << 32 | (int64_t)group_id << 16 | address;
}
static inline int64_t drv_mb_var_key(const mb_var_t *v) {
    return drv_mb_key(v->slave, v->reg_type, v->group_id, v->address);
}

// Requests a write is sent again after its connection broke before the request fails with
// DISCONNECTED (PORT_CLOSED): a request that makes the peer drop the line is not retried forever.
enum { DRV_MB_MAX_RESENDS = 2 };

extern int drv_mb_build;         // DRV_MB_TCP, DRV_MB_RTU or DRV_MB_ROT
extern int drv_mb_error_base;    // 4170, 4280 or 4370
extern int drv_mb_param_log_mb;  // "log_mb"
extern std::vector<mb_connection_t *> drv_mb_cons;

// Driver-wide counters (metric variables).
extern uint64_t drv_mb_total_requests, drv_mb_total_errors, drv_mb_total_success, drv_mb_total_response_time,
    drv_mb_total_affected_vars, drv_mb_total_affected_regs, drv_mb_total_queue;

// Writer of the driver's " APP" lines on a connection number (0: none); drv_mb_main sets
// drv_log_app. Answer of a queued "set"; drv_mb_main sets drv_response_set_var.
extern void (*drv_mb_on_log)(uint32_t number, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writer of the "  MB" lines that trace each request (created, sent, answered, done); set by
// drv_mb_init only when "log_mb" is on, none otherwise.
extern void (*drv_mb_on_trace)(uint32_t number, const char *format, ...) __attribute__((format(printf, 2, 3)));
extern void (*drv_mb_on_answer)(ns_rpc_request_t *req, int code);

static inline mb_var_t *drv_mb_var(int index) { return (mb_var_t *)drv_vars_data + index; }
static inline mb_node_t *drv_mb_node(uint32_t nodeid) {
    return nodeid < drv_nodes_count ? (mb_node_t *)drv_nodes_data + nodeid : nullptr;
}
static inline int drv_mb_err(int offset) { return drv_mb_error_base + offset; }
// The schedule of a variable marked cron, the samples of one marked metric; none for others.
const char *drv_mb_cron(int index);
mb_metric_t *drv_mb_metric(int index);

// Program start: sets the build's error codes, sizes and hooks, then runs drv_main. The
// program's main has set the title, socket and port.
int drv_mb_main(int build);
// The build's error codes and the record sizes (also what tests call instead of drv_mb_main).
void drv_mb_setup(int build);

// Framework hooks (drv_mb.cpp: records and connections).
void drv_mb_init(void);
void drv_mb_free(void);
void drv_mb_conflog(cfg_t *cfg);
void drv_mb_upload_node(int index, const json_tok_t *row);
void drv_mb_upload_var(int index, const json_tok_t *row);
void drv_mb_after_upload(void);
void drv_mb_before_unload(void);
// The first pass after a load: drv_mb_first_read counts a polled variable's first completed
// read; drv_mb_first_pass_check, after a reply, publishes the pass's values at once when every
// polled variable has had one, instead of at the next tick.
void drv_mb_first_read(mb_var_t *v);
void drv_mb_first_pass_check(void);
// drv_mb_poll.cpp
void drv_mb_loop(void);
// drv_mb_write.cpp
void drv_mb_set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len);

// Transport control (drv_mb.cpp).
void drv_mb_connect(mb_connection_t *con);
void drv_mb_disconnect(mb_connection_t *con);
void drv_mb_restart(mb_connection_t *con);  // serial: close and reopen the port
void drv_mb_send_frame(mb_connection_t *con, const mb_request_t *r, const uint8_t *data, uint8_t len);
// The request log line on the application channel: connection events, retries and failed
// requests ("connect host", "retry request", "request processed - <error>" ...). r may be none.
void drv_mb_log_req(const mb_connection_t *con, const mb_request_t *r, const char *dir, const char *msg,
                    const char *detail);
// The same line on the "  MB" channel, for a request's ordinary course: one line per step of
// every poll filled a site's log within minutes on the application channel.
void drv_mb_log_trace(const mb_connection_t *con, const mb_request_t *r, const char *dir, const char *msg);

// Queue (drv_mb_poll.cpp).
mb_request_t *drv_mb_create_request(mb_connection_t *con);
void drv_mb_add_request(mb_connection_t *con, mb_request_t *r);
void drv_mb_insert_write_request(mb_connection_t *con, mb_request_t *r);
void drv_mb_insert_hipri_request(mb_connection_t *con, mb_request_t *r);
void drv_mb_del_request(mb_connection_t *con, mb_request_t *r);
// Counts a node's registers and one variable into the request's statistics.
void drv_mb_contribute(mb_request_t *r, mb_node_t *n, uint16_t regs);
void drv_mb_process_request_vars(void);
void drv_mb_process_con_requests(mb_connection_t *con);
// Completes a request (values or errors to its variables, answer to its caller) and deletes it.
// data: a response's bytes after the function code.
void drv_mb_close_request(mb_connection_t *con, mb_request_t *r, const uint8_t *data, uint32_t len, int error);
// The response check every build applies: 0, or the error code of the request.
int drv_mb_check_response(const mb_request_t *r, uint8_t unit, uint8_t function, const uint8_t *data, uint32_t len);
// A received frame on the connection (transport callbacks): match, check and complete.
void drv_mb_on_frame(mb_connection_t *con, uint16_t tid, uint8_t unit, uint8_t function, const uint8_t *data,
                     uint32_t len);
void drv_mb_on_connected(mb_connection_t *con, int connected);
void drv_mb_on_port_error(mb_connection_t *con, int code);
// TCP builds: a transport error. A connect that fails (refused, no such address) fails the
// unsent requests at once, logged with the system's reason; other errors are logged, and the
// disconnection that follows them does the rest.
void drv_mb_on_transport_error(mb_connection_t *con, int code);
// A read error on a variable, published unless the node ignores this many in a row.
void drv_mb_change_error(int index, int error);

// Writes and metrics (drv_mb_write.cpp).
mb_request_t *drv_mb_check_write_queue(mb_connection_t *con, int index, double value);
void drv_mb_close_write(mb_connection_t *con, mb_request_t *r, int error);
void drv_mb_process_metric_vars(void);
int drv_mb_metric_code(const char *name);
