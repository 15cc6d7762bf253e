// Values persistence: the framework's values records in its kvdb database.
#include "drv/drv_values.h"

#include "base/err.h"
#include "base/hton.h"

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

kvdb_t drv_values;
void (*drv_values_on_log)(const char *format, ...) = nullptr;

// Asks kvdb_set for an empty area of DRV_VALUES_HEAD plus payload bytes and fills it in place:
// time at 0, value at 8, error at 16 and payload length at 18, so 8+8+2+4 makes the 22-byte head.
// A variable without the has-value mark stores DBL_MIN instead of its value.
int drv_values_put(kvdb_t *db, const drv_var_t *v) {
    uint32_t n = v->payload ? v->payload_len : 0;
    char *rec = kvdb_set(db, v->name, nullptr, int64_t(DRV_VALUES_HEAD) + n);
    if (!rec) return -1;
    htonllb(rec, uint64_t(int64_t(v->time)));
    htondb(rec + 8, v->state & DRV_STATE_HAS_VALUE ? v->value : DBL_MIN);
    htonsb(rec + 16, uint16_t(v->error));
    htonlb(rec + 18, n);
    if (n) memcpy(rec + DRV_VALUES_HEAD, v->payload, n);
    return 0;
}

int drv_values_get(kvdb_t *db, drv_var_t *v) {
    uint32_t len = 0;
    const char *rec = v->name ? kvdb_get(db, v->name, &len) : nullptr;
    if (!rec || len < DRV_VALUES_HEAD) return 0;
    v->time = int64_t(ntohllb(rec));
    double value = ntohdb(rec + 8);
    v->error = ntohsb(rec + 16);
    uint32_t n = ntohlb(rec + 18);
    // The old payload goes even when the record's own payload is then dropped.
    free(v->payload);
    v->payload = nullptr;
    v->payload_len = 0;
    // The copy is taken only when the record holds it whole: an n of 10 needs 32 bytes, so a
    // 30-byte record leaves no payload. One extra byte gets a NUL.
    if (n && uint64_t(DRV_VALUES_HEAD) + n <= len) {
        v->payload = static_cast<char *>(malloc(size_t(n) + 1));
        memcpy(v->payload, rec + DRV_VALUES_HEAD, n);
        v->payload[n] = '\0';
        v->payload_len = n;
    }
    if (value == DBL_MIN || !std::isfinite(value)) {
        // Saved before such a value became an error (or damaged): no reading either, and not good.
        if (value != DBL_MIN && v->error == 0) v->error = DRV_ERROR_NOT_FINITE;
        v->value = 0;
        v->state &= uint8_t(~DRV_STATE_HAS_VALUE);
    } else {
        v->value = value;
        v->state |= DRV_STATE_HAS_VALUE;
    }
    return 1;
}

void drv_save_values(void) {
    if (!kvdb_ready(&drv_values)) return;
    if (drv_values_on_log) drv_values_on_log("save %ju values", uintmax_t(drv_need_save));
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        drv_var_t *v = &drv_vars[i];
        if (!(v->state & DRV_STATE_DIRTY)) continue;
        // The mark is cleared for every dirty variable; one without a name is never written.
        v->state &= uint8_t(~DRV_STATE_DIRTY);
        if (v->name) drv_values_put(&drv_values, v);
    }
    // Persistence goes on regardless: the next save writes the file again.
    int rc = kvdb_sync(&drv_values);
    if (drv_values_on_log) rc ? drv_values_on_log("save failed: %s", errstr(rc)) : drv_values_on_log("saved");
    // Reset after the sync, whatever its result.
    drv_need_save = 0;
}
