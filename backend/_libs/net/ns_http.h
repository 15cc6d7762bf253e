// ns_http: HTTP/1.x over the TCP connections of ns. A server that parses requests on accepted
// connections (http-parser) and answers them, static files with entity tags, ranges and gzip
// copies, a client that sends one request per connection and delivers one response (or its
// failure), and an output chain of memory and file ranges written as the socket allows.
//
// Ownership: this layer allocates an ns_http_conn_t on the created event of each connection made
// by ns_http_listen/ns_http_connect and frees it on the deleted event, with its request, response
// and output chain. A server request lives from its first bytes until its request event returns;
// its header block is copied when complete, so names, values, host, URL and query point into the
// request's own copy, never into the read buffer. A delivered response and its request are freed
// when the response event returns. ns_http_file returns a shared path buffer that the next call
// overwrites; ns_http_get_request_cooikie and ns_http_urldecode return heap copies (caller frees).
// Log lines never show a URL password or the values of Authorization, Cookie and Set-Cookie.
#pragma once

#include <http_parser.h>
#include <stdint.h>

#include "base/kv.h"
#include "base/uri.h"
#include "net/ns.h"

struct ns_http_conn_t;
struct ns_http_request_t;
struct ns_http_response_t;
struct ns_http_ws_t;  // the WebSocket side of this module

typedef int (*ns_http_callback_t)(ns_http_conn_t *hc, int event, void *data, void *user_data);

enum {
    NS_HTTP_EV_CREATED = 1,
    NS_HTTP_EV_DELETED = 2,
    NS_HTTP_EV_TICK = 4,
    NS_HTTP_EV_CONNECTED = 5,
    NS_HTTP_EV_DISCONNECTED = 6,  // uint16_t *code
    NS_HTTP_EV_REQUEST = 7,       // ns_http_request_t *
    NS_HTTP_EV_RESPONSE = 8,      // ns_http_response_t *
    NS_HTTP_EV_ERROR = 9,         // uint16_t *code
};

enum {
    NS_HTTP_ERROR_URI = 2400,
    NS_HTTP_ERROR_RESPONSE = 2401,
    NS_HTTP_ERROR_SAVE_FILE = 2402,
};

// ns_http_conn_t.flags
enum : uint8_t {
    NS_HTTP_F_CLOSE = 1 << 0,        // close at the next tick
    NS_HTTP_F_UPGRADED = 1 << 1,     // WebSocket
    NS_HTTP_F_AWAITING = 1 << 2,     // client: a request was sent, its response is awaited
    NS_HTTP_F_TAKEOVER = 1 << 4,     // open for take-over by the layer above
    NS_HTTP_F_CLOSE_AFTER = 1 << 5,  // close once the output chain is sent (no keep-alive)
};

// State of a request or response: bits 0-3 the stage, then three flags.
enum : uint8_t {
    NS_HTTP_S_HEAD = 0,      // collecting the header block
    NS_HTTP_S_HEADERS = 1,   // headers parsed
    NS_HTTP_S_COMPLETE = 2,  // message complete
    NS_HTTP_S_DONE = 4,      // complete or failed
    NS_HTTP_S_UPGRADE = 5,
    NS_HTTP_S_MASK = 0x0f,
    NS_HTTP_S_KEEPALIVE = 1 << 4,
    NS_HTTP_S_FILE = 1 << 5,      // the download file was opened
    NS_HTTP_S_ANSWERED = 1 << 6,  // a response to the request was written
};

struct ns_http_out_t {
    uint32_t seq;
    ns_buffer_t buf;
    int fd;  // -1 for a memory node
    uint64_t offset;
    uint64_t end;
    ns_http_out_t *next;
};

struct ns_http_request_t {
    uint32_t number;
    ns_http_conn_t *hc;
    char *url;         // server: the absolute URL; client: the URL asked for
    uint64_t start;    // client: ns_clock at the request
    uint32_t timeout;  // client: ms
    uri_t uri;         // path, query and fragment percent-decoded on the server
    char *host;        // Host header without its port
    uint16_t port;     // server: the listening port
    uint8_t method;    // enum http_method
    kv_t headers;
    uint8_t major, minor;
    uint16_t error;
    uint32_t scan;    // where the search for the end of the header block resumes
    uint32_t parsed;  // bytes given to http-parser
    uint8_t state;
    char *download_path;
    char *download_temp;  // the body goes here and is renamed over download_path on success
    int download_fd;
    int download_errno;
    char *root_dir, *index_dir, *index_file, *server_name;
    uint32_t max_age;
    const char *error_text;
    kv_t query;
    char *body;
    uint32_t body_len, body_cap;
    uint32_t held;  // server: body bytes counted in the connection's upper_held
    char *cookies;
    uint32_t cookies_len;
    char *head;  // server: the header block copy; client: the split copy of the URL
};

