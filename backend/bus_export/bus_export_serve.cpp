// Modbus serving: reads answered from the register index, writes forwarded to the core as "set"
// and answered once the core answered every one of them.
#include "bus_export.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/hton.h"
#include "base/str_util.h"
#include "base/times.h"
#include "modbus/modbus.h"
#include "rpc/corc.h"
#include "rpc/service.h"

bool be_subscribed;
uint32_t be_request_timeout = 2000;

namespace {

enum { LOG_HEX_BYTES = 32, FC_OFFSET = 7 };

// A request that waits for the core's answers to its forwarded writes. Keyed by an internal
// serial, so a late answer meant for a dropped record never completes a newer request that
// reuses the transaction id on the same connection.
struct pending_t {
    std::string key;  // connection, transaction id and the whole request: joins only a repeat of it
    uint32_t conn;
    uint16_t transaction;
    uint8_t unit;
    uint8_t function;
    uint8_t echo[4];  // address and value (5, 6) or start and quantity (16)
    uint8_t error;    // the core refused a "set"
    uint8_t unknown;  // a "set" went out and got no answer: it may still be carried out
    uint32_t unanswered;
};

std::unordered_map<uint64_t, pending_t> pending;         // by serial
std::unordered_map<std::string, uint64_t> pending_keys;  // key text -> serial
uint64_t pending_serial;

// One "set" sent to the core: its answer names the variable in the log, since the client only
// gets an exception code and the reason is the core's.
struct issued_t {
    uint64_t request;  // the pending serial
    int32_t var;
    uint32_t conn;
};
std::unordered_map<uintptr_t, issued_t> issued;  // by write serial, the answer's user data
uintptr_t issued_serial;
bool issuing;  // inside corc_set_var: an answer now means the "set" never left

// A register of a two-register variable written alone waits for the other one, per connection
// and variable, until the request time-out: another client's half, or one left behind long
// ago, never completes a value.
struct half_t {
    uint8_t raw[4];
    uint8_t set;  // bit 0: the first register is in, bit 1: the second
    uint64_t until;
};
std::map<uint64_t, half_t> halves;  // connection id << 32 | variable index

uint64_t half_key(uint32_t conn, int32_t var) { return uint64_t(conn) << 32 | uint32_t(var); }

struct request_t {
    ns_mbtcp_t *ctx;
    const ns_mbtcp_frame_t *frame;
    uint16_t port;  // the listener's, which variables name
    uint32_t len;   // data bytes after the function code
};

void log_frame(const ns_mbtcp_t *ctx, uint16_t port, uint8_t unit, const char *dir, const uint8_t *bytes, int n) {
    if (!service_param_log_app || !service_logger) return;
    char hex[2 * LOG_HEX_BYTES + 1];
    str_hex(hex, bytes, std::min(n, int(LOG_HEX_BYTES)));
    service_log_app(ctx->id, "%s %s %05u:SLV%03u | %s", ctx->host ? ctx->host : "-", dir, port, unit, hex);
}

void send_response(ns_mbtcp_t *ctx, uint16_t port, uint16_t transaction, uint8_t unit, uint8_t function,
                   const uint8_t *data, uint16_t n) {
    ns_mbtcp_frame_t f = {transaction, 0, uint16_t(n + 2), unit, function, data};
    if (service_param_log_app && service_logger) {
        uint8_t bytes[NS_MBTCP_MAX_FRAME];
        int len = ns_mbtcp_serialize(bytes, &f);
        if (len > 0) log_frame(ctx, port, unit, "<-", bytes, len);
    }
    ns_mbtcp_send(ctx, &f);
}

void send_exception(const request_t &q, uint8_t code) {
    send_response(q.ctx, q.port, q.frame->transaction, q.frame->unit, uint8_t(q.frame->function | MB_FC_EXCEPTION),
                  &code, 1);
}

// A request whose registers run past the last address is refused whole (exception 2), as the
// Modbus standard has it: wrapping to 0 would read or write registers nobody named.
bool past_end(uint16_t address, uint16_t count) { return uint32_t(address) + count > 0x10000u; }

// Contents of consecutive addresses: one lookup for the first key, then a walk forward over the
// sorted entries.
struct reg_walk_t {
    uint16_t port;
    uint8_t unit, type;
    size_t pos = 0;
    bool started = false;

