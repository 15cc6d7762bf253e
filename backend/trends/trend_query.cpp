// History queries: "read" (sampled), "log" (every row), "slice" (the row in force) and "write".
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/jstr.h"
#include "base/mtx.h"
#include "base/times.h"
#include "drv/drv.h"
#include "rpc/service.h"
#include "trends.h"

int64_t trend_param_max_rows = 3000;
int64_t trend_param_max_answer_rows = 100000;
int64_t trend_param_max_answer_vars = 1000;
const char *trend_query_refusal = nullptr;
int trend_query_code = NS_RPC_ERROR_PARAMS;

namespace {

constexpr uint8_t NO_ROW = 255;  // counter of the row sent last: none sent yet
// A "write" may be dated this far ahead of our clock; a row further ahead would hold back every
// change of the variable until its time (the write pass keeps files in time order).
constexpr int64_t WRITE_AHEAD_MS = 1000;
constexpr uint64_t LAST_STORABLE_MS = (uint64_t(UINT32_MAX) + 1) * 1000 - 1;
// Whole numbers of params go up to it (every one of them is exact in a double): far past any
// stored time, and a "-5" or "1e+30" never wraps into a time.
constexpr int64_t WHOLE_MAX = (int64_t(1) << 53) - 1;

jstr_t out;
std::vector<uint64_t> totals;
// Rows the answer being built may still take; once spent the query stops and is refused.
uint64_t rows_left;
bool over;
char refusal[160];

// Starts an answer; false (and the refusal) when the request names more variables than allowed.
bool begin_answer(int vars) {
    jstr_reset(&out);
    trend_query_refusal = nullptr;
    trend_query_code = NS_RPC_ERROR_PARAMS;
    over = false;
    rows_left = uint64_t(std::max<int64_t>(trend_param_max_answer_rows, 0));
    if (vars <= std::max<int64_t>(trend_param_max_answer_vars, 0)) return true;
    snprintf(refusal, sizeof refusal, "%d variables: more than max_answer_vars (%jd) in one request", vars,
             intmax_t(trend_param_max_answer_vars));
    trend_query_refusal = refusal;
    return false;
}

__attribute__((format(printf, 1, 0))) void vrefuse(const char *fmt, va_list ap) {
    vsnprintf(refusal, sizeof refusal, fmt, ap);
    trend_query_refusal = refusal;
    trend_query_code = NS_RPC_ERROR_PARAMS;
}

// A malformed param: its message becomes the refusal (2456); false.
__attribute__((format(printf, 1, 2))) bool refuse(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vrefuse(fmt, ap);
    va_end(ap);
    return false;
}

// The same for "write", which returns its code: 2456.
__attribute__((format(printf, 1, 2))) int refuse_write(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vrefuse(fmt, ap);
    va_end(ap);
    return NS_RPC_ERROR_PARAMS;
}

// The one reader of whole-number params, by the rule of "set"'s values (a number, or a text
// that is wholly one): absent, *out keeps its default; present, it must be whole within lo..hi.
bool whole_param(const json_tok_t *t, int64_t lo, int64_t hi, int64_t *out) {
    return !t || drv_whole_of(t, lo, hi, out);
}

// A time param (ms since the epoch).
bool time_param(const json_tok_t *t, uint64_t *out) {
    int64_t v = int64_t(*out);
    if (!whole_param(t, 0, WHOLE_MAX, &v)) return false;
    *out = uint64_t(v);
    return true;
}

// The refusal of a time param (of spec i of "read"; -1 for the other methods).
bool bad_time(int i, const char *what) {
    if (i < 0) return refuse("%s: a whole number of ms from 0 to %jd", what, intmax_t(WHOLE_MAX));
    return refuse("spec %d, %s: a whole number of ms from 0 to %jd", i, what, intmax_t(WHOLE_MAX));
}

// The answer, or none with the refusal when it ran over its rows or a file failed.
const char *end_answer(void) {
    if (trend_query_code == TREND_ERROR_NOT_READ) return nullptr;
    if (!over) return out.buf;
    snprintf(refusal, sizeof refusal, "more than max_answer_rows (%jd) rows in one answer: ask for less",
             intmax_t(trend_param_max_answer_rows));
    trend_query_refusal = refusal;
    return nullptr;
}

// Takes one row from the answer's budget.
bool take_row(void) {
    if (rows_left == 0) over = true;
    if (over) return false;
    rows_left--;
    return true;
}

// "read" of a file that is there but cannot be opened or read: the answer fails with 3025.
void not_read(const char *name, const char *why) {
    snprintf(refusal, sizeof refusal, "%s: its file cannot be read: %s", name, why);
    trend_query_refusal = refusal;
    trend_query_code = TREND_ERROR_NOT_READ;
}

// A variable whose file failed a read gives no rows (its array is emptied again) and fails the
// answer.
bool read_failed(trend_file_t *f, const char *name, uint64_t mark, uint32_t number) {
    if (!f->error) return false;
    service_log_app(number, "- %s, error reading: %s", name, strerror(f->error));
    out.len = mark;
    out.buf[mark] = 0;
    not_read(name, strerror(f->error));
    return true;
}

// The row sent last for the current variable; steps count from its time.
struct sent_t {
    uint64_t time;
    double value;
    uint16_t error;
    uint8_t counter;
    uint64_t index;
    int rows;  // rows sent for this variable, markers not counted
};

const json_tok_t *cell(const json_tok_t *arr, int i) {
    if (!json_is_array(arr) || i >= arr->size) return nullptr;
    const json_tok_t *t = arr + 1;
    while (i-- > 0) t += json_span(t);
    return t;
}

// The variable name of a cell: none for null, containers and texts that cannot be file names
// (an escaped NUL would cut the name short and name another file).
const char *name_of(const json_tok_t *t) {
    if (!t || json_is_null(t) || t->type == JSON_OBJECT || t->type == JSON_ARRAY) return nullptr;
    const char *name = json_toktostr(t);
    if (!trend_name_ok(name) || strlen(name) != size_t(t->end - t->start)) return nullptr;
    return name;
}

void send(ns_rpc_request_t *req, const char *answer) {
    if (answer) ns_rpc_response_raw_result(req, answer, strlen(answer));
    else if (trend_query_refusal)
        ns_rpc_response_error(req, trend_query_code, trend_query_refusal, nullptr, 0);
    else
        ns_rpc_response_err_params(req);
}

void put_row(sent_t *s, const trend_change_t &c, uint64_t index, bool absolute) {
    if (!take_row()) return;
    jstr_opn_arr(&out);
    jstr_int(&out, absolute ? int64_t(c.time) : int64_t(c.time - s->time));
    jstr_dbl(&out, c.value);
    if (c.error) jstr_int(&out, c.error);
    jstr_cls_arr(&out);
    s->time = c.time, s->value = c.value, s->error = c.error, s->counter = c.counter, s->index = index;
    s->rows++;
}

void put_rows(trend_file_t *f, sent_t *s, uint64_t from, uint64_t to) {
    trend_change_t c;
    for (uint64_t i = from; i <= to && !over; i++) {
        trend_row(f, i, &c);
        put_row(s, c, i, false);
    }
}

// A sample: repeats of the row sent last are skipped; a marker shows error rows passed over.
void put_sample(trend_file_t *f, sent_t *s, uint64_t i) {
    if (s->counter != NO_ROW && s->index == i) return;
    trend_change_t c;
    trend_row(f, i, &c);
    if (s->counter != NO_ROW && s->error == 0 && s->counter != c.counter && c.time >= s->time + 2 && take_row()) {
        jstr_opn_arr(&out);
        jstr_int(&out, 1);
        jstr_dbl(&out, s->value);
        jstr_int(&out, TREND_ERROR_ON_INTERVAL);
        jstr_cls_arr(&out);
    }
    put_row(s, c, i, false);
}

void sample(trend_file_t *f, sent_t *s, uint64_t first, uint64_t last, int64_t limit, bool by_time) {
    if (!by_time) {
        for (int64_t k = 0; k < limit && !over; k++)
            put_sample(f, s, first + (last - first) * uint64_t(k) / uint64_t(limit));
        return;
    }
    uint64_t t0 = trend_time(f, first);
    int64_t step = int64_t(trend_time(f, last) - t0) / limit;
    uint64_t lo = first;
    for (int64_t k = 0; k < limit && !over; k++) {
        uint64_t r = trend_search(f, std::min(lo, last), last, t0 + uint64_t(step * k));
        put_sample(f, s, r);
        lo = r == 0 ? first : r + 1;
    }
}

// A spec of "read", [name, time1, time2, max_rows, by_time]: name none gives no rows.
struct spec_t {
    const char *name;
    uint64_t time1, time2;
    int64_t limit;
    bool by_time;
};
std::vector<spec_t> specs;

// Reads spec i; false (and the refusal) for a cell of the wrong kind. A spec that is not an
// array, or is empty, asks for nothing; a limit of 0 or below asks for the totals only.
bool spec_of(const json_tok_t *spec, int i, spec_t *s) {
    *s = {.name = nullptr, .time1 = 0, .time2 = 0, .limit = trend_param_max_rows, .by_time = false};
    if (!json_is_array(spec) || spec->size == 0) return true;
    if (spec->size > 5) return refuse("spec %d: [name, time1, time2, max_rows, by_time] at most", i);
    s->name = name_of(cell(spec, 0));
    if (!time_param(cell(spec, 1), &s->time1)) return bad_time(i, "time1");
    if (!time_param(cell(spec, 2), &s->time2)) return bad_time(i, "time2");
    int64_t limit = trend_param_max_rows;
    double flag = 0;
    if (!whole_param(cell(spec, 3), -WHOLE_MAX, WHOLE_MAX, &limit))
        return refuse("spec %d: max_rows: a whole number", i);
    s->limit = std::min(limit, trend_param_max_rows);
    const json_tok_t *by_time = cell(spec, 4);
    // A switch as the shared conversion reads one: any number but 0 is on.
    if (by_time && !json_is_bool(by_time) && !drv_value_of(by_time, &flag))
        return refuse("spec %d: by_time: true, false or a number", i);
    s->by_time = by_time && (json_is_true(by_time) || flag != 0);
    return true;
}

// One spec of "read": its rows into the answer, its total returned.
uint64_t read_spec(const spec_t &spec, uint64_t base, uint32_t number) {
    jstr_opn_arr(&out);
    const char *name = spec.name;
    // A reversed range holds no instant: no rows (the searches would land on the file's first).
    if (!name || (spec.time2 && spec.time1 > spec.time2)) {
        jstr_cls_arr(&out);
        return 0;
    }
    uint64_t time1 = spec.time1, time2 = spec.time2;
    int64_t limit = spec.limit;
    bool by_time = spec.by_time;
    trend_flush(name);
    mtx_lock(name);
    trend_file_t f;
    uint64_t total = 0;
    if (int e = trend_open_read(&f, name)) {
        service_log_app(number, "- %s, error opening: %s", name, trend_strerror(e));
        // A variable without a file has no history yet; one whose file is there but cannot be
        // opened fails the answer, which would say the same.
        if (e != ENOENT) not_read(name, trend_strerror(e));
        jstr_cls_arr(&out);
        mtx_unlock(name);
        return 0;
    }
    sent_t s{.time = base, .value = 0, .error = 0, .counter = NO_ROW, .index = 0, .rows = 0};
    uint64_t mark = out.len;
    if (f.count > 0) {
        uint64_t last = f.count - 1;
        uint64_t first = time1 ? trend_search(&f, 0, last, time1) : 0;
        if (time2) last = trend_search(&f, first, last, time2);
        uint64_t n = last - first + 1;
        if (!time1 && !time2) {
            total = f.count;
            if (limit > 0) put_rows(&f, &s, f.count > uint64_t(limit) ? f.count - uint64_t(limit) : 0, f.count - 1);
        } else {
            total = n;
            if (limit > 0 && n < uint64_t(limit)) put_rows(&f, &s, first, last);
            else if (limit > 0)
                sample(&f, &s, first, last, limit, by_time);
        }
    }
    if (read_failed(&f, name, mark, number)) total = 0;
    else
        service_log_app(number, "- %s, %d rows of %ju", name, s.rows, uintmax_t(f.count));
    trend_close(&f);
    mtx_unlock(name);
    jstr_cls_arr(&out);
    return total;
}

// The names of a "vars" array, each locked once in array order; none for an unusable cell and
// for a name listed before, which is answered once.
struct name_set_t {
    std::vector<const char *> names;
    std::vector<const char *> locked;

