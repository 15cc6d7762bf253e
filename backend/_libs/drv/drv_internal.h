// What only the driver framework's own files (and its tests) use: the channel log macro and
// the history steps shared by the update side and the history ring.
#pragma once

#include "drv/drv.h"

// A " DRV" channel line through the framework's hook; silent without one.
#define LOG_DRV(...)                                     \
    do {                                                 \
        if (drv_on_log_drv) drv_on_log_drv(__VA_ARGS__); \
    } while (0)

// Buffers of the framework beyond this many bytes, grown for one large answer, message or
// table, are given back between passes (drv_main.cpp's shrink step).
constexpr uint64_t DRV_SHRINK_KEEP = 65536;
uint64_t drv_update_shrink(void);   // the messages' texts and the pass's scratch lists
uint64_t drv_methods_shrink(void);  // the answers' writer and the stringify buffer

// The history steps the update side runs (drv_history.cpp). Records of the ring own their
// payloads.
void drv_history_init(void);  // the ring, with capacity buffer_size (history build)
void drv_history_free(void);
void drv_history_number(void);  // ids for the queued changes of history-marked variables
// Moves the numbered changes into the ring, after their notification: the queue's records
// give up their payloads to the ring.
void drv_history_keep(void);
// After each load: counts the marked variables; a table of another signature empties the history.
void drv_history_upload(void);
uint32_t drv_history_count(void);
const drv_change_t *drv_history_get(uint32_t i);  // oldest first

// Name -> index over one table's variables (drv_names.cpp): open addressing over slots of
// index + 1 (0 = empty), at most half full. Names are compared in the table itself, so the
// index costs 8 to 16 bytes a variable and no allocation per name.
struct drv_names_t {
    uint32_t *slots;
    uint32_t mask;  // slot count - 1; no slots while empty
};
// Indexes every named variable; for duplicate names the later row wins.
void drv_names_build(drv_names_t *n, const drv_var_t *vars, uint32_t count);
// Index of the name in the table the index was built over, -1 when it is not there.
int64_t drv_names_find(const drv_names_t *n, const drv_var_t *vars, const char *name);
void drv_names_free(drv_names_t *n);
