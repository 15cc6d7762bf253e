/* Loopback peers for bench/run.sh, built there with gcc against libmodbus:
 *   bench_peer device PORT STATS [DELAY_US]
 *                                  Modbus TCP device on 127.0.0.1:PORT with 65536 holding and
 *                                  input registers; every read adds 1 to the registers it reads,
 *                                  so every poll sees new values; each answer waits DELAY_US
 *                                  first, as a field device takes its time. The total of
 *                                  answered requests is rewritten into STATS every 50 ms.
 *   bench_peer mbclient PORT[,PORT...] SECS [COUNT TICK_MS]
 *                                  libmodbus's own client: 125-register reads back to back for
 *                                  SECS seconds, one connection per port taking turns; prints
 *                                  requests per second. With COUNT, only COUNT reads every
 *                                  TICK_MS, sleeping in between, as a poller of COUNT * 125
 *                                  registers does; prints its share of a core and the kernel's
 *                                  part of it.
 *   bench_peer mbloop PORT[,PORT...] SECS COUNT TICK_MS
 *                                  mbclient as a plain loop over the devices: each connection
 *                                  makes its share of a tick's COUNT reads back to back, then
 *                                  the next connection; prints what mbclient prints with COUNT.
 *   bench_peer inflight PORT[,PORT...] SECS COUNT TICK_MS
 *                                  the least a poller keeping one read in flight on every
 *                                  connection at once costs: COUNT 125-register reads every
 *                                  TICK_MS shared by the connections, each sent as soon as the
 *                                  connection's last answer is in, raw frames over epoll with
 *                                  nothing decoded; prints what mbclient prints with COUNT.
 *   bench_peer rpc SOCKET SECS METHOD
 *                                  JSON-RPC over binary frames on a UNIX socket, one request in
 *                                  flight; prints answers per second.
 *   bench_peer fullstatus SOCKET COUNT SECS
 *                                  asks "status" until an answer holds COUNT rows of
 *                                  [name, time, value] (no error code) and prints the
 *                                  CLOCK_MONOTONIC time of its arrival. Connects as soon as
 *                                  the socket exists. Exit status 1 when none came within SECS.
 * Each stops by itself: the device after an hour at most, the clients after SECS. */
#define _GNU_SOURCE  // memmem
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static volatile sig_atomic_t stopping;

static void on_term(int sig) {
    (void)sig;
    stopping = 1;
}

static void write_stats(int fd, unsigned long long requests) {
    char text[32];
    int n = snprintf(text, sizeof text, "%20llu\n", requests);
    if (pwrite(fd, text, (size_t)n, 0) != n) perror("stats");
}

static int device(int port, const char *stats, long delay_us) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 65536, 65536);
    FILE *f = fopen(stats, "w");
    if (!ctx || !map || !f) return 1;
    int stats_fd = fileno(f);
    int server = modbus_tcp_listen(ctx, 64);
    if (server < 0) {
        fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int top = server, header = modbus_get_header_length(ctx);
    unsigned long long requests = 0;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    double start = now(), next_stats = 0;
    while (!stopping && now() - start < 3600) {
        fd_set ready = all;
        struct timeval tv = {0, 50000};
        if (select(top + 1, &ready, NULL, NULL, &tv) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int fd = 0; fd <= top; fd++) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == server) {
                int c = accept(server, NULL, NULL);
                if (c >= 0 && c < FD_SETSIZE) {
                    FD_SET(c, &all);
                    if (c > top) top = c;
                } else if (c >= 0) {
                    close(c);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            int n = modbus_receive(ctx, query);
            if (n <= 0) {
                if (n < 0) {
                    close(fd);
                    FD_CLR(fd, &all);
                }
                continue;
            }
            int function = query[header];
            if ((function == 3 || function == 4) && n >= header + 5) {
                unsigned addr = (unsigned)(query[header + 1] << 8 | query[header + 2]);
                unsigned count = (unsigned)(query[header + 3] << 8 | query[header + 4]);
                uint16_t *tab = function == 3 ? map->tab_registers : map->tab_input_registers;
                for (unsigned i = addr; i < addr + count && i < 65536; i++) tab[i]++;
            }
            if (delay_us > 0) {
                struct timespec d = {delay_us / 1000000, delay_us % 1000000 * 1000};
                nanosleep(&d, NULL);
            }
            modbus_reply(ctx, query, n, map);
            requests++;
        }
        if (now() >= next_stats) {
            write_stats(stats_fd, requests);
            next_stats = now() + 0.01;
        }
    }
    write_stats(stats_fd, requests);
    fclose(f);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}

