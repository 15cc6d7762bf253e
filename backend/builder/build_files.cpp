// The model onto disk: one ".temp" table per service and script file, the device signature
// over them, and the move over the real files of only what changed.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/file.h"
#include "base/jstr.h"
#include "base/sha.h"
#include "build.h"

namespace {

constexpr size_t SIGNATURE_AT = 14;  // {"signature":" is 14 bytes
constexpr mode_t DIR_MODE = 0755;

// "name" first, the others in byte order.
bool column_less(std::string_view a, std::string_view b) {
    if (a == "name" || b == "name") return a == "name" && b != "name";
    return a < b;
}

std::vector<uint32_t> key_order(const build_cols_t &cols) {
    std::vector<uint32_t> order(cols.names.size());
    for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return column_less(cols.names[a], cols.names[b]); });
    return order;
}

void put_keys(std::string &out, const char *kind, const build_cols_t &cols, const std::vector<uint32_t> &order) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += kind;
    out += "\":[";
    for (size_t k = 0; k < order.size(); k++) {
        const std::string &n = cols.names[order[k]];
        if (k) out += ',';
        out += '"';
        size_t at = out.size();
        out.resize(at + jstr_escaped_len(n.data(), n.size()));
        jstr_escape(out.data() + at, n.data(), n.size());
        out += '"';
    }
    out += ']';
}

template <class Rows>
void put_rows(std::string &out, const char *kind, const Rows &rows, const std::vector<uint32_t> &order) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += kind;
    out += "\":[";
    std::vector<const build_cell_t *> cells(order.size());
    bool first = true;
    for (const build_row_t &row : rows) {
        std::fill(cells.begin(), cells.end(), nullptr);
        for (const build_cell_t &c : row.params) cells[c.col] = &c;
        out += first ? "[" : ",[";
        first = false;
        for (size_t k = 0; k < order.size(); k++) {
            if (k) out += ',';
            const build_cell_t *c = cells[order[k]];
            out += c ? c->view() : "{}";
        }
        out += ']';
    }
    out += ']';
}

// Bytes the rows of a table take at most (an absent cell is "{}"), so the text is allocated
// once: growing it doubles and copies megabytes. Capacity never written is never touched.
template <class Rows>
size_t rows_bound(const Rows &rows, const build_cols_t &cols) {
    size_t n = 16;
    for (const build_row_t &row : rows) {
        n += 3 * cols.names.size() + 3;
        for (const build_cell_t &c : row.params) n += c.len;
    }
    return n;
}

size_t keys_bound(const build_cols_t &cols) {
    size_t n = 16;
    for (const std::string &name : cols.names) n += 6 * name.size() + 3;
    return n;
}

std::string temp_path(const build_dev_t *dev, const build_srv_t *srv) {
    return dev->vars_folder + "/" + srv->name + ".temp";
}

// Entry names of a directory, "." names left out.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

bool is_temp(const std::string &name) { return name.size() > 5 && name.ends_with(".temp"); }

