// Program set-up, the variable-file hooks (keys of a row, nodes, links, lists) and the
// restore of every alarm's state from its value and payload at load.
#include "drv_alert.h"

#include "base/err.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Every local alarm's compiled expressions, in table order, 8 bytes each: the tree of a
// compiled one, or the word of a reference or an invalid text shifted up with the low bit set
// (a tree is aligned, so its address never has it). An alarm's mode is in its record.
std::vector<uint64_t> exprs;

// A compiled tree is stored as its pointer, with bit 0 clear. Any other kind keeps only its 32-bit
// word, shifted left one place and tagged with bit 0, so alert_expr can tell the two apart by that
// bit. The mode is not packed; alert_expr sets it again from the alarm's expr_unrel.
uint64_t pack(const drv_expr_t &e) {
    if (drv_expr_kind(&e) == DRV_EXPR_EXPR) return uint64_t(reinterpret_cast<uintptr_t>(e.ctx));
    return uint64_t(e.word) << 1 | 1;
}

// Only entries with bit 0 clear are trees; tagged words own nothing. Swapping with an empty vector
// gives back the capacity too, which clear would keep.
void exprs_free(void) {
    for (uint64_t packed : exprs)
        if (!(packed & 1)) expr_free(reinterpret_cast<drv_expr_ctx_t *>(uintptr_t(packed)));
    std::vector<uint64_t>().swap(exprs);
}

// One parse context and one buffer serve every payload read through get_pltoken. pl_size is the
// buffer's room and only grows, so a token from get_pltoken lasts only until the next call.
json_ctx_t pl_ctx;
char *pl_buf = nullptr;
uint32_t pl_size = 0;

// condition_of returns the position of the matching word, so the entries must stand in the order
// of the ALERT_COND_ numbers, from 0 to ALERT_COND_ROC.
const char *const CONDITIONS[] = {"z", "nz", "=", "!=", ">", "<", ">=", "<=", "dev", "roc"};

// Matching is case-sensitive, so "NZ" is an unknown word. "==" and "<>" are extra spellings of "="
// and "!=". A null word gives ALERT_COND_Z, like an unknown one.
int condition_of(const char *word) {
    if (!word) return ALERT_COND_Z;
    if (!strcmp(word, "==")) return ALERT_COND_EQ;
    if (!strcmp(word, "<>")) return ALERT_COND_NE;
    for (int c = 0; c <= ALERT_COND_ROC; c++)
        if (!strcmp(word, CONDITIONS[c])) return c;
    return ALERT_COND_Z;  // an unknown word is true when the signal is 0
}

// Only the all-lower and all-upper spellings count. "Rise", a null word or anything else means
// both directions.
int roc_dir_of(const char *word) {
    if (word && (!strcmp(word, "rise") || !strcmp(word, "RISE"))) return ALERT_ROC_RISE;
    if (word && (!strcmp(word, "fall") || !strcmp(word, "FALL"))) return ALERT_ROC_FALL;
    return ALERT_ROC_BOTH;
}

// "$12" or "12"; anything that is not a whole decimal number is a local alarm (-1).
int32_t remote_index_of(const char *text) {
    if (!text) return -1;
    if (*text == '$') text++;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    // strtoll skips leading white space, so " 12" is accepted. end == text catches empty text or
    // text with no digits, *end catches trailing characters, and the sign and range checks catch
    // the rest. For example "$12" gives 12, while "$", "12a" and "-3" give -1.
    if (end == text || *end || v < 0 || v > INT32_MAX) return -1;
    return int32_t(v);
}

