// Memory a peer can make a daemon hold: the output bound of one connection, the deadline of an
// unfinished message and the budget over all connections.
#include "net/ns.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <sys/socket.h>

#include <algorithm>
#include <vector>

uint64_t ns_param_max_memory = 32u << 20;
uint32_t ns_param_frame_timeout = 10000;
uint64_t ns_mem_held = 0;

static uint64_t ns_budget_over_since;  // ns_clock time the total first went over the budget

// Clients that come and go quickly leave many closed connections to one tick, each with a read
// buffer of ns_param_buffer_size: the heap grows to hold them and, once they are freed, keeps
// the pages they touched, so resident memory crept up with every burst of connections. The
// freed pages go back to the system at once instead.
void ns_release_freed(uint64_t bytes) {
#ifdef __GLIBC__
    if (bytes >= 65536) malloc_trim(0);
#else
    (void)bytes;
#endif
}

void ns_account(ns_conn_t *c) {
    uint32_t held = (c->rbuf.len - c->rbuf.pos) + (c->wbuf.len - c->wbuf.pos) + c->upper_held + c->kept;
    if (c->flags & NS_F_CLOSED || !(c->flags & (NS_F_TCP | NS_F_UNIX))) held = 0;
    ns_mem_held += held;
    ns_mem_held -= c->held;
    c->held = held;
}

// Drops a peer at this tick. Its output goes back at once (a record an upper layer holds is
// freed later); its input stays until the record goes, as the parser may still point into it.
// The socket is reset, not closed: the kernel would otherwise keep what it still had to send
// (megabytes to a peer that does not read) behind a close the peer never sees.
// Returns the bytes freed.
static uint64_t ns_drop_peer(ns_conn_t *c, uint16_t code) {
    uint64_t bytes = c->wbuf.cap;
    ns_free_buffer(&c->wbuf);
    static const linger reset = {1, 0};
    if (c->fd >= 0 && c->flags & NS_F_TCP) setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    c->linger = 0;
    ns_account(c);
    ns_error(c, code);
    return bytes;
}

// A peer that stopped reading (a subscriber that no longer keeps up) is dropped once its unsent
// output stayed above the bound for a while without shrinking; a single large answer, or a
// subscriber on a slow link catching up with a large table, passes as long as it reads.
static void ns_check_output(ns_conn_t *c, uint64_t now) {
    uint32_t backlog = c->wbuf.len - c->wbuf.pos;
    if (!ns_param_max_output || backlog <= ns_param_max_output || !(c->flags & NS_F_CONNECTED)) {
        c->over_since = 0;
        // Output that drained without a readiness report (sent from another event) frees the input.
        ns_resume_input(c);
        return;
    }
    if (!c->over_since || backlog < c->over_mark) {
        c->over_since = now;
        c->over_mark = backlog;
        return;
    }
    if (now - c->over_since < NS_OUTPUT_GRACE) return;
    ns_drop_unread(c);
}

void ns_drop_unread(ns_conn_t *c) {
    ns_notice_peer(c, "does not read: %u bytes unsent, dropped", c->wbuf.len - c->wbuf.pos);
    c->over_since = 0;
    ns_release_freed(ns_drop_peer(c, NS_ERROR_OVERFLOW));
}

// A peer that sent part of a message and stopped would hold its buffer for ever where the
// inactivity time-out is off (a daemon whose subscribers may wait for hours). Held input is not
// its fault: the deadline counts only while the connection is read.
static void ns_check_frame(ns_conn_t *c, uint64_t now) {
    uint32_t unread = c->rbuf.len - c->rbuf.pos;
    if (!ns_param_frame_timeout || !unread || c->input_held || !(c->flags & NS_F_ACCEPTED) ||
        !(c->flags & NS_F_CONNECTED) || c->last_read >= now || now - c->last_read < ns_param_frame_timeout)
        return;
    ns_notice_peer(c, "left a message unfinished for %u ms: %u bytes, dropped", (uint32_t)(now - c->last_read), unread);
    ns_release_freed(ns_drop_peer(c, NS_ERROR_INACTIVITY_TIMEOUT));
}

void ns_check_memory(ns_conn_t *c, uint64_t now) {
    ns_account(c);
    if (c->flags & NS_F_CLOSED) return;
    ns_check_output(c, now);
    if (!c->pending_error) ns_check_frame(c, now);
}

uint64_t ns_budget_calm(void) { return ns_param_max_memory / 4 * 3; }

// Holding input stops the growth; what stays over the budget for a while (unfinished messages,
// answers nobody takes) goes with the peers that hold the most, largest first. Runs before the
// tick's pass over the connections, which closes them.
void ns_check_budget(uint64_t now) {
    if (!ns_param_max_memory || ns_mem_held <= ns_budget_calm()) {
        ns_budget_over_since = 0;
        return;
    }
    if (ns_mem_held <= ns_param_max_memory) return;
    if (!ns_budget_over_since) ns_budget_over_since = now;
    if (now - ns_budget_over_since < NS_OUTPUT_GRACE) return;
    std::vector<ns_conn_t *> peers;
    for (ns_conn_t *c = ns_connections; c; c = c->next)
        if (c->flags & NS_F_ACCEPTED && c->held && !c->pending_error && !(c->flags & NS_F_CLOSED)) peers.push_back(c);
    std::sort(peers.begin(), peers.end(), [](const ns_conn_t *a, const ns_conn_t *b) { return a->held > b->held; });
    uint64_t total = ns_mem_held, freed = 0;
    for (ns_conn_t *c : peers) {
        if (total <= ns_param_max_memory) break;
        total -= c->held;
        ns_notice_peer(c, "holds %u bytes while the daemon's %ju byte budget is spent, dropped", c->held,
                       (uintmax_t)ns_param_max_memory);
        freed += ns_drop_peer(c, NS_ERROR_OVERFLOW);
    }
    ns_release_freed(freed);  // once: a trim walks the whole heap
}
