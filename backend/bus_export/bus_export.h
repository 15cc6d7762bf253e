// bus_export: core variables served to Modbus TCP clients as coils, discrete inputs, holding and
// input registers. The core client loads the variable file and delivers the core's changes; the
// register map turns each row into registers (bus_export_map.cpp) and the server answers the
// requests of every listening port and forwards writes to the core (bus_export_serve.cpp).
//
// Ownership: the records live in corc_vars from one load to the next, their names are the core
// client's copies; the register index and the pending writes are this module's and are emptied before every reload.
// Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "modbus/ns_mbtcp.h"

enum { BE_REG_NONE = 0, BE_REG_CL = 1, BE_REG_DI = 2, BE_REG_HR = 3, BE_REG_IR = 4 };

// Modbus exception codes the server answers with.
enum {
    BE_EX_ILLEGAL_FUNCTION = 1,
    BE_EX_ILLEGAL_ADDRESS = 2,
    BE_EX_ILLEGAL_VALUE = 3,
    BE_EX_DEVICE_FAILURE = 4,
    BE_EX_DEVICE_BUSY = 6,
    BE_EX_TARGET_NO_RESPONSE = 0x0B,  // a forwarded write got no answer in time: its outcome is unknown
};

// One row of the variable file: the core client's per-row record.
struct export_var_t {
    const char *name;
    uint16_t port;
    uint16_t address;
    uint8_t reg_type;  // BE_REG_
    uint8_t unit;
    uint8_t format;  // MODBUS_ format code
    uint8_t regs;    // 1 or 2
    double value;
};

// One register of a variable. Sorted by key, then by variable, so that the first entry of a key
// (the one reads and updates use) is the same at every load.
struct reg_entry_t {
    int64_t key;
    int32_t var;
    uint16_t content;
};

extern std::vector<reg_entry_t> reg_index;
extern uint16_t be_default_port;  // the first port of "modbus_port"

int64_t be_key(uint16_t port, uint8_t unit, uint8_t type, uint16_t address);
export_var_t *be_var(int32_t index);
// Position of the first entry of the key, or -1.
int64_t be_first(int64_t key);
uint16_t get_var_value_in_bytes(int64_t key);
void update_var_value(export_var_t *v, double value);

// Register map: the core client's hooks and the method "map".
void be_map_init(void);
void be_map_free(void);
// Gives back what the answer of "map" grew to; returns the bytes.
uint64_t be_map_shrink(void);
void cb_corc_upload_var(int32_t index, const json_tok_t *row);
void cb_corc_before_unload(void);
void cb_corc_after_upload(void);
void cb_corc_update(int32_t index, uint64_t time, double value, int32_t error, const json_tok_t *payload);

// Server.
extern bool be_subscribed;           // set by the first change from the core; until then exception 6
extern uint32_t be_request_timeout;  // ms a "set" may take at the core; also how long half a value waits
int cb_ns_mbtcp(ns_mbtcp_t *ctx, int event, void *data, void *user_data);
// Drops the writes waiting for the core and the halves of values (reload, stop).
void be_drop_pending_writes(void);
