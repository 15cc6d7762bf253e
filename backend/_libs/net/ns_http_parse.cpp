// Parsing: requests on accepted connections, responses on clients, through http-parser. The
// header block is searched for incrementally and copied when complete, so every text of a
// message lives in the message's own copy; body bytes are consumed as they are parsed.
#include "net/ns_http.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/str_util.h"

namespace {

http_parser_settings settings;
uint32_t request_counter = 0;

bool server(const ns_http_conn_t *hc) { return hc->conn->flags & NS_F_ACCEPTED; }

ns_http_conn_t *conn_of(http_parser *p) { return (ns_http_conn_t *)p->data; }

void set_stage(uint8_t &state, uint8_t stage) { state = (uint8_t)((state & ~NS_HTTP_S_MASK) | stage); }

template <class M>
int fail(M *m, const char *text) {
    m->error_text = text;
    return -1;
}

void append_body(char *&body, uint32_t &len, uint32_t &cap, const char *at, size_t n) {
    if (len + n + 1 > cap) {
        size_t want = cap ? 2 * (size_t)cap : 1024;
        while (want < len + n + 1) want *= 2;
        body = (char *)realloc(body, want);
        cap = (uint32_t)want;
    }
    memcpy(body + len, at, n);
    len += (uint32_t)n;
    body[len] = 0;
}

// Decodes the path after the URL was split (an escaped "?" or "#" stays in the path) and refuses
// what could leave the web root: an escaped NUL and any ".." part, also one spelt with escapes.
bool clean_path(char *path) {
    if (!path) return true;
    int n = str_urldecode(path, path, -1);
    if ((size_t)n != strlen(path)) return false;
    for (char *p = path; *p;) {
        char *e = strchrnul(p, '/');
        if (e - p == 2 && p[0] == '.' && p[1] == '.') return false;
        p = *e ? e + 1 : e;
    }
    return true;
}

int on_url(http_parser *p, const char *at, size_t len) {
    ns_http_conn_t *hc = conn_of(p);
    ns_http_request_t *r = hc->request;
    if (!r) return 0;
    char *url = (char *)at;
    url[len] = 0;
    if (uri_parse(&r->uri, url) < 0) {
        NS_HTTP_LOG(hc, "   uri parser error");
        return fail(r, "uri parser error");
    }
    if (!clean_path(r->uri.path)) {
        NS_HTTP_LOG(hc, "   path refused");
        return fail(r, "path refused");
    }
    if (r->uri.fragment) str_urldecode(r->uri.fragment, r->uri.fragment, -1);
    if (!ns_http_on_log) return 0;
    const uri_t &u = r->uri;
    ns_http_log(hc, "   method: %s", http_method_str((enum http_method)p->method));
    ns_http_log(hc, "   uri:");
    if (u.user) ns_http_log(hc, "   - username: %s", u.user);
    if (u.password) ns_http_log(hc, "   - password: *****");
    if (u.path) ns_http_log(hc, "   - path: /%s", u.path);
    if (u.query) ns_http_log(hc, "   - query: ?%s", u.query);
    if (u.fragment) ns_http_log(hc, "   - fragment: #%s", u.fragment);
    return 0;
}

kv_t *headers_of(ns_http_conn_t *hc) { return server(hc) ? &hc->request->headers : &hc->response->headers; }

int on_header_field(http_parser *p, const char *at, size_t len) {
    ns_http_conn_t *hc = conn_of(p);
    kv_t *h = headers_of(hc);
    if (!h->items) {
        if (!server(hc)) NS_HTTP_LOG(hc, "   code: %u", p->status_code);
        NS_HTTP_LOG(hc, "   headers:");
        kv_init(h, 10);
    }
    ((char *)at)[len] = 0;
    kv_push(h, at, nullptr, 0);
    return 0;
}

int on_header_value(http_parser *p, const char *at, size_t len) {
    ns_http_conn_t *hc = conn_of(p);
    kv_t *h = headers_of(hc);
    // A folded value arrives in pieces with no field in between: refused like a stray value.
    if (!h->count || h->items[h->count - 1].value) {
        if (server(hc)) return fail(hc->request, "header value without name");
        return fail(hc->response, "header value without name");
    }
    ((char *)at)[len] = 0;
    kv_item_t *it = &h->items[h->count - 1];
    it->value = at;
    if (ns_http_on_log) {
        bool secret = !strcasecmp(it->key, "Authorization") || !strcasecmp(it->key, "Cookie") ||
                      !strcasecmp(it->key, "Set-Cookie");
        ns_http_log(hc, "   - %s: %s", it->key, secret ? "*****" : at);
    }
    return 0;
}

char *copy_param(const char *value, const char *def) { return value ? strdup(value) : def ? strdup(def) : nullptr; }

// The query values are decoded copies, split before decoding so an escaped "&" or "=" stays
// inside its value; the query text itself is left whole for the URLs built from it.
void split_query(ns_http_request_t *r) {
    const char *q = r->uri.query;
    if (!q || !*q) return;
    kv_init(&r->query, 8);
    while (*q) {
        const char *end = strchrnul(q, '&');
        const char *eq = (const char *)memchr(q, '=', (size_t)(end - q));
        char *name = ns_http_urldecode(q, (int)((eq ? eq : end) - q));
        char *value = eq ? ns_http_urldecode(eq + 1, (int)(end - eq - 1)) : nullptr;
        if (*name) kv_set(&r->query, name, value, KV_OWN_KEY | KV_OWN_VALUE);
        else {
            free(name);
            free(value);
        }
        q = *end ? end + 1 : end;
    }
}

int request_headers_complete(http_parser *p, ns_http_conn_t *hc) {
    ns_http_request_t *r = hc->request;
    r->major = (uint8_t)p->http_major;
    r->minor = (uint8_t)p->http_minor;
    r->method = (uint8_t)p->method;
    set_stage(r->state, NS_HTTP_S_HEADERS);
    if (http_should_keep_alive(p)) r->state |= NS_HTTP_S_KEEPALIVE;
    if ((p->flags & F_CONTENTLENGTH) && p->content_length > ns_http_param_max_body_size)
        return fail(r, "request body too large");
    if (char *host = (char *)kv_value_str_ci(&r->headers, "Host", nullptr)) {
        char *colon = host[0] == '[' ? strchr(host, ']') : host;
        if (colon) colon = strchr(colon, ':');
        if (colon) *colon = 0;
        r->host = host;
    }
    r->port = ns_port(hc->conn);
    if (!r->url) {
        uri_t u = r->uri;
        if (!u.host) u.host = r->host;
        r->url = ns_http_absolute_url(&u, nullptr, r->port, 0);
    }
    split_query(r);
    r->root_dir = copy_param(ns_http_param_root_dir, "/");
    r->index_dir = copy_param(ns_http_param_index_dir, nullptr);
    r->index_file = copy_param(ns_http_param_index_file, "index.html");
    r->server_name = copy_param(ns_http_param_server_name, nullptr);
    return 0;
}

// A download's body goes to a temporary file beside the target, renamed over it on success.
void open_download(ns_http_request_t *r) {
    size_t n = strlen(r->download_path) + 8;
    r->download_temp = (char *)malloc(n);
    snprintf(r->download_temp, n, "%s.XXXXXX", r->download_path);
    r->download_fd = mkstemp(r->download_temp);
    if (r->download_fd < 0 || fchmod(r->download_fd, 0644) < 0) {
        r->download_errno = errno;
        if (r->download_fd >= 0) {
            close(r->download_fd);
            unlink(r->download_temp);
            r->download_fd = -1;
        }
        return;
    }
    r->state |= NS_HTTP_S_FILE;
}

int on_headers_complete(http_parser *p) {
    ns_http_conn_t *hc = conn_of(p);
    if (server(hc)) return request_headers_complete(p, hc);
    ns_http_response_t *m = hc->response;
    m->major = (uint8_t)p->http_major;
    m->minor = (uint8_t)p->http_minor;
    m->status = (uint16_t)p->status_code;
    set_stage(m->state, NS_HTTP_S_HEADERS);
    if (http_should_keep_alive(p)) m->state |= NS_HTTP_S_KEEPALIVE;
    ns_http_request_t *r = hc->request;
    if (r && r->download_path && m->status == 200) open_download(r);
    return 0;
}

int on_body(http_parser *p, const char *at, size_t len) {
    ns_http_conn_t *hc = conn_of(p);
    if (server(hc)) {
        ns_http_request_t *r = hc->request;
        if (r->body_len + len > ns_http_param_max_body_size) return fail(r, "request body too large");
        append_body(r->body, r->body_len, r->body_cap, at, len);
        // The body is taken off the read buffer as it comes: it counts in the daemon's budget
        // as what the peer makes it hold, or many peers could each hold the largest body.
        hc->conn->upper_held += r->body_cap - r->held;
        r->held = r->body_cap;
        return 0;
    }
    ns_http_request_t *r = hc->request;
    ns_http_response_t *m = hc->response;
    if (!r || !r->download_path) {
        append_body(m->body, m->body_len, m->body_cap, at, len);
        return 0;
    }
    if (r->download_fd < 0) return 0;  // discarded: the failure is reported at delivery
    while (len) {
        ssize_t k = write(r->download_fd, at, len);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            r->download_errno = k < 0 ? errno : EIO;
            close(r->download_fd);
            unlink(r->download_temp);
            r->download_fd = -1;
            return 0;
        }
        at += k;
        len -= (size_t)k;
    }
    return 0;
}

