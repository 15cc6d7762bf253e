// The words and numbers of the tables that the drivers and bus_export read: a register type,
// format, port, address, unit or period that is not one is refused here, where the build can
// say where it was written, instead of reaching a device as a plausible value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"
#include "base/regfmt.h"
#include "build.h"

namespace {

// RANGE: a whole number in [lo, hi]; FLAG: true, false or a whole number.
enum kind_t { REG_TYPE, FORMAT, PORT, ADDRESS, UNIT, WHOLE, PERIOD, NUMBER, RANGE, FLAG };

struct rule_t {
    const char *column;
    kind_t kind;
    int64_t lo = 0, hi = 0;
};

// Variable and node columns of the Modbus drivers; "port" of a serial line is a device path.
const rule_t MB_VARS[] = {{"reg_type", REG_TYPE}, {"format", FORMAT}, {"reg_addr", ADDRESS},
                          {"reg_off", WHOLE},     {"reg_mlt", WHOLE}, {"period", PERIOD}};
const rule_t MB_NODES[] = {{"slave", UNIT}, {"timeout", PERIOD}, {"delay", PERIOD}};
const rule_t TCP_NODES[] = {{"slave", UNIT}, {"timeout", PERIOD}, {"delay", PERIOD}, {"port", PORT}};
const rule_t EXPORT_VARS[] = {{"port", PORT},     {"slave", UNIT},    {"reg_type", REG_TYPE}, {"reg_addr", ADDRESS},
                              {"reg_off", WHOLE}, {"reg_mlt", WHOLE}, {"format", FORMAT}};

// The core's settings it reads as numbers (backend/core/core_load.cpp), with the ranges of
// its whole ones: a row with one that is not of its type is refused there.
const rule_t CORE_VARS[] = {
    {"watch", FLAG},
    {"nodeid", RANGE, INT64_MIN, INT64_MAX},
    {"varid", RANGE, 0, 1 << 20},
    {"threstime", RANGE, 0, UINT16_MAX},
    {"reset_interval", RANGE, 0, UINT16_MAX},
    {"retry_count", RANGE, 0, UINT16_MAX},
    {"retry_interval", RANGE, 0, UINT16_MAX},
    {"group_block", FLAG},
    {"group_timeout", RANGE, 0, UINT32_MAX >> 2},  // 30 bits of the group's control word
    {"group_sync", FLAG},
    {"sim_random", FLAG},
    {"sim_random_period", RANGE, 0, INT32_MAX},
    {"threshold", NUMBER},
    {"min", NUMBER},
    {"max", NUMBER},
    {"coef", NUMBER},
    {"offset", NUMBER},
    {"raw_lo", NUMBER},
    {"raw_hi", NUMBER},
    {"scl_lo", NUMBER},
    {"scl_hi", NUMBER},
    {"reset_value", NUMBER},
    {"group_ignore", NUMBER},
    {"group_tolerance", NUMBER},
    {"sim_random_delta", NUMBER},
    {"sim_random_max", NUMBER},
    {"sim_random_min", NUMBER},
    {"sim_random_init", NUMBER},
};

struct service_rules_t {
    const char *service;
    const rule_t *vars;
    size_t nvars;
    const rule_t *nodes;
    size_t nnodes;
};

template <size_t V, size_t N>
constexpr service_rules_t rules(const char *service, const rule_t (&vars)[V], const rule_t (&nodes)[N]) {
    return {service, vars, V, nodes, N};
}

const service_rules_t SERVICES[] = {
    rules("drv_netbus", MB_VARS, TCP_NODES),
    rules("drv_tunbus", MB_VARS, TCP_NODES),
    rules("drv_serbus", MB_VARS, MB_NODES),
    {"bus_export", EXPORT_VARS, std::size(EXPORT_VARS), nullptr, 0},
    {"core", CORE_VARS, std::size(CORE_VARS), nullptr, 0},
};

// A whole number as a JSON number or a string of one, within [lo, hi].
bool whole(std::string_view text, int64_t lo, int64_t hi, int64_t *out = nullptr) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    int64_t v;
    return json_whole_text(text.data(), int64_t(text.size()), lo, hi, out ? out : &v) == 0;
}

