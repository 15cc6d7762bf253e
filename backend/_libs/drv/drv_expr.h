// Expressions over variables, evaluated in doubles: the engine (tokens, operators,
// functions, macros) and the driver handle `drv_expr_t` that classifies a text from
// the variable file as a constant, a direct "$N" reference or a compiled expression.
//
// Ownership: `drv_expr_t` is the caller's (zero-initialised); `drv_parse_expr`
// attaches a compiled context that `drv_free_expr` frees. The engine's compiled tree
// (`expr_compile`, one block with its nodes) is freed with `expr_free`; the variable
// list it was compiled against belongs to the caller and must outlive the tree, unless
// the tree owns its cells (`expr_compile_owned`, as a handle's does).
// Evaluation allocates nothing and writes into the variable cells (assignments keep
// their values between evaluations): one thread at a time per handle.
#pragma once

#include <cstddef>
#include <cstdint>

// Invalid expression: a parse failure, or a text the builder marked with "#".
enum { DRV_ERROR_EXPRESSION = 4004 };

// ---- Engine ----

// Variable cell; the name is stored in the same allocation, NUL-terminated.
struct expr_var_t {
    double value;
    expr_var_t *next;
    const char *name;
};

// Names are looked up by exact match and new cells go to the head.
struct expr_var_list_t {
    expr_var_t *head;
};

expr_var_t *expr_var_find(const expr_var_list_t *list, const char *name, size_t len);
expr_var_t *expr_var_get(expr_var_list_t *list, const char *name, size_t len);  // find or add
void expr_var_list_free(expr_var_list_t *list);

// Node types: operators 1-24, then these.
enum {
    EXPR_NEG = 1,
    EXPR_NOT,
    EXPR_BNOT,
    EXPR_POW,
    EXPR_DIV,
    EXPR_MUL,
    EXPR_MOD,
    EXPR_ADD,
    EXPR_SUB,
    EXPR_SHL,
    EXPR_SHR,
    EXPR_LT,
    EXPR_LE,
    EXPR_GT,
    EXPR_GE,
    EXPR_EQ,
    EXPR_NE,
    EXPR_BAND,
    EXPR_BOR,
    EXPR_BXOR,
    EXPR_AND,
    EXPR_OR,
    EXPR_ASSIGN,
    EXPR_SEQ,
    EXPR_CONST = 25,
    EXPR_VAR = 26,
    EXPR_CALL = 27,
    EXPR_MACRO = 28,
};

// Limits that keep a hostile text from exhausting the stack or the CPU: the depth of
// the tree (macro bodies included) and the nodes one evaluation may visit.
enum { EXPR_MAX_DEPTH = 1000 };
constexpr int64_t EXPR_MAX_COST = int64_t(1) << 22;

struct expr_node_t;
struct expr_func_t;

// A function call as the function sees it; arguments are evaluated on demand
// with expr_arg, so a function decides which ones it evaluates and in what order.
struct expr_call_t {
    const expr_func_t *func;
    void *ctx;  // context area of func->ctx_size bytes, zeroed at compile; none when 0
    int argc;
    expr_node_t **argv;
};

struct expr_func_t {
    const char *name;
    double (*fn)(expr_call_t *call);
    void (*cleanup)(void *ctx);  // called on the context area when the tree is freed
    size_t ctx_size;
    int argc;   // fixed argument count; -1 takes any number
    int clock;  // nonzero when the result depends on the clock (never folded)
};

// Built-in functions, sorted by name (lookups bisect), ended by an empty entry.
extern const expr_func_t expr_user_funcs[];

// A macro body: its expressions, evaluated in order, and their combined limits.
struct expr_macro_t {
    int count;
    expr_node_t **body;
    int depth;
    int64_t cost;
};

struct expr_macro_call_t {
    const expr_macro_t *macro;
    int argc;
    expr_node_t **argv;
    double **params;  // "$1", "$2", ... cells, none where the text never names one
    double *scratch;  // argument values, taken before any parameter is set
};

// 16 bytes: a tree is one block of these behind its expr_tree_t, operands addressed by
// their distance in bytes from the operator's node (expr_operand). Calls and macro calls
// keep their records in the tree's store, which only trees that call anything have.
struct expr_node_t {
    int32_t type;
    int32_t op0;  // operand of an operator: bytes from this node
    union {
        double value;
        double *cell;  // EXPR_VAR: the variable's value
        int32_t op1;   // second operand of a binary operator, as op0
        expr_call_t *call;
        expr_macro_call_t *macro;
    };
};

inline const expr_node_t *expr_operand(const expr_node_t *n, int32_t distance) {
    return reinterpret_cast<const expr_node_t *>(reinterpret_cast<const char *>(n) + distance);
}

