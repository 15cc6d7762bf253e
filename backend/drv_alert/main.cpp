// The alarm driver: alarms over core variables, published as bit masks with their details.
#include "drv_alert.h"

int main() {
    alert_setup();
    return drv_main();
}
