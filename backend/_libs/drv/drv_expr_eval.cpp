// Expression engine: evaluation of a compiled tree and the integer views of doubles.
#include "drv/drv_expr.h"

#include <cmath>
#include <limits>

// Evaluates a compiled expression tree by recursive descent over doubles. expr_eval finds the root
// node at a byte offset inside the tree, and expr_eval_node dispatches on each node's type: it
// reads variable cells, calls library functions and expands macros. Bitwise and shift operators
// work on 32-bit integer views made by the saturating conversions here, which the function library
// also uses.
int32_t expr_to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v == -std::numeric_limits<double>::infinity())
        return -INT32_MAX;  // the long-standing mapping; finite values still reach INT32_MIN
    // Out-of-range values saturate, so 3e9 gives INT32_MAX; in-range values truncate toward zero,
    // so -2.7 gives -2.
    if (v >= double(INT32_MAX)) return INT32_MAX;
    if (v <= double(INT32_MIN)) return INT32_MIN;
    return int32_t(v);
}

int64_t expr_to_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 0x1p63) return INT64_MAX;
    if (v <= -0x1p63) return INT64_MIN;
    return int64_t(v);
}

uint32_t expr_to_u32(double v) { return uint32_t(expr_to_i64(v)); }

uint64_t expr_to_u64(double v) {
    if (v >= 0x1p64) return UINT64_MAX;
    // Values from 2^63 up to 2^64 convert directly; below that the signed view wraps, so -1 gives
    // UINT64_MAX and NaN gives 0.
    if (v >= 0x1p63) return uint64_t(v);
    return uint64_t(expr_to_i64(v));
}

static double shift_left(double a, double b) {
    // Only the low 8 bits of the count matter; 32 or more shifts everything out.
    uint32_t n = uint32_t(expr_to_i32(b)) & 255;
    // A count of -1 becomes 255 after masking and yields 0; 1 << 31 gives -2147483648 through the
    // int32_t view.
    return n >= 32 ? 0 : double(int32_t(uint32_t(expr_to_i32(a)) << n));
}

static double shift_right(double a, double b) {
    // Arithmetic: a count of 32 or more leaves only the sign.
    uint32_t n = uint32_t(expr_to_i32(b)) & 255;
    // -8 >> 1 gives -4; a count of 32 or more shifts by 31, leaving 0 or -1.
    return double(expr_to_i32(a) >> (n >= 32 ? 31 : n));
}

static double eval_macro(const expr_macro_call_t &m) {
    // All arguments are taken before any parameter changes, so a nested call such as
    // g($2, $1) sees the caller's parameters.
    for (int i = 0; i < m.argc; i++) m.scratch[i] = expr_eval_node(m.argv[i]);
    for (int i = 0; i < m.argc; i++)
        if (m.params[i]) *m.params[i] = m.scratch[i];
    double r = 0;
    // The value is that of the last body expression; an empty body yields 0.
    for (int i = 0; i < m.macro->count; i++) r = expr_eval_node(m.macro->body[i]);
    return r;
}

double expr_eval_node(const expr_node_t *n) {
    // Operands are evaluated only when a case calls these, which lets AND and OR skip their right
    // side.
    auto l = [n] { return expr_eval_node(expr_operand(n, n->op0)); };
    auto r = [n] { return expr_eval_node(expr_operand(n, n->op1)); };
    switch (n->type) {
    case EXPR_CONST: return n->value;
    case EXPR_VAR: return *n->cell;
    case EXPR_CALL: return n->call->func->fn(n->call);
    case EXPR_MACRO: return eval_macro(*n->macro);
    case EXPR_NEG: return -l();
    case EXPR_NOT: return l() == 0 ? 1 : 0;
    case EXPR_BNOT: return double(~expr_to_i32(l()));
    case EXPR_POW: return pow(l(), r());
    case EXPR_DIV: return l() / r();
    case EXPR_MUL: return l() * r();
    case EXPR_MOD: return fmod(l(), r());
    case EXPR_ADD: return l() + r();
    case EXPR_SUB: return l() - r();
    case EXPR_SHL: return shift_left(l(), r());
    case EXPR_SHR: return shift_right(l(), r());
    case EXPR_LT: return l() < r();
    case EXPR_LE: return l() <= r();
    case EXPR_GT: return l() > r();
    case EXPR_GE: return l() >= r();
    case EXPR_EQ: return l() == r();
    case EXPR_NE: return l() != r();
    case EXPR_BAND: return double(expr_to_i32(l()) & expr_to_i32(r()));
    case EXPR_BOR: return double(expr_to_i32(l()) | expr_to_i32(r()));
    case EXPR_BXOR: return double(expr_to_i32(l()) ^ expr_to_i32(r()));
    case EXPR_AND: {
        // A NaN left side is not 0, so the right side is evaluated; a NaN right side comes back as
        // NaN.
        if (l() == 0) return 0;
        double v = r();
        return v != 0 ? v : 0;
    }
    case EXPR_OR: {
        double v = l();
        // Here a NaN left side counts as false, so NaN OR 5 gives 5.
        if (v != 0 && !std::isnan(v)) return v;
        v = r();
        return v != 0 ? v : 0;
    }
    // The left operand's cell receives the right value, which is also the result, so assignments
    // chain.
    case EXPR_ASSIGN: return *expr_operand(n, n->op0)->cell = r();
    case EXPR_SEQ: l(); return r();
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

double expr_eval(const expr_tree_t *tree) {
    // The root is a byte offset from the tree's start; a null tree evaluates to 0.
    return tree ? expr_eval_node(
                      reinterpret_cast<const expr_node_t *>(reinterpret_cast<const char *>(tree) + tree->root))
                : 0;
}