// Callers pass lo <= hi. The comparison is done in 64 bits, so a negative parameter clamps to lo
// instead of wrapping when it is narrowed afterwards.
int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Every core index an expression reads becomes a link to the alarm.
void link_expr(int index, const drv_expr_t *e, const char *text, int32_t direct) {
    // A text that resolved straight to one core index (direct >= 0) links that index alone.
    // Otherwise only a compiled tree is searched, and each name in the text is resolved again;
    // names that give no index (id < 0) are skipped. Constants and other kinds make no link.
    if (direct >= 0) {
        alert_link(direct, index);
        return;
    }
    if (drv_expr_kind(e) != DRV_EXPR_EXPR) return;
    expr_var_list_t list{};
    drv_get_expr_vars(text, &list);
    for (const expr_var_t *v = list.head; v; v = v->next)
        if (int32_t id = drv_get_expr_varid(v->name); id >= 0) alert_link(id, index);
    expr_var_list_free(&list);
}

// Constants go straight into the results; the other expressions to the table's array.
void compile_local(int index, alert_var_t *a, const char *texts[ALERT_EXPRS]) {
    bool time_func = false;
    // remote_alarm records where this alarm's expressions start in exprs, as -1 - offset, so it
    // stays negative and the alarm still reads as local. For example, with 7 entries already
    // stored it becomes -8, and alert_expr reads the n-th expression at exprs[7 + n].
    a->remote_alarm = -1 - int32_t(exprs.size());
    // Entries are pushed in ascending k, with bit k set in a->exprs for each. The n-th stored
    // entry therefore belongs to the n-th set bit, which is the order refresh_var walks them in.
    for (int k = 0; k < ALERT_EXPRS; k++) {
        drv_expr_t e{};
        drv_expr_set_mode(&e, a->expr_unrel);
        int32_t direct = drv_parse_expr(texts[k], &e);
        link_expr(index, &e, texts[k], direct);
        if (drv_expr_has_time_func(texts[k])) time_func = true;
        const int kind = drv_expr_kind(&e);
        if (kind == DRV_EXPR_CONST) a->result[k] = e.constant;
        // A constant or an expression of kind NONE takes no slot and sets no bit. A constant's
        // value is already in result[k], which refresh_var copies before it evaluates.
        if (kind == DRV_EXPR_CONST || kind == DRV_EXPR_NONE) continue;
        exprs.push_back(pack(e));
        a->exprs |= uint8_t(1u << k);
    }
    // A clock in an expression needs evaluating even when no core value changes.
    if (time_func && !alert_scheduled(a)) {
        // alert_more_make is needed here because the extra block may not exist yet for an alarm
        // with neither period nor cron.
        alert_more_make(a)->period = 500;
        a->more->time_func = 1;
    }
}

// An id outside the loaded nodes becomes -1, so later code only has to test nodeid < 0. This pass
// only counts members per node; fill_nodes builds the arrays after the last row. A summary gets
// its filter. An alarm gets a zeroed tags record pointing at the row's tags text, with an empty
// list of summary indices.
void attach_to_node(alert_var_t *a, const char *tags, const char *filter, uint8_t class_flags) {
    if (a->nodeid < 0 || uint32_t(a->nodeid) >= drv_nodes_count) {
        a->nodeid = -1;
        return;
    }
    alert_node_t *node = alert_node(a->nodeid);
    if (alert_summary_type(a)) {
        node->summaries_count++;
        a->summary = alert_summary_new(filter, class_flags);
    } else {
        node->alarms_count++;
        a->tags = static_cast<alert_tags_t *>(calloc(1, sizeof(alert_tags_t)));
        a->tags->tags = tags;
        vec_init(&a->tags->summaries, sizeof(int32_t), 0);
    }
}

// Runs in two passes. First the counts from attach_to_node size each array, with one extra zeroed
// slot. Then the counts are reset and reused as fill positions while variables are scanned by
// index, so each array lists members in ascending index and ends with the same count.
void fill_nodes(void) {
    for (uint32_t n = 0; n < drv_nodes_count; n++) {
        alert_node_t *node = alert_node(int(n));
        node->summaries = static_cast<int32_t *>(calloc(size_t(node->summaries_count) + 1, sizeof(int32_t)));
        node->alarms = static_cast<int32_t *>(calloc(size_t(node->alarms_count) + 1, sizeof(int32_t)));
        node->summaries_count = node->alarms_count = 0;
    }
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        const alert_var_t *a = alert_var(int(i));
        if (a->nodeid < 0) continue;
        alert_node_t *node = alert_node(a->nodeid);
        if (alert_summary_type(a)) node->summaries[node->summaries_count++] = int32_t(i);
        else
            node->alarms[node->alarms_count++] = int32_t(i);
    }
}

}  // namespace

