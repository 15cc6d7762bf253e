// The words and numbers of the tables that the drivers and bus_export read: a register type,
// format, port, address, unit or period that is not one is refused here, where the build can
// say where it was written, instead of reaching a device as a plausible value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/regfmt.h"
#include "base/str_util.h"
#include "build.h"
#include "drv/cron.h"
#include "drv/drv_expr.h"

namespace {

// RANGE: a whole number in [lo, hi]; FLAG: true, false or a whole number.
// CONDITION, ROC_DIR: drv_alert's words, which it reads as its default when unknown.
// CRON: a schedule, which a driver that cannot read it never finds due.
enum kind_t { REG_TYPE, FORMAT, PORT, ADDRESS, UNIT, WHOLE, PERIOD, NUMBER, RANGE, FLAG, CONDITION, ROC_DIR, CRON };

struct rule_t {
    const char *column;
    kind_t kind;
    int64_t lo = 0, hi = 0;
};

// Variable and node columns of the Modbus drivers; "port" of a serial line is a device path.
const rule_t MB_VARS[] = {{"reg_type", REG_TYPE}, {"format", FORMAT}, {"reg_addr", ADDRESS}, {"reg_off", WHOLE},
                          {"reg_mlt", WHOLE},     {"period", PERIOD}, {"cron", CRON}};
const rule_t MB_NODES[] = {{"slave", UNIT}, {"timeout", PERIOD}, {"delay", PERIOD}};
const rule_t TCP_NODES[] = {{"slave", UNIT}, {"timeout", PERIOD}, {"delay", PERIOD}, {"port", PORT}};
const rule_t EXPORT_VARS[] = {{"port", PORT},     {"slave", UNIT},    {"reg_type", REG_TYPE}, {"reg_addr", ADDRESS},
                              {"reg_off", WHOLE}, {"reg_mlt", WHOLE}, {"format", FORMAT}};

const rule_t ALERT_VARS[] = {{"condition", CONDITION}, {"roc_dir", ROC_DIR}, {"cron", CRON}};
const rule_t CRON_VARS[] = {{"cron", CRON}};  // drv_calc and drv_shell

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
    {"drv_alert", ALERT_VARS, std::size(ALERT_VARS), nullptr, 0},
    {"drv_calc", CRON_VARS, std::size(CRON_VARS), nullptr, 0},
    {"drv_shell", CRON_VARS, std::size(CRON_VARS), nullptr, 0},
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
    case CONDITION: {
        static const char *const words[] = {"z", "nz", "=", "==", "!=", "<>", ">", "<", ">=", "<=", "dev", "roc"};
        std::string_view w = word(text);
        return std::find(std::begin(words), std::end(words), w) != std::end(words)
                   ? ""
                   : "not an alarm condition (z, nz, =, ==, !=, <>, >, <, >=, <=, dev, roc)";
    }
    case ROC_DIR: {
        std::string_view w = word(text);
        return w == "rise" || w == "RISE" || w == "fall" || w == "FALL" ? "" : "not a direction (rise, fall)";
    }
    case CRON:
        return text == "null" || cron_text_valid(std::string(word(text)).c_str())
                   ? ""
                   : "not a cron schedule of 5 or 6 fields nor a period in milliseconds";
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

// The columns each driver of this system reads from its table (its loader's, and the driver
// library's "name", "nodeid", "readonly", "round", "buffer", the "varid" of a service row the
// build adds and the "meter" mark an outside counter reads), variables and nodes together: a
// column none of them reads is a typo the driver would silently go without.
const char *const COMMON_COLUMNS[] = {"buffer", "meter", "name", "nodeid", "readonly", "round", "varid"};
const char *const MB_COLUMNS[] = {"async",    "cron",     "delay",       "flow_control",  "format",    "group",
                                  "group_id", "hipri",    "host",        "ignore_errors", "keepalive", "metric",
                                  "offset",   "parity",   "period",      "port",          "reg_addr",  "reg_mlt",
                                  "reg_off",  "reg_type", "serial_mode", "sharecon",      "slave",     "speed",
                                  "stopbits", "timeout",  "writecmd"};
const char *const ALERT_COLUMNS[] = {"acknowledge",
                                     "class",
                                     "condition",
                                     "cron",
                                     "deadband",
                                     "delay",
                                     "deviation",
                                     "expr_unrel",
                                     "period",
                                     "priority",
                                     "remote_alarm",
                                     "roc_dir",
                                     "roc_period",
                                     "setpoint",
                                     "signal",
                                     "summary_filter_class_alarm",
                                     "summary_filter_class_fault",
                                     "summary_filter_class_info",
                                     "summary_filter_class_notice",
                                     "summary_filter_class_warning",
                                     "summary_filter_classes",
                                     "summary_filter_tags",
                                     "tags",
                                     "type"};
const char *const CALC_COLUMNS[] = {
    "aggr",         "aggr_function", "aggr_scope", "aggr_unrel", "aggr_val_expr", "aggr_val_filter",
    "calc",         "counter",       "cron",       "delta",      "expr",          "expr_unrel",
    "initval",      "max",           "min",        "nosave",     "period",        "ping",
    "ping_noerror", "retries",       "time",       "timeout"};
const char *const SHELL_COLUMNS[] = {"cache", "cron", "dcmsep", "json",    "list",  "match", "period",
                                     "read",  "regx", "text",   "timeout", "write", "wrrnd"};
const char *const LOCATE_COLUMNS[] = {"class", "host", "parameter", "port", "timeout", "watch_request"};

struct driver_columns_t {
    const char *driver;
    const char *const *columns;
    size_t count;
};

template <size_t N>
constexpr driver_columns_t columns_of(const char *driver, const char *const (&columns)[N]) {
    return {driver, columns, N};
}

const driver_columns_t DRIVER_COLUMNS[] = {
    columns_of("drv_netbus", MB_COLUMNS),     columns_of("drv_tunbus", MB_COLUMNS),
    columns_of("drv_serbus", MB_COLUMNS),     columns_of("drv_alert", ALERT_COLUMNS),
    columns_of("drv_calc", CALC_COLUMNS),     columns_of("drv_shell", SHELL_COLUMNS),
    columns_of("drv_locate", LOCATE_COLUMNS),
};

bool listed(const char *const *list, size_t n, std::string_view name) {
    return std::find_if(list, list + n, [&](const char *c) { return name == c; }) != list + n;
}

const char *nearest(const driver_columns_t &d, const char *name) {
    const char *best = "";
    size_t best_d = SIZE_MAX;
    auto consider = [&](const char *c) {
        if (size_t k = str_distance(name, c); k < best_d) best_d = k, best = c;
    };
    for (size_t i = 0; i < d.count; i++) consider(d.columns[i]);
    for (const char *c : COMMON_COLUMNS) consider(c);
    return best;
}

// Every column of the table a driver does not read fails at the first row that gives it.
template <class Row, class Where>
void check_columns(build_t *b, const driver_columns_t &d, const build_cols_t &cols, const std::deque<Row> &rows,
                   Where where) {
    for (uint32_t id = 0; id < cols.names.size(); id++) {
        const std::string &name = cols.names[id];
        if (listed(d.columns, d.count, name) || listed(COMMON_COLUMNS, std::size(COMMON_COLUMNS), name)) continue;
        for (const Row &row : rows)
            if (std::any_of(row.params.begin(), row.params.end(), [&](const build_cell_t &c) { return c.col == id; })) {
                std::string at = where(row);
                build_error(b, "|- error: %s, column %s: not a column %s reads (the nearest is %s)", at.c_str(),
                            name.c_str(), d.driver, nearest(d, name.c_str()));
                break;
            }
    }
}

// A cell's text as the driver reads it: a string's content, or the number's text.
std::string text_of(const build_cell_t &c) {
    std::string_view t = c.view();
    if (t.size() < 2 || t.front() != '"') return std::string(t);
    t = t.substr(1, t.size() - 2);
    if (t.find('\\') == t.npos) return std::string(t);
    char *plain = str_unescape(std::string(t).c_str());
    std::string out = plain ? plain : "";
    free(plain);
    return out;
}

// Expressions the drivers compile at load: one that does not compile would only show as 4004
// at run time. A text the builder marked "#" (a reference it could not resolve) was reported.
template <class Where>
void check_exprs(build_t *b, const build_srv_t &srv, std::initializer_list<const char *> columns, Where where) {
    for (const char *column : columns)
        for (const build_var_t &v : srv.vars)
            if (const build_cell_t *c = cell_of(srv, v, column)) {
                std::string text = text_of(*c);
                if (text.empty() || text[0] == '#') continue;
                drv_expr_t e{};
                drv_parse_expr(text.c_str(), &e);
                bool bad = drv_expr_kind(&e) == DRV_EXPR_INVALID;
                drv_free_expr(&e);
                if (!bad) continue;
                std::string at = where(v);
                build_error(b, "|- error: %s, column %s: %.*s is not an expression", at.c_str(), column, int(c->len),
                            c->text);
            }
}

// core refuses every write to a variable whose "min" is above its "max".
template <class Where>
void check_limits(build_t *b, const build_srv_t &srv, Where where) {
    for (const build_var_t &v : srv.vars) {
        const build_cell_t *lo = cell_of(srv, v, "min"), *hi = cell_of(srv, v, "max");
        double l, h;
        if (!lo || !hi || !number(lo->view(), &l) || !number(hi->view(), &h) || l <= h) continue;
        std::string at = where(v);
        build_error(b, "|- error: %s, columns min and max: %.*s above %.*s, so no value can be written", at.c_str(),
                    int(lo->len), lo->text, int(hi->len), hi->text);
    }
}

// bus_export serves a register from one row: two rows on one register (the address the
// program gives a row without "reg_addr" counted as it counts them) would serve one and write
// the other. Only bit rows of a holding or input register may share it, one bit each.
template <class Where>
void check_overlaps(build_t *b, const build_srv_t &srv, Where where) {
    struct use_t {
        int64_t port, unit;
        int type;
        int64_t reg;
        int bit;  // -1: the whole register
        const build_var_t *var;
    };
    std::vector<use_t> uses;
    int64_t run_port = INT64_MIN, run_unit = INT64_MIN, run_addr = 0;
    int run_type = -1;
    for (const build_var_t &v : srv.vars) {
        const build_cell_t *port = cell_of(srv, v, "port"), *unit = cell_of(srv, v, "slave");
        const build_cell_t *type = cell_of(srv, v, "reg_type"), *addr = cell_of(srv, v, "reg_addr");
        const build_cell_t *off = cell_of(srv, v, "reg_off"), *mlt = cell_of(srv, v, "reg_mlt");
        const build_cell_t *format = cell_of(srv, v, "format");
        int64_t p = -1, u = 1, a, o = 0, m = 1;  // -1: the program's default port
        int t = type ? regfmt_type(word(type->view())) : REGFMT_HOLDING;
        int code = format ? regfmt_code(word(format->view())) : REGFMT_INT16;
        if ((port && !whole(port->view(), 1, 65535, &p)) || (unit && !whole(unit->view(), 0, 255, &u)) || t < 0 ||
            code < 0 || (off && !whole(off->view(), INT32_MIN, INT32_MAX, &o)) ||
            (mlt && !whole(mlt->view(), INT32_MIN, INT32_MAX, &m)))
            return;  // refused as such: the program's own count is not known past it
        if (p != run_port || u != run_unit || t != run_type) run_port = p, run_unit = u, run_type = t, run_addr = 1;
        if (addr && !whole(addr->view(), 0, 65535, &a)) return;
        if (!addr) a = run_addr;
        int regs = regfmt_regs(code);
        run_addr += regs;
        int64_t first = a + o * m;
        bool bit = code >= REGFMT_BIT0 && (t == REGFMT_HOLDING || t == REGFMT_INPUT);
        for (int r = 0; r < regs; r++) uses.push_back({p, u, t, first + r, bit ? code - REGFMT_BIT0 : -1, &v});
    }
    std::stable_sort(uses.begin(), uses.end(), [](const use_t &x, const use_t &y) {
        return std::tie(x.port, x.unit, x.type, x.reg) < std::tie(y.port, y.unit, y.type, y.reg);
    });
    const build_var_t *last = nullptr;
    for (size_t i = 0; i + 1 < uses.size(); i++)
        for (size_t j = i + 1; j < uses.size() && std::tie(uses[i].port, uses[i].unit, uses[i].type, uses[i].reg) ==
                                                      std::tie(uses[j].port, uses[j].unit, uses[j].type, uses[j].reg);
             j++) {
            const use_t &x = uses[i], &y = uses[j];
            if ((x.bit >= 0 && y.bit >= 0 && x.bit != y.bit) || x.var == y.var || y.var == last) continue;
            last = y.var;
            std::string at = where(*y.var);
            build_error(b, "|- error: %s, column reg_addr: register %lld is also %s's", at.c_str(), (long long)x.reg,
                        x.var->name.c_str());
        }
}

}  // namespace

