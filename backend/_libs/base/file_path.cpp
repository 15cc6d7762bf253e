// Path texts: names, extensions, joins, lexical normalisation and paths beside the
// executable.
#include "base/file.h"
#include "base/file_internal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unistd.h>

// Splits path texts into name, extension, title and directory, joins a directory with a relative
// part, folds "." and ".." out of a path without touching the disk, and builds paths beside the
// running executable read from /proc. Results come back three ways: pointers into the caller's
// text, new strdup or malloc copies the caller frees, or thread-local buffers (file_sub,
// file_here) that the next call on the same thread overwrites. The executable's directory is
// cached for the whole process after its first successful read, guarded by the atomic flag and
// mutex below. file_get_cmdline and file_get_arg_value read and search the NUL-separated
// /proc/self/cmdline text.
static char file_here_exe_path[FILE_PATH_MAX];
// Set only after file_here_exe_path is fully written; the release store pairs with the acquire
// load in exe_dir, so a reader that sees true also sees the whole text.
static std::atomic<bool> file_here_exe_ready{false};
static std::mutex file_here_exe_lock;
// Per thread, so two threads calling file_here keep separate results, but a second call on one
// thread overwrites the first result.
static thread_local char file_here_path[FILE_PATH_MAX];
static thread_local char file_sub_path[FILE_PATH_MAX];

// Any ".." substring counts, even inside a name such as "a..b", so join refuses such names as
// well.
bool file_has_dotdot(const char *path) { return strstr(path, "..") != nullptr; }

const char *file_name(const char *path) {
    if (!path) return nullptr;
    const char *s = strrchr(path, '/');
    // With no "/" the whole text is the name, and "a/b/" gives an empty name.
    return s ? s + 1 : path;
}

// The last "." of the last component, unless it starts the component (".profile").
static const char *ext_dot(const char *path) {
    const char *name = file_name(path);
    // strrchr searches only the last component, so for "x.d/name" the dot in the directory is
    // ignored, and for "archive.tar.gz" the dot before "gz" is found.
    const char *dot = strrchr(name, '.');
    return dot && dot != name ? dot : nullptr;
}

const char *file_ext(const char *path) {
    if (!path) return nullptr;
    const char *dot = ext_dot(path);
    // An empty text rather than null means a name with no extension, so callers can compare it
    // without a null check.
    return dot ? dot + 1 : "";
}

char *file_title(char *path) {
    if (!path) return nullptr;
    // Cuts the caller's text in place at the extension dot: "a/b.txt" becomes "a/b".
    if (char *dot = const_cast<char *>(ext_dot(path))) *dot = 0;
    return path;
}

char *file_title_copy(const char *path) {
    if (!path) return nullptr;
    const char *dot = ext_dot(path);
    return dot ? strndup(path, dot - path) : strdup(path);
}

char *file_dir(const char *path) {
    const char *s = path ? strrchr(path, '/') : nullptr;
    // Null when there is no "/", so "name" has no directory, while "/name" gives an empty string.
    return s ? strndup(path, s - path) : nullptr;
}

char *file_parent(char *path) {
    if (!path) return nullptr;
    char *s = strrchr(path, '/');
    if (!s) {
        *path = 0;
        // A bare name has no parent: its text is emptied and null signals that.
        return nullptr;
    }
    *s = 0;
    return path;
}

char *file_parent_copy(const char *path) { return file_dir(path); }

// Joins dir and rel into out; false when rel is refused or the text does not fit.
static bool join(char *out, size_t size, const char *dir, const char *rel) {
    if (!dir || !rel || file_has_dotdot(rel)) return false;
    // A rel starting with "/" is appended as it is, so "/opt" and "/x" give "/opt/x"; snprintf
    // returns the length it wanted, so n at or above size means the text was cut.
    int n = snprintf(out, size, rel[0] == '/' ? "%s%s" : "%s/%s", dir, rel);
    return n >= 0 && size_t(n) < size;
}