struct ns_http_response_t {
    uint32_t number;
    ns_http_conn_t *hc;
    kv_t headers;  // points into head
    uint8_t major, minor;
    uint16_t status;
    uint16_t error;
    uint32_t scan, parsed;
    uint8_t state;
    char *body;
    uint32_t body_len, body_cap;
    const char *error_text;
    ns_http_request_t *request;
    char *head;  // the header block copy
};

struct ns_http_conn_t {
    ns_conn_t *conn;
    uint32_t id;
    uint32_t owner;  // the layer above's tag (1: taken over by JSON-RPC)
    ns_http_callback_t callback;
    void *user_data;
    http_parser parser;  // data = this record
    ns_http_request_t *request;
    ns_http_response_t *response;
    uint8_t flags;
    ns_http_out_t *out;
    uint32_t out_seq;
    ns_http_ws_t *ws;
};

// The WebSocket side of this module plugs in here; without it an upgrade request is answered
// 400 and connections stay plain HTTP.
struct ns_http_ws_ops_t {
    // A request (server) or response (client) reached the upgrade state. The server request is
    // left on hc->request; the hook owns it from here.
    void (*upgrade)(ns_http_conn_t *hc);
    // Parser of an upgraded connection (ns_parser_t contract).
    int (*parse)(ns_http_conn_t *hc, char *data, uint32_t count);
    // ns events of a connection with a WebSocket record; non-zero = handled here instead.
    int (*event)(ns_http_conn_t *hc, int event, void *data);
    void (*free)(ns_http_conn_t *hc);
};
extern const ns_http_ws_ops_t *ns_http_ws_ops;

// Parameters.
extern const char *ns_http_param_root_dir;
extern const char *ns_http_param_index_dir;
extern const char *ns_http_param_index_file;
extern const char *ns_http_param_server_name;
extern uint32_t ns_http_param_allow_cache_time;
extern uint32_t ns_http_param_keepalive_time;
extern uint32_t ns_http_param_redirect_to_ssl_port;
extern const char *ns_http_param_no_redirect_path;
extern int ns_http_param_gzip_cache_enabled;
extern const char *ns_http_param_gzip_cache_dir;
extern const char *ns_http_param_gzip_cache_ext;
extern int ns_http_param_heartbeat;
extern uint32_t ns_http_param_max_body_size;  // bytes of a request body; larger ones are refused

// Hooks.
extern void (*ns_http_on_log)(const char *text);
extern void (*ns_http_on_request)(ns_http_conn_t *hc, ns_http_request_t *r);
extern void (*ns_http_on_response)(ns_http_conn_t *hc, ns_http_request_t *r);

// Connections.
void ns_http_init(void);
void ns_http_free(void);
ns_conn_t *ns_http_listen(uint16_t port, int tls, ns_http_callback_t cb, void *user_data);
ns_http_conn_t *ns_http_connect(const char *host, uint16_t port, int tls, int mark, uint32_t timeout, uint8_t reconnect,
                                ns_http_callback_t cb, void *user_data);
void ns_http_close(ns_http_conn_t *hc);

// Server responses; each returns the status code.
int ns_http_respond_ex(ns_http_request_t *r, int code, kv_t *headers, const char *body, int64_t len, int flush);
int ns_http_respond_code(ns_http_request_t *r, int code, kv_t *headers);
#define ns_http_respond_error ns_http_respond_code
int ns_http_respond_content(ns_http_request_t *r, const char *body, int64_t len, const char *type, kv_t *headers);
int ns_http_redirect(ns_http_request_t *r, const char *location, int code);
int ns_http_respond(ns_http_request_t *r, kv_t *headers);
// The file for the request's path inside the web root, or none when there is none or the path
// would leave the root. Shared buffer.
char *ns_http_file(ns_http_request_t *r);
int ns_http_respond_file(ns_http_request_t *r, const char *path, kv_t *headers);

