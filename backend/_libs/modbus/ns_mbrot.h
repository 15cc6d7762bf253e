// ns_mbrot: Modbus RTU frames tunnelled through TCP (a serial gateway's TCP port). The same
// clients, listening ports, events and contexts as ns_mbtcp, with RTU framing in place of MBAP:
// frame events carry an ns_mbrtu_frame_t whose CRC has been tested, and every connection parses
// responses. A CRC mismatch or unlisted function code fails the parse with this module's codes.
//
// Ownership: as ns_mbtcp; listener records live until ns_mbrot_free.
#pragma once

#include <stdint.h>

#include "modbus/ns_mbrtu.h"
#include "modbus/ns_mbtcp.h"

enum { NS_TAG_MBROT = 9 };

enum {
    NS_MBROT_ERROR_BAD_CRC = 2430,
    NS_MBROT_ERROR_UNKNOWN_FUNCTION = 2431,
};

typedef ns_mbtcp_t ns_mbrot_t;

void ns_mbrot_init(void);  // registers the error codes and starts the network layer, once
void ns_mbrot_free(void);  // closes the listening ports, frees their records and the network layer
ns_conn_t *ns_mbrot_listen(uint16_t port, ns_mbtcp_callback_t cb, void *user_data);
ns_mbrot_t *ns_mbrot_create(const char *host, uint16_t port, uint32_t timeout, int keepalive, ns_mbtcp_callback_t cb,
                            void *user_data);
void ns_mbrot_connect(ns_mbrot_t *ctx);
void ns_mbrot_disconnect(ns_mbrot_t *ctx);
void ns_mbrot_delete(ns_mbrot_t *ctx);
int ns_mbrot_serialize(uint8_t *out, const ns_mbrtu_frame_t *frame);  // as ns_mbrtu_serialize
// Returns the bytes queued, or -1 for a frame ns_mbrot_serialize refuses (nothing is sent).
int ns_mbrot_send(ns_mbrot_t *ctx, const ns_mbrtu_frame_t *frame);
ns_mbrot_t *ns_mbrot_get_connection(uint32_t id);

extern void (*ns_mbrot_on_log)(const char *text);
