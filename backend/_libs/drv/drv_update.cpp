// "update" subscriptions: each subscription's bit set of variables, the subscriber count of
// every variable with the program's subscribe hooks, initial values, the change messages of the
// poll pass, and the events "upload" and "unload" around a reload.
#include "drv/drv.h"
#include "drv/drv_internal.h"

#include "base/mem.h"
#include "rpc/service.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

uint32_t drv_param_chunk_size = 10000;
int drv_default_param_check_client = 1;
const char *drv_default_update_event = "update";
const char *drv_default_upload_event = "upload";
const char *drv_default_unload_event = "unload";
void (*drv_on_unsubscribe)(const int *indexes, uint32_t count) = nullptr;
void (*drv_on_subscribe)(const int *indexes, uint32_t count) = nullptr;

namespace {

// drv_update_sub_t.flags
enum : uint8_t {
    SUB_ALL = 0x01,       // subscribed without "vars": every index of the table is set
    SUB_NOTIFIED = 0x02,  // a notification passed the signature check since the last subscribe
    SUB_ONLY_LAST = 0x04,
    SUB_AS_INDEX = 0x08,
    SUB_DEFINED = 0x10,
    SUB_WITH_SIGNATURE = 0x20,
    SUB_BY_NAME = 0x40,                // a variable was named: the names may mean other indexes after a reload
    SUB_RESEND = 0x80,                 // held back changes at an unload: the next table's values go out
    SUB_KEPT = SUB_ALL | SUB_BY_NAME,  // what a repeated subscribe keeps
    SUB_TEXT = SUB_ONLY_LAST | SUB_AS_INDEX | SUB_WITH_SIGNATURE,  // what shapes the messages
};

// Indexes beyond the table are kept for a larger table after a reload, but only this far:
// a client cannot make a bit set grow without bound.
constexpr uint32_t INDEX_MARGIN = 65536;

struct drv_update_sub_t {
    uint8_t *bits;
    int32_t size;       // bits in the set
    int32_t set_count;  // bits set
    uint64_t buffer_id;
    char *signature;
    uint32_t sn;
    uint8_t flags;
    // The table its set bits are counted against (a value of table_gen); any other value
    // means none of them is counted, so none may be un-counted.
    uint64_t table;
    // Variables held back while the peer had not read enough (see held_back): a bit each, set
    // below pending_size, none below pending_from.
    uint8_t *pending;
    uint32_t pending_size, pending_count, pending_from;
    uint32_t charged;  // bytes counted for the marks on the peer's connection (see charge)
    // The peer's unsent output as the pass of sends began, and what this subscription gave it
    // since (see may_send).
    uint64_t pass_base, pass_sent;
};

// Raised whenever the table goes or comes, so a count made against one table is never
// taken back from another.
uint64_t table_gen = 1;
uint32_t subscribed = 0, unsubscribed = 0;  // variables with a pending mark of each kind
uint32_t behind = 0;                        // subscriptions with variables held back

// Subscriptions to all variables with the same options get the same messages: each message of
// a pass is formatted once and sent to all of them before the next one is built.
struct shared_group_t {
    uint8_t flags;  // SUB_TEXT bits
    uint32_t sn;
    std::vector<ns_rpc_subscription_t *> subs;
};

jstr_t msg;             // the message being built
uint64_t msg_peak = 0;  // longest message since the last shrink
std::vector<shared_group_t> groups;
uint32_t groups_used = 0;
std::vector<uint32_t> picked;       // positions of the records a last-only message keeps
std::vector<drv_change_t> initial;  // records of initial values
std::vector<uint32_t> listed;       // indexes named by a subscribe
std::vector<int> hook_indexes;
std::vector<uint32_t> stops;  // per subscriber of a send: the record it stopped at, or the count
// The messages of an initial answer to a subscriber that asked for a replay say so ("initial"),
// for it to tell the changes it may have had already; the first also names the change ids the
// replay could not give ("lost").
bool answering = false;
uint64_t lost_first = 0, lost_last = 0;  // none when lost_last is 0

bool same_text(const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); }

bool is_update(const ns_rpc_subscription_t *s) {
    return !(s->flags & NS_RPC_SUB_DELETED) && same_text(s->event, drv_default_update_event);
}

// An accepted, connected connection on the service's own port or socket.
bool is_client(const ns_rpc_t *rpc) {
    const uint8_t need = NS_RPC_F_SERVER | NS_RPC_F_CONNECTED;
    if (!rpc || (rpc->flags & need) != need) return false;
    if (rpc->flags & NS_RPC_F_UNIX) return rpc->path && same_text(rpc->path, service_param_unix_socket);
    return (rpc->flags & NS_RPC_F_TCP) && service_param_tcp_port && rpc->port == service_param_tcp_port;
}

// The subscriptions a reload and an unload look after.
bool reload_selected(const ns_rpc_subscription_t *s) {
    return is_update(s) && s->handler_data && (!drv_default_param_check_client || is_client(s->rpc));
}

drv_update_sub_t *record_of(const ns_rpc_subscription_t *s) { return static_cast<drv_update_sub_t *>(s->handler_data); }

// ---- variable side ----

void subscribe_var(uint32_t i) {
    drv_var_t *v = &drv_vars[i];
    if (v->subscribers++ != 0) return;
    if (v->state & DRV_STATE_UNSUBSCRIBE) {
        v->state &= uint8_t(~DRV_STATE_UNSUBSCRIBE);
        unsubscribed--;
    } else {
        v->state |= DRV_STATE_SUBSCRIBE;
        subscribed++;
    }
}

