// Listings (plain, sorted, recursive) and comparison of files and directory trees.
#include "base/file.h"
#include "base/file_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A want of 0 takes every entry type; FILE_TYPE_DIR and FILE_TYPE_FILE match only DT_DIR and
// DT_REG, so a symbolic link (reported as DT_LNK by file_entry_type) passes only the 0 filter.
static bool type_wanted(int want, int type) {
    return want == 0 || (want == FILE_TYPE_DIR && type == DT_DIR) || (want == FILE_TYPE_FILE && type == DT_REG);
}

// One string holds "dir/" and is cut back to that prefix for each entry, so the callback's name
// and path point into it and last only for the call. A non-zero callback result ends this level
// and every enclosing one and is returned as it is.
static int walk(const char *dir, int want, file_enum_cb cb, bool recurse) {
    DIR *d = dir && cb ? opendir(dir) : nullptr;
    if (!d) return 0;
    std::string path = std::string(dir) + "/";
    size_t base = path.size();
    int rc = 0;
    // Once rc is set the condition yields null without reading another entry, which ends the loop.
    while (struct dirent *e = rc ? nullptr : readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int type = file_entry_type(dirfd(d), e);
        if (!type_wanted(want, type)) continue;
        path.resize(base);
        path += e->d_name;
        rc = cb(path.c_str() + base, path.c_str());
        // Only a real directory is entered; a link to one is not followed. Its entries are
        // reported right after the directory itself.
        if (!rc && recurse && type == DT_DIR) rc = walk(path.c_str(), want, cb, true);
    }
    closedir(d);
    return rc;
}

int file_enum_ex(const char *dir, int type, file_enum_cb cb) { return walk(dir, type, cb, false); }
int file_enum(const char *dir, file_enum_cb cb) { return file_enum_ex(dir, 0, cb); }
int file_enum_dir(const char *dir, file_enum_cb cb) { return file_enum_ex(dir, FILE_TYPE_DIR, cb); }
int file_enum_file(const char *dir, file_enum_cb cb) { return file_enum_ex(dir, FILE_TYPE_FILE, cb); }
int file_enum_recursively(const char *dir, int type, file_enum_cb cb) { return walk(dir, type, cb, true); }

// Gives -1, 0 or 1 by comparing rather than subtracting, so large 64-bit keys cannot overflow an
// int.
static int sign(int64_t a, int64_t b) { return (a > b) - (a < b); }

// Modification time in nanoseconds; a path that cannot be stat'ed gets 0 and so sorts as the
// oldest.
static int64_t mod_key(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
}

static int64_t size_key(const char *path) { return file_size(path); }

// qsort hands over pointers to the array elements, and each element is a char pointer.
static const char *elem(const void *p) { return *static_cast<const char *const *>(p); }

int file_sort_cb_cstring_cmp_asc(const void *a, const void *b) { return strcmp(elem(a), elem(b)); }
int file_sort_cb_cstring_cmp_dsc(const void *a, const void *b) { return strcmp(elem(b), elem(a)); }
int file_sort_cb_mod_cmp_asc(const void *a, const void *b) { return sign(mod_key(elem(a)), mod_key(elem(b))); }
int file_sort_cb_mod_cmp_dsc(const void *a, const void *b) { return sign(mod_key(elem(b)), mod_key(elem(a))); }
int file_sort_cb_size_cmp_asc(const void *a, const void *b) { return sign(size_key(elem(a)), size_key(elem(b))); }
int file_sort_cb_size_cmp_dsc(const void *a, const void *b) { return sign(size_key(elem(b)), size_key(elem(a))); }

// Sorts by a per-path key read once per entry rather than once per comparison.
static void sort_by_key(std::vector<const char *> &paths, int64_t (*key)(const char *), bool desc) {
    // Each key is read once here; stable_sort keeps entries with equal keys in directory order.
    std::vector<std::pair<int64_t, const char *>> keyed;
    keyed.reserve(paths.size());
    for (const char *p : paths) keyed.emplace_back(key(p), p);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [desc](const auto &x, const auto &y) { return desc ? x.first > y.first : x.first < y.first; });
    for (size_t i = 0; i < paths.size(); i++) paths[i] = keyed[i].second;
}

