// bus_export: core variables served to Modbus TCP clients.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>

#include "bus_export.h"
#include "rpc/corc.h"
#include "rpc/service.h"

namespace {

const char *param_modbus_port = "502";
// Loopback only unless the installer opens it: a Modbus client may write every mapped variable.
const char *param_modbus_allowed_ip = "127.0.0.1";
const char *param_vars_file;
uint8_t param_log_core = 1;
uint8_t param_log_mb;
char default_vars_file[256];

void log_core(const char *line) { logger(service_logger, "CORE %s", line); }
void log_mb(const char *line) { logger(service_logger, "  MB %s", line); }

void cb_service_config(cfg_t *cfg) {
    param_modbus_port = cfg_str(cfg, "modbus_port", param_modbus_port);
    param_modbus_allowed_ip = cfg_str(cfg, "modbus_allowed_ip", param_modbus_allowed_ip);
    snprintf(default_vars_file, sizeof default_vars_file, "../../data/vars/%s.json", service_default_param_title);
    param_vars_file = cfg_path(cfg, "vars_file", default_vars_file);
}

void cb_service_conflog(cfg_t *cfg) {
    param_log_core = cfg_flag(cfg, "log_core", 1) && service_param_logger_enabled;
    param_log_mb = cfg_flag(cfg, "log_mb", 0) && service_param_logger_enabled;
}

// The system's longest accept queue: a SCADA that opens many connections at once (or many
// SCADAs after a restart) would otherwise wait on SYN retries.
int listen_backlog(void) {
    int n = 0;
    if (FILE *f = fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (fscanf(f, "%d", &n) != 1) n = 0;
        fclose(f);
    }
    return n > 0 ? n : SOMAXCONN;
}

// Listeners on every port of the list; 0 and words that are no number are skipped, the words
// said: a typo would leave its port without a listener, or the export without any.
void listen_ports(void) {
    std::string list = param_modbus_port ? param_modbus_port : "";
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        std::string word = list.substr(at, end - at);
        at = end + 1;
        char *stop = nullptr;
        unsigned long port = strtoul(word.c_str(), &stop, 10);
        if (word.empty() || (!*stop && port == 0)) continue;
        if (*stop || port > 65535) {
            service_log(0, "warning: modbus_port: \"%s\" is no port (1 to 65535), skipped", word.c_str());
            continue;
        }
        service_log_app(0, "listen modbus port: %lu", port);
        if (be_default_port == 0) be_default_port = uint16_t(port);
        ns_conn_t *l = ns_mbtcp_listen(uint16_t(port), cb_ns_mbtcp, reinterpret_cast<void *>(uintptr_t(port)));
        if (l) {
            auto *a = static_cast<ns_tcp_addr_t *>(l->addr);
            free(a->allowed_ip);
            a->allowed_ip = strdup(param_modbus_allowed_ip ? param_modbus_allowed_ip : "127.0.0.1");
        }
    }
}

void cb_service_init(void) {
    service_t *core = service_get("core");
    if (!core || !core->rpc) {
        fprintf(stderr, "bus_export: services.json names no enabled service core; nothing to serve\n");
        exit(1);
    }
    corc_on_log = param_log_core ? log_core : nullptr;
    ns_mbtcp_on_log = param_log_mb ? log_mb : nullptr;
    corc_on_update = cb_corc_update;
    corc_on_before_unload = cb_corc_before_unload;
    corc_on_upload_var = cb_corc_upload_var;
    corc_on_after_upload = cb_corc_after_upload;
    corc_param_vars_file = param_vars_file;
    corc_param_var_size = sizeof(export_var_t);
    corc_param_connection = core->rpc;
    corc_init();
    ns_mbtcp_init();
    be_request_timeout = uint32_t(core->timeout);
    be_default_port = 0;
    ns_param_listen_queue_size = listen_backlog();
    listen_ports();
    be_map_init();
}

void cb_service_free(void) {
    corc_free();
    ns_mbtcp_free();
    be_drop_pending_writes();
    be_map_free();
}

}  // namespace

int main() {
    service_default_param_title = "bus_export";
    service_default_param_unix_socket = "bus_export.us";
    service_default_param_tcp_port = 11308;
    service_on_config = cb_service_config;
    service_on_conflog = cb_service_conflog;
    service_on_init = cb_service_init;
    service_on_free = cb_service_free;
    service_on_shrink = [] { return corc_shrink() + be_map_shrink(); };
    return service_main();
}
