// build: the builder's model of one build and its way to disk. A build input (prototypes,
// variable definitions, node templates) fans out into the tables of every service of every
// device: the local device "[LOCAL]" and one device per gateway. build_vars runs the whole
// pipeline: expansion, the model, one variable file per service carrying the device's build
// signature, script files, and per gateway a package made by "pack.sh".
//
// Ownership: a build_t owns its devices, services, rows and parameter texts; build_free
// releases them. Rows and services keep their addresses until build_free. Everything runs on
// the caller's thread, one build per build_t; the parameters are read during the build.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/arena.h"
#include "base/json.h"
#include "base/xson.h"

#define BUILD_LOCAL "[LOCAL]"

// Output folders and package key; set by the program before a build (absolute or relative to
// the working directory).
extern const char *build_param_build_file;    // named in "can't read file"
extern const char *build_param_local_dir;     // the local device's "vars" and "scripts"
extern const char *build_param_gateways_dir;  // per gateway its package and build folder
extern const char *build_param_random_hash;   // HMAC key naming the packages
extern const char *build_param_pack;          // the packing script; none: "pack.sh" beside the executable
extern const char *build_param_projects_dir;  // root of the project tree

// Set from any thread to cut a build short: it stops between projects, devices and packages
// and before each packing step. The owner clears it before the next build.
extern std::atomic<uint8_t> build_cancel;

// Task-log lines (none: the separator line) and progress signals of a build.
extern void (*build_on_log)(const char *line);
extern void (*build_on_signal)(const char *name);

// Hash maps keyed by text, looked up with a string_view without a copy.
struct build_hash_t {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class T>
using build_map_t = std::unordered_map<std::string, T, build_hash_t, std::equal_to<>>;

// The texts of a table's cells, freed with the table: one block holds many, without an
// allocation each.
struct build_texts_t {
    arena_t arena;
    build_texts_t() { arena_init(&arena); }
    build_texts_t(const build_texts_t &) = delete;
    build_texts_t &operator=(const build_texts_t &) = delete;
    ~build_texts_t() { arena_free(&arena); }
};

// Rows by name, for a table of 10^5 rows: open addressing over (hash, row) pairs, so a lookup
// touches one slot and, on a hash match, the row it names; the rows own their names and keep
// their addresses. No allocation per row, and growing moves only the slots.
template <class T>
struct build_index_t {
    struct slot_t {
        size_t hash;
        T *row;  // none: free
    };
    std::vector<slot_t> slots;  // a power of two in size, at most half full
    size_t count = 0;

