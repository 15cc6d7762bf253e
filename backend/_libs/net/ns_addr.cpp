// Addresses, the allowed-client rule, hex texts, clocks and small lookups.
#include "net/ns.h"

#include <ctype.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/str_util.h"
#include "base/times.h"

// Microseconds from CLOCK_MONOTONIC_RAW, which is never stepped or slewed by time adjustment. Only
// the difference between two calls means anything.
uint64_t ns_clock_us(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

uint64_t ns_clock(void) { return (uint64_t)time_clock(); }

uint32_t ns_strtoip(const char *text) {
    if (!text) return 0;
    if (!strcmp(text, "localhost") || !strcmp(text, "127.0.0.1")) return 0x7f000001;
    uint32_t ip = 0;
    const char *p = text;
    for (int group = 0; group < 4; group++) {
        if (group && *p++ != '.') return 0;
        if (!isdigit((unsigned char)*p)) return 0;
        uint32_t v = 0;
        for (int digits = 0; isdigit((unsigned char)*p); digits++, p++) {
            v = v * 10 + (uint32_t)(*p - '0');
            // digits counts the digits taken before this one, so a fourth digit is refused even
            // when the value stays small: "0001" fails although its value is 1.
            if (v > 255 || digits >= 3) return 0;
        }
        ip = ip << 8 | v;
    }
    return *p ? 0 : ip;
}

char *ns_iptostr(uint32_t ip) {
    snprintf(ns_temp_buf, sizeof ns_temp_buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return ns_temp_buf;
}

// Swaps bytes on every call, so these equal network-to-host conversion only on a little-endian
// host.
uint32_t ns_ntohl(uint32_t v) { return __builtin_bswap32(v); }
uint16_t ns_ntohs(uint16_t v) { return __builtin_bswap16(v); }

static bool ns_allowed_entry(std::string_view entry, const char *peer) {
    std::string_view p(peer);
    if (entry == "*" || entry == p) return true;
    if (entry == "localhost") return p == "127.0.0.1";
    // A prefix admits only whole octets: "10.0.0.1" must not let 10.0.0.10 in.
    if (p.size() > entry.size() && p.compare(0, entry.size(), entry) == 0 &&
        (entry.back() == '.' || p[entry.size()] == '.'))
        return true;
    // Only entries holding * or ? reach str_match. A plain entry that failed the tests above is a
    // mismatch.
    if (entry.find_first_of("*?") == std::string_view::npos) return false;
    // The copy supplies the NUL terminator that a string_view slice of the list lacks.
    return str_match(peer, std::string(entry).c_str());
}

// An empty or missing list admits the loopback peer only; "*" admits everybody.
int ns_is_allowed_ip(const char *list, const char *peer) {
    // A null or empty peer is refused even by a "*" list.
    if (!peer || !*peer) return 0;
    bool any = false;
    std::string_view rest(list ? list : "");
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && isspace((unsigned char)entry.front())) entry.remove_prefix(1);
        while (!entry.empty() && isspace((unsigned char)entry.back())) entry.remove_suffix(1);
        if (entry.empty()) continue;
        any = true;
        if (ns_allowed_entry(entry, peer)) return 1;
    }
    return !any && !strcmp(peer, "127.0.0.1");
}

// Writes uppercase hex of count bytes, with sep between bytes when sep is nonzero. A count of 0
// means data is a NUL-terminated string. out is always NUL-terminated when size is above 0.
char *ns_hexbuf(char *out, size_t size, const void *data, size_t count, char sep) {
    static const char digits[] = "0123456789ABCDEF";
    if (!size) return out;
    const unsigned char *b = (const unsigned char *)data;
    if (!count) count = strlen((const char *)data);
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        // Each byte needs two digits, plus one separator after the first byte, plus room for the
        // NUL. With size 8, sep ' ' and three bytes, "AB CD" uses 5 bytes and the third byte needs
        // 9, so out becomes "AB C...". A size under 4 leaves an empty string.
        if (n + (i && sep ? 3 : 2) + 1 > size) {
            // Cut: "..." and the NUL end in the last byte.
            n = size >= 4 ? size - 4 : 0;
            if (size >= 4) memcpy(out + n, "...", 3), n += 3;
            break;
        }
        if (i && sep) out[n++] = sep;
        out[n++] = digits[b[i] >> 4];
        out[n++] = digits[b[i] & 15];
    }
    out[n] = 0;
    return out;
}

// Uses ns_temp_buf, so the result is overwritten by the next user of that buffer.
char *ns_hexstr(const void *data, size_t count, char sep) {
    return ns_hexbuf(ns_temp_buf, sizeof ns_temp_buf, data, count, sep);
}

void ns_printhex(const void *data, size_t count) { printf("\n%s\n", ns_hexstr(data, count, ' ')); }

