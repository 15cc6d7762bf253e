// The client: one request per connection, its response or failure delivered once, downloads.
#include "net/ns_http.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Maps a method name to a parser method without regard to case; a null name gives POST when there
// is a body and GET otherwise, and any name not in the table, "HEAD" included, falls back to GET
// (e.g. "put" gives HTTP_PUT, "HEAD" gives HTTP_GET).
uint8_t method_of(const char *method, bool body) {
    if (!method) return body ? HTTP_POST : HTTP_GET;
    static const struct {
        const char *name;
        uint8_t method;
    } known[] = {{"POST", HTTP_POST}, {"PUT", HTTP_PUT}, {"PATCH", HTTP_PATCH}, {"DELETE", HTTP_DELETE}};
    for (const auto &k : known)
        if (!strcasecmp(method, k.name)) return k.method;
    return HTTP_GET;
}

// A download's temporary file replaces the target only after a complete 200; the file keeps
// the response's Last-Modified time.
void finish_download(ns_http_request_t *r, ns_http_response_t *m) {
    // Only an error-free 200 is kept; a 304 or any failure closes the temporary file and removes
    // it without setting an error, so the existing target stays as it was.
    bool wanted = !m->error && m->status == 200;
    bool saved = false;
    if (r->download_fd >= 0) {
        int fd = r->download_fd;
        // The descriptor is taken out of the request before it is closed, so the request no longer
        // holds it whatever happens next.
        r->download_fd = -1;
        int64_t t = ns_http_get_header_time(&m->headers, "Last-Modified");
        // Access and modification times both become the Last-Modified time; a missing or
        // unreadable header gives 0 and the file keeps the time of its writing.
        struct timespec times[2] = {{t, 0}, {t, 0}};
        if (wanted && t) futimens(fd, times);
        // Short-circuit order: a failed close skips the rename, and errno is then left by
        // whichever call failed.
        saved = wanted && close(fd) == 0 && rename(r->download_temp, r->download_path) == 0;
        if (!wanted) close(fd);
        // An errno already recorded while the body was written takes precedence over the one from
        // close or rename.
        if (!saved && wanted && !r->download_errno) r->download_errno = errno;
        if (!saved) unlink(r->download_temp);
    }
    // Only a wanted response becomes a save failure; EIO is reported when no errno was recorded.
    if (wanted && !saved) {
        m->error = NS_HTTP_ERROR_SAVE_FILE;
        m->error_text = strerror(r->download_errno ? r->download_errno : EIO);
    }
}

// Builds "/" + path + optional "?query" and "#fragment", so a path of "a/b" with query "x=1" gives
// "/a/b?x=1".
char *request_target(const uri_t *u) {
    char *out = ns_http_strcat(ns_http_strcat(nullptr, "/"), u->path);
    if (u->query) out = ns_http_strcat(ns_http_strcat(out, "?"), u->query);
    if (u->fragment) out = ns_http_strcat(ns_http_strcat(out, "#"), u->fragment);
    return out;
}

}  // namespace

ns_http_response_t *ns_http_response_new(ns_http_conn_t *hc) {
    ns_http_response_t *m = (ns_http_response_t *)calloc(1, sizeof *m);
    m->number = hc->request->number;
    m->hc = hc;
    m->major = m->minor = 1;
    hc->response = m;
    NS_HTTP_LOG(hc, "-> response #%u", m->number);
    return m;
}

// Runs at most once per request: the AWAITING flag is cleared and both records are detached and
// freed after the callback, and the first error recorded is the one kept.
void ns_http_deliver(ns_http_conn_t *hc, uint16_t error, const char *text) {
    ns_http_request_t *r = hc->request;
    if (!r || !(hc->flags & NS_HTTP_F_AWAITING)) return;
    ns_http_response_t *m = hc->response ? hc->response : ns_http_response_new(hc);
    if (error && !m->error) {
        m->error = error;
        m->error_text = text;
    }
    if (r->download_path) finish_download(r, m);
    if (m->error) NS_HTTP_LOG(hc, "   error: %s", m->error_text);
    else
        NS_HTTP_LOG(hc, "   complete, code: %u", m->status);
    m->request = r;
    if (hc->callback) hc->callback(hc, NS_HTTP_EV_RESPONSE, m, hc->user_data);
    hc->flags = (uint8_t)((hc->flags & ~NS_HTTP_F_AWAITING) | NS_HTTP_F_CLOSE);
    hc->request = nullptr;
    hc->response = nullptr;
    ns_http_request_free(r);
    ns_http_response_free(m);
}

