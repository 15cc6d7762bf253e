// Static files: path lookup inside the web root, entity tags, ranges and gzip copies.
#include "net/ns_http.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include "base/file.h"
#include "base/sha.h"
#include "base/str_util.h"

namespace {

// Shared result of build and ns_http_file; every call overwrites it.
char path_buf[FILE_PATH_MAX];

// root[/sub][/path], then /index for a directory; true when that names a regular file.
bool build(const char *root, const char *sub, const char *path, const char *index) {
    bool has_path = path && *path;
    int n = snprintf(path_buf, sizeof path_buf, "%s%s%s%s%s", root, sub ? "/" : "", sub ? sub : "", has_path ? "/" : "",
                     has_path ? path : "");
    if (n < 0 || (size_t)n >= sizeof path_buf) return false;
    struct stat st;
    if (stat(path_buf, &st) < 0) return false;
    if (S_ISDIR(st.st_mode)) {
        if (snprintf(path_buf + n, sizeof path_buf - n, "/%s", index) >= (int)(sizeof path_buf - n)) return false;
        if (stat(path_buf, &st) < 0) return false;
    }
    return S_ISREG(st.st_mode);
}

// The real path must stay under the root's real path, whatever links lie on the way.
bool inside_root(const char *path, const char *root) {
    char real_root[PATH_MAX], real[PATH_MAX];
    if (!realpath(root, real_root) || !realpath(path, real)) return false;
    size_t n = strlen(real_root);
    if (n == 1) return true;  // the root is "/"
    return !strncmp(real, real_root, n) && (real[n] == '/' || real[n] == 0);
}

// Copies the value into the list; the name is used as given.
void set_text(kv_t *h, const char *name, const char *value) { kv_push(h, name, strdup(value), KV_OWN_VALUE); }

// Compressed copy of src at dst, made in process under a temporary name and renamed when
// complete. The copy takes the source's modification time, which is how it is recognised as
// current.
bool gzip_copy(ns_http_conn_t *hc, const char *src, const char *dst, const struct stat *st) {
    NS_HTTP_LOG(hc, "create gzip temp file for %s ...", src);
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    size_t n = strlen(dst) + 8;
    char *tmp = (char *)malloc(n);
    snprintf(tmp, n, "%s.XXXXXX", dst);
    int out = mkstemp(tmp);
    bool ok = out >= 0 && fchmod(out, 0644) == 0;
    gzFile gz = ok ? gzdopen(out, "wb9") : nullptr;
    if (!gz && out >= 0) close(out);
    ok = gz != nullptr;
    char buf[65536];
    ssize_t k;
    while (ok && (k = read(in, buf, sizeof buf)) != 0) ok = k > 0 && gzwrite(gz, buf, (unsigned)k) == (int)k;
    if (gz) ok = gzclose(gz) == Z_OK && ok;
    close(in);
    struct timespec times[2] = {st->st_atim, st->st_mtim};
    ok = ok && utimensat(AT_FDCWD, tmp, times, 0) == 0 && rename(tmp, dst) == 0;
    if (!ok && out >= 0) unlink(tmp);
    free(tmp);
    if (ok) NS_HTTP_LOG(hc, "%s created", dst);
    return ok;
}

// The current gzip copy of path, or none (one is then made for the next request).
char *gzip_for(ns_http_request_t *r, const char *path, const char *ext, const struct stat *st) {
    const char *enc = ns_http_get_header_str(&r->headers, "Accept-Encoding");
    if (!enc || !strstr(enc, "gzip") || !ns_http_gzip_dir || !str_inlist(ns_http_param_gzip_cache_ext, ext, ","))
        return nullptr;
    char hex[41];
    sha1_str(hex, path, (int)strlen(path));
    char *gz = str_f("%s/%s.gz", ns_http_gzip_dir, hex);
    struct stat gst;
    if (stat(gz, &gst) == 0 && gst.st_mtim.tv_sec == st->st_mtim.tv_sec && gst.st_mtim.tv_nsec == st->st_mtim.tv_nsec)
        return gz;
    // A stale or missing copy is built here during the request, and this request is still served
    // uncompressed.
    if (!file_direxists(ns_http_gzip_dir)) mkdir(ns_http_gzip_dir, 0755);
    gzip_copy(r->hc, path, gz, st);
    free(gz);
    return nullptr;
}

// "bytes=first-[last]": the first range only; false when there is none to honour.
bool parse_range(const char *range, int64_t size, int64_t *from, int64_t *to) {
    if (!range || strncmp(range, "bytes=", 6)) return false;
    const char *p = range + 6;
    if (*p < '0' || *p > '9') return false;
    char *end;
    *from = strtoll(p, &end, 10);
    *to = size - 1;
    if (*end == '-' && end[1] >= '0' && end[1] <= '9') {
        int64_t last = strtoll(end + 1, nullptr, 10);
        if (last < *to) *to = last;
    }
    return true;
}

// Accepts the tag bare or in double quotes: tag 12345 matches 12345 and "12345"; a list of tags or
// a weak W/ tag does not match.
bool tag_matches(const char *given, const char *tag) {
    if (!given) return false;
    size_t n = strlen(tag);
    if (!strcmp(given, tag)) return true;
    return given[0] == '"' && !strncmp(given + 1, tag, n) && given[n + 1] == '"' && given[n + 2] == 0;
}

}  // namespace

