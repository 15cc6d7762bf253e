// The driver methods as a client sees them: requests over a real UNIX socket connection to
// the process's own listener, answers compared as compact JSON.
#include "base/err.h"
#include "base/file.h"
#include "drv/drv.h"
#include "drv/drv_internal.h"
#include "ns_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string SIG(64, 'B');

// Names that need escaping and a {} cell for "varinfo".
const std::string VARS =
    R"({"signature":")" + SIG + R"(","keys":{"vars":["name","readonly","round","unit","limit","tags"]},
"rows":{"vars":[["a",0,2,"V",5,["x"]],["b",0,{},{}],["ro",1,0,"A",1],["q\"uote\\",0,1],["c",0,24,"C",2,{"k":1}]]}})";

struct Column {
    std::string unit;
    int64_t limit;
};
std::vector<Column> columns;

void upload_var(int, const json_tok_t *row) {
    const char *unit = drv_get_param_str(row, "unit", "-");
    columns.push_back({unit ? unit : "", drv_get_param_int(row, "limit", 10)});
    drv_get_param_json(row, "tags");
}

// What the set hook saw; a deferred set is answered by the test.
struct SetCall {
    int index;
    double value;
    std::string payload;
    uint32_t payload_len;
};
std::vector<SetCall> set_calls;
ns_rpc_request_t *held = nullptr;
bool defer_set = false;

void set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t len) {
    set_calls.push_back({index, value, payload ? payload : "<none>", len});
    if (defer_set) held = req;
    else
        drv_response_set_var(req, 0);
}

// "result <json>" or "error <json>" of an answer.
void on_answer(ns_rpc_request_t *, ns_rpc_response_t *resp, void *user_data) {
    auto *out = static_cast<std::string *>(user_data);
    const json_tok_t *t = resp->error ? resp->error : resp->result;
    char *text = t ? json_stringify(t, nullptr) : nullptr;
    *out = std::string(resp->error ? "error " : "result ") + (text ? text : "?");
    free(text);
}

class DrvMethods : public ::testing::Test {
protected:
    std::string dir, path;
    ns_rpc_t *client = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/drv_methods_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ns_param_poll_interval = 5;
        ns_rpc_init();
        drv_init_errors();
        drv_methods_init();
        std::string sock = dir + "/drv.us";
        ASSERT_TRUE(ns_rpc_bnry_unix_listen(sock.c_str(), nullptr, nullptr));
        client = ns_rpc_bnry_unix_connect(sock.c_str(), 3000, nullptr, nullptr);
        ASSERT_TRUE(pump([&] { return (client->flags & NS_RPC_F_CONNECTED) != 0; }));

        path = dir + "/vars.json";
        std::ofstream(path) << VARS;
        drv_param_vars_file = path.c_str();
        drv_on_upload_var = upload_var;
        drv_on_set_var = set_var;
        columns.clear();
        set_calls.clear();
        held = nullptr;
        defer_set = false;
        drv_load_vars();
        ASSERT_EQ(drv_vars_count, 5u);
    }
    void TearDown() override {
        unload_vars();
        drv_free_vars();
        drv_methods_free();
        ns_rpc_free();
        drv_on_upload_var = nullptr;
        drv_on_set_var = nullptr;
        drv_param_vars_file = nullptr;
        fs::remove_all(dir);
    }

    std::string call(const char *method, const std::string &params = "") {
        std::string out;
        ns_rpc_request(client, method, params.empty() ? nullptr : params.c_str(), params.size(), on_answer, &out);
        EXPECT_TRUE(pump([&] { return !out.empty(); })) << method << " " << params;
        return out;
    }
};

const std::string NOT_FOUND = R"(error {"code":4001,"message":"DRV_ERROR_VAR_NOT_FOUND"})";
const std::string PARAMS = R"(error {"code":2456,"message":"NS_RPC_ERROR_PARAMS"})";

TEST_F(DrvMethods, ExistNamesTheMissingOnesEscaped) {
    struct Case {
        const char *params, *answer;
    } cases[] = {
        {R"(["a","q\"uote\\"])", "result true"},
        {R"(["a","b","zz"])", R"(error {"code":4001,"message":"DRV_ERROR_VAR_NOT_FOUND","data":["zz"]})"},
        {R"([null,"x\"y",3])", R"(error {"code":4001,"message":"DRV_ERROR_VAR_NOT_FOUND","data":[null,"x\"y",3]})"},
        {"[]", "result true"},
        {R"({"a":1})", PARAMS.c_str()},  // not a list of names: nothing was asked
        {R"("a")", PARAMS.c_str()},
        {"null", PARAMS.c_str()},
        {"", PARAMS.c_str()},
    };
    for (const Case &c : cases) EXPECT_EQ(call("exist", c.params), c.answer) << c.params;
}