    explicit name_set_t(const json_tok_t *vars) {
        std::unordered_set<std::string_view> seen;
        const json_tok_t *t = json_is_array(vars) && vars->size ? vars + 1 : nullptr;
        for (int i = 0; t && i < vars->size; i++, t += json_span(t)) {
            const char *name = name_of(t);
            if (name && !seen.insert(name).second) name = nullptr;
            names.push_back(name);
            if (name) {
                trend_flush(name);
                mtx_lock(name);
                locked.push_back(name);
            }
        }
    }
    ~name_set_t() {
        for (const char *name : locked) mtx_unlock(name);
    }
};

// Opens a file of a query. A missing one gives no rows; one that is there but cannot be opened
// is logged and fails the answer, as it does in "read".
bool open_logged(trend_file_t *f, const char *name) {
    int e = trend_open_read(f, name);
    if (e && e != ENOENT) {
        service_log_app(0, "- %s, error opening: %s", name, trend_strerror(e));
        not_read(name, trend_strerror(e));
    }
    return e == 0;
}

int vars_count(const json_tok_t *vars) { return json_is_array(vars) ? vars->size : 0; }

// A reversed range is answered as asked: its rows counted, none sent.
bool log_params(const json_tok_t *p, uint64_t *time1, uint64_t *time2) {
    if (!json_is_object(p)) return refuse("params: an object");
    if (!time_param(json_param_tok(p, "time1"), time1)) return bad_time(-1, "time1");
    return time_param(json_param_tok(p, "time2"), time2) || bad_time(-1, "time2");
}

// No default instant: without one every name would be answered as having no row.
bool slice_params(const json_tok_t *p, const json_tok_t *time, uint64_t *t) {
    if (!json_is_object(p)) return refuse("params: an object");
    return (time && time_param(time, t)) || bad_time(-1, "time");
}

struct log_var_t {
    trend_file_t f;
    bool open;
    uint64_t first, last, end;
};

}  // namespace

