// ns: the single-threaded event loop every program runs on. One ns_conn_t per connection of
// any kind (TCP/UNIX clients, accepted connections, listeners, and the UDP, DNS, ICMP and serial
// kinds of the layers built on top), non-blocking descriptors on one edge-triggered epoll
// instance, growable read/write buffers, a stream parser per connection and numbered events
// delivered to one owner callback.
//
// Ownership: this module allocates and frees every record, its address record and its buffers.
// ns_close only marks a record; the tick frees it (never while the hold flag is set) after
// raising NS_EV_DELETED, the last event a record sees, where an upper layer frees its own record.
// Failures on a connection are recorded (first one wins) and handled by the next tick.
// ns_iptostr, ns_hexstr and ns_get_local_ip return the shared ns_temp_buf: the next call
// overwrites it.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct ns_conn_t;

// Result ignored. data depends on the event (see the NS_EV_ list).
typedef int (*ns_callback_t)(ns_conn_t *c, int event, void *data, void *user_data);
// Returns bytes consumed, 0 for "need more", or negative after storing c->parser_error.
// data[count] is a NUL the parser may rely on.
typedef int (*ns_parser_t)(ns_conn_t *c, char *data, uint32_t count);
typedef void (*ns_poll_fn_t)(void);

enum {
    NS_EV_ERROR = 1,  // uint16_t *code
    NS_EV_TICK = 2,
    NS_EV_READABLE = 5,
    NS_EV_WRITABLE = 6,
    NS_EV_READ = 7,        // uint32_t *bytes read in this pass so far
    NS_EV_WRITTEN = 8,     // uint32_t *bytes sent in this flush
    NS_EV_DATA = 9,        // ns_data_t *
    NS_EV_LISTENING = 10,  // TCP: uint16_t *port; UNIX: none
    NS_EV_CREATED = 11,
    NS_EV_DELETED = 12,
    NS_EV_CONNECTED = 13,
    NS_EV_DISCONNECTED = 14,  // uint16_t *last error
    NS_EV_CLOSING = 15,
    NS_EV_ACCEPTED = 16,  // the listener's ns_conn_t *
    NS_EV_UDP_BIND = 17,
    NS_EV_CONNECTING = 18,
    NS_EV_RESOLVED = 19,
    NS_EV_ICMP_READY = 20,
    NS_EV_PING_SENT = 21,
    NS_EV_PONG = 22,
    NS_EV_PING_ERROR = 23,
    NS_EV_UDP_READY = 24,
    // The read buffer's unread bytes moved (regrown or compacted). data is the old base: a
    // pointer p into the unread bytes becomes p - (char *)data + c->rbuf.data.
    NS_EV_BUFFER_MOVED = 25,
};

enum {
    NS_ERROR_OVERFLOW = 2300,
    NS_ERROR_PARSER = 2301,
    NS_ERROR_WRITE = 2302,
    NS_ERROR_READ = 2303,
    NS_ERROR_UNIX_PATH = 2304,
    NS_ERROR_DNS_TIMEOUT = 2305,
    NS_ERROR_DNS_RESOLVE = 2306,
    NS_ERROR_CONNECT_TIMEOUT = 2307,
    NS_ERROR_REQUEST_TIMEOUT = 2308,
    NS_ERROR_BUSY = 2309,
    NS_ERROR_ICMP_RESPONSE = 2310,
    NS_ERROR_CONNECTION_CLOSED = 2311,
    NS_ERROR_INACTIVITY_TIMEOUT = 2312,
    NS_ERROR_SSL_INIT_CERT_FILE = 2320,
    NS_ERROR_SSL_INIT_KEY_FILE = 2321,
    NS_ERROR_SSL_INIT_CHAIN_FILE = 2322,
    NS_ERROR_SSL_INIT = 2323,
    NS_ERROR_SSL_HANDSHAKE = 2324,
    NS_ERROR_SSL_READ = 2325,
    NS_ERROR_SSL_WRITE = 2326,
    NS_ERROR_SSL_HANDSHAKE_TIMEOUT = 2327,
};