int on_message_complete(http_parser *p) {
    ns_http_conn_t *hc = conn_of(p);
    if (server(hc)) set_stage(hc->request->state, NS_HTTP_S_COMPLETE);
    else
        set_stage(hc->response->state, NS_HTTP_S_COMPLETE);
    // Stop right after this message: bytes of a pipelined next one stay unread.
    http_parser_pause(p, 1);
    return 0;
}

// Runs http-parser over bytes it has not seen; returns how many it took.
template <class M>
uint32_t feed(ns_http_conn_t *hc, M *m, const char *data, uint32_t count) {
    size_t k = http_parser_execute(&hc->parser, &settings, data, count);
    enum http_errno e = HTTP_PARSER_ERRNO(&hc->parser);
    if (e != HPE_OK && e != HPE_PAUSED) {
        set_stage(m->state, NS_HTTP_S_DONE);
        m->error = NS_HTTP_ERROR_RESPONSE;
        if (!m->error_text) m->error_text = http_errno_description(e);
        if (!m->error_text) m->error_text = "invalid character in header";
        return count;
    }
    if (e == HPE_PAUSED) http_parser_pause(&hc->parser, 0);
    if (hc->parser.upgrade) set_stage(m->state, NS_HTTP_S_UPGRADE);
    m->parsed += (uint32_t)k;
    return (uint32_t)k;
}

