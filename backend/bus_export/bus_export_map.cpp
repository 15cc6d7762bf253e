// Register map: rows of the variable file to registers, the register index, value encoding,
// values carried across a reload by name, and the method "map".
#include "bus_export.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "base/jstr.h"
#include "modbus/modbus.h"
#include "rpc/corc.h"
#include "rpc/service.h"

std::vector<reg_entry_t> reg_index;
uint16_t be_default_port = 502;

namespace {

// Running address of one load: restarts at 1 when port, unit or register type change.
struct running_t {
    uint16_t port;
    uint8_t unit;
    uint8_t type;
    uint32_t address;
} running;

std::unordered_map<std::string, double> values;  // filled before a reload, emptied after it
jstr_t map_text;

uint8_t reg_type(const char *word) {
    static const struct {
        const char *lower, *upper, *digit;
        uint8_t type;
    } words[] = {
        {"cl", "CL", "1", BE_REG_CL},
        {"di", "DI", "2", BE_REG_DI},
        {"hr", "HR", "3", BE_REG_HR},
        {"ir", "IR", "4", BE_REG_IR},
    };
    for (const auto &w : words)
        if (!strcmp(word, w.lower) || !strcmp(word, w.upper) || !strcmp(word, w.digit)) return w.type;
    return BE_REG_NONE;
}

// The first entry of the key, where reads and updates find the register's content.
reg_entry_t *first_entry(uint16_t port, uint8_t unit, uint8_t type, uint32_t address) {
    int64_t pos = be_first(be_key(port, unit, type, uint16_t(address)));
    return pos < 0 ? nullptr : &reg_index[size_t(pos)];
}

bool is_bits(const export_var_t *v) { return v->reg_type != BE_REG_HR && v->reg_type != BE_REG_IR; }

void api_map(ns_rpc_request_t *req) {
    jstr_reset(&map_text);
    jstr_opn_arr(&map_text);
    for (int32_t i = 0; i < corc_vars_count; i++) {
        const export_var_t *v = be_var(i);
        if (!v->regs) continue;  // refused at load
        jstr_opn_arr(&map_text);
        jstr_ustr(&map_text, v->name, -1);
        jstr_uint(&map_text, v->port);
        jstr_uint(&map_text, v->unit);
        jstr_uint(&map_text, v->reg_type);
        jstr_uint(&map_text, v->address);
        jstr_uint(&map_text, v->format);
        jstr_cls_arr(&map_text);
    }
    jstr_cls_arr(&map_text);
    ns_rpc_response_raw_result(req, map_text.buf, map_text.len);
}

}  // namespace

int64_t be_key(uint16_t port, uint8_t unit, uint8_t type, uint16_t address) {
    return int64_t(port) << 28 | int64_t(unit) << 20 | int64_t(type & 15) << 16 | address;
}

export_var_t *be_var(int32_t index) { return static_cast<export_var_t *>(corc_vars) + index; }

int64_t be_first(int64_t key) {
    auto it = std::lower_bound(reg_index.begin(), reg_index.end(), key,
                               [](const reg_entry_t &e, int64_t k) { return e.key < k; });
    return it != reg_index.end() && it->key == key ? it - reg_index.begin() : -1;
}

uint16_t get_var_value_in_bytes(int64_t key) {
    int64_t pos = be_first(key);
    return pos < 0 ? 0 : reg_index[size_t(pos)].content;
}

void update_var_value(export_var_t *v, double value) {
    v->value = value;
    reg_entry_t *first = first_entry(v->port, v->unit, v->reg_type, v->address);
    if (!first) return;
    if (is_bits(v)) {
        first->content = value != 0 && value == value;  // NaN is no "on"
        return;
    }
    // A bit format starts from the register's content, so the other bits of a shared register stay.
    uint8_t image[4] = {uint8_t(first->content >> 8), uint8_t(first->content), 0, 0};
    modbus_encode_truncated(v->format, value, image);
    first->content = uint16_t(image[0] << 8 | image[1]);
    if (v->regs < 2) return;
    if (reg_entry_t *second = first_entry(v->port, v->unit, v->reg_type, v->address + 1u))
        second->content = uint16_t(image[2] << 8 | image[3]);
}

void cb_corc_upload_var(int32_t index, const json_tok_t *row) {
    export_var_t *v = be_var(index);
    // The table reader binds columns by the order of the calls: every key, on every row.
    const char *name = corc_param_str(row, "name", "");
    int64_t port = corc_param_int(row, "port", be_default_port);
    int64_t unit = corc_param_int(row, "slave", 1);
    const char *type = corc_param_str(row, "reg_type", "HR");
    v->name = name ? name : "";
    v->port = uint16_t(port);
    v->unit = uint8_t(unit);
    v->reg_type = reg_type(type ? type : "");
    if (v->port != running.port || v->unit != running.unit || v->reg_type != running.type) {
        running = {v->port, v->unit, v->reg_type, 1};
    }
    int64_t addr = corc_param_int(row, "reg_addr", running.address);
    int64_t off = corc_param_int(row, "reg_off", 0);
    int64_t mlt = corc_param_int(row, "reg_mlt", 1);
    const char *format = corc_param_str(row, "format", "int16");
    v->format = uint8_t(modbus_format(format ? format : ""));
    v->regs = uint8_t(modbus_format_regs(v->format));
    // 64-bit unsigned arithmetic: any product wraps the same way, then the address keeps 16 bits.
    v->address = uint16_t(uint64_t(addr) + uint64_t(off) * uint64_t(mlt));
    running.address += v->regs;
    // Registers past 65535 would wrap to register 0 and serve another variable's.
    if (uint32_t(v->address) + v->regs > 65536) {
        service_log_app(0, "error: %s: reg_addr %u with format %s ends past register 65535, the row is refused",
                        v->name, unsigned(v->address), format ? format : "");
        v->regs = 0;
    }
    for (uint8_t r = 0; r < v->regs; r++)
        reg_index.push_back({be_key(v->port, v->unit, v->reg_type, uint16_t(v->address + r)), index, 0});
}

void cb_corc_before_unload(void) {
    values.reserve(size_t(corc_vars_count));
    for (int32_t i = 0; i < corc_vars_count; i++) {
        export_var_t *v = be_var(i);
        if (v->name) values[v->name] = v->value;
    }
    // The index of a large table goes with it, not only its entries.
    std::vector<reg_entry_t>().swap(reg_index);
    be_drop_pending_writes();
    running = {};
}

void cb_corc_after_upload(void) {
    std::sort(reg_index.begin(), reg_index.end(), [](const reg_entry_t &a, const reg_entry_t &b) {
        return a.key != b.key ? a.key < b.key : a.var < b.var;
    });
    reg_index.shrink_to_fit();  // the room its growth left
    for (int32_t i = 0; i < corc_vars_count; i++) {
        export_var_t *v = be_var(i);
        auto it = values.find(v->name);
        if (it != values.end()) update_var_value(v, it->second);
    }
    decltype(values)().swap(values);
}

void cb_corc_update(int32_t index, uint64_t, double value, int32_t, const json_tok_t *) {
    be_subscribed = true;
    // A variable in error keeps its registers: the change's value is what the core last had.
    update_var_value(be_var(index), value);
}

void be_map_init(void) {
    jstr_init(&map_text, 1024);
    reg_index.reserve(256);
    service_api("map", api_map, nullptr, nullptr, "result");
}

uint64_t be_map_shrink(void) { return jstr_shrink(&map_text, 1024); }

void be_map_free(void) {
    reg_index.clear();
    reg_index.shrink_to_fit();
    values.clear();
    jstr_free(&map_text);
}