TEST_F(DrvMethods, ListAndInfo) {
    EXPECT_EQ(call("list"), R"(result ["a","b","ro","q\"uote\\","c"])");
    uint64_t before = drv_stat_changes;
    drv_change_value_and_push(0, 0, 1);
    drv_change_value_and_push(1, 0, 2);
    drv_changes_clear();
    EXPECT_EQ(call("info"), "result {\"vars\":5,\"changes\":" + std::to_string(before + 2) + "}");
}

TEST_F(DrvMethods, StatusRowsSelectionAndRounding) {
    drv_change_value(0, 1000, 1.23456);        // round 2
    drv_change_value_error(1, 2000, 7, 4005);  // error written
    drv_change_payload(4, "{\"k\":[1]}", 0);   // payload: error 0 written before it
    drv_change_value(4, 3000, 0.1);            // round 24: full precision
    drv_change_value(3, 4000, 2.26);           // round 1, name escaped
    struct Case {
        const char *params, *answer;
    } cases[] = {
        {"",
         R"(result [["a",1000,1.23],["b",2000,7,4005],["ro",0,0],["q\"uote\\",4000,2.3],["c",3000,0.1,0,{"k":[1]}]])"},
        {R"({"vars":[4,"a",999999,-1,1.5,"nope",true,"c"]})",
         R"(result [["c",3000,0.1,0,{"k":[1]}],["a",1000,1.23],["c",3000,0.1,0,{"k":[1]}]])"},
        {R"({"vars":"a"})", "result []"},
        {R"({"vars":[]})", "result []"},
    };
    for (const Case &c : cases) EXPECT_EQ(call("status", c.params), c.answer) << c.params;
}

// The answer's text byte for byte against the same rows written with the value writers, for
// values that take every number form: specials, negative zero, integers as doubles, exponents
// at both ends, 64-bit times and error codes.
TEST_F(DrvMethods, StatusTextIsTheValueWritersText) {
    const double values[] = {NAN,     INFINITY, -INFINITY,          -0.0, 42.0, -9223372036854775808.0, 1e300, -5e-324,
                             1.0 / 3, 2.675,    123456789.987654321};
    drv_change_payload(4, "{\"k\":[1]}", 0);
    jstr_t want;
    jstr_init(&want, 16);
    for (size_t k = 0; k < std::size(values); k++) {
        for (uint32_t i = 0; i < drv_vars_count; i++) {
            drv_var_t &v = drv_vars[i];
            v.value = values[(k + i) % std::size(values)];
            v.time = i == 1 ? -int64_t(k) : 140737488355327 - int64_t(k * 1000003 * i);
            v.error = int16_t(i == 2 ? -32768 + int(k) : i == 3 ? int(k % 2) : 0);
        }
        call("status");
        jstr_reset(&want);
        jstr_opn_arr(&want);
        for (uint32_t i = 0; i < drv_vars_count; i++) {
            const drv_var_t &v = drv_vars[i];
            jstr_opn_arr(&want);
            jstr_ustr(&want, v.name, -1);
            jstr_int(&want, v.time);
            jstr_dbl_rnd(&want, v.value, int(drv_var_round(&v)));
            if (v.error || v.payload) jstr_int(&want, v.error);
            if (v.payload) jstr_raw(&want, v.payload, v.payload_len);
            jstr_cls_arr(&want);
        }
        jstr_cls_arr(&want);
        ASSERT_EQ(std::string(drv_temp_str.buf, drv_temp_str.len), std::string(want.buf, want.len)) << k;
    }
    jstr_free(&want);
}

// A client polling "status" keeps the answer's block across shrinks; a second without answers
// gives it back.
TEST_F(DrvMethods, ShrinkKeepsTheBlockOfAPollingClient) {
    std::string big = "[" + std::string(20000, '1') + "]";
    drv_change_payload(4, big.c_str(), uint32_t(big.size()));
    call("status");
    uint64_t size = drv_temp_str.size;
    ASSERT_GT(size, big.size());
    EXPECT_EQ(drv_methods_shrink(), 0u);
    EXPECT_EQ(drv_temp_str.size, size);
    call("status");
    EXPECT_EQ(drv_methods_shrink(), 0u);
    EXPECT_GT(drv_methods_shrink(), 10000u);
    EXPECT_LT(drv_temp_str.size, 2000u);
    EXPECT_EQ(call("status", R"({"vars":["a"]})"), R"(result [["a",0,0]])");
}

