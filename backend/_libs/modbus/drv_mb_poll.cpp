// Modbus driver: due variables merged into read requests, the per-connection request queue,
// sending, response matching and checking, and the values and errors of completed reads.
#include "modbus/drv_mb.h"

#include "base/err.h"
#include "base/hton.h"
#include "base/times.h"
#include "modbus/modbus.h"
#include "modbus/ns_mbtcp.h"
#include "net/ns.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// ---- Queue ----

mb_request_t *drv_mb_create_request(mb_connection_t *con) {
    mb_request_t *r = (mb_request_t *)calloc(1, sizeof *r);
    r->send_time = (uint64_t)time_clock();
    r->tid = con->next_tid++;
    r->var_index = -1;
    r->flags = MB_RQ_NEW;
    vec_init(&r->contribs, sizeof(mb_contrib_t), 0);
    return r;
}

static void link_before(mb_connection_t *con, mb_request_t *r, mb_request_t *at) {
    r->next = at;
    r->prev = at ? at->prev : con->tail;
    (r->prev ? r->prev->next : con->head) = r;
    (at ? at->prev : con->tail) = r;
    con->idle_until = 0;
}

void drv_mb_add_request(mb_connection_t *con, mb_request_t *r) {
    link_before(con, r, nullptr);
    con->flags |= MB_CON_APPENDED;
}

void drv_mb_insert_write_request(mb_connection_t *con, mb_request_t *r) {
    mb_request_t *at = con->head;
    while (at && (at->flags & MB_RQ_WRITE)) at = at->next;
    link_before(con, r, at);
}

void drv_mb_insert_hipri_request(mb_connection_t *con, mb_request_t *r) {
    mb_request_t *at = con->head;
    while (at && (at->flags & (MB_RQ_WRITE | MB_RQ_HIPRI))) at = at->next;
    link_before(con, r, at);
}

// ---- Pipelined batches ----

static void release_batch(mb_connection_t *con, mb_batch_t *b) {
    if (--b->members) return;
    if (con->batch == b) con->batch = nullptr;
    free(b);
}

// Drops r's membership; the batch goes when its last member does.
static void detach_batch(mb_connection_t *con, mb_request_t *r) {
    mb_batch_t *b = r->batch;
    r->batch = nullptr;
    if (!(r->flags & MB_RQ_ANSWERED)) b->out--;
    release_batch(con, b);
}

static void join_batch(mb_connection_t *con, mb_request_t *r) {
    if (!con->batch) con->batch = (mb_batch_t *)calloc(1, sizeof *con->batch);
    r->batch = con->batch;
    r->batch->out++;
    r->batch->members++;
}

// Decodes the batch's held answers, in queue order. The caller holds a membership of its own,
// so that the batch outlives the requests deleted here.
static void settle_batch(mb_connection_t *con, mb_batch_t *b) {
    for (mb_request_t *r = con->head, *next; r && b->held; r = next) {
        next = r->next;
        if (r->batch != b || !(r->flags & MB_RQ_ANSWERED)) continue;
        b->held--;
        drv_mb_close_request(con, r, r->answer, r->answer_len, 0);
    }
}

// r is no longer in flight (failed, or sent again later): when it was the last of its batch,
// the held answers are decoded, and true tells the caller that requests were deleted.
static bool leave_batch(mb_connection_t *con, mb_request_t *r) {
    mb_batch_t *b = r->batch;
    if (!b) return false;
    r->batch = nullptr;
    const bool settle = !(r->flags & MB_RQ_ANSWERED) && !--b->out && b->held;
    if (settle) settle_batch(con, b);  // r's membership keeps the batch meanwhile
    release_batch(con, b);
    return settle;
}

// A read's good answer on a pipelining connection waits for the rest of its batch.
static void hold_answer(mb_connection_t *con, mb_request_t *r, const uint8_t *data, uint32_t len) {
    r->answer = (uint8_t *)malloc(len ? len : 1);
    memcpy(r->answer, data, len);
    r->answer_len = len;
    r->flags |= MB_RQ_ANSWERED;
    mb_batch_t *b = r->batch;
    if (!b) return drv_mb_close_request(con, r, r->answer, len, 0);
    b->held++;
    if (--b->out) return;
    b->members++;
    settle_batch(con, b);
    release_batch(con, b);
}

void drv_mb_del_request(mb_connection_t *con, mb_request_t *r) {
    (r->prev ? r->prev->next : con->head) = r->next;
    (r->next ? r->next->prev : con->tail) = r->prev;
    if (r->batch) detach_batch(con, r);
    if (con->last_answered == r) con->last_answered = nullptr;
    free(r->answer);
    vec_free(&r->contribs);
    free(r);
}

// The node's entry among the request's contributions, added when missing.
static mb_contrib_t *contrib_of(mb_request_t *r, mb_node_t *n) {
    mb_contrib_t *c = (mb_contrib_t *)r->contribs.items, *end = c + r->contribs.count;
    while (c < end && c->node != n) c++;
    if (c == end) c = (mb_contrib_t *)vec_add(&r->contribs, nullptr), c->node = n;
    return c;
}

