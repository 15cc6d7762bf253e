// The record of the last completed build: a build of the same input over outputs that are
// still what that build wrote would change nothing, so its task log is replayed instead.
//
// The record ("<local_dir>/.build_state") holds the digest of everything the build depends on
// (the build text, the folders, the package key and script, the expansion's settings), every
// output file's size, times and inode, the folders whose entries an unchanged build would
// prune, and the task log of such a build. It is removed before a build starts for real and
// written only when that build ran through without an error or a cancel.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/file.h"
#include "base/sha.h"
#include "base/xson.h"
#include "build.h"

namespace {

const char MAGIC[] = "builder state 1\n";

// Which entries of a folder an unchanged build would remove unless they are its outputs.
enum prune_t : char {
    PRUNE_ALL = 'a',       // the vars folder: every entry but "." names
    PRUNE_SCRIPTS = 's',   // the scripts folder: "_autogen_" names and ".temp" leftovers
    PRUNE_PACKAGES = 'p',  // a gateway's folder: "data_" names
};

bool pruned(char kind, std::string_view name) {
    if (name.starts_with('.')) return false;
    if (kind == PRUNE_SCRIPTS) return name.starts_with("_autogen_") || name.ends_with(".temp");
    if (kind == PRUNE_PACKAGES) return name.starts_with(BUILD_PACKAGE_PREFIX);
    return true;
}

struct stamp_t {
    int64_t size, mtime, ctime;
    uint64_t ino;
    bool operator==(const stamp_t &) const = default;
};

// A rewrite, even one that keeps the size and sets the old modification time back, moves the
// change time or the inode.
bool stamp_of(const std::string &path, stamp_t *s) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    s->size = int64_t(st.st_size);
    s->mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s->ctime = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s->ino = uint64_t(st.st_ino);
    return true;
}

void put_text(std::string &out, char kind, std::string_view head, std::string_view text) {
    out += kind;
    out += ' ';
    out += head;
    out += std::to_string(text.size());
    out += '\n';
    out += text;
    out += '\n';
}

void hash_text(sha256_ctx_t *ctx, std::string_view text) {
    uint64_t n = text.size();
    uint8_t len[8];
    for (int i = 0; i < 8; i++) len[i] = uint8_t(n >> (8 * i));
    sha256_update(ctx, len, sizeof len);
    sha256_update(ctx, text.data(), text.size());
}

std::string_view param(const char *p) { return p ? p : ""; }

// Reads the record front to back; any damage makes it no record.
struct reader_t {
    const char *p, *end;

    bool line(std::string_view *out) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        if (!nl) return false;
        *out = {p, size_t(nl - p)};
        p = nl + 1;
        return true;
    }
    // A record: its kind letter, up to four numbers and the length of the text that follows
    // on the next line; *count the numbers before the length.
    bool record(char *kind, int64_t nums[4], int *count, std::string_view *text) {
        std::string_view head;
        if (!line(&head) || head.size() < 2 || head[1] != ' ') return false;
        *kind = head[0];
        std::string h(head.substr(2));
        int64_t v[5];
        int n = 0;
        for (const char *s = h.c_str(); n < 5;) {
            char *e = nullptr;
            errno = 0;
            v[n++] = strtoll(s, &e, 10);
            if (e == s || errno || (*e != ' ' && *e != 0)) return false;
            if (!*e) break;
            s = e + 1;
        }
        int64_t len = v[n - 1];
        if (len < 0 || len >= end - p || p[len] != '\n') return false;
        *count = n - 1;
        for (int i = 0; i + 1 < n; i++) nums[i] = v[i];
        *text = {p, size_t(len)};
        p += len + 1;
        return true;
    }
};

// The digest of a file's content; a word for a missing file, and the current time for one
// that cannot be read, so that no record matches a build that does not know what it reads.
std::string file_digest(const char *path) {
    uint8_t d[32];
    errno = 0;
    if (sha256_file(d, path) != 0) {
        if (errno == ENOENT) return "missing";
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return "unreadable " + std::string(path) + " " + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
    }
    return std::string(reinterpret_cast<const char *>(d), sizeof d);
}

}  // namespace

void build_state_init(build_state_t *st, const build_t *b, const char *text, int len) {
    st->path = b->local_dir + "/.build_state";
    st->log.clear();
    // Another builder may write other outputs for the same input: its own program is hashed
    // once per process (the program file may be replaced while it runs; this one does not
    // change).
    static const std::string self = file_digest("/proc/self/exe");
    const std::string pack = build_pack_path(), script = file_digest(pack.c_str());
    sha256_ctx_t ctx;
    sha256_init(&ctx);
    hash_text(&ctx, MAGIC);
    for (std::string_view s : {std::string_view(b->local_dir), std::string_view(b->gateways_dir),
                               param(build_param_random_hash), std::string_view(pack), std::string_view(script),
                               std::string_view(self), param(xson_param_directive), param(xson_param_proto_root)})
        hash_text(&ctx, s);
    hash_text(&ctx, std::to_string(xson_param_max_size));
    hash_text(&ctx, text ? std::string_view(text, size_t(len > 0 ? len : 0)) : std::string_view());
    sha256_final(&ctx, st->digest);
}