void unsubscribe_var(uint32_t i) {
    drv_var_t *v = &drv_vars[i];
    if (v->subscribers == 0 || --v->subscribers != 0) return;
    if (v->state & DRV_STATE_SUBSCRIBE) {
        v->state &= uint8_t(~DRV_STATE_SUBSCRIBE);
        subscribed--;
    } else {
        v->state |= DRV_STATE_UNSUBSCRIBE;
        unsubscribed++;
    }
}

// Collects and clears one kind of pending mark, then hands the indexes to the hook.
void raise_pending(uint8_t mark, uint32_t *pending, const char *line, void (*hook)(const int *, uint32_t)) {
    hook_indexes.clear();
    for (uint32_t i = 0; i < drv_vars_count && hook_indexes.size() < *pending; i++) {
        if (!(drv_vars[i].state & mark)) continue;
        drv_vars[i].state &= uint8_t(~mark);
        hook_indexes.push_back(int(i));
    }
    *pending = 0;
    if (hook_indexes.empty()) return;
    LOG_DRV(line, unsigned(hook_indexes.size()));
    if (hook) hook(hook_indexes.data(), uint32_t(hook_indexes.size()));
}

// ---- bit sets ----

bool has_bit(const drv_update_sub_t *r, uint32_t i) {
    return i < uint32_t(r->size) && (r->bits[i >> 3] >> (i & 7)) & 1;
}

void resize_bits(drv_update_sub_t *r, uint32_t size) {
    uint32_t old_bytes = (uint32_t(r->size) + 7) / 8, bytes = (size + 7) / 8;
    if (bytes > old_bytes) {
        r->bits = static_cast<uint8_t *>(realloc(r->bits, bytes));
        memset(r->bits + old_bytes, 0, bytes - old_bytes);
    }
    r->size = int32_t(size);
}

uint32_t index_limit(void) { return drv_vars_count + INDEX_MARGIN; }

// Sets the bit of an index below index_limit(); counts it when inside the table.
void sub_index(drv_update_sub_t *r, uint32_t i) {
    if (i >= uint32_t(r->size))
        resize_bits(r, std::min(std::max(uint64_t(i) * 2, uint64_t(i) + 1), uint64_t(index_limit())));
    uint8_t bit = uint8_t(1u << (i & 7));
    if (r->bits[i >> 3] & bit) return;
    r->bits[i >> 3] |= bit;
    r->set_count++;
    if (i < drv_vars_count && r->table == table_gen) subscribe_var(i);
}

// Clears a bit; true when it was set.
bool unsub_index(drv_update_sub_t *r, uint32_t i) {
    if (!has_bit(r, i)) return false;
    r->bits[i >> 3] &= uint8_t(~(1u << (i & 7)));
    r->set_count--;
    if (i < drv_vars_count && r->table == table_gen) unsubscribe_var(i);
    return true;
}

// Counts the set bits inside the table against it, unless they already are.
void count_bits(drv_update_sub_t *r) {
    if (r->table == table_gen) return;
    r->table = table_gen;
    uint32_t n = std::min(uint32_t(r->size), drv_vars_count);
    for (uint32_t i = 0; i < n; i++)
        if (has_bit(r, i)) subscribe_var(i);
}

// Takes back the counts of the set bits, when they were made against this table.
void uncount_bits(drv_update_sub_t *r) {
    if (r->table != table_gen) return;
    r->table = 0;
    uint32_t n = std::min(uint32_t(r->size), drv_vars_count);
    for (uint32_t i = 0; i < n; i++)
        if (has_bit(r, i)) unsubscribe_var(i);
}

// ---- memory ----

// What the marks of a subscription with a set of size bits take. A program without a history
// may need a mark per variable of the table at any pass for the variables held back, which
// cannot be refused then: they are counted from the start.
uint32_t marks_bytes(uint32_t size) { return (size + 7) / 8 + (drv_param_history ? 0 : (drv_vars_count + 7) / 8 + 1); }

// Counts what s's marks take on its peer's connection, in the memory budget as its output is.
void charge(ns_rpc_subscription_t *s, uint32_t bytes) {
    drv_update_sub_t *r = record_of(s);
    if (ns_conn_t *c = ns_rpc_get_nc(s->rpc)) {
        c->kept = c->kept - r->charged + bytes;
        ns_account(c);
    }
    r->charged = bytes;
}

// What a new subscription to "update" takes; its subscribe is refused when the budget cannot.
uint64_t subscription_bytes(const char *event) {
    return same_text(event, drv_default_update_event) ? marks_bytes(drv_vars_count) : 0;
}

// ---- flow control ----

// A program without a history cannot give a dropped subscriber what it missed, and a peer may
// be busy for seconds (core answering a status of 10^6 values while a driver's first publication
// of them waits): rather than queue past three quarters of the output bound, which could get the
// peer dropped as one that does not read, the variables whose changes would go on are marked and
// sent with their values then current once the peer has read. What waits is a bit per variable;
// a program with a history queues, and a peer that stops reading is dropped and comes back for
// what it missed.
bool held_back(const ns_rpc_subscription_t *s) {
    if (drv_param_history || !ns_param_max_output) return false;
    const ns_conn_t *c = ns_rpc_get_nc(s->rpc);
    return c && c->wbuf.len - c->wbuf.pos > ns_param_max_output / 4 * 3;
}

// Notes the peer's unsent output as a pass of sends to s begins.
void begin_pass(ns_rpc_subscription_t *s) {
    drv_update_sub_t *r = record_of(s);
    const ns_conn_t *c = ns_rpc_get_nc(s->rpc);
    r->pass_base = c ? c->wbuf.len - c->wbuf.pos : 0;
    r->pass_sent = 0;
}

enum verdict_t { SEND, HOLD, SKIP };