// The root defaults to "/"; an empty path looks under the index directory, and a non-empty one
// tries root/path first, then root/index_dir/path; the result must resolve inside the root.
char *ns_http_file(ns_http_request_t *r) {
    const char *root = r->root_dir ? r->root_dir : "/";
    const char *index = r->index_file ? r->index_file : "index.html";
    const char *path = r->uri.path;
    bool empty = !path || !*path;
    bool found = build(root, empty ? r->index_dir : nullptr, path, index);
    if (!found && r->index_dir && !empty) found = build(root, r->index_dir, path, index);
    return found && inside_root(path_buf, root) ? path_buf : nullptr;
}

int ns_http_respond_file(ns_http_request_t *r, const char *path, kv_t *headers) {
    ns_http_conn_t *hc = r->hc;
    NS_HTTP_LOG(hc, "   send file: %s", path);
    struct stat st;
    if (stat(path, &st) < 0 || !S_ISREG(st.st_mode)) return ns_http_respond_code(r, 404, headers);
    const char *ext = file_ext(path);
    ns_http_headers_t list(headers);
    kv_t *h = list.h;
    // Times are shifted by the random offset and the tag is the shifted seconds in decimal: mtime
    // 1,700,000,000 with offset 123 gives tag "1699999877" and the matching Last-Modified date; a
    // zero mtime stays 0.
    int64_t mtime = st.st_mtime ? (int64_t)st.st_mtime - ns_http_etag_offset : 0;
    char last_modified[64], tag[24];
    ns_http_date(last_modified, mtime);
    snprintf(tag, sizeof tag, "%jd", (intmax_t)mtime);
    const char *ims = ns_http_get_header_str(&r->headers, "If-Modified-Since");
    // If-Modified-Since must equal the date text exactly; either match answers 304 with no body.
    if (tag_matches(ns_http_get_header_str(&r->headers, "If-None-Match"), tag) ||
        (ims && !strcmp(ims, last_modified))) {
        set_text(h, "Date", last_modified);
        return ns_http_respond_ex(r, 304, h, nullptr, 0, 1);
    }
    char *gz = gzip_for(r, path, ext, &st);
    int fd = open(gz ? gz : path, O_RDONLY | O_CLOEXEC);
    struct stat gst;
    // The gzip copy's own size is needed for Content-Length, so failing to read it fails the
    // request like a failed open.
    if (fd < 0 || (gz && fstat(fd, &gst) < 0)) {
        if (fd >= 0) close(fd);
        free(gz);
        return ns_http_respond_code(r, 500, headers);
    }
    int64_t size = gz ? (int64_t)gst.st_size : (int64_t)st.st_size, from = 0, to = size - 1;
    int code = 200;
    // Ranges are offered only for the uncompressed file, since their offsets refer to the original
    // bytes.
    if (!gz) {
        ns_http_set_header_str(h, "Accept-Ranges", "bytes");
        if (parse_range(ns_http_get_header_str(&r->headers, "Range"), size, &from, &to)) {
            // A start at or past the end, or an end before the start, gives 416.
            if (from >= size || to < from) {
                close(fd);
                return ns_http_respond_code(r, 416, headers);
            }
            // A range covering the whole file stays a 200 without Content-Range.
            if (from > 0 || to < size - 1) {
                code = 206;
                char range[80];
                snprintf(range, sizeof range, "bytes %jd-%jd/%jd", (intmax_t)from, (intmax_t)to, (intmax_t)size);
                set_text(h, "Content-Range", range);
            }
        }
    }
    ns_http_set_header_date(h, "Date", time(nullptr));
    set_text(h, "Last-Modified", last_modified);
    set_text(h, "Etag", tag);
    if (r->max_age) {
        char cache[40];
        snprintf(cache, sizeof cache, "private, max-age=%u", r->max_age);
        set_text(h, "Cache-Control", cache);
    } else {
        ns_http_set_header_str(h, "Cache-Control", "no-cache");
    }
    ns_http_set_header_str(h, "Service-Worker-Allowed", "/");
    ns_http_set_header_str(h, "Content-Type", ns_http_get_mime_type(ext));
    // Inclusive bounds: bytes 100..199 give a length of 100.
    ns_http_set_header_int(h, "Content-Length", to - from + 1);
    if (gz) ns_http_set_header_str(h, "Content-Encoding", "gzip");
    free(gz);
    // HEAD sends the same headers without a body and closes the file.
    if (r->method == HTTP_HEAD) {
        close(fd);
        return ns_http_respond_ex(r, code, h, nullptr, 0, 1);
    }
    // Headers are queued without flushing so that the file range follows them; push_file takes the
    // descriptor and its end is exclusive, hence to + 1.
    ns_http_respond_ex(r, code, h, nullptr, 0, 0);
    ns_http_push_file(hc, fd, (uint64_t)from, (uint64_t)(to + 1));
    ns_http_flush(hc);
    return code;
}