static double cpu_seconds(const struct timeval *t) { return (double)t->tv_sec + (double)t->tv_usec / 1e6; }

enum { MAX_PORTS = 64 };

// Sleeps until the tick-th tick after start.
static void sleep_until_tick(double start, unsigned long long tick, long tick_ms) {
    double d = start + (double)tick * (double)tick_ms / 1000 - now();
    if (d <= 0) return;
    struct timespec ts = {(time_t)d, (long)((d - (double)(time_t)d) * 1e9)};
    nanosleep(&ts, NULL);
}

static void print_usage(double start, unsigned long long n) {
    double dt = now() - start;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double sys = cpu_seconds(&ru.ru_stime);
    printf("%.0f %.4f %.4f\n", (double)n / dt, (cpu_seconds(&ru.ru_utime) + sys) / dt, sys / dt);
}

// A connected loopback TCP socket without Nagle's delay, -1 on failure.
static int connect_tcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// by_device: each connection's share of a tick back to back (a plain loop over the devices);
// else the connections take turns, one read each.
static int mbclient(const char *ports, double secs, long count, long tick_ms, int by_device) {
    modbus_t *ctx[MAX_PORTS];
    int cons = 0;
    for (const char *p = ports; *p && cons < MAX_PORTS; cons++) {
        ctx[cons] = modbus_new_tcp("127.0.0.1", atoi(p));
        if (!ctx[cons] || modbus_connect(ctx[cons]) < 0) return 1;
        p += strcspn(p, ",");
        p += *p == ',';
    }
    if (!cons) return 1;
    uint16_t regs[125];
    unsigned long long n = 0, share = count && by_device ? (unsigned long long)(count / cons) : 0;
    if (by_device && !share) return 1;
    double start = now(), t = start;
    while (t - start < secs) {
        // Each connection reads its own 400 blocks, as a poller of cons devices does.
        int con = share ? (int)(n % (unsigned long long)count / share % (unsigned long long)cons) : (int)(n % cons);
        unsigned long long block = share ? n % share + n / (unsigned long long)count * share : n / cons;
        if (modbus_read_registers(ctx[con], (int)(block % 400) * 125, 125, regs) != 125) return 1;
        n++;
        // The next tick is counted from the start so the pace does not drift.
        if (count && n % (unsigned long long)count == 0)
            sleep_until_tick(start, n / (unsigned long long)count, tick_ms);
        if ((n & 255) == 0 || count) t = now();
    }
    if (count) print_usage(start, n);
    else
        printf("%.0f\n", (double)n / (now() - start));
    for (int i = 0; i < cons; i++) {
        modbus_close(ctx[i]);
        modbus_free(ctx[i]);
    }
    return 0;
}

struct inflight_con {
    int fd;
    unsigned short tid;
    long left, block;  // reads still due this tick, and the next one's block
    size_t got;        // bytes of the answer in flight received
};

static int send_read(struct inflight_con *c) {
    unsigned a = (unsigned)(c->block++ % 400) * 125;
    c->tid++;
    uint8_t q[12] = {c->tid >> 8, c->tid & 255, 0, 0, 0, 6, 1, 3, a >> 8, a & 255, 0, 125};
    c->got = 0;
    return send(c->fd, q, sizeof q, 0) == (ssize_t)sizeof q ? 0 : -1;
}

