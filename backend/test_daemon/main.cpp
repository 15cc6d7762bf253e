// A daemon with only the runtime's own behaviour: socket, port, peers, log and shutdown.
// Each hook leaves an APP line, so a test can see when it ran.
#include "service.h"

int main() {
    service_default_param_title = "test_daemon";
    service_default_param_unix_socket = "test_daemon.us";
    service_default_param_tcp_port = 11290;
    service_default_param_delay_exit = 500;  // polls on after a stop request, as the hub does
    service_on_init = [] { service_log_app(0, "hook init"); };
    service_on_start = [] { service_log_app(0, "hook start"); };
    service_on_exit = [] { service_log_app(0, "hook exit"); };
    service_on_stop = [] { service_log_app(0, "hook stop"); };
    service_on_free = [] { service_log_app(0, "hook free"); };
    service_on_connect = [](service_t *s) { service_log_app(0, "hook connect %s", s->name); };
    service_on_disconnect = [](service_t *s) { service_log_app(0, "hook disconnect %s", s->name); };
    return service_main();
}