// Steps 2 and 3 of a message: wait for the end of the header block, copy it, parse it, then
// parse whatever body bytes follow. Returns the bytes consumed (0 = wait).
template <class M>
uint32_t run(ns_http_conn_t *hc, M *m, char *data, uint32_t count) {
    uint32_t used = 0;
    if ((m->state & NS_HTTP_S_MASK) == NS_HTTP_S_HEAD) {
        uint32_t from = m->scan > 3 ? m->scan - 3 : 0;
        const char *end = count >= 4 ? (const char *)memmem(data + from, count - from, "\r\n\r\n", 4) : nullptr;
        if (!end) {
            m->scan = count;
            if (count <= HTTP_MAX_HEADER_SIZE) return 0;
            set_stage(m->state, NS_HTTP_S_DONE);
            m->error = NS_HTTP_ERROR_RESPONSE;
            m->error_text = http_errno_description(HPE_HEADER_OVERFLOW);
            return count;
        }
        used = (uint32_t)(end - data) + 4;
        m->head = (char *)malloc(used + 1);
        memcpy(m->head, data, used);
        m->head[used] = 0;
        feed(hc, m, m->head, used);
        if (m->error) return count;
        if ((m->state & NS_HTTP_S_MASK) == NS_HTTP_S_HEAD) {
            // A block the parser took without ending the headers: blank lines before a message,
            // skipped (search afresh behind them), or a broken first line, which would leave
            // the message spread over several copies.
            if (strspn(m->head, "\r\n") != used) {
                set_stage(m->state, NS_HTTP_S_DONE);
                m->error = NS_HTTP_ERROR_RESPONSE;
                m->error_text = "broken header block";
                return count;
            }
            free(m->head);
            m->head = nullptr;
            m->scan = 0;
            return used;
        }
    }
    if ((m->state & NS_HTTP_S_MASK) == NS_HTTP_S_HEADERS && used < count)
        used += feed(hc, m, data + used, count - used);
    return used;
}

