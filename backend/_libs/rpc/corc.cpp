// Core client: parameters, the variable file watch and load, the column getters and the log.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "base/arena.h"
#include "base/file.h"
#include "base/jkr.h"
#include "rpc/corc_internal.h"

ns_rpc_t *corc_param_connection = nullptr;
const char *corc_param_vars_file = nullptr;
int32_t corc_param_var_size = 0;
int32_t corc_param_no_initial = 0;
int32_t corc_param_replay = 0;

void (*corc_on_log)(const char *) = nullptr;
void (*corc_on_before_unload)(void) = nullptr;
void (*corc_on_unload_var)(int32_t) = nullptr;
void (*corc_on_upload_var)(int32_t, const json_tok_t *) = nullptr;
void (*corc_on_after_upload)(void) = nullptr;
void (*corc_on_update)(int32_t, uint64_t, double, int32_t, const json_tok_t *) = nullptr;
void (*corc_on_history_lost)(uint64_t) = nullptr;
bool corc_initial = false;

void *corc_vars = nullptr;
int32_t corc_vars_count = 0;
int32_t corc_sn = 0;
char *corc_signature = nullptr;

std::vector<corc_entry_t> corc_index;
int32_t *corc_varid_by_index = nullptr;

namespace {

constexpr uint32_t PROGRESS_STEP = 100000;
constexpr int64_t CHECK_PERIOD_MS = 1000;

jkr_t jkr_vars;
// Copies of the texts handed out by corc_param_str: the file's text and parse go as soon as
// the rows are loaded. A row whose text at a getter position equals the row before's shares
// that copy, so repeated column texts cost one copy per run of rows.
arena_t texts;
const char *last_kept[JKR_MAX_CALLS];
int64_t next_check = INT64_MIN;

void progress(uint32_t i, uint32_t count) {
    if (i % PROGRESS_STEP == 0) corc_log(0, "- %u / %u", i, count);
}

void unload(void) {
    corc_log(0, "unload vars");
    if (corc_on_before_unload) corc_on_before_unload();
    uint32_t count = uint32_t(corc_vars_count);
    if (!count) return;
    corc_log(0, "unload %u vars", count);
    for (uint32_t i = 0; i < count; i++) {
        progress(i, count);
        if (corc_on_unload_var) corc_on_unload_var(int32_t(i));
    }
    corc_log(0, "- %u / %u", count, count);
}

void drop_rows(void) {
    std::vector<corc_entry_t>().swap(corc_index);
    free(corc_varid_by_index);
    corc_varid_by_index = nullptr;
    free(corc_vars);
    corc_vars = nullptr;
    corc_vars_count = 0;
}

// A row maps to a core variable only through a "varid" it names: mapping a missing one to
// variable 0 would send that row's writes to variable 0.
void upload(const json_tok_t *rows) {
    uint32_t count = rows && rows->type == JSON_ARRAY ? uint32_t(rows->size) : 0;
    corc_vars_count = int32_t(count);
    size_t n = count ? count : 1;
    corc_vars = calloc(n, size_t(corc_param_var_size > 0 ? corc_param_var_size : 1));
    corc_varid_by_index = static_cast<int32_t *>(malloc(n * sizeof(int32_t)));
    corc_index.reserve(count);
    corc_log(0, "upload %u vars", count);
    std::fill(std::begin(last_kept), std::end(last_kept), nullptr);
    uint32_t unmapped = 0, first_unmapped = 0;
    const json_tok_t *row = count ? rows + 1 : nullptr;
    for (uint32_t i = 0; i < count; i++, row += json_span(row)) {
        progress(i, count);
        int64_t varid = corc_param_int(row, "varid", -1);
        if (corc_on_upload_var) corc_on_upload_var(int32_t(i), row);
        if (varid < 0 || varid > INT32_MAX) {
            if (!unmapped++) first_unmapped = i;
            corc_varid_by_index[i] = -1;
            continue;
        }
        corc_varid_by_index[i] = int32_t(varid);
        corc_index.push_back({int32_t(varid), int32_t(i)});
    }
    std::sort(corc_index.begin(), corc_index.end());
    corc_log(0, "- %u / %u", count, count);
    if (unmapped) corc_log(0, "%u rows without a valid varid, the first is row %u", unmapped, first_unmapped);
}

// The file's text, "{}" for a missing or empty file, none when it is there but cannot be
// read (that must not unload the table the way a deleted file does): a FIFO in its place is
// refused at once rather than blocking; a link is followed to the file it names.
char *read_vars(int64_t *len) {
    int rc = 0;
    char *text = file_read_ex(corc_param_vars_file, len, 0, &rc);
    if (rc && !(rc == FILE_ERR_OPEN && errno == ENOENT)) {
        corc_log(0, "error while reading file: %s", file_strerror(rc, errno));
        return nullptr;
    }
    corc_log(0, "loaded %ju bytes", uintmax_t(*len));
    json_blank_bom(text, *len);
    if (text) return text;
    *len = 2;
    return strdup("{}");
}

void load(void) {
    corc_log(0, "load vars: %s", corc_param_vars_file);
    int64_t len = 0;
    char *text = read_vars(&len);
    if (!text) return;
    corc_log(0, "parse json");
    // Token offsets are 32-bit: a larger file cannot be parsed. The table is read strictly: a
    // file a person edited into something that is not JSON keeps the table that runs.
    json_err_t err{};
    json_tok_t *root = len < INT32_MAX ? json_read_strict(text, int(len), &err) : nullptr;
    if (!root || root->type != JSON_OBJECT) {
        json_free(root);
        free(text);
        char why[96];
        corc_log(0, "error while parsing json%s%s", err.code ? ": " : "", json_err_text(&err, why, sizeof why));
        return;
    }
    corc_log(0, "json parsed");
    // The old texts go only after the unload hooks: the program (and its other threads, under
    // its own lock) may read names that point into them until then.
    unload();
    drop_rows();
    arena_free(&texts);
    const json_tok_t *rows = json_path_tok(root, "rows/vars");
    jkr_init(&jkr_vars, json_path_tok(root, "keys/vars"), rows);
    free(corc_signature);
    const char *signature = json_str(root, "signature");
    corc_signature = signature ? strdup(signature) : nullptr;
    corc_sn++;
    upload(rows);
    json_free(root);
    free(text);
    jkr_init(&jkr_vars, nullptr, nullptr);
    // The parse's blocks stay with the process until the heap is trimmed: a daemon keeps the
    // memory of the table it runs, not of the largest it saw.
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    if (corc_on_after_upload) corc_on_after_upload();
    corc_resubscribe();
}

template <class T, class F>
T cell(const json_tok_t *row, T def, F read) {
    if (!row || row->parent < 0 || row->ctx->tokens + row->parent != jkr_vars.rows) return def;
    return read(&jkr_vars);
}

// The table's copy of a text read at getter position pos.
const char *keep_text(uint32_t pos, const char *text) {
    const char *&last = last_kept[pos];
    if (!last || strcmp(last, text)) last = arena_strndup(&texts, text, strlen(text));
    return last;
}

}  // namespace

