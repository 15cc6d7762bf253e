// Modbus driver: build setup, error codes, node and variable columns, shared connections
// and the transports under them.
#include "modbus/drv_mb.h"

#include "base/err.h"
#include "base/logger.h"
#include "modbus/modbus.h"
#include "modbus/ns_mbrot.h"
#include "modbus/ns_mbrtu.h"
#include "modbus/ns_mbtcp.h"
#include "rpc/service.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

static_assert(sizeof(mb_var_t) == 32, "the poll scan reads the record of every polled variable at each pass");
static_assert(offsetof(mb_var_t, format) == offsetof(mb_var_t, nodeid) + 8, "drv_mb_join_word reads one word");

int drv_mb_build = DRV_MB_TCP;
int drv_mb_error_base = 4170;
int drv_mb_param_log_mb = 0;
std::vector<mb_connection_t *> drv_mb_cons;

uint64_t drv_mb_total_requests, drv_mb_total_errors, drv_mb_total_success, drv_mb_total_response_time,
    drv_mb_total_affected_vars, drv_mb_total_affected_regs, drv_mb_total_queue;

void (*drv_mb_on_log)(uint32_t number, const char *format, ...) = nullptr;
void (*drv_mb_on_trace)(uint32_t number, const char *format, ...) = nullptr;
void (*drv_mb_on_answer)(ns_rpc_request_t *req, int code) = nullptr;

// Variable index -> what only a few variables have; emptied before every load.
static std::unordered_map<int, const char *> crons;  // texts in the loaded table
static std::unordered_map<int, mb_metric_t> metrics;

const char *drv_mb_cron(int index) {
    auto it = crons.find(index);
    return it == crons.end() ? nullptr : it->second;
}

mb_metric_t *drv_mb_metric(int index) {
    auto it = metrics.find(index);
    return it == metrics.end() ? nullptr : &it->second;
}

static const struct {
    const char *word;  // in the error names
    int base;
} builds[] = {{"NETBUS", 4170}, {"SERBUS", 4280}, {"TUNBUS", 4370}};

static bool serial() { return drv_mb_build == DRV_MB_RTU; }

static const char *parity_letter(uint8_t parity) { return parity == 0 ? "N" : parity == 1 ? "O" : "E"; }

// Error names are built once per build: the registry keeps pointers to them.
static void register_errors(void) {
    static char names[3][DRV_MB_ERR_COUNT][48];
    const char *word = builds[drv_mb_build].word;
    for (int i = 0; i < DRV_MB_ERR_COUNT; i++) {
        char *n = names[drv_mb_build][i];
        if (i >= DRV_MB_ERR_MB01 && i < DRV_MB_ERR_REQUEST_TIMEOUT) {
            snprintf(n, sizeof names[0][0], "DRV_%s_ERROR_MB%02d", word, i);
        } else {
            const char *what = i == DRV_MB_ERR_RESPONSE          ? "RESPONSE"
                               : i == DRV_MB_ERR_REQUEST_TIMEOUT ? "REQUEST_TIMEOUT"
                               : i == DRV_MB_ERR_CONNECT_TIMEOUT ? (serial() ? "PORT_ERROR" : "CONNECT_TIMEOUT")
                               : i == DRV_MB_ERR_DISCONNECTED    ? (serial() ? "PORT_CLOSED" : "DISCONNECTED")
                               : i == DRV_MB_ERR_QUEUE_OVERFLOW  ? "QUEUE_OVERFLOW"
                               : i == DRV_MB_ERR_VALUE_RANGE     ? "VALUE_RANGE"
                               : i == DRV_MB_ERR_REG_TYPE        ? "REG_TYPE"
                                                                 : "DUPL_REQUEST_REJECTED";
            snprintf(n, sizeof names[0][0], "DRV_%s_ERROR_%s", word, what);
        }
        errreg(drv_mb_error_base + i, n, __FILE__, __LINE__, __func__);
    }
}

void drv_mb_setup(int build) {
    drv_mb_build = build;
    drv_mb_error_base = builds[build].base;
    drv_init_errors();
    register_errors();
    drv_param_var_data_size = sizeof(mb_var_t);
    drv_param_node_data_size = sizeof(mb_node_t);
    drv_param_rand_period = 0;
}

