// Summaries: the worst state of the alarms of a node that pass a class filter and a tag
// filter. The tag filter is an expression whose names are tags (1 when the alarm carries the
// tag, else 0); it calls no functions.
#include "drv_alert.h"

#include <cstdlib>
#include <cstring>

namespace {

// The payload set on every publication of a recomputed summary; refresh_summary passes sizeof - 1
// as its length, so the terminating NUL is not part of it.
const char SUMMARY_PAYLOAD[] = R"({"sm":1})";

// Views a vector's storage as int32_t. This is only meaningful for vectors created with element
// size sizeof(int32_t), as the member lists and the alarms' summary lists are.
int32_t *items(const vec_t &v) { return static_cast<int32_t *>(v.items); }

}  // namespace

// Matches tag (len bytes, not NUL-terminated) against whole comma-separated entries only. For
// example, "pump" against "pumps,tank" compares the 5-byte "pumps" and then "tank", and returns
// false. A null list holds no tags.
bool alert_has_tag(const char *list, const char *tag, size_t len) {
    if (!list) return false;
    for (const char *p = list;;) {
        const char *end = strchr(p, ',');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n == len && memcmp(p, tag, len) == 0) return true;
        if (!end) return false;
        p = end + 1;
    }
}

// When the filter fails to compile, the variable list is freed and ALERT_SUM_TAG_ERROR is set. The
// tree stays null, so filter_summary still admits alarms by class alone, while refresh_summary
// reports the error instead of a value.
alert_summary_t *alert_summary_new(const char *filter, uint8_t class_flags) {
    auto *s = static_cast<alert_summary_t *>(calloc(1, sizeof(alert_summary_t)));
    vec_init(&s->members, sizeof(int32_t), 0);
    s->flags = class_flags;
    // An empty filter admits every alarm rather than none.
    if (filter && *filter) {
        s->filter = filter;
        // Fills s->ids with one variable per tag name in the filter. filter_summary rewrites each
        // to 0 or 1 before every evaluation.
        s->tree = expr_compile_plain(filter, strlen(filter), &s->ids);
        if (!s->tree) {
            expr_var_list_free(&s->ids);
            s->flags |= ALERT_SUM_TAG_ERROR;
        }
    }
    return s;
}

void alert_summary_free(alert_summary_t *s) {
    if (!s) return;
    vec_free(&s->members);
    expr_free(s->tree);
    expr_var_list_free(&s->ids);
    free(s);
}

// With any class flag set, the alarm's class needs its own bit at ALERT_SUM_CLASS_SHIFT + cls;
// with none, every class passes. A nonzero result of the tag expression admits the alarm. For
// example, "pump && !alarm" admits "pump,tank" but not "pump,alarm" or "pumps".
bool filter_summary(const alert_summary_t *s, const alert_var_t *alarm) {
    if ((s->flags & ALERT_SUM_CLASSES) && !(s->flags & (1u << (ALERT_SUM_CLASS_SHIFT + alarm->cls)))) return false;
    if (!s->tree) return true;
    const char *tags = alarm->tags ? alarm->tags->tags : nullptr;
    // The ids are shared by every alarm tested against this summary, so all of them are rewritten
    // for each alarm. An alarm without tags sets them all to 0.
    for (expr_var_t *v = s->ids.head; v; v = v->next) v->value = alert_has_tag(tags, v->name, strlen(v->name));
    return expr_eval(s->tree) != 0;
}

