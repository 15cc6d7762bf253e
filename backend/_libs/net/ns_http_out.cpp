// The output chain: memory and file-range nodes written in order as the socket takes them.
#include "net/ns_http.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace {

// Allocates a zeroed node, so its buffer starts empty and its range is 0..0. It numbers the node
// from the connection's counter; the pre-increment gives the first node 1. It then walks to the
// tail, so nodes leave in the order they were pushed. An fd of -1 marks a memory node.
ns_http_out_t *append(ns_http_conn_t *hc, int fd) {
    ns_http_out_t *n = (ns_http_out_t *)calloc(1, sizeof *n);
    n->seq = ++hc->out_seq;
    n->fd = fd;
    ns_http_out_t **tail = &hc->out;
    while (*tail) tail = &(*tail)->next;
    *tail = n;
    return n;
}

// The caller must make sure the chain is not empty. Dropping a file node closes its descriptor, so
// every fd passed to ns_http_push_file is closed here once its node is done or freed.
void drop_first(ns_http_conn_t *hc) {
    ns_http_out_t *n = hc->out;
    hc->out = n->next;
    if (n->fd >= 0) close(n->fd);
    ns_free_buffer(&n->buf);
    free(n);
}

// Formats into a 256-byte stack buffer first. vsnprintf returns the full length the text needs, so
// n >= 256 means it was cut. Example: a 300-character header line gives n = 300, so the text is
// formatted again into 301 heap bytes. That second pass needs a fresh va_start, because the first
// call used up the list.
void pushf(ns_http_conn_t *hc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void pushf(ns_http_conn_t *hc, const char *fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n < sizeof small) return ns_http_push_data(hc, small, (uint32_t)n);
    char *big = (char *)malloc((size_t)n + 1);
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    ns_http_push_data(hc, big, (uint32_t)n);
    free(big);
}

// Matches case-insensitively. It only masks the value in the log, and the header itself is still
// sent.
bool secret_header(const char *name) {
    return !strcasecmp(name, "Authorization") || !strcasecmp(name, "Cookie") || !strcasecmp(name, "Set-Cookie");
}

// Caps how much one write or file piece moves. A parameter of 0 means 65536.
uint32_t step(void) { return ns_param_buffer_size ? ns_param_buffer_size : 65536; }

// Moves the next piece of a file node: straight from the file to the socket, or through the
// node's buffer when the data hooks must see the bytes. 1 = go on, 0 = stop for now.
int file_piece(ns_http_conn_t *hc, ns_http_out_t *n) {
    ns_conn_t *c = hc->conn;
    uint64_t left = n->end - n->offset;
    // Takes the smaller of the bytes left and the step. Example: 100000 left with a 65536 step
    // sends 65536 now and 34464 on the next call.
    uint32_t piece = left < step() ? (uint32_t)left : step();
    // sendfile copies inside the kernel, so it is only used when no hook must see the bytes and
    // TLS does not have to encrypt them.
    if (!ns_on_log_data && !ns_on_send && !(c->flags & NS_F_TLS)) {
        if (!(c->flags & NS_F_WRITABLE)) return 0;
        off_t off = (off_t)n->offset;
        ssize_t k = sendfile(c->fd, n->fd, &off, piece);
        // Clearing the writable flag makes the next call return at once until the socket is
        // reported writable again.
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c->flags &= ~NS_F_WRITABLE;
            return 0;
        }
        if (k <= 0) {
            // The file shrank or broke under us: the promised length cannot be kept.
            ns_error(c, k < 0 ? errno : EIO);
            return 0;
        }
        n->offset += (uint64_t)k;
        c->last_write = ns_clock();
        return 1;
    }
    // The buffer only grows, with one spare byte. cap records the piece size.
    if (n->buf.cap < piece) {
        n->buf.data = (char *)realloc(n->buf.data, (size_t)piece + 1);
        n->buf.cap = piece;
    }
    // pread reads at the node's own offset without moving the file position. The node's buffer is
    // filled only after ns_http_flush has drained it. A read of 0 means the file ended before the
    // promised range did.
    ssize_t k = pread(n->fd, n->buf.data, piece, (off_t)n->offset);
    if (k <= 0) {
        ns_error(c, k < 0 ? errno : EIO);
        return 0;
    }
    n->buf.pos = 0;
    n->buf.len = (uint32_t)k;
    n->offset += (uint64_t)k;
    return 1;
}

}  // namespace