// All paths live in one arena sized by the first pass, and paths points into it until the function
// returns. For dir "d" and entry "ab", need is 1+2+2 = 5 bytes for "d/ab" and its NUL.
int file_enum_sort_ex(const char *dir, int type, int sort, file_enum_cb cb) {
    DIR *d = dir && cb ? opendir(dir) : nullptr;
    if (!d) return 0;
    size_t dlen = strlen(dir);
    // First pass sizes the arrays; entries added before the second pass are left out.
    size_t count = 0, bytes = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.' && type_wanted(type, file_entry_type(dirfd(d), e))) {
            count++;
            bytes += dlen + strlen(e->d_name) + 2;
        }
    rewinddir(d);
    std::vector<char> text(bytes);
    std::vector<const char *> paths;
    paths.reserve(count);
    size_t used = 0;
    while (struct dirent *e = paths.size() < count ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.' || !type_wanted(type, file_entry_type(dirfd(d), e))) continue;
        size_t need = dlen + strlen(e->d_name) + 2;
        // An entry renamed to a longer name since the first pass would overflow the arena, so the
        // listing stops there.
        if (used + need > bytes) break;
        snprintf(text.data() + used, need, "%s/%s", dir, e->d_name);
        paths.push_back(text.data() + used);
        used += need;
    }
    closedir(d);
    auto by_text = [](const char *a, const char *b) { return strcmp(a, b) < 0; };
    switch (sort) {
    case FILE_SORT_PATH_ASC: std::sort(paths.begin(), paths.end(), by_text); break;
    // Sorting the reversed range ascending leaves the forward range in descending order.
    case FILE_SORT_PATH_DSC: std::sort(paths.rbegin(), paths.rend(), by_text); break;
    case FILE_SORT_MOD_ASC: sort_by_key(paths, mod_key, false); break;
    case FILE_SORT_MOD_DSC: sort_by_key(paths, mod_key, true); break;
    case FILE_SORT_SIZE_ASC: sort_by_key(paths, size_key, false); break;
    case FILE_SORT_SIZE_DSC: sort_by_key(paths, size_key, true); break;
    // An unknown sort kind keeps directory order.
    default: break;
    }
    for (const char *p : paths)
        if (int rc = cb(p + dlen + 1, p)) return rc;
    return 0;
}

int file_enum_sort(const char *dir, int sort, file_enum_cb cb) { return file_enum_sort_ex(dir, 0, sort, cb); }
int file_enum_dir_sort(const char *dir, int sort, file_enum_cb cb) {
    return file_enum_sort_ex(dir, FILE_TYPE_DIR, sort, cb);
}
int file_enum_file_sort(const char *dir, int sort, file_enum_cb cb) {
    return file_enum_sort_ex(dir, FILE_TYPE_FILE, sort, cb);
}

// The first growth gives max(cap, 16, count+1) slots and each later one doubles: cap 0 becomes 16,
// then a full 16 becomes 32. On a failed allocation the list and count stay as they were.
static bool list_add(char ***list, int *count, int *cap, const std::string &path) {
    if (!*list || *count >= *cap) {
        int ncap = std::max(*list ? *cap * 2 : *cap, std::max(16, *count + 1));
        char **grown = static_cast<char **>(realloc(*list, sizeof(char *) * size_t(ncap)));
        if (!grown) return false;
        *list = grown;
        *cap = ncap;
    }
    char *copy = strdup(path.c_str());
    if (!copy) return false;
    (*list)[(*count)++] = copy;
    return true;
}

// Only "." and ".." are skipped for every entry; a directory whose name starts with "." is neither
// listed nor entered. A directory is added before its contents. A failed add stops this directory
// only; the levels above go on.
void file_list_plain_ex(const char *dir, int files, int dirs, char ***list, int *count, int *cap) {
    DIR *d = dir && list && count && cap ? opendir(dir) : nullptr;
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        if (file_is_dot_entry(e->d_name)) continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        int type = file_entry_type(dirfd(d), e);
        if (type == DT_DIR && e->d_name[0] != '.') {
            if (dirs && !list_add(list, count, cap, path)) break;
            file_list_plain_ex(path.c_str(), files, dirs, list, count, cap);
        } else if (type == DT_REG && files && !list_add(list, count, cap, path)) {
            break;
        }
    }
    closedir(d);
}

