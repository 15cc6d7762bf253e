// The scan of the programs' log directories and the "log" messages.
#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/index.h"
#include "base/jstr.h"
#include "base/logger.h"
#include "base/str_util.h"
#include "rpc/service.h"

const char *journal_param_exclude_apps = "journal,box_wizard,warden,callcon";

namespace {

#define EVENT "log"

// A log starts with its first line's stamp (to the millisecond): these first bytes tell a file
// truncated and refilled past its old size between two scans from one that only grew.
constexpr uint32_t HEAD_LEN = 32;

struct app_t {
    std::string name;   // program directory name
    std::string upper;  // the name shown: in upper case
    bool listed;        // its log directory was read in the running scan
};

struct log_file_t {
    const app_t *app;     // the program whose directory held it at the last scan
    uint64_t size;        // file size at the last scan
    uint64_t offset;      // end of the last complete line taken; what follows waits for its end
    int64_t mtime;        // ns: a refill to the very same size changes only this
    uint32_t head_len;    // bytes of head known
    char head[HEAD_LEN];  // the file's first bytes at the last scan that opened it
    bool stale;           // not seen in the running scan
};

struct path_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A file is known by its device and inode, not its name: a file renamed (a rotation by hand)
// goes on from where it was, and a new file under an old name is new.
struct file_id_t {
    uint64_t dev, ino;
    bool operator==(const file_id_t &) const = default;
};

struct file_id_hash {
    size_t operator()(const file_id_t &k) const { return std::hash<uint64_t>{}(k.ino ^ (k.dev * 0x9E3779B97F4A7C15u)); }
};

constexpr uint32_t STAMP_LEN = 19;  // "Mon dd hh:mm:ss.mmm"
// Sort key: the stamp in ms above the line's number in the scan, so lines of one millisecond
// keep their file order (the index's sort is not stable). Lines of a scan stay far below
// 2^SEQ_BITS because a scan reads at most JOURNAL_SCAN_MAX + JOURNAL_READ_MAX bytes.
constexpr int SEQ_BITS = 21;
constexpr int64_t TIME_MAX = (int64_t(1) << (63 - SEQ_BITS)) - 1;

char *dir;
uint32_t app_max_len;
std::vector<std::string> excluded;
// Programs by directory name; records point into it, so entries are never removed.
std::unordered_map<std::string, app_t, path_hash, std::equal_to<>> apps;
std::unordered_map<file_id_t, log_file_t, file_id_hash> files;
index_t sorter;
jstr_t temp_str;
std::vector<char> buffer;  // read buffer; grows to the largest read, never shrinks
std::string lines;         // display lines of the running scan, back to back
bool primed;               // a scan ran: files found from now on are new and read whole
uint64_t seq;              // lines of the running scan
uint64_t scan_bytes;       // bytes read in the running scan

// A WebSocket peer must drop the connection on a text message that is not UTF-8, and a log
// line cut at the writer's length limit may end inside a character: bad bytes become "?".
void make_utf8(char *line, uint32_t len) {
    for (char *p = line, *end = line + len; p < end;) {
        char *bad = str_utf8_check(p);
        if (bad) *bad = '?';
        p = bad ? bad + 1 : p + strlen(p) + 1;
    }
}

void add_line(const std::string &app, char *line, uint32_t len) {
    line[len] = 0;  // the stamp reader wants a terminated text; the byte was '\r' or spare
    make_utf8(line, len);
    int64_t t = std::clamp<int64_t>(logger_strtotime(line), 0, TIME_MAX);
    size_t start = lines.size();
    lines += app;
    if (app.size() < app_max_len) lines.append(app_max_len - app.size(), ' ');
    lines += " | ";
    lines.append(line, len);
    index_add_uint64_t(&sorter, (t << SEQ_BITS) | int64_t(seq++), (uint64_t(start) << 32) | (lines.size() - start));
}

// Takes the complete lines of data (count bytes, one spare byte after them) and returns the
// bytes they span. A piece as long as a whole read with no line end is taken as a line, or a
// file holding such a piece would stall there. A run of NUL bytes ends a line too: a power cut
// can leave a log's saved size over blocks never written, which read as zeros; they hold no
// text, what precedes them is a line cut short and what follows is the next line.
uint64_t take_lines(const std::string &app, char *data, uint64_t count) {
    constexpr size_t NONE = std::string_view::npos;
    std::string_view text(data, count);
    size_t last_crlf = text.rfind("\r\n"), last_nul = text.rfind('\0');
    size_t used = std::max<size_t>(last_crlf == NONE ? 0 : last_crlf + 2, last_nul == NONE ? 0 : last_nul + 1);
    if (!used && count >= JOURNAL_READ_MAX) used = text.size();
    // The next line end of each kind, searched again only once passed: one pass over the data.
    size_t crlf = text.find("\r\n"), nul = text.find('\0');
    for (size_t pos = 0; pos < used;) {
        if (crlf < pos) crlf = text.find("\r\n", pos);
        if (nul < pos) nul = text.find('\0', pos);
        size_t end = std::min<size_t>({crlf, nul, used});
        if (end - pos >= STAMP_LEN) add_line(app, data + pos, uint32_t(end - pos));
        pos = end == nul ? std::min<size_t>(text.find_first_not_of('\0', end), used) : end + 2;
    }
    return used;
}

// Whether the file still starts with the bytes it started with; keeps its start for the next scan.
bool same_start(log_file_t &f, int fd) {
    char head[HEAD_LEN];
    ssize_t n = pread(fd, head, HEAD_LEN, 0);
    if (n < 0) return true;
    bool same = uint32_t(n) >= f.head_len && memcmp(head, f.head, f.head_len) == 0;
    memcpy(f.head, head, size_t(n));
    f.head_len = uint32_t(n);
    return same;
}

// Takes the complete lines from the offset on; false when the file cannot be read.
bool read_from(log_file_t &f, int fd, uint64_t size) {
    if (f.offset >= size || scan_bytes >= JOURNAL_SCAN_MAX) return true;
    uint64_t want = std::min<uint64_t>(size - f.offset, JOURNAL_READ_MAX);
    if (buffer.size() < want + 1) buffer.resize(want + 1);
    ssize_t n = pread(fd, buffer.data(), want, off_t(f.offset));
    if (n <= 0) return false;
    scan_bytes += uint64_t(n);
    f.offset += take_lines(f.app->upper, buffer.data(), uint64_t(n));
    return true;
}

int64_t mtime_of(const struct stat &st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// Whether the file's size or time changed since the last scan: only its first bytes can tell
// growth from a truncation and refill (or a deleted file's inode taken by a new one).
bool changed(const log_file_t &f, const struct stat &st) {
    uint64_t size = uint64_t(st.st_size);
    return size != f.size || mtime_of(st) != f.mtime || f.head_len < std::min<uint64_t>(size, HEAD_LEN);
}

void read_new(log_file_t &f, const file_id_t &id, int dir_fd, const char *name, const struct stat &listed) {
    if (!changed(f, listed) && (f.offset >= f.size || scan_bytes >= JOURNAL_SCAN_MAX)) return;
    // A FIFO or a device swapped in for a log between its listing and its open must neither
    // block the open nor be read, nor a link be followed.
    struct stat st;
    int fd = file_open_regular_at(dir_fd, name, FILE_OPEN_NOFOLLOW, &st);
    if (fd >= 0 && (uint64_t(st.st_dev) != id.dev || uint64_t(st.st_ino) != id.ino)) {
        close(fd);  // another file took the name since the listing: the next scan sees it
        return;
    }
    if (fd < 0) st = listed;
    uint64_t size = uint64_t(st.st_size);
    bool grown_or_refilled = changed(f, st);
    if (size < f.size || size < f.offset) f.offset = 0;  // truncated: all of it is new
    f.size = size;
    f.mtime = mtime_of(st);
    if (fd >= 0 && grown_or_refilled && !same_start(f, fd)) f.offset = 0;  // truncated, then refilled past its old size
    bool read = fd >= 0 && read_from(f, fd, size);
    if (fd >= 0) close(fd);
    if (!read) f.offset = size;  // unreadable: its bytes are not sent later either
}

void on_log_file(app_t &app, int dir_fd, const char *name) {
    if (name[0] == '.') return;  // hidden files, "." and ".." are no logs
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    file_id_t id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    auto it = files.find(id);
    if (it == files.end()) {
        log_file_t f{&app, 0, 0, mtime_of(st), 0, {}, false};
        // The first scan only learns where the files end; a file that turns up later (a
        // rotation, a new program) is read from its start, so none of its lines is lost.
        if (!primed) f.size = f.offset = uint64_t(st.st_size);
        it = files.emplace(id, f).first;
    }
    it->second.app = &app;
    it->second.stale = false;
    read_new(it->second, id, dir_fd, name, st);
}

// The regular files of "<program>/logs"; false when it cannot be listed, so that the records of
// its files are kept for the scan it can be listed again.
bool scan_logs(app_t &app, const char *app_path) {
    std::string path = std::string(app_path) + "/logs";
    int dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    DIR *d = dir_fd >= 0 ? fdopendir(dir_fd) : nullptr;
    if (!d) {
        if (dir_fd >= 0) close(dir_fd);
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        on_log_file(app, dir_fd, e->d_name);
    }
    closedir(d);
    return true;
}

bool is_excluded(const char *name) { return std::find(excluded.begin(), excluded.end(), name) != excluded.end(); }

int on_app(const char *name, const char *path) {
    if (is_excluded(name)) return 0;
    auto it = apps.find(std::string_view(name));
    if (it == apps.end()) {
        app_t app{name, name, false};
        for (char &ch : app.upper) ch = char(toupper(static_cast<unsigned char>(ch)));
        it = apps.emplace(name, std::move(app)).first;
    }
    it->second.listed = scan_logs(it->second, path);
    return 0;
}

int on_app_width(const char *name, const char *) {
    app_max_len = std::max(app_max_len, uint32_t(strlen(name)));
    return 0;
}

void send_lines(void) {
    index_sort(&sorter);
    jstr_reset(&temp_str);
    jstr_opn_arr(&temp_str);
    for (uint64_t i = 0; i < sorter.count; i++) {
        uint64_t at;
        memcpy(&at, index_get_item(&sorter, int64_t(i)), sizeof at);
        jstr_ustr(&temp_str, lines.data() + (at >> 32), int64_t(at & 0xFFFFFFFFu));
    }
    jstr_cls_arr(&temp_str);
    ns_rpc_subscription_data(nullptr, EVENT, temp_str.buf, int(temp_str.len));
}

}  // namespace

void journal_config(cfg_t *cfg) {
    journal_param_exclude_apps = cfg_str(cfg, "exclude_apps", journal_param_exclude_apps);
    excluded.clear();
    std::string_view list(journal_param_exclude_apps ? journal_param_exclude_apps : "");
    for (size_t pos = 0; pos <= list.size();) {
        size_t end = std::min(list.find(',', pos), list.size());
        excluded.emplace_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
}

void journal_init(void) {
    const char *root = file_here("..");
    dir = static_cast<char *>(malloc(strlen(root) + 1));
    file_realpath(root, dir);
    index_init(&sorter, sizeof(uint64_t), 1024);
    jstr_init(&temp_str, 1024);
    file_enum_ex(dir, FILE_TYPE_DIR, on_app_width);
    service_subscription(EVENT, nullptr, nullptr, "data");
}

void journal_poll(void) {
    if (ns_rpc_subscription_count(EVENT) > 0) journal_scan();
}

uint64_t journal_scan(void) {
    index_reset(&sorter);
    lines.clear();
    seq = scan_bytes = 0;
    for (auto &entry : files) entry.second.stale = true;
    for (auto &entry : apps) entry.second.listed = false;
    file_enum_ex(dir, FILE_TYPE_DIR, on_app);
    primed = true;
    // A file not found is gone when its directory was listed or is excluded now. A directory
    // missing or unreadable for a while keeps its files' records, so what was sent before it
    // went is not sent again when it comes back (a file with another inode is new, read whole).
    std::erase_if(files, [](const auto &entry) {
        const log_file_t &f = entry.second;
        return f.stale && (f.app->listed || is_excluded(f.app->name.c_str()));
    });
    if (sorter.count) send_lines();
    return sorter.count;
}

void journal_free(void) {
    free(dir);
    dir = nullptr;
    index_free(&sorter);
    jstr_free(&temp_str);
    files.clear();
    apps.clear();
    std::vector<char>().swap(buffer);
    std::string().swap(lines);
    primed = false;
}
