#include "base/file.h"
#include "drv/drv.h"
#include "drv/drv_internal.h"
#include "drv/drv_values.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cfloat>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string fixtures = std::string(TEST_SOURCE_DIR) + "/tests/unit/data/drv_load/";

std::vector<std::string> events;  // "upload <data>" / "unload <data>"
std::vector<int> unloaded_vars;
int starts = 0;

// The driver's own columns, read in a fixed order on every row.
struct VarData {
    int64_t addr;
    double scale;
};

void upload_var(int i, const json_tok_t *row) {
    VarData *d = static_cast<VarData *>(drv_vars_data) + i;
    d->addr = drv_get_param_int(row, "addr", -1);
    d->scale = drv_get_param_dbl(row, "scale", 1);
    if (drv_get_param_int(row, "nosave", 0)) drv_vars[i].state |= DRV_STATE_NO_PERSIST;
}

std::vector<std::string> node_hosts;
void upload_node(int, const json_tok_t *row) {
    drv_get_param_str(row, "name", nullptr);
    node_hosts.push_back(drv_get_param_str(row, "host", "none"));
}

// What a load made of one variable row.
struct Row {
    std::string name;
    bool readonly;
    unsigned round;
    int64_t addr;
    double scale;
    bool operator==(const Row &) const = default;
};

std::vector<Row> table() {
    std::vector<Row> rows;
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        const drv_var_t &v = drv_vars[i];
        const VarData &d = static_cast<VarData *>(drv_vars_data)[i];
        rows.push_back({v.name, bool(v.flags & DRV_VAR_READONLY), drv_var_round(&v), d.addr, d.scale});
    }
    return rows;
}

const std::vector<Row> good_table = {
    {"a", false, 2, 100, 1.5},  {"b", true, 24, 101, 1},   {"_noname_2", false, 0, 102, 2},
    {"_own", false, 3, 103, 1}, {"a", false, 1, 104, 0.5},
};

class DrvLoad : public ::testing::Test {
protected:
    std::string dir, path;

    void SetUp() override {
        char tmpl[] = "/tmp/drv_load_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/vars.json";
        drv_param_vars_file = path.c_str();
        drv_param_var_data_size = sizeof(VarData);
        drv_param_node_data_size = 8;
        drv_on_upload_var = upload_var;
        drv_on_upload_node = upload_node;
        drv_on_log_drv = capture_log;
        drv_on_start = [] { starts++; };
        drv_on_upload = [](const char *data) { events.push_back(std::string("upload ") + data); };
        drv_on_unload = [](const char *data) { events.push_back(std::string("unload ") + data); };
        drv_on_unload_var = [](int i) { unloaded_vars.push_back(i); };
        log_lines.clear();
        events.clear();
        unloaded_vars.clear();
        node_hosts.clear();
        starts = 0;
        file_change_init();
    }
    void TearDown() override {
        unload_vars();
        drv_free_vars();
        if (kvdb_ready(&drv_values)) kvdb_close(&drv_values);
        drv_on_upload_var = nullptr;
        drv_on_upload_node = nullptr;
        drv_on_log_drv = nullptr;
        drv_on_start = nullptr;
        drv_on_upload = drv_on_unload = nullptr;
        drv_on_unload_var = nullptr;
        drv_param_vars_file = nullptr;
        drv_clk = 0;
        file_change_free();
        fs::remove_all(dir);
    }

