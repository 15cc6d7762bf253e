// Variable definitions and node templates into the model: one definition fans out into the
// rows of the core, its driver, the alarm service, the relay services and "@" services.
#include <cstring>
#include <string>

#include "base/crc.h"
#include "base/jstr.h"
#include "build.h"

namespace {

const char ZERO_SIGNATURE[] = "0000000000000000000000000000000000000000000000000000000000000000";

// Gives an empty view for a null token and for the primitive null, so member_text treats a null
// member like a missing one. A string gives its contents without quotes.
std::string_view text_of(const json_tok_t *t) {
    if (!t || (t->type == JSON_PRIMITIVE && t->end > t->start && t->ctx->text[t->start] == 'n')) return {};
    return {t->ctx->text + t->start, size_t(t->end - t->start)};
}

// A member's text when present and not null.
std::string_view member_text(const json_tok_t *o, const char *name) {
    return o && o->type == JSON_OBJECT ? text_of(json_param_tok(o, name)) : std::string_view();
}

// Calls f(key, value token) for each member in order; json_span steps over the key and its whole
// value. Non-objects call nothing.
template <class F>
void each_member(const json_tok_t *o, F f) {
    if (!o || o->type != JSON_OBJECT) return;
    const json_tok_t *m = o + 1;
    for (int k = 0; k < o->size; k++, m += json_span(m)) f(text_of(m), m + 1);
}

// For example, prefix "pump1" and name "temp" give "pump1_temp".
std::string prefixed(std::string_view prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : std::string(prefix) + "_" + std::string(name);
}

// Creates the service and the node if needed and gives the node's ordinal, which rows store as
// "nodeid".
int32_t node_of(build_dev_t *dev, std::string_view srv, std::string_view node) {
    return build_get_node(build_get_srv(dev, srv), node)->ordinal;
}

// The relay node of a gateway in the local relay service; its signature comes last.
int32_t relay_node(build_t *b, std::string_view gateway) {
    // One relay node per gateway name in the local drv_relay service. Each call sets its signature
    // cell again.
    build_node_t *r = build_get_node(build_get_srv(b->loc_dev, "drv_relay"), gateway);
    build_set_param_str(r, "signature", ZERO_SIGNATURE);
    return r->ordinal;
}

// A row made to carry a gateway's value; a user row of the same name fails the build.
build_var_t *relay_var(build_t *b, build_srv_t *srv, std::string_view name, std::string_view prefix) {
    // A new row is marked as a relay row. An existing relay row is reused without complaint, while
    // an existing user row logs an error and is still returned.
    bool created = false;
    build_var_t *v = build_get_var(b, srv, name, prefix, &created);
    if (created) v->relay = 1;
    else if (!v->relay)
        build_error(b, "|- error: %s in %s collides with a relay row", v->name.c_str(), srv->name.c_str());
    return v;
}

// A "node" member: an object makes (or finds) the node and fills it, a text names one.
void set_node_ref(build_t *b, build_srv_t *srv, build_var_t *v, const json_tok_t *node) {
    if (node->type == JSON_OBJECT) {
        std::string name(member_text(node, "name"));
        // With no "name" member at all, the node is named by the CRC of its JSON text, so
        // identical anonymous objects share one node. A null or empty "name" leaves the name "".
        if (name.empty() && !json_param_tok(node, "name")) {
            int len = 0;
            const char *json = json_stringify_buf(&b->jbuf, node, &len);
            name = crc32_hex(json, size_t(len));
        }
        // A node named by its text's checksum has that text: found again, it changes nothing.
        bool named = !name.empty() || json_param_tok(node, "name");
        // Checked before build_get_node, which would create the node and hide whether it existed.
        bool known = srv->node_index.find(name) != nullptr;
        build_node_t *n = build_get_node(srv, name);
        build_set_param_int(v, "nodeid", n->ordinal);
        // Named nodes take the members of every definition, the later one overwriting. A
        // checksum-named node is filled only when first made.
        if (named || !known)
            each_member(node,
                        [&](std::string_view key, const json_tok_t *val) { build_set_param_tok(b, n, key, val); });
    } else if (node->type == JSON_STRING) {
        // A text finds the node of that name or makes one holding only its name.
        build_set_param_int(v, "nodeid", build_get_node(srv, text_of(node))->ordinal);
    }
}

// Copied as integers to the gateway's alarm row for every alarm, whether or not the alarm has
// them.
const char *const ALARM_INTS[] = {"type",
                                  "class",
                                  "period",
                                  "summary_filter_classes",
                                  "summary_filter_class_alarm",
                                  "summary_filter_class_fault",
                                  "summary_filter_class_warning",
                                  "summary_filter_class_notice",
                                  "summary_filter_class_info"};
// Copied as JSON to the gateway's alarm row; those the alarm lacks set no cell.
const char *const ALARM_TEXTS[] = {
    "tags", "cron", "summary_filter_tags", "delay", "signal", "setpoint", "deviation", "deadband", "condition"};
const char *const LOCAL_ALARM_TEXTS[] = {"acknowledge", "priority", "tags", "summary_filter_tags", "expr_unrel"};

int64_t member_int(const json_tok_t *o, const char *name) { return json_toi(json_param_tok(o, name)); }

// An alarm on a gateway: the alarm runs there, its state reaches the local alarm service
// through the relay rows "x_rmt".
void remote_alarm(build_t *b, build_var_t *c, build_dev_t *gd, const std::string &name, std::string_view prefix,
                  const json_tok_t *driver, const json_tok_t *alarm) {
    // Chain built here: local core row, then local alarm row, whose "remote_alarm" names the local
    // core row "x_rmt". That row leads through the local relay row and the gateway's relay node to
    // the gateway core row and its alarm row.
    build_var_t *gc = build_get_var(b, build_get_srv(gd, "core"), name, prefix);
    build_set_param_int(gc, "nodeid", node_of(gd, "core", "drv_alert"));
    build_set_param_int(gc, "watch", 1);
    // Only a "node" object of the driver gives a name. Both alarm rows then use the node of that
    // name in their drv_alert service.
    std::string_view nn = member_text(json_param_tok(driver, "node"), "name");
    build_srv_t *gas = build_get_srv(gd, "drv_alert");
    build_var_t *ga = build_get_var(b, gas, name, prefix);
    build_set_param_int(gc, "varid", ga->ordinal);
    if (!nn.empty()) build_set_param_int(ga, "nodeid", build_get_node(gas, nn)->ordinal);
    for (const char *k : ALARM_INTS) build_set_param_int(ga, k, member_int(alarm, k));
    for (const char *k : ALARM_TEXTS) build_set_param_tok(b, ga, k, json_param_tok(alarm, k));

    // For example, "p1_temp" becomes "p1_temp_rmt", the name of both relay rows.
    std::string rmt = name + "_rmt";
    int32_t r = relay_node(b, gd->name);
    build_var_t *rv = relay_var(b, build_get_srv(b->loc_dev, "drv_relay"), rmt, prefix);
    build_set_param_int(rv, "nodeid", r);
    build_set_param_int(rv, "varid", gc->ordinal);
    build_var_t *cr = relay_var(b, b->loc_core, rmt, prefix);
    build_set_param_int(cr, "varid", rv->ordinal);
    build_set_param_int(cr, "nodeid", node_of(b->loc_dev, "core", "drv_relay"));

    build_srv_t *las = build_get_srv(b->loc_dev, "drv_alert");
    build_var_t *la = build_get_var(b, las, name, prefix);
    if (!nn.empty()) build_set_param_int(la, "nodeid", build_get_node(las, nn)->ordinal);
    // A type 1 alarm gets only its type on the local row, without a link to the relay row.
    if (member_int(alarm, "type") == 1) build_set_param_int(la, "type", 1);
    else
        build_set_param_int(la, "remote_alarm", cr->ordinal);
    for (const char *k : LOCAL_ALARM_TEXTS) build_set_param_tok(b, la, k, json_param_tok(alarm, k));
    build_set_param_int(la, "class", member_int(alarm, "class"));
    // Only the six summary_filter_ entries; 15 is the length of "summary_filter_".
    for (const char *k : ALARM_INTS)
        if (!strncmp(k, "summary_filter_", 15)) build_set_param_int(la, k, member_int(alarm, k));
    // The local core row points at the local alarm row on the local alert node.
    build_set_param_int(c, "varid", la->ordinal);
    build_set_param_int(c, "nodeid", node_of(b->loc_dev, "core", "drv_alert"));
}

// A plain variable on a gateway: its core and driver rows there, a relay row here.
void remote_var(build_t *b, build_var_t *c, build_dev_t *gd, const std::string &name, std::string_view prefix,
                std::string_view drv, const json_tok_t *driver, bool trend) {
    // The gateway driver row is made here for its ordinal; build_make_drv_var then finds the same
    // row and fills it from the driver.
    build_var_t *gc = build_get_var(b, build_get_srv(gd, "core"), name, prefix);
    build_set_param_int(gc, "nodeid", node_of(gd, "core", drv));
    build_set_param_int(gc, "varid", build_get_var(b, build_get_srv(gd, drv), name, prefix)->ordinal);
    // Trend marks both the local and the gateway core rows as watched.
    if (trend) {
        build_set_param_int(c, "watch", 1);
        build_set_param_int(gc, "watch", 1);
    }
    build_make_drv_var(b, gd, name, drv, driver, prefix);
    // The local core row reaches the value through the local relay row, which names the gateway's
    // relay node and the gateway core row.
    build_set_param_int(c, "nodeid", node_of(b->loc_dev, "core", "drv_relay"));
    build_var_t *rv = relay_var(b, build_get_srv(b->loc_dev, "drv_relay"), name, prefix);
    build_set_param_int(rv, "nodeid", relay_node(b, gd->name));
    build_set_param_int(rv, "varid", gc->ordinal);
    build_set_param_int(c, "varid", rv->ordinal);
}

}  // namespace