// Bytes join the last node when it is a memory node, so a status line and its headers collect in
// one buffer. A file node never takes bytes, because its buffer carries file pieces. A null or
// empty input adds nothing.
void ns_http_push_data(ns_http_conn_t *hc, const void *data, uint32_t len) {
    if (!data || !len) return;
    ns_http_out_t *last = hc->out;
    while (last && last->next) last = last->next;
    if (!last || last->fd >= 0) last = append(hc, -1);
    ns_write_buffer(&last->buf, data, len);
}

// The range is [offset, end). If offset >= end, the node has nothing to send and is dropped on the
// next flush.
void ns_http_push_file(ns_http_conn_t *hc, int fd, uint64_t offset, uint64_t end) {
    ns_http_out_t *n = append(hc, fd);
    n->offset = offset;
    n->end = end;
}

void ns_http_push_status(ns_http_conn_t *hc, int code, int major, int minor) {
    const char *text = http_status_str((enum http_status)code);
    pushf(hc, "HTTP/%u.%u %u %s\r\n", major, minor, code, text);
    NS_HTTP_LOG(hc, "   code: %u %s", code, text);
}

void ns_http_push_method(ns_http_conn_t *hc, int method, const char *path, int major, int minor) {
    pushf(hc, "%s %s HTTP/%u.%u\r\n", http_method_str((enum http_method)method), path, major, minor);
}

void ns_http_push_header_str(ns_http_conn_t *hc, const char *name, const char *value) {
    if (name && value) pushf(hc, "%s: %s\r\n", name, value);
}

void ns_http_push_header_int(ns_http_conn_t *hc, const char *name, int64_t value) {
    if (name) pushf(hc, "%s: %jd\r\n", name, (intmax_t)value);
}

// Each header is logged with secret values masked. The blank line then ends the header block; a
// null list gives just that line.
void ns_http_push_headers(ns_http_conn_t *hc, kv_t *headers) {
    if (ns_http_on_log) ns_http_log(hc, "   headers:");
    for (uint32_t i = 0; headers && i < headers->count; i++) {
        const kv_item_t *h = &headers->items[i];
        if (ns_http_on_log) ns_http_log(hc, "   - %s: %s", h->key, secret_header(h->key) ? "*****" : h->value);
        ns_http_push_header_str(hc, h->key, h->value);
    }
    ns_http_push_data(hc, "\r\n", 2);
}

void ns_http_flush(ns_http_conn_t *hc) {
    ns_conn_t *c = hc->conn;
    // Works only on a connection that is connected and not yet closed.
    if ((c->flags & (NS_F_CONNECTED | NS_F_CLOSED)) != NS_F_CONNECTED) return;
    while (ns_http_out_t *n = hc->out) {
        // A file node whose buffered piece is fully written and whose range is unfinished fetches
        // its next piece first.
        if (n->fd >= 0 && n->buf.pos == n->buf.len && n->offset < n->end) {
            if (!file_piece(hc, n)) return;
            continue;
        }
        uint32_t unread = n->buf.len - n->buf.pos;
        if (!unread) {
            drop_first(hc);
            continue;
        }
        int64_t k = ns_write(c, n->buf.data + n->buf.pos, unread < step() ? unread : step());
        // A short or refused write leaves the rest of the chain for the next call.
        if (k <= 0) return;
        ns_shift_buffer(&n->buf, (uint32_t)k);
    }
    // Reached only once the whole chain is out, so a pending close never cuts off queued output.
    if (hc->flags & NS_HTTP_F_CLOSE_AFTER) hc->flags |= NS_HTTP_F_CLOSE;
}

// Unsent bytes are discarded, and every file node's descriptor is closed.
void ns_http_out_free(ns_http_conn_t *hc) {
    while (hc->out) drop_first(hc);
}