    void use(const char *fixture) {
        fs::remove(path);  // a link or a FIFO a test put there
        fs::copy_file(fixtures + fixture, path);
    }
    void write(const std::string &text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    void load(const char *fixture) {
        use(fixture);
        drv_load_vars();
    }
};

TEST_F(DrvLoad, GoodTableGivesNamesFlagsDriverColumnsAndNodes) {
    load("good.json");
    EXPECT_EQ(table(), good_table);
    EXPECT_EQ(drv_signature, std::string(64, 'A'));
    EXPECT_EQ(node_hosts, (std::vector<std::string>{"10.0.0.1", "none"}));
    EXPECT_EQ(drv_nodes_count, 2u);
    EXPECT_EQ(drv_sn, 1u);
    EXPECT_EQ(starts, 1);
    // Duplicate names: the later row wins the lookup, both rows are variables.
    EXPECT_EQ(drv_index_by_name("a"), 4);
    EXPECT_EQ(drv_index_by_name("b"), 1);
    EXPECT_EQ(drv_index_by_name("_noname_2"), 2);
    EXPECT_EQ(drv_index_by_name("zz"), -1);
    EXPECT_EQ(drv_index_by_name(nullptr), -1);
    EXPECT_EQ(drv_var_by_name("_own"), &drv_vars[3]);
    EXPECT_EQ(events, (std::vector<std::string>{"upload {\"signature\":\"" + std::string(64, 'A') +
                                                "\",\"nodes\":2,\"vars\":5}"}));
    const std::vector<std::string> want_log = {
        "upload vars",
        "load file: " + path,
        "parse json: " + std::to_string(fs::file_size(path)) + " bytes",
        "json parsed",
        "signature: " + std::string(64, 'A'),
        "upload nodes: 2",
        "upload 5 vars",
        "- 0 / 5",
        "column not in vars file: nosave",
        "- 5 / 5",
        "vars loaded",
        "resubscribe active connections",
    };
    EXPECT_EQ(log_lines, want_log);
}

TEST_F(DrvLoad, ColumnsReadOnTheFirstRowAreCollectedWithTheirDefaults) {
    load("good.json");
    std::vector<std::pair<std::string, std::string>> got;
    for (uint32_t i = 0; i < drv_var_params_count; i++)
        got.emplace_back(drv_var_params[i].name, drv_var_params[i].def ? drv_var_params[i].def : "(none)");
    EXPECT_EQ(
        got,
        (std::vector<std::pair<std::string, std::string>>{
            {"name", "(none)"}, {"readonly", "0"}, {"round", "24"}, {"addr", "-1"}, {"scale", "1"}, {"nosave", "0"}}));
    // A token that is not a row of the table reads the default.
    EXPECT_EQ(drv_get_param_int(drv_rows_vars, "addr", 42), 42);
    EXPECT_EQ(drv_get_param_json(drv_keys_vars, "addr"), nullptr);
}

TEST_F(DrvLoad, ReorderedKeysAndMissingColumnsFollowTheKeysNotThePositions) {
    load("reordered.json");
    EXPECT_EQ(table(), good_table);
    EXPECT_EQ(node_hosts, (std::vector<std::string>{"10.0.0.1", "none"}));

    load("missing_column.json");
    std::vector<Row> want = good_table;
    for (Row &r : want) r.addr = -1;
    EXPECT_EQ(table(), want);
    EXPECT_TRUE(logged("column not in vars file: addr"));
    EXPECT_EQ(drv_nodes_count, 0u) << "a file without nodes has none";
}

// A table written by hand or by an earlier builder may hold a whole number as 2.0 or 1e1: it is
// that number, not the digits before the point or the exponent. Other cells read as before.
TEST_F(DrvLoad, AWholeNumberCellIsItsValueHoweverWritten) {
    write(R"({"keys":{"vars":["name","round","addr"]},"rows":{"vars":[)"
          R"(["a",1e1,2.0],["b","2e0","1e2"],["c",3,-4E+1],["d",{},2.5],["e",{},"12abc"],["f",{},-0.0]]}})");
    drv_load_vars();
    const std::vector<Row> want = {{"a", false, 10, 2, 1}, {"b", false, 2, 100, 1}, {"c", false, 3, -40, 1},
                                   {"d", false, 24, 2, 1}, {"e", false, 24, 12, 1}, {"f", false, 24, 0, 1}};
    EXPECT_EQ(table(), want);
}

TEST_F(DrvLoad, AFileThatCannotBeUsedUnloadsTheTableAndItsRepairBringsTheValuesBack) {
    std::string many_keys = "[";
    for (int i = 0; i < 300; i++) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
    many_keys += "]";
    struct Case {
        const char *what;
        std::string text;  // empty: no file at all
        const char *line;
    } cases[] = {
        {"damaged", "", "error while parsing json"},  // replaced by the damaged fixture below
        {"missing", "", "error while parsing json"},
        {"not an object", "[1,2]", "error while parsing json"},
        {"rows is an array", R"({"rows":[["a"]]})", "error: bad vars file: rows is not an object"},
        {"vars rows not an array", R"({"rows":{"vars":{"a":1}}})", "error: bad vars file: rows/vars is not an array"},
        {"keys not an array", R"({"keys":{"nodes":"x"}})", "error: bad vars file: keys/nodes is not an array"},
        {"too many columns", "{\"keys\":{\"vars\":" + many_keys + "},\"rows\":{\"vars\":[]}}",
         "error: bad vars file: keys/vars has 300 columns, at most 255 are read"},
        // Not JSON, though a lenient reader takes each: refused whole, saying where.
        {"single quotes", "{'rows': {}}", "error: bad vars file: line 1, column 2: invalid JSON"},
        {"letter O for zero", "{\"rows\":{\"vars\":[[\"a\",\n2O]]}}",
         "error: bad vars file: line 2, column 2: invalid JSON"},
        {"bare exponent", "{\"rows\":{\"vars\":[[\"a\",1e]]}}",
         "error: bad vars file: line 1, column 25: invalid JSON"},
        {"trailing comma", "{\"rows\":{\"vars\":[[\"a\",1],]}}",
         "error: bad vars file: line 1, column 26: invalid JSON"},
        {"text after the table", "{\"rows\":{}}x", "error: bad vars file: line 1, column 12: invalid JSON"},
        {"empty", " ", "error: bad vars file: line 1, column 2: JSON text ends too soon"},
        {"link", "", "error: bad vars file: not a regular file"},  // a link to a FIFO
        {"fifo", "", "error: bad vars file: not a regular file"},  // must not hang the daemon
    };
    write("{broken");
    drv_load_vars();
    EXPECT_EQ(starts, 1) << "the start hook runs after the first attempt, parsed or not";
    EXPECT_EQ(drv_vars_count, 0u);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        load("good.json");
        drv_change_value(1, 1000, 5);  // b
        uint32_t sn = drv_sn;
        log_lines.clear();
        events.clear();
        fs::remove(path);
        if (c.what == std::string("damaged")) use("damaged.json");
        else if (c.what == std::string("fifo"))
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else if (c.what == std::string("link")) {
            fs::remove(path + ".fifo");
            ASSERT_EQ(mkfifo((path + ".fifo").c_str(), 0600), 0);
            fs::create_symlink(path + ".fifo", path);
        } else if (!c.text.empty())
            write(c.text);
        testing::internal::CaptureStderr();
        drv_load_vars();
        // The log is off by default: the operator sees it on standard error.
        const std::string said = "error: bad vars file: ", line = c.line;
        const std::string why = line.rfind(said, 0) == 0 ? line.substr(said.size()) : "";
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.what == std::string("missing")) EXPECT_EQ(err, "") << "a missing file is no table yet";
        else
            EXPECT_NE(err.find(said + path + ": " + why), std::string::npos) << err;
        // Kept, the table would be served as good while the raised counter makes subscribers
        // drop every later update.
        EXPECT_EQ(drv_sn, sn + 1);
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(drv_vars_count, 0u);
        EXPECT_EQ(drv_index_by_name("b"), -1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind("unload ", 0), 0u) << "subscribers see the unload";