// Returns false only for a present "sh" that is not a number or is negative; the period then stays
// 0. A fraction rounds up, so 2.1 gives 3, and anything from INT32_MAX up is capped at INT32_MAX.
bool alert_shelve_period(const json_tok_t *pl, int64_t *period) {
    *period = 0;
    const json_tok_t *t = json_tok(pl, "sh");
    double v = 0;
    // null is "none", as an absent "sh": the shelve lasts until the next activation.
    if (!t || json_is_null(t)) return true;
    if (!drv_value_of(t, &v) || v < 0) return false;
    *period = v >= INT32_MAX ? INT32_MAX : int64_t(std::ceil(v));
    return true;
}

// The text is copied into the shared buffer with a terminating zero, which grows when len + 1
// exceeds its room, and is parsed with the shared context. Null or empty text, a parse failure and
// a root that is not an object all give null.
const json_tok_t *get_pltoken(const char *text, uint32_t len) {
    if (!text || !len) return nullptr;
    if (len + 1 > pl_size) {
        pl_size = len + 1;
        pl_buf = static_cast<char *>(realloc(pl_buf, pl_size));
    }
    memcpy(pl_buf, text, len);
    pl_buf[len] = 0;
    const json_tok_t *root = json_read_ctx(&pl_ctx, pl_buf, int(len));
    return root && root->type == JSON_OBJECT ? root : nullptr;
}

// n counts stored expressions, not the ALERT_ slots: the n-th set bit of a->exprs. This holds only
// for a local alarm, with n below the number of set bits. A tagged entry gets back only its word;
// a tree gets kind EXPR and the mode from expr_unrel.
drv_expr_t alert_expr(const alert_var_t *a, int n) {
    const uint64_t packed = exprs[size_t(-1 - int64_t(a->remote_alarm) + n)];
    drv_expr_t e{};
    if (packed & 1) {
        e.word = uint32_t(packed >> 1);
    } else {
        e.word = DRV_EXPR_EXPR;
        e.ctx = reinterpret_cast<drv_expr_ctx_t *>(uintptr_t(packed));
        drv_expr_set_mode(&e, a->expr_unrel);
    }
    return e;
}