// ---- Log lines ----

static void log_mb_line(const char *text) { logger(service_logger, "  MB %s", text); }

static void log_mb_trace(uint32_t number, const char *format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    logger(service_logger, "  MB [%09u] %s", number, text);
}

void drv_mb_conflog(cfg_t *cfg) { drv_mb_param_log_mb = cfg_flag(cfg, "log_mb", 0) && service_param_logger_enabled; }

static uint32_t transport_id(const mb_connection_t *con) {
    if (!con || !con->transport) return 0;
    return serial() ? ((ns_mbrtu_t *)con->transport)->id : ((ns_mbtcp_t *)con->transport)->id;
}

static const char *function_name(unsigned f) {
    switch (f) {
    case MB_FC_READ_CL: return "RD01 CL";
    case MB_FC_READ_DI: return "RD02 DI";
    case MB_FC_READ_HR: return "RD03 HR";
    case MB_FC_READ_IR: return "RD04 IR";
    case MB_FC_WRITE_CL: return "WR05 CL";
    case MB_FC_WRITE_HR: return "WR06 HR";
    case MB_FC_WRITE_CLS: return "WR15 CL";
    case MB_FC_WRITE_HRS: return "WR16 HR";
    default: return "UNKNOWN";
    }
}

static void log_req_to(void (*sink)(uint32_t, const char *, ...), const mb_connection_t *con, const mb_request_t *r,
                       const char *dir, const char *msg, const char *detail) {
    char tid[8] = "----", text[64] = "";
    if (r) {
        char range[16];
        snprintf(tid, sizeof tid, "%04X", r->tid);
        if (r->count > 1) snprintf(range, sizeof range, "%u - %u", r->start, r->start + r->count - 1u);
        else
            snprintf(range, sizeof range, "%u", r->start);
        snprintf(text, sizeof text, "SLV%03u %s %s%s | ", r->slave, function_name(r->function), range,
                 (r->flags & MB_RQ_HIPRI) ? " HIPRI" : "");
    }
    const char *dash = detail ? "- " : "";
    if (!detail) detail = "";
    if (serial())
        sink(transport_id(con), "%s | %13s %07u %s %u %s %s%s %s%s", tid, con->host, con->speed,
             parity_letter(con->parity), con->stop_bits, dir, text, msg, dash, detail);
    else
        sink(transport_id(con), "%s | %15s:%05u %s %s%s %s%s", tid, con->host, con->port, dir, text, msg, dash, detail);
}

void drv_mb_log_req(const mb_connection_t *con, const mb_request_t *r, const char *dir, const char *msg,
                    const char *detail) {
    // Formatting the line costs more than the request itself: none while the app log is off.
    if (!drv_mb_on_log || (drv_mb_on_log == drv_log_app && !service_param_log_app)) return;
    log_req_to(drv_mb_on_log, con, r, dir, msg, detail);
}

void drv_mb_log_trace(const mb_connection_t *con, const mb_request_t *r, const char *dir, const char *msg) {
    if (drv_mb_on_trace) log_req_to(drv_mb_on_trace, con, r, dir, msg, nullptr);
}

// ---- Transports ----

static int cb_mbtcp(ns_mbtcp_t *ctx, int event, void *data, void *user_data) {
    mb_connection_t *con = (mb_connection_t *)user_data;
    if (!con || con->transport != ctx) return 0;
    switch (event) {
    case NS_MBTCP_EV_CONNECTED:
    case NS_MBTCP_EV_DISCONNECTED: drv_mb_on_connected(con, event == NS_MBTCP_EV_CONNECTED); break;
    case NS_MBTCP_EV_FRAME:
        if (drv_mb_build == DRV_MB_ROT) {
            const ns_mbrtu_frame_t *f = (const ns_mbrtu_frame_t *)data;
            drv_mb_on_frame(con, 0, f->slave, f->function, f->data, f->length);
        } else {
            const ns_mbtcp_frame_t *f = (const ns_mbtcp_frame_t *)data;
            drv_mb_on_frame(con, f->transaction, f->unit, f->function, f->data, f->length - 2u);
        }
        break;
    case NS_MBTCP_EV_ERROR: drv_mb_on_transport_error(con, *(const uint16_t *)data); break;
    }
    return 0;
}