// Progress is logged every 1000 definitions. The index also gives unnamed definitions their
// default name.
void build_parse_vars(build_t *b, const json_tok_t *vars) {
    if (!vars || vars->type != JSON_ARRAY) return;
    build_log("parse vars");
    uint32_t count = uint32_t(vars->size);
    const json_tok_t *d = vars + 1;
    for (uint32_t i = 0; i < count; i++, d += json_span(d)) {
        if (i && i % 1000 == 0) build_log("- %u/%u", i, count);
        build_parse_var(b, i, d, {}, {});
    }
    build_log("- %u/%u", count, count);
}

void build_parse_var(build_t *b, uint32_t index, const json_tok_t *d, std::string_view def_gateway,
                     std::string_view prefix) {
    std::string_view given = member_text(d, "name");
    // For example, definition 4 (index 4) without a name under prefix "n1" becomes "n1_var5".
    std::string name = prefixed(prefix, given.empty() ? "var" + std::to_string(index + 1) : std::string(given));
    std::string gateway(member_text(d, "gateway"));
    // Gateway order: the definition's own, then the node's, then the local device.
    if (gateway.empty()) gateway = def_gateway;
    if (gateway.empty()) gateway = BUILD_LOCAL;
    bool local = gateway == BUILD_LOCAL;
    const json_tok_t *driver = d->type == JSON_OBJECT ? json_param_tok(d, "driver") : nullptr;
    // A missing or non-object driver falls back to b->def_driver.
    if (!driver || driver->type != JSON_OBJECT) driver = b->def_driver;
    std::string drv(member_text(driver, "name"));
    if (drv.empty()) drv = "drv_compute";
    // Both names are checked before any row is made. The local device's name is not checked.
    if ((!local && !build_name_ok(gateway)) || !build_name_ok(drv)) {
        build_error(b, "|- error: %s: invalid gateway or driver name", name.c_str());
        return;
    }
    const json_tok_t *alarm = d->type == JSON_OBJECT ? json_param_tok(d, "alarm") : nullptr;
    // Only an object or a text counts as an alarm; anything else is ignored.
    if (alarm && alarm->type != JSON_OBJECT && alarm->type != JSON_STRING) alarm = nullptr;
    // A gateway variable whose driver is drv_alert uses the driver object itself as its alarm.
    if (!alarm && drv == "drv_alert" && !local) alarm = driver;
    json_tok_t *signal = nullptr;  // {"signal": s} for an alarm given as text s
    if (alarm && alarm->type == JSON_STRING) {
        // A text alarm s becomes {"signal": s}. Its parse is freed at the end, after the rows have
        // copied their texts.
        std::string text = "{\"signal\":" + std::string(json_stringify_buf(&b->jbuf, alarm, nullptr)) + "}";
        alarm = signal = json_safe(text.c_str(), int(text.size()));
    }
    // Both flags are read only from object definitions.
    bool trend = d->type == JSON_OBJECT && json_param_bool(d, "trend");
    bool sim = d->type == JSON_OBJECT && json_param_bool(d, "sim_random");

    // A second definition would merge its columns into the first's rows.
    if (build_find_var(b->loc_core, name)) {
        build_error(b, "|- error: %s defined twice", name.c_str());
        return;
    }
    build_var_t *c = build_get_var(b, b->loc_core, name, prefix);
    if (sim)
        each_member(d, [&](std::string_view key, const json_tok_t *val) {
            // Each value is stored as a JSON string of its text, so a number 2 becomes "2" and a
            // null becomes "".
            if (key == "round" || key.starts_with("sim_random")) build_set_param_str(c, key, text_of(val));
        });

    // A device is made only for a gateway variable.
    build_dev_t *remote = local ? nullptr : build_get_dev(b, gateway);
    // Four cases by alarm and place: local alarm, gateway alarm, plain local variable and plain
    // gateway variable.
    if (alarm && local) {
        build_var_t *a = build_get_var(b, build_get_srv(b->loc_dev, "drv_alert"), name, prefix);
        build_make_drv_var(b, b->loc_dev, name, "drv_alert", alarm, prefix);
        build_set_param_int(c, "varid", a->ordinal);
        build_set_param_int(c, "nodeid", node_of(b->loc_dev, "core", "drv_alert"));
    } else if (alarm) {
        remote_alarm(b, c, remote, name, prefix, driver, alarm);
    } else if (local) {
        build_set_param_int(c, "nodeid", node_of(b->loc_dev, "core", drv));
        build_set_param_int(c, "varid", build_get_var(b, build_get_srv(b->loc_dev, drv), name, prefix)->ordinal);
        if (trend) build_set_param_int(c, "watch", 1);
        build_make_drv_var(b, b->loc_dev, name, drv, driver, prefix);
    } else {
        remote_var(b, c, remote, name, prefix, drv, driver, trend);
    }
    // For a gateway variable, this finds the gateway core row that remote_alarm or remote_var
    // already made.
    build_var_t *core_var = local ? c : build_get_var(b, build_get_srv(remote, "core"), name, prefix);
    // Other members go to the core row where the value lives. Members of "local" always go to the
    // local core row, and those of "remote" only to a gateway's core row.
    build_set_services(b, local ? b->loc_dev : remote, core_var, d, prefix);
    if (const json_tok_t *l = json_param_tok(d, "local")) build_set_services(b, b->loc_dev, c, l, prefix);
    if (const json_tok_t *r = json_param_tok(d, "remote"); r && remote)
        build_set_services(b, remote, core_var, r, prefix);
    json_free(signal);
}