const char *trend_read(const json_tok_t *p, uint32_t number) {
    trend_query_refusal = nullptr;
    trend_query_code = NS_RPC_ERROR_PARAMS;
    if (!json_is_array(p)) return nullptr;
    service_log_app(number, "read: %d trends from %s", p->size, trend_param_dir);
    if (!begin_answer(p->size)) return nullptr;
    uint64_t time1 = UINT64_MAX, time2 = 0;
    specs.resize(size_t(p->size));
    const json_tok_t *spec = p->size ? p + 1 : nullptr;
    for (int i = 0; i < p->size; i++, spec += json_span(spec)) {
        if (!spec_of(spec, i, &specs[size_t(i)])) return nullptr;
        time1 = std::min(time1, specs[size_t(i)].time1);
        time2 = std::max(time2, specs[size_t(i)].time2);
    }
    totals.clear();
    jstr_opn_obj(&out);
    jstr_akey_uint(&out, "time1", 0, time1);
    jstr_akey_uint(&out, "time2", 0, time2);
    jstr_akey(&out, "data", 0);
    jstr_opn_arr(&out);
    for (size_t i = 0; i < specs.size() && !over && trend_query_code != TREND_ERROR_NOT_READ; i++)
        totals.push_back(read_spec(specs[i], time1, number));
    jstr_cls_arr(&out);
    jstr_akey(&out, "total", 0);
    jstr_opn_arr(&out);
    for (uint64_t t : totals) jstr_uint(&out, t);
    jstr_cls_arr(&out);
    jstr_cls_obj(&out);
    return end_answer();
}