static int cb_mbrtu(ns_mbrtu_t *ctx, int event, void *data, void *user_data) {
    mb_connection_t *con = (mb_connection_t *)user_data;
    if (!con || con->transport != ctx) return 0;
    switch (event) {
    case NS_MBRTU_EV_OPENED:
    case NS_MBRTU_EV_CLOSED: drv_mb_on_connected(con, event == NS_MBRTU_EV_OPENED); break;
    case NS_MBRTU_EV_FRAME: {
        const ns_mbrtu_frame_t *f = (const ns_mbrtu_frame_t *)data;
        drv_mb_on_frame(con, 0, f->slave, f->function, f->data, f->length);
        break;
    }
    case NS_MBRTU_EV_ERROR: drv_mb_on_port_error(con, *(uint16_t *)data); break;
    }
    return 0;
}

static void create_transport(mb_connection_t *con) {
    switch (drv_mb_build) {
    case DRV_MB_TCP: con->transport = ns_mbtcp_create(con->host, con->port, con->timeout, 1, cb_mbtcp, con); break;
    case DRV_MB_ROT: con->transport = ns_mbrot_create(con->host, con->port, con->timeout, 1, cb_mbtcp, con); break;
    default:
        con->transport = ns_mbrtu_open_as_master(con->host, con->speed, con->parity, con->stop_bits, con->flow,
                                                 con->mode, cb_mbrtu, con);
        if (con->transport && (((ns_mbrtu_t *)con->transport)->flags & NS_MBRTU_F_OPEN)) con->flags |= MB_CON_CONNECTED;
    }
}

// The record goes away before the transport's last events: they must not reach it.
static void delete_transport(mb_connection_t *con) {
    if (!con->transport) return;
    if (serial()) {
        ns_mbrtu_t *x = (ns_mbrtu_t *)con->transport;
        x->user_data = nullptr;
        ns_mbrtu_close(x);
    } else {
        ns_mbtcp_t *x = (ns_mbtcp_t *)con->transport;
        x->user_data = nullptr;
        drv_mb_build == DRV_MB_ROT ? ns_mbrot_delete(x) : ns_mbtcp_delete(x);
    }
    con->transport = nullptr;
}

void drv_mb_connect(mb_connection_t *con) {
    if (drv_mb_build == DRV_MB_ROT) ns_mbrot_connect((ns_mbtcp_t *)con->transport);
    else
        ns_mbtcp_connect((ns_mbtcp_t *)con->transport);
}

// A connect still under way is dropped at once, so that the next connect is not refused while
// the network layer's disconnection is pending.
void drv_mb_disconnect(mb_connection_t *con) {
    ns_mbtcp_t *x = (ns_mbtcp_t *)con->transport;
    if (drv_mb_build == DRV_MB_ROT) ns_mbrot_disconnect(x);
    else
        ns_mbtcp_disconnect(x);
    if (!(x->flags & NS_MBTCP_F_CONNECTED)) ns_disconnect_now(x->conn);
}

void drv_mb_restart(mb_connection_t *con) { ns_mbrtu_restart((ns_mbrtu_t *)con->transport); }

void drv_mb_send_frame(mb_connection_t *con, const mb_request_t *r, const uint8_t *data, uint8_t len) {
    if (drv_mb_build == DRV_MB_TCP) {
        ns_mbtcp_frame_t f = {r->tid, 0, (uint16_t)(len + 2u), r->slave, r->function, data};
        ns_mbtcp_send((ns_mbtcp_t *)con->transport, &f);
        return;
    }
    ns_mbrtu_frame_t f;
    f.slave = r->slave;
    f.function = r->function;
    f.length = len;
    memcpy(f.data, data, len);
    if (serial()) ns_mbrtu_send((ns_mbrtu_t *)con->transport, &f);
    else
        ns_mbrot_send((ns_mbtcp_t *)con->transport, &f);
}