int parse_request(ns_http_conn_t *hc, char *data, uint32_t count) {
    if (!hc->request) {
        hc->request = ns_http_request_new(hc);
        hc->request->max_age = ns_http_param_allow_cache_time;
        http_parser_init(&hc->parser, HTTP_REQUEST);
        hc->parser.data = hc;
        NS_HTTP_LOG(hc, "-> request #%u", hc->request->number);
    }
    ns_http_request_t *r = hc->request;
    uint32_t used = run(hc, r, data, count);
    if ((r->state & NS_HTTP_S_MASK) == NS_HTTP_S_COMPLETE) set_stage(r->state, NS_HTTP_S_DONE);
    if (ns_http_on_request) ns_http_on_request(hc, r);
    switch (r->state & NS_HTTP_S_MASK) {
    case NS_HTTP_S_DONE:
        if (r->error) {
            NS_HTTP_LOG(hc, "   error: %s", r->error_text);
            // The stream cannot be resynchronised after a broken message.
            hc->flags |= NS_HTTP_F_CLOSE;
            used = count;
        } else {
            NS_HTTP_LOG(hc, "   complete");
            if (!ns_http_redirect_rule(r) && hc->callback) hc->callback(hc, NS_HTTP_EV_REQUEST, r, hc->user_data);
            // The request is freed below, so one nobody answered never will be: the peer gets a
            // status line instead of waiting on an open connection.
            if (!(r->state & NS_HTTP_S_ANSWERED)) ns_http_respond_code(r, 404, nullptr);
        }
        if (hc->request == r) hc->request = nullptr;
        ns_http_request_free(r);
        return (int)used;
    case NS_HTTP_S_UPGRADE:
        if (ns_http_ws_ops) {
            ns_http_ws_ops->upgrade(hc);
        } else {
            ns_http_respond_code(r, 400, nullptr);
            hc->request = nullptr;
            ns_http_request_free(r);
        }
        return (int)used;
    }
    return (int)used;
}

int parse_response(ns_http_conn_t *hc, char *data, uint32_t count) {
    if (!(hc->flags & NS_HTTP_F_AWAITING) || !hc->request) return (int)count;  // nothing asked: dropped
    if (!hc->response) {
        ns_http_response_new(hc);
        http_parser_init(&hc->parser, HTTP_RESPONSE);
        hc->parser.data = hc;
    }
    ns_http_response_t *m = hc->response;
    uint32_t used = run(hc, m, data, count);
    uint8_t stage = m->state & NS_HTTP_S_MASK;
    // A failure status is delivered on its headers; a success waits for its whole body.
    if (stage == NS_HTTP_S_COMPLETE || (stage == NS_HTTP_S_HEADERS && (m->status < 200 || m->status > 299))) {
        set_stage(m->state, NS_HTTP_S_DONE);
        stage = NS_HTTP_S_DONE;
    }
    if (stage == NS_HTTP_S_UPGRADE && ns_http_ws_ops) {
        ns_http_ws_ops->upgrade(hc);
        return (int)used;
    }
    if (stage == NS_HTTP_S_DONE || stage == NS_HTTP_S_UPGRADE) {
        ns_http_deliver(hc, 0, nullptr);
        return (int)count;  // one request per client connection: the rest is of no use
    }
    return (int)used;
}

}  // namespace

void ns_http_parser_settings_init(void) {
    http_parser_settings_init(&settings);
    settings.on_url = on_url;
    settings.on_header_field = on_header_field;
    settings.on_header_value = on_header_value;
    settings.on_headers_complete = on_headers_complete;
    settings.on_body = on_body;
    settings.on_message_complete = on_message_complete;
}