    uint16_t content(uint16_t address) {
        int64_t key = be_key(port, unit, type, address);
        if (!started) {
            pos = size_t(std::lower_bound(reg_index.begin(), reg_index.end(), key,
                                          [](const reg_entry_t &e, int64_t k) { return e.key < k; }) -
                         reg_index.begin());
            started = true;
        }
        while (pos < reg_index.size() && reg_index[pos].key < key) pos++;
        return pos < reg_index.size() && reg_index[pos].key == key ? reg_index[pos].content : 0;
    }
};

void read_bits(const request_t &q) {
    const uint8_t *d = q.frame->data;
    uint16_t address = ntohsb(d), count = ntohsb(d + 2);
    if (count > MB_MAX_READ_BITS) return send_exception(q, BE_EX_ILLEGAL_VALUE);
    if (past_end(address, count)) return send_exception(q, BE_EX_ILLEGAL_ADDRESS);
    uint8_t out[1 + MB_MAX_READ_BITS / 8] = {};
    out[0] = uint8_t((count + 7) / 8);
    reg_walk_t walk{q.port, q.frame->unit, q.frame->function};
    for (uint16_t k = 0; k < count; k++)
        if (walk.content(uint16_t(address + k)) & 1) out[1 + k / 8] |= uint8_t(1u << (k % 8));
    send_response(q.ctx, q.port, q.frame->transaction, q.frame->unit, q.frame->function, out, uint16_t(1 + out[0]));
}

void read_registers(const request_t &q) {
    const uint8_t *d = q.frame->data;
    uint16_t address = ntohsb(d), count = ntohsb(d + 2);
    if (count > MB_MAX_READ_REGS) return send_exception(q, BE_EX_ILLEGAL_VALUE);
    if (past_end(address, count)) return send_exception(q, BE_EX_ILLEGAL_ADDRESS);
    uint8_t out[1 + 2 * MB_MAX_READ_REGS];
    out[0] = uint8_t(2 * count);
    reg_walk_t walk{q.port, q.frame->unit, q.frame->function};
    for (uint16_t k = 0; k < count; k++) htonsb(out + 1 + 2 * k, walk.content(uint16_t(address + k)));
    send_response(q.ctx, q.port, q.frame->transaction, q.frame->unit, q.frame->function, out, uint16_t(1 + out[0]));
}

// Every entry of a key: writes reach each variable mapped at the address.
template <typename F>
int each_entry(uint16_t port, uint8_t unit, uint8_t type, uint16_t address, F &&fn) {
    int64_t key = be_key(port, unit, type, address);
    int64_t first = be_first(key);
    int n = 0;
    for (size_t pos = size_t(first); first >= 0 && pos < reg_index.size() && reg_index[pos].key == key; pos++, n++)
        fn(reg_index[pos].var);
    return n;
}

void answer(pending_t &p) {
    ns_mbtcp_t *ctx = ns_mbtcp_get_connection(p.conn);
    if (!ctx) return;  // the client left; the record goes all the same
    uint16_t port = uint16_t(reinterpret_cast<uintptr_t>(ctx->user_data));
    if (p.error || p.unknown) {
        // Failure only when the core said so: a write that may still happen is no failure.
        uint8_t code = p.unknown ? BE_EX_TARGET_NO_RESPONSE : BE_EX_DEVICE_FAILURE;
        send_response(ctx, port, p.transaction, p.unit, uint8_t(p.function | MB_FC_EXCEPTION), &code, 1);
    } else {
        send_response(ctx, port, p.transaction, p.unit, p.function, p.echo, 4);
    }
}

void finish(uint64_t serial, int32_t code, bool unknown) {
    auto it = pending.find(serial);
    if (it == pending.end()) return;  // dropped at a reload
    pending_t &p = it->second;
    if (unknown) p.unknown = 1;
    else if (code)
        p.error = 1;
    if (--p.unanswered) return;
    answer(p);
    pending_keys.erase(p.key);
    pending.erase(it);
}

void cb_set_var(int32_t code, void *user) {
    auto it = issued.find(reinterpret_cast<uintptr_t>(user));
    if (it == issued.end()) return;  // dropped at a reload
    const issued_t w = it->second;
    issued.erase(it);
    bool unknown = !issuing && (code == NS_RPC_ERROR_TIMEOUT || code == NS_RPC_ERROR_DISCONNECTED);
    // A driver's own codes are not registered here; core's log names them.
    const char *name = be_var(w.var)->name;
    const char *why = !code ? nullptr : errexst(code) ? errs(code, nullptr) : "(named in core's log)";
    if (unknown) service_log_app(w.conn, "set %s: no answer from the core (%s): exception 11", name, why);
    else if (code && issuing)
        service_log_app(w.conn, "set %s not sent: %s: exception 4", name, why);
    else if (code)
        service_log_app(w.conn, "set %s refused by the core: error %d %s: exception 4", name, int(code), why);
    finish(w.request, code, unknown);
}

// The request's record, held once more while its writes are issued: an answer that comes at
// once (no connection to the core) cannot complete it before the last write went out. A client
// that reuses one transaction id for different requests (many use 0 always) gets an answer to
// each; only a repeat of the same request joins the waiting one.
uint64_t hold(const request_t &q) {
    const ns_mbtcp_frame_t *f = q.frame;
    uint8_t head[8] = {uint8_t(q.ctx->id >> 24),
                       uint8_t(q.ctx->id >> 16),
                       uint8_t(q.ctx->id >> 8),
                       uint8_t(q.ctx->id),
                       uint8_t(f->transaction >> 8),
                       uint8_t(f->transaction),
                       f->unit,
                       f->function};
    std::string key(reinterpret_cast<const char *>(head), sizeof head);
    key.append(reinterpret_cast<const char *>(f->data), q.len);
    auto k = pending_keys.find(key);
    if (k != pending_keys.end()) {
        pending[k->second].unanswered++;
        return k->second;
    }
    uint64_t serial = ++pending_serial;
    pending_t &p = pending[serial];
    p = {key, q.ctx->id, q.frame->transaction, q.frame->unit, q.frame->function, {}, 0, 0, 1};
    memcpy(p.echo, q.frame->data, 4);
    pending_keys[key] = serial;
    return serial;
}

void set_var(const request_t &q, uint64_t serial, int32_t index, double value) {
    export_var_t *v = be_var(index);
    service_log_app(q.ctx->id, "set %s = %g from %s", v->name, value, q.ctx->host ? q.ctx->host : "-");
    pending[serial].unanswered++;
    // While the core's connection is down the "set" would wait unsent until the next tick and
    // then fail like one whose answer was lost: it never left, so the write failed.
    if (corc_param_connection && !(corc_param_connection->flags & NS_RPC_F_CONNECTED)) {
        service_log_app(q.ctx->id, "set %s not sent: no connection to the core", v->name);
        return finish(serial, NS_RPC_ERROR_DISCONNECTED, false);
    }
    uintptr_t id = ++issued_serial;
    issued[id] = {serial, index, q.ctx->id};
    issuing = true;
    corc_set_var(index, value, nullptr, 0, cb_set_var, reinterpret_cast<void *>(id));
    issuing = false;
}

void write_coil(const request_t &q) {
    const uint8_t *d = q.frame->data;
    uint16_t address = ntohsb(d), value = ntohsb(d + 2);
    if (value != 0xFF00 && value != 0) return send_exception(q, BE_EX_ILLEGAL_VALUE);
    if (!each_entry(q.port, q.frame->unit, BE_REG_CL, address, [](int32_t) {}))
        return send_exception(q, BE_EX_ILLEGAL_ADDRESS);
    uint64_t serial = hold(q);
    each_entry(q.port, q.frame->unit, BE_REG_CL, address, [&](int32_t i) { set_var(q, serial, i, value ? 1 : 0); });
    finish(serial, 0, false);
}

// The count registers from address on, as the request named them: each goes to every variable
// mapped there, and a variable is written once all of its registers are in. Every register
// must be mapped, so no part of a write is dropped while the answer says it was made.
// always: a complete value is forwarded even when the core already has it (function 16).
// A value that is not finite is refused whole: no variable of the request is written.
void write_words(const request_t &q, uint16_t address, const uint8_t *words, uint16_t count, bool always) {
    for (uint16_t k = 0; k < count; k++)
        if (!each_entry(q.port, q.frame->unit, BE_REG_HR, uint16_t(address + k), [](int32_t) {}))
            return send_exception(q, BE_EX_ILLEGAL_ADDRESS);
    static std::vector<std::pair<int32_t, double>> sets;  // kept: no allocation per request
    sets.clear();
    bool finite = true;
    uint64_t now = uint64_t(time_clock());
    for (uint16_t k = 0; k < count; k++) {
        uint16_t at = uint16_t(address + k);
        each_entry(q.port, q.frame->unit, BE_REG_HR, at, [&](int32_t i) {
            export_var_t *v = be_var(i);
            unsigned reg = uint16_t(at - v->address);  // 0 or 1
            if (reg == 1 && k > 0) return;             // written whole with its first register
            uint8_t raw[4] = {};
            if (v->regs < 2 || (reg == 0 && k + 1u < count)) {
                memcpy(raw, words + 2 * k, 2u * v->regs);
                if (v->regs == 2) halves.erase(half_key(q.ctx->id, i));  // a half of its own is stale now
            } else {
                auto h = halves.try_emplace(half_key(q.ctx->id, i)).first;
                if (now >= h->second.until) h->second.set = 0;  // left too long: gone
                memcpy(h->second.raw + 2 * reg, words + 2 * k, 2);
                h->second.set = uint8_t(h->second.set | 1u << reg);
                h->second.until = now + be_request_timeout;
                if (h->second.set != 3) return;
                memcpy(raw, h->second.raw, 4);
                halves.erase(h);
            }
            double value = modbus_decode(v->format, raw);
            finite = finite && std::isfinite(value);
            if (always || value != v->value) sets.emplace_back(i, value);
        });
    }
    if (!finite) return send_exception(q, BE_EX_ILLEGAL_VALUE);
    uint64_t serial = hold(q);
    for (const auto &[i, value] : sets) set_var(q, serial, i, value);
    finish(serial, 0, false);  // nothing issued (unchanged, or half a value): the answer goes at once
}

void write_register(const request_t &q) { write_words(q, ntohsb(q.frame->data), q.frame->data + 2, 1, false); }

void write_registers(const request_t &q) {
    const uint8_t *d = q.frame->data;
    uint16_t address = ntohsb(d), count = ntohsb(d + 2);
    // One request writes the registers of one variable.
    if (count < 1 || count > 2 || q.len < 5u + 2u * count) return send_exception(q, BE_EX_ILLEGAL_FUNCTION);
    if (d[4] != 2 * count) return send_exception(q, BE_EX_ILLEGAL_VALUE);
    if (past_end(address, count)) return send_exception(q, BE_EX_ILLEGAL_ADDRESS);
    write_words(q, address, d + 5, count, true);
}

}  // namespace