const char *trend_log(const json_tok_t *p) {
    const json_tok_t *vars_tok = json_param_tok(p, "vars");
    if (!begin_answer(vars_count(vars_tok))) return nullptr;
    uint64_t time1 = 0, time2 = 0;
    if (!log_params(p, &time1, &time2)) return nullptr;
    uint64_t answer_time2 = time2, total = 0;
    int64_t max_rows = std::max<int64_t>(trend_param_max_rows, 0);
    name_set_t set(vars_tok);
    // The files are read in turns, one open at a time: a request naming max_answer_vars names
    // must not run out of descriptors and answer some of them empty. The names stay locked, so
    // a file is the same at both opens.
    std::vector<log_var_t> vars(set.names.size());
    for (size_t i = 0; i < vars.size(); i++) {
        log_var_t &v = vars[i];
        bool opened = set.names[i] && open_logged(&v.f, set.names[i]);
        v.open = opened && v.f.count > 0;  // rows to send in the second turn
        if (v.open) {
            v.last = v.f.count - 1;
            v.first = time1 ? trend_search(&v.f, 0, v.last, time1) : 0;
            if (time2) v.last = trend_search(&v.f, v.first, v.last, time2);
            uint64_t n = v.last - v.first + 1;
            total += n;
            v.end = time2;
            if (n > uint64_t(max_rows)) {
                v.open = max_rows > 0;
                if (v.open) {
                    v.last = v.first + uint64_t(max_rows) - 1;
                    v.end = trend_time(&v.f, v.last);
                    answer_time2 = std::min(answer_time2, v.end);
                }
            }
        }
        if (opened) trend_close(&v.f);
    }
    jstr_opn_obj(&out);
    jstr_akey_uint(&out, "time1", 0, time1);
    jstr_akey_uint(&out, "time2", 0, answer_time2);
    jstr_akey_uint(&out, "total", 0, total);
    jstr_akey(&out, "data", 0);
    jstr_opn_arr(&out);
    for (size_t i = 0; i < vars.size(); i++) {
        log_var_t &v = vars[i];
        jstr_opn_arr(&out);
        uint64_t mark = out.len;
        if (v.open && time1 < time2 && !over && open_logged(&v.f, set.names[i])) {
            if (answer_time2 < v.end) v.last = trend_search(&v.f, v.first, v.last, answer_time2);
            sent_t s{.time = time1, .value = 0, .error = 0, .counter = NO_ROW, .index = 0, .rows = 0};
            put_rows(&v.f, &s, v.first, v.last);
            read_failed(&v.f, set.names[i], mark, 0);
            trend_close(&v.f);
        }
        jstr_cls_arr(&out);
    }
    jstr_cls_arr(&out);
    jstr_cls_obj(&out);
    return end_answer();
}

