// Listeners and the accept loop.
#include "net/ns.h"

#include <arpa/inet.h>
#include <assert.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/err.h"

// A TCP port or a UNIX socket that cannot be bound ends the process when so configured (a
// daemon nobody can reach must not run as if it could), with the reason on standard error and
// as a notice, which reaches the process log whatever the NS channel says; anything else is
// recorded on the listener, which the tick then closes.
static int ns_listen_failed(ns_conn_t *l, int fd, const char *what) {
    int err = errno;
    if ((l->flags & (NS_F_TCP | NS_F_UNIX)) && ns_param_exit_on_listen_port_error) {
        char line[256] = "[---------] ";  // the notice is a line without connection
        char *text = line + strlen(line);
        size_t room = sizeof line - strlen(line);
        if (l->flags & NS_F_TCP)
            snprintf(text, room, "ERROR %s port %u: %s", what, ((ns_tcp_addr_t *)l->addr)->listen_port, errstr(err));
        else
            snprintf(text, room, "ERROR %s unix socket %s: %s", what, ((ns_unix_addr_t *)l->addr)->path, errstr(err));
        NS_LOG(l, "%s", text);
        if (ns_on_notice) ns_on_notice(line);
        fprintf(stderr, "%s\n", text);
        close(fd);
        exit(1);
    }
    close(fd);
    ns_error(l, err);
    return -1;
}

static void ns_listen_on(ns_conn_t *l, int fd, const sockaddr *sa, socklen_t len) {
    // A UNIX socket file is made 0660 whatever the umask: with the umask alone it was open to
    // every local user under umask 000.
    bool path = l->flags & NS_F_UNIX;
    mode_t mask = path ? umask(0117) : 0;
    int rc = bind(fd, sa, len);
    if (path) umask(mask);
    if (rc < 0) {
        ns_listen_failed(l, fd, "bind");
        return;
    }
    if (l->flags & NS_F_UNIX) ((ns_unix_addr_t *)l->addr)->bound = 1;
    if (listen(fd, ns_param_listen_queue_size) < 0) {
        ns_listen_failed(l, fd, "listen");
        return;
    }
    l->fd = fd;
    if (ns_register(l) < 0) ns_error(l, errno);
}

ns_conn_t *ns_tcp_listen(uint16_t port, int tls, ns_callback_t cb, void *user_data) {
    assert(ns_epoll_fd >= 0 && "inited==1");
    if (tls) {
        fputs("ERROR: To listen SSL compile app with OPENSSL!\n", stderr);
        ns_cancel = 1;
        return nullptr;
    }
    ns_conn_t *l = ns_conn_new(NS_TYPE_TCP, cb, user_data);
    ns_tcp_addr_t *a = (ns_tcp_addr_t *)calloc(1, sizeof *a);
    a->local_ip = 0x7f000001;
    a->listen_port = port;
    l->addr = a;
    l->flags |= NS_F_LISTENER;
    NS_LOG(l, "listen tcp port: %u (%s)", port, "SSL disabled");
    ns_event(l, NS_EV_CREATED, nullptr);
    ns_event(l, NS_EV_LISTENING, &a->listen_port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ns_error(l, errno);
        return l;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ns_tcp_options(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ns_listen_on(l, fd, (sockaddr *)&sa, sizeof sa);
    if (!port && l->fd >= 0) {
        // Port 0 asks the system for one; record what it gave.
        socklen_t len = sizeof sa;
        getsockname(l->fd, (sockaddr *)&sa, &len);
        a->listen_port = ntohs(sa.sin_port);
    }
    return l;
}

// Only a socket nobody answers on is removed: never a regular file, never a live listener. The
// probe does not wait: a live listener with a full backlog answers EAGAIN and is kept.
static void ns_remove_stale(const char *path) {
    struct stat st;
    if (lstat(path, &st) < 0 || !S_ISSOCK(st.st_mode)) return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0 && errno == ECONNREFUSED) unlink(path);
    close(fd);
}

ns_conn_t *ns_unix_listen(const char *path, ns_callback_t cb, void *user_data) {
    assert(ns_epoll_fd >= 0 && "inited==1");
    if (!path) path = "unix.socket";
    ns_conn_t *l = ns_conn_new(NS_TYPE_UNIX, cb, user_data);
    ns_unix_addr_t *a = (ns_unix_addr_t *)calloc(1, sizeof *a);
    a->path = strdup(path);
    l->addr = a;
    l->flags |= NS_F_LISTENER;
    NS_LOG(l, "listen unix socket: %s", path);
    ns_event(l, NS_EV_CREATED, nullptr);
    ns_event(l, NS_EV_LISTENING, nullptr);
    sockaddr_un sa{};
    if (strlen(path) >= sizeof sa.sun_path) {
        ns_error(l, ENAMETOOLONG);
        return l;
    }
    ns_remove_stale(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ns_error(l, errno);
        return l;
    }
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path);
    ns_listen_on(l, fd, (sockaddr *)&sa, sizeof sa);
    return l;
}