// Called for each row before cb_drv_after_upload, which relies on the links, the expression array
// and the node counts built here. A cron text or a nonzero period creates the extra block that the
// schedule uses.
void cb_drv_upload_var(int index, const json_tok_t *row) {
    alert_var_t *a = alert_var(index);
    const int32_t period = int32_t(clamp(drv_get_param_int(row, "period", 0), 0, INT32_MAX));
    if (const char *cron = drv_get_param_str(row, "cron", nullptr); cron || period) {
        alert_more_make(a)->cron = cron;
        a->more->period = period;
    }
    // Only the low bits are kept, so acknowledge 3 becomes 1 and expr_unrel 6 becomes 2.
    a->acknowledge = drv_get_param_int(row, "acknowledge", 0) & 1;
    // Out-of-range class and priority are clamped: masking would turn 8 into 0 (info).
    a->cls = uint8_t(clamp(drv_get_param_int(row, "class", 0), 0, 4));
    a->priority = uint8_t(clamp(drv_get_param_int(row, "priority", 0), 0, 99));
    // An absent roc_period is 1000. A negative one becomes 0, which check_roc treats as never
    // sampling.
    const int32_t roc_period = int32_t(clamp(drv_get_param_int(row, "roc_period", 1000), 0, INT32_MAX));
    a->expr_unrel = drv_get_param_int(row, "expr_unrel", 0) & 3;
    const char *texts[ALERT_EXPRS];
    // Compiled here and not kept: a table of distinct expressions would hold every text twice.
    texts[ALERT_SV] = drv_get_param_text(row, "signal", "0");
    texts[ALERT_DV] = drv_get_param_text(row, "deviation", "0");
    texts[ALERT_DB] = drv_get_param_text(row, "deadband", "0");
    texts[ALERT_DL] = drv_get_param_text(row, "delay", "0");
    // The setpoint and the condition default to null, so the rules below can tell which of the two
    // the row gave.
    texts[ALERT_SP] = drv_get_param_text(row, "setpoint", nullptr);
    const char *condition = drv_get_param_text(row, "condition", nullptr);
    const int roc_dir = roc_dir_of(drv_get_param_text(row, "roc_dir", nullptr));
    // An absent remote_alarm becomes "-1", which remote_index_of maps to -1, a local alarm.
    a->remote_alarm = remote_index_of(drv_get_param_text(row, "remote_alarm", "-1"));
    const char *tags = drv_get_param_str(row, "tags", nullptr);
    const char *filter = drv_get_param_str(row, "summary_filter_tags", nullptr);
    a->type = drv_get_param_int(row, "type", 0) & 1;
    // Class bit c is ALERT_SUM_CLASS_SHIFT + c. For example, fault (c = 3) sets bit
    // ALERT_SUM_CLASS_SHIFT + 3.
    uint8_t class_flags = drv_get_param_int(row, "summary_filter_classes", 0) ? ALERT_SUM_CLASSES : 0;
    static const char *const class_keys[] = {"summary_filter_class_info", "summary_filter_class_notice",
                                             "summary_filter_class_warning", "summary_filter_class_fault",
                                             "summary_filter_class_alarm"};
    // Asked in the file's order (alarm first), stored by class number.
    for (int c = 4; c >= 0; c--)
        if (drv_get_param_int(row, class_keys[c], 0)) class_flags |= uint8_t(1u << (ALERT_SUM_CLASS_SHIFT + c));
    a->nodeid = int32_t(clamp(drv_get_param_int(row, "nodeid", -1), -1, INT32_MAX));

    // A mirrored alarm is only linked to its remote index and compiles nothing. A summary is
    // neither linked nor compiled.
    if (a->remote_alarm >= 0) {
        alert_link(a->remote_alarm, index);
    } else if (!alert_summary_type(a)) {
        // With neither setpoint nor condition, the condition is "nz" and the setpoint "0". A
        // condition alone gets setpoint "0". A setpoint alone gets "==", so setpoint "5" alarms
        // while the signal equals 5.
        if (!texts[ALERT_SP] && !condition) condition = "nz";
        if (condition && !texts[ALERT_SP]) texts[ALERT_SP] = "0";
        if (texts[ALERT_SP] && !condition) condition = "==";
        a->condition = uint8_t(condition_of(condition));
        // The period and the direction are kept only for rate-of-change alarms, in the extra block
        // that check_roc reads.
        if (a->condition == ALERT_COND_ROC) {
            alert_more_make(a)->roc_period = roc_period;
            a->more->roc_dir = uint8_t(roc_dir);
        }
        compile_local(index, a, texts);
    }
    attach_to_node(a, tags, filter, class_flags);
}

void cb_drv_unload_var(int index) {
    alert_var_t *a = alert_var(index);
    // The extra block is freed for every variable. The summary or tags are freed only for a
    // variable on a node, since attach_to_node creates them only then.
    alert_more_free(a);
    if (a->nodeid < 0) return;
    if (alert_summary_type(a)) {
        alert_summary_free(a->summary);
    } else if (a->tags) {
        vec_free(&a->tags->summaries);
        free(a->tags);
    }
    a->tags = nullptr;
}

void cb_drv_unload_node(int index) {
    alert_node_t *node = alert_node(index);
    free(node->summaries);
    free(node->alarms);
    // Null pointers make a second unload's free do nothing.
    node->summaries = node->alarms = nullptr;
}

