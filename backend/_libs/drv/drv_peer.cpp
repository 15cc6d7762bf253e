// The texts a service sends to the driver whose variables it reads (the core to its drivers,
// drv_calc to the core): both name the sender's own table by its signature and sn.
#include "drv/drv.h"

namespace {

void open_table_obj(jstr_t *js) {
    jstr_reset(js);
    jstr_opn_obj(js);
    if (drv_signature) jstr_akey_ustr(js, "signature", 9, drv_signature, -1);
    jstr_akey_uint(js, "sn", 2, drv_sn);
}

}  // namespace

void drv_peer_open_update(jstr_t *js) {
    open_table_obj(js);
    jstr_akey_int(js, "as_index", 8, 1);
    jstr_akey_int(js, "defined", 7, 1);
    jstr_akey(js, "vars", 4);
    jstr_opn_arr(js);
}

void drv_peer_close_update(jstr_t *js) {
    jstr_cls_arr(js);
    jstr_cls_obj(js);
}

void drv_peer_set(jstr_t *js, int index, int32_t var, double value, const char *payload, uint32_t payload_len) {
    open_table_obj(js);
    jstr_akey_int(js, "index", 5, index);
    jstr_akey_int(js, "var", 3, var);
    jstr_akey_dbl(js, "value", 5, value);
    if (payload && payload_len) jstr_akey_raw(js, "payload", 7, payload, payload_len);
    jstr_cls_obj(js);
}