// Clients. A download succeeded when the response has error 0 and status 200 (file replaced)
// or 304 (file unchanged); any other outcome leaves the existing file untouched.
ns_http_conn_t *ns_http_request(const char *url, const char *method, kv_t *headers, const char *body, int mark,
                                uint32_t timeout, ns_http_callback_t cb, void *user_data);
ns_http_conn_t *ns_http_download(const char *url, kv_t *headers, int mark, uint32_t timeout, const char *path,
                                 ns_http_callback_t cb, void *user_data);

// Output chain.
void ns_http_push_data(ns_http_conn_t *hc, const void *data, uint32_t len);
void ns_http_push_file(ns_http_conn_t *hc, int fd, uint64_t offset, uint64_t end);  // takes the descriptor
void ns_http_push_status(ns_http_conn_t *hc, int code, int major, int minor);
void ns_http_push_method(ns_http_conn_t *hc, int method, const char *path, int major, int minor);
void ns_http_push_header_str(ns_http_conn_t *hc, const char *name, const char *value);
void ns_http_push_header_int(ns_http_conn_t *hc, const char *name, int64_t value);
void ns_http_push_headers(ns_http_conn_t *hc, kv_t *headers);
void ns_http_flush(ns_http_conn_t *hc);

// Headers and texts.
void ns_http_init_headers(kv_t *list, uint32_t capacity);
void ns_http_free_headers(kv_t *list);
const char *ns_http_get_header_str(kv_t *list, const char *name);
int64_t ns_http_get_header_int(kv_t *list, const char *name);
double ns_http_get_header_dbl(kv_t *list, const char *name);
const char *ns_http_get_query_params_str(kv_t *list, const char *name);
int64_t ns_http_get_header_time(kv_t *list, const char *name);  // 0 when absent or unreadable
void ns_http_set_header_str(kv_t *list, const char *name, const char *value);
void ns_http_set_header_int(kv_t *list, const char *name, int64_t value);
void ns_http_set_header_date(kv_t *list, const char *name, int64_t seconds);
void ns_http_set_cookie(kv_t *list, const char *name, const char *value, uint32_t max_age);
char *ns_http_get_request_cooikie(ns_http_request_t *r, const char *name);
uint32_t ns_http_tokenise(char *text, uint32_t len, const char *sep);
char *ns_http_get_token(char *text, uint32_t len, const char *name, const char *eq, const char *sep);
char *ns_http_get_query_str(char *text, uint32_t len, const char *name);
char *ns_http_urldecode(const char *text, int len);
int64_t ns_http_strtoint(const char *text);
char *ns_http_strcat(char *dest, const char *text);  // dest: heap text or none; returns the grown text
const char *ns_http_get_error_name(int code);
const char *ns_http_get_error_description(int code);
const char *ns_http_get_mime_type(const char *ext);

// Shared by the ns_http sources only.
void ns_http_log(ns_http_conn_t *hc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define NS_HTTP_LOG(hc, ...)                                \
    do {                                                    \
        if (ns_http_on_log) ns_http_log((hc), __VA_ARGS__); \
    } while (0)
int ns_http_conn_cb(ns_conn_t *c, int event, void *data, void *user_data);
int ns_http_parser(ns_conn_t *c, char *data, uint32_t count);
void ns_http_parser_settings_init(void);
ns_http_request_t *ns_http_request_new(ns_http_conn_t *hc);
void ns_http_request_free(ns_http_request_t *r);
void ns_http_response_free(ns_http_response_t *r);
ns_http_response_t *ns_http_response_new(ns_http_conn_t *hc);
// The peer closed: true when that ends a response read until end of stream.
bool ns_http_response_eof(ns_http_conn_t *hc);
void ns_http_deliver(ns_http_conn_t *hc, uint16_t error, const char *text);
void ns_http_out_free(ns_http_conn_t *hc);
char *ns_http_absolute_url(const uri_t *uri, const char *scheme, uint16_t port, int for_log);
const char *ns_http_date(char out[64], int64_t seconds);
int ns_http_redirect_rule(ns_http_request_t *r);
extern uint32_t ns_http_etag_offset;
extern char *ns_http_gzip_dir;  // none when the cache is off or missing
// The caller's header list, or one of our own that goes away with the scope.
struct ns_http_headers_t {
    kv_t own{};
    kv_t *h;
    explicit ns_http_headers_t(kv_t *given) : h(given) {
        if (!h) {
            ns_http_init_headers(&own, 4);
            h = &own;
        }
    }
    ~ns_http_headers_t() {
        if (h == &own) ns_http_free_headers(&own);
    }
};