const std::string VARINFO_A = R"(result {"name":["a",null],"readonly":[0,"0"],"round":[2,"24"],"unit":["V","-"],)"
                              R"("limit":[5,"10"],"tags":[["x"],null]})";

TEST_F(DrvMethods, VarinfoShowsCellsAndDefaultsOfTheFirstRowsColumns) {
    ASSERT_EQ(columns.size(), 5u);
    EXPECT_EQ(columns[1].unit, "-");  // {} reads the default
    const std::string &a = VARINFO_A;
    const std::string b = R"(result {"name":["b",null],"readonly":[0,"0"],"round":[null,"24"],"unit":[null,"-"],)"
                          R"("limit":[null,"10"],"tags":[null,null]})";
    struct Case {
        const char *params;
        std::string answer;
    } cases[] = {
        {R"({"var":"a"})", a},    {R"({"var":0})", a},        {R"({"var":1})", b}, {R"({"var":"zz"})", PARAMS},
        {R"({"var":5})", PARAMS}, {R"({"var":0.5})", PARAMS}, {R"({})", PARAMS},   {"", PARAMS},
    };
    for (const Case &c : cases) EXPECT_EQ(call("varinfo", c.params), c.answer) << c.params;
}

TEST_F(DrvMethods, VarinfoReadsTheRowsOfTheLoadedFileNotOfAnEditedOne) {
    // A save that replaces the file: the loaded text stays readable until the watch reloads.
    const std::string was = R"(["a",0,2,"V",5)", now = R"(["a",1,3,"W",6)";
    std::string next = VARS;
    next.replace(next.find(was), was.size(), now);
    std::ofstream(dir + "/next.json") << next;
    fs::rename(dir + "/next.json", path);
    EXPECT_EQ(call("varinfo", R"({"var":"a"})"), VARINFO_A);
    // A rewrite in place of a loaded file: its rows are gone, so no cell rather than other bytes.
    drv_load_vars();
    ASSERT_EQ(drv_vars_count, 5u);
    std::ofstream(path, std::ios::trunc) << VARS << "\n";
    EXPECT_EQ(call("varinfo", R"({"var":"a"})"),
              R"(result {"name":[null,null],"readonly":[null,"0"],"round":[null,"24"],"unit":[null,"-"],)"
              R"("limit":[null,"10"],"tags":[null,null]})");
}

TEST_F(DrvMethods, SetChecksRunInOrderBeforeTheHook) {
    const std::string sig = "\"signature\":\"" + SIG + "\"";
    const std::string signature_error = R"(error {"code":4003,"message":"DRV_ERROR_SIGNATURE"})";
    const std::string readonly = R"(error {"code":4002,"message":"DRV_ERROR_READONLY"})";
    struct Case {
        std::string params, answer;
    } cases[] = {
        {"{}", PARAMS},
        {R"({"signature":"X","value":1})", PARAMS},  // "var" is checked first
        {R"({"var":"zz","signature":"X"})", signature_error},
        {R"({"var":"a","signature":null})", signature_error},
        {"{" + sig + R"(,"var":"zz","payload":"text"})", PARAMS},  // payload before the lookup
        {R"({"var":"zz","payload":5})", PARAMS},
        {R"({"var":"zz"})", PARAMS},  // the value, like the payload, before the lookup
        {R"({"var":"zz","value":1})", NOT_FOUND},
        {R"({"var":5,"value":1})", NOT_FOUND},
        {R"({"var":-1,"value":1})", NOT_FOUND},
        {R"({"var":1.5,"value":1})", NOT_FOUND},
        {R"({"var":true,"value":1})", NOT_FOUND},
        {R"({"var":"a\u0000x","value":1})", NOT_FOUND},  // a name holding NUL is none, "a" least of all
        {R"({"var":"ro","value":1})", readonly},
        {R"({"var":2,"value":1})", readonly},
    };
    for (const Case &c : cases) EXPECT_EQ(call("set", c.params), c.answer) << c.params;
    // A method named with a NUL is none, "set" in front of it least of all.
    EXPECT_EQ(call("set\\u0000x", R"({"var":"a","value":1})"),
              R"(error {"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"set\u0000x"})");
    EXPECT_TRUE(set_calls.empty());

    EXPECT_EQ(call("set", "{" + sig + R"(,"var":"q\"uote\\","value":2.5,"payload":{"x":[1, 2]}})"), "result true");
    EXPECT_EQ(call("set", R"({"var":4.0,"value":7})"), "result true");
    EXPECT_EQ(call("set", R"({"var":4,"value":8,"payload":null})"), "result true");  // null: none
    ASSERT_EQ(set_calls.size(), 3u);
    EXPECT_EQ(set_calls[0].index, 3);
    EXPECT_EQ(set_calls[0].value, 2.5);
    EXPECT_EQ(set_calls[0].payload, R"({"x":[1,2]})");
    EXPECT_EQ(set_calls[0].payload_len, 11u);
    EXPECT_EQ(set_calls[1].index, 4);
    EXPECT_EQ(set_calls[1].value, 7);
    EXPECT_EQ(set_calls[1].payload, "<none>");
    EXPECT_EQ(set_calls[2].payload, "<none>");

    drv_on_set_var = nullptr;
    EXPECT_EQ(call("set", R"({"var":"a","value":1})"), readonly);
}