// ---- Hooks ----

void drv_mb_init(void) {
    drv_mb_cons.clear();
    drv_mb_on_trace = drv_mb_param_log_mb ? log_mb_trace : nullptr;
    switch (drv_mb_build) {
    case DRV_MB_TCP:
        if (drv_mb_param_log_mb) ns_mbtcp_on_log = log_mb_line;
        ns_mbtcp_init();
        break;
    case DRV_MB_ROT:
        if (drv_mb_param_log_mb) ns_mbrot_on_log = log_mb_line;
        ns_mbrot_init();
        break;
    default:
        if (drv_mb_param_log_mb) ns_mbrtu_on_log = log_mb_line;
        ns_mbrtu_init();
    }
}

// The RTU modules' free would also stop the network layer, which the service runtime still
// runs at this point; only the TCP module holds records of its own (listeners).
void drv_mb_free(void) {
    if (drv_mb_build == DRV_MB_TCP) ns_mbtcp_free();
    drv_mb_cons.clear();
}

// "cl", "CL" or "1..." coils, "di", "DI" or "2..." discrete inputs, "hr", "HR" or "3..." holding
// registers, "ir", "IR" or "4..." input registers; anything else MB_REG_NONE.
static unsigned reg_type_of(const char *type) {
    static const struct {
        const char *lower, *upper;
        unsigned type;
    } words[] = {{"cl", "CL", MB_REG_COIL}, {"di", "DI", MB_REG_DI}, {"hr", "HR", MB_REG_HR}, {"ir", "IR", MB_REG_IR}};
    if (!type) return MB_REG_NONE;
    for (const auto &w : words)
        if (!strcmp(type, w.lower) || !strcmp(type, w.upper) || type[0] == char('0' + w.type)) return w.type;
    return MB_REG_NONE;
}

// Running default address of variables without "reg_addr": restarts at 1 when the port (or
// device path), slave or register type changes from one variable to the next.
static struct {
    uint32_t address;
    uint16_t port;
    const char *path;
    uint8_t slave;
    uint8_t reg_type;
} run;

void drv_mb_upload_node(int index, const json_tok_t *row) {
    mb_node_t *n = drv_mb_node(index);
    uint32_t timeout = (uint32_t)drv_get_param_int(row, "timeout", 100);
    uint32_t delay = (uint32_t)drv_get_param_int(row, "delay", 0);
    n->fc16 = drv_get_param_int(row, "writecmd", 16) == 16;
    n->slave = (uint8_t)drv_get_param_int(row, "slave", 1);
    n->merge = (uint8_t)drv_get_param_int(row, "group", 1);
    n->offset = (int16_t)drv_get_param_int(row, "offset", 0);
    n->ignore = (uint16_t)drv_get_param_int(row, "ignore_errors", 0);
    mb_connection_t probe{};
    uint16_t flags = 0;
    if (serial()) {
        probe.host = (char *)drv_get_param_str(row, "port", "/dev/ttyUSB*");
        if (!probe.host) probe.host = (char *)"";
        probe.speed = (uint32_t)drv_get_param_int(row, "speed", 115200);
        probe.parity = (uint8_t)(drv_get_param_int(row, "parity", 0) & 3);
        probe.stop_bits = (uint8_t)(drv_get_param_int(row, "stopbits", 2) & 3);
        probe.flow = (uint8_t)(drv_get_param_int(row, "flow_control", 0) & 3);
        probe.mode = (uint8_t)(drv_get_param_int(row, "serial_mode", 0) & 3);
    } else {
        probe.host = (char *)drv_get_param_str(row, "host", "localhost");
        if (!probe.host) probe.host = (char *)"";
        probe.port = (uint16_t)drv_get_param_int(row, "port", 502);
        if (drv_mb_build == DRV_MB_TCP && drv_get_param_int(row, "async", 0)) flags |= MB_CON_ASYNC;
        if (drv_get_param_int(row, "keepalive", 1)) flags |= MB_CON_KEEPALIVE;
        if (drv_get_param_int(row, "sharecon", 1)) flags |= MB_CON_SHARECON;
    }
    // One device path is one line: two connections on it would interleave their frames.
    mb_connection_t *con = nullptr;
    for (mb_connection_t *c : drv_mb_cons)
        if (!strcmp(c->host, probe.host) && (serial() || c->port == probe.port)) con = c;
    if (!con) {
        con = new mb_connection_t{};
        con->host = strdup(probe.host);
        con->port = probe.port;
        con->speed = probe.speed;
        con->parity = probe.parity;
        con->stop_bits = probe.stop_bits;
        con->flow = probe.flow;
        con->mode = probe.mode;
        con->flags = flags;
        // Without its map of the ids in flight a connection sends one request at a time.
        if ((flags & MB_CON_ASYNC) && !(con->tids = (uint64_t *)calloc(65536 / 64, sizeof(uint64_t))))
            con->flags &= (uint16_t)~MB_CON_ASYNC;
        drv_mb_cons.push_back(con);
    } else if (serial() && (con->speed != probe.speed || con->parity != probe.parity ||
                            con->stop_bits != probe.stop_bits || con->flow != probe.flow || con->mode != probe.mode)) {
        if (drv_mb_on_log)
            drv_mb_on_log(0, "node %d: line settings of %s differ from an earlier node's; kept %u %s %u", index,
                          con->host, con->speed, parity_letter(con->parity), con->stop_bits);
    }
    con->timeout = timeout;
    con->delay = delay;
    n->con = con;
    con->nodes.push_back(n);
}