// Flag word of ns_conn_t.
enum : uint32_t {
    NS_F_INACTIVITY = 1u << 0,  // inactivity supervision
    NS_F_WRITE_IDLE = 1u << 1,  // writes do not count as activity
    NS_F_HOLD = 1u << 2,        // a closed record is not freed while set
    NS_F_TYPE_SHIFT = 3,        // bits 3-5: NS_TYPE_
    NS_F_TYPE_MASK = 7u << 3,
    NS_F_COUNTDOWN_SHIFT = 6,  // bits 6-7: inactivity countdown in ticks
    NS_F_COUNTDOWN_MASK = 3u << 6,
    NS_F_UNIX = 1u << 8,
    NS_F_TCP = 1u << 9,
    NS_F_UDP = 1u << 10,  // also set on DNS connections
    NS_F_DNS = 1u << 11,
    NS_F_ICMP = 1u << 12,
    NS_F_SERIAL = 1u << 13,
    NS_F_CLIENT = 1u << 14,
    NS_F_ACCEPTED = 1u << 15,
    NS_F_CONNECTED = 1u << 16,
    NS_F_CONNECTING = 1u << 17,
    NS_F_RESOLVING = 1u << 18,
    NS_F_AWAIT_REPLY = 1u << 19,
    NS_F_RECONNECT = 1u << 20,  // serial: reopen request
    NS_F_KEEP = 1u << 21,       // keep the record on error
    NS_F_LISTENER = 1u << 22,   // UDP: bound to a local port
    NS_F_TLS = 1u << 23,
    NS_F_MARK = 1u << 24,  // caller's mark, not interpreted here
    NS_F_READABLE = 1u << 25,
    NS_F_WRITABLE = 1u << 26,
    NS_F_LOCAL = 1u << 27,  // peer is 127.0.0.1 or a UNIX socket
    NS_F_CLOSED = 1u << 28,
    NS_F_CLOSE_REQ = 1u << 29,
    NS_F_CLOSE_DRAINED = 1u << 30,  // close once the write buffer is empty
    NS_F_DISCONNECT_REQ = 1u << 31,
};

enum { NS_TYPE_TCP = 1, NS_TYPE_UDP = 2, NS_TYPE_UNIX = 3, NS_TYPE_ICMP = 4, NS_TYPE_DNS = 5, NS_TYPE_SERIAL = 6 };

enum { NS_TAG_BNRY = 1, NS_TAG_HTTP = 2, NS_TAG_WS = 3 };

struct ns_buffer_t {
    char *data;  // capacity + 1 bytes; data[len] is always a NUL once allocated
    uint32_t cap;
    uint32_t len;   // bytes held
    uint32_t pos;   // bytes before pos are consumed
    uint32_t peak;  // most bytes held since the last shrink
};

struct ns_data_t {
    char *data;
    uint32_t len;
};

struct ns_tcp_addr_t {
    char *allowed_ip;      // listeners only, heap text freed with the record; none = ns_param_allowed_ip
    char *host;            // client target, or an accepted peer's dotted address
    uint16_t port;         // target port or peer port
    uint32_t ip;           // host byte order
    uint16_t listen_port;  // listeners and what they accept
    uint32_t local_ip;
};

struct ns_unix_addr_t {
    char *path;
    uint8_t bound;  // this listener created the socket file, so it may remove it
};

struct ns_conn_t {
    uint32_t tag;
    ns_callback_t callback;
    void *user_data;
    uint32_t max_read_size;  // 0 = unlimited: otherwise cap on unread bytes held
    uint32_t flags;
    uint8_t tls_handshake;  // TLS is not built: only picks the connect time-out's code
    uint16_t pending_error;
    uint16_t last_error;
    uint16_t parser_error;
    void *addr;        // ns_tcp_addr_t, ns_unix_addr_t or a layer kind's record
    uint16_t timeout;  // ms: connect, reconnect, reply and inactivity time-out
    uint64_t start_time;
    uint64_t last_read;
    uint64_t last_write;
    ns_parser_t parser;
    uint32_t id;
    int fd;
    ns_buffer_t rbuf;
    ns_buffer_t wbuf;
    uint64_t over_since;  // ns_clock time the unsent output first stayed above ns_param_max_output
    uint32_t over_mark;   // the unsent output then, or when it last shrank below that
    uint8_t input_held;   // NS_HOLD_: why requests are left unread for now
    uint8_t linger;       // set by ns_linger
    uint16_t parsed;      // messages parsed in this turn of the connection
    uint32_t held;        // unread input, unsent output and upper_held as last counted in ns_mem_held
    uint32_t upper_held;  // bytes an upper layer keeps for the peer (requests awaiting an answer)
    // Bytes an upper layer keeps for what the peer asked to follow (the variable marks of its
    // subscriptions): in the budget, but neither output nor a reason to hold its input.
    uint32_t kept;
    ns_conn_t *prev;
    ns_conn_t *next;
};

