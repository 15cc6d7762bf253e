// Helpers shared by the tests that run the event loop: bounded pumping, a free loopback port and
// a probe for a peer's listener.
#pragma once

#include "net/ns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

// Runs the loop until done() or the deadline; every wait in the tests is bounded.
inline bool pump(const std::function<bool()> &done, uint64_t ms = 5000) {
    uint64_t end = ns_clock() + ms;
    while (!done()) {
        if (ns_clock() > end) return false;
        ns_poll();
    }
    return true;
}

inline void pump_for(uint64_t ms) {
    uint64_t end = ns_clock() + ms;
    while (ns_clock() < end) ns_poll();
}

// A loopback TCP port that was free a moment ago.
inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// True when something accepts TCP connections on the loopback port (for peers in other processes).
inline bool loopback_accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    return ok;
}
