// Name resolver: A queries over UDP to the configured name servers, a 256-slot name cache, and
// the hand-over of an answer to every connection waiting for that name.
#include "net/ns.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <string_view>
#include <unordered_map>

const char *ns_param_dns_servers = nullptr;
uint32_t ns_param_dns_timeout = 3000;
uint32_t ns_param_dns_cashetime = 60000;
const char *ns_param_dns_resolv_conf = "/etc/resolv.conf";
uint16_t ns_param_dns_port = 53;

ns_conn_t *ns_dns_servers[256];
unsigned ns_dns_server_count;  // wider than the table, so 256 servers never read as none

struct ns_dns_entry_t {
    uint64_t expiry;
    uint8_t server;  // where the next query for this name goes
    char *name;
    uint32_t ip;     // host order, 0 without an answer
    uint16_t error;  // outcome of the last query: 0, NS_ERROR_DNS_RESOLVE or NS_ERROR_DNS_TIMEOUT
    uint8_t valid;
    uint8_t pending;
    uint16_t txid;  // of the query in flight: a reply must carry it
};

static ns_dns_entry_t *ns_cache[256];
static uint8_t ns_cache_next;  // ring index, wraps from 255 to 0
static uint16_t ns_cache_count;
static std::unordered_map<std::string_view, ns_dns_entry_t *> ns_cache_index;  // keys point at entry names
static uint16_t ns_dns_counter;

enum { NS_DNS_HEADER = 12, NS_DNS_MAX_REPLY = 512, NS_DNS_MAX_ANSWERS = 10, NS_DNS_MAX_JUMPS = 6 };

static uint16_t ns_get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Ids are unpredictable so that an off-path sender cannot forge an answer.
static uint16_t ns_dns_txid(void) {
    uint16_t id;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) == (ssize_t)sizeof id) return id;
    return (uint16_t)(ns_clock_us() ^ ++ns_dns_counter);
}

// Labels of 1 to 63 bytes, at most 253 bytes in all; one trailing point names the root.
static size_t ns_dns_name_len(const char *host) {
    size_t n = strlen(host);
    if (n && host[n - 1] == '.') n--;
    if (n == 0 || n > 253) return 0;
    size_t label = 0;
    for (size_t i = 0; i < n; i++) {
        if (host[i] != '.') {
            if (++label > 63) return 0;
        } else if (!label) {
            return 0;
        } else {
            label = 0;
        }
    }
    return label ? n : 0;
}

static uint32_t ns_dns_query(uint8_t *q, const char *name, size_t n, uint16_t id) {
    static const uint8_t header[10] = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    q[0] = (uint8_t)id;
    q[1] = (uint8_t)(id >> 8);
    memcpy(q + 2, header, sizeof header);
    uint32_t off = NS_DNS_HEADER;
    for (size_t i = 0; i < n;) {
        size_t end = i;
        while (end < n && name[end] != '.') end++;
        q[off++] = (uint8_t)(end - i);
        memcpy(q + off, name + i, end - i);
        off += (uint32_t)(end - i);
        i = end + 1;
    }
    static const uint8_t tail[5] = {0, 0, 1, 0, 1};  // root, type A, class IN
    memcpy(q + off, tail, sizeof tail);
    return off + sizeof tail;
}

// Reads the name at *off (following at most six compression pointers) into out as labels joined
// by "."; *off moves past the name as it stands in the record. False when it does not fit.
static bool ns_dns_name(const uint8_t *m, uint32_t len, uint32_t *off, char out[256]) {
    uint32_t p = *off, end = 0;
    int jumps = 0;
    size_t o = 0;
    for (;;) {
        if (p >= len) return false;
        uint8_t l = m[p];
        if ((l & 0xC0) == 0xC0) {
            if (p + 1 >= len || ++jumps > NS_DNS_MAX_JUMPS) return false;
            if (!end) end = p + 2;
            p = (uint32_t)(l & 0x3F) << 8 | m[p + 1];
            continue;
        }
        if (l & 0xC0) return false;
        if (l == 0) break;
        // A point or NUL inside a label would let one name pass for another.
        if (p + 1 + l > len || o + l + 1 >= 256 || memchr(m + p + 1, 0, l) || memchr(m + p + 1, '.', l)) return false;
        if (o) out[o++] = '.';
        memcpy(out + o, m + p + 1, l);
        o += l;
        p += 1 + l;
    }
    out[o] = 0;
    *off = end ? end : p + 1;
    return true;
}

static ns_dns_entry_t *ns_dns_find(std::string_view name) {
    auto it = ns_cache_index.find(name);
    return it == ns_cache_index.end() ? nullptr : it->second;
}

static void ns_dns_drop_entry(ns_dns_entry_t *e) {
    ns_cache_index.erase(e->name);
    free(e->name);
    free(e);
}

static ns_dns_entry_t *ns_dns_add(const char *name) {
    ns_dns_entry_t *&slot = ns_cache[ns_cache_next++];
    // The oldest name gives way, also one still waiting: its connections end by their own time-outs.
    if (slot) ns_dns_drop_entry(slot);
    else
        ns_cache_count++;
    slot = (ns_dns_entry_t *)calloc(1, sizeof *slot);
    slot->name = strdup(name);
    ns_cache_index.emplace(slot->name, slot);
    return slot;
}

