// Connection records without sockets for the stream parser targets: bytes go straight into
// the read buffer and through the record's parser, answers pile up in the write buffer or the
// layer's output chain (descriptor -1 and no writable mark: nothing is ever written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/ns.h"
#include "net/ns_http.h"

inline void fuzz_conn_init(ns_conn_t *c, uint32_t flags, void *addr) {
    *c = ns_conn_t{};
    c->fd = -1;
    c->id = 1;
    c->flags = flags;
    c->addr = addr;
}

inline void fuzz_conn_free(ns_conn_t *c) {
    ns_free_buffer(&c->rbuf);
    ns_free_buffer(&c->wbuf);
}

// Appends the bytes in reads of `piece` bytes (0 = one read), parsing after each as the loop
// does. Stops at the first parse failure or when the record was closed; returns that failure.
inline int fuzz_feed(ns_conn_t *c, const uint8_t *data, size_t size, size_t piece) {
    if (!piece) piece = size;
    for (size_t at = 0; at < size && !(c->flags & NS_F_CLOSED); at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        ns_write_buffer(&c->rbuf, data + at, int64_t(n));
        if (int e = ns_parse(c)) return e;
    }
    return 0;
}

// The first input byte picks the read size, so the fuzzer also explores messages split
// across reads: 0 = all at once.
inline size_t fuzz_piece(const uint8_t *&data, size_t &size) {
    if (!size) return 0;
    size--;
    return *data++;
}

// Log hooks point here so the log lines are formatted too.
inline void fuzz_log_sink(const char *) {}

// An HTTP connection accepted on port 8080 from 127.0.0.1, made and freed through the layer's
// own connection events.
struct fuzz_http_t {
    ns_conn_t c;
    ns_tcp_addr_t a;
};

inline ns_http_conn_t *fuzz_http_open(fuzz_http_t *f, ns_http_callback_t cb) {
    f->a = ns_tcp_addr_t{};
    f->a.host = strdup("127.0.0.1");  // the WebSocket upgrade may replace it
    f->a.ip = 0x7f000001;
    f->a.port = 40000;
    f->a.listen_port = 8080;
    fuzz_conn_init(&f->c, NS_F_TCP | NS_F_ACCEPTED | NS_F_CONNECTED | NS_F_LOCAL, &f->a);
    f->c.callback = ns_http_conn_cb;
    ns_http_conn_cb(&f->c, NS_EV_CREATED, nullptr, nullptr);
    ns_http_conn_t *hc = (ns_http_conn_t *)f->c.user_data;
    hc->callback = cb;
    return hc;
}

inline void fuzz_http_close(fuzz_http_t *f) {
    ns_http_conn_cb(&f->c, NS_EV_DELETED, nullptr, nullptr);
    fuzz_conn_free(&f->c);
    free(f->a.host);
}