static void add_contrib(mb_request_t *r, mb_contrib_t *c, unsigned regs) {
    c->regs = (uint16_t)(c->regs + regs);
    c->vars++;
    r->var_count++;
}

void drv_mb_contribute(mb_request_t *r, mb_node_t *n, uint16_t regs) { add_contrib(r, contrib_of(r, n), regs); }

// ---- Merging due variables into reads ----

// Merges the variable into the candidate when the node's merge mode allows it; returns the
// registers it added, or -1 when it needs a request of its own.
static int merge(mb_request_t *r, const mb_var_t *v, unsigned g) {
    if (!r) return -1;
    // Every field is read once: the pass runs this for each of 10^5 variables and more.
    const unsigned address = v->address, type = v->reg_type, start = r->start, count = r->count;
    if ((r->flags & (MB_RQ_SENT | MB_RQ_WRITE)) || r->slave != v->slave || r->function != type || start > address)
        return -1;
    bool gaps;
    switch (g) {
    case MB_MERGE_GROUP:
        if (r->group_id != v->group_id) return -1;
        gaps = true;
        break;
    case MB_MERGE_CONTIGUOUS:
    case MB_MERGE_GAPS:
        if (r->gap > g || r->merge < g) return -1;
        gaps = g == MB_MERGE_GAPS;
        break;
    default: return -1;
    }
    unsigned limit = type == MB_REG_COIL || type == MB_REG_DI ? MB_MAX_READ_BITS : MB_MAX_READ_REGS;
    unsigned h = address - start + v->regs, end = start + count;
    if (h > limit) return -1;
    if (address > end) {
        if (!gaps) return -1;
        r->gap = 2;
    }
    if (g < r->merge) r->merge = g;
    if (h <= count) return 0;
    r->count = (uint16_t)h;
    return (int)(h - count);
}

static mb_request_t *new_read(mb_connection_t *con, const mb_var_t *v, const mb_node_t *n, uint64_t first) {
    mb_request_t *r = drv_mb_create_request(con);
    r->first = first;
    r->slave = v->slave;
    r->function = v->reg_type;
    r->reg_type = v->reg_type;
    r->start = v->address;
    r->count = v->regs;
    r->flags |= MB_RQ_READ;
    if (n->merge == MB_MERGE_GROUP) {
        r->group_id = v->group_id;
    } else if (n->merge) {
        r->merge = n->merge & 3;
        r->gap = 1;
    }
    if (v->hipri) {
        r->flags |= MB_RQ_HIPRI;
        drv_mb_insert_hipri_request(con, r);
    } else {
        drv_mb_add_request(con, r);
    }
    return r;
}

// The pass and every reply walk runs of the polled list, from copies of the connection's
// fields, which the walks' stores could alias as far as the compiler knows.
struct polled_t {
    const int32_t *entries;
    const mb_var_t *vars;
    uint64_t count;
    explicit polled_t(const mb_connection_t *con)
        : entries(con->polled), vars(drv_mb_var(0)), count(con->polled_count) {}
    int64_t key(uint64_t pos) const { return drv_mb_var_key(vars + entries[pos]); }
    int var(uint64_t pos) const { return entries[pos]; }
};

// The join word of a variable that continues no run: no register type is 15.
static uint64_t no_run_word(void) {
    mb_var_t v{};
    v.reg_type = 15;
    return drv_mb_join_word(&v);
}

// The bits of the join word a run compares: all but the marks of schedule and metric.
static uint64_t join_mask(void) {
    mb_var_t v{};
    v.nodeid = v.address = v.group_id = UINT16_MAX;
    v.slave = UINT8_MAX;
    v.reg_type = 15;
    v.hipri = 1;
    return drv_mb_join_word(&v);
}

// The join word of address 1, all else 0: a word plus this many times the registers is the
// word of the address that much further.
static uint64_t address_unit(void) {
    mb_var_t v{};
    v.address = 1;
    return drv_mb_join_word(&v);
}

static const uint64_t no_run = no_run_word(), join_bits = join_mask(), next_address = address_unit();

// What the pass over one connection handled last: the next variable is mostly of the same
// node and joins the same request, so neither the node nor its contribution is looked up.
struct scan_t {
    uint32_t nodeid = UINT32_MAX;
    mb_node_t *node = nullptr;
    mb_request_t *r = nullptr;  // the request of the last variable
    mb_contrib_t *c = nullptr;  // the node's contribution to r; none after a change of node
    unsigned start = 0;         // r's start
};

// The run: r is the queue's tail and was merged into (or made) by the node's mode, which lets
// any next variable of the node merge that starts at r's end, of r's function and group,
// within the request's limit. Such a variable takes the merge's result directly. want is the
// join word of such a variable (no_run without a run), room the registers r can still take.
// The scan's loop holds the run in registers and brings r up to date (close_run) before
// anything else reads it. r stays the queue's tail while the run lasts: the scan is the only
// one to add requests meanwhile, and any variable that does not extend the run sets it anew.
struct run_t {
    uint64_t want = no_run;
    unsigned end = 0, room = 0;
    unsigned regs = 0, vars = 0;  // taken since r was last brought up to date
};

