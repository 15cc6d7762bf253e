/*
 * Tests the expression engine two ways: compiling and evaluating text directly through Engine and
 * eval, and going through driver handles (Handle) that parse text under a mode and read variables
 * through four accessor functions over the small static table vars. Engine owns a tree plus the
 * variable list it was compiled against, and Handle owns a drv_expr_t whose mode is set before
 * parsing; both free what they hold on destruction. Most tests are tables of text and expected
 * result, compared through same so that NaN expectations match NaN results. accessor_calls counts
 * calls to value_error_fn, letting a test see how many references were bound before an error
 * stopped evaluation.
 */
#include "base/times.h"
#include "drv/drv_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Only meaningful through same, since NaN never compares equal to itself.
const double NaN = std::nan("");

// True when both are NaN or when == holds, so -0 and 0 also count as the same.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Compiles and evaluates text with the engine alone; NaN-free sentinel for "no tree".
struct Engine {
    // Starts empty and receives, from expr_compile, every name the text uses.
    expr_var_list_t vars{};
    expr_tree_t *tree = nullptr;
    ~Engine() {
        expr_free(tree);
        expr_var_list_free(&vars);
    }
    // Passes the length explicitly and reports failure as a null tree, which is how the syntax
    // tests detect rejected text.
    bool compile(const std::string &text) {
        tree = expr_compile(text.data(), text.size(), &vars);
        return tree != nullptr;
    }
};

// A fresh Engine per call, so variables assigned in one text never carry into the next.
double eval(const std::string &text) {
    Engine e;
    EXPECT_TRUE(e.compile(text)) << text;
    return expr_eval(e.tree);
}

// A small variable table behind the driver accessors.
struct Var {
    // Time is a double because time_fn returns the value as a double.
    double value, time;
    int error;
};
// Entry 2 carries error 17 to test error propagation; entry 3 is negative for the && case.
Var vars[4] = {{0, 0, 0}, {10, 1234, 0}, {20, 99, 17}, {-3, 5, 0}};
int accessor_calls;

// Reports the entry's error through err and still returns its value, so callers decide what an
// error means.
double value_error_fn(int32_t id, int *err) {
    accessor_calls++;
    *err = vars[id].error;
    return vars[id].value;
}
double time_fn(int32_t id) { return vars[id].time; }
double value_fn(int32_t id) { return vars[id].value; }
double error_fn(int32_t id) { return vars[id].error; }

struct Handle {
    drv_expr_t e{};
    explicit Handle(const char *text, int mode = 0) {
        drv_expr_set_mode(&e, mode);
        drv_parse_expr(text, &e);
    }
    ~Handle() { drv_free_expr(&e); }
    // Passes all four accessors; err receives the error the evaluation settled on.
    double value(int *err) { return drv_get_expr_value(&e, value_error_fn, time_fn, value_fn, error_fn, err); }
};

