// Disk cleaner on its worker thread: when the trend directory grows past its limit or the file
// system runs short, every file loses the same share of its oldest rows, files of variables that
// left the table first. It holds at most one named mutex at a time, and never "UPLOAD" while
// waiting for a file's name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

constexpr uint64_t MIB = uint64_t(1) << 20;

thrd_ctx_t thrd;
uint64_t next_due;
bool first_run;
// The trend directory with its links resolved, at the start of each run: the size walk does
// not follow a link, so a directory reached through one would count as empty.
std::string root;

void resolve_root(void) {
    char *real = realpath(trend_param_dir, nullptr);
    root = real ? real : trend_param_dir;
    free(real);
}

std::string path_of(const std::string &name) { return root + "/" + name; }

int64_t size_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

uint64_t space_check(void) {
    uint64_t max = uint64_t(std::max<int64_t>(trend_param_max_trends_size, 0)) * MIB;
    uint64_t min = uint64_t(std::max<int64_t>(trend_param_min_free_space, 0)) * MIB;
    trend_log_cln("------------------------- CHECK SPACE -");
    resolve_root();
    int64_t size = std::max<int64_t>(file_dirsize(root.c_str()), 0);
    trend_log_cln("trends size:     %20ju B", uintmax_t(size));
    trend_log_cln("max trends size: %20ju B", uintmax_t(max));
    int64_t free = file_freespace(root.c_str());
    trend_log_cln("free space:      %20ju B", uintmax_t(free));
    trend_log_cln("min free space:  %20ju B", uintmax_t(min));
    int64_t over = max ? size - int64_t(max) : 0;
    int64_t shortage = min ? int64_t(min) - free : 0;
    uint64_t to_free = uint64_t(std::max({int64_t(0), over, shortage}));
    trend_log_cln("to cleanup:      %20ju B", uintmax_t(to_free));
    return to_free;
}

// A file this cleaner may cut: the file of a variable of the table, or one the write path could
// have made (whole rows, private to its owner). Anything else someone put there is left alone.
bool trend_file(const char *name, const struct stat &st) {
    return trend_is_var(name) || (st.st_size % TREND_ROW_SIZE == 0 && !(st.st_mode & (S_IRWXG | S_IRWXO)));
}

// Trend files of the directory in directory order; in the stale pass only those that no
// variable of the loaded table names, and none before a table with rows has loaded (an empty or
// missing variable file must not make live history look stale).
bool list_files(DIR *d, bool stale, std::vector<std::string> *files) {
    mtx_lock(TREND_UPLOAD_LOCK);
    if (stale && !trend_has_vars()) {
        mtx_unlock(TREND_UPLOAD_LOCK);
        trend_log_cln("no table loaded: no file counts as unused");
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (!trend_name_ok(e->d_name) || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || !trend_file(e->d_name, st) || (stale && trend_is_var(e->d_name)))
            continue;
        files->push_back(e->d_name);
    }
    mtx_unlock(TREND_UPLOAD_LOCK);
    return true;
}

// Deletes a stale file unless a reload made its name a variable since the listing. Runs under
// the file's name; "UPLOAD" is taken second, which is safe: a reload takes no file's name.
void remove_stale(const std::string &name, const std::string &path) {
    mtx_lock(TREND_UPLOAD_LOCK);
    bool live = trend_is_var(name.c_str());
    mtx_unlock(TREND_UPLOAD_LOCK);
    if (!live && unlink(path.c_str()) != 0) trend_log_cln("- %s | cannot delete", path.c_str());
}

uint64_t clean_pass(uint64_t to_free, bool stale) {
    DIR *d = opendir(root.c_str());
    std::vector<std::string> files;
    if (!d || !list_files(d, stale, &files)) {
        if (d) closedir(d);
        trend_log_cln("cleaned up:      %20ju B in %u files", uintmax_t(0), 0u);
        return 0;
    }
    closedir(d);
    trend_log_cln("files to cleanup:  %18ju  ", uintmax_t(files.size()));
    uint64_t total = 0, freed = 0;
    for (const std::string &name : files) total += uint64_t(std::max<int64_t>(size_of(path_of(name)), 0));
    double share = total ? std::min(1.0, double(to_free) / double(total)) : 0;
    for (const std::string &name : files) {
        std::string path = path_of(name);
        mtx_lock(name.c_str());
        int64_t size = size_of(path);
        if (size > 0) {
            int64_t rows = size / TREND_ROW_SIZE;
            int64_t cut = int64_t(std::ceil(double(size) * share / TREND_ROW_SIZE)) * TREND_ROW_SIZE;
            // A current variable keeps its last row, whatever the limits say.
            cut = std::min(cut, stale ? size : std::max<int64_t>(rows - 1, 0) * TREND_ROW_SIZE);
            trend_log_cln("- %s | %jd - %jd = %jd", path.c_str(), intmax_t(size), intmax_t(cut), intmax_t(size - cut));
            if (cut > 0 && file_trunc(path.c_str(), 0, cut, std::max<int64_t>(trend_param_cleanup_buffer_size, 1)) != 0)
                trend_log_cln("- %s | cannot cut", path.c_str());
            else
                freed += uint64_t(cut);
            if (stale && size - cut == 0) remove_stale(name, path);
        } else if (size == 0 && stale) {
            remove_stale(name, path);
        }
        mtx_unlock(name.c_str());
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
    if (freed >= to_free) return freed;
    trend_log_cln("cleanup used trends");
    freed += clean_pass(to_free - freed, false);
    if (freed < to_free)
        trend_log_cln("%ju B short: the last row of every variable is kept", uintmax_t(to_free - freed));
    return freed;
}

void trend_clean_start(int32_t interval_us) {
    first_run = true;
    next_due = 0;
    trend_log_cln("run thread");
    if (int e = thrd_start(&thrd, routine, nullptr, interval_us)) trend_log_cln("cannot run thread: %s", strerror(e));
}

void trend_clean_stop(void) {
    trend_log_cln("stop thread");
    thrd_stop(&thrd);
}
