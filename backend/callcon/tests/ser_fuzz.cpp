// Any bytes through every ser reader and the JSON conversion: no read outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jser.h"
#include "ser.h"

static void walk(const uint8_t *el, int64_t n, int depth) {
    des_str(el, n);
    des_blob(el, n, nullptr);
    des_dbl(el, n);
    des_uint16(el, n);
    des_object_int32(el, n, "a");
    des_object_str(el, n, "name");
    des_array_uint8(el, n, 1);
    des_array_object(el, n, 0);
    if (depth > 64) return;
    int64_t pos = 0;
    const char *name;
    while (const uint8_t *v = des_object_iter(el, n, &pos, &name)) walk(v, ser_size(v), depth + 1);
    pos = 0;
    while (const uint8_t *v = des_array_iter(el, n, &pos)) walk(v, ser_size(v), depth + 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so a read one past the end is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
    memcpy(buf.get(), data, size);
    int64_t n = int64_t(size);
    free(jser_to_json(buf.get(), n));
    walk(buf.get(), n, 0);
    return 0;
}
