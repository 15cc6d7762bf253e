// HTTP layer: request parsing under every split of the byte stream, limits, path safety, static
// files, the Connection header, the client against a loopback peer, downloads and log hygiene.
#include "base/err.h"
#include "base/str_util.h"
#include "net/ns_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::vector<std::string> g_log;
void capture_log(const char *text) { g_log.push_back(text); }
bool logged(const std::string &part) {
    return std::any_of(g_log.begin(), g_log.end(),
                       [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + i / 26) % 26);
    return s;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &data) { std::ofstream(path, std::ios::binary) << data; }

// What the server's request event saw, copied out before the request is freed.
struct Seen {
    std::string method, path, url, host, body, cookie;
    std::map<std::string, std::string> headers, query;
};

struct Server {
    std::vector<Seen> seen;
    std::function<void(ns_http_request_t *)> answer;
};

int server_cb(ns_http_conn_t *, int ev, void *data, void *ud) {
    if (ev != NS_HTTP_EV_REQUEST) return 0;
    Server *s = (Server *)ud;
    ns_http_request_t *r = (ns_http_request_t *)data;
    Seen k;
    k.method = http_method_str((enum http_method)r->method);
    k.path = r->uri.path ? r->uri.path : "";
    k.url = r->url ? r->url : "";
    k.host = r->host ? r->host : "";
    k.body.assign(r->body ? r->body : "", r->body_len);
    for (uint32_t i = 0; i < r->headers.count; i++)
        k.headers[r->headers.items[i].key] = str_val(r->headers.items[i].value);
    for (uint32_t i = 0; i < r->query.count; i++) k.query[r->query.items[i].key] = str_val(r->query.items[i].value);
    if (char *c = ns_http_get_request_cooikie(r, "sid")) {
        k.cookie = c;
        free(c);
    }
    s->seen.push_back(k);
    if (s->answer) s->answer(r);
    return 0;
}

// A parsed response as a plain client sees it.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const char *name) const { return headers.count(name) != 0; }
    std::string operator[](const char *name) const { return has(name) ? headers.at(name) : ""; }
};

// A blocking-free socket client driven together with the loop.
struct Raw {
    int fd = -1;
    std::string in;
    explicit Raw(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Raw() { close(fd); }
    // Sends in pieces of step bytes, running the loop after each so the server reads them apart.
    void send(const std::string &data, size_t step) {
        for (size_t at = 0; at < data.size();) {
            ssize_t n = ::send(fd, data.data() + at, std::min(step, data.size() - at), MSG_NOSIGNAL);
            if (n > 0) at += (size_t)n;
            ns_poll();
        }
    }
    bool pull() {  // false once the peer closed
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) in.append(buf, (size_t)n);
        return n != 0;
    }
    // Pumps until one whole response is in (bounded), and takes it off the input.
    bool reply(Reply &out, bool head = false, uint64_t ms = 5000) {
        uint64_t end = ns_clock() + ms;
        while (ns_clock() < end) {
            ns_poll();
            bool open = pull();
            size_t e = in.find("\r\n\r\n");
            if (e != std::string::npos) {
                out = Reply{};
                std::istringstream lines(in.substr(0, e));
                std::string line;
                std::getline(lines, line);
                out.status = atoi(line.c_str() + 9);
                while (std::getline(lines, line)) {
                    size_t colon = line.find(':');
                    std::string name = line.substr(0, colon);
                    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    out.headers[name] = line.substr(colon + 2);
                }
                size_t len = head || out.status == 304 ? 0 : (size_t)atol(out["content-length"].c_str());
                if (in.size() >= e + 4 + len) {
                    out.body = in.substr(e + 4, len);
                    in.erase(0, e + 4 + len);
                    return true;
                }
            }
            if (!open) return false;
        }
        return false;
    }
    bool closed_by_peer(uint64_t ms = 3000) {
        uint64_t end = ns_clock() + ms;
        while (ns_clock() < end) {
            ns_poll();
            if (!pull()) return true;
        }
        return false;
    }
};

struct Http : ::testing::Test {
    std::string dir, root;
    Server srv;
    ns_conn_t *listener = nullptr;

