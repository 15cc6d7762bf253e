// The gpsd report stream: bytes a gpsd (or anything listening on its port) may send, fed to the
// driver's parser with a table of variables on two nodes. Never a crash or a read past the
// bytes; a value is complete only at its last byte; and the reads the stream is cut into never
// change what is published or where the stream fails.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "drv/drv.h"
#include "fuzz_check.h"
#include "fuzz_conn.h"
#include "locate.h"

namespace {

struct outcome_t {
    int failure;
    std::vector<std::pair<double, int16_t>> vars;
};

// Nodes are records only: the target makes no connections.
void upload_node(int index, const json_tok_t *) {
    locate_node_t *node = static_cast<locate_node_t *>(drv_nodes_data) + index;
    *node = locate_node_t{};
    node->index = uint32_t(index);
}

void log_line(const char *format, ...) { (void)format; }

bool setup() {
    char tmpl[] = "/tmp/locate_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    static std::string path = std::string(tmpl) + "/vars.json";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fprintf(f,
            "{\"signature\":\"%s\",\"keys\":{\"nodes\":[\"host\"],\"vars\":[\"name\",\"nodeid\",\"class\","
            "\"parameter\"]},\"rows\":{\"nodes\":[[\"a\"],[\"b\"]],\"vars\":[[\"n\",0,\"TPV\",\"n\"],"
            "[\"t\",0,\"TPV\",\"time\"],[\"deep\",0,\"TPV\",\"sat/1/ss\"],[\"sky\",0,\"SKY\",\"n\"],"
            "[\"other\",1,\"TPV\",\"n\"]]}}",
            std::string(64, 'D').c_str());
    fclose(f);
    drv_param_vars_file = path.c_str();
    drv_param_var_data_size = sizeof(locate_var_t);
    drv_param_node_data_size = sizeof(locate_node_t);
    drv_on_upload_node = upload_node;
    drv_on_upload_var = locate_upload_var;
    drv_on_log_drv = log_line;
    file_change_init();
    drv_load_vars();
    CHECK(drv_vars_count == 5 && drv_nodes_count == 2);
    locate_init();
    return true;
}

outcome_t run(const uint8_t *data, size_t size, size_t piece) {
    drv_push_error_to_all_vars(DRV_LOCATE_ERROR_WAIT_DATA);
    drv_changes_clear();
    ns_conn_t c;
    fuzz_conn_init(&c, NS_F_TCP | NS_F_CLIENT | NS_F_CONNECTED, nullptr);
    c.parser = locate_parser;
    c.user_data = drv_nodes_data;
    // A new connection starts a new stream, as the driver's connect event does.
    json_stream_init(&static_cast<locate_node_t *>(drv_nodes_data)->stream);
    outcome_t out{fuzz_feed(&c, data, size, piece), {}};
    fuzz_conn_free(&c);
    for (uint32_t i = 0; i < drv_vars_count; i++) out.vars.emplace_back(drv_vars[i].value, drv_vars[i].error);
    drv_changes_clear();
    return out;
}

bool same(const outcome_t &a, const outcome_t &b) {
    if (a.failure != b.failure || a.vars.size() != b.vars.size()) return false;
    for (size_t i = 0; i < a.vars.size(); i++)
        if (a.vars[i].second != b.vars[i].second || memcmp(&a.vars[i].first, &b.vars[i].first, sizeof(double)) != 0)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    size_t piece = fuzz_piece(data, size);
    // Shorter than the longest report, so that only the bytes decide where the stream fails.
    if (size >= LOCATE_REPORT_MAX) return 0;
    // The stream check reads exactly the bytes it is given (a copy of just that size lets the
    // sanitizer see a read past them), and checking in pieces ends as checking at once does.
    std::vector<char> bytes(data, data + size);
    json_stream_t whole, parts;
    json_stream_init(&whole);
    json_stream_init(&parts);
    int rc = json_stream_check(&whole, bytes.data(), int(size));
    CHECK(whole.pos >= 0 && size_t(whole.pos) <= size);
    int prc = JSON_ERR_PART;
    for (size_t n = piece ? std::min(piece, size) : size; prc == JSON_ERR_PART;
         n = std::min(n + (piece ? piece : size), size)) {
        std::vector<char> head(bytes.begin(), bytes.begin() + long(n));
        prc = json_stream_check(&parts, head.data(), int(n));
        if (n == size) break;
    }
    CHECK(prc == rc && parts.pos == whole.pos);
    CHECK(same(run(data, size, 0), run(data, size, piece)));
    return 0;
}
