// The report stream of a gpsd connection: one JSON value after another, with white space
// (gpsd ends each report with CRLF) between them. Only text that is JSON in full is taken: the
// shared parser is lenient (bare names, trailing commas, any text as a number), and a report
// it would read leniently must not publish values.
#include <cctype>
#include <cstring>

#include "drv/drv.h"
#include "locate.h"

namespace {

json_ctx_t ctx;  // shared by every connection: a report is applied before the next is read

constexpr int64_t MORE = 0, BAD = -1;

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// The end of the string whose opening quote is at i.
int64_t string_end(const char *d, uint32_t n, uint32_t i) {
    for (i++; i < n; i++) {
        auto ch = static_cast<unsigned char>(d[i]);
        if (ch == '"') return int64_t(i) + 1;
        if (ch < 0x20) return BAD;
        if (ch != '\\') continue;
        if (++i >= n) return MORE;
        if (d[i] != 'u') {
            if (!d[i] || !strchr("\"\\/bfnrt", d[i])) return BAD;
            continue;
        }
        for (int k = 0; k < 4; k++) {
            if (++i >= n) return MORE;
            if (!isxdigit(static_cast<unsigned char>(d[i]))) return BAD;
        }
    }
    return MORE;
}

// Digits from j on: how many.
uint32_t digits(const char *d, uint32_t n, uint32_t &j) {
    uint32_t start = j;
    while (j < n && is_digit(d[j])) j++;
    return j - start;
}

// The end of the number, "true", "false" or "null" at i. One that reaches the end of the data
// may go on in the next read; one followed by a letter, digit or sign is no JSON ("4.5x").
int64_t scalar_end(const char *d, uint32_t n, uint32_t i) {
    uint32_t j = i;
    if (d[j] == 't' || d[j] == 'f' || d[j] == 'n') {
        const char *word = d[j] == 't' ? "true" : d[j] == 'f' ? "false" : "null";
        for (; *word; word++, j++) {
            if (j >= n) return MORE;
            if (d[j] != *word) return BAD;
        }
    } else {
        if (d[j] == '-') j++;
        if (j >= n) return MORE;
        if (d[j] == '0') j++;
        else if (!digits(d, n, j))
            return BAD;
        if (j < n && d[j] == '.' && !digits(d, n, ++j)) return j >= n ? MORE : BAD;
        if (j < n && (d[j] == 'e' || d[j] == 'E')) {
            if (++j < n && (d[j] == '+' || d[j] == '-')) j++;
            if (!digits(d, n, j)) return j >= n ? MORE : BAD;
        }
    }
    if (j >= n) return MORE;
    if (isalnum(static_cast<unsigned char>(d[j])) || d[j] == '.' || d[j] == '-' || d[j] == '+') return BAD;
    return j;
}

}  // namespace

void locate_init(void) { json_init_ctx(&ctx); }
void locate_free(void) { json_free_ctx(&ctx); }

int64_t locate_value_end(const char *data, uint32_t count) {
    // What the scan expects next; the open containers are on the stack, as deep as the shared
    // parser accepts.
    enum { VALUE, FIRST_VALUE, FIRST_NAME, NAME, COLON, AFTER } next = VALUE;
    char open[JSON_MAX_LEVELS];
    uint32_t depth = 0, i = 0;
    for (;;) {
        while (i < count && is_blank(data[i])) i++;
        if (i >= count) return MORE;
        char ch = data[i];
        int64_t end = BAD;
        switch (next) {
        case AFTER:
            if (ch == ',') {
                next = open[depth - 1] == '{' ? NAME : VALUE;
                i++;
                continue;
            }
            if (ch != (open[depth - 1] == '{' ? '}' : ']')) return BAD;
            end = i + 1;
            depth--;
            break;
        case COLON:
            if (ch != ':') return BAD;
            next = VALUE;
            i++;
            continue;
        case FIRST_NAME:
        case NAME:
            if (next == FIRST_NAME && ch == '}') {
                end = i + 1;
                depth--;
                break;
            }
            if (ch != '"') return BAD;
            end = string_end(data, count, i);
            if (end <= 0) return end;
            i = uint32_t(end);
            next = COLON;
            continue;
        case FIRST_VALUE:
        case VALUE:
            if (next == FIRST_VALUE && ch == ']') {
                end = i + 1;
                depth--;
                break;
            }
            if (ch == '{' || ch == '[') {
                if (depth == JSON_MAX_LEVELS) return BAD;
                open[depth++] = ch;
                next = ch == '{' ? FIRST_NAME : FIRST_VALUE;
                i++;
                continue;
            }
            end = ch == '"' ? string_end(data, count, i) : scalar_end(data, count, i);
            if (end <= 0) return end;
            break;
        }
        // A value ended at end.
        if (depth == 0) return end;
        i = uint32_t(end);
        next = AFTER;
    }
}

int locate_parser(ns_conn_t *c, char *data, uint32_t count) {
    // The parser reads white space before a value as "no value": skipped here, or the report
    // after a line break would be dropped with it.
    uint32_t blanks = 0;
    while (blanks < count && isspace(static_cast<unsigned char>(data[blanks]))) blanks++;
    if (blanks) return int(blanks);

    int64_t end = locate_value_end(data, count);
    if (end == MORE && count >= LOCATE_REPORT_MAX) {
        drv_log_app(c->id, "report longer than %u bytes", LOCATE_REPORT_MAX);
        return -1;
    }
    if (end == MORE) return 0;
    // Any other JSON value is consumed: only an object can be a report.
    json_tok_t *report = end > 0 && data[0] == '{' ? json_read_ctx(&ctx, data, int(end)) : nullptr;
    if (end < 0 || (data[0] == '{' && !report)) {
        drv_log_app(c->id, "malformed report");
        return -1;
    }
    if (report && c->user_data) locate_apply(static_cast<const locate_node_t *>(c->user_data), report);
    return int(end);
}
