// Queries: existence, kind, size, times, free space, directory counts and the
// process-wide change table behind file_changed.
#include "base/file.h"
#include "base/file_internal.h"

#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>

// Answers questions about paths through stat, fstatat, statvfs, opendir and nftw; most queries
// return 0 when the path is null or cannot be read, while file_dirempty then returns 1 and
// file_dirsize -1. file_is_dot_entry and file_entry_type are helpers that skip "." and ".." and
// fill in an entry's type when the filesystem leaves it unknown. file_changed keeps a
// mutex-guarded table from path text to the last size, nanosecond modification time and inode it
// saw, reporting 1 when any differ; file_change_init clears that table and file_change_free also
// releases its memory.
bool file_is_dot_entry(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

int file_entry_type(int dirfd, const struct dirent *e) {
    // DT_UNKNOWN means the filesystem left the type out, so fstatat fills it in without following
    // links, keeping a link as DT_LNK.
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

// A null path counts as a failed stat, so the wrappers that use this need no check of their own.
static bool stat_of(const char *path, struct stat *st) { return path && stat(path, st) == 0; }

int file_exists(const char *path) {
    struct stat st;
    return stat_of(path, &st);
}

int file_direxists(const char *path) {
    // Opening decides, not stat: a directory that exists but cannot be opened counts as absent.
    DIR *d = path ? opendir(path) : nullptr;
    if (!d) return 0;
    closedir(d);
    return 1;
}

int file_pathexists(const char *path) { return file_exists(path) || file_direxists(path); }

int file_isdir(const char *path) {
    struct stat st;
    return stat_of(path, &st) && S_ISDIR(st.st_mode);
}

int file_isfile(const char *path) {
    struct stat st;
    return stat_of(path, &st) && S_ISREG(st.st_mode);
}

int file_type(const char *path) {
    struct stat st;
    if (!stat_of(path, &st)) return 0;
    // Anything that is not a directory, a device or a pipe included, reports FILE_TYPE_FILE.
    return S_ISDIR(st.st_mode) ? FILE_TYPE_DIR : FILE_TYPE_FILE;
}

mode_t file_mode(const char *path) {
    struct stat st;
    return stat_of(path, &st) ? st.st_mode : 0;
}

int64_t file_size(const char *path) {
    struct stat st;
    // 0 is both the size of an empty file and the failure result.
    return stat_of(path, &st) ? int64_t(st.st_size) : 0;
}

int64_t file_fdsize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
}

int64_t file_size_fd(int fd) { return file_fdsize(fd); }

int64_t file_modified(const char *path) {
    struct stat st;
    return stat_of(path, &st) ? int64_t(st.st_mtime) : 0;
}

int64_t file_created(const char *path) {
    struct stat st;
    // st_ctime is the time of the last status change, not of creation.
    return stat_of(path, &st) ? int64_t(st.st_ctime) : 0;
}

// nftw has no user argument; a walk runs on one thread, so a per-thread sum is enough.
static thread_local int64_t file_dirsize_total;

static int dirsize_cb(const char *, const struct stat *st, int flag, struct FTW *) {
    // Only regular files add to the sum; directories and links, reported as FTW_SL under FTW_PHYS,
    // add nothing.
    if (flag == FTW_F) file_dirsize_total += st->st_size;
    return 0;
}

int64_t file_dirsize(const char *dir) {
    if (!dir) return -1;
    // Reset first, because the sum persists across calls on the same thread.
    file_dirsize_total = 0;
    // FTW_PHYS: links are reported as FTW_SL and not followed.
    if (nftw(dir, dirsize_cb, 32, FTW_PHYS) != 0) return -1;
    return file_dirsize_total;
}

int64_t file_freespace(const char *path) {
    struct statvfs vs;
    if (!path || statvfs(path, &vs) != 0) return 0;
    // f_bavail counts the blocks open to unprivileged users in f_frsize units: 1000 blocks of 4096
    // bytes give 4096000.
    return int64_t(vs.f_bavail) * int64_t(vs.f_frsize);
}

int file_dir_count(const char *dir) {
    DIR *d = dir ? opendir(dir) : nullptr;
    if (!d) return 0;
    int n = 0;
    // Hidden names other than "." and ".." are counted.
    while (struct dirent *e = readdir(d))
        if (!file_is_dot_entry(e->d_name)) n++;
    closedir(d);
    return n;
}

int file_dirempty(const char *dir) {
    DIR *d = dir ? opendir(dir) : nullptr;
    // A directory that cannot be opened reports empty.
    if (!d) return 1;
    int empty = 1;
    while (struct dirent *e = readdir(d))
        if (!file_is_dot_entry(e->d_name)) {
            empty = 0;
            break;
        }
    closedir(d);
    return empty;
}

namespace {
// What file_changed saw last. Whole-second times miss a rewrite within the same
// second, so the full-precision time and the inode (a replaced file) count too.
struct Seen {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t ino = 0;
    // Two states are equal only when size, time and inode all match.
    bool operator==(const Seen &) const = default;
};
// Transparent hashing lets a lookup use the caller's text without a copy.
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using ChangeTable = std::unordered_map<std::string, Seen, PathHash, std::equal_to<>>;
std::mutex file_changes_lock;
ChangeTable file_changes;
}  // namespace

int file_changed(const char *path) {
    if (!path) return 0;
    Seen now;
    struct stat st;
    // A missing or unreadable file leaves now all zero, the same as the state stored on first
    // sight.
    if (stat(path, &st) == 0)
        now = {int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, uint64_t(st.st_ino)};
    std::lock_guard<std::mutex> g(file_changes_lock);
    auto it = file_changes.find(std::string_view(path));
    // A path seen for the first time is stored as all zero, so an existing file reports 1 on its
    // first call and a missing one reports 0.
    if (it == file_changes.end()) it = file_changes.emplace(path, Seen{}).first;
    if (it->second == now) return 0;
    it->second = now;
    return 1;
}

void file_change_init(void) {
    std::lock_guard<std::mutex> g(file_changes_lock);
    file_changes.clear();
}

void file_change_free(void) {
    std::lock_guard<std::mutex> g(file_changes_lock);
    // Swapping with an empty table releases its buckets, which clear alone would keep.
    ChangeTable().swap(file_changes);
}