void drv_mb_upload_var(int index, const json_tok_t *row) {
    mb_var_t *v = drv_mb_var(index);
    v->nodeid = (uint16_t)drv_get_param_int(row, "nodeid", 0);
    v->period = (uint32_t)drv_get_param_int(row, "period", 1000);
    if (const char *cron = drv_get_param_str(row, "cron", nullptr)) {
        crons[index] = cron;
        v->cron = 1;
    }
    v->hipri = drv_get_param_int(row, "hipri", 0) != 0;
    uint16_t group_id = (uint16_t)drv_get_param_int(row, "group_id", 0);
    const char *type = drv_get_param_text(row, "reg_type", "HR");
    unsigned t = reg_type_of(type);
    v->reg_type = t;
    mb_node_t *n = drv_mb_node(v->nodeid);
    if (n) {
        const char *path = n->con->host;
        bool same = serial() ? run.path && !strcmp(run.path, path) : run.port == n->con->port;
        // A refused row leaves the running address to the rows around it.
        if (t && (!same || run.slave != n->slave || run.reg_type != t)) run.address = 1;
        v->slave = n->slave;
        // A group only means something to a node that merges by group; elsewhere the variable
        // is read with its neighbours, whose requests carry group 0.
        v->group_id = n->merge == MB_MERGE_GROUP ? group_id : 0;
    }
    int64_t addr = drv_get_param_int(row, "reg_addr", run.address);
    int64_t off = drv_get_param_int(row, "reg_off", 0);
    int64_t mlt = drv_get_param_int(row, "reg_mlt", 1);
    if (n) {
        v->address = (uint16_t)(addr + (n->offset ? n->offset : off * mlt));
        v->ignore = n->ignore & 15;
    }
    if (t == MB_REG_DI || t == MB_REG_IR) drv_vars[index].flags |= DRV_VAR_READONLY;
    // The default, which most rows have, is looked up once.
    static const char default_format[] = "int16";
    static const int default_code = modbus_format(default_format);
    const char *format = drv_get_param_str(row, "format", default_format);
    int code = format == default_format ? default_code : modbus_format(format);
    v->format = (t == MB_REG_COIL || t == MB_REG_DI) ? 0 : (uint8_t)code;
    v->regs = modbus_format_regs(v->format);
    v->bit = v->format >= MODBUS_BIT0 && v->format < MODBUS_BIT0 + 16 ? v->format - MODBUS_BIT0 + 1 : 0;
    if (n && t) {
        run.address += v->regs;
        run.port = n->con->port;
        run.path = n->con->host;
        run.slave = n->slave;
        run.reg_type = (uint8_t)t;
    }
    const char *metric = drv_get_param_str(row, "metric", nullptr);
    if (metric) {
        drv_vars[index].flags |= DRV_VAR_READONLY;
        metrics[index] = mb_metric_t{.code = drv_mb_metric_code(metric), .sample1 = 0, .sample2 = 0};
        v->metric = 1;
        if (n) n->metric_count++;
    } else if (!t) {
        // Function 0 must never reach a device: the row is not read, and after the load the
        // variable shows why (drv_mb_after_upload).
        if (drv_mb_on_log)
            drv_mb_on_log(0, "%s: reg_type \"%.32s\" unknown: not read or written, %s", drv_vars[index].name,
                          type ? type : "(not a text)", errstr(drv_mb_err(DRV_MB_ERR_REG_TYPE)));
    } else if (n) {
        n->con->polled_count++;
    }
}

