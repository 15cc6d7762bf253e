// drv_netbus: the Modbus driver over Modbus TCP.
#include "modbus/drv_mb.h"

int main() {
    drv_default_param_title = "drv_netbus";
    drv_default_param_unix_socket = "drv_netbus.us";
    drv_default_param_tcp_port = 11203;
    return drv_mb_main(DRV_MB_TCP);
}
