// Requests on an accepted HTTP connection: any byte stream, split across reads in any way,
// must end in answers or a closed connection, never a crash, a leak or a file served from
// outside the web root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "fuzz_conn.h"
#include "net/ns_http_ws.h"

namespace {

std::string root;

void put(const std::string &path, const char *text) {
    if (FILE *f = fopen(path.c_str(), "w")) {
        fputs(text, f);
        fclose(f);
    }
}

// A small web root, a file beside it that must never be served, and a gzip cache.
bool setup() {
    char tmpl[] = "/tmp/ns_http_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::string dir = tmpl;
    root = dir + "/html";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    put(root + "/index.html", "<html>index</html>");
    put(root + "/sub/index.html", "<html>sub</html>");
    put(root + "/a.txt", "0123456789");
    put(dir + "/secret.txt", "secret");
    symlink("../secret.txt", (root + "/link.txt").c_str());
    ns_http_param_root_dir = root.c_str();
    ns_http_param_index_dir = "sub";
    ns_http_param_gzip_cache_dir = strdup((dir + "/cache").c_str());
    ns_http_on_log = fuzz_log_sink;
    ns_http_ws_on_log = fuzz_log_sink;
    ns_http_init();
    return true;
}

int on_event(ns_http_conn_t *, int event, void *data, void *) {
    if (event != NS_HTTP_EV_REQUEST) return 0;
    ns_http_request_t *r = (ns_http_request_t *)data;
    if (char *path = ns_http_file(r)) CHECK(!strncmp(path, root.c_str(), root.size()) && !strstr(path, "link"));
    free(ns_http_get_request_cooikie(r, "sid"));
    ns_http_get_query_params_str(&r->query, "a");
    if (r->method == HTTP_POST) ns_http_respond_content(r, r->body, r->body_len, "text/plain", nullptr);
    else
        ns_http_respond(r, nullptr);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    size_t piece = fuzz_piece(data, size);
    fuzz_http_t f;
    ns_http_conn_t *hc = fuzz_http_open(&f, on_event);
    fuzz_feed(&f.c, data, size, piece);
    CHECK(f.c.user_data == hc);
    fuzz_http_close(&f);
    return 0;
}
