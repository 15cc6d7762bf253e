// Directories, copies, moves and removal. Walks classify entries without following
// links and open subdirectories with O_NOFOLLOW, so a link inside a tree is copied or
// removed as a link and never leads the walk into another tree.
#include "base/file.h"
#include "base/file_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

static const mode_t FILE_DIR_MODE = 0755;

static int mkdir_one(const char *path, mode_t mode) {
    if (mkdir(path, mode) == 0) return 0;
    return errno == EEXIST && file_isdir(path) ? 0 : -1;
}

int file_mkpath(const char *path, mode_t mode) {
    if (!path || !*path) return -1;
    if (!strcmp(path, ".") || !strcmp(path, "/")) return 0;
    if (mode == 0) mode = FILE_DIR_MODE;
    char *p = strdup(path);
    if (!p) exit(1);
    int rc = 0;
    for (char *s = strchr(p + 1, '/'); s && rc == 0; s = strchr(s + 1, '/')) {
        *s = 0;
        rc = mkdir_one(p, mode);
        *s = '/';
    }
    if (rc == 0) rc = mkdir_one(p, mode);
    free(p);
    return rc;
}

int file_mkfilepath(const char *path, mode_t mode) {
    char *dir = file_dir(path);
    if (!dir) return -1;
    int rc = *dir ? file_mkpath(dir, mode) : 0;  // "/name": the root exists
    free(dir);
    return rc;
}

int file_mksubpath(const char *dir, const char *rel, mode_t mode) {
    if (!dir || !rel) return -1;
    std::string p = std::string(dir) + "/" + rel;
    return file_mkpath(p.c_str(), mode);
}

