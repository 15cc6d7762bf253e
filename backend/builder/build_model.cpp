// The build model: devices, services, rows and their parameter cells.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/file.h"
#include "base/jstr.h"
#include "build.h"

// build_init passes this and the gateways folder below through abs_dir, so these relative defaults
// are resolved against the working directory at init time.
const char *build_param_build_file = "../../data/builder/build.json";
const char *build_param_local_dir = "../../data";
const char *build_param_gateways_dir = "../../data/gateways";
const char *build_param_random_hash = "";
const char *build_param_pack = nullptr;
std::atomic<uint8_t> build_cancel{0};

// While this is null, vlog skips formatting for live-only lines and writes nothing live.
void (*build_on_log)(const char *line) = nullptr;
void (*build_on_signal)(const char *name) = nullptr;

namespace {

// Cells most rows get: one allocation instead of growing through one, two and four.
constexpr size_t ROW_CELLS = 4;

// A folder the build writes to: absolute and without "..", which the file writers refuse.
std::string abs_dir(const char *dir) {
    // A null folder stands for the current one.
    std::string path = dir ? dir : ".";
    if (path.empty() || path[0] != '/') {
        char cwd[FILE_PATH_MAX];
        // If getcwd fails, the path stays relative.
        if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    std::string out(path.size() + 1, '\0');
    // If file_realpath fails, the joined but unresolved path is returned. Otherwise the buffer is
    // cut at its first NUL.
    if (!file_realpath(path.c_str(), out.data())) return path;
    out.resize(strlen(out.c_str()));
    return out;
}

// Gives the id of a column in this column set, adding the name if it is new. New names get the
// next free id, which is also their index in names.
uint32_t column(build_cols_t *cols, std::string_view col) {
    // Rows made alike set their columns in one order: the one after the last comes first.
    uint32_t id = cols->next;
    // Fast path: after "name" (id 0) sets next to 1, a following "type" found at names[1] needs no
    // hash lookup. On a miss, the map is searched and, failing that, the name is appended.
    if (id >= cols->names.size() || cols->names[id] != col) {
        auto it = cols->ids.find(col);
        if (it != cols->ids.end()) {
            id = it->second;
        } else {
            id = uint32_t(cols->names.size());
            cols->names.emplace_back(col);
            cols->ids.emplace(cols->names.back(), id);
        }
    }
    // The prediction is updated on every path, found or new, so the column after this one is tried
    // first next time.
    cols->next = id + 1;
    return id;
}

// Finds this row's cell for the column by a linear scan and replaces its text, so a column appears
// at most once in params.
void set_param(build_row_t *row, std::string_view col, std::string_view text) {
    uint32_t id = column(row->cols, col);
    for (build_cell_t &c : row->params)
        if (c.col == id) return build_set_cell(row, &c, text);
    // A new cell is appended empty and then filled through build_set_cell, which copies the text.
    row->params.push_back({id, 0, nullptr});
    build_set_cell(row, &row->params.back(), text);
}

// The JSON text of a cell is made here and copied into its column set: one buffer per thread
// for every cell.
thread_local std::string scratch;

// Valid until the next call.
std::string_view str_json(std::string_view text) {
    // Sized for the escaped text plus two quotes and prefilled with '"', so the escape between
    // them leaves both quotes in place. For example, ab gives 4 bytes: "ab".
    scratch.assign(jstr_escaped_len(text.data(), text.size()) + 2, '"');
    jstr_escape(scratch.data() + 1, text.data(), text.size());
    // The view points into the thread's scratch; set_param copies it into the arena before the
    // next call overwrites it.
    return scratch;
}

// Valid until the next call.
std::string_view tok_json(build_t *b, const json_tok_t *tok) {
    // Most cells are one string or number: written as the stringifier writes them, without it.
    std::string_view own(tok->ctx->text + tok->start, size_t(tok->end - tok->start));
    // A string's raw token text is escaped again with quotes added. Numbers, true, false and null
    // are kept exactly as written.
    if (tok->type == JSON_STRING) return str_json(own);
    if (tok->type == JSON_PRIMITIVE) return own;
    int len = 0;
    // Objects and arrays go through the stringifier into b->jbuf. If it fails, the cell text is
    // empty.
    const char *text = json_stringify_buf(&b->jbuf, tok, &len);
    return text ? std::string_view(text, size_t(len)) : std::string_view();
}

// Bit flags of vlog: LOG_LIVE sends to build_on_log, LOG_KEEP appends to build_log_keep.
enum { LOG_LIVE = 1, LOG_KEEP = 2 };

void vlog(int where, const char *fmt, va_list ap) {
    // When neither sink would take the line, it is not even formatted.
    if (!build_on_log && !(build_log_keep && (where & LOG_KEEP))) return;
    char line[1024];
    // A formatted line longer than 1023 characters is cut.
    vsnprintf(line, sizeof line, fmt, ap);
    if (build_on_log && (where & LOG_LIVE)) build_on_log(line);
    if (build_log_keep && (where & LOG_KEEP)) build_log_keep->emplace_back(line);
}

}  // namespace

// Per thread: each thread keeps lines only while it has set its own vector here.
thread_local std::vector<std::string> *build_log_keep = nullptr;

void build_log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_LIVE | LOG_KEEP, fmt, ap);
    va_end(ap);
}