// Whether the next message may go to s's peer now; asked before each, so that no message is
// queued past the bounds. A program without a history holds back (see held_back). One with a
// history queues: a single publication of any size (a first answer of 10^6 values) goes to a
// peer that reads, however slowly. But a peer over the output bound whose other subscriptions
// alone gave it more than the bound in this pass cannot take one pass of its own subscriptions:
// it is dropped now, before each of up to 1000 of them queues a message.
verdict_t may_send(ns_rpc_subscription_t *s) {
    ns_conn_t *c = ns_rpc_get_nc(s->rpc);
    if (!c || c->pending_error || (c->flags & NS_F_CLOSED)) return SKIP;  // dropped earlier in the pass
    if (!drv_param_history) return held_back(s) ? HOLD : SEND;
    const drv_update_sub_t *r = record_of(s);
    if (!ns_param_max_output || c->wbuf.len - c->wbuf.pos <= r->pass_base + r->pass_sent + ns_param_max_output)
        return SEND;
    ns_drop_unread(c);
    return SKIP;
}

void drop_held(drv_update_sub_t *r) {
    if (r->pending_count) behind--;
    free(r->pending);
    r->pending = nullptr;
    r->pending_size = r->pending_count = r->pending_from = 0;
}

// Marks the subscribed variables of the records as held back.
void hold(drv_update_sub_t *r, const drv_change_t *recs, uint32_t n) {
    if (!r->pending) {
        r->pending_size = drv_vars_count;
        r->pending = static_cast<uint8_t *>(calloc((r->pending_size + 7) / 8 + 1, 1));
        r->pending_from = r->pending_size;
    }
    const uint32_t before = r->pending_count;
    for (uint32_t k = 0; k < n; k++) {
        const uint32_t i = recs[k].index;
        const uint8_t bit = uint8_t(1u << (i & 7));
        if (i >= r->pending_size || !has_bit(r, i) || (r->pending[i >> 3] & bit)) continue;
        r->pending[i >> 3] |= bit;
        r->pending_count++;
        r->pending_from = std::min(r->pending_from, i);
    }
    if (!before && r->pending_count) behind++;
}

void free_record(ns_rpc_subscription_t *s) {
    drv_update_sub_t *r = record_of(s);
    if (!r) return;
    charge(s, 0);
    uncount_bits(r);
    drop_held(r);
    free(r->bits);
    free(r->signature);
    free(r);
    s->handler_data = nullptr;
}

// Calls f(index) for every index "vars" names below limit: an integer, a string that is a
// variable's name, or the indexes of a [first, last] range. Negative indexes are ignored. An
// index a range of the same "vars" already gave is not given again, so ranges cost at most the
// limit however many of them overlap.
template <class F>
void each_index(const json_tok_t *vars, uint32_t limit, bool *by_name, F f) {
    if (!vars || vars->type != JSON_ARRAY) return;
    std::map<int64_t, int64_t> ranges;  // first -> last of the ranges walked, apart and not adjacent
    const json_tok_t *e = vars + 1;
    for (int k = 0; k < vars->size; k++, e += json_span(e)) {
        if (e->type == JSON_ARRAY) {
            if (e->size != 2 || !json_is_int(e + 1) || !json_is_int(e + 2)) continue;
            int64_t first = std::max<int64_t>(json_toi(e + 1), 0);
            int64_t last = std::min<int64_t>(json_toi(e + 2), int64_t(limit) - 1);
            if (first > last) continue;
            // The walked ranges this one meets or touches are merged into it; only the gaps
            // between them are new.
            auto it = ranges.upper_bound(first);
            if (it != ranges.begin() && std::prev(it)->second >= first - 1) --it;
            int64_t at = first, lo = first, hi = last;
            for (; it != ranges.end() && it->first <= last + 1; it = ranges.erase(it)) {
                for (; at < it->first; at++) f(uint32_t(at));
                at = std::max(at, it->second + 1);
                lo = std::min(lo, it->first);
                hi = std::max(hi, it->second);
            }
            for (; at <= last; at++) f(uint32_t(at));
            ranges[lo] = hi;
        } else if (e->type == JSON_STRING) {
            if (by_name) *by_name = true;
            int i = drv_index_by_name(json_tos(e));
            if (i >= 0 && uint32_t(i) < limit) f(uint32_t(i));
        } else if (e->type == JSON_PRIMITIVE) {
            int64_t i = json_toi(e);
            if (i >= 0 && i < int64_t(limit)) f(uint32_t(i));
        }
    }
}

// ---- messages ----

// Appends the head of a message; *id_at is where the digits of "buffer_id" end.
void write_head(jstr_t *js, const drv_update_sub_t *r, int64_t time, uint64_t *id_at) {
    jstr_cat(js, "{", 1);
    if (r->flags & SUB_WITH_SIGNATURE) jstr_akey_ustr(js, "signature", 9, drv_signature ? drv_signature : "", 0);
    if (r->sn) jstr_akey_uint(js, "sn", 2, r->sn);
    if (drv_param_history) {
        // Written as wide as the counter now; the message's own largest id goes in later.
        jstr_akey_uint(js, "buffer_id", 9, drv_buffer_id);
        *id_at = js->len;
    }
    if (answering) jstr_akey_int(js, "initial", 7, 1);
    if (lost_last) {
        jstr_akey(js, "lost", 4);
        jstr_opn_arr(js);
        jstr_uint(js, lost_first);
        jstr_uint(js, lost_last);
        jstr_cls_arr(js);
        lost_last = 0;
    }
    jstr_akey_int(js, "time", 4, time);
    jstr_cat(js, ",\"changes\":[", -1);
}

void write_tail(jstr_t *js, uint64_t id_at, uint64_t max_id) {
    jstr_cat(js, "]}", 2);
    if (!drv_param_history) return;
    char digits[24];
    int width = snprintf(digits, sizeof digits, "%ju", uintmax_t(drv_buffer_id));
    snprintf(digits, sizeof digits, "%*ju", width, uintmax_t(max_id));
    memcpy(js->buf + id_at - width, digits, size_t(width));
}