static bool extends_run(const run_t &run, const mb_var_t *v) {
    return (drv_mb_join_word(v) & join_bits) == run.want && v->regs <= run.room;
}

static void extend_run(run_t *run, mb_var_t *v) {
    const unsigned regs = v->regs;
    v->pending = 1;
    run->end += regs;
    run->room -= regs;
    run->regs += regs;
    run->vars++;
    // The next variable starts at the new end, which the address field holds while no
    // address lies past the last register.
    run->want = run->end > UINT16_MAX ? no_run : run->want + regs * next_address;
}

static void close_run(const scan_t *s, run_t *run) {
    if (!run->vars) return;
    s->r->count = (uint16_t)(run->end - s->start);
    s->c->regs = (uint16_t)(s->c->regs + run->regs);
    s->c->vars = (uint16_t)(s->c->vars + run->vars);
    s->r->var_count += (int32_t)run->vars;
    run->regs = run->vars = 0;
}

// The join word of the variable that would continue the run at end.
static uint64_t run_word(const mb_var_t *v, const mb_request_t *r, unsigned end) {
    mb_var_t w{};
    w.nodeid = v->nodeid;
    w.address = (uint16_t)end;
    w.group_id = r->group_id;
    w.slave = v->slave;
    w.reg_type = r->function & 15;
    return drv_mb_join_word(&w);
}

// A due variable that does not extend the run: merged by its node's mode or read on its own.
// Returns the run it starts. Out of line: the scan's loop keeps its own values in registers.
[[gnu::noinline]] static run_t queue_var(mb_connection_t *con, mb_var_t *v, uint64_t pos, const polled_t &polled,
                                         scan_t *s) {
    if (v->nodeid != s->nodeid) {
        s->nodeid = v->nodeid;
        s->node = drv_mb_node(v->nodeid);
        s->c = nullptr;
    }
    const unsigned g = s->node->merge;
    mb_request_t *r = v->hipri ? con->head : con->tail;
    int added = merge(r, v, g);
    // Marked after the merge read the record: a byte written into the bit fields just before
    // they are read again stalls the load.
    v->pending = 1;
    if (added < 0) {
        // A reply's walk starts at the first entry of the request's key.
        uint64_t first = pos;
        while (first && polled.key(first - 1) == polled.key(pos)) first--;
        r = new_read(con, v, s->node, first);
        added = v->regs;
    }
    if (r != s->r || !s->c) {
        s->r = r;
        s->c = contrib_of(r, s->node);
    }
    add_contrib(r, s->c, (unsigned)added);
    run_t run;
    if (v->hipri || !(g == MB_MERGE_CONTIGUOUS || g == MB_MERGE_GAPS || g == MB_MERGE_GROUP)) return run;
    s->start = r->start;
    run.end = s->start + r->count;
    const unsigned limit = r->function == MB_REG_COIL || r->function == MB_REG_DI ? MB_MAX_READ_BITS : MB_MAX_READ_REGS;
    if (run.end > UINT16_MAX || r->count > limit) return run;
    run.room = limit - r->count;
    run.want = run_word(v, r, run.end);
    return run;
}

// The framework's due test for a period, for a variable due within one period of its last
// due time: its next multiple of the period follows by one addition instead of a division.
// Only the due test sets the time, and this driver runs without the random phase, so the time
// is a multiple of the period (0 after a load) and the result is the one the division gives.
// A period of 0 fails the last compare, as no variable is due less than 0 ms after its time.
static bool is_due(mb_var_t *v, int index, int64_t clk, bool aligned) {
    if (!v->cron) {
        if (v->next > clk) return false;
        if (aligned && clk - v->next < (int64_t)v->period) {
            v->next += v->period;
            return true;
        }
    }
    return drv_is_time(v->period, v->cron ? drv_mb_cron(index) : nullptr, &v->next);
}

// The earliest time a variable can be due after a pass: its due time, none for a period of 0
// without a schedule (never due), and the pass itself for a schedule, which is checked at every
// pass.
static int64_t due_from(const mb_var_t *v) { return v->cron ? 0 : v->period ? v->next : INT64_MAX; }

// A variable that is not due yet is passed over without the framework's call. The clock and
// the period mode are read once: the stores of the due times could be to them, as far as the
// compiler knows. Returns the earliest time one of the connection's variables can be due.
static int64_t scan_connection(mb_connection_t *con, mb_var_t *vars, int64_t clk, bool aligned) {
    scan_t scan;
    run_t run;
    const polled_t polled(con);
    int64_t due_at = INT64_MAX;
    for (uint64_t pos = 0; pos < polled.count; pos++) {
        const int index = polled.var(pos);
        mb_var_t *v = vars + index;
        const bool due = is_due(v, index, clk, aligned);
        due_at = std::min(due_at, due_from(v));
        if (!due) continue;
        if (v->pending) {
            drv_mb_total_queue++;
            continue;
        }
        if (extends_run(run, v)) {
            extend_run(&run, v);
            continue;
        }
        close_run(&scan, &run);
        run = queue_var(con, v, pos, polled, &scan);
    }
    close_run(&scan, &run);
    return due_at;
}