bool regular(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A ".temp" that a rename would move over its real file: none when they are equal, or the
// ".temp" was never written.
bool will_replace(const std::string &temp, const std::string &real) {
    return regular(temp) && file_compare_files(temp.c_str(), real.c_str()) != 0;
}

// The reason of a failed file call; the writers refuse some paths without setting errno.
const char *why(void) { return errno ? strerror(errno) : "path refused"; }

void write_file(build_t *b, const std::string &path, const std::string &text) {
    build_log("|- write %s", path.c_str());
    errno = 0;
    if (file_write(path.c_str(), text.data(), int64_t(text.size())) != int64_t(text.size()))
        build_error(b, "|- write %s error: %s", path.c_str(), why());
}

// Plans the move of the ".temp" over the real file when they differ; a ".temp" that was never
// written (its error is logged) leaves the real file alone. kept: the real file stays after
// the build, so the same build again finds it unchanged (a gateway's are in a folder made
// afresh).
void replace_changed(build_t *b, const std::string &temp, const std::string &real, bool log_write, bool kept) {
    if (!regular(temp)) return;
    if (!will_replace(temp, real)) {
        build_log("|- %s: no changes", real.c_str());
        return;
    }
    if (kept) {
        build_log_kept("|- %s: no changes", real.c_str());
        if (log_write) build_log_changed("|- write %s", real.c_str());
    } else if (log_write) {
        build_log("|- write %s", real.c_str());
    }
    build_plan_move(b, temp, real);
}

// The test's fault point: with BUILD_SWAP_FAULT=N in the environment the process ends at once
// after the Nth file operation of a journalled swap, as a kill -9 there would end it.
struct fault_t {
    long at = 0, done = 0;
    explicit fault_t(const char *journal) {
        const char *n = journal ? getenv("BUILD_SWAP_FAULT") : nullptr;
        if (n) at = strtol(n, nullptr, 10);
    }
    void step() {
        if (at > 0 && ++done == at) _exit(70);
    }
};

// Data or entries of a file or folder on disk before what depends on them.
void sync_path(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash ? path.substr(0, slash) : "/";
}

void sync_parents(const std::vector<build_move_t> &moves) {
    std::vector<std::string> dirs;
    for (const build_move_t &m : moves) dirs.push_back(parent_of(m.real));
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (const std::string &d : dirs) sync_path(d);
}

// The journal: "swap" (moves under way) or "done" (every move made, backups to drop) on its
// first line, then from, real and backup of each move, each ended by a NUL byte.
constexpr std::string_view JOURNAL_SWAP = "swap\n", JOURNAL_DONE = "done\n";

bool write_journal(const char *journal, std::string_view state, const std::vector<build_move_t> &moves) {
    std::string text(state);
    for (const build_move_t &m : moves)
        for (const std::string *s : {&m.from, &m.real, &m.backup}) text.append(s->c_str(), s->size() + 1);
    return file_solid_write(journal, text.data(), int64_t(text.size())) == int64_t(text.size());
}

// One move put back from what is on disk: its file still there means it was never made.
// Doing it twice does no harm, so a kill while it runs is undone by the next try.
bool undo_move(const build_move_t &m) {
    struct stat st;
    if (lstat(m.from.c_str(), &st) == 0) {
        if (!m.backup.empty()) unlink(m.backup.c_str());
        unlink(m.from.c_str());
        return true;
    }
    bool back = m.backup.empty() ? unlink(m.real.c_str()) == 0 || errno == ENOENT
                                 : rename(m.backup.c_str(), m.real.c_str()) == 0 || errno == ENOENT;
    if (!back) build_log("|- restore %s error: %s", m.real.c_str(), strerror(errno));
    return back;
}

bool undo_moves(const std::vector<build_move_t> &moves) {
    bool ok = true;
    for (auto m = moves.rbegin(); m != moves.rend(); ++m) ok = undo_move(*m) && ok;
    sync_parents(moves);
    return ok;
}

void remove_journal(const std::string &journal) {
    if (unlink(journal.c_str()) == 0) sync_path(parent_of(journal));
}

// A ".temp" left by a broken build would count in the signature: none survives into a new one.
void remove_temps(const std::string &dir) {
    for (const std::string &name : entries(dir))
        if (is_temp(name)) file_remove_file((dir + "/" + name).c_str());
}

// The real file can take the ".temp": missing or a regular file (a rename over a folder or
// through a link fails, or lands elsewhere).
void check_replaceable(build_t *b, const std::string &temp, const std::string &real) {
    struct stat st;
    if (!will_replace(temp, real) || lstat(real.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    build_error(b, "|- write %s error: not a regular file", real.c_str());
}

}  // namespace

std::string build_script_name(const std::string &key, size_t n, const char *ext) {
    return "_autogen_" + key + "_" + std::to_string(n) + ext;
}

std::string build_table_text(const build_srv_t *srv) {
    std::string out;
    out.reserve(64 + keys_bound(srv->node_cols) + keys_bound(srv->var_cols) + rows_bound(srv->nodes, srv->node_cols) +
                rows_bound(srv->vars, srv->var_cols));
    out = "{\"signature\":\"";
    out.append(64, '0');
    out += "\",\"keys\":{";
    std::vector<uint32_t> node_order = key_order(srv->node_cols), var_order = key_order(srv->var_cols);
    if (!srv->nodes.empty()) put_keys(out, "nodes", srv->node_cols, node_order);
    if (!srv->vars.empty()) put_keys(out, "vars", srv->var_cols, var_order);
    out += "},\"rows\":{";
    if (!srv->nodes.empty()) put_rows(out, "nodes", srv->nodes, node_order);
    if (!srv->vars.empty()) put_rows(out, "vars", srv->vars, var_order);
    out += "}}";
    return out;
}

void build_write_dev_files(build_t *b, build_dev_t *dev) {
    file_mkpath(dev->vars_folder.c_str(), DIR_MODE);
    remove_temps(dev->vars_folder);
    for (const build_srv_t &srv : dev->services) write_file(b, temp_path(dev, &srv), build_table_text(&srv));
    file_mkpath(dev->scripts_folder.c_str(), DIR_MODE);
    remove_temps(dev->scripts_folder);
    for (const build_script_t &sc : dev->scripts)
        for (size_t n = 0; n < sc.texts.size(); n++)
            write_file(b, dev->scripts_folder + "/" + build_script_name(sc.key, n + 1, ".temp"), sc.texts[n]);
}

void build_drop_dev_temps(const build_dev_t *dev) {
    remove_temps(dev->vars_folder);
    remove_temps(dev->scripts_folder);
}

void build_check_dev_files(build_t *b, const build_dev_t *dev) {
    for (const build_srv_t &srv : dev->services)
        check_replaceable(b, temp_path(dev, &srv), dev->vars_folder + "/" + srv.name + ".json");
    const std::string dir = dev->scripts_folder + "/";
    for (const build_script_t &sc : dev->scripts)
        for (size_t n = 1; n <= sc.texts.size(); n++)
            check_replaceable(b, dir + build_script_name(sc.key, n, ".temp"),
                              dir + build_script_name(sc.key, n, ".js"));
}

void build_calculate_dev_signature(build_dev_t *dev) {
    sha256_ctx_t ctx;
    sha256_init(&ctx);
    for (const std::string *dir : {&dev->vars_folder, &dev->scripts_folder}) {
        std::vector<std::string> paths;
        for (const std::string &name : entries(*dir))
            if (is_temp(name) && regular(*dir + "/" + name)) paths.push_back(*dir + "/" + name);
        std::sort(paths.begin(), paths.end());
        for (const std::string &p : paths) {
            uint8_t digest[32];
            sha256_file(digest, p.c_str());
            sha256_update(&ctx, digest, sizeof digest);
        }
    }
    sha256_final(&ctx, dev->signature);
}

void build_signature_hex(const uint8_t signature[32], char out[65]) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = digits[signature[i] >> 4];
        out[2 * i + 1] = digits[signature[i] & 15];
    }
    out[64] = 0;
}

