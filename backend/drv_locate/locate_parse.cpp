// The report stream of a gpsd connection: one JSON value after another, with white space
// (gpsd ends each report with CRLF) between them. Only text that is JSON in full is taken,
// checked by the base library's strict stream check, which keeps its place in the node between
// reads: a report that arrives in many pieces is scanned once, not again from its first byte.
#include <cctype>

#include "drv/drv.h"
#include "locate.h"

namespace {

json_ctx_t ctx;  // shared by every connection: a report is applied before the next is read

}  // namespace

void locate_init(void) {
    json_init_ctx(&ctx);  // read after the strict stream check: the lenient scan is enough
}
void locate_free(void) { json_free_ctx(&ctx); }

int locate_parser(ns_conn_t *c, char *data, uint32_t count) {
    // The parser reads white space before a value as "no value": skipped here, or the report
    // after a line break would be dropped with it.
    uint32_t blanks = 0;
    while (blanks < count && isspace(static_cast<unsigned char>(data[blanks]))) blanks++;
    if (blanks) return int(blanks);

    auto *node = static_cast<locate_node_t *>(c->user_data);
    json_stream_t fresh;
    json_stream_t *st = node ? &node->stream : &fresh;
    if (!node) json_stream_init(st);
    int rc = json_stream_check(st, data, int(count));
    if (rc == JSON_ERR_PART && count >= LOCATE_REPORT_MAX) {
        drv_log_app(c->id, "report longer than %u bytes", LOCATE_REPORT_MAX);
        return -1;
    }
    if (rc == JSON_ERR_PART) return 0;
    int end = st->pos;
    json_stream_init(st);  // the next value starts where this one ends
    // Any other JSON value is consumed: only an object can be a report.
    json_tok_t *report = !rc && data[0] == '{' ? json_read_ctx(&ctx, data, end) : nullptr;
    if (rc || (data[0] == '{' && !report)) {
        drv_log_app(c->id, "malformed report");
        return -1;
    }
    if (report && node) locate_apply(node, report);
    return end;
}