// A connection none of whose variables can be due yet is not scanned: a large table of slow
// periods would otherwise be read through at every tick for nothing. Only the scan makes reads
// that are not logged yet, so the queue, hundreds of requests long while a pass of 10^5
// variables is read, is walked for them after a scan only.
void drv_mb_process_request_vars(void) {
    const int64_t clk = drv_clk;
    const bool aligned = !drv_param_rand_period;
    for (mb_connection_t *con : drv_mb_cons) {
        if (clk < con->due_at) continue;
        con->due_at = scan_connection(con, drv_mb_var(0), clk, aligned);
        for (mb_request_t *r = con->head; r; r = r->next) {
            if (!(r->flags & MB_RQ_NEW)) continue;
            drv_mb_log_trace(con, r, "  ", "request created");
            r->flags &= (uint8_t)~MB_RQ_NEW;
        }
    }
}

// ---- Sending ----

static uint8_t request_data(const mb_request_t *r, uint8_t *out) {
    htonsb(out, r->start);
    switch (r->function) {
    case MB_FC_READ_CL:
    case MB_FC_READ_DI:
    case MB_FC_READ_HR:
    case MB_FC_READ_IR: htonsb(out + 2, r->count); return 4;
    case MB_FC_WRITE_CL:
    case MB_FC_WRITE_HR: memcpy(out + 2, r->data, 2); return 4;
    case MB_FC_WRITE_HRS:
        htonsb(out + 2, r->count);
        out[4] = (uint8_t)(2 * r->count);
        memcpy(out + 5, r->data, 2u * r->count);
        return (uint8_t)(5 + 2 * r->count);
    default: return 0;
    }
}

// RTU frames carry no transaction: a reply that comes after its request timed out looks like
// the answer to the next one. A serial line therefore waits, after it was opened and after every
// reply that answered nothing, until it has been silent for 3.5 characters of 11 bits, or the
// node's "delay" when longer; after a time-out, until it has been silent for the whole "timeout"
// and the "delay" on top, since the device may still be working on the request it gave up on.
static void quiet_line(mb_connection_t *con, uint64_t now) {
    uint64_t chars = con->speed ? (38500u + con->speed - 1) / con->speed : 1;
    uint64_t span =
        (con->flags & MB_CON_LATE) ? uint64_t(con->timeout) + con->delay : std::max<uint64_t>(chars, con->delay);
    con->quiet_until = now + span;
}

// Answers are matched by transaction id, so two requests in flight must never share one. A
// pipelining connection can send 65536 requests while one waits for its answer or time-out: a
// request whose id is still out takes the next free one, and with every id out it waits.
static bool take_tid(mb_connection_t *con, mb_request_t *r) {
    if (!con->tids) return true;
    if (con->tids_out == 65536) return false;
    while (con->tids[r->tid / 64] >> (r->tid % 64) & 1) r->tid = con->next_tid++;
    con->tids[r->tid / 64] |= uint64_t(1) << (r->tid % 64);
    con->tids_out++;
    return true;
}

static void release_tid(mb_connection_t *con, const mb_request_t *r) {
    if (!con->tids || !(r->flags & MB_RQ_SENT)) return;
    con->tids[r->tid / 64] &= ~(uint64_t(1) << (r->tid % 64));
    con->tids_out--;
    con->idle_until = 0;  // a request that waited for an id can go
}

// 1 when the request went out.
static int send_request(mb_connection_t *con, mb_request_t *r, uint64_t now) {
    if ((con->flags & MB_CON_BUSY) || now < con->last_response + con->delay || now < con->quiet_until) return 0;
    if (!take_tid(con, r)) return 0;
    if (!(con->flags & MB_CON_ASYNC)) con->flags |= MB_CON_BUSY;
    else
        join_batch(con, r);
    con->flags &= (uint16_t)~MB_CON_LATE;
    r->flags |= MB_RQ_SENT;
    r->send_time = now;
    drv_mb_log_trace(con, r, "<-", "request sent");
    const mb_contrib_t *c = (const mb_contrib_t *)r->contribs.items;
    for (uint32_t i = 0; i < r->contribs.count; i++) {
        c[i].node->requests++;
        c[i].node->vars += c[i].vars;
        c[i].node->regs += c[i].regs;
        drv_mb_total_affected_vars += c[i].vars;
        drv_mb_total_affected_regs += c[i].regs;
    }
    drv_mb_total_requests++;
    uint8_t data[16];
    drv_mb_send_frame(con, r, data, request_data(r, data));
    return 1;
}