static const char *ns_conn_host(ns_conn_t *c) {
    switch (ns_type(c)) {
    case NS_TYPE_TCP: return ((ns_tcp_addr_t *)c->addr)->host;
    case NS_TYPE_UDP: return ((ns_udp_addr_t *)c->addr)->host;
    case NS_TYPE_ICMP: return ((ns_icmp_addr_t *)c->addr)->host;
    default: return nullptr;
    }
}

// Callbacks below may resolve further names and so reuse the entry's slot: work from copies.
static void ns_hand_over(const ns_dns_entry_t *e) {
    char name[256];
    snprintf(name, sizeof name, "%s", e->name);
    uint32_t ip = e->ip;
    uint16_t error = e->error;
    for (ns_conn_t *c = ns_connections, *next; c; c = next) {
        next = c->next;
        if ((c->flags & (NS_F_RESOLVING | NS_F_CLOSED)) != NS_F_RESOLVING) continue;
        const char *host = ns_conn_host(c);
        if (!host || strcmp(host, name)) continue;
        c->flags &= ~NS_F_RESOLVING;
        if (error) {
            ns_error(c, error);
            continue;
        }
        uint32_t resolved = ip;
        ns_event(c, NS_EV_RESOLVED, &resolved);
        if (c->flags & NS_F_CLOSED) continue;
        switch (ns_type(c)) {
        case NS_TYPE_TCP: {
            ns_tcp_addr_t *a = (ns_tcp_addr_t *)c->addr;
            a->ip = ip;
            c->flags = ip == 0x7f000001 ? c->flags | NS_F_LOCAL : c->flags & ~NS_F_LOCAL;
            ns_tcp_connect_ip(c);
            break;
        }
        case NS_TYPE_UDP:
            ((ns_udp_addr_t *)c->addr)->ip = ip;
            ns_udp_target(c);
            break;
        case NS_TYPE_ICMP:
            ((ns_icmp_addr_t *)c->addr)->ip = ip;
            ns_icmp_ready(c);
            break;
        }
    }
}

static void ns_dns_send(ns_dns_entry_t *e, size_t n) {
    if (e->error && ns_dns_server_count) e->server = (uint8_t)((e->server + 1u) % ns_dns_server_count);
    e->expiry = ns_clock() + ns_param_dns_timeout;
    e->pending = 1;
    // Without a server (or after its record was freed) nothing goes out and the entry times out.
    ns_conn_t *s = e->server < ns_dns_server_count ? ns_dns_servers[e->server] : nullptr;
    if (!s) return;
    e->txid = ns_dns_txid();
    uint8_t q[NS_DNS_HEADER + 255 + 5];
    uint32_t len = ns_dns_query(q, e->name, n, e->txid);
    NS_LOG(s, "request %s on %s", e->name, ((ns_udp_addr_t *)s->addr)->host);
    ns_send(s, q, len);
}

void ns_resolve(ns_conn_t *c) {
    const char *host = ns_conn_host(c);
    size_t n = host ? ns_dns_name_len(host) : 0;
    if (!n) {
        c->flags &= ~NS_F_RESOLVING;
        NS_LOG(c, "lookup failed: %s", host ? host : "");
        ns_error(c, NS_ERROR_DNS_RESOLVE);
        return;
    }
    ns_dns_entry_t *e = ns_dns_find(host);
    if (!e) e = ns_dns_add(host);
    if (e->valid) {
        NS_LOG(c, "resolved from cache: %s", host);
        ns_hand_over(e);
    } else if (e->pending) {
        ns_conn_t *s = e->server < ns_dns_server_count ? ns_dns_servers[e->server] : nullptr;
        NS_LOG(s ? s : c, "wait response: %s", host);
    } else {
        ns_dns_send(e, n);
    }
}