void corc_log(uint32_t number, const char *format, ...) {
    if (!corc_on_log) return;
    char line[256];
    int n = 0;
    if (ns_rpc_param_log_api_connection_id && format[0])
        n = number ? snprintf(line, sizeof line, "[%09u] ", number) : snprintf(line, sizeof line, "[---------] ");
    va_list ap;
    va_start(ap, format);
    vsnprintf(line + n, sizeof line - size_t(n), format, ap);
    va_end(ap);
    corc_on_log(line);
}

void corc_poll(void) {
    int64_t now = int64_t(ns_clock());
    if (now >= next_check) {
        next_check = now + CHECK_PERIOD_MS;
        // Size, full-precision time and inode: a rewrite within the same second counts too. A
        // file that fails to parse is tried again only once it changes.
        if (file_changed(corc_param_vars_file)) load();
    }
    corc_check_connection();
}

void corc_init(void) {
    corc_sub_init();
    if (corc_param_vars_file) ns_listen_poll(corc_poll);
}

void corc_free(void) {
    unload();
    drop_rows();
    arena_free(&texts);
    free(corc_signature);
    corc_signature = nullptr;
    corc_sn = 0;
    next_check = INT64_MIN;
    corc_sub_free();
}

int64_t corc_param_int(const json_tok_t *row, const char *key, int64_t def) {
    return cell(row, def, [&](jkr_t *r) { return jkr_int(r, row, key, def); });
}

double corc_param_dbl(const json_tok_t *row, const char *key, double def) {
    return cell(row, def, [&](jkr_t *r) { return jkr_dbl(r, row, key, def); });
}

const char *corc_param_str(const json_tok_t *row, const char *key, const char *def) {
    const char *text = cell(row, def, [&](jkr_t *r) { return jkr_str(r, row, key, def); });
    // A text of the row comes only from a call the reader counted.
    return !text || text == def ? text : keep_text(jkr_vars.calls - 1, text);
}