int cb_ns_mbtcp(ns_mbtcp_t *ctx, int event, void *data, void *user_data) {
    if (event == NS_MBTCP_EV_DISCONNECTED) {
        halves.erase(halves.lower_bound(half_key(ctx->id, 0)), halves.upper_bound(half_key(ctx->id, -1)));
        return 0;
    }
    if (event != NS_MBTCP_EV_FRAME) return 0;
    const auto *f = static_cast<const ns_mbtcp_frame_t *>(data);
    request_t q = {ctx, f, uint16_t(reinterpret_cast<uintptr_t>(user_data)), f->length >= 2 ? f->length - 2u : 0u};
    if (service_param_log_app && service_logger) {
        uint8_t bytes[NS_MBTCP_MAX_FRAME];
        int len = ns_mbtcp_serialize(bytes, f);
        if (len > 0) log_frame(ctx, q.port, f->unit, "->", bytes, len);
    }
    if (!be_subscribed) {
        send_exception(q, BE_EX_DEVICE_BUSY);
        return 0;
    }
    bool known = f->function <= MB_FC_WRITE_HR || f->function == MB_FC_WRITE_HRS;
    if (!known || f->function == 0) {
        send_exception(q, BE_EX_ILLEGAL_FUNCTION);
        return 0;
    }
    if (q.len < 4) {  // every function here starts with an address and a quantity or value
        send_exception(q, BE_EX_ILLEGAL_VALUE);
        return 0;
    }
    switch (f->function) {
    case MB_FC_READ_CL:
    case MB_FC_READ_DI: read_bits(q); break;
    case MB_FC_READ_HR:
    case MB_FC_READ_IR: read_registers(q); break;
    case MB_FC_WRITE_CL: write_coil(q); break;
    case MB_FC_WRITE_HR: write_register(q); break;
    default: write_registers(q); break;
    }
    return 0;
}

void be_drop_pending_writes(void) {
    pending.clear();
    pending_keys.clear();
    issued.clear();
    halves.clear();  // their variable indexes name other rows after a reload
}
