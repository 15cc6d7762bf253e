// The texts sent to a driver this service reads: valid JSON naming this service's table, with a
// signature that needs escaping written escaped (verbatim, it broke the message).
#include "drv/drv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sets the global drv_signature (its own strdup copy, or null) and drv_sn for one case, and frees
// and clears them on destruction so no case leaves its table to the next.
struct Table {
    Table(const char *signature, uint32_t sn) {
        drv_signature = signature ? strdup(signature) : nullptr;
        drv_sn = sn;
    }
    ~Table() {
        free(drv_signature);
        drv_signature = nullptr;
        drv_sn = 0;
    }
};

struct Text {
    jstr_t js;
    Text() { jstr_init(&js, 16); }
    ~Text() { jstr_free(&js); }
    // Copies exactly js.len bytes of the buffer, so the comparison sees only what the writers
    // appended.
    std::string str() const { return std::string(js.buf, js.len); }
};

TEST(DrvPeer, UpdateOptionsNameTheTableAndListTheRows) {
    struct Case {
        const char *signature;
        const char *want;
    } cases[] = {
        {nullptr, R"({"sn":7,"as_index":1,"defined":1,"vars":[3,5]})"},
        {"AB", R"({"signature":"AB","sn":7,"as_index":1,"defined":1,"vars":[3,5]})"},
        {"q\"\\", R"({"signature":"q\"\\","sn":7,"as_index":1,"defined":1,"vars":[3,5]})"},
    };
    for (const Case &c : cases) {
        Table table(c.signature, 7);
        Text t;
        jstr_raw(&t.js, "stale", 5);  // the text starts afresh
        // The open call writes the options up to an open "vars" array, the two jstr_int calls add
        // its rows, and the close call ends the array and object.
        drv_peer_open_update(&t.js);
        jstr_int(&t.js, 3);
        jstr_int(&t.js, 5);
        drv_peer_close_update(&t.js);
        EXPECT_EQ(t.str(), c.want);
    }
}

TEST(DrvPeer, SetParamsCarryThePayloadOnlyWhenThereIsOne) {
    struct Case {
        const char *payload;
        const char *want;
    } cases[] = {
        {nullptr, R"({"signature":"q\"","sn":2,"index":4,"var":9,"value":1.5})"},
        {"", R"({"signature":"q\"","sn":2,"index":4,"var":9,"value":1.5})"},
        {R"({"a":1})", R"({"signature":"q\"","sn":2,"index":4,"var":9,"value":1.5,"payload":{"a":1}})"},
    };
    // One table for every case, since only the payload varies between them.
    Table table("q\"", 2);
    for (const Case &c : cases) {
        Text t;
        // A null payload and "" both pass length 0, and both expected texts leave out "payload".
        drv_peer_set(&t.js, 4, 9, 1.5, c.payload, c.payload ? uint32_t(strlen(c.payload)) : 0);
        EXPECT_EQ(t.str(), c.want);
    }
}

}  // namespace
