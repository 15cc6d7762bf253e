// drv_locate: publishes members of the JSON reports of gpsd daemons. Each node is one gpsd,
// reached by a reconnecting TCP client; each variable follows one member (a name or a "/" path)
// of the reports of one class from one node. Variables are read-only.
// Ownership: node and variable records live in the framework's data areas (drv_nodes_data,
// drv_vars_data) from one load of the variable file to the next; their texts point into the
// loaded file. The connections belong to the event loop; a node's connection carries the node
// record as user data until the node is unloaded. Main thread only.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "net/ns.h"

enum {
    DRV_LOCATE_ERROR_PARAMETER = 4230,       // a report of the class came without the member
    DRV_LOCATE_ERROR_DAEMON_OFFLINE = 4231,  // after a load, and while the node is not connected
    DRV_LOCATE_ERROR_WAIT_DATA = 4232,       // connected, no report has set the variable yet
};

// Longest report held while it arrives; a longer one means a broken peer and ends the
// connection, so a stream without an end cannot take the device's memory.
#define LOCATE_REPORT_MAX 65536u
// Bytes one read pass takes from a node: a peer that sends without pause must not hold the
// event loop from every other connection; the rest is read on the next tick (or edge).
#define LOCATE_PASS_MAX   65536u

struct locate_node_t {
    uint32_t index;
    const char *host;
    uint16_t port;
    uint16_t timeout;           // ms: connect, reconnect and inactivity
    const char *watch_request;  // sent once after every connect; "" sends nothing
    ns_conn_t *conn;            // none while unloaded
    bool backlog;               // a read pass stopped at LOCATE_PASS_MAX: read on at the next tick
    json_stream_t stream;       // the check of the report arriving, kept between reads
};

struct locate_var_t {
    uint32_t nodeid;
    const char *klass;      // report class ("class")
    const char *parameter;  // member name or path; "time" is read as an ISO 8601 date
};

void locate_init_errors(void);

// Framework hooks.
void locate_init(void);
void locate_free(void);
void locate_upload_node(int index, const json_tok_t *row);
void locate_unload_node(int index);
void locate_upload_var(int index, const json_tok_t *row);
void locate_after_upload(void);

// Report stream (locate_parse.cpp): the connection's parser: skips white space, consumes one
// complete value (strict JSON: what the shared parser would read leniently is refused) and
// applies it when it is an object, waits for the rest.
int locate_parser(ns_conn_t *c, char *data, uint32_t count);
// Publishes what one report holds for the variables of the node.
void locate_apply(const locate_node_t *node, const json_tok_t *report);
