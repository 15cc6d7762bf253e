// Server responses: the response writer and its short forms.
#include "net/ns_http.h"

#include <stdlib.h>
#include <string.h>

// Queues the status line, headers and body on the connection's output chain, and writes them out
// only when flush is set. HTTP/1.0 closes by default, so keeping the connection open must be
// announced; HTTP/1.1 keeps it open by default, so a close must be announced. Marking the request
// answered stops the request parser from adding its own 404. A 101 is exempt from closing so the
// upgraded connection stays open. A negative len means strlen(body).
int ns_http_respond_ex(ns_http_request_t *r, int code, kv_t *headers, const char *body, int64_t len, int flush) {
    ns_http_conn_t *hc = r->hc;
    NS_HTTP_LOG(hc, "<- response #%u", r->number);
    if (ns_http_on_response) ns_http_on_response(hc, r);
    ns_http_push_status(hc, code, r->major, r->minor);
    ns_http_headers_t list(headers);
    kv_t *h = list.h;
    if (r->server_name) ns_http_set_header_str(h, "Server", r->server_name);
    bool keep = r->state & NS_HTTP_S_KEEPALIVE;
    if (r->major == 1 && r->minor == 0 && keep) ns_http_set_header_str(h, "Connection", "Keep-Alive");
    if (r->major == 1 && r->minor == 1 && !keep) ns_http_set_header_str(h, "Connection", "close");
    // A response that says the connection ends must end it once it is out.
    if (!keep && code != 101) hc->flags |= NS_HTTP_F_CLOSE_AFTER;
    r->state |= NS_HTTP_S_ANSWERED;
    ns_http_push_headers(hc, h);
    // The answer to HEAD has the headers of the one to GET and never a body.
    if (body && r->method != HTTP_HEAD) ns_http_push_data(hc, body, (uint32_t)(len < 0 ? (int64_t)strlen(body) : len));
    if (flush) ns_http_flush(hc);
    return code;
}

// The body is the status text itself. Example: 404 gives "Not Found" with a Content-Length of 9.
int ns_http_respond_code(ns_http_request_t *r, int code, kv_t *headers) {
    const char *text = http_status_str((enum http_status)code);
    ns_http_headers_t list(headers);
    kv_t *h = list.h;
    ns_http_set_header_str(h, "Content-Type", "text/html");
    ns_http_set_header_int(h, "Content-Length", (int64_t)strlen(text));
    ns_http_respond_ex(r, code, h, text, -1, 1);
    return code;
}

// A len of 0 or less is taken as strlen(body), and a null body gives 0.
int ns_http_respond_content(ns_http_request_t *r, const char *body, int64_t len, const char *type, kv_t *headers) {
    if (len <= 0) len = body ? (int64_t)strlen(body) : 0;
    ns_http_headers_t list(headers);
    kv_t *h = list.h;
    ns_http_set_header_str(h, "Content-Type", type ? type : "text/html");
    ns_http_set_header_int(h, "Content-Length", len);
    ns_http_respond_ex(r, 200, h, body, len, 1);
    return 200;
}

// Builds a header list holding only Location and sends no body. The list can be freed at once
// because respond_ex has already formatted it into the chain.
int ns_http_redirect(ns_http_request_t *r, const char *location, int code) {
    kv_t h;
    ns_http_init_headers(&h, 2);
    ns_http_set_header_str(&h, "Location", location);
    ns_http_respond_ex(r, code, &h, nullptr, 0, 1);
    ns_http_free_headers(&h);
    return code;
}

int ns_http_respond(ns_http_request_t *r, kv_t *headers) {
    char *path = ns_http_file(r);
    // A null path from ns_http_file gives a 404 carrying the caller's headers.
    int code = path ? ns_http_respond_file(r, path, headers) : ns_http_respond_code(r, 404, headers);
    NS_HTTP_LOG(r->hc, "%03u | %s /%s", code, http_method_str((enum http_method)r->method),
                r->uri.path ? r->uri.path : "");
    return code;
}
