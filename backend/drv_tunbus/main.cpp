// drv_tunbus: the Modbus driver over Modbus RTU frames tunnelled through TCP.
#include "modbus/drv_mb.h"

int main() {
    drv_default_param_title = "drv_tunbus";
    drv_default_param_unix_socket = "drv_tunbus.us";
    drv_default_param_tcp_port = 11208;
    return drv_mb_main(DRV_MB_ROT);
}
