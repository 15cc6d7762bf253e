// journal: the log viewer, streams new lines of the programs' log files to "log" subscribers.
#include "journal.h"
#include "rpc/service.h"

int main() {
    service_default_param_title = "journal";
    service_default_param_unix_socket = "journal.us";
    service_default_param_tcp_port = 11307;
    service_on_config = journal_config;
    service_on_init = journal_init;
    service_on_poll = journal_poll;
    service_on_free = journal_free;
    return service_main();
}