    void SetUp() override {
        ns_param_poll_interval = 5;
        char tmpl[] = "/tmp/ns_http_test_XXXXXX";
        dir = mkdtemp(tmpl);
        root = dir + "/html";
        mkdir(root.c_str(), 0755);
        ns_http_param_root_dir = root.c_str();
        ns_http_param_gzip_cache_dir = nullptr;
        ns_http_param_gzip_cache_enabled = 0;
        ns_http_param_keepalive_time = 30;
        ns_http_param_max_body_size = 16u << 20;
        ns_http_param_redirect_to_ssl_port = 0;
        g_log.clear();
        ns_http_on_log = capture_log;
        ns_http_init();
        listener = ns_http_listen(0, 0, server_cb, &srv);
    }
    void TearDown() override {
        ns_http_free();
        ns_http_on_log = nullptr;
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    uint16_t port() const { return ns_port(listener); }
    static void pump_until(const std::function<bool()> &done, uint64_t ms = 5000) {
        uint64_t end = ns_clock() + ms;
        while (!done() && ns_clock() < end) ns_poll();
    }
};

TEST_F(Http, RequestSurvivesAnySplitOfTheStream) {
    // Headers byte by byte make the read buffer move under a half-parsed request; a body over
    // 64 KiB in odd pieces and in one write makes it grow. ASan catches any pointer left behind.
    std::string body = pattern(200000);
    std::string req = "POST /api/x%20y?a=1&b=two%26three&a=3 HTTP/1.1\r\nHost: dev.local:8080\r\n"
                      "Cookie: theme=dark; sid=ab%3Dc\r\nX-Long: " +
                      std::string(3000, 'v') + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    struct Case {
        size_t head_step, body_step;
    } cases[] = {{1, 65537}, {7, 1}, {4096, 1000}, {1 << 20, 1 << 20}};
    srv.answer = [](ns_http_request_t *r) { ns_http_respond_content(r, "ok", 0, "text/plain", nullptr); };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.head_step) + "/" + std::to_string(k.body_step));
        srv.seen.clear();
        Raw c(port());
        if (k.body_step == 1) {
            c.send(req, k.head_step);
            c.send(body.substr(0, 3000), 1);  // byte by byte into a request past its headers
            c.send(body.substr(3000), 65536);
        } else {
            c.send(req, k.head_step);
            c.send(body, k.body_step);
        }
        Reply rep;
        ASSERT_TRUE(c.reply(rep));
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body, "ok");
        ASSERT_EQ(srv.seen.size(), 1u);
        const Seen &s = srv.seen[0];
        EXPECT_EQ(s.method, "POST");
        EXPECT_EQ(s.path, "api/x y");
        EXPECT_EQ(s.host, "dev.local");
        EXPECT_EQ(s.url, "http://dev.local:" + std::to_string(port()) + "/api/x y?a=1&b=two%26three&a=3");
        EXPECT_EQ(s.headers.at("X-Long"), std::string(3000, 'v'));
        EXPECT_EQ(s.query.at("a"), "3");          // a later name replaces an earlier one
        EXPECT_EQ(s.query.at("b"), "two&three");  // decoded after the split
        EXPECT_EQ(s.cookie, "ab=c");
        EXPECT_TRUE(s.body == body);
    }
}

TEST_F(Http, PipelinedRequestsAreServedInTurn) {
    srv.answer = [](ns_http_request_t *r) { ns_http_respond_content(r, r->uri.path, 0, nullptr, nullptr); };
    Raw c(port());
    c.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nPOST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET "
           "/three HTTP/1.1\r\n\r\n",
           1 << 20);
    Reply a, b, d;
    ASSERT_TRUE(c.reply(a) && c.reply(b) && c.reply(d));
    EXPECT_EQ(a.body + b.body + d.body, "onetwothree");
    ASSERT_EQ(srv.seen.size(), 3u);
    EXPECT_EQ(srv.seen[1].body, "abc");
}