void write_row(jstr_t *js, const drv_update_sub_t *r, const drv_change_t *c, int64_t step) {
    const drv_var_t *v = &drv_vars[c->index];
    if (!(r->flags & SUB_AS_INDEX)) {
        jstr_opn_arr(js);
        jstr_ustr(js, v->name ? v->name : "", -1);
    }
    // Each number writer is given a whole number buffer of room.
    char *p = jstr_room(js, 3 * JSTR_NUM_SIZE + 8);
    if (r->flags & SUB_AS_INDEX) {
        if (p[-1] != '[') *p++ = ',';
        *p++ = '[';
        p = jstr_put_int(p, c->index);
    }
    *p++ = ',';
    if (step == 0) *p++ = '0';  // the rows of one reply share their time
    else
        p = jstr_put_int(p, step);
    *p++ = ',';
    p = jstr_put_dbl_rnd(p, c->value, int(drv_var_round(v)));
    if (c->error || c->payload) {
        *p++ = ',';
        p = jstr_put_int(p, c->error);
    }
    if (!c->payload) *p++ = ']';
    jstr_commit(js, p);
    if (c->payload) {
        jstr_cat(js, ",", 1);
        jstr_cat(js, c->payload, c->payload_len);
        jstr_cat(js, "]", 1);
    }
}

// Longest row by index without payload: "," "[" index "," step "," value "," error "]".
constexpr uint64_t INDEX_ROW_MAX = 20 + 20 + JSTR_NUM_MAX + 20 + 6;
// Rows by index without payload, the bulk of a pass, are written straight into the message's
// block, with room for up to this many reserved at a time.
constexpr uint32_t INDEX_ROWS_AHEAD = 64;

// The text of the index last written: rows mostly follow in index order, and the next index's
// text is then the same but for its last digit. The text is kept in two words, not bytes: a
// word loaded right after byte stores into it waits for them.
struct index_text_t {
    uint32_t next = 0;  // the index after the one written
    uint32_t len = 0;
    uint64_t head = 0, tail = 0;  // bytes 0-7 and 8-15 of the text as they lie in memory
};

// Where byte k of a word lies in it.
constexpr unsigned byte_shift(unsigned k) { return 8 * (std::endian::native == std::endian::little ? k : 7 - k); }

// Adds one to byte k of the text when that digit is not a 9; false when it is.
inline bool count_up(uint64_t *word, unsigned k) {
    const unsigned shift = byte_shift(k);
    if (char(*word >> shift) == '9') return false;
    *word += uint64_t(1) << shift;
    return true;
}

[[gnu::always_inline]] inline char *put_index(char *p, index_text_t *t, uint32_t i) {
    uint64_t head = t->head, tail = t->tail;
    const unsigned last = t->len - 1;
    if (i == t->next && t->len && (last < 8 ? count_up(&head, last) : count_up(&tail, last - 8))) {
        // Whole words: the room holds them.
        memcpy(p, &head, 8);
        memcpy(p + 8, &tail, 8);
    } else {
        t->len = uint32_t(jstr_put_u32(p, i) - p);
        memcpy(&head, p, 8);
        memcpy(&tail, p + 8, 8);
    }
    t->head = head;
    t->tail = tail;
    t->next = i + 1;
    return p + t->len;
}

// The row of write_row by index without payload, after the message's first row. The variable's
// round digits are read only for a value with decimals: an integral one leaves its record cold.
[[gnu::always_inline]] inline char *put_index_row(char *p, index_text_t *t, const drv_change_t *c,
                                                  const drv_var_t *vars, int64_t step) {
    *p++ = ',';
    *p++ = '[';
    p = put_index(p, t, c->index);
    *p++ = ',';
    if (step == 0) *p++ = '0';
    else
        p = jstr_put_int(p, step);
    *p++ = ',';
    char *end = jstr_put_dbl_int32(p, c->value);
    p = end ? end : jstr_put_dbl_rnd_any(p, c->value, int(drv_var_round(&vars[c->index])));
    if (c->error) {
        *p++ = ',';
        p = jstr_put_int(p, c->error);
    }
    *p++ = ']';
    return p;
}

// Positions of the last record of each subscribed variable, in the order of those records.
void pick_last(const drv_update_sub_t *r, const drv_change_t *recs, uint32_t n) {
    picked.clear();
    for (uint32_t k = n; k-- > 0;) {
        uint32_t i = recs[k].index;
        if (i >= drv_vars_count || !has_bit(r, i) || (drv_vars[i].state & DRV_STATE_REQUESTED)) continue;
        drv_vars[i].state |= DRV_STATE_REQUESTED;
        picked.push_back(k);
    }
    for (uint32_t k : picked) drv_vars[recs[k].index].state &= uint8_t(~DRV_STATE_REQUESTED);
    std::reverse(picked.begin(), picked.end());
}

// The records direct rows are taken from and the state that runs from row to row.
struct direct_rows_t {
    const drv_change_t *recs;
    const uint32_t *picked;  // positions in recs of the records a last-only message keeps
    const uint8_t *bits;
    uint32_t limit;  // indexes from here on are not wanted
    const drv_var_t *vars;
    bool ids;       // history ids are counted
    uint32_t k;     // the record last taken
    uint32_t rows;  // rows in the message
    int64_t prev;   // time of the last row
    uint64_t max_id;
    index_text_t text;
};