char *file_subpath(const char *dir, const char *rel) {
    char buf[FILE_PATH_MAX];
    return join(buf, sizeof buf, dir, rel) ? strdup(buf) : nullptr;
}

const char *file_sub(const char *dir, const char *rel) {
    // The result lives in a thread-local buffer that the next file_sub on the same thread
    // overwrites.
    return join(file_sub_path, sizeof file_sub_path, dir, rel) ? file_sub_path : nullptr;
}

int file_exists_in_dir(const char *dir, const char *rel) {
    char buf[FILE_PATH_MAX];
    return join(buf, sizeof buf, dir, rel) && file_exists(buf);
}

// Works in place as well: the write position never passes the read position.
static bool normalise(const char *in, char *out) {
    // abs remembers a leading "/" because components are read with their separators stripped.
    bool abs = in[0] == '/';
    size_t w = 0;
    const char *p = in;
    while (*p) {
        while (*p == '/') p++;
        const char *start = p;
        while (*p && *p != '/') p++;
        std::string_view comp(start, p - start);
        // Repeated slashes give empty components and "." changes nothing, so both are skipped.
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // A ".." with nothing left to remove, at a relative start or at the root, fails
            // instead of climbing out.
            if (w == 0 || (abs && w == 1)) return false;
            while (w > 0 && out[w - 1] != '/') w--;
            if (w > 0 && !(abs && w == 1)) w--;  // drop the separator, keep a leading "/"
            continue;
        }
        // A separator goes only between components, plus a leading "/" before an absolute path's
        // first component.
        if (w > 0 && out[w - 1] != '/') out[w++] = '/';
        else if (w == 0 && abs)
            out[w++] = '/';
        // memmove, because out may be the same buffer as in and the areas can overlap.
        memmove(out + w, start, comp.size());
        w += comp.size();
    }
    // A path that folds to nothing keeps "/" when absolute; a relative one such as "a/.." yields
    // the empty string.
    if (w == 0 && abs) out[w++] = '/';
    out[w] = 0;
    return true;
}

char *file_realpath(const char *path, char *out) {
    if (!path) return nullptr;
    // The normalised text is never longer than its input, so strlen(path)+1 bytes are enough.
    char *dst = out ? out : static_cast<char *>(malloc(strlen(path) + 1));
    if (!dst) return nullptr;
    if (normalise(path, dst)) return dst;
    // On failure a caller's buffer is left empty and a malloc'd one is freed.
    if (out) out[0] = 0;
    else
        free(dst);
    return nullptr;
}

// The executable's directory, read once; a failed read is retried on the next call.
static const char *exe_dir(void) {
    // Once the directory is known, readers return without taking the lock.
    if (file_here_exe_ready.load(std::memory_order_acquire)) return file_here_exe_path;
    std::lock_guard<std::mutex> g(file_here_exe_lock);
    // Checked again under the lock, since another thread may have finished the read while this one
    // waited.
    if (!file_here_exe_ready.load(std::memory_order_relaxed)) {
        if (file_exepath(file_here_exe_path) != 0) return nullptr;
        file_here_exe_ready.store(true, std::memory_order_release);
    }
    return file_here_exe_path;
}

const char *file_here(const char *name) {
    if (!name) return nullptr;
    const char *dir = exe_dir();
    if (!dir) return nullptr;
    int n = snprintf(file_here_path, sizeof file_here_path, "%s/%s", dir, name);
    if (n < 0 || size_t(n) >= sizeof file_here_path) return nullptr;
    // Normalises in place, which normalise allows; a name whose ".." climbs above the root makes
    // this return null.
    return file_realpath(file_here_path, file_here_path);
}

char *file_exedir(const char *name) {
    const char *p = file_here(name);
    return p ? strdup(p) : nullptr;
}

static int read_exe_link(char *out) {
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", int(getpid()));
    // readlink adds no NUL, so one byte is held back and the terminator is written after the n
    // bytes read.
    ssize_t n = readlink(link, out, FILE_PATH_MAX - 1);
    if (n < 0) {
        fprintf(stderr, "file_exefile readlink error: %s\n", strerror(errno));
        return -1;
    }
    out[n] = 0;
    return 0;
}

