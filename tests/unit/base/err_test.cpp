#include "base/err.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/file.h"

namespace fs = std::filesystem;

namespace {

#define ERR_TEST_TIMEOUT 2450
#define ERR_TEST_NEXT    2451

void err_test_init_errors() {
    ERRREG(ERR_TEST_TIMEOUT);
    ERRREG(ERR_TEST_NEXT);
}

TEST(Err, TextOfEveryRange) {
    errclear();
    err_test_init_errors();
    errset(9999, "ERR_TEST_LAST");
    struct Case {
        int code;
        const char *want;
    } cases[] = {
        {-32700, "Parse error"},
        {-32600, "Invalid Request"},
        {-32601, "Method not found"},
        {-32602, "Invalid params"},
        {-32603, "Internal error"},
        {-1, "ERROR"},
        {-5, "ERROR_UNREGISTERED"},
        {2, strerror(ENOENT)},
        {2450, "ERR_TEST_TIMEOUT"},
        {2452, "ERROR_UNREGISTERED"},
        {9999, "ERR_TEST_LAST"},  // the top of the table is reachable too
        {10000, "UNREGISTERED ERROR 10000"},
        {40000, "UNREGISTERED ERROR 40000"},
    };
    for (auto &c : cases) EXPECT_STREQ(errstr(c.code), c.want) << c.code;
    EXPECT_EQ(errstr(0), nullptr);
    EXPECT_STREQ(errexst(9999), "ERR_TEST_LAST");
    EXPECT_EQ(errexst(10000), nullptr);
    EXPECT_EQ(errexst(1999), nullptr);
    EXPECT_EQ(errmin, 2450);
    EXPECT_EQ(errmax, 9999);
}

TEST(Err, TextWithDetail) {
    errclear();
    err_test_init_errors();
    struct Case {
        int code;
        const char *detail;
        const char *want;
    } cases[] = {
        {2450, "timeout", "ERR_TEST_TIMEOUT (timeout)"},
        {2450, "ERR_TEST_TIMEOUT", "ERR_TEST_TIMEOUT"},
        {2450, nullptr, "ERR_TEST_TIMEOUT"},
        {7, "peer gone", "peer gone"},
        {-32601, nullptr, "Method not found"},
        {2452, nullptr, "ERROR_UNREGISTERED"},
    };
    for (auto &c : cases) EXPECT_STREQ(errs(c.code, c.detail), c.want) << c.code;
    EXPECT_STREQ(errok(0, "x"), "ok");
    EXPECT_STREQ(errok(2450, "x"), "ERR_TEST_TIMEOUT (x)");
}

TEST(ErrDeathTest, SecondNameForACodeStopsTheProgram) {
    errclear();
    err_test_init_errors();
    err_test_init_errors();  // the same names again are harmless
    EXPECT_DEATH(errreg(2450, "ERR_OTHER", "backend/_libs/other.h", 12, "other_init_errors"),
                 "other.h:12: .*other_init_errors.*errcodes\\[2450 - ERR_OFFSET\\].*ERR_OTHER");
    EXPECT_STREQ(errexst(2450), "ERR_TEST_TIMEOUT");
}

TEST(ErrDeathTest, ExitReportsMessageAndCode) {
    EXPECT_EXIT(errexit(ENOENT, "open %s", "cfg"), ::testing::ExitedWithCode(1),
                std::string("^open cfg: ") + strerror(ENOENT) + "\n$");
    EXPECT_EXIT(errexit(-1, nullptr), ::testing::ExitedWithCode(1), "^ERROR\n$");
}

std::string slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// One test owns "errors.json" beside the test binary, so parallel runs never share it.
TEST(Err, ErrorsFileKeepsDescriptions) {
    std::string path = file_here("errors.json");
    auto write = [&](const char *text) { std::ofstream(path, std::ios::binary) << text; };

    errclear();
    fs::remove(path);
    errlist();
    EXPECT_EQ(slurp(path), "[]");

    err_test_init_errors();
    // lost: what the rewrite says of an old file whose descriptions it cannot keep.
    struct Case {
        const char *old;
        const char *want;
        const char *lost = nullptr;
    } cases[] = {
        // An operator's "desc" survives, under the current name; codes no longer registered go.
        {R"([{"name":"OLD_NAME","code":2451,"desc":"peer \"b\" gone"},{"name":"X","code":3000,"desc":1}])",
         R"([{"name":"ERR_TEST_TIMEOUT","code":2450},{"name":"ERR_TEST_NEXT","code":2451,"desc":"peer \"b\" gone"}])"},
        // Code as text, any JSON value as desc; the later of two elements wins; null codes are skipped.
        {R"([{"code":"2450","desc":{"a":[1,2]}},{"code":2451,"desc":"x"},{"code":2451},{"code":null,"desc":3}])",
         R"([{"name":"ERR_TEST_TIMEOUT","code":2450,"desc":{"a":[1,2]}},{"name":"ERR_TEST_NEXT","code":2451}])"},
        // As an editor saves it: a byte-order mark, the array indented on lines of its own.
        {"\xEF\xBB\xBF\n[\n {\"code\": 2450, \"desc\": \"x\"}\n]\n",
         R"([{"name":"ERR_TEST_TIMEOUT","code":2450,"desc":"x"},{"name":"ERR_TEST_NEXT","code":2451}])"},
        {"not json at all", R"([{"name":"ERR_TEST_TIMEOUT","code":2450},{"name":"ERR_TEST_NEXT","code":2451}])",
         "line 1, column 2: invalid JSON, its descriptions are not kept"},
        {"[{\"code\": 2450, \"desc\": \"x\"},\n {\"code\": 2451, \"desc\": ",
         R"([{"name":"ERR_TEST_TIMEOUT","code":2450},{"name":"ERR_TEST_NEXT","code":2451}])",
         "line 2, column 25: JSON text ends too soon, its descriptions are not kept"},
        {R"({"code":2450,"desc":"x"})",
         R"([{"name":"ERR_TEST_TIMEOUT","code":2450},{"name":"ERR_TEST_NEXT","code":2451}])",
         "not a JSON array, its descriptions are not kept"},
    };
    for (auto &c : cases) {
        write(c.old);
        const char *lost = errlist();
        EXPECT_EQ(slurp(path), c.want) << c.old;
        EXPECT_EQ(lost ? std::string(lost) : "", c.lost ? path + ": " + c.lost : "") << c.old;
    }

    // An unchanged content is not written again: its modification time stays.
    struct timespec old_time[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), old_time, 0);
    errlist();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000);
    fs::remove(path);
}

}  // namespace
