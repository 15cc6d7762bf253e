// Expression engine: variable cells, tokenizer and the precedence compiler.
#include "drv/drv_expr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What only calls and macros need, made at the first of them. Lists keep element
// addresses stable; the argument lists hold node addresses, moved into the tree's block
// when it is built.
struct expr_store_t {
    std::list<std::vector<expr_node_t *>> lists;
    std::list<std::vector<double *>> params;
    std::list<std::vector<double>> scratch;
    std::list<expr_macro_t> macros;
    std::list<expr_call_t> calls;
    std::list<expr_macro_call_t> macro_calls;
    std::unordered_map<std::string, const expr_macro_t *> macro_names;
    std::vector<expr_call_t *> areas;  // calls with a context area

    ~expr_store_t() {
        for (expr_call_t *call : areas) {
            if (call->func->cleanup) call->func->cleanup(call->ctx);
            free(call->ctx);
        }
    }
};

expr_var_t *expr_var_find(const expr_var_list_t *list, const char *name, size_t len) {
    if (!list) return nullptr;
    for (expr_var_t *v = list->head; v; v = v->next)
        if (strncmp(v->name, name, len) == 0 && v->name[len] == 0) return v;
    return nullptr;
}

expr_var_t *expr_var_get(expr_var_list_t *list, const char *name, size_t len) {
    if (!list) return nullptr;
    if (expr_var_t *v = expr_var_find(list, name, len)) return v;
    auto *v = static_cast<expr_var_t *>(malloc(sizeof(expr_var_t) + len + 1));
    char *copy = reinterpret_cast<char *>(v + 1);
    memcpy(copy, name, len);
    copy[len] = 0;
    *v = {0, list->head, copy};
    list->head = v;
    return v;
}

void expr_var_list_free(expr_var_list_t *list) {
    if (!list) return;
    for (expr_var_t *v = list->head, *next; v; v = next) {
        next = v->next;
        free(v);
    }
    list->head = nullptr;
}

namespace {

struct OpInfo {
    int cls;  // lower binds tighter
    bool right;
};

const OpInfo OPS[] = {
    {0, false},                                       // unused
    {1, true},  {1, true},   {1, true},               // - ! ^ (unary)
    {2, true},  {2, false},  {2, false}, {2, false},  // ** / * %
    {3, false}, {3, false},                           // + -
    {4, false}, {4, false},                           // << >>
    {5, false}, {5, false},  {5, false}, {5, false}, {5, false},
    {5, false}, {6, false},  {7, false}, {8, false},  // & | ^
    {9, false}, {10, false},                          // && ||
    {11, true}, {12, true},                           // = ,
};
const int LOWEST = 12;

// Binary operator texts, longer ones first so the longest match wins.
const struct {
    const char *text;
    int op;
} BINARY[] = {
    {"**", EXPR_POW}, {"<<", EXPR_SHL},   {">>", EXPR_SHR}, {"<=", EXPR_LE}, {">=", EXPR_GE},  {"==", EXPR_EQ},
    {"!=", EXPR_NE},  {"&&", EXPR_AND},   {"||", EXPR_OR},  {"/", EXPR_DIV}, {"*", EXPR_MUL},  {"%", EXPR_MOD},
    {"+", EXPR_ADD},  {"-", EXPR_SUB},    {"<", EXPR_LT},   {">", EXPR_GT},  {"&", EXPR_BAND}, {"|", EXPR_BOR},
    {"^", EXPR_BXOR}, {"=", EXPR_ASSIGN}, {",", EXPR_SEQ},
};

bool is_word_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c && strchr("@[]\\_`$", c));
}