        load("good.json");
        EXPECT_EQ(table(), good_table);
        EXPECT_EQ(drv_vars[1].value, 5) << "the repaired file takes the values of the table unloaded before";
    }
    EXPECT_EQ(starts, 1);
    // A table kept on another partition and linked into place is that table.
    fs::remove(path);
    fs::create_symlink(fixtures + "good.json", path);
    drv_load_vars();
    EXPECT_EQ(table(), good_table);
}

// Rows are parsed one at a time; a table whose way to its rows needs decoding goes through
// one whole parse instead. Both read the same table, and "varinfo" finds every row's text.
TEST_F(DrvLoad, RowsParsedOneAtATimeReadAsTheWholeParseDoes) {
    const std::string rows = " [ [ \"q\\\"uote\" , 0 , 2 , 100 ] ,\n 7 , {\"x\":[1]} ,"
                             "[\"\\u00e9t\\u00e9\",1,{},[5],2.5] , [\"a]{\\\\\",0,1,104,0.5] ] ";
    const std::vector<Row> want = {
        {"q\"uote", false, 2, 100, 1},        {"_noname_1", false, 24, -1, 1}, {"_noname_2", false, 24, -1, 1},
        {"\u00e9t\u00e9", true, 24, -1, 2.5}, {"a]{\\", false, 1, 104, 0.5},
    };
    const std::vector<std::string> texts = {"[ \"q\\\"uote\" , 0 , 2 , 100 ]", "7", "{\"x\":[1]}",
                                            "[\"\\u00e9t\\u00e9\",1,{},[5],2.5]", "[\"a]{\\\\\",0,1,104,0.5]"};
    for (const char *rows_key : {"rows", "r\\u006fws"}) {
        SCOPED_TRACE(rows_key);
        write(std::string("{ \"") + rows_key + "\" : { \"vars\" :" + rows +
              "}, \"keys\":{\"vars\":[\"name\",\"readonly\",\"round\",\"addr\",\"scale\"]}}");
        drv_load_vars();
        EXPECT_EQ(table(), want);
        for (uint32_t i = 0; i < drv_vars_count; i++) {
            json_tok_t *row = drv_var_row(int(i));
            ASSERT_NE(row, nullptr);
            char *text = json_stringify(row, nullptr);
            json_tok_t *want_row = json_safe(texts[i].c_str(), -1);
            char *want_text = json_stringify(want_row, nullptr);
            EXPECT_STREQ(text, want_text) << i;
            free(text);
            free(want_text);
            json_free(want_row);
            json_free(row);
        }
    }
}

