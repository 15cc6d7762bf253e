// Variable table: loading the variable file, unloading, the column getters, the name
// index and the file watch.
#include "drv/drv.h"
#include "drv/drv_internal.h"

#include "base/arena.h"
#include "base/file.h"
#include "base/jstr.h"
#include "base/mem.h"
#include "drv/drv_values.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

const char *drv_param_vars_file = nullptr;
uint32_t drv_param_var_data_size = 0;
uint32_t drv_param_node_data_size = 0;
int drv_param_history = 0;

void *drv_vars_data = nullptr;
void *drv_nodes_data = nullptr;
uint32_t drv_nodes_count = 0;
char *drv_signature = nullptr;
uint32_t drv_sn = 0;
int drv_vars_loaded = 0;
jkr_t jkr_vars, jkr_nodes;
const json_tok_t *drv_keys_vars = nullptr;
const json_tok_t *drv_rows_vars = nullptr;
drv_param_t *drv_var_params = nullptr;
uint32_t drv_var_params_count = 0;

void (*drv_on_upload_node)(int, const json_tok_t *) = nullptr;
void (*drv_on_upload_var)(int, const json_tok_t *) = nullptr;
void (*drv_on_after_upload)(void) = nullptr;
void (*drv_on_before_unload)(void) = nullptr;
void (*drv_on_unload_var)(int) = nullptr;
void (*drv_on_unload_node)(int) = nullptr;
void (*drv_on_start)(void) = nullptr;
void (*drv_on_unload)(const char *) = nullptr;
void (*drv_on_upload)(const char *) = nullptr;
void (*drv_on_check_subscribes)(void) = nullptr;
void (*drv_on_log_drv)(const char *format, ...) = nullptr;

