// Variable files as a configuration tool or a damaged disk may leave them: loading (twice,
// so the reload path that carries values over by name runs too) must keep or replace the
// table, never crash or leak, and every loaded name must find its own variable.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/file.h"
#include "drv/drv.h"
#include "fuzz_check.h"

namespace {

std::string path;

struct var_data_t {
    int64_t addr;
    uint64_t mask;
    double scale;
    const char *unit;
    const json_tok_t *extra;
};

void upload_var(int i, const json_tok_t *row) {
    var_data_t *d = (var_data_t *)drv_vars_data + i;
    d->addr = drv_get_param_int(row, "addr", -1);
    d->mask = drv_get_param_uint(row, "mask", 0);
    d->scale = drv_get_param_dbl(row, "scale", 1);
    d->unit = drv_get_param_str(row, "unit", "");
    d->extra = drv_get_param_json(row, "extra");
}

void upload_node(int, const json_tok_t *row) {
    drv_get_param_str(row, "host", "none");
    drv_get_param_int(row, "port", 502);
}

void log_line(const char *format, ...) { (void)format; }

bool setup() {
    char tmpl[] = "/tmp/drv_load_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    path = std::string(tmpl) + "/vars.json";
    drv_param_vars_file = path.c_str();
    drv_param_var_data_size = sizeof(var_data_t);
    drv_param_node_data_size = 8;
    drv_on_upload_var = upload_var;
    drv_on_upload_node = upload_node;
    drv_on_log_drv = log_line;
    file_change_init();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size > 1 << 16) return 0;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    for (int pass = 0; pass < 2; pass++) {
        drv_load_vars();
        for (uint32_t i = 0; i < drv_vars_count; i++) {
            const char *name = drv_vars[i].name;
            if (!name) continue;
            int k = drv_index_by_name(name);
            CHECK(k >= int(i) && !strcmp(drv_vars[k].name, name));
        }
    }
    unload_vars();
    drv_free_vars();
    return 0;
}