void build_write_dev_signature(build_t *b, build_dev_t *dev) {
    char hex[65];
    build_signature_hex(dev->signature, hex);
    for (const build_srv_t &srv : dev->services) {
        std::string path = temp_path(dev, &srv);
        if (!regular(path)) continue;  // its write failed, and said so
        // Never creates the file: a table whose write failed stays missing.
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && pwrite(fd, hex, 64, SIGNATURE_AT) == 64;
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok) build_error(b, "error write signature: %s", path.c_str());
    }
}

void build_plan_move(build_t *b, const std::string &from, const std::string &to) {
    struct stat st;
    b->moves.push_back({from, to, lstat(to.c_str(), &st) == 0 ? to + ".old" : std::string()});
}

void build_drop_moves(build_t *b) {
    for (const build_move_t &m : b->moves) unlink(m.from.c_str());
    b->moves.clear();
}

std::string build_journal_path(const std::string &local_dir) { return local_dir + "/.build_swap"; }

bool build_swap(build_t *b, const char *journal) {
    std::vector<build_move_t> moves;
    moves.swap(b->moves);
    if (moves.empty()) return true;
    fault_t fault(journal);
    for (const build_move_t &m : moves) {
        // A backup left by a swap cut short is no copy of this one's old file.
        if (!m.backup.empty()) unlink(m.backup.c_str());
        if (journal) sync_path(m.from);  // a new output whole on disk before it replaces one
    }
    errno = 0;
    if (journal && !write_journal(journal, JOURNAL_SWAP, moves)) {
        build_error(b, "|- write %s error: %s", journal, why());
        for (const build_move_t &m : moves) unlink(m.from.c_str());
        return false;
    }
    fault.step();
    for (const build_move_t &m : moves) {
        errno = 0;
        bool ok = m.backup.empty() || link(m.real.c_str(), m.backup.c_str()) == 0;
        if (ok) fault.step();
        if (ok && rename(m.from.c_str(), m.real.c_str()) != 0) ok = false;
        if (!ok) {
            build_error(b, "|- write %s error: %s", m.real.c_str(), why());
            if (undo_moves(moves) && journal) remove_journal(journal);
            return false;
        }
        fault.step();
    }
    if (journal) {
        sync_parents(moves);
        // Past this mark a kill keeps the new outputs: only their backups are left to drop.
        if (!write_journal(journal, JOURNAL_DONE, moves)) build_log("|- write %s error: %s", journal, why());
        fault.step();
    }
    for (const build_move_t &m : moves)
        if (!m.backup.empty()) {
            unlink(m.backup.c_str());
            fault.step();
        }
    if (journal) remove_journal(journal);
    return true;
}

