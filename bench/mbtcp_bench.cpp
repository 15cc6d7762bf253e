// Modbus TCP read requests per second against one libmodbus server on loopback: our client on
// the event loop beside libmodbus's own blocking client loop, in the same run.
#include "modbus/ns_mbtcp.h"
#include "net/ns.h"
#include "ns_test_util.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace {

// Set once by start_server, then read by the server thread and by both client benchmarks.
uint16_t server_port;

// One client at a time, for the life of the process.
void serve() {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", server_port);
    // 100 holding registers and no coils or input registers, so a read of 10 registers from 0
    // stays inside the map.
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 100, 0);
    int listener = modbus_tcp_listen(ctx, 1);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        if (modbus_tcp_accept(ctx, &listener) < 0) continue;
        int n;
        // A negative result ends this client and the next is accepted. A result of 0 is a query
        // that gets no reply.
        while ((n = modbus_receive(ctx, query)) >= 0)
            if (n > 0) modbus_reply(ctx, query, n, map);
        close(modbus_get_socket(ctx));
    }
}

void start_server() {
    static std::once_flag once;
    // Both benchmarks call this, but the server thread starts only once. The 100 ms sleep gives it
    // time to listen before the first connect.
    std::call_once(once, [] {
        server_port = free_port();
        std::thread(serve).detach();
        usleep(100000);
    });
}

void BM_LibmodbusClient(benchmark::State &state) {
    start_server();
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", server_port);
    if (modbus_connect(ctx) < 0) return state.SkipWithError("connect");
    uint16_t regs[10];
    for (auto _ : state)
        if (modbus_read_registers(ctx, 0, 10, regs) != 10) return state.SkipWithError("read");
    modbus_close(ctx);
    modbus_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
// The time is spent waiting on the socket for the server thread, which this thread's CPU time
// would not show, so wall time is measured.
BENCHMARK(BM_LibmodbusClient)->UseRealTime();

struct Client {
    int answers = 0;
    bool connected = false;
};

int client_cb(ns_mbtcp_t *, int ev, void *, void *ud) {
    Client *c = (Client *)ud;
    if (ev == NS_MBTCP_EV_FRAME) c->answers++;
    if (ev == NS_MBTCP_EV_CONNECTED) c->connected = true;
    return 0;
}

void BM_NsMbtcpClient(benchmark::State &state) {
    start_server();
    ns_param_poll_interval = 1;
    ns_init();
    ns_mbtcp_init();
    Client cl;
    ns_mbtcp_t *x = ns_mbtcp_create("127.0.0.1", server_port, 1000, 0, client_cb, &cl);
    ns_mbtcp_connect(x);
    // Polls up to 1000 times for the connection before giving up.
    for (int i = 0; i < 1000 && !cl.connected; i++) ns_poll();
    if (!cl.connected) return state.SkipWithError("connect");
    const uint8_t req[] = {0x00, 0x00, 0x00, 0x0A};  // 10 holding registers from 0
    uint16_t tid = 0;
    for (auto _ : state) {
        ns_mbtcp_frame_t f{++tid, 0, 6, 1, 3, req};
        // Polls until the count of answers rises by one, so each iteration is one full request and
        // reply.
        int want = cl.answers + 1;
        ns_mbtcp_send(x, &f);
        while (cl.answers < want) ns_poll();
    }
    // Deleted and freed in this order, the reverse of setup, before ns_free tears down the loop.
    ns_mbtcp_delete(x);
    ns_mbtcp_free();
    ns_free();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NsMbtcpClient)->UseRealTime();

}  // namespace