TEST_F(Http, BlankLinesBeforeARequestAreSkipped) {
    // Blank lines read apart from the request behind them once left a copy of them behind and
    // the header search starting past the end of the next, shorter read.
    srv.answer = [](ns_http_request_t *r) { ns_http_respond_content(r, r->uri.path, 0, nullptr, nullptr); };
    Raw c(port());
    c.send(std::string(100, '\n'), 1 << 20);
    c.send("\r\n\r\nGET /one HTTP/1.1\r\n\r\n\r\n\r\nGET /two HTTP/1.1\r\n\r\n", 1 << 20);
    Reply a, b;
    ASSERT_TRUE(c.reply(a) && c.reply(b));
    EXPECT_EQ(a.body + b.body, "onetwo");
}

TEST_F(Http, BrokenOrOversizedRequestsAreDroppedAndTheConnectionClosed) {
    ns_http_param_max_body_size = 1000;
    struct Case {
        const char *name;
        std::string data;
        const char *log;
    } cases[] = {
        {"no end of headers", "GET / HTTP/1.1\r\nX-Big: " + std::string(90 * 1024, 'a'),
         "error: too many header bytes seen"},
        {"declared body too large", "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", "error: request body too large"},
        {"chunked body too large",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'x') +
             "\r\n5\r\nxxxxx\r\n0\r\n\r\n",
         "error: request body too large"},
        {"unknown method", "BREW / HTTP/1.1\r\n\r\n", "error: invalid HTTP method"},
        {"no version after the path", "GET / H\r\n\r\n", "error: broken header block"},
        {"stray header value", "GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n", "error: header value without name"},
        {"dot-dot", "GET /a/../../etc/passwd HTTP/1.1\r\n\r\n", "path refused"},
        {"escaped dot-dot", "GET /a/%2e%2E/%2E%2e/etc/passwd HTTP/1.1\r\n\r\n", "path refused"},
        {"escaped slash and dots", "GET /a%2F..%2F..%2Fetc HTTP/1.1\r\n\r\n", "path refused"},
        {"escaped NUL", "GET /index.html%00.txt HTTP/1.1\r\n\r\n", "path refused"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        g_log.clear();
        srv.seen.clear();
        Raw c(port());
        c.send(k.data, 65536);
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_TRUE(srv.seen.empty());
        EXPECT_TRUE(logged(k.log));
        EXPECT_TRUE(c.in.empty()) << c.in;
    }
}

TEST_F(Http, EscapedSlashSeparatesPathParts) {
    mkdir((root + "/a").c_str(), 0755);
    spit(root + "/a/b.txt", "inner");
    srv.answer = [](ns_http_request_t *r) { ns_http_respond(r, nullptr); };
    Raw c(port());
    c.send("GET /a%2Fb.txt HTTP/1.1\r\n\r\n", 100);
    Reply rep;
    ASSERT_TRUE(c.reply(rep));
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "inner");
}

