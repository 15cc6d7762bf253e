// Driver expression handle: classification of a text, "$" references and evaluation
// through the driver's accessors.
#include "drv/drv_expr.h"
#include "base/str_util.h"

#include <cstdlib>
#include <cstring>

namespace {

// A "$" reference in a compiled expression, resolved once at parse time: the tree's cell it
// sets before each evaluation.
struct Binding {
    // Points into the owned cells of the same tree, so it stays valid exactly as long as the tree
    // does.
    double *cell;
    int32_t id;
    int32_t kind;  // DRV_EXPR_VAR .. DRV_EXPR_ERROR
};

// What a handle keeps in its tree's bytes for the caller: the bindings and their count.
struct Bindings {
    uint32_t count;
    uint32_t pad;  // keeps the bindings' pointers aligned
    Binding *begin() { return reinterpret_cast<Binding *>(this + 1); }
    Binding *end() { return begin() + count; }
};
static_assert(sizeof(Bindings) % alignof(Binding) == 0);

// The limit is checked after every digit, so the running id is at most 67108863 before a multiply
// and id * 10 + 9 still fits in 32 bits; "$67108864" gives -1.
const int32_t MAX_VARID = (1 << 26) - 1;  // what fits in bits 6-31

// Reads only the character after "$"; a digit, or the terminating NUL of a bare "$", gives
// DRV_EXPR_VAR.
int ref_kind(const char *token) {
    switch (token[1]) {
    case 'T': return DRV_EXPR_TIME;
    case 'V': return DRV_EXPR_VALUE;
    case 'E': return DRV_EXPR_ERROR;
    default: return DRV_EXPR_VAR;
    }
}

struct Accessors {
    drv_expr_value_error_fn_t value_error;
    drv_expr_value_fn_t time, value, error;

    // A missing accessor reads as 0, not as an error.
    static double call(drv_expr_value_fn_t fn, int32_t id) { return fn ? fn(id) : 0; }

    // "$T", "$V" and "$E" references ignore the mode; only plain "$N" ones follow it, and every
    // mode other than GOOD and ANY goes to value_error, the only accessor that can set *err.
    double fetch(int kind, int mode, int32_t id, int *err) const {
        switch (kind) {
        case DRV_EXPR_TIME: return call(time, id);
        case DRV_EXPR_VALUE: return call(value, id);
        case DRV_EXPR_ERROR: return call(error, id);
        default: break;
        }
        switch (mode) {
        // The error is read first; a nonzero error gives 0 without calling the value accessor.
        case DRV_EXPR_MODE_GOOD: return call(error, id) == 0 ? call(value, id) : 0;
        case DRV_EXPR_MODE_ANY: return call(value, id);
        default: return value_error ? value_error(id, err) : 0;
        }
    }
};

// The bindings sit in the caller's bytes right behind the tree header, where expr_compile_owned
// reserved them.
Bindings *bindings(drv_expr_ctx_t *ctx) { return static_cast<Bindings *>(expr_tree_extra(ctx)); }

}  // namespace

// Accepts one optional T, V or E, then at least one digit and nothing else: "$V7" gives 7, while
// "$T", "$12a" and "$TT1" give -1.
int32_t drv_get_expr_varid(const char *token) {
    if (!token || token[0] != '$') return -1;
    const char *p = token + 1;
    if (*p == 'T' || *p == 'V' || *p == 'E') p++;
    if (!*p) return -1;
    int32_t id = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        id = id * 10 + (*p - '0');
        if (id > MAX_VARID) return -1;
    }
    return id;
}

// A token is "$" plus any run of T, V, E and digits, so "$" alone or "$TT1" is added too;
// expr_var_get merges duplicates.
void drv_get_expr_vars(const char *text, expr_var_list_t *list) {
    if (!text) return;
    for (const char *p = text; *p;) {
        if (*p != '$') {
            p++;
            continue;
        }
        const char *start = p++;
        while (*p == 'T' || *p == 'V' || *p == 'E' || (*p >= '0' && *p <= '9')) p++;
        expr_var_get(list, start, size_t(p - start));
    }
}

// A plain substring test, so a match anywhere, inside a longer name or a comment, keeps the text
// from being folded.
int drv_expr_has_time_func(const char *text) {
    static const char *const names[] = {"timestamp(", "hour(", "minute(", "second(", "year(",  "month(",
                                        "mday(",      "wday(", "yday(",   "zone(",   "uptime("};
    if (!text) return 0;
    for (const char *name : names)
        if (strstr(text, name)) return 1;
    return 0;
}

