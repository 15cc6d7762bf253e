// Disk cleaner on its worker thread: when the trend directory grows past its limit or the file
// system runs short, every file loses the same share of its oldest rows, files of variables that
// left the table first. It holds at most one named mutex at a time, and never "UPLOAD" while
// waiting for a file's name.
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/mtx.h"
#include "base/thrd.h"
#include "drv/cron.h"
#include "trends.h"

const char *trend_param_cleanup_period = "0 4 * * *";
int64_t trend_param_cleanup_buffer_size = 1048576;
int64_t trend_param_min_free_space = 1000;
int64_t trend_param_max_trends_size = 0;
int64_t (*trend_on_free_space)(const char *dir) = file_freespace;
int (*trend_on_drop)(int fd, int64_t len) = [](int fd, int64_t len) {
    return fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, off_t(len));
};
std::atomic<uint32_t> trend_files_replaced{0};

namespace {

constexpr uint64_t MIB = uint64_t(1) << 20;

thrd_ctx_t thrd;
uint64_t next_due;
bool first_run;
// The size of the trend files after the cleaner's last look at this directory, -1 before it:
// what they grew since is theirs to give back when other files hold the free-space reserve.
int64_t size_after = -1;
std::string size_dir;
// The trend directory with its links resolved, at the start of each run: the size walk does
// not follow a link, so a directory reached through one would count as empty.
std::string root;

void resolve_root(void) {
    char *real = realpath(trend_param_dir, nullptr);
    root = real ? real : trend_param_dir;
    free(real);
}

std::string path_of(const std::string &name) { return root + "/" + name; }

// A variable's name may be a link to its file on another disk: the size is that file's.
int64_t size_of(const std::string &path, bool live) {
    struct stat st;
    int rc = live ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    return rc == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

// The cleaner's own directory in the trend directory: a cut copies the rows kept to a file of
// the same name in it, then renames the copy over the file. No variable's file can be there
// (a name with "/" is refused), so whatever is in it is a copy a kill left, and goes.
constexpr const char CUT_DIR[] = ".~cut";
// A variable of the table bears that name, at the last listing: its file must not be kept from
// being made.
bool cut_dir_taken;

// A file of the directory the cleaner may cut: its name, size and whether it is a variable's.
struct entry_t {
    std::string name;
    int64_t size;
    bool live;
};

// The first row time a recorder writes: 2000-01-01 in ms. A zero-filled image decodes as rows
// of 1970 in time order; no clock the recorder trusts is ever that early.
constexpr uint64_t FIRST_ROW_TIME = 946684800000;

// The rows of a file that no variable names look like the recorder's: the first 64 and the
// last decode as rows in time order (milliseconds below 1000) from 2000 on. A key, a log file of
// whole rows or a zero-filled image put there by another program does not.
bool looks_like_rows(int dir, const char *name, int64_t size) {
    constexpr int64_t HEAD = 64;
    int64_t rows = size / TREND_ROW_SIZE, n = std::min(rows, HEAD);
    if (rows <= 0) return false;
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint8_t> buf(size_t(n + 1) * TREND_ROW_SIZE);
    bool ok = pread(fd, buf.data(), size_t(n) * TREND_ROW_SIZE, 0) == ssize_t(n) * TREND_ROW_SIZE &&
              pread(fd, buf.data() + n * TREND_ROW_SIZE, TREND_ROW_SIZE, off_t((rows - 1) * TREND_ROW_SIZE)) ==
                  TREND_ROW_SIZE;
    close(fd);
    uint64_t prev = 0;
    for (int64_t i = 0; ok && i <= n; i++) {
        const uint8_t *row = buf.data() + i * TREND_ROW_SIZE;
        trend_change_t c;
        trend_decode(row, &c);
        ok = (uint16_t(row[4] << 8 | row[5]) & 0x3ff) < 1000 && c.time >= prev && c.time >= FIRST_ROW_TIME;
        prev = c.time;
    }
    return ok;
}

// The files the cleaner owns, in directory order: the files of the table's variables (a symbolic
// link stands for the file it names, history moved to another disk), and files that the recorder
// could have made (private to their owner, whole rows that look like rows, no link), with a
// second hard link or not (a hard-link backup of the directory must not hide every file from the
// limits). Anything else is neither counted, cut nor deleted.
bool list_files(std::vector<entry_t> *files) {
    DIR *d = opendir(root.c_str());
    if (!d) return false;
    mtx_lock(TREND_UPLOAD_LOCK);
    cut_dir_taken = trend_is_var(CUT_DIR);
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        bool live = trend_name_ok(e->d_name) && trend_is_var(e->d_name);
        if (!trend_name_ok(e->d_name) || fstatat(dirfd(d), e->d_name, &st, live ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (live || (st.st_size % TREND_ROW_SIZE == 0 && !(st.st_mode & (S_IRWXG | S_IRWXO))))
            files->push_back({e->d_name, int64_t(st.st_size), live});
    }
    mtx_unlock(TREND_UPLOAD_LOCK);
    // Read outside "UPLOAD": a reload does not wait for the cleaner's reads.
    std::erase_if(*files, [d](const entry_t &f) {
        return !f.live && f.size > 0 && !looks_like_rows(dirfd(d), f.name.c_str(), f.size);
    });
    closedir(d);
    return true;
}

// A limit in bytes; off (0) when it is larger than the file system: such a limit can never be
// met, and a product past 64 bits would wrap into a small one that cuts all history.
uint64_t limit_of(int64_t mib, uint64_t disk, const char *key) {
    if (mib <= 0) return 0;
    if (uint64_t(mib) > disk / MIB) {
        trend_log_cln("%s %jd MiB is more than the file system holds (%ju B): rule off", key, intmax_t(mib),
                      uintmax_t(disk));
        return 0;
    }
    return uint64_t(mib) * MIB;
}

// Deletes what a kill left in the cleaner's directory (the file each copy was made of is whole)
// and the directory. Not followed when it is a link; a file of that name is not the cleaner's.
void clear_cut_dir(void) {
    std::string sub = path_of(CUT_DIR);
    int fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
    rmdir(sub.c_str());
}

// When the free-space shortfall is more than the trend files can give (all their rows but each
// variable's last), other files hold the reserve: cutting all history would not restore it. The
// rule then takes only what the files grew since the last run, and only once the free space
// would not hold that much again.
uint64_t reachable_shortage(uint64_t shortage, uint64_t reach, uint64_t size, int64_t free) {
    if (shortage <= reach) return shortage;
    uint64_t grown = size_after >= 0 && size > uint64_t(size_after) ? size - uint64_t(size_after) : 0;
    uint64_t take = uint64_t(free) < grown ? grown : 0;
    trend_log_cln("! min_free_space cannot be met: %ju B short, the trend files can give %ju B; other files hold "
                  "the space. Cut: %ju B (the growth since the last run, %ju B, when the free space would not "
                  "hold it again)",
                  uintmax_t(shortage), uintmax_t(reach), uintmax_t(take), uintmax_t(grown));
    return take;
}

uint64_t space_check(void) {
    trend_log_cln("------------------------- CHECK SPACE -");
    resolve_root();
    clear_cut_dir();
    if (root != size_dir) size_dir = root, size_after = -1;
    struct statvfs vfs;
    uint64_t disk = statvfs(root.c_str(), &vfs) == 0 ? uint64_t(vfs.f_blocks) * vfs.f_frsize : 0;
    uint64_t max = limit_of(trend_param_max_trends_size, disk, "max_trends_size");
    uint64_t min = limit_of(trend_param_min_free_space, disk, "min_free_space");
    mtx_lock(TREND_UPLOAD_LOCK);
    bool loaded = trend_has_vars();
    mtx_unlock(TREND_UPLOAD_LOCK);
    std::vector<entry_t> files;
    uint64_t size = 0, reach = 0;
    bool listed = list_files(&files);
    if (listed)
        for (const entry_t &f : files) {
            size += uint64_t(f.size);
            // A stale file may go whole; a variable's file (or any, with no table) keeps a row.
            reach += uint64_t(loaded && !f.live ? f.size : std::max<int64_t>(f.size - TREND_ROW_SIZE, 0));
        }
    trend_log_cln("trends size:     %20ju B", uintmax_t(size));
    trend_log_cln("max trends size: %20ju B", uintmax_t(max));
    int64_t free = trend_on_free_space(root.c_str());
    trend_log_cln("free space:      %20ju B", uintmax_t(free));
    trend_log_cln("min free space:  %20ju B", uintmax_t(min));
    uint64_t over = max && size > max ? size - max : 0;
    uint64_t shortage = min && free >= 0 && uint64_t(free) < min ? min - uint64_t(free) : 0;
    if (shortage) shortage = reachable_shortage(shortage, reach, size, free);
    // A directory that cannot be listed has no size to grow from.
    size_after = listed ? int64_t(size) : -1;
    uint64_t to_free = std::max(over, shortage);
    trend_log_cln("to cleanup:      %20ju B", uintmax_t(to_free));
    return to_free;
}

// Deletes a stale file unless a reload made its name a variable since the listing: whether it
// went. Runs under the file's name; "UPLOAD" is taken second, which is safe: a reload takes no
// file's name.
bool remove_stale(const std::string &name, const std::string &path) {
    mtx_lock(TREND_UPLOAD_LOCK);
    bool live = trend_is_var(name.c_str());
    mtx_unlock(TREND_UPLOAD_LOCK);
    if (live) return false;
    if (unlink(path.c_str()) == 0) return true;
    trend_log_cln("- %s | cannot delete", path.c_str());
    return false;
}

// The cleaner's directory in dir, made when missing: its descriptor, or -1 with errno.
int open_cut_dir(const std::string &dir) {
    if (dir == root && cut_dir_taken) return errno = EEXIST, -1;
    std::string sub = dir + "/" + CUT_DIR;
    if (mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    return open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes the bytes of src from at to end to dst: 0 or the errno.
int copy_range(int src, int dst, off_t at, off_t end) {
    std::vector<char> buf(size_t(std::clamp<int64_t>(trend_param_cleanup_buffer_size, TREND_ROW_SIZE, 64 << 20)));
    while (at < end) {
        ssize_t n = pread(src, buf.data(), size_t(std::min<off_t>(off_t(buf.size()), end - at)), at);
        if (n <= 0) return n < 0 ? errno : EIO;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(dst, buf.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : ENOSPC;
            done += w;
        }
        at += n;
    }
    return 0;
}

// Copies the rows of src after its first cut bytes to a new file in the cleaner's directory in
// its directory at and renames the copy over the file name there: 0 or the errno (the file is
// then whole). Whatever is at the copy's name goes first: a link there is never written
// through, a FIFO never waited on.
int copy_over(int src, const std::string &at, const std::string &name, off_t cut, off_t size) {
    int dir = open_cut_dir(at);
    if (dir < 0) return errno;
    unlinkat(dir, name.c_str(), 0);
    int dst = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int err = dst < 0 ? errno : copy_range(src, dst, cut, size);
    if (!err && fsync(dst) != 0) err = errno;
    if (dst >= 0) close(dst);
    if (!err && renameat(dir, name.c_str(), AT_FDCWD, (at + "/" + name).c_str()) != 0) err = errno;
    if (!err) trend_files_replaced.fetch_add(1, std::memory_order_release);
    if (err && dst >= 0) unlinkat(dir, name.c_str(), 0);
    close(dir);
    rmdir((at + "/" + CUT_DIR).c_str());
    return err;
}

// Without a copy, the first cut bytes go in place: whole blocks where the file system drops
// them at once (ext4, XFS), else by moving the rows kept forward, which a kill can leave with
// rows twice. Returns the bytes cut.
int64_t cut_in_place(int fd, int64_t blksize, int64_t cut) {
    int64_t blocks = blksize > 0 ? cut / blksize * blksize : 0;
    if (blocks > 0 && trend_on_drop(fd, blocks) == 0) return blocks;
    return file_trunc_fd(fd, 0, cut, trend_param_cleanup_buffer_size) == 0 ? cut : 0;
}

// Cuts the first cut bytes of a file. The rows kept are copied to a new file that is renamed over
// it, so a kill at any moment leaves it whole or cut, and another hard link keeps the old content
// whole. A variable's name that is a symbolic link is cut in the file it names: the copy is made
// and renamed beside that file, on its disk, and the link stays. When the file system has no
// room for the copy, the cut is made in place, unless the file has another hard link. Both work
// on the one descriptor checked here, whatever is put at the name meanwhile. Returns the bytes
// cut. Runs under the file's name.
int64_t cut_file(const std::string &name, bool live, int64_t cut) {
    std::string path = path_of(name);
    int follow = live ? 0 : FILE_OPEN_NOFOLLOW;
    struct stat st;
    int fd = file_open_regular(path.c_str(), FILE_OPEN_WRITE | follow, &st);
    // A file its owner made read-only can still be copied; in place it is not cut.
    if (fd == FILE_ERR_OPEN && errno == EACCES) fd = file_open_regular(path.c_str(), follow, &st);
    char target[FILE_PATH_MAX];
    struct stat named;
    // The file a link names now must be the one opened: the copy replaces it there.
    bool same = fd >= 0 && file_link_target(path.c_str(), target) == 0 && stat(target, &named) == 0 &&
                named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    if (!same || st.st_size < cut) {
        if (fd >= 0) close(fd);
        return 0;
    }
    std::string at = target, base = name;
    if (size_t slash = at.rfind('/'); slash != std::string::npos) base = at.substr(slash + 1), at.resize(slash);
    else
        at = ".";
    int64_t free = trend_on_free_space(at.c_str());
    int err = free >= 0 && free < st.st_size - cut ? ENOSPC : copy_over(fd, at, base, off_t(cut), st.st_size);
    int64_t done = err ? 0 : cut;
    // The links as they are now: cut in place, the content of another name would go too.
    if (err && (fstat(fd, &st) != 0 || st.st_nlink != 1)) {
        trend_log_cln("- %s | cannot copy the rows kept (%s): a file with another link is not cut in place",
                      path.c_str(), strerror(err));
    } else if (err) {
        done = cut_in_place(fd, int64_t(st.st_blksize), cut);
        trend_log_cln("- %s | cannot copy the rows kept (%s): %jd B cut in place", path.c_str(), strerror(err),
                      intmax_t(done));
    }
    close(fd);
    return done;
}

uint64_t clean_pass(uint64_t to_free, bool stale) {
    std::vector<entry_t> files;
    bool listed = false;
    if (stale) {
        mtx_lock(TREND_UPLOAD_LOCK);
        bool loaded = trend_has_vars();
        mtx_unlock(TREND_UPLOAD_LOCK);
        // An empty or missing variable file must not make live history look stale.
        if (!loaded) trend_log_cln("no table loaded: no file counts as unused");
        listed = loaded && list_files(&files);
        std::erase_if(files, [](const entry_t &f) { return f.live; });
    } else {
        listed = list_files(&files);
    }
    if (!listed) {
        trend_log_cln("cleaned up:      %20ju B in %u files", uintmax_t(0), 0u);
        return 0;
    }
    trend_log_cln("files to cleanup:  %18ju  ", uintmax_t(files.size()));
    uint64_t total = 0, freed = 0;
    for (const entry_t &f : files) total += uint64_t(f.size);
    double share = total ? std::min(1.0, double(to_free) / double(total)) : 0;
    for (const entry_t &f : files) {
        std::string path = path_of(f.name);
        mtx_lock(f.name.c_str());
        int64_t size = size_of(path, f.live);
        if (size > 0) {
            int64_t rows = size / TREND_ROW_SIZE;
            int64_t cut = int64_t(std::ceil(double(size) * share / TREND_ROW_SIZE)) * TREND_ROW_SIZE;
            // A current variable keeps its last row, whatever the limits say.
            cut = std::min(cut, stale ? size : std::max<int64_t>(rows - 1, 0) * TREND_ROW_SIZE);
            trend_log_cln("- %s | %jd - %jd = %jd", path.c_str(), intmax_t(size), intmax_t(cut), intmax_t(size - cut));
            if (stale && size - cut == 0) {
                // One that stays has freed nothing: the pass over all files takes its share.
                if (remove_stale(f.name, path)) freed += uint64_t(cut);
            } else if (cut > 0) {
                freed += uint64_t(cut_file(f.name, f.live, cut));
            }
        } else if (size == 0 && stale) {
            remove_stale(f.name, path);
        }
        mtx_unlock(f.name.c_str());
    }
    trend_log_cln("cleaned up:      %20ju B in %u files", uintmax_t(freed), unsigned(files.size()));
    return freed;
}

void routine(thrd_ctx_t *, void *) {
    if (first_run) {
        first_run = false;
        space_check();
    }
    if (cron_check_period(trend_param_cleanup_period, &next_due)) trend_clean_now();
}

}  // namespace

uint64_t trend_clean_now(void) {
    uint64_t to_free = space_check();
    if (to_free == 0) return 0;
    trend_log_cln("cleanup unused trends");
    uint64_t freed = clean_pass(to_free, true);
    if (freed < to_free) {
        trend_log_cln("cleanup used trends");
        freed += clean_pass(to_free - freed, false);
        if (freed < to_free)
            trend_log_cln("%ju B short: the last row of every variable is kept", uintmax_t(to_free - freed));
    }
    if (size_after >= 0) size_after = std::max<int64_t>(size_after - int64_t(freed), 0);
    return freed;
}

void trend_clean_start(int32_t interval_us) {
    first_run = true;
    next_due = 0;
    size_after = -1;
    trend_log_cln("run thread");
    if (int e = thrd_start(&thrd, routine, nullptr, interval_us)) trend_log_cln("cannot run thread: %s", strerror(e));
}

void trend_clean_stop(void) {
    trend_log_cln("stop thread");
    thrd_stop(&thrd);
}