// Nothing evaluates from here to the next load: the expressions go first, all at once. The
// lists are made anew, not emptied: the room of a larger table goes back with it.
void cb_drv_before_unload(void) {
    exprs_free();
    alert_links_free();
    for (vec_t *v : {&roc_vars, &poll_vars}) {
        vec_free(v);
        vec_init(v, sizeof(int32_t), 0);
    }
}

void alert_restore(int index) {
    alert_var_t *a = alert_var(index);
    const drv_var_t *v = &drv_vars[index];
    const uint64_t bits = expr_to_u64(v->value);
    // The four bits are cleared first, so a bit missing from the stored value reads as off. Other
    // state bits are kept.
    a->state &= uint8_t(~(ALERT_ACTIVE | ALERT_ON | ALERT_UNACK | ALERT_SHELVED));
    if (bits & ALERT_VALUE_ACTIVE_MASK) a->state |= ALERT_ACTIVE | ALERT_ON;
    if (bits & ALERT_VALUE_UNACK) a->state |= ALERT_UNACK;
    if (bits & ALERT_VALUE_SHELVED) a->state |= ALERT_SHELVED;
    for (int k = 0, n = __builtin_popcount(a->exprs); k < n; k++)
        if (drv_expr_t e = alert_expr(a, k); drv_expr_kind(&e) == DRV_EXPR_INVALID) {
            drv_change_error_and_push(index, alert_clock_wall(), DRV_ERROR_EXPRESSION);
            break;
        }
    const json_tok_t *pl = get_pltoken(v->payload, v->payload_len);
    if (!pl) return;
    int64_t sh;
    if (!alert_shelve_period(pl, &sh))
        drv_log_app(0, "%s: the stored shelve period is no number of seconds, taken as untimed", v->name);
    int64_t st = 0;
    if (const json_tok_t *t = json_tok(pl, "st")) {
        double end;
        // Read as "sh" is: a garbled end must not become a time in 1970 that ends the shelve.
        if (drv_value_of(t, &end)) st = expr_to_i64(end);
        else
            drv_log_app(0, "%s: the stored shelve end is no number of seconds, taken as none", v->name);
    }
    // If the block already exists, made by a schedule or a rate-of-change alarm, the shelve fields
    // are written even when they are zero, so no older value survives.
    if (sh || st || a->more) {
        alert_more_make(a)->sh = int32_t(sh);
        a->more->st = st;
    }
    // "ac" is cut to four bits and placed in the action field; the other state bits stay.
    a->state = uint8_t((a->state & ~ALERT_ACTION_MASK) | ((json_int(pl, "ac") & 15) << ALERT_ACTION_SHIFT));
    a->tm = json_int(pl, "tm");
    alert_set_text(a, &alert_more_t::us, json_str(pl, "us"));
    alert_set_text(a, &alert_more_t::ip, json_str(pl, "ip"));
    alert_set_text(a, &alert_more_t::au, json_str(pl, "au"));
    alert_set_text(a, &alert_more_t::su, json_str(pl, "su"));
    alert_set_roc(a, float(json_dbl(pl, "rv")), float(json_dbl(pl, "rc")), float(json_dbl(pl, "rp")),
                  json_int(pl, "rt"));
    // Only a mirrored alarm restores the remote action and time that refresh_remote compares
    // against, and the results and condition last copied from the remote payload.
    if (a->remote_alarm < 0) return;
    const int64_t rac = json_int(pl, "rac") & 15, rtm = json_int(pl, "rtm");
    if (rac || rtm || a->more) {
        alert_more_make(a)->rac = uint8_t(rac);
        a->more->rtm = rtm;
    }
    static const char *const keys[ALERT_EXPRS] = {"sv", "sp", "dv", "db", "dl"};
    for (int k = 0; k < ALERT_EXPRS; k++) a->result[k] = json_dbl(pl, keys[k]);
    a->condition = uint8_t(json_int(pl, "cn") & 15);
}