// 48 masks the mode bits 4-5, so a parse keeps the mode. Example: mode 1, DRV_EXPR_VAR, id 3 gives
// 16 | 4 | 192 = 212.
static void set_kind(drv_expr_t *expr, int kind, int32_t id = 0) {
    expr->word = (expr->word & 48u) | uint32_t(kind) | (uint32_t(id) << 6);
}

int32_t drv_parse_expr(const char *text, drv_expr_t *expr) {
    if (!expr) return -1;
    // Frees only a context of kind DRV_EXPR_EXPR, so the handle must be zero-initialised or come
    // from an earlier parse.
    drv_free_expr(expr);
    expr->constant = 0;
    if (!text) {
        set_kind(expr, DRV_EXPR_NONE);
        return -1;
    }
    if (text[0] == '#') {
        set_kind(expr, DRV_EXPR_INVALID);
        return -1;
    }
    // Only a whole-text reference is direct; "$1+0" fails here and is compiled.
    int32_t id = text[0] == '$' ? drv_get_expr_varid(text) : -1;
    if (id >= 0) {
        set_kind(expr, ref_kind(text), id);
        return id;
    }
    if (str_is_float(text)) {
        set_kind(expr, DRV_EXPR_CONST);
        expr->constant = str_to_dbl(text);
        return -1;
    }
    expr_var_list_t vars{};
    drv_get_expr_vars(text, &vars);
    uint32_t count = 0;
    // Only valid references need bindings; other names still get cells.
    for (expr_var_t *v = vars.head; v; v = v->next) count += drv_get_expr_varid(v->name) >= 0;
    // The bindings go in the tree's bytes for the caller, so a handle is one allocation.
    expr_tree_t *tree = expr_compile_owned(text, strlen(text), &vars, sizeof(Bindings) + count * sizeof(Binding));
    if (tree) {
        Bindings *list = bindings(tree);
        *list = {count, 0};
        Binding *b = list->begin();
        double *cell = expr_tree_cells(tree);
        // The tree has one cell per variable in list order, so cell advances for every variable,
        // bound or not.
        for (expr_var_t *v = vars.head; v; v = v->next, cell++)
            if (int32_t vid = drv_get_expr_varid(v->name); vid >= 0) *b++ = {cell, vid, ref_kind(v->name)};
    }
    // Read before the list is freed; true only when the text names no variable at all, "$" or
    // otherwise.
    const bool none = !vars.head;
    expr_var_list_free(&vars);
    if (!tree) {
        set_kind(expr, DRV_EXPR_INVALID);
        return -1;
    }
    // The compiler also knows the clock functions, so a call written as "hour (x)"
    // is not folded into a stale constant either.
    if (none && !tree->clock && !drv_expr_has_time_func(text)) {
        set_kind(expr, DRV_EXPR_CONST);
        expr->constant = expr_eval(tree);
        expr_free(tree);
        return -1;
    }
    expr->ctx = tree;
    set_kind(expr, DRV_EXPR_EXPR);
    return -1;
}

double drv_get_expr_value(drv_expr_t *expr, drv_expr_value_error_fn_t value_error, drv_expr_value_fn_t time,
                          drv_expr_value_fn_t value, drv_expr_value_fn_t error, int *error_out) {
    int ignored;
    // err always points somewhere and starts at 0.
    int *err = error_out ? error_out : &ignored;
    *err = 0;
    if (!expr) return 0;
    const Accessors acc{value_error, time, value, error};
    int kind = drv_expr_kind(expr), mode = drv_expr_mode(expr);
    switch (kind) {
    case DRV_EXPR_NONE: return 0;
    case DRV_EXPR_CONST: return expr->constant;
    case DRV_EXPR_VAR:
    case DRV_EXPR_TIME:
    case DRV_EXPR_VALUE:
    case DRV_EXPR_ERROR: return acc.fetch(kind, mode, drv_expr_varid(expr), err);
    case DRV_EXPR_EXPR:
        // A handle freed by drv_free_expr keeps its kind but has no tree.
        if (expr->ctx) break;
        [[fallthrough]];  // freed: nothing left to evaluate
    default: *err = DRV_ERROR_EXPRESSION; return 0;
    }
    Bindings *list = bindings(expr->ctx);
    for (const Binding *b = list->begin(), *end = list->end(); b < end; b++) {
        *b->cell = acc.fetch(b->kind, mode, b->id, err);
        // The first failing fetch stops the evaluation, leaving later cells with their previous
        // values.
        if (*err) return 0;
    }
    return expr_eval(expr->ctx);
}

void drv_free_expr(drv_expr_t *expr) {
    // Constants and direct references own nothing, and the union is not touched for them.
    if (!expr || drv_expr_kind(expr) != DRV_EXPR_EXPR || !expr->ctx) return;
    expr_free(expr->ctx);
    expr->ctx = nullptr;
}