TEST_F(Http, StaticFiles) {
    std::string data = pattern(100000);
    spit(root + "/data.txt", data);
    spit(root + "/index.html", "<p>home</p>");
    spit(dir + "/secret.txt", "secret");
    ASSERT_EQ(symlink((dir + "/secret.txt").c_str(), (root + "/link.txt").c_str()), 0);
    srv.answer = [](ns_http_request_t *r) { ns_http_respond(r, nullptr); };

    Raw c(port());
    c.send("GET /data.txt HTTP/1.1\r\n\r\n", 1 << 20);
    Reply full;
    ASSERT_TRUE(c.reply(full));
    ASSERT_EQ(full.status, 200);
    EXPECT_TRUE(full.body == data);
    EXPECT_EQ(full["content-type"], "text/plain");
    EXPECT_EQ(full["accept-ranges"], "bytes");
    EXPECT_EQ(full["cache-control"], "private, max-age=600");
    std::string tag = full["etag"], modified = full["last-modified"];
    ASSERT_FALSE(tag.empty());

    struct Case {
        std::string request;
        int status;
        std::string body;
        const char *header, *value;
    } cases[] = {
        {"GET /data.txt HTTP/1.1\r\nIf-None-Match: " + tag + "\r\n\r\n", 304, "", "date", modified.c_str()},
        {"GET /data.txt HTTP/1.1\r\nIf-None-Match: \"" + tag + "\"\r\n\r\n", 304, "", nullptr, nullptr},
        {"GET /data.txt HTTP/1.1\r\nIf-Modified-Since: " + modified + "\r\n\r\n", 304, "", nullptr, nullptr},
        {"GET /data.txt HTTP/1.1\r\nRange: bytes=99990-\r\n\r\n", 206, data.substr(99990), "content-range",
         "bytes 99990-99999/100000"},
        {"GET /data.txt HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n", 206, data.substr(10, 10), "content-range",
         "bytes 10-19/100000"},
        {"GET /data.txt HTTP/1.1\r\nRange: bytes=100000-\r\n\r\n", 416, "Range Not Satisfiable", nullptr, nullptr},
        {"GET /data.txt HTTP/1.1\r\nRange: items=5-\r\n\r\n", 200, data, nullptr, nullptr},
        {"GET /data.txt HTTP/1.1\r\nRange: 12345\r\n\r\n", 200, data, nullptr, nullptr},
        {"GET / HTTP/1.1\r\n\r\n", 200, "<p>home</p>", "content-type", "text/html; charset=UTF-8"},
        {"GET /nothing.txt HTTP/1.1\r\n\r\n", 404, "Not Found", "content-length", "9"},
        {"GET /link.txt HTTP/1.1\r\n\r\n", 404, "Not Found", nullptr, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.request);
        c.send(k.request, 1 << 20);
        Reply rep;
        ASSERT_TRUE(c.reply(rep));
        EXPECT_EQ(rep.status, k.status);
        EXPECT_TRUE(rep.body == k.body);
        if (k.header) {
            EXPECT_EQ(rep[k.header], k.value);
        }
    }
    c.send("HEAD /data.txt HTTP/1.1\r\n\r\n", 1 << 20);
    Reply head;
    ASSERT_TRUE(c.reply(head, true));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head["content-length"], "100000");
    c.send("GET /index.html HTTP/1.1\r\n\r\n", 1 << 20);  // nothing of the HEAD body came first
    Reply after;
    ASSERT_TRUE(c.reply(after));
    EXPECT_EQ(after.body, "<p>home</p>");
}

TEST_F(Http, GzipCopyIsMadeOnceThenServed) {
    ns_http_free();
    ns_http_param_gzip_cache_enabled = 1;
    std::string cache = dir + "/cache";
    ns_http_param_gzip_cache_dir = cache.c_str();
    ns_http_init();
    listener = ns_http_listen(0, 0, server_cb, &srv);
    std::string page = "<html>" + std::string(5000, 'z') + "</html>";
    spit(root + "/page.html", page);
    // A name a shell would act on must be harmless: no shell is involved.
    spit(root + "/$(touch pwned).html", page);
    srv.answer = [](ns_http_request_t *r) { ns_http_respond(r, nullptr); };
    for (const char *name : {"/page.html", "/$(touch%20pwned).html"}) {
        SCOPED_TRACE(name);
        Raw c(port());
        std::string req = std::string("GET ") + name + " HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
        Reply first, second;
        c.send(req, 1 << 20);
        ASSERT_TRUE(c.reply(first));
        EXPECT_FALSE(first.has("content-encoding"));
        EXPECT_EQ(first.body, page);
        c.send(req, 1 << 20);
        ASSERT_TRUE(c.reply(second));
        EXPECT_EQ(second["content-encoding"], "gzip");
        ASSERT_LT(second.body.size(), page.size());
        std::string gz = dir + "/got.gz";
        spit(gz, second.body);
        gzFile f = gzopen(gz.c_str(), "rb");
        std::string out(page.size() + 10, 0);
        int n = gzread(f, out.data(), (unsigned)out.size());
        gzclose(f);
        EXPECT_EQ(out.substr(0, (size_t)std::max(n, 0)), page);
    }
    EXPECT_NE(access((root + "/pwned").c_str(), F_OK), 0);
    EXPECT_NE(access("pwned", F_OK), 0);
}

