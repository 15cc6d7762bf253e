// The program's set-up, its error names, and the reading and classification of each
// variable row at load.
#include "drv_calc.h"

#include "base/err.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Only the core service is required: cb_drv_init exits when "core" is missing. When "server" is
// missing, every aggregate variable is set to DRV_CALC_ERROR_SERVER_SIDE_ONLY after upload.
service_t *calc_core = nullptr, *calc_server = nullptr;
index_t varid_index, value_index;
vec_t aggregates;
jstr_t temp_str;

namespace {

// A double that would not fit a float is clamped to the float range.
float to_float(double v) { return float(std::clamp(v, double(-FLT_MAX), double(FLT_MAX))); }

// Clamps v into [0, max] and logs both values under the variable's name. For example, retries 40
// with max 31 logs "retries 40 out of range, 31 used" and returns 31, and a negative value becomes
// 0.
int64_t clamped(int64_t v, int64_t max, const char *what, const char *name) {
    int64_t c = std::clamp<int64_t>(v, 0, max);
    if (c != v) drv_log_app(0, "%s: %s %lld out of range, %lld used", name, what, (long long)v, (long long)c);
    return c;
}

// Returns the 1-based position of word in words, or 0 for a null or unknown word. For example,
// "decr" in generators gives 3, which is CALC_GEN_DECR.
int word_of(const char *word, const char *const *words, int count) {
    for (int i = 0; word && i < count; i++)
        if (strcmp(word, words[i]) == 0) return i + 1;
    return 0;
}

const char *const generators[] = {"rand", "incr", "decr", "swap"};
const char *const clocks[] = {"timestamp", "timestampms", "mday", "wday", "mon", "year", "hour", "min", "sec", "zone"};

// Changes only the readonly bit and leaves every other flag as it was.
void set_readonly(drv_var_t *v, bool readonly) {
    if (readonly) v->flags |= DRV_VAR_READONLY;
    else
        v->flags &= uint8_t(~DRV_VAR_READONLY);
}

// Computed from the device: never written, never kept across runs.
void make_derived(drv_var_t *v) {
    set_readonly(v, true);
    v->state |= DRV_STATE_NO_PERSIST;
}

}  // namespace

void init_errors(void) {
    ERRREG(DRV_CALC_ERROR_MIN_LIMIT);
    ERRREG(DRV_CALC_ERROR_MAX_LIMIT);
    ERRREG(DRV_CALC_ERROR_VAR_ERROR);
    ERRREG(DRV_CALC_ERROR_CORE_OFFLINE);
    ERRREG(DRV_CALC_ERROR_SERVER_SIDE_ONLY);
}

void calc_setup(void) {
    drv_default_param_title = "drv_calc";
    drv_default_param_unix_socket = "drv_calc.us";
    drv_default_param_tcp_port = 11201;
    drv_param_values_file = "values.kvdb";
    // The framework reserves one calc_var_t per variable, which calc_var() indexes in
    // drv_vars_data. No per-node data is reserved.
    drv_param_var_data_size = sizeof(calc_var_t);
    drv_param_node_data_size = 0;
    drv_param_rand_period = 1;

    drv_on_init = cb_drv_init;
    drv_on_free = cb_drv_free;
    drv_on_loop = cb_drv_loop;
    drv_on_set_var = cb_drv_set_var;
    drv_on_upload_var = cb_drv_upload_var;
    drv_on_unload_var = cb_drv_unload_var;
    drv_on_before_unload = cb_drv_before_unload;
    drv_on_after_upload = cb_drv_after_upload;
    drv_on_var_changed = nullptr;
    service_on_connect = cb_service_connected;
    service_on_disconnect = cb_service_disconnected;
}

void cb_drv_init(void) {
    jstr_init(&temp_str, 1000);
    index_init(&varid_index, sizeof(int32_t), 0);
    index_init(&value_index, sizeof(remote_value_t), 0);
    vec_init(&aggregates, sizeof(calc_aggregate_t), 0);
    calc_core = service_get("core");
    calc_server = service_get("server");
    // The server service may be absent, so only the core is checked here.
    if (!calc_core) {
        fprintf(stderr, "drv_calc: no service \"core\" in services.json\n");
        exit(EXIT_FAILURE);
    }
}

void cb_drv_free(void) {
    calc_set_free();
    jstr_free(&temp_str);
    index_free(&varid_index);
    index_free(&value_index);
    vec_free(&aggregates);
    // Clearing the pointers means a later connect or disconnect callback no longer matches either
    // service.
    calc_core = calc_server = nullptr;
}

