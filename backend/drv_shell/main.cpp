// drv_shell: variables read from and written through shell commands.
#include "drv_shell.h"

int main() {
    drv_default_param_title = "drv_shell";
    drv_default_param_unix_socket = "drv_shell.us";
    drv_default_param_tcp_port = 11206;
    drv_param_var_data_size = sizeof(shell_var_t);
    drv_param_rand_period = 0;
    drv_on_init = shell_init;
    drv_on_free = shell_free;
    drv_on_loop = shell_loop;
    drv_on_set_var = shell_set_var;
    drv_on_upload_var = shell_upload_var;
    drv_on_unload_var = shell_unload_var;
    drv_on_before_unload = shell_before_unload;
    // The cache hooks run a command for the first waiter of a key, hand its parsed output to every
    // waiter, and free stored outputs.
    rcache_on_request = shell_on_request;
    rcache_on_response = shell_on_response;
    rcache_on_free = shell_on_free;
    // Outputs are aged on the due time of the read, not on the time of the pass, so a late pass
    // cannot make a variable skip its period.
    rcache_param_clock = shell_due_clock;
    return drv_main();
}
