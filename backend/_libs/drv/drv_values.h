// Values persistence: the framework keeps every variable's last time, value, error and
// payload across restarts in a kvdb database, one record per variable name (big-endian):
//   i64 time ms, double value (DBL_MIN: the variable had no value), i16 error,
//   u32 payload length n, then n payload bytes without a NUL.
// The framework opens drv_values at init and closes it at free; persistence is on only
// while that handle is ready. Restored payloads are heap copies owned by the variable.
#pragma once

#include "drv/drv.h"
#include "drv/kvdb.h"

#include <cstdint>

#define DRV_VALUES_HEAD 22  // record bytes before the payload

extern kvdb_t drv_values;
// Writer of the framework's " DRV" lines ("save %ju values", "saved"); none = silent.
extern void (*drv_values_on_log)(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Stores the variable's record under its name; 0, or -1 when the database refused it.
int drv_values_put(kvdb_t *db, const drv_var_t *v);
// Restores time, value, error, payload and the has-value mark from the stored record:
// 1 when one was applied, 0 when there is none or it is shorter than its head. A
// payload that the record does not hold whole is dropped.
int drv_values_get(kvdb_t *db, drv_var_t *v);
// Writes the variables made dirty since the last save, clears their marks, syncs the
// database and resets drv_need_save; nothing while drv_values is not ready.
void drv_save_values(void);