void cb_drv_upload_var(int index, const json_tok_t *row) {
    calc_var_t *cv = calc_var(index);
    drv_var_t *v = &drv_vars[index];
    // The table reader binds columns to the order of these calls: every call, every row.
    int64_t period = drv_get_param_int(row, "period", 0);
    const char *cron = drv_get_param_str(row, "cron", nullptr);
    const char *calc = drv_get_param_str(row, "calc", nullptr);
    const char *expr = drv_get_param_str(row, "expr", nullptr);
    const char *time = drv_get_param_str(row, "time", nullptr);
    const char *ping = drv_get_param_str(row, "ping", nullptr);
    const char *aggr = drv_get_param_str(row, "aggr", nullptr);
    const char *aggr_function = drv_get_param_str(row, "aggr_function", nullptr);
    const char *aggr_val_filter = drv_get_param_str(row, "aggr_val_filter", nullptr);
    const char *aggr_val_expr = drv_get_param_str(row, "aggr_val_expr", nullptr);
    const char *aggr_scope = drv_get_param_str(row, "aggr_scope", "node");
    int64_t aggr_unrel = drv_get_param_int(row, "aggr_unrel", 0);
    int64_t timeout = drv_get_param_int(row, "timeout", 5000);
    int64_t retries = drv_get_param_int(row, "retries", 1);
    double delta = drv_get_param_dbl(row, "delta", 1);
    double initval = drv_get_param_dbl(row, "initval", 0);
    double min = drv_get_param_dbl(row, "min", -FLT_MAX);
    double max = drv_get_param_dbl(row, "max", FLT_MAX);
    int64_t counter = drv_get_param_int(row, "counter", 0);
    int64_t expr_unrel = drv_get_param_int(row, "expr_unrel", 0);
    int64_t ping_noerror = drv_get_param_int(row, "ping_noerror", 0);
    int64_t nosave = drv_get_param_int(row, "nosave", 0);

    // An unnamed variable gets an empty string, so the log calls and calc_prefix_len always
    // receive a string.
    const char *name = v->name ? v->name : "";
    cv->cron = cron;
    // A negative period is kept; only values outside the int32 range are clamped.
    cv->period = int32_t(std::clamp<int64_t>(period, INT32_MIN, INT32_MAX));
    cv->retries = uint32_t(clamped(retries, CALC_MAX_RETRIES, "retries", name));
    // The flags keep only their low bits. For example, counter 3 stores 1, and expr_unrel 5 stores
    // 1.
    cv->counter = uint32_t(counter & 1);
    cv->expr_unrel = uint32_t(expr_unrel & 3);
    cv->ping_noerror = uint32_t(ping_noerror & 1);
    if (nosave & 1) v->state |= DRV_STATE_NO_PERSIST;
    cv->initval = initval;
    // Limits are stored as float, so a value of 1e300 is stored as FLT_MAX.
    cv->delta = to_float(delta);
    cv->min = to_float(min);
    cv->max = to_float(max);
    // Each kind below gets its default period only when the row has neither a period nor a cron.
    const bool unscheduled = period == 0 && !cron;

    // The first of expr, calc, time, aggr_function and ping present in the row decides the kind,
    // and the rest are ignored. A row with none of them gets no kind here.
    if (expr) {
        // Marking time_func makes the expression follow core updates and also run every 500 ms.
        if (drv_expr_has_time_func(expr) && unscheduled) {
            cv->period = CALC_PERIOD_TIME_FUNC;
            cv->time_func = 1;
        }
        // The expression is parsed before its mode and links are set, because both read cv->expr.
        drv_parse_expr(expr, &cv->expr);
        drv_expr_set_mode(&cv->expr, int(cv->expr_unrel));
        calc_link_var(index, expr);
        // The variable stays writable only when it forwards writes to the core or is a counter.
        set_readonly(v, !(calc_forwards(cv) || cv->counter));
    } else if (calc) {
        if (unscheduled) cv->period = CALC_PERIOD_GEN;
        // An unknown generator name stores 0, which is CALC_GEN_NONE.
        cv->generator = uint32_t(word_of(calc, generators, 4));
    } else if (time) {
        if (unscheduled) cv->period = CALC_PERIOD_CLOCK;
        make_derived(v);
        cv->clock = uint32_t(word_of(time, clocks, 10));
    } else if (aggr_function) {
        // The value comes from the server service. Here only the subscription record is queued; it
        // is sent with this variable's period after upload.
        cv->aggregate = 1;
        make_derived(v);
        uint32_t prefix_len = calc_prefix_len(name, aggr_scope);
        // Every text in the record points into the loaded row. The prefix is null when the scope
        // yields no prefix length.
        calc_aggregate_t a = {name,
                              index,
                              aggr,
                              aggr_function,
                              aggr_val_filter,
                              aggr_val_expr,
                              prefix_len ? name : nullptr,
                              prefix_len,
                              cron,
                              int32_t(aggr_unrel)};
        calc_add_aggregate(&a);
    } else if (ping) {
        if (unscheduled) cv->period = CALC_PERIOD_PING;
        make_derived(v);
        // A ping variable reuses delta as the echo time-out (0 to 65535 ms) and initval as the
        // attempts left, which start at 0.
        cv->delta = float(clamped(timeout, CALC_MAX_TIMEOUT, "timeout", name));
        cv->initval = 0;
        // cv is the user data that cb_ping receives; unload clears it before closing.
        cv->echo = ns_icmp_create(ping, cb_ping, cv);
    }
}

void cb_drv_unload_var(int index) {
    calc_var_t *cv = calc_var(index);
    drv_free_expr(&cv->expr);
    if (cv->echo) {
        // A late event of the closing connection must not reach a freed record.
        cv->echo->user_data = nullptr;
        ns_close(cv->echo);
        cv->echo = nullptr;
    }
}

uint32_t calc_prefix_len(const char *name, const char *scope) {
    // The scope sets how many underscores to count: 2 for "node", 1 for "project", otherwise 0.
    // For "p1_n2_temp", node gives 6 ("p1_n2_") and project gives 3. A name with too few
    // underscores gives 0.
    int parts = !scope ? 0 : strcmp(scope, "node") == 0 ? 2 : strcmp(scope, "project") == 0 ? 1 : 0;
    for (const char *p = name; parts && p && *p; p++)
        if (*p == '_' && --parts == 0) return uint32_t(p - name + 1);
    return 0;
}
