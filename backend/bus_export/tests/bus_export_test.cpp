#include "bus_export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "modbus/modbus.h"
#include "ns_test_util.h"
#include "rpc/corc.h"

namespace {

// One file per process: ctest runs the cases of this binary side by side.
std::string vars_path() { return testing::TempDir() + "bus_export_test_vars_" + std::to_string(getpid()) + ".json"; }

void write_vars(const std::string &rows, const std::string &sig = "s1") {
    FILE *f = fopen(vars_path().c_str(), "w");
    fprintf(f,
            "{\"signature\":\"%s\",\"keys\":{\"vars\":[\"varid\",\"name\",\"port\",\"slave\",\"reg_type\",\"format\","
            "\"reg_addr\",\"reg_off\",\"reg_mlt\"]},\"rows\":{\"vars\":[%s]}}",
            sig.c_str(), rows.c_str());
    fclose(f);
}

// The forwarded writes, as the core client logs them ("#row = value").
std::vector<std::string> sets;
void log_sets(const char *line) {
    if (const char *at = strstr(line, "set var: ")) sets.push_back(std::string(at + 9, strcspn(at + 9, ",")));
}

// The core client loads the file at its first check, then once a second when it changed.
class BusExport : public testing::Test {
protected:
    void SetUp() override {
        ns_init();
        ns_mbtcp_init();
        be_subscribed = false;
        be_default_port = 1502;
        corc_on_update = cb_corc_update;
        corc_on_before_unload = cb_corc_before_unload;
        corc_on_upload_var = cb_corc_upload_var;
        corc_on_after_upload = cb_corc_after_upload;
        corc_param_vars_file = nullptr;
        corc_param_var_size = sizeof(export_var_t);
        corc_param_connection = nullptr;  // no core: every forwarded write fails at once
        corc_on_log = log_sets;
        sets.clear();
        be_request_timeout = 2000;
    }
    void TearDown() override {
        corc_free();
        corc_on_log = nullptr;
        ns_mbtcp_free();
        be_map_free();
        ns_free();
        remove(vars_path().c_str());
    }
    void load(const std::string &rows) {
        write_vars(rows);
        corc_param_vars_file = strdup(vars_path().c_str());
        owned_path = (char *)corc_param_vars_file;
        corc_init();
        be_map_init();
        ASSERT_TRUE(pump([] { return corc_sn == 1; }));
    }
    uint16_t content(uint8_t unit, uint8_t type, uint16_t address, uint16_t port = 1502) {
        return get_var_value_in_bytes(be_key(port, unit, type, address));
    }
    char *owned_path = nullptr;
    ~BusExport() override { free(owned_path); }
};

TEST_F(BusExport, RowsTakeTheRunningAddressAndTheirFormat) {
    load(R"([1,"a",1502,1,"HR","int16"],[2,"b",1502,1,"HR","float_abcd"],[3,"c",1502,1,"HR","uint16"],)"
         R"([4,"d",1502,2,"HR","int16"],[5,"e",1502,2,"HR","int32_abcd",100],[6,"f",1502,2,"HR","uint16"],)"
         R"([7,"g",1502,2,"hr","bit3"],[8,"h",1502,2,"3","BIT_03"],[9,"i",1502,2,"HR","bit16"],)"
         R"([10,"j",1502,2,"xx","int16"],[11,"k",1502,1,"CL","int16"],)"
         R"([12,"l",1502,3,"HR","int16",100,3,2],[13,"m",1502,3,"HR","int16",65534,1,3],)"
         R"([14,"n",1502,4,"HR","float_abcd",65535])");
    struct Case {
        int row;
        uint16_t address;
        uint8_t type, format, regs;
    } cases[] = {
        {0, 1, BE_REG_HR, MODBUS_INT16, 1},
        {1, 2, BE_REG_HR, MODBUS_FLOAT_ABCD, 2},
        {2, 4, BE_REG_HR, MODBUS_UINT16, 1},
        {3, 1, BE_REG_HR, MODBUS_INT16, 1},  // another unit starts again at 1
        {4, 100, BE_REG_HR, MODBUS_INT32_ABCD, 2},
        {5, 4, BE_REG_HR, MODBUS_UINT16, 1},  // the running address, not 102
        {6, 5, BE_REG_HR, MODBUS_BIT0 + 3, 1},
        {7, 6, BE_REG_HR, MODBUS_BIT0 + 3, 1},
        {8, 7, BE_REG_HR, MODBUS_INT16, 1},  // no bit 16: int16
        {9, 1, BE_REG_NONE, MODBUS_INT16, 1},
        {10, 1, BE_REG_CL, MODBUS_INT16, 1},
        {11, 106, BE_REG_HR, MODBUS_INT16, 1},         // "reg_addr" + "reg_off" x "reg_mlt"
        {12, 1, BE_REG_HR, MODBUS_INT16, 1},           // 65537 wraps to 1
        {13, 65535, BE_REG_HR, MODBUS_FLOAT_ABCD, 0},  // its second register would be 0: refused
    };
    ASSERT_EQ(corc_vars_count, 14);
    for (const Case &c : cases) {
        const export_var_t *v = be_var(c.row);
        EXPECT_EQ(v->address, c.address) << c.row;
        EXPECT_EQ(v->reg_type, c.type) << c.row;
        EXPECT_EQ(v->format, c.format) << c.row;
        EXPECT_EQ(v->regs, c.regs) << c.row;
    }
}

TEST_F(BusExport, ValuesBecomeRegisterImagesAndSurviveAReloadByName) {
    load(R"([1,"b0",1502,1,"HR","bit0",10],[2,"b1",1502,1,"HR","bit_1",10],[3,"coil",1502,1,"CL","int16",5],)"
         R"([4,"u",1502,1,"HR","uint16",20],[5,"s",1502,1,"HR","int16",21],[6,"f",1502,1,"HR","float_abcd",30],)"
         R"([7,"nan",1502,1,"HR","int32_cdab",40])");
    double values[] = {1, 1, 0.5, 70000, -1, 1.5, NAN};
    for (int i = 0; i < 7; i++) cb_corc_update(i, 0, values[i], 0, nullptr);
    EXPECT_TRUE(be_subscribed);
    struct Case {
        uint8_t type;
        uint16_t address, content;
    } cases[] = {
        {BE_REG_HR, 10, 3},      {BE_REG_CL, 5, 1},       {BE_REG_HR, 20, 0xFFFF},
        {BE_REG_HR, 21, 0xFFFF}, {BE_REG_HR, 30, 0x3FC0}, {BE_REG_HR, 31, 0},
        {BE_REG_HR, 40, 0},      {BE_REG_HR, 41, 0},      {BE_REG_HR, 11, 0},  // nothing mapped
    };
    for (const Case &c : cases) EXPECT_EQ(content(1, c.type, c.address), c.content) << c.address;

    // The same names at other addresses keep their contents; a new name starts at 0.
    write_vars(
        R"([4,"u",1502,1,"HR","uint16",50],[6,"f",1502,1,"HR","float_abcd",60],[8,"new",1502,1,"HR","int16",70])",
        "s2");
    ASSERT_TRUE(pump([] { return corc_sn == 2; }, 10000));
    EXPECT_EQ(content(1, BE_REG_HR, 50), 0xFFFF);
    EXPECT_EQ(content(1, BE_REG_HR, 60), 0x3FC0);
    EXPECT_EQ(content(1, BE_REG_HR, 70), 0);
    EXPECT_EQ(content(1, BE_REG_HR, 20), 0);
}

// Served integers are truncated toward zero and a bit is set by any non-zero value: 2.7 serves 2,
// -2.7 serves -2, and 0.4 sets the bit. Truncation must not cost a step to floating-point noise: a
// scaled 0.7 / 0.1 (6.999999999999999) serves 7, in the 32-bit formats too.
TEST_F(BusExport, ServedIntegersTruncateAndABitIsSetByAnyNonZeroValue) {
    load(R"([1,"s",1502,1,"HR","int16",10],[2,"n",1502,1,"HR","int16",11],[3,"u",1502,1,"HR","uint16",12],)"
         R"([4,"b",1502,1,"HR","bit_2",13],[5,"e",1502,1,"HR","int16",14],[6,"l",1502,1,"HR","uint32_abcd",15])");
    const double values[] = {2.7, -2.7, 2.7, 0.4, 0.7 / 0.1, 33.3 / 0.1};
    for (int i = 0; i < 6; i++) cb_corc_update(i, 0, values[i], 0, nullptr);
    EXPECT_EQ(content(1, BE_REG_HR, 10), 2);
    EXPECT_EQ(content(1, BE_REG_HR, 11), 0xFFFE);
    EXPECT_EQ(content(1, BE_REG_HR, 12), 2);
    EXPECT_EQ(content(1, BE_REG_HR, 13), 4);
    EXPECT_EQ(content(1, BE_REG_HR, 14), 7);
    EXPECT_EQ(content(1, BE_REG_HR, 15), 0);
    EXPECT_EQ(content(1, BE_REG_HR, 16), 333);
}

// A Modbus TCP client on a non-blocking loopback socket, pumped by the same loop as the server.
struct Client {
    int fd = -1;
    uint16_t tid = 0;
    explicit Client(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, (sockaddr *)&sa, sizeof sa);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Client() { close(fd); }
    // Sends unit, function and data; returns the response after the MBAP header (function, data).
    std::vector<uint8_t> ask(uint8_t function, std::vector<uint8_t> data, uint8_t unit = 1) {
        tid++;
        std::vector<uint8_t> f = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, uint8_t(data.size() + 2), unit, function};
        f.insert(f.end(), data.begin(), data.end());
        EXPECT_EQ(send(fd, f.data(), f.size(), 0), ssize_t(f.size()));
        std::vector<uint8_t> in;
        pump([&] {
            uint8_t buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) in.insert(in.end(), buf, buf + n);
            return in.size() >= 6 && in.size() >= 6u + (in[4] << 8 | in[5]);
        });
        if (in.size() < 8) return {};
        EXPECT_EQ(in[0] << 8 | in[1], tid);
        return std::vector<uint8_t>(in.begin() + 7, in.end());
    }
};