// Fills the variable's row in the named service from the driver's members, leaving out "name". A
// "node" object or text becomes a "nodeid" in that same service.
void build_make_drv_var(build_t *b, build_dev_t *dev, std::string_view name, std::string_view service,
                        const json_tok_t *driver, std::string_view prefix) {
    build_srv_t *srv = build_get_srv(dev, service);
    build_var_t *v = build_get_var(b, srv, name, prefix);
    each_member(driver, [&](std::string_view key, const json_tok_t *val) {
        if (key == "name") return;
        if (key == "node" && (val->type == JSON_OBJECT || val->type == JSON_STRING)) set_node_ref(b, srv, v, val);
        else
            build_set_param_tok(b, v, key, val);
    });
}

void build_set_services(build_t *b, build_dev_t *dev, build_var_t *core_var, const json_tok_t *o,
                        std::string_view prefix) {
    // Members handled elsewhere in build_parse_var, or only as flags, are not copied.
    static const char *const skip[] = {"name", "gateway", "driver", "local", "remote", "trend", "sim", "alarm"};
    each_member(o, [&](std::string_view key, const json_tok_t *val) {
        for (const char *s : skip)
            if (key == s) return;
        if (!key.starts_with('@')) {
            // Booleans are stored as the numbers 1 and 0, not as true and false.
            if (json_is_bool(val)) build_set_param(core_var, key, json_is_true(val) ? "1" : "0");
            else
                build_set_param_tok(b, core_var, key, val);
            return;
        }
        // For example, "@hist": {...} makes a row named after the core row in service "hist",
        // linked by "varid" to the core row's ordinal.
        std::string_view service = key.substr(1);
        if (!build_name_ok(service)) {
            build_error(b, "|- error: %s: invalid service name", core_var->name.c_str());
            return;
        }
        build_srv_t *srv = build_get_srv(dev, service);
        build_var_t *s = build_get_var(b, srv, core_var->name, prefix);
        build_set_param_int(s, "varid", core_var->ordinal);
        // A value that is not an object adds nothing more, so that row holds only its name and
        // varid.
        each_member(val, [&](std::string_view k, const json_tok_t *v) {
            if (k == "node" && (v->type == JSON_OBJECT || v->type == JSON_STRING)) set_node_ref(b, srv, s, v);
            else
                build_set_param_tok(b, s, k, v);
        });
    });
}