// Only the alarms of a summary's own node are tested against it, so alarms of other nodes never
// join. Each match is recorded both ways: in the summary's members and in the alarm's list of
// summaries, which cb_drv_var_pushed reads. Every summary ends up dirty, so its first refresh
// computes a value.
void alert_summaries_build(void) {
    for (uint32_t n = 0; n < drv_nodes_count; n++) {
        const alert_node_t *node = alert_node(int(n));
        for (int32_t k = 0; k < node->summaries_count; k++) {
            const int32_t si = node->summaries[k];
            alert_summary_t *s = alert_var(si)->summary;
            for (int32_t m = 0; m < node->alarms_count; m++) {
                const int32_t ai = node->alarms[m];
                alert_var_t *a = alert_var(ai);
                if (!filter_summary(s, a)) continue;
                vec_add(&s->members, &ai);
                vec_add(&a->tags->summaries, &si);
            }
            const drv_var_t *v = &drv_vars[si];
            // The tag filter error is pushed only when it is not already shown. A summary whose
            // filter now compiles has that error cleared, with its current value republished.
            if (s->flags & ALERT_SUM_TAG_ERROR) {
                if (v->error != DRV_ALERT_ERROR_TAG_FILTER)
                    drv_change_error_and_push(si, alert_clock_wall(), DRV_ALERT_ERROR_TAG_FILTER);
            } else if (v->error == DRV_ALERT_ERROR_TAG_FILTER) {
                drv_change_value_error_and_push(si, alert_clock_wall(), v->value, 0);
            }
            s->flags |= ALERT_SUM_DIRTY;
        }
    }
}

// Does nothing for a scheduled summary that is not due, or one not marked dirty. The value is the
// largest low byte among the unshelved members, compared as an integer: members 0, 36 and a
// shelved 80 give 36. A member in error fails the summary under DRV_EXPR_MODE_CHECK, counts as 0
// under DRV_EXPR_MODE_GOOD, and otherwise counts with its value.
void refresh_summary(int index) {
    alert_var_t *a = alert_var(index);
    alert_summary_t *s = a->summary;
    // The schedule check comes before the dirty check, so a summary that is not yet due keeps its
    // dirty flag until its turn.
    if (alert_scheduled(a) && !alert_due(a)) return;
    if (!(s->flags & ALERT_SUM_DIRTY)) return;
    s->flags &= uint8_t(~ALERT_SUM_DIRTY);
    // A filter that did not compile must not pass for a summary over all alarms.
    int16_t error = s->flags & ALERT_SUM_TAG_ERROR ? int16_t(DRV_ALERT_ERROR_TAG_FILTER) : 0;
    uint32_t worst = 0;
    for (uint32_t k = 0; k < s->members.count; k++) {
        const drv_var_t *m = &drv_vars[items(s->members)[k]];
        double counted = m->value;
        if (m->error) {
            if (a->expr_unrel == DRV_EXPR_MODE_CHECK) {
                if (!error) error = DRV_ERROR_UNRELIABLE_VAR;
                continue;
            }
            if (a->expr_unrel == DRV_EXPR_MODE_GOOD) counted = 0;
        }
        uint32_t bits = uint32_t(expr_to_u64(counted) & 0xFF);
        if (!(bits & ALERT_VALUE_SHELVED) && bits > worst) worst = bits;
    }
    const drv_var_t *v = &drv_vars[index];
    // Nothing is published when the summary was published before with the same error and, without
    // an error, the same value. This is why a pass with no member change adds no changes.
    if (v->time && v->error == error && (error || v->value == worst)) return;
    drv_change_payload(index, SUMMARY_PAYLOAD, sizeof SUMMARY_PAYLOAD - 1);
    // In error, the previous value is kept and only the error changes.
    drv_change_value_error_and_push(index, alert_clock_wall(), error ? v->value : double(worst), error);
}

// A push of a tagged alarm that is not a summary marks dirty each summary it belongs to. A
// summary's own push marks nothing.
void cb_drv_var_pushed(int index) {
    const alert_var_t *a = alert_var(index);
    if (alert_summary_type(a) || !a->tags) return;
    const vec_t &list = a->tags->summaries;
    for (uint32_t k = 0; k < list.count; k++) alert_var(items(list)[k])->summary->flags |= ALERT_SUM_DIRTY;
}