const char *trend_slice(const json_tok_t *p) {
    const json_tok_t *vars_tok = json_param_tok(p, "vars"), *time_tok = json_param_tok(p, "time");
    if (!begin_answer(vars_count(vars_tok))) return nullptr;
    uint64_t t = 0;
    if (!slice_params(p, time_tok, &t)) return nullptr;
    name_set_t set(vars_tok);
    jstr_opn_arr(&out);
    for (const char *name : set.names) {
        trend_file_t f;
        bool open = name && open_logged(&f, name);
        trend_change_t c{};
        bool found = false;
        if (open && f.count > 0) {
            trend_row(&f, trend_search(&f, 0, f.count - 1, t), &c);
            found = c.time <= t && !f.error;
        }
        sent_t s{};
        if (found) put_row(&s, c, 0, true);
        else {
            jstr_opn_arr(&out);
            jstr_cls_arr(&out);
        }
        if (open) {
            read_failed(&f, name, out.len, 0);
            trend_close(&f);
        }
    }
    jstr_cls_arr(&out);
    return end_answer();
}

int trend_write(const json_tok_t *p) {
    trend_query_refusal = nullptr;
    if (!json_is_array(p) || p->size < 4) return refuse_write("params: [name or row, time, value, error]");
    const json_tok_t *who = cell(p, 0);
    int64_t row = -1;
    // A row index is whole (1.5 must not land on row 1); one outside the table names no variable.
    if (who->type == JSON_STRING) row = trend_row_of(json_toktostr(who));
    else if (!drv_whole_of(who, -WHOLE_MAX, WHOLE_MAX, &row))
        return refuse_write("row: a variable name or a whole row number");
    const trend_var_t *v = row >= 0 && row < INT32_MAX ? trend_var(int32_t(row)) : nullptr;
    if (!v) return TREND_ERROR_VAR_NOT_FOUND;
    // Values as "set" takes them: "abc", null, [5] or "12abc" are refused, not stored as 0 or 12;
    // an error code is what the file's 16 bits hold, not 70000 stored as 4464. A row from the
    // future, or one whose seconds do not fit the file's 32 bits, is refused.
    int64_t time = 0, error = 0;
    double value;
    if (!whole_param(cell(p, 1), 0, int64_t(LAST_STORABLE_MS), &time))
        return refuse_write("time: a whole number of ms from 0 to %ju", uintmax_t(LAST_STORABLE_MS));
    if (time > time_ms() + WRITE_AHEAD_MS)
        return refuse_write("time: %jd is more than %jd ms ahead of this clock", intmax_t(time),
                            intmax_t(WRITE_AHEAD_MS));
    if (!drv_value_of(cell(p, 2), &value)) return refuse_write("value: a number");
    if (!whole_param(cell(p, 3), 0, UINT16_MAX, &error)) return refuse_write("error: a whole number from 0 to 65535");
    // A change that cannot reach the file, or one the write pass would drop (before the file's
    // last good row: error rows after it are rolled back, a good row is not), is refused now
    // rather than answered true and lost (the pass still checks what it is given).
    uint64_t good = 0;
    if (int e = trend_writable(trend_var(int32_t(row)), &good)) {
        snprintf(refusal, sizeof refusal, "%s cannot be written now: %s", v->name, trend_strerror(e));
        trend_query_refusal = refusal;
        return TREND_ERROR_NOT_STORED;
    }
    if (uint64_t(time) < good) {
        snprintf(refusal, sizeof refusal, "time %jd is before the last good row of %s (%ju): it would not be written",
                 intmax_t(time), v->name, uintmax_t(good));
        trend_query_refusal = refusal;
        return TREND_ERROR_ROLLBACK;
    }
    trend_push_var_change(int32_t(row), uint64_t(time), value, int32_t(error));
    return 0;
}

void trend_api_read(ns_rpc_request_t *req) { send(req, trend_read(req->params, req->rpc ? req->rpc->number : 0)); }
void trend_api_log(ns_rpc_request_t *req) { send(req, trend_log(req->params)); }
void trend_api_slice(ns_rpc_request_t *req) { send(req, trend_slice(req->params)); }
void trend_api_write(ns_rpc_request_t *req) {
    int code = trend_write(req->params);
    if (code && trend_query_refusal) ns_rpc_response_error(req, code, trend_query_refusal, nullptr, 0);
    else
        ns_rpc_response(req, code);
}

void trend_query_init(void) { jstr_init(&out, 1024); }

uint64_t trend_query_shrink(void) { return jstr_shrink(&out, 1024); }

void trend_query_free(void) {
    jstr_free(&out);
    totals = {};
    specs = {};
}