// A write goes to a plant: a value that is missing or not wholly a finite number is refused
// before the hook runs, never written as the 0 or 1 it would convert to. The console sends
// every parameter as text, so a text that is wholly a number counts as that number. Bare words
// that are no JSON (1x, -, 0x1F, NaN) never reach "set": the RPC layer refuses the message.
TEST_F(DrvMethods, SetTakesOnlyAFiniteNumberOrTheWholeTextOfOne) {
    struct Case {
        const char *value;  // JSON text of "value", none = absent
        double taken;       // NAN = refused with 2456
    } cases[] = {
        {nullptr, NAN},        {"null", NAN},
        {"true", NAN},         {"false", NAN},
        {R"("")", NAN},        {R"("-")", NAN},
        {R"("1x")", NAN},      {R"("1.2.3")", NAN},
        {R"("0x1F")", NAN},    {R"("1\u0000;rm")", NAN},
        {R"("nan")", NAN},     {"1e999", NAN},
        {R"("-inf")", NAN},    {R"(" 5")", NAN},
        {R"("3,25")", NAN},    {"[1]", NAN},
        {R"({"v":1})", NAN},   {"-30.5", -30.5},
        {R"("-30.5")", -30.5}, {"1e3", 1000},
        {R"("1e3")", 1000},    {"0", 0},
        {R"("007")", 7},       {"2.5", 2.5},
    };
    for (const Case &c : cases) {
        std::string params =
            std::string(R"({"var":"a")") + (c.value ? std::string(R"(,"value":)") + c.value : "") + "}";
        set_calls.clear();
        if (std::isnan(c.taken)) {
            EXPECT_EQ(call("set", params), PARAMS) << params;
            EXPECT_TRUE(set_calls.empty()) << params;
        } else {
            EXPECT_EQ(call("set", params), "result true") << params;
            ASSERT_EQ(set_calls.size(), 1u) << params;
            EXPECT_EQ(set_calls[0].value, c.taken) << params;
        }
    }
}

TEST_F(DrvMethods, SetWithoutTableSignatureRefusesAnyGivenSignature) {
    std::ofstream(drv_param_vars_file) << R"({"keys":{"vars":["name"]},"rows":{"vars":[["a"]]}})";
    drv_load_vars();
    ASSERT_EQ(drv_signature, nullptr);
    EXPECT_EQ(call("set", R"({"var":"a","signature":""})"), R"(error {"code":4003,"message":"DRV_ERROR_SIGNATURE"})");
    EXPECT_EQ(call("set", R"({"var":"a","value":1})"), "result true");
}

TEST_F(DrvMethods, DeferredSetIsAnsweredLaterWhileOtherCallsGoOn) {
    defer_set = true;
    std::string first, second;
    ns_rpc_request(client, "set", R"({"var":"a","value":3})", 0, on_answer, &first);
    ns_rpc_request(client, "set", R"({"var":"b","value":4})", 0, on_answer, &second);
    ASSERT_TRUE(pump([] { return set_calls.size() == 2; }));
    EXPECT_EQ(call("list"), R"(result ["a","b","ro","q\"uote\\","c"])");
    EXPECT_TRUE(first.empty());
    ns_rpc_request_t *a = nullptr;
    for (ns_rpc_request_t *r = ns_rpc_get_connection(held->rpc->number)->queue; r; r = r->next)
        if ((r->flags & NS_RPC_REQ_IN) && r != held) a = r;
    ASSERT_NE(a, nullptr);
    drv_response_set_var_ex(held, DRV_ERROR_UNRELIABLE_VAR, "device busy");
    drv_response_set_var_ex(a, DRV_ERROR_UNRELIABLE_VAR, nullptr);
    ASSERT_TRUE(pump([&] { return !first.empty() && !second.empty(); }));
    EXPECT_EQ(second, R"(error {"code":4005,"message":"device busy"})");
    EXPECT_EQ(first, R"(error {"code":4005,"message":"DRV_ERROR_UNRELIABLE_VAR"})");
}

}  // namespace