namespace {

constexpr uint32_t PROGRESS_STEP = 100000;
constexpr int64_t CHECK_PERIOD_MS = 1000;

// Name -> variable index. Between an unload and the next load it still maps the old
// table's names, which is what the old-value transfer looks up.
drv_names_t names;

// The names and the column texts handed to the load hooks: copies owned by the table, so
// the file's text and parse go as soon as the table is built. Column texts are shared
// between rows that have the same text; `interned` finds them while a load runs.
arena_t texts, old_texts;
std::unordered_set<std::string_view> interned;

drv_var_t *old_vars = nullptr;
void *old_vars_data = nullptr;
uint32_t old_vars_count = 0;

// Where the rows of the loaded file lie (drv_row_marks), read back by "varinfo" through the
// file kept open: the inode of the loaded text stays readable when the file is replaced, and a
// rewrite in place is seen by its size and time.
uint32_t *row_marks = nullptr;
uint32_t file_lead = 0;  // blanks before the table, which the marks do not count
int file_fd = -1;
struct stat file_seen;

// The file's parse while a load runs: the rows are parsed one at a time.
drv_split_t split;

bool first_load = true;
bool collect_params = false;
uint32_t var_params_capacity = 0;
int64_t next_check = INT64_MIN;

void free_table(drv_var_t *vars, uint32_t count, void *data, arena_t *names_and_texts) {
    for (uint32_t i = 0; i < count; i++) free(vars[i].payload);
    free(vars);
    free(data);
    arena_free(names_and_texts);
}

void free_old_table(void) {
    free_table(old_vars, old_vars_count, old_vars_data, &old_texts);
    old_vars = nullptr;
    old_vars_data = nullptr;
    old_vars_count = 0;
}

void free_params(void) {
    for (uint32_t i = 0; i < drv_var_params_count; i++) {
        free(drv_var_params[i].name);
        free(drv_var_params[i].def);
    }
    free(drv_var_params);
    drv_var_params = nullptr;
    drv_var_params_count = var_params_capacity = 0;
}

void add_param(const char *name, const char *def) {
    if (drv_var_params_count == var_params_capacity) {
        var_params_capacity = var_params_capacity ? var_params_capacity * 2 : 16;
        drv_var_params = static_cast<drv_param_t *>(realloc(drv_var_params, var_params_capacity * sizeof(drv_param_t)));
    }
    drv_var_params[drv_var_params_count++] = {strdup(name ? name : ""), def ? strdup(def) : nullptr};
}

// The reader of the table the row belongs to, none for any other token.
jkr_t *reader_of(const json_tok_t *row) {
    if (!row) return nullptr;
    if (row->ctx == &split.row_ctx) return &jkr_vars;
    if (row->parent < 0) return nullptr;
    const json_tok_t *parent = row->ctx->tokens + row->parent;
    if (parent == jkr_vars.rows) return &jkr_vars;
    if (parent == jkr_nodes.rows) return &jkr_nodes;
    return nullptr;
}

// {"signature":"%s","nodes":%u,"vars":%u} of the current table; the caller frees it.
char *table_event_data(void) {
    jstr_t js;
    jstr_init(&js, 128);
    jstr_opn_obj(&js);
    jstr_akey_ustr(&js, "signature", 0, drv_signature ? drv_signature : "", 0);
    jstr_akey_uint(&js, "nodes", 0, drv_nodes_count);
    jstr_akey_uint(&js, "vars", 0, drv_vars_count);
    jstr_cls_obj(&js);
    return js.buf;
}

void raise_event(void (*hook)(const char *)) {
    if (!hook) return;
    char *data = table_event_data();
    hook(data);
    free(data);
}

void progress(uint32_t i, uint32_t count) {
    if (i % PROGRESS_STEP == 0) LOG_DRV("- %u / %u", i, count);
}

bool persist_on(void) { return kvdb_ready(&drv_values); }

void close_file(void) {
    if (file_fd >= 0) close(file_fd);
    file_fd = -1;
    free(row_marks);
    row_marks = nullptr;
}

// The file's text, read through a descriptor that stays open for "varinfo"; none when it
// cannot be read whole, with why it cannot. The open neither blocks (a FIFO put in its place
// would stop the daemon for good); a link is followed to the file it names.
char *read_file(int64_t *len, json_err_t *err) {
    close_file();
    *len = 0;
    *err = json_err_t{};
    err->code = JSON_ERR_FILE;
    int fd = file_open_regular(drv_param_vars_file, 0, &file_seen);
    if (fd >= 0 && file_seen.st_size >= INT32_MAX) {
        close(fd);
        fd = FILE_ERR_SIZE;
    }
    if (fd < 0) {
        err->file_code = fd;
        err->sys_errno = errno;
        return nullptr;
    }
    char *text = static_cast<char *>(malloc(size_t(file_seen.st_size) + 1));
    mem_prefault(text, size_t(file_seen.st_size));
    int64_t got = 0;
    while (text && got < file_seen.st_size) {
        ssize_t n = pread(fd, text + got, size_t(file_seen.st_size - got), got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    if (!text || got != file_seen.st_size) {
        err->file_code = FILE_ERR_IO;
        err->sys_errno = errno;
        free(text);
        close(fd);
        return nullptr;
    }
    text[got] = '\0';
    file_fd = fd;
    *len = got;
    // A table is a file a person may have edited: RFC 8259 or nothing, checked whole before
    // any row of it is read.
    json_blank_bom(text, got);
    json_check(text, int(got), err);
    return text;
}

// A copy of a column text that lives with the table; rows with the same text share one.
const char *keep_text(const char *text) {
    if (!text) return nullptr;
    std::string_view t(text);
    if (auto it = interned.find(t); it != interned.end()) return it->data();
    const char *copy = arena_strndup(&texts, t.data(), t.size());
    if (copy) interned.insert(std::string_view(copy, t.size()));
    return copy;
}

template <class T, class F>
T get_param(const json_tok_t *row, const char *name, T def, const char *def_text, F read) {
    if (collect_params) add_param(name, def_text);
    jkr_t *r = reader_of(row);
    return r ? read(r) : def;
}

// A column's text in the parse: valid only while the load runs.
const char *read_str(const json_tok_t *row, const char *name, const char *def) {
    return get_param(row, name, def, def, [&](jkr_t *r) { return jkr_str(r, row, name, def); });
}

// A table the reader can hold: "keys" and "rows" are objects and their "vars" and
// "nodes" arrays, where present, and no key list has more columns than a column map
// can address. Returns the fault or none.
const char *table_fault(const json_tok_t *root, char *buf, size_t size) {
    for (const char *part : {"keys", "rows"}) {
        const json_tok_t *t = json_param_tok(root, part);
        if (t && t->type != JSON_OBJECT) {
            snprintf(buf, size, "%s is not an object", part);
            return buf;
        }
        for (const char *kind : {"vars", "nodes"}) {
            const json_tok_t *a = json_param_tok(t, kind);
            if (a && a->type != JSON_ARRAY) {
                snprintf(buf, size, "%s/%s is not an array", part, kind);
                return buf;
            }
            if (a && part[0] == 'k' && a->size > JKR_MAX_COLUMNS) {
                snprintf(buf, size, "keys/%s has %d columns, at most %d are read", kind, a->size, JKR_MAX_COLUMNS);
                return buf;
            }
        }
    }
    return nullptr;
}

void load_nodes(const json_tok_t *rows) {
    if (!rows || !drv_param_node_data_size) return;
    drv_nodes_count = uint32_t(rows->size);
    LOG_DRV("upload nodes: %u", drv_nodes_count);
    drv_nodes_data = calloc(drv_nodes_count ? drv_nodes_count : 1, drv_param_node_data_size);
    const json_tok_t *row = rows + 1;
    for (uint32_t i = 0; i < drv_nodes_count; i++, row += json_span(row))
        if (drv_on_upload_node) drv_on_upload_node(int(i), row);
}

// Moves what the old table knew of this name into the new record.
bool take_old_value(drv_var_t *v) {
    // The index was built over the old table: none left (two unloads in a row), none to ask.
    if (!old_vars_count) return false;
    int64_t at = drv_names_find(&names, old_vars, v->name);
    if (at < 0 || at >= old_vars_count) return false;
    drv_var_t *old = &old_vars[at];
    v->time = old->time;
    v->value = old->value;
    v->error = old->error;
    v->payload = old->payload;
    v->payload_len = old->payload_len;
    v->state = uint8_t((v->state & ~DRV_STATE_HAS_VALUE) | (old->state & DRV_STATE_HAS_VALUE));
    old->payload = nullptr;
    old->payload_len = 0;
    return true;
}

// Logs the columns the program asked for on the first row that the file does not have.
void log_missing_columns(void) {
    uint32_t n = std::min<uint32_t>(drv_var_params_count, JKR_MAX_CALLS);
    for (uint32_t i = 0; i < n; i++)
        if (!jkr_vars.map[i]) LOG_DRV("column not in vars file: %s", drv_var_params[i].name);
}

void load_var(uint32_t i, const json_tok_t *row, bool persist) {
    drv_var_t *v = &drv_vars[i];
    collect_params = i == 0;
    // Names are unique, so they skip the shared texts.
    const char *name = read_str(row, "name", nullptr);
    char noname[32];
    if (!name) snprintf(noname, sizeof noname, "_noname_%u", i);
    v->name = arena_strndup(&texts, name ? name : noname, strlen(name ? name : noname));
    if (drv_get_param_int(row, "readonly", 0) & 1) v->flags |= DRV_VAR_READONLY;
    v->flags |= uint8_t((uint64_t(drv_get_param_int(row, "round", 24)) & 0x1F) << DRV_VAR_ROUND_SHIFT);
    if (drv_param_history && (drv_get_param_int(row, "buffer", 0) & 1)) v->flags |= DRV_VAR_BUFFER;
    if (drv_on_upload_var) drv_on_upload_var(int(i), row);
    if (i == 0) {
        collect_params = false;
        log_missing_columns();
    }
    if (!v->name || take_old_value(v)) return;
    if (persist && !(v->state & DRV_STATE_NO_PERSIST)) drv_values_get(&drv_values, v);
}

// Rows from the split file, one parse at a time, or from the parse of the whole file.
void load_vars(const json_tok_t *rows) {
    bool whole = !split.text;
    if (whole && !rows) return;
    drv_vars_count = whole ? uint32_t(rows->size) : split.count;
    drv_vars = static_cast<drv_var_t *>(mem_calloc(drv_vars_count ? drv_vars_count : 1, sizeof(drv_var_t)));
    if (drv_param_var_data_size)
        drv_vars_data = mem_calloc(drv_vars_count ? drv_vars_count : 1, drv_param_var_data_size);
    uint32_t *spans = whole ? static_cast<uint32_t *>(calloc(drv_vars_count ? drv_vars_count : 1, 2 * sizeof(uint32_t)))
                            : split.spans;
    LOG_DRV("upload %u vars", drv_vars_count);
    bool persist = persist_on();
    const json_tok_t *row = whole ? rows + 1 : nullptr;
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        progress(i, drv_vars_count);
        if (whole) {
            if (spans) {
                spans[2 * i] = uint32_t(row->start);
                spans[2 * i + 1] = uint32_t(row->end);
            }
            load_var(i, row, persist);
            row += json_span(row);
            continue;
        }
        if (i) jkr_next_row(&jkr_vars);
        load_var(i, drv_split_row(&split, i), persist);
    }
    // What "varinfo" reads back.
    row_marks = spans ? drv_row_marks(spans, drv_vars_count) : nullptr;
    if (whole) free(spans);
    LOG_DRV("- %u / %u", drv_vars_count, drv_vars_count);
}

// Drops the stored records of names that left the table (else the database grows with every
// project change, and a name that comes back gets an old value) and of no-persist variables;
// compacts when any went.
void cleanup_values(void) {
    LOG_DRV("cleanup old values");
    bool deleted = false;
    uint64_t pos = 0;
    while (const char *key = kvdb_next_key(&drv_values, &pos)) {
        int64_t at = drv_names_find(&names, drv_vars, key);
        if (at >= 0 && !(drv_vars[at].state & DRV_STATE_NO_PERSIST)) continue;
        kvdb_delete(&drv_values, key);
        deleted = true;
    }
    if (!deleted) return;
    LOG_DRV("vacuum db");
    kvdb_vacuum(&drv_values);
}

void start_once(void) {
    if (!first_load) return;
    first_load = false;
    if (drv_on_start) drv_on_start();
}

// The parse is gone once the table is built: the readers keep only their column maps,
// which "varinfo" uses, and read no row any more.
void drop_parse(json_tok_t *root, char *text) {
    json_free(root);
    drv_split_free(&split);
    free(text);
    drv_keys_vars = drv_rows_vars = nullptr;
    for (jkr_t *r : {&jkr_vars, &jkr_nodes}) {
        uint8_t map[JKR_MAX_CALLS];
        memcpy(map, r->map, sizeof map);
        jkr_init(r, nullptr, nullptr);
        memcpy(r->map, map, sizeof map);
    }
    std::unordered_set<std::string_view>().swap(interned);
}

// Big blocks freed by a load or a large message stay with the process until the heap is
// trimmed: a device keeps the memory of the table it runs, not of the largest it saw.
void give_back(void) {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

// A whole number is its value however written: 1e1 is 10, not the 1 its leading digits give.
// Any other cell keeps the lenient reading (2.5 is 2, "12abc" 12).
int64_t drv_get_param_int(const json_tok_t *row, const char *name, int64_t def) {
    char text[JSTR_NUM_SIZE];
    if (collect_params) jstr_itoa_buf(text, def);
    return get_param(row, name, def, text, [&](jkr_t *r) {
        const json_tok_t *c = jkr_cell(r, row, name);
        int64_t v;
        if (c && json_tok_whole(c, INT64_MIN, INT64_MAX, &v) == 0) return v;
        return c && json_can_num(c) ? json_toi(c) : def;
    });
}

uint64_t drv_get_param_uint(const json_tok_t *row, const char *name, uint64_t def) {
    char text[JSTR_NUM_SIZE];
    if (collect_params) jstr_utoa_buf(text, def);
    return get_param(row, name, def, text, [&](jkr_t *r) {
        const json_tok_t *c = jkr_cell(r, row, name);
        int64_t v;
        if (c && json_tok_whole(c, 0, INT64_MAX, &v) == 0) return uint64_t(v);
        return c && json_can_num(c) ? json_toui(c) : def;
    });
}

double drv_get_param_dbl(const json_tok_t *row, const char *name, double def) {
    char text[JSTR_NUM_SIZE];
    if (collect_params) jstr_dtoa_buf(text, def);
    return get_param(row, name, def, text, [&](jkr_t *r) { return jkr_dbl(r, row, name, def); });
}

namespace {

// The cell of a strict getter: none when absent or null.
const json_tok_t *strict_cell(const json_tok_t *row, const char *name, const char *def_text) {
    const json_tok_t *c = get_param(row, name, static_cast<const json_tok_t *>(nullptr), def_text,
                                    [&](jkr_t *r) { return jkr_cell(r, row, name); });
    return json_is_null(c) ? nullptr : c;
}

// Notes the row's first refused cell: "<cell as JSON> is not <want>".
void refuse_cell(drv_bad_cell_t *bad, const char *name, const json_tok_t *c, const char *want) {
    if (bad->column) return;
    bad->column = name;
    const char *q = c->type == JSON_STRING ? "\"" : "";
    int len = std::min(json_tol(c), 40);
    const char *cut = len < json_tol(c) ? "..." : "";
    snprintf(bad->text, sizeof bad->text, "%s%.*s%s%s is not %s", q, len, c->ctx->text + c->start, cut, q, want);
}

}  // namespace

double drv_get_param_num(const json_tok_t *row, const char *name, double def, drv_bad_cell_t *bad) {
    char text[JSTR_NUM_SIZE];
    if (collect_params) jstr_dtoa_buf(text, def);
    const json_tok_t *c = strict_cell(row, name, text);
    double v = def;
    if (!c || json_tok_num(c, &v) == 0) return v;
    refuse_cell(bad, name, c, "a finite number");
    return def;
}

int64_t drv_get_param_whole(const json_tok_t *row, const char *name, int64_t def, int64_t lo, int64_t hi,
                            drv_bad_cell_t *bad) {
    char text[JSTR_NUM_SIZE];
    if (collect_params) jstr_itoa_buf(text, def);
    const json_tok_t *c = strict_cell(row, name, text);
    int64_t v = def;
    if (!c || json_tok_whole(c, lo, hi, &v) == 0) return v;
    char want[64] = "a whole number";
    if (lo != INT64_MIN || hi != INT64_MAX)
        snprintf(want, sizeof want, "a whole number from %lld to %lld", (long long)lo, (long long)hi);
    refuse_cell(bad, name, c, want);
    return def;
}

bool drv_get_param_flag(const json_tok_t *row, const char *name, bool def, drv_bad_cell_t *bad) {
    const json_tok_t *c = strict_cell(row, name, def ? "1" : "0");
    int64_t v = def;
    if (!c || json_tok_whole(c, INT64_MIN, INT64_MAX, &v) == 0) return v != 0;
    if (json_is_bool(c)) return json_is_true(c);
    refuse_cell(bad, name, c, "true, false or a whole number");
    return def;
}

const char *drv_get_param_str(const json_tok_t *row, const char *name, const char *def) {
    const char *text = read_str(row, name, def);
    return text == def ? def : keep_text(text);
}

const char *drv_get_param_text(const json_tok_t *row, const char *name, const char *def) {
    return read_str(row, name, def);
}

const json_tok_t *drv_get_param_json(const json_tok_t *row, const char *name) {
    return get_param(row, name, static_cast<const json_tok_t *>(nullptr), nullptr,
                     [&](jkr_t *r) { return jkr_tok(r, row, name); });
}

int drv_index_by_name(const char *name) {
    // While a load runs, the index still holds the old table's names.
    if (!name || !drv_vars_loaded) return -1;
    int64_t at = drv_names_find(&names, drv_vars, name);
    return at >= 0 && at < drv_vars_count ? int(at) : -1;
}

drv_var_t *drv_var_by_name(const char *name) {
    int i = drv_index_by_name(name);
    return i < 0 ? nullptr : &drv_vars[i];
}

void unload_vars(void) {
    if (!drv_vars_loaded) return;
    drv_vars_loaded = 0;
    LOG_DRV("unload vars");
    drv_save_values();
    raise_event(drv_on_unload);
    if (drv_on_before_unload) drv_on_before_unload();
    if (drv_on_check_subscribes) drv_on_check_subscribes();
    if (drv_vars_count) {
        LOG_DRV("unload %u vars", drv_vars_count);
        for (uint32_t i = 0; i < drv_vars_count; i++) {
            progress(i, drv_vars_count);
            if (drv_on_unload_var) drv_on_unload_var(int(i));
        }
        LOG_DRV("- %u / %u", drv_vars_count, drv_vars_count);
    }
    if (drv_nodes_count) {
        LOG_DRV("unload nodes: %u", drv_nodes_count);
        for (uint32_t i = 0; i < drv_nodes_count; i++)
            if (drv_on_unload_node) drv_on_unload_node(int(i));
    }
    free_old_table();  // already empty unless two unloads ran without a load between
    old_vars = drv_vars;
    old_vars_data = drv_vars_data;
    old_vars_count = drv_vars_count;
    old_texts = texts;
    arena_init(&texts);
    drv_vars = nullptr;
    drv_vars_data = nullptr;
    drv_vars_count = 0;
    drv_keys_vars = drv_rows_vars = nullptr;
    free(drv_nodes_data);
    drv_nodes_data = nullptr;
    drv_nodes_count = 0;
    free_params();
    close_file();
}

namespace {

// A file that is there but gives no table leaves the driver with no variables: said on standard
// error as well, since the log is off by default.
void say_bad_file(const char *why) {
    fprintf(stderr, "error: bad vars file: %s: %s\n", drv_param_vars_file ? drv_param_vars_file : "", why);
}

}  // namespace

void drv_load_vars(void) {
    // The table goes first: a file that cannot be used leaves none, rather than one that looks
    // good while subscribers drop every update for the raised counter. The unloaded table stays
    // the old table, so the repaired file gets its values.
    unload_vars();
    drv_sn++;
    LOG_DRV("upload vars");
    LOG_DRV("load file: %s", drv_param_vars_file ? drv_param_vars_file : "");
    int64_t len = 0;
    json_err_t err;
    // Token offsets are 32-bit: a larger file is not read.
    char *text = read_file(&len, &err);
    LOG_DRV("parse json: %u bytes", unsigned(len));
    // The parsers read a table from its first byte: blanks before it are passed over (also
    // those read_file made of a byte-order mark).
    file_lead = uint32_t(json_blanks(text, len));
    json_tok_t *root = text && !err.code ? drv_split_read(&split, text + file_lead, len - file_lead) : nullptr;
    char why[96];
    if (!root || root->type != JSON_OBJECT) {
        json_free(root);
        drv_split_free(&split);
        free(text);
        close_file();
        LOG_DRV("error while parsing json");
        if (err.code) LOG_DRV("error: bad vars file: %s", json_err_text(&err, why, sizeof why));
        // A missing file is no table yet (the start says so in the log).
        if (!(err.code == JSON_ERR_FILE && err.file_code == FILE_ERR_OPEN && err.sys_errno == ENOENT))
            say_bad_file(err.code ? why : "not a JSON object");
        start_once();
        return;
    }
    if (const char *fault = table_fault(root, why, sizeof why)) {
        json_free(root);
        drv_split_free(&split);
        free(text);
        close_file();
        LOG_DRV("error: bad vars file: %s", fault);
        say_bad_file(fault);
        start_once();
        return;
    }
    LOG_DRV("json parsed");
    free(drv_signature);
    const char *signature = json_str(root, "signature");
    drv_signature = signature ? strdup(signature) : nullptr;
    LOG_DRV("signature: %s", drv_signature ? drv_signature : "");

    drv_keys_vars = json_path_tok(root, "keys/vars");
    drv_rows_vars = json_path_tok(root, "rows/vars");
    jkr_init(&jkr_vars, drv_keys_vars, drv_rows_vars);
    jkr_init(&jkr_nodes, json_path_tok(root, "keys/nodes"), json_path_tok(root, "rows/nodes"));
    load_nodes(jkr_nodes.rows);
    load_vars(drv_rows_vars);

    drv_names_free(&names);  // it points into the old names freed next
    free_old_table();
    drv_names_build(&names, drv_vars, drv_vars_count);
    if (persist_on()) cleanup_values();
    drop_parse(root, text);
    give_back();

    LOG_DRV("vars loaded");
    drv_vars_loaded = 1;
    LOG_DRV("resubscribe active connections");
    raise_event(drv_on_upload);
    if (drv_on_after_upload) drv_on_after_upload();
    if (drv_on_check_subscribes) drv_on_check_subscribes();
    start_once();
}

int drv_check_vars_file(void) {
    if (drv_clk < next_check) return 0;
    next_check = drv_clk + CHECK_PERIOD_MS;
    if (!file_changed(drv_param_vars_file)) return 0;
    drv_load_vars();
    return 1;
}

void drv_free_vars(void) {
    drv_names_free(&names);
    free_old_table();
    free_table(drv_vars, drv_vars_count, drv_vars_data, &texts);
    drv_vars = nullptr;
    drv_vars_data = nullptr;
    drv_vars_count = 0;
    free(drv_nodes_data);
    drv_nodes_data = nullptr;
    drv_nodes_count = 0;
    close_file();
    free_params();
    drv_split_free(&split);
    std::unordered_set<std::string_view>().swap(interned);
    free(drv_signature);
    drv_signature = nullptr;
    drv_keys_vars = drv_rows_vars = nullptr;
    jkr_init(&jkr_vars, nullptr, nullptr);
    jkr_init(&jkr_nodes, nullptr, nullptr);
    drv_vars_loaded = 0;
    drv_sn = 0;
    first_load = true;
    next_check = INT64_MIN;
}

json_tok_t *drv_var_row(int index) {
    if (!drv_vars_loaded || file_fd < 0 || !row_marks || index < 0 || uint32_t(index) >= drv_vars_count) return nullptr;
    struct stat st;
    if (fstat(file_fd, &st) != 0 || st.st_size != file_seen.st_size || st.st_mtim.tv_sec != file_seen.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != file_seen.st_mtim.tv_nsec)
        return nullptr;
    // The rows from the variable's mark up to the next mark, or to the end of the last row.
    uint32_t group = uint32_t(index) / DRV_ROW_MARK_STEP;
    uint32_t from = row_marks[group] + file_lead, len = row_marks[group + 1] - row_marks[group];
    char *text = static_cast<char *>(malloc(size_t(len) + 1));
    int64_t start = 0, end = 0;
    json_tok_t *row = text && pread(file_fd, text, len, from) == ssize_t(len) &&
                              drv_row_at(text, len, uint32_t(index) % DRV_ROW_MARK_STEP, &start, &end)
                          ? json_safe(text + start, int(end - start))
                          : nullptr;
    free(text);
    return row;
}