// "varinfo" finds a row from the mark of its group of rows: the first, last and middle rows of
// each group, and the last row of the table, on both ways of reading the file, also behind
// blanks and the byte-order mark Windows editors write first.
TEST_F(DrvLoad, EveryRowIsFoundFromItsMark) {
    std::string rows;
    for (int i = 0; i < 150; i++)
        rows += std::string(i ? (i % 3 ? " ,\n " : ",") : "") + "[\"v" + std::to_string(i) + "\",[" +
                std::to_string(i) + "]]";
    for (const char *head : {"", "\xEF\xBB\xBF", "\xEF\xBB\xBF\r\n \t"})
        for (const char *rows_key : {"rows", "r\\u006fws"}) {
            SCOPED_TRACE(std::string(head) + rows_key);
            write(head + std::string("{\"keys\":{\"vars\":[\"name\",\"x\"]},\"") + rows_key + "\":{\"vars\":[ " + rows +
                  " ]}}");
            drv_load_vars();
            ASSERT_EQ(drv_vars_count, 150u);
            for (int i : {0, 1, 31, 63, 64, 65, 127, 128, 149}) {
                json_tok_t *row = drv_var_row(i);
                ASSERT_NE(row, nullptr) << i;
                char *text = json_stringify(row, nullptr);
                EXPECT_EQ(std::string(text), "[\"v" + std::to_string(i) + "\",[" + std::to_string(i) + "]]");
                free(text);
                json_free(row);
            }
            EXPECT_EQ(drv_var_row(150), nullptr);
        }
}

// The name index of tables smaller and larger than its look-ahead: every name finds its own row,
// a repeated name the later one.
TEST_F(DrvLoad, EveryNameFindsItsRowWhateverTheTableSize) {
    for (int count : {1, 15, 16, 17, 20, 33, 1000}) {
        SCOPED_TRACE(count);
        std::string rows;
        for (int i = 0; i < count; i++) rows += std::string(i ? "," : "") + "[\"n" + std::to_string(i) + "\"]";
        rows += ",[\"n0\"]";
        write("{\"keys\":{\"vars\":[\"name\"]},\"rows\":{\"vars\":[" + rows + "]}}");
        drv_load_vars();
        ASSERT_EQ(drv_vars_count, uint32_t(count + 1));
        EXPECT_EQ(drv_index_by_name("n0"), count);
        for (int i = 1; i < count; i++) ASSERT_EQ(drv_index_by_name(("n" + std::to_string(i)).c_str()), i);
        EXPECT_EQ(drv_index_by_name(("n" + std::to_string(count)).c_str()), -1);
    }
}

// A bad row anywhere fails the file before any row reaches the driver.
TEST_F(DrvLoad, ABadRowFailsTheWholeFileBeforeAnyRowIsLoaded) {
    static int uploads = 0;
    drv_on_upload_var = [](int, const json_tok_t *) { uploads++; };
    for (const char *rows : {R"([["a"],["b\q"],["c"]])", R"([["a"],["b"])", R"([["a"],["b"}])"}) {
        SCOPED_TRACE(rows);
        log_lines.clear();
        write(std::string(R"({"keys":{"vars":["name"]},"rows":{"vars":)") + rows + "}}");
        drv_load_vars();
        EXPECT_TRUE(logged("error while parsing json"));
        EXPECT_EQ(drv_vars_count, 0u);
    }
    EXPECT_EQ(uploads, 0);
}

