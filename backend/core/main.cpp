// The hub daemon: binds the drivers' variables into the one table clients see.
#include "core.h"

int main() {
    core_register_errors();
    core_setup();
    return drv_main();
}