static void begin_disconnect(mb_connection_t *con) {
    if (con->flags & MB_CON_DISCONNECTING) return;
    drv_mb_log_req(con, nullptr, "  ", "disconnect host", nullptr);
    con->flags &= (uint16_t) ~(MB_CON_CONNECTING | MB_CON_CONNECT_TIMED_OUT);
    // Without a socket there is no disconnection to wait for.
    if (con->flags & MB_CON_CONNECTED) con->flags |= MB_CON_BUSY | MB_CON_DISCONNECTING;
    drv_mb_disconnect(con);
}

// What the request walk does after one step.
enum {
    STEP_NEXT,     // on to the next request
    STEP_RESTART,  // requests were deleted: start again from the head
    STEP_STOP,     // the walk ends here
};

// Handles one request of the walk.
static int step(mb_connection_t *con, mb_request_t *r, uint64_t now) {
    if (r->flags & MB_RQ_ANSWERED) return STEP_NEXT;
    bool connected = con->flags & MB_CON_CONNECTED;
    bool tcp = drv_mb_build != DRV_MB_RTU;
    if (r->flags & MB_RQ_SENT) {
        if (!connected) {
            if (r->resends >= DRV_MB_MAX_RESENDS) {
                drv_mb_close_request(con, r, nullptr, 0, drv_mb_err(DRV_MB_ERR_DISCONNECTED));
                return STEP_RESTART;
            }
            drv_mb_log_req(con, r, "  ", "retry request", nullptr);
            release_tid(con, r);
            const bool settled = leave_batch(con, r);
            r->resends++;
            r->flags &= (uint8_t)~MB_RQ_SENT;
            r->send_time = 0;
            return settled ? STEP_RESTART : STEP_NEXT;
        }
        if (now < r->send_time + con->timeout) return STEP_NEXT;
        drv_mb_close_request(con, r, nullptr, 0, drv_mb_err(DRV_MB_ERR_REQUEST_TIMEOUT));
        if (tcp) {
            begin_disconnect(con);
        } else {
            drv_mb_log_req(con, nullptr, "  ", "restart port", nullptr);
            con->flags = (uint16_t)((con->flags | MB_CON_LATE) & ~(MB_CON_CONNECTED | MB_CON_BUSY));
            quiet_line(con, now);
            drv_mb_restart(con);
        }
        return STEP_RESTART;
    }
    if (!connected) {
        if (!tcp) {
            if (con->flags & MB_CON_APPENDED) {
                con->flags &= (uint16_t)~MB_CON_APPENDED;
                drv_mb_log_req(con, nullptr, "  ", "waiting for connection to open", nullptr);
            }
            return STEP_STOP;
        }
        if (con->flags & MB_CON_CONNECT_TIMED_OUT) {
            drv_mb_close_request(con, r, nullptr, 0, drv_mb_err(DRV_MB_ERR_CONNECT_TIMEOUT));
            return STEP_RESTART;
        }
        if (!(con->flags & (MB_CON_CONNECTING | MB_CON_DISCONNECTING))) {
            drv_mb_log_req(con, nullptr, "  ", "connect host", nullptr);
            con->flags |= MB_CON_CONNECTING;
            con->connect_start = now;
            drv_mb_connect(con);
        }
        return STEP_NEXT;
    }
    // The other half of a function-6 pair waits for the first half's answer, pipelined or not:
    // after a failed first half it is never written, so the device is not left holding half.
    if (r->partner && !(r->flags & MB_RQ_LEAD)) return STEP_STOP;
    if (!send_request(con, r, now)) return STEP_STOP;
    return (con->flags & MB_CON_ASYNC) ? STEP_NEXT : STEP_STOP;
}

// A connected pipelining connection: its walk sends every request it can.
static bool pipelining(const mb_connection_t *con) {
    const uint16_t state = MB_CON_CONNECTED | MB_CON_CONNECTING | MB_CON_DISCONNECTING | MB_CON_CONNECT_TIMED_OUT;
    return (con->flags & (MB_CON_ASYNC | state)) == (MB_CON_ASYNC | MB_CON_CONNECTED);
}

// When the walk has something to do again: 0 while a request waits to be sent ("delay"),
// else the first time a request in flight can time out. With every id out (answered requests
// keep theirs until their batch is settled) nothing is sent before one is released.
static uint64_t idle_until(const mb_connection_t *con) {
    uint64_t until = UINT64_MAX;
    const bool no_id = con->tids_out == 65536;
    for (const mb_request_t *r = con->head; r; r = r->next) {
        if (!(r->flags & MB_RQ_SENT)) {
            if (!no_id) return 0;
        } else if (!(r->flags & MB_RQ_ANSWERED)) {
            until = std::min(until, r->send_time + con->timeout);
        }
    }
    return until;
}