bool is_word_char(unsigned char c) { return c && (is_word_start(c) || (c >= '0' && c <= '9') || c == '#'); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

enum TokKind { T_END, T_NUM, T_WORD, T_CALL, T_LP, T_RP, T_OP, T_BAD };

struct Tok {
    TokKind kind;
    int op;
    double num;
    const char *s;
    size_t len;  // text of a word; bytes to consume for an operator
};

const expr_func_t *find_func(std::string_view name) {
    static const expr_func_t *const first = expr_user_funcs, *const last = [] {
        const expr_func_t *f = expr_user_funcs;
        while (f->name) f++;
        return f;
    }();
    const expr_func_t *f = std::lower_bound(
        first, last, name, [](const expr_func_t &e, std::string_view n) { return std::string_view(e.name) < n; });
    return f != last && f->name == name ? f : nullptr;
}

// A node while the text is parsed, with the bookkeeping of the limits; the node comes first,
// so a node's address leads back to its record.
struct ParseNode {
    expr_node_t n;
    expr_node_t *kid[2];  // operands
    expr_var_t *var;      // of EXPR_VAR
    int depth;
    int32_t index;  // its place in the tree's block
    int64_t cost;
};

ParseNode &record(expr_node_t *n) { return *reinterpret_cast<ParseNode *>(n); }

struct Parser {
    const char *p, *end;
    expr_var_list_t *vars;
    std::deque<ParseNode> nodes;
    expr_store_t *st = nullptr;
    int level = 0;
    bool clock = false;
    bool calls = true;  // functions and macros may be called

    bool at(const char *q) const { return q < end; }

    expr_store_t &store() {
        if (!st) st = new expr_store_t;
        return *st;
    }

    // Skips blanks, tabs, CR, LF, the two bytes of a UTF-8 no-break space and comments;
    // tells whether a line feed was passed.
    bool skip(const char *&q) const {
        bool newline = false;
        while (at(q)) {
            unsigned char c = *q;
            if (c == '\n') newline = true;
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xC2 || c == 0xA0) q++;
            else if (c == '#')
                while (at(q) && *q != '\n') q++;
            else
                break;
        }
        return newline;
    }
    bool skip() { return skip(p); }

    bool number_start(const char *q) const { return is_digit(*q) || (*q == '.' && at(q + 1) && is_digit(q[1])); }

    // A line feed acts as "," only before something that can only start an operand,
    // so a line may still continue with "- x" or "^ mask".
    bool operand_start(const char *q) const {
        return number_start(q) || is_word_start(*q) || *q == '(' || (*q == '!' && !(at(q + 1) && q[1] == '='));
    }

    Tok operand() {
        skip();
        Tok t{};
        if (!at(p)) return t;
        unsigned char c = *p;
        if (number_start(p)) {
            double v = 0;
            int frac = -1;
            for (; at(p); p++) {
                if (is_digit(*p)) {
                    v = v * 10 + (*p - '0');
                    frac += frac >= 0;
                } else if (*p == '.' && frac < 0) {
                    frac = 0;
                } else {
                    break;
                }
            }
            while (frac-- > 0) v /= 10;
            t.kind = T_NUM;
            t.num = v;
        } else if (is_word_start(c)) {
            t.s = p;
            while (at(p) && is_word_char(*p)) p++;
            t.len = size_t(p - t.s);
            const char *q = p;
            while (at(q) && (*q == ' ' || *q == '\t')) q++;
            t.kind = at(q) && *q == '(' ? T_CALL : T_WORD;
            if (t.kind == T_CALL) p = q + 1;
        } else if (c == '(' || c == ')') {
            t.kind = c == '(' ? T_LP : T_RP;
            p++;
        } else if (c == '-' || c == '!' || c == '^') {
            t.kind = T_OP;
            t.op = c == '-' ? EXPR_NEG : c == '!' ? EXPR_NOT : EXPR_BNOT;
            p++;
        } else {
            t.kind = T_BAD;
        }
        return t;
    }

    // Looks at the operator position without consuming anything; len is what taking
    // the token would consume, blanks included (a line feed must stay visible to the
    // level that takes it as ",").
    Tok peek_operator() const {
        const char *q = p;
        bool newline = skip(q);
        Tok t{};
        t.len = size_t(q - p);
        if (!at(q)) return t;
        if (newline && operand_start(q)) {
            t.kind = T_OP;
            t.op = EXPR_SEQ;
            return t;
        }
        if (*q == ')') {
            t.kind = T_RP;
            t.len++;
            return t;
        }
        t.kind = T_BAD;
        for (const auto &b : BINARY) {
            size_t n = strlen(b.text);
            if (size_t(end - q) >= n && memcmp(q, b.text, n) == 0) {
                t.kind = T_OP;
                t.op = b.op;
                t.len += n;
                break;
            }
        }
        return t;
    }

    // A new node above kids (and above depth/cost already counted), or none past the limits.
    expr_node_t *node(int type, expr_node_t *const *kids = nullptr, size_t count = 0, int depth = 0, int64_t cost = 0) {
        for (size_t i = 0; i < count; i++) {
            depth = std::max(depth, record(kids[i]).depth);
            cost += record(kids[i]).cost;
        }
        if (depth >= EXPR_MAX_DEPTH || cost >= EXPR_MAX_COST) return nullptr;
        ParseNode &n = nodes.emplace_back();
        n.n.type = type;
        n.depth = depth + 1;
        n.index = int32_t(nodes.size() - 1);
        n.cost = cost + 1;
        return &n.n;
    }

    expr_node_t *binary(int max_cls) {
        if (++level > EXPR_MAX_DEPTH) return nullptr;
        expr_node_t *lhs = unary();
        while (lhs) {
            Tok t = peek_operator();
            if (t.kind == T_END || t.kind == T_RP) break;
            if (t.kind != T_OP) return nullptr;
            const OpInfo &info = OPS[t.op];
            if (info.cls > max_cls) break;
            p += t.len;
            if (t.op == EXPR_ASSIGN && lhs->type != EXPR_VAR) return nullptr;
            expr_node_t *kids[2] = {lhs, binary(info.right ? info.cls : info.cls - 1)};
            expr_node_t *n = kids[1] ? node(t.op, kids, 2) : nullptr;
            if (!n) return nullptr;
            record(n).kid[0] = lhs;
            record(n).kid[1] = kids[1];
            lhs = n;
        }
        level--;
        return lhs;
    }

    expr_node_t *unary() {
        Tok t = operand();
        switch (t.kind) {
        case T_OP: {
            if (++level > EXPR_MAX_DEPTH) return nullptr;
            expr_node_t *x = unary();
            level--;
            expr_node_t *n = x ? node(t.op, &x, 1) : nullptr;
            if (n) record(n).kid[0] = x;
            return n;
        }
        case T_NUM: {
            expr_node_t *n = node(EXPR_CONST);
            n->value = t.num;
            return n;
        }
        case T_WORD: {
            expr_var_t *v = expr_var_get(vars, t.s, t.len);  // none without a list
            expr_node_t *n = v ? node(EXPR_VAR) : nullptr;
            if (n) {
                record(n).var = v;
                n->cell = &v->value;
            }
            return n;
        }
        case T_LP: {
            expr_node_t *x = binary(LOWEST);
            Tok close = x ? peek_operator() : Tok{};
            if (close.kind != T_RP) return nullptr;
            p += close.len;
            return x;
        }
        case T_CALL: return calls ? call(std::string_view(t.s, t.len)) : nullptr;
        default: return nullptr;
        }
    }

    expr_node_t *call(std::string_view name) {
        std::vector<expr_node_t *> &args = store().lists.emplace_back();
        skip();
        if (at(p) && *p == ')') {
            p++;
        } else {
            for (;;) {
                expr_node_t *a = binary(LOWEST - 1);
                if (!a) return nullptr;
                args.push_back(a);
                Tok t = peek_operator();
                if (t.kind == T_RP || (t.kind == T_OP && t.op == EXPR_SEQ)) p += t.len;
                else
                    return nullptr;
                if (t.kind == T_RP) break;
            }
        }
        if (name == "$") return define(args);
        if (const expr_func_t *f = find_func(name)) return func_call(f, args);
        auto &names = store().macro_names;
        auto m = names.find(std::string(name));
        return m != names.end() ? macro_call(m->second, args) : nullptr;
    }

    expr_node_t *func_call(const expr_func_t *f, std::vector<expr_node_t *> &args) {
        // A fixed-count function refuses fewer arguments rather than guessing them.
        if (f->argc > 0 && int(args.size()) < f->argc) return nullptr;
        expr_node_t *n = node(EXPR_CALL, args.data(), args.size());
        if (!n) return nullptr;
        n->call = &store().calls.emplace_back(expr_call_t{f, nullptr, int(args.size()), args.data()});
        if (f->ctx_size) {
            n->call->ctx = calloc(1, f->ctx_size);
            st->areas.push_back(n->call);
        }
        clock |= f->clock != 0;
        return n;
    }

    // "$"(name, e1, e2, ...) defines name; the definition itself yields 0. The body is
    // bound when compiled, so a macro cannot reach itself, only an earlier definition.
    expr_node_t *define(std::vector<expr_node_t *> &args) {
        if (args.empty() || args[0]->type != EXPR_VAR) return nullptr;
        std::string name = record(args[0]).var->name;
        if (name == "$" || find_func(name)) return nullptr;
        expr_macro_t &m = store().macros.emplace_back();
        m = {int(args.size() - 1), args.data() + 1, 0, 0};
        for (size_t i = 1; i < args.size(); i++) {
            m.depth = std::max(m.depth, record(args[i]).depth);
            m.cost += record(args[i]).cost;
        }
        st->macro_names[name] = &m;
        expr_node_t *n = node(EXPR_CONST);
        n->value = 0;
        return n;
    }

    expr_node_t *macro_call(const expr_macro_t *m, std::vector<expr_node_t *> &args) {
        expr_node_t *n = node(EXPR_MACRO, args.data(), args.size(), m->depth, m->cost);
        if (!n) return nullptr;
        std::vector<double *> &params = store().params.emplace_back();
        for (size_t i = 0; i < args.size(); i++) {
            std::string pname = "$" + std::to_string(i + 1);
            expr_var_t *v = expr_var_find(vars, pname.data(), pname.size());
            params.push_back(v ? &v->value : nullptr);
        }
        n->macro = &st->macro_calls.emplace_back(expr_macro_call_t{m, int(args.size()), args.data(), params.data(),
                                                                   st->scratch.emplace_back(args.size()).data()});
        return n;
    }
};

}  // namespace