std::vector<uint8_t> be16(std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> out;
    for (uint16_t w : words) out.insert(out.end(), {uint8_t(w >> 8), uint8_t(w)});
    return out;
}

TEST_F(BusExport, RequestsGetTheirAnswersAndMalformedOnesAnException) {
    uint16_t port = free_port();
    be_default_port = port;
    std::string p = std::to_string(port);
    load("[1,\"a\"," + p + ",1,\"HR\",\"int16\",0],[2,\"f\"," + p + ",1,\"HR\",\"float_abcd\",10],[3,\"c\"," + p +
         ",1,\"CL\",\"int16\",0],[4,\"i\"," + p + ",1,\"IR\",\"uint16\",0],[5,\"w\"," + p +
         ",2,\"HR\",\"int32_abcd\",65534],[6,\"z\"," + p + ",2,\"HR\",\"int16\",0]");
    ASSERT_NE(ns_mbtcp_listen(port, cb_ns_mbtcp, reinterpret_cast<void *>(uintptr_t(port))), nullptr);
    Client c(port);
    EXPECT_EQ(c.ask(3, be16({0, 1})), (std::vector<uint8_t>{0x83, 6}));  // busy until the core's first change

    cb_corc_update(0, 0, 7, 0, nullptr);
    cb_corc_update(2, 0, 1, 0, nullptr);
    cb_corc_update(3, 0, 513, 0, nullptr);
    cb_corc_update(4, 0, 0x12345678, 0, nullptr);
    std::vector<uint8_t> three = {3, 6, 0, 7, 0, 0, 0, 0};
    EXPECT_EQ(c.ask(3, be16({0, 3})), three);
    EXPECT_EQ(c.ask(4, be16({0, 1})), (std::vector<uint8_t>{4, 2, 2, 1}));
    EXPECT_EQ(c.ask(1, be16({0, 9})), (std::vector<uint8_t>{1, 2, 1, 0}));
    EXPECT_EQ(c.ask(3, be16({0, 125})).size(), 2u + 250u);
    EXPECT_EQ(c.ask(1, be16({0, 2000})).size(), 2u + 250u);
    EXPECT_EQ(c.ask(3, be16({65534, 2}), 2), (std::vector<uint8_t>{3, 4, 0x12, 0x34, 0x56, 0x78}));  // the last two

    struct Case {
        const char *what;
        uint8_t function;
        std::vector<uint8_t> data;
        std::vector<uint8_t> answer;
    } cases[] = {
        {"126 registers", 3, be16({0, 126}), {0x83, 3}},
        {"2001 coils", 1, be16({0, 2001}), {0x81, 3}},
        {"function 15", 15, be16({0, 1, 0x0101}), {0x8F, 1}},
        {"function 16 of 3 registers", 16, {0, 10, 0, 3, 6, 0, 0, 0, 0, 0, 0}, {0x90, 1}},
        {"function 16 of 0 registers", 16, {0, 10, 0, 0, 0}, {0x90, 1}},
        {"function 16 byte count", 16, {0, 10, 0, 2, 3, 0, 0, 0, 0}, {0x90, 3}},
        {"function 16 short of its data", 16, {0, 10, 0, 2, 4, 0, 0}, {0x90, 1}},
        {"a read without its quantity", 3, {0, 1}, {0x83, 3}},
        // Past the last address, not wrapping to register 0 (which holds 7).
        {"registers past the last address", 3, be16({65535, 2}), {0x83, 2}},
        {"input registers past the last address", 4, be16({65530, 7}), {0x84, 2}},
        {"coils past the last address", 1, be16({65535, 2}), {0x81, 2}},
        {"0 registers", 3, be16({0, 0}), {3, 0}},
        {"0 coils", 1, be16({0, 0}), {1, 0}},
        {"coil value 0x1234", 5, be16({0, 0x1234}), {0x85, 3}},
        {"coil without a variable", 5, be16({9, 0xFF00}), {0x85, 2}},
        {"register without a variable", 6, be16({99, 1}), {0x86, 2}},
        {"unchanged value: echo, no set", 6, be16({0, 7}), {6, 0, 0, 0, 7}},
        {"first half of a float: echo", 6, be16({10, 0x3FC0}), {6, 0, 10, 0x3F, 0xC0}},
        {"second half: set fails without a core", 6, be16({11, 0}), {0x86, 4}},
        {"function 16 fails without a core", 16, {0, 10, 0, 2, 4, 0x3F, 0xC0, 0, 0}, {0x90, 4}},
    };
    for (const Case &k : cases) EXPECT_EQ(c.ask(k.function, k.data), k.answer) << k.what;
    EXPECT_EQ(c.ask(3, be16({0, 1})), (std::vector<uint8_t>{3, 2, 0, 7}));  // still serving

    // A write across the last address writes nothing, not even the register it starts at, and
    // does not wrap to register 0, which this unit maps too.
    sets.clear();
    EXPECT_EQ(c.ask(16, {0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}, 2), (std::vector<uint8_t>{0x90, 2}));
    EXPECT_TRUE(sets.empty()) << sets[0];
}

