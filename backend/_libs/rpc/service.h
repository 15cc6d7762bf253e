// service: the skeleton of every daemon. A program sets its defaults and hooks in the globals
// below and calls service_main, which reads the runtime keys, starts the process log and its
// channels, notices a crash of the previous run through "running.tmp", opens the JSON-RPC
// listeners, connects to the peers of "services.json", runs the main loop and shuts down after
// a termination signal.
// Ownership: the peer table is static and filled once at start; service_list returns a heap
// text the caller frees. service_logger and the configuration live until the end of
// service_main. Everything runs on the main thread.
#pragma once

#include <stdint.h>

#include "base/cfg.h"
#include "base/logger.h"
#include "net/ns_http.h"
#include "rpc/ns_rpc.h"

#define SERVICE_NAME_SIZE 32
#define SERVICE_MAX       256
#define SERVICE_TIMEOUT   10000  // ms, a peer's connect and request time-out

// One peer service of "services.json".
struct service_t {
    char name[SERVICE_NAME_SIZE];
    ns_rpc_t *rpc;    // none when disabled
    void *user_data;  // the program's; never read here
    int enabled;
    int connected;
    int timeout;  // ms
    int port;
    char host[SERVICE_NAME_SIZE];
    char unix_socket[SERVICE_NAME_SIZE];
    ns_rpc_callback_t callback;
};

// Program defaults, set before service_main.
extern const char *service_default_param_title;
extern int service_default_param_tcp_port;             // 0: no TCP keys, no TCP listener
extern const char *service_default_param_unix_socket;  // none: no socket keys, no socket listener
extern uint8_t service_default_param_listen_tcp_port;
extern const char *service_default_param_allowed_ip;
extern int service_default_param_inactivity_timeout;
extern uint8_t service_default_param_enabled;
extern int service_default_param_delay_exit;  // ms the loop keeps polling after a stop request
extern uint8_t service_default_param_exit_on_listen_port_error;
extern uint8_t service_default_param_ssl_server;
extern uint8_t service_default_param_ssl_client;
extern uint8_t service_default_param_logger_multithread;

// Runtime parameters, filled from the configuration.
extern int service_param_enabled;
extern int service_param_cpu_core;
extern int service_param_high_priority;
extern int service_param_poll_interval;
extern int service_param_listen_tcp_port;
extern int service_param_tcp_port;
extern int service_param_listen_unix_socket;
extern const char *service_param_unix_socket;
extern int service_param_ssl_enabled;
extern int service_param_logger_enabled;
extern int service_param_logger_print;
extern int service_param_logger_write;
extern const char *service_param_logger_dir;
extern const char *service_param_logger_title;
extern int service_param_logger_maxline;
extern uint64_t service_param_logger_maxsize;
extern uint16_t service_param_logger_maxfiles;
extern uint8_t service_param_log_app;
extern uint8_t service_param_log_service;
extern uint8_t service_param_log_api;
extern uint8_t service_param_log_rpc;
extern uint8_t service_param_log_ws;
extern uint8_t service_param_log_http;
extern uint8_t service_param_log_bnry;
extern uint8_t service_param_log_ns;
extern uint8_t service_param_log_data;

extern logger_t *service_logger;
extern uint8_t service_run_after_crash;

// Hooks (none is skipped).
extern void (*service_on_config)(cfg_t *cfg);
extern void (*service_on_conflog)(cfg_t *cfg);
extern void (*service_on_init)(void);
extern void (*service_on_start)(void);
extern void (*service_on_poll)(void);
extern void (*service_on_exit)(void);
extern void (*service_on_stop)(void);
extern void (*service_on_free)(void);
// Once a second between messages: gives back what the program's own buffers grew to for one
// large message or table; returns the bytes given back.
extern uint64_t (*service_on_shrink)(void);
extern void (*service_on_connect)(service_t *s);
extern void (*service_on_disconnect)(service_t *s);
extern ns_http_callback_t service_on_http;

int service_main(void);

// Served methods and events, registered during init (service_on_init); see ns_rpc_api_request.
void service_api(const char *name, ns_rpc_api_handler_t handler, ns_rpc_api_answer_hook_t hook, const char *params,
                 const char *results);
void service_subscription(const char *event, ns_rpc_subscription_handler_t on_subscribe,
                          ns_rpc_subscription_handler_t on_unsubscribe, const char *data_fields);
void service_exit(void);

// The runtime's own log lines (SRV channel); id 0 writes "[---------]".
void service_log(uint32_t id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void service_log_app(uint32_t number, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sets the layer log hooks of the channels that are on (and clears the others).
void service_set_log_hooks(void);

// Peers. service_load reads a "services.json" (service_main uses the one beside the executable)
// and connects the enabled entries; returns the number of entries.
int service_load(const char *path);
void service_unload(void);  // forgets the table; connections belong to the event loop
service_t *service_get(const char *name);
service_t *service_services(int *count);
char *service_list(void);