void build_log_changed(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_LIVE, fmt, ap);
    va_end(ap);
}

void build_log_kept(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_KEEP, fmt, ap);
    va_end(ap);
}

// Besides logging both ways, every call adds one to b->errors.
void build_error(build_t *b, const char *fmt, ...) {
    b->errors++;
    va_list ap;
    va_start(ap, fmt);
    vlog(LOG_LIVE | LOG_KEEP, fmt, ap);
    va_end(ap);
}

// Accepts only letters, digits and _ . : -. This rejects "" and "." and any "..", so "gw-1.a"
// passes while "a..b" and "a/b" fail.
bool build_name_ok(std::string_view name) {
    if (name.empty() || name == "." || name.find("..") != name.npos) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-'))
            return false;
    return true;
}

// The two folders must be set before build_get_dev, which derives each device's folders from them.
// The local device and its core service are made last.
void build_init(build_t *b) {
    b->devs.clear();
    b->dev_index.clear();
    b->task_vars = 0;
    b->errors = 0;
    b->moves.clear();
    json_init_buffer(&b->jbuf, nullptr);
    json_init_ctx(&b->node_ctx);
    b->vars_tok = nullptr;
    b->node_protos = false;
    b->last_prefix = {};
    b->local_dir = abs_dir(build_param_local_dir);
    b->gateways_dir = abs_dir(build_param_gateways_dir);
    // The driver build_parse_var uses when a definition has no driver object.
    b->def_driver = json_safe("{\"name\":\"drv_compute\"}", -1);
    b->loc_dev = build_get_dev(b, BUILD_LOCAL);
    b->loc_core = build_get_srv(b->loc_dev, "core");
}

void build_free(build_t *b) {
    b->dev_index.clear();
    b->devs.clear();
    json_free(b->def_driver);
    b->def_driver = nullptr;
    json_free_buffer(&b->jbuf);
    json_free_ctx(&b->node_ctx);
    std::string().swap(b->node_text);
    std::string().swap(b->vars_json);
    // Freed and initialised again so the prefix arena is usable if the build is set up anew.
    arena_free(&b->prefixes.arena);
    arena_init(&b->prefixes.arena);
    b->last_prefix = {};
    b->vars_tok = nullptr;
    b->loc_dev = nullptr;
    b->loc_core = nullptr;
}

// Find-or-create by name. The local device uses local_dir. A gateway gw1 with gateways_dir
// /x/gateways gets /x/gateways/gw1/builder, plus /vars and /scripts below it.
build_dev_t *build_get_dev(build_t *b, std::string_view name) {
    auto it = b->dev_index.find(name);
    if (it != b->dev_index.end()) return it->second;
    build_dev_t &d = b->devs.emplace_back();
    d.name = name;
    d.folder = name == BUILD_LOCAL ? b->local_dir : b->gateways_dir + "/" + d.name + "/builder";
    d.vars_folder = d.folder + "/vars";
    d.scripts_folder = d.folder + "/scripts";
    memset(d.signature, 0, sizeof d.signature);
    // The index key is the device's own name string, not the caller's view.
    b->dev_index.emplace(d.name, &d);
    return &d;
}