// Example: "2 ** 3 ** 2" gives 512, so ** groups to the right (3**2 is 9, 2**9 is 512, not 8**2 =
// 64). && and || return an operand rather than 0 or 1: "2 && 3" is 3, "4 || 5" is 4, and NaN
// counts as true.
TEST(DrvExpr, OperatorsPrecedenceAndAssociativity) {
    struct Case {
        const char *text;
        double expect;
    } cases[] = {
        {"2 ** 3 ** 2", 512},
        {"-2 ** 2", 4},
        {"2 ** -1", 0.5},
        {"1 | 2 ^ 3", 0},
        {"6 & 3 == 3", 0},
        {"2 + 3 * 4", 14},
        {"(2 + 3) * 4", 20},
        {"10 - 4 - 3", 3},
        {"64 / 4 / 2", 8},
        {"1 < 2 == 1", 1},
        {"3 & 5 | 8", 9},
        {"1 && 0 || 7", 7},
        {"2 && 3", 3},
        {"0 && 3", 0},
        {"(0/0) && 2", 2},
        {"(0/0) || 5", 5},
        {"4 || 5", 4},
        {"0 || 0", 0},
        {"1, 2", 2},
        {"1 + 2 << 1", 6},
        {"7 % -3", 1},
        {"-7 % 3", -1},
        {"7.5 % 2", 1.5},
        {"1 / 0", INFINITY},
        {"0 / 0", NaN},
        {"!0", 1},
        {"!5", 0},
        {"!(0/0)", 0},
        {"^0", -1},
        {"--3", 3},
        {"-!0", -1},
        {"3 > 2", 1},
        {"3 >= 3", 1},
        {"2 <= 1", 0},
        {"(0/0) != (0/0)", 1},
        {"(0/0) == (0/0)", 0},
        // numbers: no sign or exponent; "1." is 1 and ".5" is a half
        {"1. + 1", 2},
        {".5 * 4", 2},
        {"0.125", 0.125},
        {"007", 7},
        // blanks, comments, no-break spaces and line feeds acting as ","
        {"1 + # note\n 2", 3},
        {"1\xC2\xA0+\xC2\xA0"
         "2",
         3},
        {"1\n2", 2},
        {"5\n- 2", 3},
        {"x = 4\n x * 2\n", 8},
        {"   # only a comment", 0},
        {"", 0},
        {"a = b = 3, a + b", 6},
        {"x = 2, y = x ** 2, y", 4},
    };
    // On failure the text is evaluated a second time only to print the actual result.
    for (const auto &c : cases) EXPECT_TRUE(same(eval(c.text), c.expect)) << c.text << " = " << eval(c.text);
}

// Integer views saturate and shifts have defined counts, so none of these is undefined.
TEST(DrvExpr, IntegerConversionsAndShiftsAreDefined) {
    // Shift counts act as their low byte in these cases: 256 behaves as 0 and -1 shifts everything
    // out. Out-of-range values saturate, with NaN giving 0, 1/0 giving 2147483647 and -1/0 giving
    // -2147483647.
    struct Case {
        const char *text;
        double expect;
    } cases[] = {
        {"1 << 40", 0},
        {"-8 >> 40", -1},
        {"1 << 31", -2147483648.0},
        {"1 << 256", 1},
        {"1 << -1", 0},
        {"-2147483648 >> 1", -1073741824},
        {"8 >> 1.9", 4},
        {"(0/0) | 0", 0},
        {"(1/0) | 0", 2147483647},
        {"(-1/0) | 0", -2147483647},
        {"-3000000000 | 0", -2147483648.0},
        {"3000000000 | 0", 2147483647},
        {"-7.9 | 0", -7},
        {"^(0 - 10 ** 20)", 2147483647},
        {"(10 ** 300) << 1", -2},
        {"bit(10 ** 300, 3)", 1},
        {"lo32(0 - 10 ** 300)", 0},
        {"lo32(-1)", 65535},
        {"bit(0/0, 0)", 0},
        {"hi16(10 ** 300)", 255},
        {"log(10 ** 300)", INFINITY},
    };
    for (const auto &c : cases) EXPECT_TRUE(same(eval(c.text), c.expect)) << c.text << " = " << eval(c.text);
}