static void process_con_requests_at(mb_connection_t *con, uint64_t now) {
    if (!con->transport) return;
    // With every request in flight a walk would only look at each of them again, on every
    // reply: until a new request or the first time-out there is nothing to do.
    bool pipe = pipelining(con);
    if (pipe && now < con->idle_until) return;
    // A pipelining walk's requests leave in one write: one segment and one wake-up of the
    // device instead of one per request.
    if (pipe) ns_mbtcp_hold((ns_mbtcp_t *)con->transport);
    for (mb_request_t *r = con->head; r;) {
        mb_request_t *next = r->next;
        int s = step(con, r, now);
        if (s == STEP_STOP) break;
        r = s == STEP_RESTART ? con->head : next;
    }
    if (pipe && con->transport) ns_mbtcp_release((ns_mbtcp_t *)con->transport);
    con->batch = nullptr;  // the next walk's requests are a batch of their own
    con->idle_until = pipelining(con) ? idle_until(con) : 0;
}

void drv_mb_process_con_requests(mb_connection_t *con) { process_con_requests_at(con, (uint64_t)time_clock()); }

// A connect that did not succeed: unsent requests fail, sent ones wait for a retry. reason is
// the system's, none for a time-out.
static void connect_failed(mb_connection_t *con, const char *reason) {
    drv_mb_log_req(con, nullptr, "  ", reason ? "connect failed" : "connect timeout", reason);
    con->flags |= MB_CON_CONNECT_TIMED_OUT;
    drv_mb_process_con_requests(con);
    begin_disconnect(con);
}

// Connect time-outs of the TCP builds.
static void check_connections(void) {
    if (drv_mb_build == DRV_MB_RTU) return;
    uint64_t now = (uint64_t)time_clock();
    for (mb_connection_t *con : drv_mb_cons)
        if ((con->flags & MB_CON_CONNECTING) && now >= con->connect_start + con->timeout) connect_failed(con, nullptr);
}

void drv_mb_on_transport_error(mb_connection_t *con, int code) {
    if (!(con->flags & MB_CON_CONNECTING)) return drv_mb_log_req(con, nullptr, "  ", "connection error", errstr(code));
    connect_failed(con, code == NS_ERROR_CONNECT_TIMEOUT ? nullptr : errstr(code));
}

void drv_mb_loop(void) {
    check_connections();
    drv_mb_process_request_vars();
    drv_mb_process_metric_vars();
    for (mb_connection_t *con : drv_mb_cons) drv_mb_process_con_requests(con);
}

// ---- Responses ----

int drv_mb_check_response(const mb_request_t *r, uint8_t unit, uint8_t function, const uint8_t *data, uint32_t len) {
    int bad = drv_mb_err(DRV_MB_ERR_RESPONSE);
    if (unit != r->slave) return bad;
    if (function == (r->function | MB_FC_EXCEPTION)) {
        if (len != 1) return bad;
        return data[0] >= 1 && data[0] <= 11 ? bad + data[0] : bad;
    }
    if (function != r->function) return bad;
    switch (function) {
    case MB_FC_READ_CL:
    case MB_FC_READ_DI:
    case MB_FC_READ_HR:
    case MB_FC_READ_IR: {
        unsigned want = function <= MB_FC_READ_DI ? (r->count + 7u) / 8 : 2u * r->count;
        return len == want + 1 && data[0] == want ? 0 : bad;
    }
    // A write is confirmed only by the echo of what was sent: a reply for another address, value
    // or quantity would report a write the device never made.
    case MB_FC_WRITE_CL:
    case MB_FC_WRITE_HR: return len == 4 && ntohsb(data) == r->start && !memcmp(data + 2, r->data, 2) ? 0 : bad;
    case MB_FC_WRITE_HRS: return len == 4 && ntohsb(data) == r->start && ntohsb(data + 2) == r->count ? 0 : bad;
    default: return 0;
    }
}

// A pipelining device answered with an id not in flight, a second time, or with a reply that
// does not fit its request: it may label answers wrongly, so nothing in flight or held can be
// trusted. All of it fails, the connection is dropped (answers still on their way would meet
// the next requests) and sends one request at a time until the next load.
static void stop_pipelining(mb_connection_t *con, const mb_request_t *r, uint16_t tid, const char *fault) {
    char detail[64];
    snprintf(detail, sizeof detail, "id %04X, one request at a time from now on", tid);
    drv_mb_log_req(con, r, "->", fault, detail);
    con->flags &= (uint16_t)~MB_CON_ASYNC;
    const int bad = drv_mb_err(DRV_MB_ERR_RESPONSE);
    // The held answers first: the last request in flight to fail would decode them.
    for (uint8_t mask : {uint8_t(MB_RQ_SENT | MB_RQ_ANSWERED), uint8_t(MB_RQ_SENT)}) {
        for (mb_request_t *q = con->head; q;) {
            if ((q->flags & mask) != mask) {
                q = q->next;
                continue;
            }
            drv_mb_close_request(con, q, nullptr, 0, bad);
            q = con->head;
        }
    }
    begin_disconnect(con);
}