// Checks a TCP peer; returns 0 to refuse it (the socket is then closed by the caller).
static int ns_admit(ns_conn_t *l, const char *peer) {
    const char *list = ((ns_tcp_addr_t *)l->addr)->allowed_ip;
    if (!ns_is_allowed_ip(list ? list : ns_param_allowed_ip, peer)) {
        NS_LOG(nullptr, "accept not allowed from %s", peer);
        return 0;
    }
    if (ns_on_accept && ns_on_accept(peer)) {
        NS_LOG(nullptr, "accept blocked from %s", peer);
        return 0;
    }
    return 1;
}

// At the descriptor limit a listener stays readable and the loop would spin on it: every
// stream listener rests for a back-off, with one log line per pause, and the tick resumes them.
static const uint32_t NS_ACCEPT_BACKOFF_MS = 500;
static uint64_t ns_accept_paused_until;  // 0: listeners are watched

static void ns_watch_listeners(uint32_t events) {
    for (ns_conn_t *c = ns_connections; c; c = c->next) {
        if ((c->flags & (NS_F_LISTENER | NS_F_UDP | NS_F_CLOSED)) != NS_F_LISTENER || c->fd < 0) continue;
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = c;
        epoll_ctl(ns_epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
    }
}

static void ns_accept_pause(ns_conn_t *l, int err) {
    NS_LOG(l, "listener error: %s, accepting paused for %u ms", strerror(err), NS_ACCEPT_BACKOFF_MS);
    ns_accept_paused_until = ns_clock() + NS_ACCEPT_BACKOFF_MS;
    ns_watch_listeners(0);
}

void ns_accept_resume(uint64_t now) {
    if (!ns_accept_paused_until || now < ns_accept_paused_until) return;
    ns_accept_paused_until = 0;
    ns_watch_listeners(EPOLLIN);
}

void ns_accept(ns_conn_t *l) {
    const uint32_t kinds = NS_F_UNIX | NS_F_TCP | NS_F_UDP | NS_F_DNS | NS_F_ICMP | NS_F_SERIAL | NS_F_TLS;
    while (!(l->flags & NS_F_CLOSED)) {
        ns_stat_tcp_accept_requests++;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd = accept4(l->fd, (sockaddr *)&sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) ns_accept_pause(l, errno);
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                NS_LOG(l, "listener error: %s", strerror(errno));
            return;
        }
        char peer[INET_ADDRSTRLEN] = "";
        if (l->flags & NS_F_TCP) {
            inet_ntop(AF_INET, &sa.sin_addr, peer, sizeof peer);
            if (!ns_admit(l, peer)) {
                close(fd);
                continue;
            }
        }
        ns_conn_t *c = ns_conn_new(ns_type(l), l->callback, l->user_data);
        c->flags |= (l->flags & kinds) | NS_F_INACTIVITY | NS_F_ACCEPTED | NS_F_CONNECTING;
        c->timeout = ns_ms16(c, ns_param_timeout);
        c->start_time = ns_clock();
        c->fd = fd;
        if (l->flags & NS_F_TCP) {
            ns_tcp_options(fd);
            ns_tcp_addr_t *la = (ns_tcp_addr_t *)l->addr;
            ns_tcp_addr_t *a = (ns_tcp_addr_t *)calloc(1, sizeof *a);
            a->host = strdup(peer);
            a->port = ntohs(sa.sin_port);
            a->ip = ntohl(sa.sin_addr.s_addr ^ ns_param_ip_obfuscate);
            a->listen_port = la->listen_port;
            a->local_ip = la->local_ip;
            c->addr = a;
            if (ntohl(sa.sin_addr.s_addr) == 0x7f000001) c->flags |= NS_F_LOCAL;
            if (ns_on_accepted) ns_on_accepted(peer);
        } else {
            ns_unix_addr_t *a = (ns_unix_addr_t *)calloc(1, sizeof *a);
            a->path = strdup(((ns_unix_addr_t *)l->addr)->path);
            c->addr = a;
        }
        ns_event(c, NS_EV_CREATED, nullptr);
        if (l->flags & NS_F_TCP)
            NS_LOG(c, "accept connection %s on port %u", peer, ((ns_tcp_addr_t *)c->addr)->listen_port);
        else
            NS_LOG(c, "accept connection on %s", ((ns_unix_addr_t *)c->addr)->path);
        ns_event(c, NS_EV_ACCEPTED, l);
        if (c->flags & NS_F_CLOSED) continue;  // an owner refused it in its handler
        if (ns_register(c) < 0) ns_error(c, errno);
        else
            ns_connect_done(c);
    }
}