// Parameters.
extern uint32_t ns_param_poll_interval;  // ms, clamped to 1..65535
extern uint32_t ns_param_max_events;
extern uint32_t ns_param_buffer_size;
extern uint32_t ns_param_timeout;  // ms for accepted connections, clamped to 65535
extern int ns_param_listen_queue_size;
extern const char *ns_param_allowed_ip;
extern int ns_param_exit_on_listen_port_error;
extern uint32_t ns_param_ip_obfuscate;
// Bytes of unsent output a stream connection may hold; 0 = no bound. Above a quarter of it an
// accepted connection's input is neither read nor parsed; above it for NS_OUTPUT_GRACE ms
// without shrinking (the peer does not read) any stream connection is dropped.
extern uint32_t ns_param_max_output;
enum { NS_OUTPUT_GRACE = 1000 };
// ms without traffic after which ns_shrink_buffers gives a stream connection's empty buffers
// back: idle peers keep no read buffer of ns_param_buffer_size each.
enum { NS_BUFFER_IDLE = 500 };
// Bytes of unread input and unsent output all stream connections together may hold; 0 = no
// bound. Above it an accepted connection holding more than NS_BUDGET_FLOOR is not read (a new
// client with a small request still is); above it for NS_OUTPUT_GRACE ms the accepted
// connections holding the most are dropped until the total is back under it.
extern uint64_t ns_param_max_memory;
enum { NS_BUDGET_FLOOR = 16384 };
// Three quarters of ns_param_max_memory (0 without a bound): a time over the budget ends only
// when the total falls to it, so memory that lasts (subscriptions' marks) is admitted up to it,
// leaving the rest for answers that come and go.
uint64_t ns_budget_calm(void);
// ms an accepted connection may leave a message unfinished without sending more of it; 0 = no
// bound. Applies whatever the inactivity time-out is: a slow but steady sender is not closed.
extern uint32_t ns_param_frame_timeout;
// Messages one accepted connection has parsed before it waits for the next pass of the loop, so
// that a few peers that pipeline requests do not delay everyone else's answers.
enum { NS_PARSE_TURN = 32 };
extern const char *ns_param_ssl_protocols;
extern const char *ns_param_ssl_ciphers;
extern const char *ns_param_ssl_key_file;
extern const char *ns_param_ssl_cert_file;
extern const char *ns_param_ssl_chain_file;
extern const char *ns_param_ssl_root_file;
extern int ns_param_ssl_create_self_signed;

// Hooks, none by default.
extern void (*ns_on_log)(const char *text);
extern void (*ns_on_log_data)(const char *text);
// Lines worth logging whatever the NS channel says: a peer dropped for what it sent or did not read.
extern void (*ns_on_notice)(const char *text);
extern int (*ns_on_accept)(const char *peer);
extern void (*ns_on_accepted)(const char *peer);
extern void (*ns_on_decepted)(const char *peer);
extern void (*ns_on_recv)(ns_conn_t *c, const char *data, uint32_t count);
extern void (*ns_on_send)(ns_conn_t *c, const char *data, uint32_t count);

// State.
extern ns_conn_t *ns_connections;  // newest first
extern uint32_t ns_next_id;
extern uint32_t ns_stat_active_tcp_connections;
extern uint64_t ns_stat_tcp_accept_requests;
extern uint64_t ns_mem_held;  // sum of the stream connections' held counts
extern char ns_temp_buf[1024];

// Loop.
void ns_init(void);
int ns_poll(void);                    // the cancel flag: 1 when the program should stop
int ns_listen_poll(ns_poll_fn_t fn);  // 0, or NS_ERROR_OVERFLOW when the table is full
void ns_free(void);

// Creation: each raises NS_EV_CREATED before it returns. timeout 0 = 1000 ms.
ns_conn_t *ns_tcp_create(const char *host, uint16_t port, int tls, int mark, uint32_t timeout, uint8_t reconnect,
                         ns_callback_t cb, void *user_data);
