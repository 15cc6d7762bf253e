// Expression texts from the variable file: compiling and evaluating any text must end
// with a value or an error code, never a crash, a hang or undefined behaviour.
#include "drv/drv_expr.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

double value_error(int32_t var, int *error) {
    *error = var % 7 == 3 ? 4000 : 0;
    return var * 0.5 - 3;
}
double plain(int32_t var) { return var; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    drv_expr_t expr{};
    drv_parse_expr(text.c_str(), &expr);
    int error = 0;
    drv_get_expr_value(&expr, value_error, plain, plain, plain, &error);
    drv_get_expr_value(&expr, value_error, plain, plain, plain, &error);  // state kept between runs
    drv_free_expr(&expr);
    return 0;
}