static void ns_dns_reply(ns_conn_t *c, const uint8_t *m, uint32_t len) {
    if (len < NS_DNS_HEADER || len > NS_DNS_MAX_REPLY || ns_get16(m + 4) != 1 || ns_get16(m + 6) > NS_DNS_MAX_ANSWERS) {
        NS_LOG(c, "error: not parsed");
        return;
    }
    char name[257];
    uint32_t off = NS_DNS_HEADER;
    if (!ns_dns_name(m, len, &off, name) || off + 4 > len) {
        NS_LOG(c, "error: not parsed");
        return;
    }
    off += 4;
    uint32_t ip = 0;
    for (unsigned i = 0, answers = ns_get16(m + 6); i < answers; i++) {
        char owner[256];
        if (!ns_dns_name(m, len, &off, owner) || off + 10 > len || off + 10 + ns_get16(m + off + 8) > len) {
            NS_LOG(c, "error: not parsed");
            return;
        }
        uint16_t type = ns_get16(m + off), cls = ns_get16(m + off + 2), rdlen = ns_get16(m + off + 8);
        off += 10;
        if (type == 1 && cls == 1 && rdlen == 4) {
            ip = (uint32_t)m[off] << 24 | (uint32_t)m[off + 1] << 16 | (uint32_t)m[off + 2] << 8 | m[off + 3];
            break;
        }
        off += rdlen;
    }
    ns_dns_entry_t *e = ns_dns_find(name);
    if (!e) {
        // The query may have named the root with a trailing point that the reply leaves out.
        strcat(name, ".");
        e = ns_dns_find(name);
    }
    // Only the answer to the query in flight counts: same server, same id, marked a response.
    uint16_t id = (uint16_t)(m[0] | m[1] << 8);
    if (!e || !e->pending || ns_dns_servers[e->server] != c || e->txid != id || !(m[2] & 0x80)) {
        NS_LOG(c, "dropped reply: %s", name);
        return;
    }
    e->valid = 1;
    e->pending = 0;
    e->ip = ip;
    // No A record (or the unspecified address) is a failed lookup, not an address to connect to.
    if (ip) {
        NS_LOG(c, "resolved: %s = %s", e->name, ns_iptostr(ip));
        e->error = 0;
        e->expiry = ns_clock() + ns_param_dns_cashetime;
    } else {
        NS_LOG(c, "lookup failed: %s", e->name);
        e->error = NS_ERROR_DNS_RESOLVE;
        e->expiry = ns_clock() + ns_param_dns_timeout;
    }
    ns_hand_over(e);
}

static int ns_dns_parser(ns_conn_t *c, char *data, uint32_t count) {
    ns_dns_reply(c, (const uint8_t *)data, count);
    return (int)count;
}

void ns_dns_expire(uint64_t now) {
    for (unsigned i = 0; i < ns_cache_count; i++) {
        ns_dns_entry_t *e = ns_cache[i];
        if (now < e->expiry) continue;
        e->valid = 0;
        if (!e->pending) continue;
        e->pending = 0;
        e->error = NS_ERROR_DNS_TIMEOUT;
        ns_hand_over(e);
    }
}

static void ns_dns_add_server(const char *text, size_t len) {
    char host[64];
    snprintf(host, sizeof host, "%.*s", (int)len, text);
    if (ns_dns_server_count >= sizeof ns_dns_servers / sizeof *ns_dns_servers) {
        NS_LOG(nullptr, " DNS | too many servers, %s left out", host);
        return;
    }
    ns_conn_t *c = ns_udp_new(NS_TYPE_DNS, ns_strtoip(host) ? host : "127.0.0.1", ns_param_dns_port, nullptr, nullptr);
    c->parser = ns_dns_parser;
    ns_dns_servers[ns_dns_server_count++] = c;
    ns_udp_setup(c);
}

static const char *ns_skip(const char *p, bool blank) {
    while (*p && (strchr(" \t\r\n", *p) != nullptr) == blank) p++;
    return p;
}

static void ns_dns_read_resolv_conf(void) {
    FILE *f = fopen(ns_param_dns_resolv_conf, "re");
    if (!f) return;
    char line[201];
    while (fgets(line, sizeof line, f)) {
        // The rest of an over-long line is no line of its own.
        if (!strchr(line, '\n'))
            for (int ch = 0; ch != '\n' && ch != EOF;) ch = fgetc(f);
        if (strncmp(line, "nameserver", 10) || !strchr(" \t", line[10])) continue;
        const char *word = ns_skip(line + 10, true);
        const char *end = ns_skip(word, false);
        if (end > word) ns_dns_add_server(word, (size_t)(end - word));
    }
    fclose(f);
}

void ns_dns_init(void) {
    ns_on_resolve = ns_resolve;
    ns_dns_server_count = 0;
    for (const char *p = ns_param_dns_servers; p && *p;) {
        const char *word = ns_skip(p, true);
        const char *comma = strchr(word, ',');
        const char *stop = comma ? comma : word + strlen(word);
        const char *end = word;
        for (const char *q = word; q < stop; q++)
            if (!strchr(" \t\r\n", *q)) end = q + 1;
        if (end > word) ns_dns_add_server(word, (size_t)(end - word));
        p = comma ? comma + 1 : stop;
    }
    ns_dns_read_resolv_conf();
    NS_LOG(nullptr, " DNS | %u dns-servers created:", ns_dns_server_count);
    for (unsigned i = 0; i < ns_dns_server_count; i++)
        NS_LOG(nullptr, " DNS | - %s", ((ns_udp_addr_t *)ns_dns_servers[i]->addr)->host);
}

void ns_dns_forget(ns_conn_t *c) {
    for (unsigned i = 0; i < ns_dns_server_count; i++)
        if (ns_dns_servers[i] == c) ns_dns_servers[i] = nullptr;
}

void ns_dns_free(void) {
    for (auto &e : ns_cache)
        if (e) {
            free(e->name);
            free(e);
            e = nullptr;
        }
    ns_cache_index.clear();
    ns_cache_next = 0;
    ns_cache_count = 0;
    ns_dns_server_count = 0;
}
