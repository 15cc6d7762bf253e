// Modbus driver: program start, shared by the three builds.
#include "modbus/drv_mb.h"

#include "net/ns.h"

// Every hook is set before drv_main, which calls them; drv_mb_setup runs first so the build's
// error codes and record sizes are fixed before any load.
int drv_mb_main(int build) {
    drv_mb_setup(build);
    ns_param_buffer_size = 1024;
    drv_mb_on_log = drv_log_app;
    drv_mb_on_answer = drv_response_set_var;
    drv_on_init = drv_mb_init;
    drv_on_free = drv_mb_free;
    drv_on_conflog = drv_mb_conflog;
    drv_on_upload_node = drv_mb_upload_node;
    drv_on_upload_var = drv_mb_upload_var;
    drv_on_after_upload = drv_mb_after_upload;
    drv_on_before_unload = drv_mb_before_unload;
    drv_on_loop = drv_mb_loop;
    drv_on_set_var = drv_mb_set_var;
    // The framework's result is the program's exit status.
    return drv_main();
}