// The first reads after a load: their values are published as soon as the last polled variable
// has had its first read, even while earlier ones are read again.
static bool first_pass = false;
static uint32_t first_left = 0;  // polled variables without a completed read since the load

// In key order, variables of one key in table order; a table's rows mostly come in that order.
static void sort_polled(mb_connection_t *c) {
    const mb_var_t *vars = drv_mb_var(0);
    auto before = [vars](int32_t a, int32_t b) { return drv_mb_var_key(vars + a) < drv_mb_var_key(vars + b); };
    int32_t *end = c->polled + c->polled_count;
    if (!std::is_sorted(c->polled, end, before)) std::stable_sort(c->polled, end, before);
}

void drv_mb_after_upload(void) {
    // Counted by the uploads, filled here; without memory for it a connection polls nothing.
    for (mb_connection_t *c : drv_mb_cons) {
        c->polled = (int32_t *)malloc((c->polled_count ? c->polled_count : 1) * sizeof(int32_t));
        c->polled_count = 0;
    }
    for (uint32_t i = 0; i < drv_nodes_count; i++) {
        mb_node_t *n = drv_mb_node(i);
        index_init(&n->metrics, 4, n->metric_count);
    }
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        mb_var_t *v = drv_mb_var((int)i);
        if (!v->metric && v->reg_type == MB_REG_NONE)
            drv_change_error_and_push((int)i, 0, (int16_t)drv_mb_err(DRV_MB_ERR_REG_TYPE));
        mb_node_t *n = drv_mb_node(v->nodeid);
        if (!n) continue;
        if (v->metric) index_add_int32_t(&n->metrics, i, (int32_t)i);
        else if (v->reg_type && n->con->polled)
            n->con->polled[n->con->polled_count++] = (int32_t)i;
    }
    for (mb_connection_t *c : drv_mb_cons) {
        sort_polled(c);
        if (!c->polled_count) continue;
        create_transport(c);
        first_left += c->polled_count;
        first_pass = true;
    }
    for (uint32_t i = 0; i < drv_nodes_count; i++) index_sort(&drv_mb_node(i)->metrics);
}

void drv_mb_first_read(mb_var_t *v) {
    v->done = 1;
    if (first_left) first_left--;
}

void drv_mb_first_pass_check(void) {
    if (!first_pass || first_left || !drv_running) return;
    // Once per load, and no later than the tick would have: the table's first values would
    // otherwise wait up to a whole poll interval after the device gave them.
    first_pass = false;
    drv_update_pass();
}

// Queued writes are answered here: the table they were asked of is going away.
void drv_mb_before_unload(void) {
    first_pass = false;
    first_left = 0;
    for (uint32_t i = 0; i < drv_nodes_count; i++) index_free(&drv_mb_node(i)->metrics);
    run = {};
    crons.clear();
    metrics.clear();
    for (mb_connection_t *c : drv_mb_cons) {
        delete_transport(c);
        while (c->head) {
            mb_request_t *r = c->head;
            if (r->partner) r->partner->client = nullptr;
            if (r->client && drv_mb_on_answer) drv_mb_on_answer(r->client, drv_mb_err(DRV_MB_ERR_DISCONNECTED));
            drv_mb_del_request(c, r);
        }
        free(c->host);
        free(c->polled);
        free(c->tids);
        delete c;
    }
    drv_mb_cons.clear();
}