// count gets the number even when it is 0; an empty result frees the array and returns null.
static char **list_plain(const char *dir, int files, int dirs, int *count) {
    char **list = nullptr;
    int n = 0, cap = 0;
    file_list_plain_ex(dir, files, dirs, &list, &n, &cap);
    if (count) *count = n;
    if (n == 0) {
        free(list);
        return nullptr;
    }
    return list;
}

char **file_list_plain(const char *dir, int *count) { return list_plain(dir, 1, 1, count); }
char **file_list_plain_dirs(const char *dir, int *count) { return list_plain(dir, 0, 1, count); }
char **file_list_plain_files(const char *dir, int *count) { return list_plain(dir, 1, 0, count); }

// count must be the number the listing returned, since only that many strings are freed.
void file_list_plain_free(char **list, int count) {
    if (!list) return;
    for (int i = 0; i < count; i++) free(list[i]);
    free(list);
}

int file_compare_files(const char *a, const char *b) {
    int fa = a ? open(a, O_RDONLY | O_CLOEXEC) : -1;
    int fb = b ? open(b, O_RDONLY | O_CLOEXEC) : -1;
    int rc = 0;
    if (fa < 0 || fb < 0) {
        // When either file cannot be opened the result is 1 if only a opened, -1 if only b opened,
        // and 0 if neither did.
        rc = (fa >= 0) - (fb >= 0);
    } else if (int64_t sa = file_fdsize(fa), sb = file_fdsize(fb); sa != sb) {
        // Different sizes decide without reading: 10 bytes against 20 gives -1.
        rc = sign(sa, sb);
    } else {
        static const size_t piece = 65536;
        std::vector<char> ba(piece), bb(piece);
        for (;;) {
            ssize_t na = read(fa, ba.data(), piece), nb = read(fb, bb.data(), piece);
            if (na < 0 || nb < 0 || na != nb) {
                rc = 1;  // unreadable or changed under us: not provably equal
                break;
            }
            if (na == 0) break;
            // memcmp's result is reduced to -1 or 1.
            int c = memcmp(ba.data(), bb.data(), size_t(na));
            if (c) {
                rc = c < 0 ? -1 : 1;
                break;
            }
        }
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return rc;
}

// 0 when every entry of dir a has an equal counterpart below b (or, when
// existence_only, merely exists there).
static int compare_entries(const std::string &a, const std::string &b, bool existence_only) {
    // lstat is used so a link is compared as a link, never followed; entries of other kinds, such
    // as FIFOs, count as equal once their types match. The check runs one way only, from a to b.
    DIR *d = opendir(a.c_str());
    if (!d) return 1;
    int rc = 0;
    while (struct dirent *e = rc ? nullptr : readdir(d)) {
        if (file_is_dot_entry(e->d_name)) continue;
        std::string pa = a + "/" + e->d_name, pb = b + "/" + e->d_name;
        struct stat sa, sb;
        // A missing counterpart below b makes the trees differ.
        if (lstat(pb.c_str(), &sb) != 0) rc = 1;
        else if (existence_only)
            continue;
        else if (lstat(pa.c_str(), &sa) != 0 || (sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT))
            rc = 1;
        else if (S_ISDIR(sa.st_mode))
            rc = file_compare_dirs(pa.c_str(), pb.c_str());
        else if (S_ISREG(sa.st_mode))
            rc = file_compare_files(pa.c_str(), pb.c_str()) != 0;
        else if (S_ISLNK(sa.st_mode)) {
            // readlink does not add a NUL, so the comparison uses the returned lengths.
            char la[FILE_PATH_MAX], lb[FILE_PATH_MAX];
            ssize_t na = readlink(pa.c_str(), la, sizeof la), nb = readlink(pb.c_str(), lb, sizeof lb);
            rc = na < 0 || na != nb || memcmp(la, lb, size_t(na)) != 0;
        }
    }
    closedir(d);
    return rc;
}

int file_compare_dirs(const char *a, const char *b) {
    if (!a || !b || !file_isdir(a) || !file_isdir(b)) return 1;
    // The second pass checks only that every entry of b exists in a, because each pair was already
    // compared in the first. The result is 1 or 0, never an order.
    return compare_entries(a, b, false) || compare_entries(b, a, true) ? 1 : 0;
}