// Up to ahead of the direct rows after record d->k, which moves to the last record taken;
// returns the records taken. Which records are picked and whether the bits are tested are
// constants of each instance, so the loop tests neither, and it runs on copies of the state,
// which stay in registers: the text is written through char pointers, which could alias any
// field of d.
template <bool Picks, bool Every>
[[gnu::noinline]] uint32_t put_direct_rows(direct_rows_t *d, jstr_t *js, uint32_t ahead) {
    const drv_change_t *const recs = d->recs;
    const uint32_t *const picked = d->picked;
    const uint8_t *const bits = d->bits;
    const uint32_t limit = d->limit;
    const drv_var_t *const vars = d->vars;
    const bool ids = d->ids;
    uint32_t k = d->k, rows = d->rows;
    int64_t prev = d->prev;
    uint64_t max_id = d->max_id;
    index_text_t text = d->text;
    char *p = jstr_room(js, ahead * INDEX_ROW_MAX);
    uint32_t done = 0;
    for (; done < ahead; done++) {
        const drv_change_t *c = &recs[Picks ? picked[k + 1] : k + 1];
        if (c->payload) break;
        k++;
        const uint32_t i = c->index;
        if (i >= limit || (!Every && !((bits[i >> 3] >> (i & 7)) & 1))) continue;
        const int64_t time = c->time;
        p = put_index_row(p, &text, c, vars, time - prev);
        prev = time;
        if (ids) max_id = std::max(max_id, c->id);
        rows++;
    }
    jstr_commit(js, p);
    d->k = k;
    d->rows = rows;
    d->prev = prev;
    d->max_id = max_id;
    d->text = text;
    return done;
}

// Appends the messages of the records for the subscription's bits and options to js, at most
// chunk_size rows each, and hands each complete one to emit(offset, length, next) in js, next
// being the position of the records after it. Returns where emit said to stop (false), or n.
template <class Emit>
uint32_t build(const drv_update_sub_t *r, const drv_change_t *recs, uint32_t n, jstr_t *js, Emit emit) {
    const bool last_only = r->flags & SUB_ONLY_LAST, as_index = r->flags & SUB_AS_INDEX;
    if (last_only) pick_last(r, recs, n);
    const uint32_t count = last_only ? uint32_t(picked.size()) : n;
    const uint32_t chunk = drv_param_chunk_size;
    // A subscription to all variables, counted against this table, has every bit of it set.
    const bool all = (r->flags & SUB_ALL) && r->table == table_gen;
    direct_rows_t d = {.recs = recs,
                       .picked = picked.data(),
                       .bits = r->bits,
                       .limit = std::min(drv_vars_count, uint32_t(r->size)),
                       .vars = drv_vars,
                       .ids = drv_param_history != 0,
                       .k = 0,
                       .rows = 0,
                       .prev = 0,
                       .max_id = 0,
                       .text = {}};
    uint64_t start = 0, id_at = 0;
    auto next = [&](uint32_t k) { return k >= count ? n : last_only ? picked[k] : k; };
    auto end_message = [&] {
        write_tail(js, id_at, d.max_id);
        d.rows = 0;
        return emit(start, js->len - start, next(d.k + 1));
    };
    for (; d.k < count; d.k++) {
        const drv_change_t *c = &recs[last_only ? picked[d.k] : d.k];
        const uint32_t i = c->index;
        if (i >= d.limit || (!all && !((d.bits[i >> 3] >> (i & 7)) & 1))) continue;
        if (d.rows == 0) {
            start = js->len;
            write_head(js, r, c->time, &id_at);
            d.prev = c->time;
            d.max_id = 0;
        }
        write_row(js, r, c, c->time - d.prev);
        d.prev = c->time;
        d.max_id = std::max(d.max_id, c->id);
        if (++d.rows == chunk && !end_message()) return next(d.k + 1);
        if (!as_index || !d.rows) continue;
        // The rows by index without payload that follow, the bulk of a pass, go straight into
        // the message's block, with room for a run of them reserved at a time.
        while (d.k + 1 < count && d.rows < chunk) {
            const uint32_t ahead = std::min({INDEX_ROWS_AHEAD, count - d.k - 1, chunk - d.rows});
            const uint32_t done = last_only ? (all ? put_direct_rows<true, true>(&d, js, ahead)
                                                   : put_direct_rows<true, false>(&d, js, ahead))
                                            : (all ? put_direct_rows<false, true>(&d, js, ahead)
                                                   : put_direct_rows<false, false>(&d, js, ahead));
            if (done < ahead) break;
        }
        if (d.rows == chunk && !end_message()) return next(d.k + 1);
    }
    if (d.rows) end_message();
    return n;
}

void send_data(ns_rpc_subscription_t *s, const char *text, uint64_t len) {
    ns_rpc_subscription_data(s, nullptr, text, int(len));
}

// The signature check of a notification; marks the subscription notified when it passes.
bool may_notify(drv_update_sub_t *r) {
    if (r->signature && !same_text(r->signature, drv_signature)) {
        LOG_DRV("update not sent, signature mismatch (drv | %s != %s | clnt)", drv_signature ? drv_signature : "",
                r->signature);
        return false;
    }
    r->flags |= SUB_NOTIFIED;
    return true;
}

// Builds the messages of the records for r and sends each to every one of subs that takes it:
// one whose peer has not read enough holds this message and the rest back.
void send_built(const drv_update_sub_t *r, const drv_change_t *recs, uint32_t n, ns_rpc_subscription_t *const *subs,
                size_t count) {
    constexpr uint32_t DROPPED = UINT32_MAX;  // a stop that holds nothing back
    jstr_reset(&msg);
    stops.assign(count, n);
    size_t taking = count;
    uint32_t from = 0;  // the first record of the message
    build(r, recs, n, &msg, [subs, count, n, &taking, &from](uint64_t at, uint64_t len, uint32_t next) {
        for (size_t k = 0; k < count; k++) {
            if (stops[k] != n) continue;
            const verdict_t v = may_send(subs[k]);
            if (v == SEND) {
                send_data(subs[k], msg.buf + at, len);
                record_of(subs[k])->pass_sent += len;
                continue;
            }
            stops[k] = v == HOLD ? from : DROPPED;
            taking--;
        }
        from = next;
        msg_peak = std::max(msg_peak, msg.len);
        jstr_reset(&msg);
        return taking > 0;
    });
    for (size_t k = 0; k < count; k++)
        if (stops[k] < n) hold(record_of(subs[k]), recs + stops[k], n - stops[k]);
}