// log is compared against logf, so its result matches single-precision rounding. min keeps a
// leading NaN but skips a later one: "min(0/0, 1)" is NaN, "min(1, 0/0)" is 1.
TEST(DrvExpr, FunctionLibrary) {
    struct Case {
        const char *text;
        double expect;
    } cases[] = {
        {"abs(-2)", 2},
        {"acos(1)", 0},
        {"acosh(1)", 0},
        {"asin(0)", 0},
        {"asinh(0)", 0},
        {"atan(0)", 0},
        {"atan2(1, 1)", M_PI / 4},
        {"atanh(0)", 0},
        {"abs(cbrt(-27) + 3) < 0.000000000001", 1},
        {"ceil(1.2)", 2},
        {"cos(0)", 1},
        {"cosh(0)", 1},
        {"exp(0)", 1},
        {"floor(-1.5)", -2},
        {"log10(1000)", 3},
        {"sin(0)", 0},
        {"sinh(0)", 0},
        {"sqrt(16)", 4},
        {"tan(0)", 0},
        {"tanh(0)", 0},
        {"log(10)", double(logf(10.0f))},
        {"hypot(3, 4)", 5},
        {"pow(2, 10)", 1024},
        {"round(2.5)", 3},
        {"round(-2.5)", -3},
        {"round2(3.14159, 2)", 3.14},
        {"bool(0)", 0},
        {"bool(-3)", 1},
        {"bool(0/0)", 1},
        {"bit(2147483648, 31)", 1},
        {"bit(4294967296, 31)", 0},
        {"bit(5, 2)", 1},
        {"bit(5, 1)", 0},
        {"bit(5, 258)", 1},
        {"bit(-1, 31)", 1},
        {"bit(4294967296, 32)", 0},
        {"lo32(70000)", 4464},
        {"hi32(70000)", 1},
        {"lo16(4660)", 52},
        {"hi16(4660)", 18},
        {"iif(1, 2, 3)", 2},
        {"if(0, 2, 3)", 3},
        {"iif(0/0, 2, 3)", 2},
        {"float(0, 0, 128, 63)", 1},
        {"float(256, 0, 128, 63)", 1},
        {"double(0, 0, 0, 0, 0, 0, 240, 63)", 1},
        {"min(3, 1, 2)", 1},
        {"max(3, 1, 2)", 3},
        {"min()", 0},
        {"max()", 0},
        {"min(0/0, 1)", NaN},
        {"min(1, 0/0)", 1},
        {"max(1, 0/0, 2)", 2},
        {"status(0, 5, 0, 1)", 4},
        {"status(0, 0)", 0},
        {"status()", 0},
        {"status(0/0)", 1},
        {"zone() - zone()", 0},
        {"uptime() >= 0", 1},
        {"abs (-4)", 4},
    };
    for (const auto &c : cases) EXPECT_TRUE(same(eval(c.text), c.expect)) << c.text << " = " << eval(c.text);
    // Compared with the wall clock within two seconds, since the two readings are taken at
    // different moments.
    EXPECT_LE(std::abs(eval("timestamp()") - double(time(nullptr))), 2);
}

// "abs(-1, x = 5) + x" is 1: the extra argument is never evaluated, so x stays 0.
TEST(DrvExpr, FunctionArgumentsEvaluation) {
    // Fixed-count functions refuse fewer arguments and do not evaluate extra ones;
    // iif evaluates all three.
    EXPECT_EQ(eval("abs(-1, x = 5) + x"), 1);
    EXPECT_EQ(eval("iif(1, 2, x = 7), x"), 7);
    EXPECT_EQ(eval("max(x = 2, x + 1)"), 3);
    for (const char *text : {"pow(2)", "float(1, 2, 3)", "hour()", "iif(1, 2)"}) {
        Engine e;
        EXPECT_FALSE(e.compile(text)) << text;
    }
}