// Only connections flagged NS_F_TCP that have an address record yield a host; all others give
// nullptr (and ns_port gives 0).
const char *ns_ip(ns_conn_t *c) {
    return (c->flags & NS_F_TCP) && c->addr ? ((ns_tcp_addr_t *)c->addr)->host : nullptr;
}

uint16_t ns_port(ns_conn_t *c) {
    return (c->flags & NS_F_TCP) && c->addr ? ((ns_tcp_addr_t *)c->addr)->listen_port : 0;
}

// A connection still registered but flagged NS_F_CLOSED is reported as absent, the same as an
// unknown id.
ns_conn_t *ns_get_connection(uint32_t id) {
    ns_conn_t *c = ns_find_connection(id);
    return c && !(c->flags & NS_F_CLOSED) ? c : nullptr;
}

// Returns the IPv4 addresses of the interfaces, comma-joined in ns_temp_buf, skipping 127.0.0.1.
// The result is nullptr only when getifaddrs fails, and "" when no address qualifies. At most 50
// IPv4 entries are examined, and loopback counts toward them.
char *ns_get_local_ip(void) {
    ifaddrs *list;
    if (getifaddrs(&list) < 0) return nullptr;
    size_t n = 0;
    int taken = 0;
    ns_temp_buf[0] = 0;
    for (ifaddrs *i = list; i && taken < 50; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        taken++;
        uint32_t ip = __builtin_bswap32(((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
        if (ip == 0x7f000001) continue;
        char one[16];
        snprintf(one, sizeof one, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
        int w = snprintf(ns_temp_buf + n, sizeof ns_temp_buf - n, "%s%s", n ? "," : "", one);
        // On truncation the partly written entry is cut off, so the list never ends in half an
        // address.
        if (w < 0 || n + (size_t)w >= sizeof ns_temp_buf) {
            ns_temp_buf[n] = 0;
            break;
        }
        n += (size_t)w;
    }
    freeifaddrs(list);
    return ns_temp_buf;
}

// Takes the first entry in readdir order, other than "lo" and dot names, whose address file holds
// exactly 12 hex digits that are not all zero. Colons are dropped and letters uppercased:
// "aa:bb:cc:dd:ee:ff\n" becomes "AABBCCDDEEFF". out needs 13 bytes.
static bool ns_mac_from_sys(char *out) {
    DIR *d = opendir("/sys/class/net");
    if (!d) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || !strcmp(e->d_name, "lo")) continue;
        char path[300], text[64] = "";
        snprintf(path, sizeof path, "/sys/class/net/%s/address", e->d_name);
        FILE *f = fopen(path, "re");
        if (!f) continue;
        char *line = fgets(text, sizeof text, f);
        fclose(f);
        if (!line) continue;
        char hex[13];
        int n = 0;
        // Collection stops at 13 digits, so an over-long value fails the n != 12 test without
        // overrunning hex.
        for (char *p = text; *p && n < 13; p++)
            if (isxdigit((unsigned char)*p)) hex[n++] = (char)toupper((unsigned char)*p);
        if (n != 12) continue;
        hex[12] = 0;
        if (!strcmp(hex, "000000000000")) continue;
        memcpy(out, hex, 13);
        found = true;
        break;
    }
    closedir(d);
    return found;
}

// out must hold 13 bytes. It stays "000000000000" when neither the sysfs scan nor the ioctl scan
// finds a non-loopback interface.
void ns_get_mac(char *out) {
    strcpy(out, "000000000000");
    if (ns_mac_from_sys(out)) return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct if_nameindex *names = if_nameindex();
    for (struct if_nameindex *i = names; i && i->if_index; i++) {
        ifreq r{};
        strncpy(r.ifr_name, i->if_name, IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFFLAGS, &r) < 0 || (r.ifr_flags & IFF_LOOPBACK)) continue;
        if (ioctl(fd, SIOCGIFHWADDR, &r) < 0) continue;
        // Six bytes give 12 digits plus the NUL, exactly 13, so ns_hexbuf never cuts this with
        // "...".
        ns_hexbuf(out, 13, r.ifr_hwaddr.sa_data, 6, 0);
        break;
    }
    if (names) if_freenameindex(names);
    close(fd);
}

// Counts calls in process-wide static state. Once 1000 or more ns_clock units have passed since
// the last rollover, the count is published and reset, and the fmt text is printed with it when
// fmt is given. The return value is the count of the last completed window, not the running one.
uint32_t ns_rps(const char *fmt, ...) {
    static uint32_t count, last_count;
    static uint64_t last;
    count++;
    uint64_t now = ns_clock();
    if (now - last >= 1000) {
        last = now;
        last_count = count;
        count = 0;
        if (fmt) {
            char text[512];
            va_list ap;
            va_start(ap, fmt);
            vsnprintf(text, sizeof text, fmt, ap);
            va_end(ap);
            printf("NS_RPS: %u | %s\n", last_count, text);
        }
    }
    return last_count;
}