void notify_subscription_update(ns_rpc_subscription_t *s, const drv_change_t *recs, uint32_t n) {
    drv_update_sub_t *r = record_of(s);
    if (n && may_notify(r)) send_built(r, recs, n, &s, 1);
}

void join_group(ns_rpc_subscription_t *s, const drv_update_sub_t *r) {
    uint8_t flags = r->flags & SUB_TEXT;
    for (uint32_t k = 0; k < groups_used; k++) {
        if (groups[k].flags != flags || groups[k].sn != r->sn) continue;
        groups[k].subs.push_back(s);
        return;
    }
    if (groups_used == groups.size()) groups.emplace_back();
    shared_group_t *g = &groups[groups_used++];
    g->flags = flags;
    g->sn = r->sn;
    g->subs.assign(1, s);
}

// Orders records by time, equal times in their order. The values of a table read since its load
// span a few hundred distinct milliseconds, after the 0 of those not read yet: records are then
// counted into place in one pass instead of merged twenty times over.
void sort_by_time(drv_change_t *first, drv_change_t *last) {
    auto earlier = [](const drv_change_t &a, const drv_change_t &b) { return a.time < b.time; };
    if (std::is_sorted(first, last, earlier)) return;
    int64_t lo = INT64_MAX, hi = 0;
    for (const drv_change_t *c = first; c != last; c++) {
        if (c->time < 0) return std::stable_sort(first, last, earlier);
        if (c->time) lo = std::min<int64_t>(lo, c->time), hi = std::max<int64_t>(hi, c->time);
    }
    // Slot 0 holds the times 0, slot 1 + t - lo the time t.
    size_t n = size_t(last - first);
    if (uint64_t(hi - lo) + 2 > n) return std::stable_sort(first, last, earlier);
    size_t slots = size_t(hi - lo) + 2;
    auto slot = [lo](const drv_change_t &c) { return c.time ? size_t(c.time - lo) + 1 : 0; };
    std::vector<uint32_t> at(slots + 1, 0);
    for (const drv_change_t *c = first; c != last; c++) at[slot(*c) + 1]++;
    for (size_t k = 1; k <= slots; k++) at[k] += at[k - 1];
    std::vector<drv_change_t> sorted(n);
    for (const drv_change_t *c = first; c != last; c++) sorted[at[slot(*c)]++] = *c;
    std::copy(sorted.begin(), sorted.end(), first);
}

// Sends the values, then current, of the variables held back for s while its peer keeps up.
void send_held(ns_rpc_subscription_t *s) {
    drv_update_sub_t *r = record_of(s);
    const uint32_t batch = drv_param_chunk_size ? drv_param_chunk_size : UINT32_MAX;
    begin_pass(s);
    while (r->pending_count && !held_back(s)) {
        initial.clear();
        uint32_t i = r->pending_from;
        for (; i < r->pending_size && r->pending_count && initial.size() < batch; i++) {
            uint8_t *byte = &r->pending[i >> 3];
            if (!*byte) {
                i |= 7;
                continue;
            }
            const uint8_t bit = uint8_t(1u << (i & 7));
            if (!(*byte & bit)) continue;
            *byte &= uint8_t(~bit);
            r->pending_count--;
            const drv_var_t *v = &drv_vars[i];
            if (!has_bit(r, i) || (v->time == 0 && (r->flags & SUB_DEFINED))) continue;
            initial.push_back({i, v->payload_len, v->time, v->error, v->value, v->payload, 0});
        }
        r->pending_from = i;
        if (!r->pending_count) behind--;
        sort_by_time(initial.data(), initial.data() + initial.size());
        // The rest of a batch the peer does not take is held back again.
        notify_subscription_update(s, initial.data(), uint32_t(initial.size()));
    }
}

void respond_subscription(ns_rpc_subscription_t *s, const uint32_t *list, size_t n) {
    drv_update_sub_t *r = record_of(s);
    if (!n) return;
    for (size_t k = 0; k < n; k++) drv_vars[list[k]].state |= DRV_STATE_REQUESTED;
    initial.clear();
    // One block for the whole answer: growing by doubling copies it and touches twice the pages.
    if (initial.capacity() < n) {
        initial.reserve(n);
        mem_prefault(initial.data(), n * sizeof(drv_change_t));
    }
    if (r->buffer_id) {
        // Changes the ring dropped before the subscriber came back: it is told which, as is the log.
        if (uint64_t first = drv_history_first_id(); drv_param_history && r->buffer_id < first) {
            LOG_DRV("cannot replay changes %ju - %ju: the history holds them from %ju", uintmax_t(r->buffer_id),
                    uintmax_t(first - 1), uintmax_t(first));
            lost_first = r->buffer_id, lost_last = first - 1;
        }
        for (uint32_t k = 0, count = drv_history_count(); k < count; k++) {
            const drv_change_t *c = drv_history_get(k);
            if (c->id < r->buffer_id || c->index >= drv_vars_count) continue;
            drv_var_t *v = &drv_vars[c->index];
            if (!(v->state & DRV_STATE_REQUESTED)) continue;
            initial.push_back(*c);
            v->state |= DRV_STATE_SENT;
        }
    }
    const size_t replayed = initial.size();
    for (size_t k = 0; k < n; k++) {
        drv_var_t *v = &drv_vars[list[k]];
        bool take = (v->state & (DRV_STATE_REQUESTED | DRV_STATE_SENT)) == DRV_STATE_REQUESTED;
        v->state &= uint8_t(~(DRV_STATE_REQUESTED | DRV_STATE_SENT));
        if (!take || (v->time == 0 && (r->flags & SUB_DEFINED))) continue;
        initial.push_back({list[k], v->payload_len, v->time, v->error, v->value, v->payload, 0});
    }
    // Mostly in order already (a table not read yet has every time 0): one look, no sort.
    sort_by_time(initial.data() + replayed, initial.data() + initial.size());
    answering = r->buffer_id != 0;
    begin_pass(s);
    notify_subscription_update(s, initial.data(), uint32_t(initial.size()));
    answering = false;
    lost_last = 0;
}