// Rows of flat cells are taken without a check parse, so the table is checked whole first: a
// table loads exactly when each of its rows is JSON on its own (RFC 8259).
TEST_F(DrvLoad, ATableLoadsExactlyWhenEachRowParsesOnItsOwn) {
    const char *cells[] = {
        "-0",           "7",        "1.5",       "-1.5e-3", "1E+5", "2e5",         "01",
        "1.",           ".5",       "+1",        "1e",      "-",    "1.5.5",       "true",
        "false",        "null",     "tru",       "nulll",   "{}",   "{ }",         "{",
        "[]",           "[1]",      "{\"a\":1}", "\"a b\"", "\"a",  "\"\\u0041\"", "\"\x7f\"",
        "\"\xc3\xa9\"", "\"\xc3\"", "\"\x01\"",  "1 2",     "",     " 3 ",         "\"a\\/b\"",
    };
    for (const char *cell : cells) {
        std::string row = std::string("[\"v\",") + cell + "]";
        SCOPED_TRACE(row);
        bool parses = json_check(row.c_str(), int(row.size()), nullptr) == 0;
        write(R"({"keys":{"vars":["name","addr"]},"rows":{"vars":[)" + row + " , " + row + "]}}");
        drv_load_vars();
        EXPECT_EQ(drv_vars_count, parses ? 2u : 0u);
        if (parses && drv_vars_count) {
            EXPECT_STREQ(drv_vars[1].name, "v");
        }
    }
}