int file_exefile(char *out) {
    if (!out || read_exe_link(out) != 0) return -1;
    char cwd[FILE_PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        fprintf(stderr, "file_exefile getcwd error: %s\n", strerror(errno));
        return -1;
    }
    size_t n = strlen(cwd);
    // Only a whole-component prefix: cwd /opt/a must not shorten /opt/ab/prog.
    if (n > 1 && strncmp(out, cwd, n) == 0 && out[n] == '/') {
        // With cwd /opt/a and out /opt/a/bin/prog (n=6), the tail "/bin/prog" moves to out+1
        // behind the '.', giving "./bin/prog".
        out[0] = '.';
        memmove(out + 1, out + n, strlen(out + n) + 1);
    }
    return 0;
}

int file_exepath(char *out) {
    if (!out || read_exe_link(out) != 0) return -1;
    // Cuts at the last "/", leaving the executable's directory.
    file_parent(out);
    return 0;
}

size_t file_get_cmdline(char *buf, size_t size) {
    if (!buf || size == 0) return 0;
    FILE *f = fopen("/proc/self/cmdline", "rb");
    if (!f) return 0;
    // Reads at most size-1 bytes so the final NUL fits; the arguments stay NUL-separated and a
    // longer command line is cut.
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = 0;
    return n;
}

// With no name, returns argument number index; with a name, returns the argument itself on an
// exact match or the text after "name=", so "prog\0--port=80\0" with name "--port" returns "80".
const char *file_get_arg_value(const char *cmdline, size_t len, const char *name, int index) {
    if (!cmdline) return nullptr;
    size_t nlen = name ? strlen(name) : 0;
    int i = 0;
    for (size_t pos = 0; pos < len; i++) {
        const char *arg = cmdline + pos;
        size_t alen = strnlen(arg, len - pos);
        if (pos + alen == len) return nullptr;  // an unterminated last argument is not read
        pos += alen + 1;
        if (!name) {
            if (i == index) return arg;
            continue;
        }
        if (alen == nlen && memcmp(arg, name, nlen) == 0) return arg;
        // arg[nlen] == '=' keeps "--port" from matching "--portal=1".
        if (alen > nlen && memcmp(arg, name, nlen) == 0 && arg[nlen] == '=') return arg + nlen + 1;
    }
    return nullptr;
}

// Bumps the number that ends the title until no file has that name: "dir/shot9.png" tries
// "dir/shot10.png", then "dir/shot11.png"; a title with no digits starts at 1, so "a.txt" gives
// "a1.txt".
char *file_next_name(const char *path) {
    if (!path || !*path) return nullptr;
    const char *name = file_name(path);
    if (!*name) return nullptr;
    const char *dot = ext_dot(path);
    const char *title_end = dot ? dot : name + strlen(name);
    const char *digits = title_end;
    while (digits > name && digits[-1] >= '0' && digits[-1] <= '9') digits--;
    unsigned long long num = 0;
    for (const char *d = digits; d < title_end; d++) {
        num = num * 10 + unsigned(*d - '0');
        // A number above UINT_MAX gives no name rather than wrapping.
        if (num > UINT_MAX) return nullptr;
    }
    int dir_len = int(name - path);  // the parent with its "/", or nothing
    // The digits are dropped from the title and rewritten from num, so leading zeros are lost:
    // "f007" gives "f8".
    int title_len = int(digits - name);
    char buf[FILE_PATH_MAX];
    while (num < UINT_MAX) {
        num++;
        int n = snprintf(buf, sizeof buf, "%.*s%.*s%llu%s%s", dir_len, path, title_len, name, num, dot ? "." : "",
                         dot ? dot + 1 : "");
        if (n < 0 || size_t(n) >= sizeof buf) return nullptr;
        if (!file_exists(buf)) return strdup(buf);
    }
    return nullptr;
}