// {"signature":"%s","nodes":%u,"vars":%u} of the current table.
void write_table_data(jstr_t *js) {
    jstr_reset(js);
    jstr_opn_obj(js);
    jstr_akey_ustr(js, "signature", 9, drv_signature ? drv_signature : "", 0);
    jstr_akey_uint(js, "nodes", 5, drv_nodes_count);
    jstr_akey_uint(js, "vars", 4, drv_vars_count);
    jstr_cls_obj(js);
}

// ---- handlers ----

void read_options(drv_update_sub_t *r, const json_tok_t *o) {
    int64_t buffer_id = json_param_int(o, "buffer_id");
    r->buffer_id = buffer_id > 0 ? drv_history_replay_from(uint64_t(buffer_id)) : 0;
    free(r->signature);
    const char *signature = json_param_str(o, "signature");
    r->signature = signature ? strdup(signature) : nullptr;
    r->sn = uint32_t(json_param_int(o, "sn"));
    uint8_t flags = r->flags & SUB_KEPT;
    if (json_param_bool(o, "only_last")) flags |= SUB_ONLY_LAST;
    if (json_param_bool(o, "as_index")) flags |= SUB_AS_INDEX;
    if (json_param_bool(o, "defined")) flags |= SUB_DEFINED;
    if (json_param_bool(o, "with_signature")) flags |= SUB_WITH_SIGNATURE;
    r->flags = flags;
}

void api_subscribe_update(ns_rpc_subscription_t *s) {
    // Changes not sent yet are older than the values the answer gives: they go out first, to the
    // subscriptions they were made for, so that none follows a newer value of its variable.
    if (drv_changes_count) drv_update_pass();
    const json_tok_t *o = s->options;
    drv_update_sub_t *r = record_of(s);
    if (!r) {
        r = static_cast<drv_update_sub_t *>(calloc(1, sizeof *r));
        r->table = table_gen;
        resize_bits(r, drv_vars_count);
        s->handler_data = r;
    }
    read_options(r, o);
    count_bits(r);
    listed.clear();
    const json_tok_t *vars = json_param_tok(o, "vars");
    if (!vars) {
        r->flags |= SUB_ALL;
        if (uint32_t(r->size) < drv_vars_count) resize_bits(r, drv_vars_count);
        for (uint32_t i = 0; i < drv_vars_count; i++) {
            sub_index(r, i);
            listed.push_back(i);
        }
    } else {
        bool by_name = false;
        each_index(vars, index_limit(), &by_name, [r](uint32_t i) {
            sub_index(r, i);
            if (i < drv_vars_count) listed.push_back(i);
        });
        if (by_name) r->flags |= SUB_BY_NAME;
    }
    charge(s, marks_bytes(uint32_t(r->size)));
    LOG_DRV("subscribed for %u vars from buffer_id %ju of signature %s", unsigned(listed.size()),
            uintmax_t(r->buffer_id), r->signature ? r->signature : "");
    if (!json_param_bool(o, "no_initial")) respond_subscription(s, listed.data(), listed.size());
}

void api_unsubscribe_update(ns_rpc_subscription_t *s) {
    drv_update_sub_t *r = record_of(s);
    if (r) {
        r->flags &= uint8_t(~SUB_ALL);
        const json_tok_t *vars = json_param_tok(s->options, "vars");
        uint32_t named = 0;
        if (vars) {
            each_index(vars, uint32_t(r->size), nullptr, [r, &named](uint32_t i) {
                named++;
                unsub_index(r, i);
            });
        } else {
            for (uint32_t i = 0; i < uint32_t(r->size); i++) named += unsub_index(r, i);
        }
        LOG_DRV("unsubscribed from %u vars, left: %u vars", named, unsigned(r->set_count));
        if (r->set_count) return;
        free_record(s);
    }
    ns_rpc_subscription_close(s, nullptr, 0, nullptr);
}

void api_subscribe_upload(ns_rpc_subscription_t *s) {
    write_table_data(&msg);
    send_data(s, msg.buf, msg.len);
}

// The table is about to go: its variables lose the subscribers that a reload will count again.
// Marks of held back variables name indexes of this table: they go, and the subscription gets
// the values of the next table instead.
void on_unload(const char *data) {
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next) {
        if (drv_update_sub_t *r = is_update(s) ? record_of(s) : nullptr) {
            if (r->pending_count) r->flags |= SUB_RESEND;
            drop_held(r);
        }
        if (reload_selected(s)) uncount_bits(record_of(s));
    }
    table_gen++;
    ns_rpc_subscription_data(nullptr, drv_default_unload_event, data, int(strlen(data)));
}