namespace {

// Where the cells of an owned tree go: every variable of the list, in list order.
struct Cells {
    std::unordered_map<const double *, uint32_t> at;  // list cell -> owned cell
    uint32_t count = 0;

    explicit Cells(const expr_var_list_t *vars, bool owned) {
        if (!owned || !vars) return;
        for (const expr_var_t *v = vars->head; v; v = v->next) at.emplace(&v->value, count++);
    }
};

// The parsed nodes moved into one block behind the tree's header, every node address
// (operands, argument lists, macro bodies) moved with them, and for an owned tree every
// variable address moved to the tree's own cells.
expr_tree_t *build(Parser &ps, expr_node_t *root, bool owned, size_t extra) {
    const size_t count = ps.nodes.size();
    const Cells cells(ps.vars, owned);
    extra = (extra + 7) & ~size_t(7);
    const size_t store = ps.st ? sizeof(expr_store_t *) : 0;
    const size_t size = sizeof(expr_tree_t) + extra + cells.count * sizeof(double) + store;
    // The header names the nodes by a 32-bit offset and counts the cells in 30 bits.
    if (cells.count >= (1u << 30) || size + count * sizeof(expr_node_t) > UINT32_MAX) return nullptr;
    auto *tree = static_cast<expr_tree_t *>(malloc(size + count * sizeof(expr_node_t)));
    *tree = {uint32_t(size), cells.count, ps.clock, ps.st != nullptr};
    auto *block = reinterpret_cast<expr_node_t *>(reinterpret_cast<char *>(tree) + size);
    if (ps.st) memcpy(reinterpret_cast<char *>(block) - store, &ps.st, store);
    double *own = expr_tree_cells(tree);
    // The root goes first, where evaluation starts; the others keep their order.
    const int32_t top = record(root).index;
    auto at = [top](int32_t index) { return index == top ? 0 : index < top ? index + 1 : index; };
    for (const ParseNode &pn : ps.nodes) {
        expr_node_t &n = block[at(pn.index)];
        n = pn.n;
        for (int k = 0; k < 2; k++)
            if (pn.kid[k])
                (k ? n.op1 : n.op0) = (at(record(pn.kid[k]).index) - at(pn.index)) * int32_t(sizeof(expr_node_t));
    }
    auto moved = [&](double *cell) {
        if (!cell || !cells.count) return cell;
        uint32_t to = cells.at.at(cell);
        own[to] = *cell;
        return own + to;
    };
    for (expr_node_t *n = block; n < block + count; n++)
        if (n->type == EXPR_VAR) n->cell = moved(n->cell);
    if (ps.st) {
        for (std::vector<expr_node_t *> &list : ps.st->lists)
            for (expr_node_t *&n : list) n = block + at(record(n).index);
        for (std::vector<double *> &params : ps.st->params)
            for (double *&p : params) p = moved(p);
    }
    return tree;
}

expr_tree_t *compile(const char *text, size_t len, expr_var_list_t *vars, bool calls, bool owned = false,
                     size_t extra = 0) {
    Parser ps{text ? text : "", (text ? text : "") + (text ? len : 0), vars, {}};
    ps.calls = calls;
    expr_node_t *root;
    ps.skip();
    if (!ps.at(ps.p)) {
        root = ps.node(EXPR_CONST);
        root->value = 0;
    } else {
        root = ps.binary(LOWEST);
        if (root && ps.peek_operator().kind != T_END) root = nullptr;
    }
    // Operands are addressed by 32-bit byte distances.
    if (ps.nodes.size() > size_t(INT32_MAX) / sizeof(expr_node_t)) root = nullptr;
    if (!root) {
        delete ps.st;
        return nullptr;
    }
    expr_tree_t *tree = build(ps, root, owned, extra);
    if (!tree) delete ps.st;
    return tree;
}

}  // namespace

expr_tree_t *expr_compile(const char *text, size_t len, expr_var_list_t *vars) {
    return compile(text, len, vars, true);
}

expr_tree_t *expr_compile_owned(const char *text, size_t len, expr_var_list_t *vars, size_t extra) {
    return compile(text, len, vars, true, true, extra);
}

expr_tree_t *expr_compile_plain(const char *text, size_t len, expr_var_list_t *vars) {
    return compile(text, len, vars, false);
}

void expr_free(expr_tree_t *tree) {
    if (!tree) return;
    if (tree->stored) {
        expr_store_t *st;
        memcpy(&st, reinterpret_cast<char *>(tree) + tree->root - sizeof st, sizeof st);
        delete st;
    }
    free(tree);
}