TEST_F(DrvLoad, ValuesMoveByNameAcrossAReload) {
    load("good.json");
    drv_change_value(1, 1000, 7.25);  // b
    drv_change_error(3, 2000, 17);    // _own, never had a value
    drv_change_payload(1, "{\"k\":1}", 0);
    drv_change_value(4, 3000, 9);  // the later "a"
    events.clear();

    // b moves from row 1 to row 2, _own to row 0, a new variable "c" appears.
    write(R"({"signature":"S2","keys":{"vars":["name"]},"rows":{"vars":[["_own"],["c"],["b"],["a"]]}})");
    drv_load_vars();
    ASSERT_EQ(drv_vars_count, 4u);
    EXPECT_EQ(unloaded_vars, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(events.front(), "unload {\"signature\":\"" + std::string(64, 'A') + "\",\"nodes\":2,\"vars\":5}");
    EXPECT_EQ(events.back(), "upload {\"signature\":\"S2\",\"nodes\":0,\"vars\":4}");

    const drv_var_t &own = drv_vars[0], &c = drv_vars[1], &b = drv_vars[2], &a = drv_vars[3];
    EXPECT_EQ(b.time, 1000);
    EXPECT_EQ(b.value, 7.25);
    EXPECT_TRUE(b.state & DRV_STATE_HAS_VALUE);
    ASSERT_NE(b.payload, nullptr);
    EXPECT_STREQ(b.payload, "{\"k\":1}");
    EXPECT_EQ(b.payload_len, 7u);
    EXPECT_EQ(own.error, 17);
    EXPECT_FALSE(own.state & DRV_STATE_HAS_VALUE);
    EXPECT_EQ(a.value, 9) << "the later of two old rows named a is the one kept";
    EXPECT_EQ(c.time, 0);
    EXPECT_FALSE(c.state & DRV_STATE_HAS_VALUE);
    EXPECT_EQ(drv_index_by_name("b"), 2);
    EXPECT_EQ(drv_index_by_name("_noname_2"), -1);
}

TEST_F(DrvLoad, StoredValuesFillNewVariablesAndNoPersistRecordsGo) {
    ASSERT_EQ(kvdb_open(&drv_values, (dir + "/values.kvdb").c_str(), 1), 0);
    drv_var_t stored[3] = {};
    stored[0].name = "b";
    stored[0].time = 4000;
    stored[0].value = 3.5;
    stored[0].state = DRV_STATE_HAS_VALUE;
    stored[1].name = "gone";
    stored[2].name = "_own";  // no value: DBL_MIN on disk
    stored[2].error = 12;
    for (const drv_var_t &v : stored) ASSERT_EQ(drv_values_put(&drv_values, &v), 0);
    kvdb_sync(&drv_values);

    write(R"({"keys":{"vars":["name","nosave"]},"rows":{"vars":[["b"],["_own",1],["c"]]}})");
    drv_load_vars();
    EXPECT_EQ(drv_vars[0].time, 4000);
    EXPECT_EQ(drv_vars[0].value, 3.5);
    EXPECT_TRUE(drv_vars[0].state & DRV_STATE_HAS_VALUE);
    EXPECT_EQ(drv_vars[1].time, 0) << "a no-persist variable does not take its record";
    EXPECT_FALSE(kvdb_exists(&drv_values, "_own")) << "and its record is deleted";
    EXPECT_FALSE(kvdb_exists(&drv_values, "gone")) << "a name that left the table loses its record";
    EXPECT_EQ(kvdb_count(&drv_values), 1u);
    EXPECT_TRUE(logged("vacuum db"));

    // An unload saves what changed, and the next load reads it back by name.
    drv_change_value(2, 5000, 1.25);
    unload_vars();
    uint32_t len = 0;
    ASSERT_NE(kvdb_get(&drv_values, "c", &len), nullptr);
    EXPECT_EQ(len, uint32_t(DRV_VALUES_HEAD));
}

TEST_F(DrvLoad, TheWatchReloadsAChangeWithinTheSameSecondAtMostOncePerPeriod) {
    drv_clk = 10000;
    EXPECT_EQ(drv_check_vars_file(), 0) << "a missing file is not loaded";
    EXPECT_EQ(drv_sn, 0u);
    use("good.json");
    drv_clk += 999;
    EXPECT_EQ(drv_check_vars_file(), 0) << "checked at most once per second";
    drv_clk += 1;
    EXPECT_EQ(drv_check_vars_file(), 1);
    EXPECT_EQ(drv_vars_count, 5u);

    // Same size, same whole second: only the sub-second time tells the rewrite.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::string text;
    {
        std::ifstream in(fixtures + "good.json");
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    text.replace(text.find("[\"b\""), 4, "[\"x\"");
    write(text);
    struct timespec times[2] = {st.st_mtim, {st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1) % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    drv_clk += 1000;
    EXPECT_EQ(drv_check_vars_file(), 1);
    EXPECT_EQ(drv_index_by_name("x"), 1);
    drv_clk += 1000;
    EXPECT_EQ(drv_check_vars_file(), 0) << "an unchanged file is not loaded again";
    EXPECT_EQ(drv_sn, 2u);
}

}  // namespace

// Rows of flat cells get their tokens without the parser: every field as the parser makes them,
// whatever the cells, the blanks and the row lengths (a row with more cells than an earlier one).
TEST(DrvSplit, FlatRowsReadAsTheParserReadsThem) {
    const std::vector<std::string> rows = {
        "[\"a\",1]",
        "[]",
        "[ ]",
        "[ \"\" , -0.5e+3 ,{ }, {},true,false,null , \"x [{ }] y\",12345678901234567890 ]",
        "[[1],{\"k\":2},\"\\u00e9\"]",
        "[\"v1\",0,1000,42,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29]",
        "[{}]",
    };
    std::string text = "{\"rows\":{\"vars\":[";
    for (size_t i = 0; i < rows.size(); i++) text += (i ? "," : "") + rows[i];
    text += "]}}";
    drv_split_t s;
    json_tok_t *root = drv_split_read(&s, text.data(), int64_t(text.size()));
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(s.count, rows.size());
    json_ctx_t want;
    json_init_ctx(&want);
    for (uint32_t i = 0; i < s.count; i++) {
        SCOPED_TRACE(rows[i]);
        const json_tok_t *got = drv_split_row(&s, i);
        std::string copy = rows[i];
        const json_tok_t *w = json_read_ctx(&want, copy.data(), int(copy.size()));
        ASSERT_NE(got, nullptr);
        ASSERT_NE(w, nullptr);
        const json_ctx_t *c = got->ctx;
        EXPECT_EQ(c->ntok, want.ntok);
        EXPECT_EQ(c->consumed, want.consumed);
        EXPECT_EQ(c->depth, want.depth);
        EXPECT_EQ(c->error, want.error);
        EXPECT_EQ(c->text + c->length, text.data() + s.spans[2 * i + 1]);
        for (int k = 0; k < std::min(c->ntok, want.ntok); k++) {
            const json_tok_t &a = got[k], &b = w[k];
            EXPECT_EQ(std::vector<int32_t>({a.type, a.parent, a.start, a.end, a.size, a.descendants}),
                      std::vector<int32_t>({b.type, b.parent, b.start, b.end, b.size, b.descendants}))
                << k;
            EXPECT_EQ(a.ctx, c);
        }
    }
    json_free_ctx(&want);
    json_free(root);
    drv_split_free(&s);
}
