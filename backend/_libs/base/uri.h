// Splits a URI, a path or a query text in place: the parse cuts the caller's
// text with NULs and every text field points into it, so the text must stay
// alive (and unchanged) as long as the results are used. Absent fields are none.
#pragma once
#include <cstdint>

struct uri_t {
    char *scheme;    // before "://"
    char *user;      // before the ":" of the user part
    char *password;  // after that ":"
    char *host;
    int32_t port;    // 0 when absent
    char *path;      // after the first "/" behind the host, without that slash
    char *query;     // after "?"
    char *fragment;  // after "#"
};

struct uri_query_t {
    char *name;
    char *value;  // none when the pair has no "="
};

// 0, or -1 when the text is not a URI of the accepted form
// ([scheme://][user:password@]host[:port][/path] or /path, then [?query][#fragment]).
// A port must be 1 to 65535 in decimal digits.
int uri_parse(uri_t *uri, char *text);
// Stores up to max "/"-separated segments (runs of "/" skipped); -1 for a none or empty text.
int uri_split_path(char *path, char **segments, int max);
// Stores up to max pairs split at sep, the last one keeping the rest of the
// text; each pair is split at its first "=". No percent-decoding. -1 for a none or empty text.
int uri_parse_query(char *query, char sep, uri_query_t *pairs, int max);
// Heap copy of the record (free with free()); its texts still point into the parsed input.
uri_t *uri_copy(const uri_t *uri);
