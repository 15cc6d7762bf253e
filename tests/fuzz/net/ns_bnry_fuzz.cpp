// Binary frames on an accepted UNIX connection: magic, pings, service commands and data
// frames of any announced length, split across reads in any way. Data is echoed back, and a
// payload starting with 'K' is kept for a later pass, as a busy reader would.
#include "fuzz_conn.h"
#include "net/ns_bnry.h"

namespace {

ns_unix_addr_t addr{(char *)"/tmp/ns_bnry_fuzz.sock", 0};

bool setup() {
    ns_bnry_on_log = fuzz_log_sink;
    ns_bnry_param_max_payload = 1 << 16;
    ns_bnry_init();
    return true;
}

int on_event(ns_bnry_conn_t *b, int event, void *data, void *) {
    if (event != NS_BNRY_EV_DATA) return 0;
    ns_data_t *d = (ns_data_t *)data;
    if (d->data[0] == 'K' && b->conn->rbuf.len - b->conn->rbuf.pos < 4096) {
        d->len = 0;
        return 0;
    }
    ns_bnry_send(b, d->data, d->len);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    size_t piece = fuzz_piece(data, size);
    ns_conn_t c;
    fuzz_conn_init(&c, NS_F_UNIX | NS_F_LOCAL | NS_F_ACCEPTED | NS_F_CONNECTED, &addr);
    ns_bnry_switch_to_bnry(&c, on_event, nullptr);
    fuzz_feed(&c, data, size, piece);
    c.callback(&c, NS_EV_DELETED, nullptr, c.user_data);
    fuzz_conn_free(&c);
    return 0;
}