void build_check_words(build_t *b) {
    for (const build_dev_t &dev : b->devs)
        for (const build_srv_t &srv : dev.services) {
            // Where a row was written: its file, its node, the table and the row.
            auto var_at = [&](const build_var_t &v) {
                std::string node = v.prefix.empty() ? "" : ", node " + std::string(v.prefix);
                return file_of(b, v.prefix) + node + ", " + srv.name + " variable " + v.name;
            };
            auto node_at = [&](const build_node_t &n) {
                std::string_view prefix = prefix_of_node(srv, n);
                std::string node = prefix.empty() ? "" : ", node " + std::string(prefix);
                return file_of(b, prefix) + node + ", " + srv.name + " node " + n.name;
            };
            for (const service_rules_t &sr : SERVICES)
                if (srv.name == sr.service) {
                    check_rows(b, srv.vars, sr.vars, sr.nvars, var_at);
                    check_span(b, srv, srv.name == "bus_export", var_at);
                    check_rows(b, srv.nodes, sr.nodes, sr.nnodes, node_at);
                }
            if (srv.name == "bus_export") check_overlaps(b, srv, var_at);
            if (srv.name == "core") {
                check_scaling(b, srv, var_at);
                check_limits(b, srv, var_at);
            }
            if (srv.name == "drv_calc") check_exprs(b, srv, {"expr"}, var_at);
            if (srv.name == "drv_alert")
                check_exprs(b, srv, {"signal", "setpoint", "deviation", "deadband", "delay"}, var_at);
            for (const driver_columns_t &d : DRIVER_COLUMNS)
                if (srv.name == d.driver) {
                    check_columns(b, d, srv.var_cols, srv.vars, var_at);
                    check_columns(b, d, srv.node_cols, srv.nodes, node_at);
                }
        }
}
