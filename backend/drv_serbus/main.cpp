// drv_serbus: the Modbus driver over Modbus RTU on serial lines.
#include "modbus/drv_mb.h"

int main() {
    drv_default_param_title = "drv_serbus";
    drv_default_param_unix_socket = "drv_serbus.us";
    drv_default_param_tcp_port = 11205;
    return drv_mb_main(DRV_MB_RTU);
}