TEST_F(Http, ConnectionHeaderFollowsVersionAndKeepAlive) {
    spit(root + "/f.txt", "file");
    srv.answer = [](ns_http_request_t *r) { ns_http_respond(r, nullptr); };
    struct Case {
        std::vector<const char *> args;
        const char *expect;  // value of the response's Connection header, "" = none
    } cases[] = {
        {{"--http1.0", "-H", "Connection: keep-alive"}, "Keep-Alive"},
        {{"--http1.1", "-H", "Connection: close"}, "close"},
        {{"--http1.1"}, ""},
    };
    std::string out = dir + "/curl.out", url = "http://127.0.0.1:" + std::to_string(port()) + "/f.txt";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0]);
        std::vector<const char *> argv = {"curl", "-sS", "-i", "--max-time", "5", "-o", out.c_str()};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        argv.push_back(url.c_str());
        argv.push_back(nullptr);
        pid_t pid;
        ASSERT_EQ(posix_spawnp(&pid, "curl", nullptr, nullptr, (char **)argv.data(), environ), 0);
        int status = -1;
        pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 8000);
        ASSERT_EQ(status, 0);
        std::string text = slurp(out);
        EXPECT_NE(text.find("\r\n\r\nfile"), std::string::npos);
        size_t at = text.find("Connection: ");
        std::string got = at == std::string::npos ? "" : text.substr(at + 12, text.find("\r\n", at) - at - 12);
        EXPECT_EQ(got, k.expect);
    }
    // The server itself ends a connection it announced as closing.
    Raw c(port());
    c.send("GET /f.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 1 << 20);
    Reply rep;
    ASSERT_TRUE(c.reply(rep));
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http, IdleConnectionIsClosed) {
    ns_http_param_keepalive_time = 1;
    Raw c(port());
    EXPECT_TRUE(c.closed_by_peer(4000));
    EXPECT_TRUE(logged("close after inactivity 1 s"));
}

TEST_F(Http, RedirectToTlsPortExceptExemptPaths) {
    ns_http_param_redirect_to_ssl_port = 8443;
    srv.answer = [](ns_http_request_t *r) { ns_http_respond_content(r, "plain", 0, nullptr, nullptr); };
    Raw c(port());
    c.send("GET /app/x?y=1 HTTP/1.1\r\nHost: box:80\r\n\r\n", 1 << 20);
    Reply rep;
    ASSERT_TRUE(c.reply(rep));
    EXPECT_EQ(rep.status, 301);
    EXPECT_EQ(rep["location"], "https://box:8443/app/x?y=1");
    EXPECT_TRUE(srv.seen.empty());
    c.send("GET /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: box\r\n\r\n", 1 << 20);
    ASSERT_TRUE(c.reply(rep));
    EXPECT_EQ(rep.body, "plain");
}

// Bodies are taken off the read buffer as they come, so only the budget can see them: peers
// that each send most of a large body and stop are counted, and dropped largest first once the
// daemon's budget stays spent; the memory of the dropped ones is no longer counted.
TEST_F(Http, UnfinishedBodiesCountInTheBudget) {
    const uint64_t budget = ns_param_max_memory;
    const uint32_t deadline = ns_param_frame_timeout;
    ns_param_max_memory = 1 << 20;
    ns_param_frame_timeout = 0;
    const size_t sizes[] = {600 << 10, 500 << 10, 300 << 10};
    std::vector<std::unique_ptr<Raw>> peers;
    for (size_t n : sizes) {
        peers.push_back(std::make_unique<Raw>(port()));
        std::string head = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(n + 1) + "\r\n\r\n";
        peers.back()->send(head + pattern(n), 65536);
    }
    pump_until([&] { return ns_mem_held > ns_param_max_memory; }, 2000);
    EXPECT_GT(ns_mem_held, ns_param_max_memory) << "the bodies are not counted";
    pump_until([&] { return ns_mem_held <= ns_param_max_memory; }, 3 * NS_OUTPUT_GRACE);
    EXPECT_LE(ns_mem_held, ns_param_max_memory);
    EXPECT_TRUE(peers[0]->closed_by_peer(1000)) << "the largest body was kept";
    EXPECT_FALSE(peers[2]->closed_by_peer(200)) << "the smallest body was dropped";
    EXPECT_TRUE(srv.seen.empty());
    peers.clear();
    pump_until([] { return ns_mem_held == 0; }, 1000);
    EXPECT_EQ(ns_mem_held, 0u) << "bodies of closed peers are still counted";
    ns_param_max_memory = budget;
    ns_param_frame_timeout = deadline;
}