ns_conn_t *ns_unix_create(const char *path, uint32_t timeout, uint8_t reconnect, ns_callback_t cb, void *user_data);
// Whether a UNIX client can ever connect to path: 0, NS_ERROR_UNIX_PATH for none or an empty
// path, ENAMETOOLONG for one the socket address cannot hold (NS_UNIX_PATH_MAX bytes at most). A
// client with such a path fails each connect alike; a caller may refuse the path at once.
constexpr size_t NS_UNIX_PATH_MAX = 107;
int ns_unix_path_check(const char *path);
ns_conn_t *ns_tcp_listen(uint16_t port, int tls, ns_callback_t cb, void *user_data);
ns_conn_t *ns_unix_listen(const char *path, ns_callback_t cb, void *user_data);

// Control.
void ns_connect(ns_conn_t *c);
void ns_disconnect(ns_conn_t *c);
void ns_close(ns_conn_t *c);
void ns_close_softly(ns_conn_t *c);
// When the stream closes with its output sent, its descriptor outlives the record: it shuts down
// its sending side and reads and drops what the peer still sends, for up to NS_LINGER_TIME ms and
// NS_LINGER_BYTES bytes, before it is closed; so a last message (a close frame) is not lost to
// the reset a socket closed with input unread sends. At most NS_LINGER_MAX descriptors linger;
// past that they close at once.
void ns_linger(ns_conn_t *c);
enum { NS_LINGER_TIME = 2000, NS_LINGER_BYTES = 1 << 20, NS_LINGER_MAX = 64 };
ns_conn_t *ns_error(ns_conn_t *c, int code);