// Without a core every forwarded write fails: exception 4 shows that a "set" went out, an echo
// that none did, and the core client's log which value it carried.
TEST_F(BusExport, WritesReachTheRegistersNamedAndHalvesStayWithTheirClient) {
    uint16_t port = free_port();
    be_default_port = port;
    std::string p = std::to_string(port);
    load("[1,\"a\"," + p + ",1,\"HR\",\"int16\",0],[2,\"f\"," + p + ",1,\"HR\",\"float_abcd\",10],[3,\"g\"," + p +
         ",1,\"HR\",\"float_abcd\",12]");
    ASSERT_NE(ns_mbtcp_listen(port, cb_ns_mbtcp, reinterpret_cast<void *>(uintptr_t(port))), nullptr);
    cb_corc_update(0, 0, 7, 0, nullptr);
    Client a(port), b(port);
    const std::vector<uint8_t> failed6 = {0x86, 4}, failed16 = {0x90, 4};
    struct Case {
        const char *what;
        Client *c;
        uint8_t function;
        std::vector<uint8_t> data, answer;
        const char *set;  // none: no write went out
    } cases[] = {
        {"function 16 of both registers", &a, 16, {0, 10, 0, 2, 4, 0x3F, 0xC0, 0, 0}, failed16, "#1 = 1.500000"},
        {"function 16 of the second register waits for the first",
         &a,
         16,
         {0, 11, 0, 1, 2, 0, 0},
         {16, 0, 11, 0, 1},
         nullptr},
        {"the first completes it", &a, 6, be16({10, 0x3FC0}), failed6, "#1 = 1.500000"},
        {"a's high word", &a, 6, be16({10, 0x4120}), {6, 0, 10, 0x41, 0x20}, nullptr},
        {"b's low word does not complete a's", &b, 6, be16({11, 0}), {6, 0, 11, 0, 0}, nullptr},
        {"a's low word does", &a, 6, be16({11, 0}), failed6, "#1 = 10.000000"},
        {"function 16 across two values: half of each",
         &a,
         16,
         {0, 11, 0, 2, 4, 0, 0, 0x41, 0x20},
         {16, 0, 11, 0, 2},
         nullptr},
        {"the first value's other half", &a, 6, be16({10, 0x3FC0}), failed6, "#1 = 1.500000"},
        {"the second value's other half", &a, 6, be16({13, 0}), failed6, "#2 = 10.000000"},
        {"an int16 and the unmapped register after it", &a, 16, {0, 0, 0, 2, 4, 0, 1, 0, 2}, {0x90, 2}, nullptr},
        // A command register takes the same value again: function 16 always writes it.
        {"function 16 of the value the core holds", &a, 16, {0, 0, 0, 1, 2, 0, 7}, failed16, "#0 = 7.000000"},
    };
    for (const Case &k : cases) {
        sets.clear();
        EXPECT_EQ(k.c->ask(k.function, k.data), k.answer) << k.what;
        EXPECT_EQ(sets, k.set ? std::vector<std::string>{k.set} : std::vector<std::string>{}) << k.what;
    }

    // A half older than the request time-out is gone.
    be_request_timeout = 50;
    sets.clear();
    EXPECT_EQ(a.ask(6, be16({10, 0x4120})), (std::vector<uint8_t>{6, 0, 10, 0x41, 0x20}));
    pump_for(150);
    EXPECT_EQ(a.ask(6, be16({11, 0})), (std::vector<uint8_t>{6, 0, 11, 0, 0}));
    EXPECT_TRUE(sets.empty()) << sets[0];
}