// All rows must be loaded first. The node arrays are built, then each variable is restored.
// Summaries go into neither list; only local rate-of-change alarms go into roc_vars, and any other
// scheduled alarm goes into poll_vars. Values and summaries are rebuilt after that.
void cb_drv_after_upload(void) {
    exprs.shrink_to_fit();  // grown by doubling while the table loaded
    fill_nodes();
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        alert_restore(int(i));
        const alert_var_t *a = alert_var(int(i));
        const int32_t index = int32_t(i);
        if (alert_summary_type(a)) continue;
        if (a->remote_alarm < 0 && a->condition == ALERT_COND_ROC) vec_add(&roc_vars, &index);
        if (alert_scheduled(a)) vec_add(&poll_vars, &index);
    }
    alert_values_rebuild();
    alert_summaries_build();
    // Resubscribing happens here only while the core is connected and has an RPC handle.
    if (alert_core && alert_core->connected && alert_core->rpc) resubscribe();
}

void cb_drv_init(void) {
    ERRREG(DRV_ALERT_ERROR_VAR_ERROR);
    ERRREG(DRV_ALERT_ERROR_CORE_OFFLINE);
    ERRREG(DRV_ALERT_ERROR_ALREADY_ACK);
    ERRREG(DRV_ALERT_ERROR_ALREADY_UNACK);
    ERRREG(DRV_ALERT_ERROR_ACK_NOT_REQUIRED);
    ERRREG(DRV_ALERT_ERROR_SHELVED);
    ERRREG(DRV_ALERT_ERROR_ALREADY_SHELVED);
    ERRREG(DRV_ALERT_ERROR_ALREADY_UNSHELVED);
    ERRREG(DRV_ALERT_ERROR_VALUE);
    ERRREG(DRV_ALERT_ERROR_TAG_FILTER);
    ERRREG(DRV_ALERT_ERROR_TEXT_TOO_LONG);
    vec_init(&roc_vars, sizeof(int32_t), 0);
    vec_init(&poll_vars, sizeof(int32_t), 0);
    json_init_ctx(&pl_ctx);
    alert_core = service_get("core");
    // Without a core service the process ends with a failure status.
    if (!alert_core) {
        fprintf(stderr, "drv_alert: no service \"core\" in services.json, it is required\n");
        exit(EXIT_FAILURE);
    }
}

void cb_drv_free(void) {
    exprs_free();
    alert_values_free();
    alert_links_free();
    vec_free(&roc_vars);
    vec_free(&poll_vars);
    json_free_ctx(&pl_ctx);
    free(pl_buf);
    pl_buf = nullptr;
    // pl_size goes back to 0 together with the freed buffer, so a later get_pltoken allocates
    // again instead of writing into freed memory.
    pl_size = 0;
    alert_state_free();
    alert_link_free();
    alert_core = nullptr;
}

// Only fills the driver's parameters and hooks. The per-variable and per-node data sizes let the
// driver hold an alert_var_t and an alert_node_t for each. Nodes need nothing from their row, so
// their upload hook is empty.
void alert_setup(void) {
    drv_default_param_title = "drv_alert";
    drv_default_param_unix_socket = "drv_alert.us";
    drv_default_param_tcp_port = 11202;
    drv_param_values_file = "value_index.kvdb";
    drv_param_var_data_size = sizeof(alert_var_t);
    drv_param_node_data_size = sizeof(alert_node_t);
    drv_on_init = cb_drv_init;
    drv_on_free = cb_drv_free;
    drv_on_loop = cb_drv_loop;
    drv_on_set_var = cb_drv_set_var;
    drv_on_upload_node = [](int, const json_tok_t *) {};
    drv_on_upload_var = cb_drv_upload_var;
    drv_on_unload_var = cb_drv_unload_var;
    drv_on_unload_node = cb_drv_unload_node;
    drv_on_before_unload = cb_drv_before_unload;
    drv_on_after_upload = cb_drv_after_upload;
    drv_on_var_pushed = cb_drv_var_pushed;
    drv_on_compare = cb_drv_compare;
    drv_on_shrink = alert_link_shrink;
    service_on_connect = cb_service_connected;
    service_on_disconnect = cb_service_disconnected;
}
