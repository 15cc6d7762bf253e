// drv_calc: variables computed from core variables, generators, clocks, echo times and
// aggregates of the outside "server" service.
#include "drv_calc.h"

int main() {
    init_errors();
    calc_setup();
    return drv_main();
}