    T *find(std::string_view name) const {
        if (slots.empty()) return nullptr;
        size_t h = std::hash<std::string_view>{}(name), mask = slots.size() - 1;
        for (size_t i = h & mask; slots[i].row; i = (i + 1) & mask)
            if (slots[i].hash == h && slots[i].row->name == name) return slots[i].row;
        return nullptr;
    }
    // The row's name must not be there yet.
    void insert(T *row) {
        if (2 * (count + 1) > slots.size()) grow();
        place(std::hash<std::string_view>{}(row->name), row);
        count++;
    }

private:
    void place(size_t h, T *row) {
        size_t mask = slots.size() - 1, i = h & mask;
        while (slots[i].row) i = (i + 1) & mask;
        slots[i] = {h, row};
    }
    void grow() {
        std::vector<slot_t> old(std::max<size_t>(16, 2 * slots.size()), slot_t{0, nullptr});
        old.swap(slots);
        for (const slot_t &s : old)
            if (s.row) place(s.hash, s.row);
    }
};

// A column set: names in first-use order, ids by name, and the texts of its rows' cells.
struct build_cols_t {
    std::vector<std::string> names;
    build_map_t<uint32_t> ids;
    uint32_t next = 0;  // the column after the last one looked up
    build_texts_t texts;
};

struct build_cell_t {
    uint32_t col;      // id in the service's column set
    uint32_t len;      // of text
    const char *text;  // a complete JSON text, written into the table verbatim; in the column set's texts
    std::string_view view() const { return {text, len}; }
};

// One row of a service's table: a node or a variable.
struct build_row_t {
    std::string name;
    build_cols_t *cols;  // the column set of its table: its service's node_cols or var_cols
    std::vector<build_cell_t> params;
    int32_t ordinal;  // row number in its table; last, so a variable's relay fits behind it
};

struct build_node_t : build_row_t {};

struct build_var_t : build_row_t {
    uint8_t relay;            // made to carry a gateway's value to the local device
    std::string_view prefix;  // the node it came from, in the build's prefixes; empty for none
};

struct build_srv_t {
    std::string name;
    std::deque<build_node_t> nodes;  // in ordinal order
    build_index_t<build_node_t> node_index;
    std::deque<build_var_t> vars;
    build_index_t<build_var_t> var_index;
    build_cols_t node_cols, var_cols;
};

struct build_script_t {
    std::string key;  // the node name
    std::vector<std::string> texts;
};

struct build_dev_t {
    std::string name;
    std::string folder, vars_folder, scripts_folder;
    uint8_t signature[32];
    std::deque<build_srv_t> services;  // in creation order
    std::unordered_map<std::string_view, build_srv_t *> service_index;
    std::deque<build_script_t> scripts;
    std::unordered_map<std::string_view, build_script_t *> script_index;
};

// One move of a swap: from over real, real's old file kept under backup until the swap ends
// (none when there was no old file), so a failure or a kill can put it back.
struct build_move_t {
    std::string from, real, backup;
};

struct build_t {
    std::deque<build_dev_t> devs;  // the local device first, then gateways as they appear
    std::unordered_map<std::string_view, build_dev_t *> dev_index;
    build_dev_t *loc_dev;
    build_srv_t *loc_core;
    json_tok_t *def_driver;      // {"name":"drv_compute"}
    uint32_t task_vars;          // rows created, for progress lines
    json_buffer_t jbuf;          // reused for the JSON text of parameters
    json_ctx_t node_ctx;         // reused for the parse of each node's filled template
    std::string node_text;       // that template
    const json_tok_t *vars_tok;  // the "vars" of the last node, and their JSON text
    std::string vars_json;
    bool node_protos;        // build_expand left the nodes' prototypes to build_parse_nodes
    build_texts_t prefixes;  // the variables' prefixes, each node's once
    std::string_view last_prefix;
    std::string local_dir, gateways_dir;
    uint32_t errors;  // lines that made this build fail
    // Where an error of a row was written: the build file, and for a compiled project tree the
    // files of each node by its name (the rows' prefix).
    std::string source;
    build_map_t<std::string> node_files;
    std::vector<build_move_t> moves;  // planned and not yet swapped, in order
};

// A fresh model with the local device and its core; build_free releases everything.
void build_init(build_t *b);
void build_free(build_t *b);

// Gateway, service and script names become paths: letters, digits, "_", ".", ":", "-",
// neither "." nor any "..", which the file writers refuse.
bool build_name_ok(std::string_view name);

// The row or container of that name, created when missing. get_var marks *created.
build_dev_t *build_get_dev(build_t *b, std::string_view name);
build_srv_t *build_get_srv(build_dev_t *dev, std::string_view name);
build_var_t *build_get_var(build_t *b, build_srv_t *srv, std::string_view name, std::string_view prefix,
                           bool *created = nullptr);
build_node_t *build_get_node(build_srv_t *srv, std::string_view name);
build_srv_t *build_find_srv(const build_dev_t *dev, std::string_view name);
build_var_t *build_find_var(const build_srv_t *srv, std::string_view name);

// Parameters of a row, a node or a variable: the column joins the column set of the row's table;
// a none text leaves the cell as it is (absent unless set before); the token form stores a
// token's JSON text and does nothing for none.
void build_set_param(build_row_t *row, std::string_view col, const char *json);
void build_set_param_int(build_row_t *row, std::string_view col, int64_t value);
void build_set_param_str(build_row_t *row, std::string_view col, std::string_view text);
void build_set_param_tok(build_t *b, build_row_t *row, std::string_view col, const json_tok_t *tok);
// The stored JSON text of a cell; none (a null data()) when the cell is absent.
std::string_view build_param(const build_row_t *row, std::string_view col);
// A cell's text replaced.
void build_set_cell(build_row_t *row, build_cell_t *cell, std::string_view text);

// Definitions into the model.
void build_parse_vars(build_t *b, const json_tok_t *vars);
void build_parse_var(build_t *b, uint32_t index, const json_tok_t *def, std::string_view def_gateway,
                     std::string_view prefix);
void build_make_drv_var(build_t *b, build_dev_t *dev, std::string_view name, std::string_view service,
                        const json_tok_t *driver, std::string_view prefix);
void build_set_services(build_t *b, build_dev_t *dev, build_var_t *core_var, const json_tok_t *o,
                        std::string_view prefix);
void build_parse_nodes(build_t *b, const json_tok_t *nodes);
// The build text parsed and its prototypes expanded, as xson does, but a node's prototype is
// left for build_parse_nodes to read in place where that gives the same nodes; free with
// json_free. None as from xson, err saying why.
json_tok_t *build_expand(build_t *b, char *text, int len, xson_err_t *err);
void build_parse_expr(build_t *b);
// Words with a fixed set of values and numbers the programs read are what they claim, in
// every table of the model: each one that is not is an error naming where it was given.
void build_check_words(build_t *b);

// The model onto disk.
std::string build_table_text(const build_srv_t *srv);
void build_write_dev_files(build_t *b, build_dev_t *dev);
void build_calculate_dev_signature(build_dev_t *dev);
void build_write_dev_signature(build_t *b, build_dev_t *dev);
// Before any rename: every output a rename would replace can take its ".temp", else an error.
void build_check_dev_files(build_t *b, const build_dev_t *dev);
// Plans the move of every ".temp" that differs from its real file; build_prune_dev_files, after
// the swap, removes what the build no longer writes.
void build_rename_dev_files(build_t *b, build_dev_t *dev);
void build_prune_dev_files(const build_dev_t *dev);
// Outputs are replaced all or nothing. build_plan_move adds a move to the swap; build_swap
// makes every planned move, or on a failure puts back those made (a new output that had none
// is removed) and logs the error. With a journal path, the swap is marked there durably
// before its first move and cleared after its last, so build_recover (at a start, before any
// build) rolls a swap cut short by a kill back: the outputs are wholly one build's.
// build_drop_moves forgets the planned moves and removes their files.
void build_plan_move(build_t *b, const std::string &from, const std::string &to);
bool build_swap(build_t *b, const char *journal);
void build_drop_moves(build_t *b);
// The swap journal of a local folder ("<local_dir>/.build_swap").
std::string build_journal_path(const std::string &local_dir);
// True when no swap was left unfinished or it was undone (else it is logged and left for the
// next try).
bool build_recover(const std::string &journal);
// A build that fails leaves its ".temp" files nowhere.
void build_drop_dev_temps(const build_dev_t *dev);
// A signature as the 64 upper-case hexadecimal digits of the tables.
void build_signature_hex(const uint8_t signature[32], char out[65]);

// The whole build of one build text, changed in place; none logs the unreadable build file.
// path: the file the text was read from, named where JSON that does not parse fails (none for
// a compiled tree). Every table, script and package is made beside its place first and
// replaced only when all were made: a build with any error, or cancelled, changes no output and
// ends with "build failed" (or "task cancelled").
// True when the build ran to its end without an error (not cancelled).
bool build_vars(char *text, int len, const char *path = nullptr);
// build_vars with a model made by the caller (build_init), which still frees it: the project
// tree's errors counted in it make the build fail.
bool build_run(build_t *b, char *text, int len, const char *path);

// The project tree compiled into a build input; empty without the projects folder. Errors of
// the tree count in b's.
std::string build_projects_input(build_t *b);
// That input built as build_vars does; true as build_vars.
bool build_projects(void);

// Gateway packages are named "data_<hash>" in their gateway's folder.
inline constexpr char BUILD_PACKAGE_PREFIX[] = "data_";
// A gateway's package path without its extension: "<gateways_dir>/<gateway>/data_<hash>".
std::string build_package_path(const build_t *b, const build_dev_t *dev);
// The packing script a build runs.
std::string build_pack_path(void);
// The name of script n (from 1) of a script key in the scripts folder, with the extension.
std::string build_script_name(const std::string &key, size_t n, const char *ext);

// The record of the last completed build (build_state.cpp): a build of the same input over
// outputs still as that build left them changes nothing, and replays its task log instead.
struct build_state_t {
    uint8_t digest[32];            // of the build text and every setting the build reads
    std::string path;              // "<local_dir>/.build_state"
    std::vector<std::string> log;  // kept while the build runs
};
// The digest and the record's path for a build of that text (none: unreadable).
void build_state_init(build_state_t *st, const build_t *b, const char *text, int len);
// True when the record names this digest, every output is as recorded and no folder holds
// what an unchanged build would remove: its log lines were logged, nothing else is to do.
// Never after an error of the tree or a cancel.
bool build_state_replay(const build_state_t *st, const build_t *b);
// A build for real starts: the record goes and the log is kept until build_state_end.
void build_state_begin(build_state_t *st);
void build_state_end(build_state_t *st);
// The build ran through without an error or a cancel: its outputs and log recorded.
void build_state_save(build_state_t *st, const build_t *b);

// A task-log line (the program adds time and channel).
void build_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A line only a build that changes an output logs, and the line an unchanged output logs in
// its place (build_log_kept, none for no line): a replay of the build shows the latter.
void build_log_changed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void build_log_kept(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// While set (by the build's own thread), every line but a changed one, and every kept one, is
// appended here: the log of the same build over unchanged outputs.
extern thread_local std::vector<std::string> *build_log_keep;
// A task-log line that makes the build fail.
void build_error(build_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
