// The report stream of a gpsd connection: one JSON object after another, with white space
// (gpsd ends each with CRLF) between them.
#include <cctype>

#include "drv/drv.h"
#include "locate.h"

namespace {

json_ctx_t ctx;  // shared by every connection: a report is applied before the next is read

}  // namespace

void locate_init(void) { json_init_ctx(&ctx); }
void locate_free(void) { json_free_ctx(&ctx); }

int64_t locate_report_end(const char *data, uint32_t count) {
    if (count == 0) return 0;
    if (data[0] != '{' && data[0] != '[') return -1;
    uint32_t depth = 0;
    bool in_string = false;
    for (uint32_t i = 0; i < count; i++) {
        char ch = data[i];
        if (in_string) {
            if (ch == '\\') i++;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '{' || ch == '[') {
            depth++;
        } else if ((ch == '}' || ch == ']') && --depth == 0) {
            return int64_t(i) + 1;
        }
    }
    return 0;
}

int locate_parser(ns_conn_t *c, char *data, uint32_t count) {
    // The parser reads white space before a value as "no value": skipped here, or the report
    // after a line break would be dropped with it.
    uint32_t blanks = 0;
    while (blanks < count && isspace(static_cast<unsigned char>(data[blanks]))) blanks++;
    if (blanks) return int(blanks);

    int64_t end = locate_report_end(data, count);
    if (end == 0 && count >= LOCATE_REPORT_MAX) {
        drv_log_app(c->id, "report longer than %u bytes", LOCATE_REPORT_MAX);
        return -1;
    }
    if (end == 0) return 0;
    json_tok_t *report = end > 0 ? json_read_ctx(&ctx, data, int(end)) : nullptr;
    if (!report) {
        drv_log_app(c->id, "malformed report");
        return -1;
    }
    if (c->user_data) locate_apply(static_cast<const locate_node_t *>(c->user_data), report);
    return int(end);
}