build_srv_t *build_find_srv(const build_dev_t *dev, std::string_view name) {
    auto it = dev->service_index.find(name);
    return it == dev->service_index.end() ? nullptr : it->second;
}

// Find-or-create, keyed on the service's own stored name.
build_srv_t *build_get_srv(build_dev_t *dev, std::string_view name) {
    if (build_srv_t *s = build_find_srv(dev, name)) return s;
    build_srv_t &s = dev->services.emplace_back();
    s.name = name;
    dev->service_index.emplace(s.name, &s);
    return &s;
}

build_var_t *build_find_var(const build_srv_t *srv, std::string_view name) { return srv->var_index.find(name); }

// Find-or-create. *created tells which happened. A new row's ordinal is its index in srv->vars,
// and its cells go to the service's shared var_cols.
build_var_t *build_get_var(build_t *b, build_srv_t *srv, std::string_view name, std::string_view prefix,
                           bool *created) {
    build_var_t *v = build_find_var(srv, name);
    if (created) *created = !v;
    if (v) return v;
    v = &srv->vars.emplace_back();
    v->name = name;
    v->ordinal = int32_t(srv->vars.size() - 1);
    v->cols = &srv->var_cols;
    v->params.reserve(ROW_CELLS);
    // Consecutive rows of one node share a prefix, so the arena copy is made only when the prefix
    // text differs from the last one. An empty prefix uses a literal "".
    if (prefix != b->last_prefix) {
        const char *copy = prefix.empty() ? "" : arena_strndup(&b->prefixes.arena, prefix.data(), prefix.size());
        b->last_prefix = std::string_view(copy, prefix.size());
    }
    v->prefix = b->last_prefix;
    v->relay = 0;
    srv->var_index.insert(v);
    // A new row's first cell is its name, so the first column of a fresh column set is "name".
    build_set_param_str(v, "name", name);
    // Counts rows made in every service and device, not only core.
    b->task_vars++;
    return v;
}

// Same find-or-create as build_get_var, but nodes have no prefix and are not counted in task_vars.
build_node_t *build_get_node(build_srv_t *srv, std::string_view name) {
    if (build_node_t *n = srv->node_index.find(name)) return n;
    build_node_t *n = &srv->nodes.emplace_back();
    n->name = name;
    n->ordinal = int32_t(srv->nodes.size() - 1);
    n->cols = &srv->node_cols;
    n->params.reserve(ROW_CELLS);
    srv->node_index.insert(n);
    build_set_param_str(n, "name", name);
    return n;
}

// A null json only registers the column in the set; this row gets no cell for it.
void build_set_param(build_row_t *row, std::string_view col, const char *json) {
    if (json) set_param(row, col, json);
    else
        column(row->cols, col);
}

void build_set_param_int(build_row_t *row, std::string_view col, int64_t value) {
    char text[JSTR_NUM_SIZE];
    // The number's decimal text is stored unquoted, as a JSON number.
    set_param(row, col, std::string_view(text, size_t(jstr_itoa_buf(text, value))));
}

void build_set_param_str(build_row_t *row, std::string_view col, std::string_view text) {
    set_param(row, col, str_json(text));
}

// A null token sets nothing, so absent members leave no cell.
void build_set_param_tok(build_t *b, build_row_t *row, std::string_view col, const json_tok_t *tok) {
    if (tok) set_param(row, col, tok_json(b, tok));
}

// The text is copied into the column set's arena. A replaced cell's old copy stays there.
void build_set_cell(build_row_t *row, build_cell_t *cell, std::string_view text) {
    cell->text = arena_strndup(&row->cols->texts.arena, text.data(), text.size());
    cell->len = uint32_t(text.size());
}

// An unknown column and a row without that cell both give an empty view.
std::string_view build_param(const build_row_t *row, std::string_view col) {
    auto it = row->cols->ids.find(col);
    if (it == row->cols->ids.end()) return {};
    for (const build_cell_t &c : row->params)
        if (c.col == it->second) return c.view();
    return {};
}