static int inflight(const char *ports, double secs, long count, long tick_ms) {
    struct inflight_con con[MAX_PORTS];
    int cons = 0, ep = epoll_create1(0);
    for (const char *p = ports; *p && cons < MAX_PORTS; cons++) {
        con[cons] = (struct inflight_con){.fd = connect_tcp(atoi(p))};
        struct epoll_event e = {.events = EPOLLIN, .data.u32 = (uint32_t)cons};
        if (con[cons].fd < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, con[cons].fd, &e)) return 1;
        p += strcspn(p, ",");
        p += *p == ',';
    }
    if (!cons || ep < 0) return 1;
    const size_t answer = 9 + 250;
    uint8_t buf[512];
    unsigned long long n = 0, tick = 0;
    for (double start = now(); now() - start < secs;) {
        int busy = 0;
        for (int i = 0; i < cons; i++) {
            con[i].left = count / cons + (i < count % cons);
            if (con[i].left && send_read(&con[i])) return 1;
            busy += con[i].left > 0;
        }
        while (busy) {
            struct epoll_event ev[MAX_PORTS];
            int k = epoll_wait(ep, ev, MAX_PORTS, 1000);
            if (k <= 0) return 1;
            for (int j = 0; j < k; j++) {
                struct inflight_con *c = &con[ev[j].data.u32];
                ssize_t r = recv(c->fd, buf, answer - c->got, 0);
                if (r <= 0) return 1;
                if ((c->got += (size_t)r) < answer) continue;
                n++;
                if (--c->left) {
                    if (send_read(c)) return 1;
                } else {
                    busy--;
                }
            }
        }
        sleep_until_tick(start, ++tick, tick_ms);
        if (now() - start >= secs) {
            print_usage(start, n);
            break;
        }
    }
    for (int i = 0; i < cons; i++) close(con[i].fd);
    close(ep);
    return 0;
}

static int read_full(int fd, char *buf, size_t len) {
    for (size_t got = 0; got < len;) {
        ssize_t r = read(fd, buf + got, len - got);
        if (r <= 0) return -1;
        got += (size_t)r;
    }
    return 0;
}

// Connected to the UNIX socket at path, tried again every millisecond for secs; -1 when not.
static int connect_unix(const char *path, double secs) {
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof a.sun_path) return -1;
    strcpy(a.sun_path, path);
    for (double start = now();;) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0) return fd;
        close(fd);
        if (now() - start > secs) return -1;
        struct timespec d = {0, 1000000};
        nanosleep(&d, NULL);
    }
}

// A request with params (a JSON object) or none.
static int send_request(int fd, const char *method, const char *params) {
    char req[8192];
    int len = snprintf(req + 8, sizeof req - 8, "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"%s\"%s%s}", method,
                       params ? ",\"params\":" : "", params ? params : "");
    if (len < 0 || len >= (int)sizeof req - 8) return -1;
    memcpy(req, "BNRY", 4);
    req[4] = 0, req[5] = 0, req[6] = (char)(len >> 8), req[7] = (char)len;
    return write(fd, req, (size_t)len + 8) == len + 8 ? 0 : -1;
}

// The body of the next answer into *body (grown as needed, NUL-terminated), skipping what
// arrives before it: pings and notifications have no "id". Its length, -1 on a read error.
static long read_answer(int fd, char **body, size_t *cap) {
    for (;;) {
        unsigned char head[8];
        if (read_full(fd, (char *)head, 8)) return -1;
        uint32_t size = (uint32_t)head[4] << 24 | (uint32_t)head[5] << 16 | (uint32_t)head[6] << 8 | head[7];
        if (size & 0x80000000u) continue;  // service command, no body
        if (size >= *cap) {
            char *grown = realloc(*body, (size_t)size + 1);
            if (!grown) return -1;
            *body = grown, *cap = (size_t)size + 1;
        }
        if (read_full(fd, *body, size)) return -1;
        (*body)[size] = 0;
        if (memmem(*body, size < 64 ? size : 64, "\"id\"", 4)) return (long)size;
    }
}