// A request the callback leaves unanswered, or that meets no callback at all, still gets a
// status line; the connection then follows the request's keep-alive. One it answered gets no
// second response.
TEST_F(Http, RequestNobodyAnswersGetsNotFound) {
    ns_conn_t *bare = ns_http_listen(0, 0, nullptr, nullptr);
    for (uint16_t p : {port(), ns_port(bare)}) {
        SCOPED_TRACE(p == port() ? "callback that does not answer" : "no callback");
        Raw c(p);
        c.send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 1 << 20);
        Reply rep;
        ASSERT_TRUE(c.reply(rep));
        EXPECT_EQ(rep.status, 404);
        EXPECT_EQ(rep.body, "Not Found");
        // The answer to HEAD announces the same body but carries none, or it would be read as
        // the start of the next response.
        c.send("HEAD / HTTP/1.1\r\n\r\nPOST /x HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab", 1 << 20);
        ASSERT_TRUE(c.reply(rep, true));
        EXPECT_EQ(rep.status, 404);
        EXPECT_EQ(rep["content-length"], "9");
        ASSERT_TRUE(c.reply(rep));
        EXPECT_EQ(rep.status, 404);
        EXPECT_EQ(rep["connection"], "close");
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_EQ(c.in, "");
    }
    srv.answer = [](ns_http_request_t *r) { ns_http_respond_content(r, "ok", 0, "text/plain", nullptr); };
    Raw c(port());
    c.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 1 << 20);
    Reply rep;
    ASSERT_TRUE(c.reply(rep));
    EXPECT_EQ(rep.status, 200);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(c.in, "");
}