int ns_http_parser(ns_conn_t *c, char *data, uint32_t count) {
    ns_http_conn_t *hc = (ns_http_conn_t *)c->user_data;
    if (!hc || hc->flags & NS_HTTP_F_CLOSE) return 0;
    if (hc->flags & NS_HTTP_F_UPGRADED && ns_http_ws_ops) return ns_http_ws_ops->parse(hc, data, count);
    return server(hc) ? parse_request(hc, data, count) : parse_response(hc, data, count);
}

bool ns_http_response_eof(ns_http_conn_t *hc) {
    ns_http_response_t *m = hc->response;
    if (!m || (m->state & NS_HTTP_S_MASK) != NS_HTTP_S_HEADERS) return false;
    http_parser_execute(&hc->parser, &settings, nullptr, 0);
    return (m->state & NS_HTTP_S_MASK) == NS_HTTP_S_COMPLETE;
}

ns_http_request_t *ns_http_request_new(ns_http_conn_t *hc) {
    ns_http_request_t *r = (ns_http_request_t *)calloc(1, sizeof *r);
    if (++request_counter == 0) request_counter = 1;
    r->number = request_counter;
    r->hc = hc;
    r->major = r->minor = 1;
    r->method = HTTP_GET;
    r->download_fd = -1;
    return r;
}

void ns_http_request_free(ns_http_request_t *r) {
    if (!r) return;
    if (r->held) r->hc->conn->upper_held -= r->held;
    if (r->download_fd >= 0) {
        close(r->download_fd);
        unlink(r->download_temp);
    }
    free(r->url);
    kv_free(&r->headers);
    free(r->download_path);
    free(r->download_temp);
    free(r->root_dir);
    free(r->index_dir);
    free(r->index_file);
    free(r->server_name);
    kv_free(&r->query);
    free(r->body);
    free(r->head);
    free(r);
}

void ns_http_response_free(ns_http_response_t *r) {
    if (!r) return;
    kv_free(&r->headers);
    free(r->body);
    free(r->head);
    free(r);
}

char *ns_http_absolute_url(const uri_t *u, const char *scheme, uint16_t port, int for_log) {
    if (!scheme) scheme = u->scheme ? u->scheme : port == 443 ? "https" : "http";
    char *out = nullptr;
    if (u->host) {
        out = ns_http_strcat(ns_http_strcat(out, scheme), "://");
        if (u->user && u->password) {
            out = ns_http_strcat(ns_http_strcat(out, u->user), ":");
            out = ns_http_strcat(ns_http_strcat(out, for_log ? "*****" : u->password), "@");
        }
        out = ns_http_strcat(out, u->host);
        uint16_t def = !strcmp(scheme, "https") ? 443 : !strcmp(scheme, "http") ? 80 : 0;
        if (port && port != def) {
            char num[8];
            snprintf(num, sizeof num, ":%u", port);
            out = ns_http_strcat(out, num);
        }
    }
    out = ns_http_strcat(ns_http_strcat(out, "/"), u->path);
    if (u->query) out = ns_http_strcat(ns_http_strcat(out, "?"), u->query);
    if (u->fragment) out = ns_http_strcat(ns_http_strcat(out, "#"), u->fragment);
    return out;
}

int ns_http_redirect_rule(ns_http_request_t *r) {
    uint32_t ssl = ns_http_param_redirect_to_ssl_port;
    if (!ssl || ssl == r->port) return 0;
    const char *pattern = ns_http_param_no_redirect_path;
    if (pattern && *pattern == '/') pattern++;
    if (pattern && str_match(r->uri.path ? r->uri.path : "", pattern)) return 0;
    uri_t u = r->uri;
    if (!u.host) u.host = r->host;
    char *location = ns_http_absolute_url(&u, "https", (uint16_t)ssl, 0);
    ns_http_redirect(r, location, 301);
    free(location);
    NS_HTTP_LOG(r->hc, "%03u | %s /%s | redirect -> https", 301, http_method_str((enum http_method)r->method),
                r->uri.path ? r->uri.path : "");
    return 1;
}