bool build_state_replay(const build_state_t *st, const build_t *b) {
    if (b->errors || build_cancel) return false;
    // A FIFO in the record's place would block the build, and a link could hand it any file:
    // either is no record.
    int64_t n = 0;
    char *text = file_read_ex(st->path.c_str(), &n, FILE_OPEN_NOFOLLOW, nullptr);
    if (!text) return false;
    std::string record(text, size_t(n));
    free(text);
    const char *data = record.data();
    reader_t r{data, data + n};
    std::string_view magic(MAGIC, sizeof MAGIC - 1), digest;
    char hex[65];
    build_signature_hex(st->digest, hex);
    bool ok = n >= int64_t(magic.size()) && std::string_view(data, magic.size()) == magic;
    r.p += ok ? magic.size() : 0;
    ok = ok && r.line(&digest) && digest == std::string_view(hex, 64);
    std::unordered_set<std::string_view> files;
    std::vector<std::string_view> lines;
    for (bool ended = false; ok && !ended;) {
        char kind = 0;
        int64_t nums[4] = {};
        int count = 0;
        std::string_view text;
        if (r.p < r.end && *r.p == 'E') {
            ended = r.p + 2 == r.end && r.p[1] == '\n';
            ok = ended;
        } else if (!r.record(&kind, nums, &count, &text) || count != (kind == 'F' ? 4 : 0)) {
            ok = false;
        } else if (kind == 'F') {
            stamp_t want{nums[0], nums[1], nums[2], uint64_t(nums[3])}, have;
            std::string path(text);
            ok = stamp_of(path, &have) && have == want;
            files.insert(text);
        } else if (kind == 'A') {
            struct stat sb;
            ok = lstat(std::string(text).c_str(), &sb) != 0 && errno == ENOENT;
        } else if (kind == PRUNE_ALL || kind == PRUNE_SCRIPTS || kind == PRUNE_PACKAGES) {
            // The outputs come before their folders' rules: an entry that is none of them
            // would be removed by a build.
            std::string dir(text);
            DIR *d = opendir(dir.c_str());
            ok = d != nullptr;
            while (ok)
                if (struct dirent *e = readdir(d)) ok = !pruned(kind, e->d_name) || files.count(dir + "/" + e->d_name);
                else
                    break;
            if (d) closedir(d);
        } else if (kind == 'L') {
            lines.push_back(text);
        } else {
            ok = false;
        }
    }
    if (ok)
        for (std::string_view l : lines) build_log("%.*s", int(l.size()), l.data());
    return ok;
}

void build_state_begin(build_state_t *st) {
    if (unlink(st->path.c_str()) != 0 && errno != ENOENT)
        build_log("|- warning: can't remove %s: %s", st->path.c_str(), strerror(errno));
    st->log.clear();
    build_log_keep = &st->log;
}

void build_state_end(build_state_t *st) {
    (void)st;
    build_log_keep = nullptr;
}

void build_state_save(build_state_t *st, const build_t *b) {
    char hex[65];
    build_signature_hex(st->digest, hex);
    std::string out = MAGIC;
    out.append(hex, 64).append("\n");
    bool ok = true;
    auto file = [&](const std::string &path) {
        stamp_t s;
        ok = ok && stamp_of(path, &s);
        if (ok)
            put_text(out, 'F',
                     std::to_string(s.size) + " " + std::to_string(s.mtime) + " " + std::to_string(s.ctime) + " " +
                         std::to_string(s.ino) + " ",
                     path);
    };
    const build_dev_t *loc = b->loc_dev;
    for (const build_srv_t &srv : loc->services) file(loc->vars_folder + "/" + srv.name + ".json");
    put_text(out, PRUNE_ALL, "", loc->vars_folder);
    for (const build_script_t &sc : loc->scripts)
        for (size_t n = 1; n <= sc.texts.size(); n++)
            file(loc->scripts_folder + "/" + build_script_name(sc.key, n, ".js"));
    put_text(out, PRUNE_SCRIPTS, "", loc->scripts_folder);
    for (const build_dev_t &dev : b->devs) {
        if (&dev == loc) continue;
        std::string dir = b->gateways_dir + "/" + dev.name;
        std::string package = build_package_path(b, &dev);
        file(package + ".tar.gz");
        file(package + ".signature");
        put_text(out, PRUNE_PACKAGES, "", dir);
        put_text(out, 'A', "", dev.folder);
    }
    for (const std::string &l : st->log) put_text(out, 'L', "", l);
    out += "E\n";
    std::string temp = st->path + ".temp";
    if (!ok || file_write(temp.c_str(), out.data(), int64_t(out.size())) != int64_t(out.size()) ||
        file_move(temp.c_str(), st->path.c_str()) != 0)
        unlink(temp.c_str());
}