TEST_F(Http, UpgradeWithoutWebSocketSideIsRefused) {
    Raw c(port());
    c.send("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 1 << 20);
    Reply rep;
    ASSERT_TRUE(c.reply(rep));
    EXPECT_EQ(rep.status, 400);
    EXPECT_TRUE(srv.seen.empty());
}

TEST_F(Http, LogsHideSecrets) {
    srv.answer = [](ns_http_request_t *r) {
        kv_t h;
        ns_http_init_headers(&h, 2);
        ns_http_set_cookie(&h, "sid", "SECRET4", 60);
        ns_http_respond_content(r, "ok", 0, nullptr, &h);
        ns_http_free_headers(&h);
    };
    Raw c(port());
    c.send("GET http://user:SECRET1@box/p HTTP/1.1\r\nAuthorization: Basic SECRET2\r\ncookie: sid=SECRET3\r\n\r\n",
           1 << 20);
    Reply rep;
    ASSERT_TRUE(c.reply(rep));
    EXPECT_EQ(rep["set-cookie"], "sid=SECRET4; path=/; SameSite=Strict; Max-Age=60");
    ASSERT_TRUE(logged("   - password: *****"));
    EXPECT_FALSE(logged("SECRET"));
}

// The client against a python server on loopback.
struct Client : Http {
    pid_t peer = -1;
    uint16_t peer_port = 0;
    std::string files;

    struct Got {
        bool done = false;
        uint16_t error = 0, status = 0;
        std::string body, error_text, last_modified;
    };
    static int client_cb(ns_http_conn_t *, int ev, void *data, void *ud) {
        if (ev != NS_HTTP_EV_RESPONSE) return 0;
        Got *g = (Got *)ud;
        ns_http_response_t *m = (ns_http_response_t *)data;
        g->done = true;
        g->error = m->error;
        g->status = m->status;
        g->body.assign(m->body ? m->body : "", m->body_len);
        g->error_text = str_val(m->error_text);
        g->last_modified = str_val(ns_http_get_header_str(&m->headers, "Last-Modified"));
        return 0;
    }

    void SetUp() override {
        Http::SetUp();
        files = dir + "/peer";
        mkdir(files.c_str(), 0755);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = std::string(TEST_SOURCE_DIR) + "/tests/unit/ns_http_peer.py";
        const char *argv[] = {"/usr/bin/python3", script.c_str(), files.c_str(), nullptr};
        ASSERT_EQ(posix_spawn(&peer, argv[0], &fa, nullptr, (char **)argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        char line[32] = {};
        ssize_t n = read(out[0], line, sizeof line - 1);
        close(out[0]);
        ASSERT_GT(n, 0);
        peer_port = (uint16_t)atoi(line);
    }
    void TearDown() override {
        if (peer > 0) {
            kill(peer, SIGTERM);
            waitpid(peer, nullptr, 0);
        }
        Http::TearDown();
    }
    std::string url(const char *path) { return "http://127.0.0.1:" + std::to_string(peer_port) + path; }
    Got run(const std::function<void(Got *)> &start, uint64_t ms = 8000) {
        Got g;
        start(&g);
        pump_until([&] { return g.done; }, ms);
        return g;
    }
};

TEST_F(Client, RequestsAndTheirFailures) {
    spit(files + "/hello.txt", "hello");
    struct Case {
        std::string url;
        const char *method, *body;
        uint32_t timeout;
        uint16_t error, status;
        const char *expect;  // nullptr: whatever part of the body came with the headers
    } cases[] = {
        {url("/hello.txt"), nullptr, nullptr, 3000, 0, 200, "hello"},
        {url("/echo"), nullptr, "posted body", 3000, 0, 201, "posted body"},
        {url("/echo"), "put", "put body", 3000, 0, 201, "put body"},
        // Delivered on its headers: the body that follows is not waited for.
        {url("/missing-with-body"), nullptr, nullptr, 3000, 0, 404, nullptr},
        {url("/slow"), nullptr, nullptr, 300, NS_ERROR_REQUEST_TIMEOUT, 0, ""},
        {"http://", nullptr, nullptr, 3000, NS_HTTP_ERROR_URI, 0, ""},
        {"http://127.0.0.1:1/", nullptr, nullptr, 3000, ECONNREFUSED, 0, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        uint64_t t0 = ns_clock();
        Got g =
            run([&](Got *g) { ns_http_request(k.url.c_str(), k.method, nullptr, k.body, 0, k.timeout, client_cb, g); });
        ASSERT_TRUE(g.done);
        EXPECT_EQ(g.error, k.error) << g.error_text;
        EXPECT_EQ(g.status, k.status);
        if (k.expect) {
            EXPECT_EQ(g.body, k.expect);
        }
        if (k.error == NS_ERROR_REQUEST_TIMEOUT) {
            EXPECT_LT(ns_clock() - t0, 2000u);
        }
    }
}

TEST_F(Client, DownloadReplacesOnlyOnSuccess) {
    std::string data = pattern(300000), target = dir + "/got.bin";
    spit(files + "/data.bin", data);
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    utimensat(AT_FDCWD, (files + "/data.bin").c_str(), old, 0);
    auto download = [&](const char *path, const std::string &to) {
        return run([&](Got *g) { ns_http_download(url(path).c_str(), nullptr, 0, 3000, to.c_str(), client_cb, g); });
    };

    Got g = download("/data.bin", target);
    EXPECT_EQ(g.error, 0);
    EXPECT_EQ(g.status, 200);
    EXPECT_TRUE(slurp(target) == data);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_mtime, 1600000000);

    g = download("/data.bin", target);  // If-Modified-Since from the file's time
    EXPECT_EQ(g.error, 0);
    EXPECT_EQ(g.status, 304);
    EXPECT_TRUE(slurp(target) == data);

    for (const char *path : {"/cut", "/missing-with-body"}) {
        SCOPED_TRACE(path);
        g = download(path, target);
        EXPECT_TRUE(g.error || g.status != 200);
        EXPECT_TRUE(slurp(target) == data);
    }
    g = download("/data.bin", dir + "/no/such/dir/f");
    EXPECT_EQ(g.error, NS_HTTP_ERROR_SAVE_FILE);
    // No temporary file is left behind by any of these.
    std::string listing;
    FILE *p = popen(("ls " + dir).c_str(), "r");
    char buf[256];
    while (fgets(buf, sizeof buf, p)) listing += buf;
    pclose(p);
    EXPECT_EQ(listing, "got.bin\nhtml\npeer\n");
}

TEST_F(Client, LogsHideUrlPasswordAndAuthorization) {
    spit(files + "/a.txt", "a");
    kv_t h;
    ns_http_init_headers(&h, 2);
    ns_http_set_header_str(&h, "Authorization", "Bearer SECRET2");
    std::string u = "http://me:SECRET1@127.0.0.1:" + std::to_string(peer_port) + "/a.txt";
    Got g = run([&](Got *g) { ns_http_request(u.c_str(), nullptr, &h, nullptr, 0, 3000, client_cb, g); });
    ns_http_free_headers(&h);
    EXPECT_EQ(g.status, 200);
    EXPECT_TRUE(logged("<- GET http://me:*****@127.0.0.1"));
    EXPECT_FALSE(logged("SECRET"));
}

// A code taken by another module stops the start with an assertion that names the routine
// that registered it.
TEST(HttpErrors, AClashingCodeNamesTheRegisteringRoutine) {
    EXPECT_DEATH(
        {
            errset(NS_HTTP_ERROR_URI, "SOMEONE_ELSES_ERROR");
            ns_http_init();
        },
        "ns_http_conn.cpp:[0-9]+: ns_http_init_errors: Assertion .*NS_HTTP_ERROR_URI");
}

TEST(HttpText, HelpersAndTables) {
    struct Mime {
        const char *ext, *type;
    } mimes[] = {{"html", "text/html; charset=UTF-8"},
                 {"JS", "application/x-javascript"},
                 {"3gp", "video/3gp"},
                 {"xml", "text/xml"},
                 {"map", "text/html; charset=windows-1251"},
                 {"exe", "application/octet-stream"},
                 {"", "application/octet-stream"}};
    for (const Mime &m : mimes) EXPECT_STREQ(ns_http_get_mime_type(m.ext), m.type) << m.ext;

    struct Num {
        const char *text;
        int64_t value;
    } nums[] = {{nullptr, 0}, {"", 0}, {"false", 0}, {"true", 1}, {"-42", -42}, {"17x", 17}};
    for (const Num &n : nums) EXPECT_EQ(ns_http_strtoint(n.text), n.value) << str_val(n.text);

    char query[] = "a=1&bb=x%20y&c";
    EXPECT_STREQ(ns_http_get_query_str(query, sizeof query - 1, "bb"), "x%20y");
    EXPECT_EQ(ns_http_get_query_str(query, sizeof query - 1, "b"), nullptr);
    char *d = ns_http_urldecode("a%2Fb+c%zz", -1);
    EXPECT_STREQ(d, "a/b+c%zz");
    free(d);

    kv_t h;
    ns_http_init_headers(&h, 2);
    ns_http_set_header_date(&h, "Last-Modified", 1700000000);
    ns_http_set_header_int(&h, "Content-Length", 12345);
    EXPECT_STREQ(ns_http_get_header_str(&h, "last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(ns_http_get_header_time(&h, "Last-Modified"), 1700000000);
    EXPECT_EQ(ns_http_get_header_int(&h, "content-length"), 12345);
    ns_http_set_cookie(&h, "s", "v", 0);
    EXPECT_STREQ(ns_http_get_header_str(&h, "Set-Cookie"), "s=v; path=/; SameSite=Strict;");
    ns_http_free_headers(&h);

    EXPECT_STREQ(ns_http_get_error_name(HPE_INVALID_METHOD), "HPE_INVALID_METHOD");
    EXPECT_STREQ(ns_http_get_error_name(100000), "HPE_UNKNOWN");

    char u1[] = "https://u:p@h:443/x?q#f", u2[] = "http://h:81/";
    uri_t a, b;
    ASSERT_EQ(uri_parse(&a, u1), 0);
    ASSERT_EQ(uri_parse(&b, u2), 0);
    char *s1 = ns_http_absolute_url(&a, nullptr, 443, 0), *s2 = ns_http_absolute_url(&a, nullptr, 443, 1),
         *s3 = ns_http_absolute_url(&b, nullptr, 81, 0);
    EXPECT_STREQ(s1, "https://u:p@h/x?q#f");
    EXPECT_STREQ(s2, "https://u:*****@h/x?q#f");
    EXPECT_STREQ(s3, "http://h:81/");
    free(s1);
    free(s2);
    free(s3);
}

}  // namespace