// Compiled text: one allocation holding this 8-byte header, the caller's bytes of a tree that
// owns its variables (expr_compile_owned), their cells, the store of a tree with calls or
// macros, then the nodes, the root first. The caller's bytes come first, so a driver handle
// finds its bindings without arithmetic; a driver holds one tree per compiled expression.
struct expr_tree_t {
    uint32_t root;        // bytes from the header to the nodes, the root first
    uint32_t cells : 30;  // owned cells
    uint32_t clock : 1;   // calls a clock function
    uint32_t stored : 1;  // has a store (calls or macros), just before the nodes
};

// Compiles len bytes of text, creating variables in list; none on any syntax error,
// unknown function, wrong argument count or a tree beyond the limits. An empty text
// compiles to the constant 0.
expr_tree_t *expr_compile(const char *text, size_t len, expr_var_list_t *vars);
// As expr_compile for texts of names, numbers and operators only: a call of any function
// (a name followed by "(") fails to compile.
expr_tree_t *expr_compile_plain(const char *text, size_t len, expr_var_list_t *vars);
// As expr_compile, but the tree holds copies of the list's cells, in list order, with
// `extra` bytes for the caller before them (8-byte aligned): the list may go once compiled.
expr_tree_t *expr_compile_owned(const char *text, size_t len, expr_var_list_t *vars, size_t extra);
inline double *expr_tree_cells(expr_tree_t *tree) {
    return reinterpret_cast<double *>(reinterpret_cast<char *>(tree) + tree->root) - tree->stored - tree->cells;
}
inline void *expr_tree_extra(expr_tree_t *tree) { return tree + 1; }
double expr_eval(const expr_tree_t *tree);
double expr_eval_node(const expr_node_t *node);
void expr_free(expr_tree_t *tree);

inline double expr_arg(const expr_call_t *call, int i) { return expr_eval_node(call->argv[i]); }

// Integer views of a double. None of them is undefined for any input: NaN gives 0,
// out-of-range values saturate (negative infinity gives -2147483647 to 32 bits);
// the unsigned views go through the saturated 64-bit integer, so -1 is all ones.
int32_t expr_to_i32(double v);
int64_t expr_to_i64(double v);
uint32_t expr_to_u32(double v);
uint64_t expr_to_u64(double v);

// ---- Driver handle ----

enum {
    DRV_EXPR_NONE = 0,
    DRV_EXPR_INVALID = 1,
    DRV_EXPR_CONST = 2,
    DRV_EXPR_EXPR = 3,
    DRV_EXPR_VAR = 4,
    DRV_EXPR_TIME = 5,
    DRV_EXPR_VALUE = 6,
    DRV_EXPR_ERROR = 7,
};
// Modes of plain "$N" references.
enum {
    DRV_EXPR_MODE_CHECK = 0,   // value-and-error accessor; its error stops the evaluation
    DRV_EXPR_MODE_GOOD = 1,    // the value when the variable's error is 0, else 0
    DRV_EXPR_MODE_ANY = 2,     // the value whatever the error
    DRV_EXPR_MODE_CHECK2 = 3,  // as CHECK
};

// A compiled expression of a handle: a tree that owns its cells, its "$" bindings after them.
using drv_expr_ctx_t = expr_tree_t;

struct drv_expr_t {
    uint32_t word;  // bits 0-3 kind, 4-5 mode, 6-31 variable number of a direct reference
    union {
        double constant;      // DRV_EXPR_CONST
        drv_expr_ctx_t *ctx;  // DRV_EXPR_EXPR; none once freed
    };
};

inline int drv_expr_kind(const drv_expr_t *e) { return int(e->word & 15); }
inline int drv_expr_mode(const drv_expr_t *e) { return int(e->word >> 4 & 3); }
inline int32_t drv_expr_varid(const drv_expr_t *e) { return int32_t(e->word >> 6); }
inline void drv_expr_set_mode(drv_expr_t *e, int mode) { e->word = (e->word & ~48u) | (uint32_t(mode & 3) << 4); }

typedef double (*drv_expr_value_error_fn_t)(int32_t var, int *error);
typedef double (*drv_expr_value_fn_t)(int32_t var);

// Classifies and compiles text (see drv_expr.cpp); frees a context left from an
// earlier parse. Returns the variable number of a direct reference, else -1.
int32_t drv_parse_expr(const char *text, drv_expr_t *expr);
// Error out starts at 0; an invalid handle gives 0 with DRV_ERROR_EXPRESSION, an
// accessor error 0 with that error. A missing accessor reads as 0.
double drv_get_expr_value(drv_expr_t *expr, drv_expr_value_error_fn_t value_error, drv_expr_value_fn_t time,
                          drv_expr_value_fn_t value, drv_expr_value_fn_t error, int *error_out);
// Adds every "$" token of text ("$" then the letters T, V, E and digits) to list.
void drv_get_expr_vars(const char *text, expr_var_list_t *list);
// Number of "$N", "$TN", "$VN" or "$EN" (digits only, up to 26 bits); -1 otherwise.
int32_t drv_get_expr_varid(const char *token);
int drv_expr_has_time_func(const char *text);
void drv_free_expr(drv_expr_t *expr);
