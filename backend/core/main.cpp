// The hub daemon: binds the drivers' variables into the one table clients see.
#include "core.h"

int main() {
    core_register_errors();
    drv_default_param_title = "core";
    drv_default_param_unix_socket = "core.us";
    drv_default_param_tcp_port = 11200;
    drv_param_values_file = "values.kvdb";
    drv_param_var_data_size = sizeof(core_var_t);
    drv_param_node_data_size = sizeof(core_node_t);
    drv_param_history = 1;
    service_default_param_delay_exit = 500;

    drv_on_config = cb_drv_config;
    drv_on_init = cb_drv_init;
    drv_on_start = cb_drv_start;
    drv_on_stop = cb_drv_stop;
    drv_on_free = cb_drv_free;
    drv_on_upload_node = cb_drv_upload_node;
    drv_on_upload_var = cb_drv_upload_var;
    drv_on_after_upload = cb_drv_after_upload;
    drv_on_before_unload = cb_drv_before_unload;
    drv_on_unload_var = cb_drv_unload_var;
    drv_on_unload_node = cb_drv_unload_node;
    drv_on_subscribe = cb_drv_subscribe;
    drv_on_unsubscribe = cb_drv_unsubscribe;
    drv_on_compare = cb_drv_compare;
    drv_on_set_var = cb_drv_set_var;
    drv_on_loop = cb_drv_loop;
    service_on_connect = cb_service_connected;
    service_on_disconnect = cb_service_disconnected;
    return drv_main();
}