// A finite number as a JSON number or a string of one.
bool number(std::string_view text, double *out = nullptr) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    double v;
    return json_num_text(text.data(), int64_t(text.size()), out ? out : &v) == 0;
}

// A word as the table holds it: a JSON string without escapes, or a bare number.
std::string_view word(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text.find('\\') == text.npos ? text : std::string_view();
}

// Why the text is not of its rule's kind; empty when it is.
std::string refused(const rule_t &rule, std::string_view text) {
    switch (rule.kind) {
    case REG_TYPE: return regfmt_type(word(text)) < 0 ? "not a register type" : "";
    case FORMAT: return regfmt_code(word(text)) < 0 ? "not a register format" : "";
    case PORT: return whole(text, 1, 65535) ? "" : "not a port (1 to 65535)";
    case ADDRESS: return whole(text, 0, 65535) ? "" : "not a register address (0 to 65535)";
    case UNIT: return whole(text, 0, 255) ? "" : "not a unit (0 to 255)";
    case WHOLE: return whole(text, INT32_MIN, INT32_MAX) ? "" : "not a whole number";
    case PERIOD: return whole(text, 0, INT32_MAX) ? "" : "not a number of milliseconds";
    case NUMBER: return number(text) ? "" : "not a finite number";
    case RANGE:
        if (whole(text, rule.lo, rule.hi)) return "";
        if (rule.lo == INT64_MIN && rule.hi == INT64_MAX) return "not a whole number";
        return "not a whole number from " + std::to_string(rule.lo) + " to " + std::to_string(rule.hi);
    case FLAG:
        return text == "true" || text == "false" || whole(text, INT64_MIN, INT64_MAX)
                   ? ""
                   : "not true, false or a whole number";
    }
    return "";
}

// The file a row of that prefix was written in.
std::string file_of(const build_t *b, std::string_view prefix) {
    if (!prefix.empty())
        if (auto it = b->node_files.find(prefix); it != b->node_files.end()) return it->second;
    return b->source.empty() ? "the build input" : b->source;
}

// The prefix of a variable that names a node row: the node came with its definition.
std::string_view prefix_of_node(const build_srv_t &srv, const build_node_t &n) {
    auto it = srv.var_cols.ids.find(std::string_view("nodeid"));
    if (it == srv.var_cols.ids.end()) return {};
    std::string ordinal = std::to_string(n.ordinal);
    for (const build_var_t &v : srv.vars)
        for (const build_cell_t &c : v.params)
            if (c.col == it->second && c.view() == ordinal) return v.prefix;
    return {};
}

template <class Row, class Where>
void check_rows(build_t *b, const std::deque<Row> &rows, const rule_t *list, size_t n, Where where) {
    if (!n || rows.empty()) return;
    const build_cols_t &cols = *rows.front().cols;
    for (size_t r = 0; r < n; r++) {
        auto it = cols.ids.find(std::string_view(list[r].column));
        if (it == cols.ids.end()) continue;
        for (const Row &row : rows)
            for (const build_cell_t &c : row.params) {
                if (c.col != it->second) continue;
                if (std::string why = refused(list[r], c.view()); !why.empty()) {
                    std::string at = where(row);
                    build_error(b, "|- error: %s, column %s: %.*s is %s", at.c_str(), list[r].column, int(c.len),
                                c.text, why.c_str());
                }
            }
    }
}

// The cell of a column in a variable's row; none when the row or the table lacks it.
const build_cell_t *cell_of(const build_srv_t &srv, const build_var_t &v, const char *column) {
    auto it = srv.var_cols.ids.find(std::string_view(column));
    if (it == srv.var_cols.ids.end()) return nullptr;
    for (const build_cell_t &c : v.params)
        if (c.col == it->second) return &c;
    return nullptr;
}

