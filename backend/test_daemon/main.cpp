// A daemon with only the runtime's own behaviour: socket, port, peers, log and shutdown.
#include "service.h"

int main() {
    service_default_param_title = "test_daemon";
    service_default_param_unix_socket = "test_daemon.us";
    service_default_param_tcp_port = 11290;
    return service_main();
}