// Data.
void ns_push(ns_conn_t *c, const void *data, uint32_t count);
void ns_send(ns_conn_t *c, const void *data, uint32_t count);
// One piece of a message for ns_sendv.
struct ns_piece_t {
    const void *data;
    uint32_t len;
};
enum { NS_SENDV_MAX = 8 };
// As ns_send for the pieces of one message, in order (at most NS_SENDV_MAX): a stream with
// nothing waiting takes them in one call without copying them together first.
void ns_sendv(ns_conn_t *c, const ns_piece_t *pieces, int count);
void ns_flush(ns_conn_t *c);
int64_t ns_write(ns_conn_t *c, const void *data, uint32_t count);
void ns_read(ns_conn_t *c);
// Runs the parser over the unread bytes; its error code (NS_ERROR_PARSER when it stored none), or
// 0. After a failure the connection reads and parses nothing until the tick hands on its error.
int ns_parse(ns_conn_t *c);
void ns_printf(ns_conn_t *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ns_default_parser(ns_conn_t *c, char *data, uint32_t count);

// Buffers. ns_write_buffer: count < 0 = text length; returns 0 or NS_ERROR_OVERFLOW (4 GiB).
int ns_write_buffer(ns_buffer_t *b, const void *data, int64_t count);
void ns_shift_buffer(ns_buffer_t *b, uint32_t count);
void ns_trim_buffer(ns_buffer_t *b, uint32_t count);
void ns_free_buffer(ns_buffer_t *b);
// Frees every connection buffer that holds no unread byte and grew past the read buffer's
// size (ns_param_buffer_size) for one large message, and every empty buffer of a stream
// connection without traffic that way for NS_BUFFER_IDLE ms; the next use allocates afresh.
// Returns the bytes freed.
uint64_t ns_shrink_buffers(void);

// Utilities.
uint64_t ns_clock(void);
uint64_t ns_clock_us(void);
uint32_t ns_strtoip(const char *text);
char *ns_iptostr(uint32_t ip);
uint32_t ns_ntohl(uint32_t v);
uint16_t ns_ntohs(uint16_t v);
int ns_is_allowed_ip(const char *list, const char *peer);
char *ns_hexbuf(char *out, size_t size, const void *data, size_t count, char sep);
char *ns_hexstr(const void *data, size_t count, char sep);
void ns_printhex(const void *data, size_t count);
const char *ns_ip(ns_conn_t *c);
uint16_t ns_port(ns_conn_t *c);
ns_conn_t *ns_get_connection(uint32_t id);  // open records only
// Any record with the id, a closed one still held too; none once it is freed.
ns_conn_t *ns_find_connection(uint32_t id);
char *ns_get_local_ip(void);
void ns_get_mac(char *out);
uint32_t ns_rps(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// For the layers that add kinds (UDP, DNS, ICMP, serial): what the loop does with a kind is
// looked up in ns_kinds[type]; a type without an entry reads on input, writes on output,
// closes on error and frees its address record with free().
struct ns_kind_t {
    void (*event)(ns_conn_t *c, uint32_t events);  // epoll readiness (after READABLE/WRITABLE)
    void (*error)(ns_conn_t *c);                   // the tick's reaction to a handled error
    void (*reopen)(ns_conn_t *c);                  // every tick on an open record (reopen work)
    int64_t (*recv)(ns_conn_t *c, char *data, uint32_t count);
    int64_t (*send)(ns_conn_t *c, const char *data, uint32_t count);
    void (*free_addr)(ns_conn_t *c);
    void (*restore)(ns_conn_t *c);  // before the descriptor is dropped: put the device back as found
};
extern const ns_kind_t *ns_kinds[8];  // indexed by NS_TYPE_; a layer sets its entry at init
// Asked to resolve a TCP client's host name (c->flags has NS_F_RESOLVING); it later calls
// ns_tcp_connect_ip or records its error. Without a resolver the connect fails at once.
extern void (*ns_on_resolve)(ns_conn_t *c);
void ns_tcp_connect_ip(ns_conn_t *c);
// Record creation, descriptor registration and the module's log line ("[%09u] <kind> | text",
// formatted only when ns_on_log is set).
ns_conn_t *ns_conn_new(uint32_t type, ns_callback_t cb, void *user_data);
void ns_conn_unlink(ns_conn_t *c);     // off ns_connections and the lookup by id, before it is freed
void ns_disconnect_now(ns_conn_t *c);  // drop the socket now, keep the record
int ns_register(ns_conn_t *c);
void ns_log(ns_conn_t *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "ICMP | ", " TCP | ", "UNIX | " ... or "": the kind column of every network layer's log lines.
const char *ns_kind_prefix(const ns_conn_t *c);
// The layers' common log line: "[%09u] <kind>" and the text, or "[---------] " and the text
// without a connection, cut at 255 characters and handed to hook.
void ns_vlog_line(void (*hook)(const char *), const ns_conn_t *c, const char *fmt, va_list ap);
// One ns_on_notice line naming the peer, whatever it did: "peer 10.0.0.5:4711 ..." or
// "peer on core.us ..." and the text.
void ns_notice_peer(const ns_conn_t *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Drops a peer that does not read what it was sent, now, with the notice line the tick's output
// bound gives; its output goes back at once.
void ns_drop_unread(ns_conn_t *c);
#define NS_LOG(c, ...)                           \
    do {                                         \
        if (ns_on_log) ns_log((c), __VA_ARGS__); \
    } while (0)
static inline void ns_event(ns_conn_t *c, int ev, void *data) {
    if (c->callback) c->callback(c, ev, data, c->user_data);
}
static inline uint32_t ns_type(const ns_conn_t *c) { return (c->flags & NS_F_TYPE_MASK) >> NS_F_TYPE_SHIFT; }

// Shared by the ns sources only.
extern int ns_epoll_fd;
extern int ns_cancel;
uint16_t ns_ms16(ns_conn_t *c, uint32_t ms);  // clamps to 65535 with a log line
void ns_connect_done(ns_conn_t *c);
void ns_accept(ns_conn_t *listener);
void ns_accept_resume(uint64_t now);  // at the tick: listeners paused at the descriptor limit
void ns_tcp_options(int fd);
void ns_dump(ns_conn_t *c, const char *dir, const char *data, uint32_t count);
// Why an accepted stream's input waits (input_held): its output (with upper_held) is above the low mark or it
// holds much while the budget is spent (taken up at the tick or when the output drains), or it
// used its turn (taken up at the next pass of the loop).
enum { NS_HOLD_NONE = 0, NS_HOLD_MEMORY = 1, NS_HOLD_TURN = 2 };
extern bool ns_turn_waits;                         // some connection waits for its next turn
int ns_input_wait(const ns_conn_t *c);             // NS_HOLD_ reason, or NS_HOLD_NONE to read now
void ns_resume_input(ns_conn_t *c);                // takes up held input once nothing holds it
void ns_account(ns_conn_t *c);                     // recounts c's held bytes into ns_mem_held
void ns_check_memory(ns_conn_t *c, uint64_t now);  // the tick's per-connection bounds
void ns_check_budget(uint64_t now);                // the tick's bound over all connections
void ns_release_freed(uint64_t bytes);             // gives freed heap pages back to the system
void ns_linger_tick(uint64_t now, bool force);     // reads lingering sockets, closes the done (all when force)

// ---- UDP, DNS, ICMP and serial kinds (ns_udp.cpp, ns_dns.cpp, ns_icmp.cpp, ns_serial.cpp) ----
// Their address records are owned by the connection and freed with it.

struct ns_udp_addr_t {
    char *host;            // target host or address
    uint16_t port;         // target port
    uint32_t ip;           // host byte order; 0 until known
    uint32_t target_ip;    // where datagrams go (host order); a plain UDP socket answers its
    uint16_t target_port;  // last sender, a name-server socket only ever talks to its server
    uint16_t bind_port;    // bound sockets (NS_F_LISTENER)
};

struct ns_icmp_addr_t {
    char *host;
    uint32_t ip;          // host byte order; 0 until resolved
    uint16_t seq;         // sequence of the echo request in flight, raised per ping
    uint8_t request[64];  // echo request, built once the address is known
};

struct termios;
struct ns_serial_addr_t {
    char *path;           // may hold one "*", replaced by the digits 0 to 9 in turn
    uint32_t speed;       // bits per second; one missing from the speed table selects 9600
    uint8_t parity;       // 0 none, 1 odd, 2 even
    uint8_t data_bits;    // 5, 6 or 7; anything else is 8
    uint8_t stop_bits;    // 1, anything else is 2
    uint8_t flow;         // 0 none, 1 RTS/CTS, 2 XON/XOFF
    uint8_t rs485;        // 0 leave the driver alone, 1 switch RS-485 on, 2 off
    uint8_t saved_valid;  // saved holds the settings found at open, restored at close
    struct termios *saved;
    uint32_t backoff;   // ms until the next open after a failed one
    uint64_t retry_at;  // ns_clock time of that next open
};

extern const char *ns_param_dns_servers;      // comma-separated addresses, before resolv.conf's
extern uint32_t ns_param_dns_timeout;         // ms: query time-out and failure cache time
extern uint32_t ns_param_dns_cashetime;       // ms an answer is cached
extern const char *ns_param_dns_resolv_conf;  // "nameserver" lines read by ns_init
extern uint16_t ns_param_dns_port;            // port of every name server

// UDP: ns_udp_create raises NS_EV_CREATED; ns_udp_bind does not. Both set the socket up at once.
ns_conn_t *ns_udp_create(const char *host, uint16_t port, ns_callback_t cb, void *user_data);
ns_conn_t *ns_udp_bind(uint16_t port, ns_callback_t cb, void *user_data);

// Serial: the port is opened by the next tick, reopened after an error or ns_serial_restart.
ns_conn_t *ns_serial_create(const char *path, uint32_t speed, uint8_t parity, uint8_t stop_bits, uint8_t flow,
                            uint8_t rs485, ns_callback_t cb, void *user_data);
void ns_serial_restart(ns_conn_t *c);
void ns_serial_send(ns_conn_t *c, const void *data, uint32_t count);
void ns_serial_settings(const ns_serial_addr_t *a, struct termios *t);  // the settings an open applies

// ICMP echo: one request in flight; the answer is NS_EV_PONG or NS_EV_PING_ERROR.
ns_conn_t *ns_icmp_create(const char *host, ns_callback_t cb, void *user_data);
void ns_icmp_ping(ns_conn_t *c, uint32_t timeout);

// Name-server connections, built by ns_init.
extern ns_conn_t *ns_dns_servers[256];
extern unsigned ns_dns_server_count;

// Shared by the ns sources only.
extern const ns_kind_t ns_udp_kind, ns_icmp_kind, ns_serial_kind;  // DNS sockets use ns_udp_kind
void ns_dns_init(void);                                            // name-server table and resolver hook
void ns_dns_expire(uint64_t now);                                  // the tick's cache expiry
void ns_dns_free(void);                                            // after every connection is gone
void ns_dns_forget(ns_conn_t *c);                                  // a name-server record is being freed
void ns_resolve(ns_conn_t *c);  // c's host (NS_F_RESOLVING set) through the name cache
ns_conn_t *ns_udp_new(uint32_t type, const char *host, uint16_t port, ns_callback_t cb, void *user_data);
void ns_udp_setup(ns_conn_t *c);
void ns_udp_target(ns_conn_t *c);   // the address is known: register and send what waited
void ns_icmp_ready(ns_conn_t *c);   // the address is known: build the request
void ns_drop_socket(ns_conn_t *c);  // empty both buffers, unregister and close the descriptor