bool build_recover(const std::string &journal) {
    struct stat st;
    if (lstat(journal.c_str(), &st) != 0 && errno == ENOENT) return true;
    int64_t len = 0;
    char *text = file_read(journal.c_str(), &len);
    std::string_view all(text ? text : "", text ? size_t(len) : 0);
    const std::string state(all.substr(0, 5));
    std::vector<std::string> fields;
    for (size_t at = 5, end; at < all.size() && (end = all.find('\0', at)) != all.npos; at = end + 1)
        fields.emplace_back(all.substr(at, end - at));
    free(text);
    std::vector<build_move_t> moves;
    for (size_t i = 0; i + 2 < fields.size(); i += 3) moves.push_back({fields[i], fields[i + 1], fields[i + 2]});
    bool ok = true;
    if (state == JOURNAL_DONE) {
        for (const build_move_t &m : moves)
            if (!m.backup.empty()) unlink(m.backup.c_str());
        build_log("the last build's swap had ended: its %zu files kept", moves.size());
    } else if (state == JOURNAL_SWAP && fields.size() % 3 == 0) {
        ok = undo_moves(moves);
        build_log("the last build's swap was cut short: %zu files put back%s", moves.size(), ok ? "" : " in part");
    } else {
        ok = false;
        build_log("task error: %s: not a swap journal", journal.c_str());
    }
    if (ok) remove_journal(journal);
    return ok;
}

void build_prune_dev_files(const build_dev_t *dev) {
    std::unordered_set<std::string> keep;
    for (const build_srv_t &srv : dev->services) keep.insert(srv.name + ".json");
    for (const std::string &name : entries(dev->vars_folder))
        if (!keep.count(name)) file_remove((dev->vars_folder + "/" + name).c_str());
    keep.clear();
    const std::string dir = dev->scripts_folder + "/";
    for (const build_script_t &sc : dev->scripts)
        for (size_t n = 1; n <= sc.texts.size(); n++) keep.insert(build_script_name(sc.key, n, ".js"));
    for (const std::string &name : entries(dev->scripts_folder))
        if (name.starts_with("_autogen_") && !keep.count(name)) file_remove((dir + name).c_str());
}

void build_rename_dev_files(build_t *b, build_dev_t *dev) {
    bool kept = dev->name == BUILD_LOCAL;
    for (const build_srv_t &srv : dev->services)
        replace_changed(b, temp_path(dev, &srv), dev->vars_folder + "/" + srv.name + ".json", true, kept);
    const std::string dir = dev->scripts_folder + "/";
    for (const build_script_t &sc : dev->scripts)
        for (size_t n = 1; n <= sc.texts.size(); n++)
            replace_changed(b, dir + build_script_name(sc.key, n, ".temp"), dir + build_script_name(sc.key, n, ".js"),
                            false, kept);
}