// The request an answer is for: one that went out and was not answered yet; Modbus TCP tells
// them apart by transaction, and no two in flight share one. Answers mostly come in the order of
// their requests while the answered ones wait ahead of the rest for their batch, so the search
// starts after the request the last answer was for.
static mb_request_t *answered_request(mb_connection_t *con, uint16_t tid) {
    const bool by_tid = drv_mb_build == DRV_MB_TCP;
    auto answers = [&](const mb_request_t *r) {
        return (r->flags & (MB_RQ_SENT | MB_RQ_ANSWERED)) == MB_RQ_SENT && (!by_tid || r->tid == tid);
    };
    mb_request_t *from = by_tid && con->last_answered ? con->last_answered->next : nullptr;
    for (mb_request_t *r = from; r; r = r->next)
        if (answers(r)) return r;
    for (mb_request_t *r = con->head; r && r != from; r = r->next)
        if (answers(r)) return r;
    return nullptr;
}

void drv_mb_on_frame(mb_connection_t *con, uint16_t tid, uint8_t unit, uint8_t function, const uint8_t *data,
                     uint32_t len) {
    uint64_t now = (uint64_t)time_clock();
    const bool pipe = con->flags & MB_CON_ASYNC;
    mb_request_t *r = answered_request(con, tid);
    if (r && drv_mb_build == DRV_MB_TCP) con->last_answered = r;
    const int error = r ? drv_mb_check_response(r, unit, function, data, len) : 0;
    if (pipe && (!r || error == drv_mb_err(DRV_MB_ERR_RESPONSE))) {
        const mb_request_t *twice = con->head;
        while (twice && !((twice->flags & MB_RQ_ANSWERED) && twice->tid == tid)) twice = twice->next;
        stop_pipelining(con, r, tid,
                        r       ? "answer does not fit its request"
                        : twice ? "second answer to one request"
                                : "answer to no request in flight");
    } else if (!r) {
        drv_mb_log_req(con, nullptr, "->", "response without request dropped", nullptr);
        if (drv_mb_build == DRV_MB_RTU) quiet_line(con, now);
        return;
    } else {
        con->flags &= (uint16_t)~MB_CON_BUSY;
        con->last_response = now;
        drv_mb_log_trace(con, r, "->", drv_mb_build == DRV_MB_RTU ? "response received" : "recv response");
        bool closing = drv_mb_build != DRV_MB_RTU && !(con->flags & MB_CON_KEEPALIVE);
        if (pipe && (r->flags & MB_RQ_READ) && !error) {
            hold_answer(con, r, data, len);
        } else {
            if (!closing && !pipe && (r->flags & MB_RQ_READ)) {
                // The next request goes out before this read is decoded: the device works on it meanwhile.
                r->flags |= MB_RQ_ANSWERED;
                process_con_requests_at(con, now);
            }
            drv_mb_close_request(con, r, data, len, error);
        }
        if (closing) begin_disconnect(con);
    }
    process_con_requests_at(con, now);
    drv_mb_first_pass_check();
    drv_update_pass_full();
}

void drv_mb_on_connected(mb_connection_t *con, int connected) {
    drv_mb_log_req(con, nullptr, "  ", connected ? "host connected" : "host disconnected", nullptr);
    if (connected && drv_mb_build == DRV_MB_RTU) quiet_line(con, (uint64_t)time_clock());
    if (connected)
        con->flags =
            (uint16_t)((con->flags | MB_CON_CONNECTED) & ~(MB_CON_BUSY | MB_CON_CONNECTING | MB_CON_DISCONNECTING));
    else
        con->flags &= (uint16_t) ~(MB_CON_CONNECTED | MB_CON_BUSY | MB_CON_CONNECTING | MB_CON_DISCONNECTING);
    drv_mb_process_con_requests(con);
}

// Serial line errors (CRC, framing): the request in flight fails with the transport's code and
// every variable of the line is marked, since the line's state is unknown.
void drv_mb_on_port_error(mb_connection_t *con, int code) {
    drv_mb_log_req(con, nullptr, "  ", "connection error", errstr(code));
    for (mb_request_t *r = con->head; r; r = r->next) {
        if (!(r->flags & MB_RQ_SENT)) continue;
        con->flags &= (uint16_t)~MB_CON_BUSY;
        drv_mb_close_request(con, r, nullptr, 0, code);
        break;
    }
    int error = drv_mb_err(DRV_MB_ERR_CONNECT_TIMEOUT);  // PORT_ERROR in this build
    for (uint32_t pos = 0; pos < con->polled_count; pos++) drv_mb_change_error(con->polled[pos], error);
}

// ---- Completion ----

void drv_mb_change_error(int index, int error) {
    mb_var_t *v = drv_mb_var(index);
    if (v->errors < v->ignore) {
        v->errors++;
        return;
    }
    v->errors = 0;
    drv_change_error_and_push(index, 0, (int16_t)error);
}

// The registers of a variable from a register read's reply of count bytes, d registers after
// its start.
[[gnu::always_inline]] static inline void store_registers(mb_var_t *v, int index, unsigned d, unsigned regs,
                                                          const uint8_t *data, unsigned count, int64_t time) {
    if (count < 2 * d + 2 * regs) return;
    // Copies of a fixed size: a library call per register to copy 2 bytes cost more than the decode.
    const uint8_t *at = data + 1 + 2 * d;
    if (regs == 2) memcpy(v->raw, at, 4);
    else
        memcpy(v->raw, at, 2);
    v->read = 1;
    double value = modbus_decode(v->format, at);
    v->errors = 0;
    drv_change_value_and_push(index, time, value);
}

