// Configuration files as an operator may leave them: the main file and, after a form feed in
// the input, the defaults file. Opening, the getters and the JSON view must cope with any
// text, and the text of a parsed file must read back to the same text, or every rewrite would
// change the operator's file again.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/cfg.h"
#include "fuzz_check.h"

namespace {

std::string main_path, def_path;

bool setup() {
    char tmpl[] = "/tmp/cfg_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    main_path = std::string(tmpl) + "/config.cfg";
    def_path = std::string(tmpl) + "/config.default";
    return true;
}

void write(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

std::string text_of(const cfg_list_t *list) {
    uint64_t n = 0;
    char *text = cfg_list_text(list, &n);
    std::string out(text ? text : "", text ? size_t(n) : 0);
    free(text);
    return out;
}

// Text written from a parse parses to a list that writes the same text. Lines are C texts
// once parsed, so the promise holds for the text before a NUL; and the reader takes one CR
// off a line end, so a value ending in CRs loses one per rewrite: such texts are left out.
void check_round_trip(const uint8_t *data, size_t size, int raw_keys) {
    size = strnlen((const char *)data, size);
    if (memmem(data, size, "\r\r", 2)) return;
    cfg_list_t *first = cfg_list_parse((const char *)data, size, raw_keys);
    std::string text = text_of(first);
    cfg_list_t *again = cfg_list_parse(text.data(), text.size(), raw_keys);
    CHECK(text_of(again) == text);
    cfg_list_free(first);
    cfg_list_free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size > 1 << 16) return 0;
    const uint8_t *ff = (const uint8_t *)memchr(data, '\f', size);
    size_t main_size = ff ? size_t(ff - data) : size;
    write(main_path, data, main_size);
    if (ff) write(def_path, ff + 1, size - main_size - 1);
    else
        unlink(def_path.c_str());

    cfg_t *cfg = cfg_open(main_path.c_str(), def_path.c_str());
    CHECK(cfg);
    cfg_str(cfg, "name", "gateway");
    cfg_group_str(cfg, "net", "ip", "0.0.0.0");
    cfg_int(cfg, "port", 80);
    cfg_uint(cfg, "size", 7);
    cfg_dbl(cfg, "scale", 1.5);
    cfg_path(cfg, "dir", "data");
    cfg_exist(cfg, "port");
    cfg_set_group_int(cfg, "net", "mtu", 1500);
    cfg_set_str(cfg, "name", "changed");
    cfg_count(cfg);
    free(cfg_get_json(cfg));
    cfg_free(cfg);

    check_round_trip(data, main_size, 0);
    check_round_trip(data, main_size, 1);
    return 0;
}