ns_http_conn_t *ns_http_request(const char *url, const char *method, kv_t *headers, const char *body, int mark,
                                uint32_t timeout, ns_http_callback_t cb, void *user_data) {
    // The URL is parsed in a private copy kept as r->head, so the fields of r->uri stay valid for
    // the life of the request.
    char *text = strdup(url ? url : "");
    uri_t u;
    // A URL without a host, such as a relative one, fails.
    bool ok = uri_parse(&u, text) == 0 && u.host;
    bool tls = ok && u.scheme && !strcasecmp(u.scheme, "https");
    uint16_t port = u.port ? (uint16_t)u.port : tls ? 443 : 80;
    // An unusable URL still creates a connection, with no host and no connect, so its failure
    // reaches the caller through the connection's error path, which delivers the response with
    // NS_HTTP_ERROR_URI.
    ns_http_conn_t *hc = ns_http_connect(ok ? u.host : nullptr, ok ? port : 0, tls, mark, timeout, 0, cb, user_data);
    ns_http_request_t *r = ns_http_request_new(hc);
    hc->request = r;
    hc->flags |= NS_HTTP_F_AWAITING;
    r->url = strdup(url ? url : "");
    r->head = text;
    r->start = ns_clock();
    // A zero timeout falls back to the connection's own.
    r->timeout = timeout ? timeout : hc->conn->timeout;
    if (!ok) {
        ns_error(hc->conn, NS_HTTP_ERROR_URI);
        return hc;
    }
    r->uri = u;
    r->method = method_of(method, body != nullptr);
    if (ns_http_on_log) {
        char *shown = ns_http_absolute_url(&u, nullptr, (uint16_t)u.port, 1);
        ns_http_log(hc, "<- %s %s", http_method_str((enum http_method)r->method), shown);
        free(shown);
    }
    ns_http_init_headers(&r->headers, 10);
    if (u.port && u.port != (tls ? 443 : 80)) {
        char host[300];
        snprintf(host, sizeof host, "%s:%u", u.host, port);
        kv_push(&r->headers, "Host", strdup(host), KV_OWN_VALUE);
    } else {
        ns_http_set_header_str(&r->headers, "Host", u.host);
    }
    // The length comes from strlen, so the body must be text without NUL bytes.
    if (body) ns_http_set_header_int(&r->headers, "Content-Length", (int64_t)strlen(body));
    // Caller headers are copied after Host and Content-Length, so a Host given by the caller
    // becomes a second entry.
    for (uint32_t i = 0; headers && i < headers->count; i++) {
        const kv_item_t *h = &headers->items[i];
        kv_push(&r->headers, strdup(h->key), h->value ? strdup(h->value) : nullptr, KV_OWN_KEY | KV_OWN_VALUE);
    }
    char *target = request_target(&u);
    // The request is queued before the connection is up; the connected event flushes it.
    ns_http_push_method(hc, r->method, target, 1, 1);
    free(target);
    ns_http_push_headers(hc, &r->headers);
    if (body) ns_http_push_data(hc, body, (uint32_t)strlen(body));
    ns_http_flush(hc);
    return hc;
}

// Caller headers are only borrowed into a local list because the request copies them;
// If-Modified-Since from the existing file lets the server answer 304 and leave the file
// untouched.
ns_http_conn_t *ns_http_download(const char *url, kv_t *headers, int mark, uint32_t timeout, const char *path,
                                 ns_http_callback_t cb, void *user_data) {
    if (!path) return nullptr;
    kv_t h;
    ns_http_init_headers(&h, 4);
    for (uint32_t i = 0; headers && i < headers->count; i++)
        kv_push(&h, headers->items[i].key, headers->items[i].value, 0);
    struct stat st;
    if (stat(path, &st) == 0) ns_http_set_header_date(&h, "If-Modified-Since", st.st_mtime);
    ns_http_conn_t *hc = ns_http_request(url, "GET", &h, nullptr, mark, timeout, cb, user_data);
    ns_http_free_headers(&h);
    NS_HTTP_LOG(hc, "download to %s", path);
    hc->request->download_path = strdup(path);
    return hc;
}
