// builder: builds the variable files from the project tree and from the build file.
#include "base/xson.h"
#include "builder.h"
#include "rpc/service.h"

int main() {
    xson_param_directive = "proto";
    xson_param_proto_root = "proto";
    service_default_param_title = "builder";
    service_default_param_unix_socket = "builder.us";
    service_default_param_tcp_port = 11303;
    // A subscriber waits out the whole build, whose packing steps may be quiet for long.
    service_default_param_inactivity_timeout = 0;
    service_default_param_logger_multithread = 1;
    service_on_config = builder_config;
    service_on_init = builder_init;
    service_on_start = builder_start;
    service_on_stop = builder_stop;
    service_on_poll = builder_poll;
    service_on_free = builder_free;
    return service_main();
}