// A value's registers end within the 65536 of its type: an address (with bus_export's
// "reg_off" x "reg_mlt", which the driver replaces by its node's offset) plus the format's
// count past that would wrap to a low register or be cut.
template <class Where>
void check_span(build_t *b, const build_srv_t &srv, bool row_offset, Where where) {
    for (const build_var_t &v : srv.vars) {
        const build_cell_t *addr = cell_of(srv, v, "reg_addr"), *format = cell_of(srv, v, "format");
        const build_cell_t *off = row_offset ? cell_of(srv, v, "reg_off") : nullptr;
        const build_cell_t *mlt = row_offset ? cell_of(srv, v, "reg_mlt") : nullptr;
        int64_t first, o = 0, m = 1;
        if (!addr || !whole(addr->view(), 0, 65535, &first)) continue;
        if ((off && !whole(off->view(), INT32_MIN, INT32_MAX, &o)) ||
            (mlt && !whole(mlt->view(), INT32_MIN, INT32_MAX, &m)))
            continue;
        int code = regfmt_code(format ? word(format->view()) : "int16");
        first += o * m;
        if (code < 0 || (first >= 0 && first + regfmt_regs(code) <= 65536)) continue;
        std::string at = where(v);
        std::string_view fmt = format ? format->view() : "int16";
        if (o * m != 0)
            build_error(b,
                        "|- error: %s, column reg_addr: %.*s + reg_off x reg_mlt with format %.*s is outside registers "
                        "0 to 65535",
                        at.c_str(), int(addr->len), addr->text, int(fmt.size()), fmt.data());
        else
            build_error(b, "|- error: %s, column reg_addr: %.*s with format %.*s ends past register 65535", at.c_str(),
                        int(addr->len), addr->text, int(fmt.size()), fmt.data());
    }
}

// core scales only when both ranges are non-empty: one given and the other empty is a typo
// that would pass the raw value through unscaled.
template <class Where>
void check_scaling(build_t *b, const build_srv_t &srv, Where where) {
    const char *cols[] = {"raw_lo", "raw_hi", "scl_lo", "scl_hi"};
    for (const build_var_t &v : srv.vars) {
        double x[4] = {0, 0, 0, 0};
        bool given = false, numbers = true;  // one that is not a number is refused as such
        for (int i = 0; i < 4; i++)
            if (const build_cell_t *c = cell_of(srv, v, cols[i])) {
                numbers = numbers && number(c->view(), &x[i]);
                given = true;
            }
        if (!given || !numbers || (x[0] == x[1]) == (x[2] == x[3])) continue;
        std::string at = where(v);
        int empty = x[0] == x[1] ? 0 : 2;
        build_error(b, "|- error: %s, columns %s and %s: both %.16g, so the range %s..%s is never applied", at.c_str(),
                    cols[empty], cols[empty + 1], x[empty], cols[2 - empty], cols[3 - empty]);
    }
}

}  // namespace

void build_check_words(build_t *b) {
    for (const build_dev_t &dev : b->devs)
        for (const service_rules_t &sr : SERVICES) {
            const build_srv_t *srv = build_find_srv(&dev, sr.service);
            if (!srv) continue;
            auto var_at = [&](const build_var_t &v) {
                std::string node = v.prefix.empty() ? "" : ", node " + std::string(v.prefix);
                return file_of(b, v.prefix) + node + ", " + srv->name + " variable " + v.name;
            };
            check_rows(b, srv->vars, sr.vars, sr.nvars, var_at);
            check_span(b, *srv, !strcmp(sr.service, "bus_export"), var_at);
            if (!strcmp(sr.service, "core")) check_scaling(b, *srv, var_at);
            check_rows(b, srv->nodes, sr.nodes, sr.nnodes, [&](const build_node_t &n) {
                std::string_view prefix = prefix_of_node(*srv, n);
                std::string node = prefix.empty() ? "" : ", node " + std::string(prefix);
                return file_of(b, prefix) + node + ", " + srv->name + " node " + n.name;
            });
        }
}
