// drv_locate: the GPS driver, a client of gpsd daemons that publishes members of their reports.
#include "drv/drv.h"
#include "locate.h"

int main() {
    locate_init_errors();
    drv_default_param_title = "drv_locate";
    drv_default_param_unix_socket = "drv_locate.us";
    drv_default_param_tcp_port = 11209;
    drv_param_var_data_size = sizeof(locate_var_t);
    drv_param_node_data_size = sizeof(locate_node_t);
    drv_on_init = locate_init;
    drv_on_free = locate_free;
    drv_on_upload_node = locate_upload_node;
    drv_on_unload_node = locate_unload_node;
    drv_on_upload_var = locate_upload_var;
    drv_on_after_upload = locate_after_upload;
    return drv_main();
}