// A new table is in: subscriptions by name end (4006), the others count their variables again
// and get initial values when nothing reached them yet or changes were held back from them.
void on_upload(const char *data) {
    drv_history_upload();
    table_gen++;
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next) {
        if (!reload_selected(s)) continue;
        drv_update_sub_t *r = record_of(s);
        if (r->flags & SUB_BY_NAME) {
            free_record(s);
            ns_rpc_subscription_close(s, nullptr, DRV_ERROR_UPDATE_SUBSCRIPTION, nullptr);
            continue;
        }
        // Not counted against the new table yet, so setting bits counts nothing twice.
        if (r->flags & SUB_ALL)
            for (uint32_t i = 0; i < drv_vars_count; i++) sub_index(r, i);
        charge(s, marks_bytes(uint32_t(r->size)));
        count_bits(r);
        const bool resend = r->flags & SUB_RESEND;
        r->flags &= uint8_t(~SUB_RESEND);
        if ((r->flags & SUB_NOTIFIED) && !resend) continue;
        listed.clear();
        uint32_t n = std::min(uint32_t(r->size), drv_vars_count);
        for (uint32_t i = 0; i < n; i++)
            if (has_bit(r, i)) listed.push_back(i);
        respond_subscription(s, listed.data(), listed.size());
    }
    ns_rpc_subscription_data(nullptr, drv_default_upload_event, data, int(strlen(data)));
}

}  // namespace

void drv_ex_api_subscribe_update(ns_rpc_subscription_t *s) { api_subscribe_update(s); }
void drv_ex_api_unsubscribe_update(ns_rpc_subscription_t *s) { api_unsubscribe_update(s); }

void drv_subscribe_var(int index) {
    if (index >= 0 && uint32_t(index) < drv_vars_count) subscribe_var(uint32_t(index));
}

void drv_unsubscribe_var(int index) {
    if (index >= 0 && uint32_t(index) < drv_vars_count) unsubscribe_var(uint32_t(index));
}

void drv_check_subscribes(void) {
    if (!subscribed && !unsubscribed) return;
    raise_pending(DRV_STATE_UNSUBSCRIBE, &unsubscribed, "on unsubscribed (%u vars)", drv_on_unsubscribe);
    raise_pending(DRV_STATE_SUBSCRIBE, &subscribed, "on subscribed (%u vars)", drv_on_subscribe);
}

void drv_update_init(void) {
    if (!msg.buf) jstr_init(&msg, 1024);
    ns_rpc_api_subscription(drv_default_update_event, api_subscribe_update, api_unsubscribe_update, "changes");
    ns_rpc_api_subscription(drv_default_upload_event, api_subscribe_upload, nullptr, nullptr);
    ns_rpc_api_subscription(drv_default_unload_event, nullptr, nullptr, nullptr);
    drv_on_upload = on_upload;
    drv_on_unload = on_unload;
    drv_on_check_subscribes = drv_check_subscribes;
    ns_rpc_on_subscription_bytes = subscription_bytes;
    drv_history_init();
}

void drv_update_pass(void) {
    if (!drv_changes_count) return;
    LOG_DRV("changes: %u", drv_changes_count);
    drv_history_number();
    groups_used = 0;
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next)
        if (is_update(s) && record_of(s)) begin_pass(s);
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next) {
        drv_update_sub_t *r = is_update(s) ? record_of(s) : nullptr;
        if (!r) continue;
        // Changes after held back ones wait with them: a value never overtakes an older one.
        if (r->pending_count || held_back(s)) {
            hold(r, drv_changes, drv_changes_count);
            continue;
        }
        // A group's messages hold every index of the table now in place: a subscription whose bits
        // were not made against it (one a reload skipped) builds its own.
        if (!(r->flags & SUB_ALL) || r->table != table_gen) {
            notify_subscription_update(s, drv_changes, drv_changes_count);
            continue;
        }
        if (may_notify(r)) join_group(s, r);
    }
    for (uint32_t k = 0; k < groups_used; k++) {
        const shared_group_t &g = groups[k];
        send_built(record_of(g.subs[0]), drv_changes, drv_changes_count, g.subs.data(), g.subs.size());
    }
    drv_history_keep();
    drv_changes_clear();
    drv_update_send_held();
}

void drv_update_send_held(void) {
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s && behind; s = s->next)
        if (is_update(s) && record_of(s) && record_of(s)->pending_count) send_held(s);
}

void drv_update_pass_full(void) {
    if (!drv_running || !drv_param_chunk_size || drv_changes_count < drv_param_chunk_size) return;
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next)
        if (is_update(s) && record_of(s) && (record_of(s)->flags & SUB_ONLY_LAST)) return;
    drv_update_pass();
}

void drv_close_subscriptions(int code) {
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next) {
        if (!reload_selected(s)) continue;
        free_record(s);
        ns_rpc_subscription_close(s, nullptr, code, nullptr);
    }
}

namespace {

template <class T>
uint64_t shrink_vector(std::vector<T> &v) {
    uint64_t bytes = v.capacity() * sizeof(T);
    if (bytes <= DRV_SHRINK_KEEP) return 0;
    std::vector<T>().swap(v);
    return bytes;
}

}  // namespace

uint64_t drv_update_shrink(void) {
    // Passes of a large table keep the block; one large message is given back a second later.
    msg_peak = std::max(msg_peak, msg.len);
    uint64_t bytes = jstr_shrink_unused(&msg, &msg_peak, 1024);
    for (shared_group_t &g : groups) bytes += shrink_vector(g.subs);
    return bytes + shrink_vector(picked) + shrink_vector(initial) + shrink_vector(listed) + shrink_vector(hook_indexes);
}

void drv_update_free(void) {
    for (ns_rpc_subscription_t *s = ns_rpc_subscriptions; s; s = s->next)
        if (same_text(s->event, drv_default_update_event)) free_record(s);
    drv_history_free();
    groups.clear();
    groups_used = 0;
    jstr_free(&msg);
    drv_on_upload = nullptr;
    drv_on_unload = nullptr;
    drv_on_check_subscribes = nullptr;
    ns_rpc_on_subscription_bytes = nullptr;
}
