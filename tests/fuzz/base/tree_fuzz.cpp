// A project tree as a user interface may leave it: the input, split at form feeds, gives the
// project's "@prop.json", a prototype's "@content.json", and two nodes' "@prop.json" (one of
// them in a gateway). The compiled build input goes through the expansion and the model as a
// build would (nothing is written). Any text must give a build input that is JSON, errors
// counted rather than crashes, and a bounded expansion.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/xson.h"
#include "build.h"
#include "fuzz_check.h"

namespace {

std::string root;
const char *const FILES[] = {"/p/@prop.json", "/p/prototypes/a.prototype/@content.json", "/p/nodes/n.node/@prop.json",
                             "/p/nodes/g.gateway/@prop.json"};

bool setup() {
    char tmpl[] = "/tmp/tree_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    for (const char *d :
         {"/p", "/p/prototypes", "/p/prototypes/a.prototype", "/p/nodes", "/p/nodes/n.node", "/p/nodes/g.gateway"})
        if (mkdir((root + d).c_str(), 0700) != 0) abort();
    build_param_projects_dir = strdup(root.c_str());
    build_param_local_dir = build_param_projects_dir;
    xson_param_directive = "proto";
    xson_param_proto_root = "proto";
    xson_param_max_size = 1 << 20;
    return true;
}

void write(const std::string &path, const uint8_t *data, size_t size) {
    if (!size) {
        unlink(path.c_str());  // a missing file is a case of its own
        return;
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    size_t at = 0;
    for (const char *name : FILES) {
        const uint8_t *end = static_cast<const uint8_t *>(memchr(data + at, '\f', size - at));
        size_t n = end ? size_t(end - (data + at)) : size - at;
        write(root + name, data + at, n);
        at = end ? at + n + 1 : size;
    }
    build_t tree;
    build_init(&tree);
    std::string input = build_projects_input(&tree);
    build_free(&tree);
    json_tok_t *parsed = json_safe(input.data(), int(input.size()));
    CHECK(parsed != nullptr);
    json_free(parsed);

    xson_err_t err;
    json_tok_t *expanded = xson(input.data(), int(input.size()), &err);
    CHECK(expanded || err.code == XSON_ERR_SIZE || err.code == XSON_ERR_DEPTH);
    if (expanded) {
        build_t b;
        build_init(&b);
        build_parse_vars(&b, json_param_tok(expanded, "vars"));
        build_parse_nodes(&b, json_param_tok(expanded, "nodes"));
        build_parse_expr(&b);
        for (const build_dev_t &dev : b.devs)
            for (const build_srv_t &srv : dev.services) {
                std::string table = build_table_text(&srv);
                json_tok_t *t = json_safe(table.data(), int(table.size()));
                CHECK(t != nullptr);
                json_free(t);
            }
        build_free(&b);
        json_free(expanded);
    }
    return 0;
}