// A "set" that never left (the core is down: its connection is not up) failed: exception 4, not
// 0x0B, which tells the client the write may still be carried out.
TEST_F(BusExport, AWriteThatNeverReachedTheCoreFails) {
    uint16_t port = free_port();
    be_default_port = port;
    std::string p = std::to_string(port);
    load("[1,\"a\"," + p + ",1,\"HR\",\"int16\",0],[2,\"c\"," + p + ",1,\"CL\",\"int16\",0]");
    ASSERT_NE(ns_mbtcp_listen(port, cb_ns_mbtcp, reinterpret_cast<void *>(uintptr_t(port))), nullptr);
    cb_corc_update(0, 0, 7, 0, nullptr);
    ns_rpc_init();
    corc_param_connection = ns_rpc_bnry_unix_connect((vars_path() + ".nowhere").c_str(), 5000, nullptr, nullptr);
    Client c(port);
    EXPECT_EQ(c.ask(6, be16({0, 8})), (std::vector<uint8_t>{0x86, 4}));
    EXPECT_EQ(c.ask(16, {0, 0, 0, 1, 2, 0, 8}), (std::vector<uint8_t>{0x90, 4}));
    EXPECT_EQ(c.ask(5, be16({0, 0xFF00})), (std::vector<uint8_t>{0x85, 4}));
    ns_rpc_free();
    corc_param_connection = nullptr;
}

}  // namespace
