/*
 * Splits URI texts in place by writing NULs into the caller's buffer and pointing the record's
 * fields at the pieces. uri_parse cuts off the fragment, then the query, before it reads the rest,
 * so a "?" after "#" stays in the fragment and neither can be taken for part of a path or port.
 * The path and query helpers then split the pieces that parse leaves.
 */
#include "base/uri.h"

#include <cstdlib>
#include <cstring>

// Cuts text at the first c and returns what follows it, none when c is absent.
static char *cut(char *text, char c) {
    char *p = strchr(text, c);
    if (!p) return nullptr;
    *p = 0;
    return p + 1;
}

static int parse_port(const char *s) {
    if (!*s) return -1;
    long port = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return -1;
        port = port * 10 + (*s - '0');
        // Stopping once past 65535 keeps the sum small: "70000" fails at its fifth digit, and "0"
        // is refused below.
        if (port > 65535) return -1;
    }
    return port == 0 ? -1 : int(port);
}

int uri_parse(uri_t *uri, char *text) {
    *uri = uri_t{};
    if (!text) return -1;
    uri->fragment = cut(text, '#');
    uri->query = cut(text, '?');
    if (*text == '/') {
        uri->path = text + 1;
        return 0;
    }
    char *rest = text;
    if (strstr(text, "://")) {
        char *colon = strchr(text, ':');
        if (colon == text || strncmp(colon + 1, "//", 2) != 0) return -1;
        *colon = 0;
        uri->scheme = text;
        rest = colon + 3;
    }
    if (!*rest) return -1;
    uri->path = cut(rest, '/');
    char *host = rest;
    if (char *at = strchr(rest, '@')) {
        if (at == rest) return -1;
        *at = 0;
        uri->user = rest;
        // A user part without ":" is refused: "u@h" returns -1.
        uri->password = cut(rest, ':');
        if (!uri->password) return -1;
        host = at + 1;
    }
    if (!*host) return -1;
    if (char *text_port = cut(host, ':')) {
        int port = parse_port(text_port);
        if (port < 0) return -1;
        uri->port = port;
    }
    uri->host = host;
    return *host ? 0 : -1;
}

int uri_split_path(char *path, char **segments, int max) {
    if (!path || !*path) return -1;
    int n = 0;
    char *p = path;
    while (n < max) {
        while (*p == '/') p++;
        if (!*p) break;
        segments[n++] = p;
        p = strchr(p, '/');
        if (!p) break;
        *p++ = 0;
    }
    return n;
}

int uri_parse_query(char *query, char sep, uri_query_t *pairs, int max) {
    if (!query || !*query) return -1;
    int n = 0;
    for (char *p = query; p && n < max; n++) {
        // The last slot takes the rest uncut: "a=1&b&c=3" with max 2 gives a=1, then name "b&c"
        // with value "3".
        char *next = n + 1 < max ? cut(p, sep) : nullptr;
        pairs[n].name = p;
        pairs[n].value = cut(p, '=');
        p = next;
    }
    return n;
}

uri_t *uri_copy(const uri_t *uri) {
    auto *copy = static_cast<uri_t *>(malloc(sizeof(uri_t)));
    *copy = *uri;
    return copy;
}