static int rpc(const char *path, double secs, const char *method) {
    int fd = connect_unix(path, 0);
    char *body = NULL;
    size_t cap = 0;
    if (fd < 0) return 1;
    unsigned long long n = 0;
    double start = now(), t = start;
    while (t - start < secs) {
        if (send_request(fd, method, NULL) || read_answer(fd, &body, &cap) < 0) return 1;
        n++;
        if ((n & 255) == 0) t = now();
    }
    printf("%.0f\n", (double)n / (now() - start));
    free(body);
    close(fd);
    return 0;
}

// Whether a "status" answer holds count rows of three cells: a row with an error code has a
// fourth. The benchmark's names hold no comma or bracket.
static int every_value(const char *body, size_t len, long count) {
    const char *p = memmem(body, len, "\"result\":[", 10), *end = body + len;
    if (!p) return 0;
    long rows = 0, commas = 0;
    for (p += 10; p < end; p++) {
        rows += *p == '[';
        commas += *p == ',';
    }
    return rows == count && commas == 3 * count - 1;
}

// Asks a sample of 100 variables every 10 ms, which costs core next to nothing, and the whole
// table once the sample shows every value: asking the whole table every 10 ms would keep core
// busy writing 3 MB answers instead of taking in the values it waits for.
static int fullstatus(const char *path, long count, double secs) {
    double start = now();
    int fd = connect_unix(path, secs);
    char *body = NULL, sample[4096];
    size_t cap = 0;
    long step = count > 100 ? count / 100 : 1, picked = 0;
    int at = snprintf(sample, sizeof sample, "{\"vars\":[");
    for (long i = step - 1; i < count; i += step, picked++)
        at += snprintf(sample + at, sizeof sample - at, "%s%ld", picked ? "," : "", i);
    snprintf(sample + at, sizeof sample - at, "]}");
    int found = 0;
    while (fd >= 0 && !found && now() - start < secs) {
        long len = send_request(fd, "status", sample) ? -1 : read_answer(fd, &body, &cap);
        if (len >= 0 && every_value(body, (size_t)len, picked)) {
            len = send_request(fd, "status", NULL) ? -1 : read_answer(fd, &body, &cap);
            if (len >= 0 && (found = every_value(body, (size_t)len, count))) printf("%.6f\n", now());
        }
        if (len < 0) break;
        if (!found) {
            struct timespec d = {0, 10000000};
            nanosleep(&d, NULL);
        }
    }
    free(body);
    if (fd >= 0) close(fd);
    return !found;
}

int main(int argc, char **argv) {
    if ((argc == 4 || argc == 5) && !strcmp(argv[1], "device"))
        return device(atoi(argv[2]), argv[3], argc == 5 ? atol(argv[4]) : 0);
    if ((argc == 4 || argc == 6) && !strcmp(argv[1], "mbclient"))
        return mbclient(argv[2], atof(argv[3]), argc == 6 ? atol(argv[4]) : 0, argc == 6 ? atol(argv[5]) : 0, 0);
    if (argc == 6 && !strcmp(argv[1], "mbloop"))
        return mbclient(argv[2], atof(argv[3]), atol(argv[4]), atol(argv[5]), 1);
    if (argc == 6 && !strcmp(argv[1], "inflight"))
        return inflight(argv[2], atof(argv[3]), atol(argv[4]), atol(argv[5]));
    if (argc == 5 && !strcmp(argv[1], "rpc")) return rpc(argv[2], atof(argv[3]), argv[4]);
    if (argc == 5 && !strcmp(argv[1], "fullstatus")) return fullstatus(argv[2], atol(argv[3]), atof(argv[4]));
    fprintf(stderr,
            "usage: %s device PORT STATS [DELAY_US] | mbclient PORT[,PORT...] SECS [COUNT TICK_MS] | mbloop "
            "PORT[,PORT...] SECS COUNT TICK_MS | inflight "
            "PORT[,PORT...] SECS COUNT TICK_MS | rpc SOCKET SECS "
            "METHOD | "
            "fullstatus SOCKET COUNT SECS\n",
            argv[0]);
    return 2;
}