// A variable's read completed: its registers and its offset from the request's start, which is
// returned. The bit fields are read before the pending mark is cleared among them: a load right
// after a store into the same bytes stalls.
[[gnu::always_inline]] static inline unsigned end_read(mb_var_t *v, unsigned start, unsigned *regs) {
    unsigned d = v->address - start;
    *regs = v->regs;
    bool first = !v->done;
    v->pending = 0;
    if (first) drv_mb_first_read(v);
    return d;
}

// The request's fields come as values: the stores into the variable could alias them.
static void read_var(mb_var_t *v, int index, unsigned start, unsigned function, const uint8_t *data, uint32_t len,
                     int error, int64_t time) {
    unsigned regs, d = end_read(v, start, &regs);
    if (error) return drv_mb_change_error(index, error);
    if (!len) return;  // function 0: nothing to decode
    unsigned count = data[0];
    if (function == MB_FC_READ_HR || function == MB_FC_READ_IR)
        return store_registers(v, index, d, regs, data, count, time);
    if (function != MB_FC_READ_CL && function != MB_FC_READ_DI) return;
    if (count < d / 8 + 1) return;
    v->errors = 0;
    drv_change_value_and_push(index, time, (data[1 + d / 8] >> (d % 8)) & 1);
}

// read_var of a register read's reply without error, the bulk of every pass.
[[gnu::always_inline]] static inline void read_register_var(mb_var_t *v, int index, unsigned start, const uint8_t *data,
                                                            unsigned count, int64_t time) {
    unsigned regs, d = end_read(v, start, &regs);
    store_registers(v, index, d, regs, data, count, time);
}

// The polled-index position of the first variable of the next read decoded after r, none for
// none: a read sent after it, or one whose answer is held with it (decoded next when a batch is
// settled; passing over each of those would make the batch's decoding quadratic).
static uint64_t first_of_next_read(const mb_request_t *r, uint64_t none) {
    const mb_request_t *n = r->next;
    auto decoded_next = [](const mb_request_t *q) {
        return (q->flags & (MB_RQ_SENT | MB_RQ_READ)) == (MB_RQ_SENT | MB_RQ_READ) &&
               (!(q->flags & MB_RQ_ANSWERED) || q->answer);
    };
    while (n && !decoded_next(n)) n = n->next;
    return n ? n->first : none;
}

void drv_mb_close_request(mb_connection_t *con, mb_request_t *r, const uint8_t *data, uint32_t len, int error) {
    if (error) drv_mb_log_req(con, r, "  ", "request processed", errstr(error));
    else
        drv_mb_log_trace(con, r, "  ", "request processed");
    release_tid(con, r);
    leave_batch(con, r);
    if (r->flags & MB_RQ_SENT) {
        uint64_t took = (uint64_t)time_clock() - r->send_time;
        const mb_contrib_t *c = (const mb_contrib_t *)r->contribs.items;
        for (uint32_t i = 0; i < r->contribs.count; i++) {
            c[i].node->response_time += took;
            (error ? c[i].node->errors : c[i].node->success)++;
        }
        drv_mb_total_response_time += took;
        (error ? drv_mb_total_errors : drv_mb_total_success)++;
    }
    if (r->flags & MB_RQ_WRITE) return drv_mb_close_write(con, r, error);
    // A walk from the request's first entry: the polled index is in key order and the address
    // is the key's low field, so the request's registers are one run of entries (the end may
    // carry into the next group's keys, which still bounds the run).
    const int64_t end = drv_mb_key(r->slave, r->reg_type, r->group_id, r->start) + r->count;
    const int64_t time = time_ms();  // one stamp for the whole reply
    const polled_t polled(con);
    const unsigned start = r->start, function = r->function;
    // The records of the read in flight after this one are fetched along: its reply is decoded
    // next, and a pass over 10^5 variables has pushed them out of the cache since the scan.
    uint64_t next = first_of_next_read(r, polled.count);
    mb_var_t *const vars = drv_mb_var(0);
    const drv_var_t *const table = drv_vars;
    auto walk = [&](auto read) {
        for (uint64_t pos = r->first; pos < polled.count && polled.key(pos) < end; pos++, next++) {
            if (next < polled.count) {
                int index = polled.var(next);
                __builtin_prefetch(vars + index, 1);
                __builtin_prefetch(table + index, 1);
            }
            const int index = polled.var(pos);
            read(vars + index, index);
        }
    };
    if (!error && len && (function == MB_FC_READ_HR || function == MB_FC_READ_IR)) {
        const unsigned count = data[0];
        walk([&](mb_var_t *v, int index) { read_register_var(v, index, start, data, count, time); });
    } else {
        walk([&](mb_var_t *v, int index) { read_var(v, index, start, function, data, len, error, time); });
    }
    drv_mb_del_request(con, r);
}
