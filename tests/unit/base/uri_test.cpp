#include "base/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string s(const char *p) { return p ? p : "<none>"; }

TEST(Uri, ParseTable) {
    struct Case {
        const char *text;
        int rc;
        // Every field after rc defaults to null or 0, so a refused case lists only its text and
        // -1.
        const char *scheme = nullptr, *user = nullptr, *password = nullptr, *host = nullptr;
        int port = 0;
        const char *path = nullptr, *query = nullptr, *fragment = nullptr;
    } cases[] = {
        {"http://user:pw@example.com:8080/a/b?x=1#top", 0, "http", "user", "pw", "example.com", 8080, "a/b", "x=1",
         "top"},
        {"/api/v1?q=2#f", 0, nullptr, nullptr, nullptr, nullptr, 0, "api/v1", "q=2", "f"},
        {"/", 0, nullptr, nullptr, nullptr, nullptr, 0, "", nullptr, nullptr},
        {"host:81", 0, nullptr, nullptr, nullptr, "host", 81, nullptr, nullptr, nullptr},
        {"ws://10.0.0.1:65535/", 0, "ws", nullptr, nullptr, "10.0.0.1", 65535, "", nullptr, nullptr},
        {"unix://drv.us", 0, "unix", nullptr, nullptr, "drv.us", 0, nullptr, nullptr, nullptr},
        {"a:@h/p", 0, nullptr, "a", "", "h", 0, "p", nullptr, nullptr},
        {"h/x@y", 0, nullptr, nullptr, nullptr, "h", 0, "x@y", nullptr, nullptr},  // "@" in the path is not a user part
        // refused forms
        {"http://user@host/", -1},
        {"http://", -1},
        {"http://host:/p", -1},
        {"host:", -1},
        {"://host", -1},
        {"a:b://host", -1},
        {"@host", -1},
        {"u:p@", -1},
        {":80", -1},
        {"", -1},
        // ports: decimal digits only, 1 to 65535
        {"host:0/", -1},
        {"host:65536", -1},
        {"host:99999999999/", -1},
        {"host:8a/", -1},
        {"host:8a", -1},
        {"host:-1", -1},
        {"host: 80", -1},
    };
    for (auto &c : cases) {
        std::string text = c.text;
        uri_t u;
        int rc = uri_parse(&u, text.data());
        EXPECT_EQ(rc, c.rc) << c.text;
        // Parts are compared only when both sides expect success, because the expected parts of a
        // refused case are all defaults.
        if (rc != 0 || c.rc != 0) continue;
        EXPECT_EQ(s(u.scheme), s(c.scheme)) << c.text;
        EXPECT_EQ(s(u.user), s(c.user)) << c.text;
        EXPECT_EQ(s(u.password), s(c.password)) << c.text;
        EXPECT_EQ(s(u.host), s(c.host)) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(s(u.path), s(c.path)) << c.text;
        EXPECT_EQ(s(u.query), s(c.query)) << c.text;
        EXPECT_EQ(s(u.fragment), s(c.fragment)) << c.text;
    }
    uri_t u;
    EXPECT_EQ(uri_parse(&u, nullptr), -1);
}

// The copy is released with free. Its host is the same pointer as the original's, and its path
// still lies within text, so it stays usable only while that array lives.
TEST(Uri, CopyPointsIntoTheSameInput) {
    char text[] = "tcp://plc:502/unit";
    uri_t u;
    ASSERT_EQ(uri_parse(&u, text), 0);
    uri_t *copy = uri_copy(&u);
    EXPECT_EQ(copy->host, u.host);
    EXPECT_EQ(copy->port, 502);
    // The upper bound uses sizeof text, which counts the trailing NUL, so a path that is empty at
    // the very end still passes.
    EXPECT_GE(copy->path, text);
    EXPECT_LT(copy->path, text + sizeof text);
    free(copy);
}

// Slashes at either end and repeated slashes make no empty segments, so "//a///b/" yields two. max
// caps how many segments are stored. An empty text is refused with -1, while "///" gives 0.
TEST(Uri, SplitPath) {
    struct Case {
        const char *text;
        int max, rc;
        std::vector<std::string> segs;
    } cases[] = {
        {"a/b/c", 8, 3, {"a", "b", "c"}},
        {"//a///b/", 8, 2, {"a", "b"}},
        {"a/b/c/d", 2, 2, {"a", "b"}},
        {"///", 8, 0, {}},
        {"", 8, -1, {}},
        {"a", 0, 0, {}},
    };
    for (auto &c : cases) {
        std::string text = c.text;
        char *segs[8];
        int rc = uri_split_path(text.data(), segs, c.max);
        EXPECT_EQ(rc, c.rc) << c.text;
        // std::max clamps a -1 result to zero segments, so segs, which may be unset, is not read.
        EXPECT_EQ(std::vector<std::string>(segs, segs + std::max(rc, 0)), c.segs) << c.text;
    }
    char *segs[1];
    EXPECT_EQ(uri_split_path(nullptr, segs, 1), -1);
}

// Once max pairs are stored, the rest stays in the last value: with max 2, "a=1&b=2&c" gives b the
// value "2&c". Only the first '=' splits a pair, escapes stay as written, and "&&" counts three
// empty names.
TEST(Uri, ParseQuery) {
    struct Case {
        const char *text;
        char sep;
        int max, rc;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"a=1&b=2&c", '&', 2, 2, {{"a", "1"}, {"b", "2&c"}}},
        {"a=1&b=2&c", '&', 8, 3, {{"a", "1"}, {"b", "2"}, {"c", "<none>"}}},
        {"k=v=w;x=%20", ';', 8, 2, {{"k", "v=w"}, {"x", "%20"}}},
        {"&&", '&', 8, 3, {{"", "<none>"}, {"", "<none>"}, {"", "<none>"}}},
        {"", '&', 8, -1, {}},
    };
    for (auto &c : cases) {
        std::string text = c.text;
        uri_query_t q[8];
        int rc = uri_parse_query(text.data(), c.sep, q, c.max);
        EXPECT_EQ(rc, c.rc) << c.text;
        std::vector<std::pair<std::string, std::string>> got;
        // Values pass through s() because a piece without '=' has a null value.
        for (int i = 0; i < rc; i++) got.emplace_back(q[i].name, s(q[i].value));
        EXPECT_EQ(got, c.pairs) << c.text;
    }
}

}  // namespace
