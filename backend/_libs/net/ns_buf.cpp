// Byte buffers of a connection: append, consume, trim.
#include "net/ns.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>

int ns_write_buffer(ns_buffer_t *b, const void *data, int64_t count) {
    if (!data) return 0;
    if (count < 0) count = (int64_t)strlen((const char *)data);
    if (count == 0) return 0;
    uint64_t unread = b->len - b->pos;
    uint64_t need = unread + (uint64_t)count;
    if (need >= UINT32_MAX) return NS_ERROR_OVERFLOW;
    if (b->len + (uint64_t)count > b->cap && b->pos) {
        memmove(b->data, b->data + b->pos, unread);
        b->len = (uint32_t)unread;
        b->pos = 0;
    }
    if (need > b->cap) {
        // Doubling keeps a stream of small appends linear.
        uint64_t cap = need > 2ull * b->cap ? need : 2ull * b->cap;
        if (cap >= UINT32_MAX) cap = UINT32_MAX - 1;
        b->data = (char *)realloc(b->data, cap + 1);
        b->cap = (uint32_t)cap;
    }
    memcpy(b->data + b->len, data, (size_t)count);
    b->len += (uint32_t)count;
    if (b->len > b->peak) b->peak = b->len;
    b->data[b->len] = 0;
    return 0;
}

void ns_shift_buffer(ns_buffer_t *b, uint32_t count) {
    uint32_t unread = b->len - b->pos;
    b->pos += count < unread ? count : unread;
    if (b->pos == b->len) {
        b->pos = b->len = 0;
        if (b->data) b->data[0] = 0;
    }
}

void ns_trim_buffer(ns_buffer_t *b, uint32_t count) {
    b->len = count < b->len ? b->len - count : 0;
    if (b->pos > b->len) b->pos = b->len;
    if (b->data) b->data[b->len] = 0;
}

uint64_t ns_shrink_buffers(void) {
    uint64_t bytes = 0, now = ns_clock();
    for (ns_conn_t *c = ns_connections; c; c = c->next) {
        // Thousands of idle peers would otherwise keep a read buffer each that no budget counts.
        bool stream = c->flags & (NS_F_TCP | NS_F_UNIX);
        for (auto [b, last] : {std::pair{&c->rbuf, c->last_read}, std::pair{&c->wbuf, c->last_write}}) {
            // A block the last period used half of stays: a steady stream of large messages
            // would only grow it again, page by page.
            uint32_t peak = std::exchange(b->peak, 0);
            if (!b->cap || b->pos != b->len) continue;
            bool idle = stream && last + NS_BUFFER_IDLE <= now;
            if (!idle && (b->cap <= ns_param_buffer_size || 2ull * peak >= b->cap)) continue;
            bytes += b->cap;
            ns_free_buffer(b);
        }
    }
    return bytes;
}

void ns_free_buffer(ns_buffer_t *b) {
    free(b->data);
    *b = ns_buffer_t{};
}
