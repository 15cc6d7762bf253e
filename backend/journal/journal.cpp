// The scan of the programs' log directories and the "log" messages.
#include "journal.h"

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

struct log_file_t {
    std::string app;      // program directory name in upper case
    uint64_t size;        // file size at the last scan
    uint64_t offset;      // end of the last complete line taken; what follows waits for its end
    uint64_t ino;         // inode at the last scan: another one means the file was replaced
    uint32_t head_len;    // bytes of head known
    char head[HEAD_LEN];  // the file's first bytes at the last scan that opened it
    bool stale;           // not seen in the running scan
};

struct path_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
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
std::unordered_map<std::string, log_file_t, path_hash, std::equal_to<>> files;
index_t sorter;
jstr_t temp_str;
std::vector<char> buffer;  // read buffer; grows to the largest read, never shrinks
std::string lines;         // display lines of the running scan, back to back
bool primed;               // a scan ran: files found from now on are new and read whole
uint64_t seq;              // lines of the running scan
uint64_t scan_bytes;       // bytes read in the running scan
const char *scan_app;      // program directory being scanned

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
// file holding such a piece would stall there.
uint64_t take_lines(const std::string &app, char *data, uint64_t count) {
    std::string_view text(data, count);
    size_t last = text.rfind("\r\n");
    uint64_t used = last == std::string_view::npos ? 0 : last + 2;
    if (!used && count >= JOURNAL_READ_MAX) used = count;
    for (uint64_t pos = 0; pos < used;) {
        size_t end = text.substr(0, used).find("\r\n", pos);
        if (end == std::string_view::npos) end = used;
        if (end - pos >= STAMP_LEN) add_line(app, data + pos, uint32_t(end - pos));
        pos = end + 2;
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
    f.offset += take_lines(f.app, buffer.data(), uint64_t(n));
    return true;
}

void read_new(log_file_t &f, const char *path, const struct stat &st) {
    uint64_t size = uint64_t(st.st_size), ino = uint64_t(st.st_ino);
    bool changed = size != f.size || ino != f.ino || f.head_len < std::min<uint64_t>(size, HEAD_LEN);
    // Replaced or truncated: all of it is new.
    if (size < f.size || size < f.offset || ino != f.ino) f.offset = 0;
    f.size = size;
    f.ino = ino;
    if (!changed && (f.offset >= size || scan_bytes >= JOURNAL_SCAN_MAX)) return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && changed && !same_start(f, fd)) f.offset = 0;  // truncated, then refilled past its old size
    bool read = fd >= 0 && read_from(f, fd, size);
    if (fd >= 0) close(fd);
    if (!read) f.offset = size;  // unreadable: its bytes are not sent later either
}

int on_log_file(const char *, const char *path) {
    struct stat st;
    bool seen = stat(path, &st) == 0;
    auto it = files.find(std::string_view(path));
    if (it == files.end()) {
        log_file_t f{scan_app, 0, 0, seen ? uint64_t(st.st_ino) : 0, 0, {}, false};
        for (char &ch : f.app) ch = char(toupper(static_cast<unsigned char>(ch)));
        // The first scan only learns where the files end; a file that turns up later (a
        // rotation, a new program) is read from its start, so none of its lines is lost.
        if (!primed && seen) f.size = f.offset = uint64_t(st.st_size);
        it = files.emplace(path, std::move(f)).first;
    }
    it->second.stale = false;
    if (seen) read_new(it->second, path, st);
    return 0;
}

bool is_excluded(const char *name) { return std::find(excluded.begin(), excluded.end(), name) != excluded.end(); }

int on_app(const char *name, const char *path) {
    if (is_excluded(name)) return 0;
    scan_app = name;
    std::string logs = std::string(path) + "/logs";
    file_enum_ex(logs.c_str(), FILE_TYPE_FILE, on_log_file);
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
    file_enum_ex(dir, FILE_TYPE_DIR, on_app);
    primed = true;
    std::erase_if(files, [](const auto &entry) { return entry.second.stale; });
    if (sorter.count) send_lines();
    return sorter.count;
}

void journal_free(void) {
    free(dir);
    dir = nullptr;
    index_free(&sorter);
    jstr_free(&temp_str);
    files.clear();
    std::vector<char>().swap(buffer);
    std::string().swap(lines);
    primed = false;
}
