// Header lists, dates, cookies, query and token texts, content types and parser error names.
#include "net/ns_http.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "base/str_util.h"

namespace {

// Expands each HTTP_ERRNO_MAP entry to "+1". Example: three entries give 0 +1 +1 +1 = 3. The count
// bounds the codes passed to the parser's name tables.
#define NS_HTTP_COUNT_ERRNO(n, s) +1
constexpr int errno_count = 0 HTTP_ERRNO_MAP(NS_HTTP_COUNT_ERRNO);
#undef NS_HTTP_COUNT_ERRNO

// The same format is used by strftime and strptime, so the dates written here parse back.
const char date_format[] = "%a, %d %b %Y %H:%M:%S %Z";

struct mime_t {
    const char *ext;
    const char *type;
};
// Sorted by extension for the binary search.
const mime_t mime_types[] = {
    {"3gp", "video/3gp"},
    {"3gpp", "video/3gpp"},
    {"asf", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/x-ms-bmp"},
    {"css", "text/css"},
    {"doc", "application/msword"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=UTF-8"},
    {"html", "text/html; charset=UTF-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"log", "text/plain"},
    {"m4a", "audio/x-m4a"},
    {"m4v", "video/x-m4v"},
    {"map", "text/html; charset=windows-1251"},
    {"mng", "video/x-mng"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ra", "audio/x-realaudio"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"webm", "video/webm"},
    {"wmv", "video/x-ms-wmv"},
    {"xls", "application/vnd.ms-excel"},
    {"xml", "text/xml"},
};

// bsearch passes the key first and the table entry second. Comparing case-insensitively lets "PNG"
// find "png", and it keeps the order of the all-lowercase table.
int mime_cmp(const void *key, const void *item) { return strcasecmp((const char *)key, ((const mime_t *)item)->ext); }

}  // namespace

// Writes into the caller's 64-byte buffer and returns that buffer.
const char *ns_http_date(char out[64], int64_t seconds) {
    time_t t = (time_t)seconds;
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(out, 64, date_format, &tm);
    return out;
}

void ns_http_init_headers(kv_t *list, uint32_t capacity) { kv_init(list, capacity); }

void ns_http_free_headers(kv_t *list) { kv_free(list); }

const char *ns_http_get_header_str(kv_t *list, const char *name) {
    return list ? kv_value_str_ci(list, name, nullptr) : nullptr;
}

int64_t ns_http_get_header_int(kv_t *list, const char *name) { return list ? kv_value_int_ci(list, name, 0) : 0; }

double ns_http_get_header_dbl(kv_t *list, const char *name) { return list ? kv_value_dbl_ci(list, name, 0) : 0; }

const char *ns_http_get_query_params_str(kv_t *list, const char *name) { return ns_http_get_header_str(list, name); }

// Returns 0 when the header is missing or does not match date_format. timegm reads the fields as
// UTC.
int64_t ns_http_get_header_time(kv_t *list, const char *name) {
    const char *value = ns_http_get_header_str(list, name);
    struct tm tm = {};
    if (!value || !strptime(value, date_format, &tm)) return 0;
    return (int64_t)timegm(&tm);
}

// Passes no ownership flag, unlike the int and date setters, which strdup their text and pass
// KV_OWN_VALUE.
void ns_http_set_header_str(kv_t *list, const char *name, const char *value) { kv_push(list, name, value, 0); }

// 24 bytes hold any int64 in decimal: at most 20 characters with the sign, plus the terminator.
void ns_http_set_header_int(kv_t *list, const char *name, int64_t value) {
    char num[24];
    snprintf(num, sizeof num, "%jd", (intmax_t)value);
    kv_push(list, name, strdup(num), KV_OWN_VALUE);
}

void ns_http_set_header_date(kv_t *list, const char *name, int64_t seconds) {
    char date[64];
    kv_push(list, name, strdup(ns_http_date(date, seconds)), KV_OWN_VALUE);
}

// A max_age of 0 leaves Max-Age out, which gives a session cookie.
void ns_http_set_cookie(kv_t *list, const char *name, const char *value, uint32_t max_age) {
    char *text = max_age ? str_f("%s=%s; path=/; SameSite=Strict; Max-Age=%u", name, value, max_age)
                         : str_f("%s=%s; path=/; SameSite=Strict;", name, value);
    kv_push(list, "Set-Cookie", text, KV_OWN_VALUE);
}

// The first call splits the request's own Cookie header in place and caches it. Later calls search
// the cached pieces again. The result is a decoded heap copy that the caller frees.
char *ns_http_get_request_cooikie(ns_http_request_t *r, const char *name) {
    if (!r->cookies) {
        char *cookie = (char *)ns_http_get_header_str(&r->headers, "Cookie");
        if (!cookie) return nullptr;
        r->cookies = cookie;
        r->cookies_len = ns_http_tokenise(cookie, (uint32_t)strlen(cookie), "; ");
    }
    char *value = ns_http_get_token(r->cookies, r->cookies_len, name, "=", "; ");
    return value ? ns_http_urldecode(value, -1) : nullptr;
}

// Replaces the first byte of each separator with NUL and skips the rest of it. Example: "a=1; b=2"
// with "; " becomes "a=1\0 b=2". A null text or empty separator leaves the text alone. Returns len
// unchanged.
uint32_t ns_http_tokenise(char *text, uint32_t len, const char *sep) {
    size_t n = strlen(sep);
    if (!text || !n) return len;
    for (uint32_t i = 0; i + n <= len; i++) {
        if (!memcmp(text + i, sep, n)) {
            text[i] = 0;
            i += (uint32_t)n - 1;
        }
    }
    return len;
}

// Expects tokenised text. After each piece it skips strlen plus the separator length. The name
// must start a piece and be followed by eq. Example: "b" finds "2" in "b=2", while "a" does not
// match "ab=1".
char *ns_http_get_token(char *text, uint32_t len, const char *name, const char *eq, const char *sep) {
    if (!text || !name) return nullptr;
    size_t nl = strlen(name), el = strlen(eq), sl = strlen(sep);
    for (char *p = text, *end = text + len; p < end; p += strlen(p) + sl) {
        if (!strncmp(p, name, nl) && !strncmp(p + nl, eq, el)) return p + nl + el;
    }
    return nullptr;
}

// Writes NULs into the caller's text, so the query string is split for good.
char *ns_http_get_query_str(char *text, uint32_t len, const char *name) {
    ns_http_tokenise(text, len, "&");
    return ns_http_get_token(text, len, name, "=", "&");
}

// Allocates n+1 bytes for the decoded copy, and the caller frees it. A negative len uses the whole
// string.
char *ns_http_urldecode(const char *text, int len) {
    if (!text) return nullptr;
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    char *out = (char *)malloc(n + 1);
    str_urldecode(out, text, (int)n);
    return out;
}

// "true" gives 1, while null, empty or "false" give 0. Anything else is read in base 10, so
// "12abc" gives 12.
int64_t ns_http_strtoint(const char *text) {
    if (!text || !*text || !strcmp(text, "false")) return 0;
    if (!strcmp(text, "true")) return 1;
    return strtoll(text, nullptr, 10);
}

// Grows dest with realloc; a null dest starts a new string and a null text appends nothing. The
// caller must keep the returned pointer, because the old one may be gone.
char *ns_http_strcat(char *dest, const char *text) {
    size_t have = dest ? strlen(dest) : 0, add = text ? strlen(text) : 0;
    dest = (char *)realloc(dest, have + add + 1);
    memcpy(dest + have, text ? text : "", add + 1);
    return dest;
}

// Codes outside the map give a fixed name.
const char *ns_http_get_error_name(int code) {
    return code >= 0 && code < errno_count ? http_errno_name((enum http_errno)code) : "HPE_UNKNOWN";
}

const char *ns_http_get_error_description(int code) {
    return code >= 0 && code < errno_count ? http_errno_description((enum http_errno)code)
                                           : "an unknown error occurred";
}

// Takes the extension without its dot. Unknown or null extensions get application/octet-stream.
const char *ns_http_get_mime_type(const char *ext) {
    const void *m =
        ext ? bsearch(ext, mime_types, sizeof mime_types / sizeof *mime_types, sizeof *mime_types, mime_cmp) : nullptr;
    return m ? ((const mime_t *)m)->type : "application/octet-stream";
}