int file_copy_file(const char *src, const char *dst, int overwrite) {
    if (!src || !dst) return -1;
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat st, dst_st;
    bool same =
        fstat(in, &st) == 0 && stat(dst, &dst_st) == 0 && st.st_dev == dst_st.st_dev && st.st_ino == dst_st.st_ino;
    if (same || !S_ISREG(st.st_mode) || (overwrite && unlink(dst) != 0 && errno != ENOENT)) {
        if (same) errno = EEXIST;  // removing the target would remove the source
        int err = errno;
        close(in);
        errno = err;
        return -1;
    }
    int out = open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    // The size read at open bounds the copy; a source that shrinks meanwhile ends it as a failure.
    for (off_t pos = 0; ok && pos < st.st_size;) {
        ssize_t n = sendfile(out, in, &pos, size_t(std::min<off_t>(st.st_size - pos, 2147483647)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            ok = false;
        }
    }
    int err = errno;
    if (out >= 0 && close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    close(in);
    if (!ok && out >= 0) unlink(dst);
    errno = err;
    return ok ? 0 : -1;
}

static int copy_link_at(int dirfd, const char *name, const char *dst, int overwrite) {
    char target[FILE_PATH_MAX];
    ssize_t n = readlinkat(dirfd, name, target, sizeof target - 1);
    if (n < 0) return -1;
    target[n] = 0;
    if (overwrite && unlink(dst) != 0 && errno != ENOENT) return -1;
    return symlink(target, dst);
}

// Copies the open source directory into dst, skipping the target's own inode so a
// target inside the source does not copy itself forever. Returns 0 or the errno of the
// first entry that failed.
static int copy_dir_fd(int sfd, const std::string &src, const std::string &dst, int overwrite, const struct stat &top) {
    DIR *d = fdopendir(sfd);
    if (!d) {
        int err = errno;
        close(sfd);
        return err;
    }
    int first = 0;
    auto fail = [&first](int rc) {
        if (rc != 0 && !first) first = errno ? errno : EIO;
    };
    if (mkdir(dst.c_str(), FILE_DIR_MODE) != 0 && !(errno == EEXIST && file_isdir(dst.c_str()))) {
        int err = errno ? errno : EIO;
        closedir(d);
        return err;
    }
    // One entry that fails does not stop the others: copy what can be copied, report the first failure.
    while (struct dirent *e = readdir(d)) {
        if (file_is_dot_entry(e->d_name)) continue;
        std::string s = src + "/" + e->d_name, t = dst + "/" + e->d_name;
        switch (file_entry_type(dirfd(d), e)) {
        case DT_DIR: {
            int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (sub < 0) fail(-1);
            else if (fstat(sub, &st) == 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino)
                close(sub);
            else if (int rc = copy_dir_fd(sub, s, t, overwrite, top); rc && !first)
                first = rc;
            break;
        }
        case DT_REG: fail(file_copy_file(s.c_str(), t.c_str(), overwrite)); break;
        case DT_LNK: fail(copy_link_at(dirfd(d), e->d_name, t.c_str(), overwrite)); break;
        default: break;  // devices, pipes and sockets are not copied
        }
    }
    closedir(d);
    return first;
}

int file_copy_dir(const char *src, const char *dst, int overwrite) {
    if (!src || !dst) return EINVAL;
    int sfd = open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sfd < 0) return errno;
    if (mkdir(dst, FILE_DIR_MODE) != 0 && errno != EEXIST) {
        int err = errno;
        close(sfd);
        return err;
    }
    struct stat top;
    if (stat(dst, &top) != 0 || !S_ISDIR(top.st_mode)) {
        close(sfd);
        return ENOTDIR;
    }
    return copy_dir_fd(sfd, src, dst, overwrite, top);
}

int file_copy_path(const char *src, const char *dst, int overwrite) {
    return file_isdir(src) ? file_copy_dir(src, dst, overwrite) : file_copy_file(src, dst, overwrite);
}

int file_copy_to_dir(const char *src, const char *dir, int overwrite) {
    if (!src || !dir) return -1;
    std::string t = std::string(dir) + "/" + file_name(src);
    return file_copy_path(src, t.c_str(), overwrite);
}

char *file_clone(const char *path) {
    char *next = file_next_name(path);
    if (next && file_copy_file(path, next, 0) != 0) {
        free(next);
        return nullptr;
    }
    return next;
}

int file_move(const char *from, const char *to) { return from && to && rename(from, to) == 0 ? 0 : -1; }

int file_remove_file(const char *path) { return path && unlink(path) == 0 ? 0 : -1; }

// Empties the open directory (and closes it): 0, or -1 at the first failure.
static int empty_dir_fd(int fd) {
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    int rc = 0;
    while (struct dirent *e = rc ? nullptr : readdir(d)) {
        if (file_is_dot_entry(e->d_name)) continue;
        if (file_entry_type(dirfd(d), e) == DT_DIR) {
            int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            rc = sub < 0 || empty_dir_fd(sub) != 0 || unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0 ? -1 : 0;
        } else {
            rc = unlinkat(dirfd(d), e->d_name, 0) == 0 ? 0 : -1;
        }
    }
    closedir(d);
    return rc;
}

int file_remove_dir_content(const char *dir) {
    int fd = dir ? open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    return fd < 0 ? -1 : empty_dir_fd(fd);
}

int file_remove_dir(const char *dir) {
    int rc = file_remove_dir_content(dir);
    if (dir) rmdir(dir);
    return rc;
}

void file_remove(const char *path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) file_remove_dir(path);
    else
        unlink(path);
}

// Counts the non-directory entries of the tree, removing subtrees that hold none.
// A directory that cannot be read counts as holding something, so it is kept.
static int64_t prune(const std::string &dir, bool remove_self) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0) close(fd);
        return 1;
    }
    int64_t count = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        count += file_entry_type(dirfd(d), e) == DT_DIR ? prune(dir + "/" + e->d_name, true) : 1;
    }
    closedir(d);
    if (remove_self && count == 0) file_remove_dir(dir.c_str());
    return count;
}

int64_t file_remove_empty_dirs(const char *dir) { return dir && file_isdir(dir) ? prune(dir, true) : 0; }

int64_t file_remove_empty_subdirs(const char *dir) { return dir && file_isdir(dir) ? prune(dir, false) : 0; }