// TZ is forced to UTC and tzset called so the local-time functions read UTC fields of the fixed
// timestamp.
TEST(DrvExpr, LocalTimeFields) {
    time_param_correction_file = "/nonexistent/time_correction.dat";
    const char *tz = getenv("TZ");
    std::string saved = tz ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // 1700000000 is Tuesday 2023-11-14 22:13:20 UTC.
    struct Case {
        const char *text;
        double expect;
    } cases[] = {
        {"hour(1700000000)", 22},
        {"minute(1700000000)", 13},
        {"second(1700000000)", 20},
        {"year(1700000000)", 2023},
        {"month(1700000000)", 11},
        {"mday(1700000000)", 14},
        {"wday(1700000000)", 2},
        {"yday(1700000000)", 317},
        {"wday(1700000000 - 2 * 86400)", 7},
        {"zone()", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(eval(c.text), c.expect) << c.text;
    // Restores or removes TZ so later tests see the environment they started with.
    if (tz) setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Among these, "+1" fails because there is no unary plus, and "3 = 4" and "a + b = 3" fail because
// only a plain name may be assigned.
TEST(DrvExpr, SyntaxErrorsGiveNoTree) {
    for (const char *text :
         {"1 2",   "(1",        "1)",     "()",    "2(3)",  "a b",     "1 +", "+1",    "1 ! 2", "1 === 2", "unknown(1)",
          "3 = 4", "a + b = 3", "-a = 1", "1 ~ 2", "f(1,)", "max(,1)", "1 .", "1.2.3", "(1) 2", "a\n)",    ",1"}) {
        Engine e;
        EXPECT_FALSE(e.compile(text)) << text;
    }
}

// Names appear in reverse order of first use (n, a, b becomes b a n) and n keeps its value across
// evaluations, so the sums are 0 + 0 + 1 and then 0 + 0 + 2.
TEST(DrvExpr, VariableListOrderAndPersistence) {
    Engine e;
    ASSERT_TRUE(e.compile("n = n + 1, a + b + n"));
    std::string names;
    for (expr_var_t *v = e.vars.head; v; v = v->next) names += std::string(v->name) + " ";
    EXPECT_EQ(names, "b a n ");
    EXPECT_EQ(expr_eval(e.tree), 1);
    EXPECT_EQ(expr_eval(e.tree), 2);

    // Without a list only texts free of names compile.
    expr_tree_t *t = expr_compile("2 * 3", 5, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(expr_eval(t), 6);
    expr_free(t);
    EXPECT_EQ(expr_compile("x + 1", 5, nullptr), nullptr);
}

// "$(f, a = $1, a * 2), f(5) + a" is 15: the body's assignment to a stays visible after the call
// (10 + 5). rsub(10, 3) expands to sub(3, 10), giving -7.
TEST(DrvExpr, Macros) {
    struct Case {
        const char *text;
        double expect;
    } cases[] = {
        {"$(sq, $1 * $1), sq(3) + sq(4)", 25},
        {"$(f, a = $1, a * 2), f(5) + a", 15},
        {"$(f), f(1)", 0},
        // arguments are all taken before the parameters change
        {"$(sub, $1 - $2), $(rsub, sub($2, $1)), rsub(10, 3)", -7},
        // a redefinition sees the earlier body, so it cannot recurse
        {"$(f, 1), $(f, f($1) + 1), f(0)", 2},
        {"$(f, 2)", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(eval(c.text), c.expect) << c.text;
    // Rejected: self-reference, an undefined call, redefining the built-in abs, a number as a
    // macro name, and an empty or "$" name.
    for (const char *text : {"$(f, f($1)), f(1)", "g(1)", "$(abs, 1)", "$(1, 2)", "$()", "$($, 1)"}) {
        Engine e;
        EXPECT_FALSE(e.compile(text)) << text;
    }
}

// Hostile texts fail to compile instead of exhausting the stack or the CPU.
TEST(DrvExpr, NestingAndExpansionAreBounded) {
    // Builds n copies of s to make very deep or very long inputs.
    auto repeat = [](const std::string &s, int n) {
        std::string r;
        for (int i = 0; i < n; i++) r += s;
        return r;
    };
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {repeat("(", 900) + "1" + repeat(")", 900), true},
        {repeat("(", 100000) + "1" + repeat(")", 100000), false},
        {repeat("(", 100000), false},
        {repeat("-", 100000) + "1", false},
        {"1" + repeat("+1", 900), true},
        {"1" + repeat("+1", 100000), false},
        {"1" + repeat("\n1", 900), true},
        {repeat("abs(", 100000) + "1" + repeat(")", 100000), false},
    };
    // Only a prefix of the text is printed, since some inputs are 100000 characters long.
    for (const auto &c : cases) {
        Engine e;
        EXPECT_EQ(e.compile(c.text), c.ok) << c.text.substr(0, 40);
    }
    EXPECT_EQ(eval("1" + repeat("+1", 900)), 901);

    // Each level doubles the work: 2^30 evaluations must be refused at compile.
    auto doubling = [](int levels) {
        std::string text = "$(f0, $1 + $1)";
        for (int i = 1; i <= levels; i++)
            text += ", $(f" + std::to_string(i) + ", f" + std::to_string(i - 1) + "($1) + f" + std::to_string(i - 1) +
                    "($1))";
        return text + ", f" + std::to_string(levels) + "(1)";
    };
    Engine big;
    EXPECT_FALSE(big.compile(doubling(30)));
    Engine small;
    ASSERT_TRUE(small.compile(doubling(10)));
    EXPECT_EQ(expr_eval(small.tree), 2048);
}

// 67108863 is accepted and 67108864 refused, so that is the largest id; an unknown letter, a
// doubled letter or trailing text gives -1.
TEST(DrvExpr, VarIdsAndDollarTokens) {
    struct Case {
        const char *token;
        int32_t id;
    } cases[] = {
        {"$5", 5},    {"$T5", 5},        {"$V0", 0},           {"$E12", 12},  {"$67108863", 67108863},
        {"$", -1},    {"$T", -1},        {"$5a", -1},          {"$X5", -1},   {"5", -1},
        {"$TT5", -1}, {"$67108864", -1}, {"$99999999999", -1}, {nullptr, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(drv_get_expr_varid(c.token), c.id) << (c.token ? c.token : "(none)");

    expr_var_list_t list{};
    // "$2$3" splits into two tokens and "$1abc" yields $1; the duplicate $2 is listed once, and
    // the order is the reverse of first appearance ($T1, $2, $3, $1).
    drv_get_expr_vars("$T1+$2$3 * max($1abc, $2)", &list);
    std::string names;
    for (expr_var_t *v = list.head; v; v = v->next) names += std::string(v->name) + " ";
    EXPECT_EQ(names, "$1 $3 $2 $T1 ");
    expr_var_list_free(&list);

    // Spacing and call arguments do not matter; a null text has no time function.
    EXPECT_TRUE(drv_expr_has_time_func("1 + hour(x)"));
    EXPECT_TRUE(drv_expr_has_time_func("timestamp()"));
    EXPECT_FALSE(drv_expr_has_time_func("$1 * 2"));
    EXPECT_FALSE(drv_expr_has_time_func(nullptr));
}

// The varid check relies on the variable kinds comparing at or above DRV_EXPR_VAR. Time-dependent
// texts stay DRV_EXPR_EXPR so that no constant is computed once and reused.
TEST(DrvExpr, Classification) {
    struct Case {
        const char *text;
        int kind;
        int32_t id;
        double constant;
    } cases[] = {
        {nullptr, DRV_EXPR_NONE, 0, 0},
        {"#ERR", DRV_EXPR_INVALID, 0, 0},
        {"1 +", DRV_EXPR_INVALID, 0, 0},
        {"$T5", DRV_EXPR_TIME, 5, 0},
        {"$V7", DRV_EXPR_VALUE, 7, 0},
        {"$E3", DRV_EXPR_ERROR, 3, 0},
        {"$12", DRV_EXPR_VAR, 12, 0},
        {"3.5", DRV_EXPR_CONST, 0, 3.5},
        {"-2e3", DRV_EXPR_CONST, 0, -2000},
        {"2 * 3 + 1", DRV_EXPR_CONST, 0, 7},
        {"", DRV_EXPR_CONST, 0, 0},
        {"hour(timestamp())", DRV_EXPR_EXPR, 0, 0},
        {"hour (timestamp ())", DRV_EXPR_EXPR, 0, 0},  // not folded into a stale constant
        {"$5 + 0", DRV_EXPR_EXPR, 0, 0},
        {"a = 2, a", DRV_EXPR_EXPR, 0, 0},
    };
    for (const auto &c : cases) {
        Handle h(c.text, DRV_EXPR_MODE_ANY);
        EXPECT_EQ(drv_expr_kind(&h.e), c.kind) << (c.text ? c.text : "(none)");
        EXPECT_EQ(drv_expr_mode(&h.e), DRV_EXPR_MODE_ANY) << "the parse keeps the mode";
        if (c.kind >= DRV_EXPR_VAR) {
            EXPECT_EQ(drv_expr_varid(&h.e), c.id);
        }
        if (c.kind == DRV_EXPR_CONST) {
            EXPECT_EQ(h.e.constant, c.constant) << c.text;
        }
    }
    Handle one("$5 + 0");
    ASSERT_NE(one.e.ctx, nullptr);
    // Parsing into a handle that already holds a tree replaces it and returns the new id.
    EXPECT_EQ(drv_parse_expr("$9", &one.e), 9);
}

// A handle's tree keeps its own cells: locals keep their values between evaluations and a
// macro's parameters are the tree's, with nothing left pointing at the list it was compiled from.
TEST(DrvExpr, HandleKeepsItsOwnVariables) {
    // n goes 1, 2, 3 and tw doubles it, and $3 is -3, so the results are -1, 1 and 3.
    Handle h("n = n + 1, $(tw, $1 * 2), tw(n) + $3", DRV_EXPR_MODE_ANY);
    ASSERT_EQ(drv_expr_kind(&h.e), DRV_EXPR_EXPR);
    for (double want : {2 - 3, 4 - 3, 6 - 3}) {
        int err = -1;
        EXPECT_EQ(drv_get_expr_value(&h.e, value_error_fn, time_fn, value_fn, error_fn, &err), want);
        EXPECT_EQ(err, 0);
    }
}

// In these cases mode 0 and mode 3 pass a reference's error on, mode 1 reads an errored variable
// as 0 without error, and mode 2 uses its value and drops the error. Unparsable text reports
// DRV_ERROR_EXPRESSION, while a null text gives 0 without error.
TEST(DrvExpr, EvaluationThroughAccessors) {
    struct Case {
        const char *text;
        int mode;
        double expect;
        int error;
    } cases[] = {
        {"$1 * 2 + 1", 0, 21, 0},
        {"$2 + 1", 0, 0, 17},
        {"$2 + 1", 3, 0, 17},
        {"$2 + 1", 1, 1, 0},
        {"$2 + 1", 2, 21, 0},
        {"$T1 + $E2 + $V2", 0, 1234 + 17 + 20, 0},
        {"$2", 0, 20, 17},  // a direct reference passes the accessor's value on
        {"$2", 1, 0, 0},
        {"$2", 2, 20, 0},
        {"$E2", 0, 17, 0},
        {"#ERR", 0, 0, DRV_ERROR_EXPRESSION},
        {"1 +", 0, 0, DRV_ERROR_EXPRESSION},
        {nullptr, 0, 0, 0},
        {"2 ** 3", 0, 8, 0},
        {"$3 < 0 && abs($3) * 2", 0, 6, 0},
    };
    for (const auto &c : cases) {
        Handle h(c.text, c.mode);
        int err = -1;
        EXPECT_EQ(h.value(&err), c.expect) << (c.text ? c.text : "(none)") << " mode " << c.mode;
        EXPECT_EQ(err, c.error) << (c.text ? c.text : "(none)") << " mode " << c.mode;
    }

    // The first failing reference stops the binding walk.
    Handle h("$1 + $2 + $3");
    int err;
    accessor_calls = 0;
    EXPECT_EQ(h.value(&err), 0);
    EXPECT_EQ(err, 17);
    EXPECT_EQ(accessor_calls, 2);  // $3 first, then $2
    // Plain names keep what "=" gave them between evaluations; "$" cells are rebound.
    Handle counter("n = n + $1 / 10");
    EXPECT_EQ(counter.value(&err), 1);
    EXPECT_EQ(counter.value(&err), 2);
    // A freed handle keeps its kind but no longer evaluates.
    drv_free_expr(&counter.e);
    EXPECT_EQ(drv_expr_kind(&counter.e), DRV_EXPR_EXPR);
    EXPECT_EQ(counter.value(&err), 0);
    EXPECT_EQ(err, DRV_ERROR_EXPRESSION);
}

}  // namespace
