// What the core client's files share: the row index, the log and the two halves' entry points.
#pragma once

#include <cstdint>
#include <vector>

#include "rpc/corc.h"

// One row naming a core variable. Sorted by core variable, then row, so the rows of one
// variable come in row order.
struct corc_entry_t {
    int32_t varid;
    int32_t row;
    bool operator<(const corc_entry_t &o) const { return varid != o.varid ? varid < o.varid : row < o.row; }
};

extern std::vector<corc_entry_t> corc_index;  // index_by_varid
extern int32_t *corc_varid_by_index;          // -1: the row names no core variable

// A client log line; number is the connection for lines about its messages, 0 for the others.
void corc_log(uint32_t number, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Poll handler: the file check once a second, then the reconnect check.
void corc_poll(void);
// Resubscribes when the connection has connected again since the last subscription or the
// subscription was closed.
void corc_check_connection(void);
// Unsubscribes and subscribes "update" anew for the rows of the current table.
void corc_resubscribe(void);
// Applies the data of one "update" message; number is the connection it came on.
void corc_apply_update(const json_tok_t *data, uint32_t number);
void corc_sub_init(void);
void corc_sub_free(void);
