#include "rpc/corc_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"

namespace {

struct Delivery {
    int32_t row;
    uint64_t time;
    double value;
    int32_t error;
    std::string payload;
    bool operator==(const Delivery &) const = default;
};

std::vector<Delivery> got;
std::vector<std::string> names, lines;

// Rows: core variable 5 twice, 3 once, and two rows that name none (absent, negative).
struct CoreClient : ::testing::Test {
    std::string path = "/tmp/corc_test_" + std::to_string(getpid()) + ".json";
    void SetUp() override {
        std::ofstream(path) << R"({"signature":"S","keys":{"vars":["name","varid"]},"rows":{"vars":[)"
                            << R"(["r0",5],["r1",3],["r2",{}],["r3",5],["r4",-4]]}})";
        got.clear();
        names.clear();
        lines.clear();
        file_change_init();
        corc_param_vars_file = path.c_str();
        corc_param_var_size = 4;
        corc_on_log = [](const char *line) { lines.push_back(line); };
        corc_on_upload_var = [](int32_t, const json_tok_t *row) { names.push_back(corc_param_str(row, "name", "")); };
        corc_on_update = [](int32_t row, uint64_t time, double value, int32_t error, const json_tok_t *payload) {
            char *text = payload ? json_stringify(payload, nullptr) : nullptr;
            got.push_back({row, time, value, error, text ? text : ""});
            free(text);
        };
        corc_init();
        corc_poll();
    }
    void TearDown() override {
        corc_free();
        corc_on_log = nullptr;
        corc_on_upload_var = nullptr;
        corc_on_update = nullptr;
        corc_param_vars_file = nullptr;
        unlink(path.c_str());
    }
    void apply(std::string text) {
        json_tok_t *data = json_read(text.data(), int(text.size()));
        ASSERT_NE(data, nullptr) << text;
        corc_apply_update(data, 7);
        json_free(data);
    }
};

TEST_F(CoreClient, RowsMapOnlyTheCoreVariablesTheyName) {
    EXPECT_EQ(corc_vars_count, 5);
    EXPECT_EQ(corc_sn, 1);
    EXPECT_STREQ(corc_signature, "S");
    // "varid" is asked for first, so the program's own column still reads right.
    EXPECT_EQ(names, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
    EXPECT_EQ(std::vector<int32_t>(corc_varid_by_index, corc_varid_by_index + 5),
              (std::vector<int32_t>{5, 3, -1, 5, -1}));
    std::vector<std::pair<int32_t, int32_t>> index;
    for (const corc_entry_t &e : corc_index) index.emplace_back(e.varid, e.row);
    EXPECT_EQ(index, (std::vector<std::pair<int32_t, int32_t>>{{3, 1}, {5, 0}, {5, 3}}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[---------] 2 rows without a valid varid, the first is row 2"),
              lines.end());
}

TEST_F(CoreClient, UpdateWalkFansOutInRowOrderAndKeepsTheTime) {
    struct Case {
        const char *data;
        std::vector<Delivery> want;
    } cases[] = {
        // Steps add up; a two-cell row neither delivers nor moves the time; a negative or unknown
        // variable moves it but reaches no row.
        {R"({"sn":1,"time":1000,"changes":[[5,0,1.5],[3,10,2,7,{"p":1}],[9,5,1],[-1,100,0],[3,1],[3,0,4]]})",
         {{0, 1000, 1.5, 0, ""}, {3, 1000, 1.5, 0, ""}, {1, 1010, 2, 7, R"({"p":1})"}, {1, 1115, 4, 0, ""}}},
        {R"({"sn":2,"time":1000,"changes":[[5,0,1]]})", {}},  // another load's message
        {R"({"time":1000,"changes":[[5,0,1]]})", {}},         // no sn at all
        {R"({"sn":1,"time":0,"changes":[[5,0,1]]})", {}},     // no time
        {R"({"sn":1,"time":1000})", {}},
    };
    for (const Case &c : cases) {
        got.clear();
        apply(c.data);
        EXPECT_EQ(got.size(), c.want.size()) << c.data;
        EXPECT_TRUE(got == c.want) << c.data;
    }
}

TEST_F(CoreClient, WriteToARowWithoutCoreVariableFailsAtOnce) {
    struct Case {
        int32_t row;
        int32_t code;
    } cases[] = {{2, NS_RPC_ERROR_PARAMS},
                 {4, NS_RPC_ERROR_PARAMS},
                 {5, NS_RPC_ERROR_PARAMS},
                 {-1, NS_RPC_ERROR_PARAMS},
                 {0, NS_RPC_ERROR_DISCONNECTED}};
    for (const Case &c : cases) {
        int32_t code = -1;
        corc_set_var(
            c.row, 1, nullptr, 0, [](int32_t k, void *u) { *static_cast<int32_t *>(u) = k; }, &code);
        EXPECT_EQ(code, c.code) << "row " << c.row;
    }
}

// A program that writes again whenever a write fails. The write made while its connection is
// being deleted is refused by the connection: it must still be answered, and its record freed.
int32_t g_sets, g_answers;
void write_again(int32_t code, void *) {
    g_answers++;
    if (code != NS_RPC_ERROR_DISCONNECTED || g_sets == 5) return;
    g_sets++;
    corc_set_var(0, 1, nullptr, 0, write_again, nullptr);
}

TEST_F(CoreClient, AWriteRefusedByAClosingConnectionIsAnswered) {
    ns_rpc_init();
    corc_param_connection = ns_rpc_bnry_unix_connect((path + ".nowhere").c_str(), 5000, nullptr, nullptr);
    g_sets = 1, g_answers = 0;
    corc_set_var(0, 1, nullptr, 0, write_again, nullptr);
    ns_rpc_free();  // fails the queued write, then deletes the connection
    corc_param_connection = nullptr;
    EXPECT_EQ(g_sets, 5);
    EXPECT_EQ(g_answers, g_sets) << "a write was never answered";
}

// A file that is there but cannot be read is no deleted file: it must not unload the table.
TEST(CoreClientFile, UnreadableFileIsNotLoadedAsEmpty) {
    std::string dir = "/tmp/corc_test_dir_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    file_change_init();
    corc_param_vars_file = dir.c_str();
    int uploads = 0;
    static int *counter = &uploads;
    corc_on_after_upload = [] { ++*counter; };
    corc_init();
    corc_poll();
    EXPECT_EQ(uploads, 0);
    EXPECT_EQ(corc_sn, 0);
    corc_free();
    corc_on_after_upload = nullptr;
    corc_param_vars_file = nullptr;
    rmdir(dir.c_str());
}

// The texts a program keeps are the client's copies: they outlive the file's parse, a row whose
// text equals the row before's shares its copy, and they stay readable in the unload hooks.
TEST(CoreClientFile, KeptTextsOutliveTheParseUntilTheUnloadHooks) {
    std::string path = "/tmp/corc_test_texts_" + std::to_string(getpid()) + ".json";
    std::ofstream(path) << R"({"keys":{"vars":["varid","name","kind"]},"rows":{"vars":[)"
                        << R"([1,"a","HR"],[2,"b","HR"],[3,"c","IR"],[4,"d"]]}})";
    static std::vector<const char *> kept;  // name and kind of each row
    static std::vector<std::string> at_unload;
    kept.clear();
    at_unload.clear();
    file_change_init();
    corc_param_vars_file = path.c_str();
    corc_on_upload_var = [](int32_t, const json_tok_t *row) {
        kept.push_back(corc_param_str(row, "name", nullptr));
        kept.push_back(corc_param_str(row, "kind", "none"));
    };
    corc_on_before_unload = [] { at_unload.assign(kept.begin(), kept.end()); };
    corc_init();
    corc_poll();
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept[1], kept[3]);
    EXPECT_NE(kept[3], kept[5]);
    corc_free();
    EXPECT_EQ(at_unload, (std::vector<std::string>{"a", "HR", "b", "HR", "c", "IR", "d", "none"}));
    corc_on_upload_var = nullptr;
    corc_on_before_unload = nullptr;
    corc_param_vars_file = nullptr;
    unlink(path.c_str());
}

}  // namespace
