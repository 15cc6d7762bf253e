// Modbus RTU: frame writer, CRC and the stream splitter both RTU transports parse with.
#include "ns_mbrtu.h"

#include <string.h>

#include "crc.h"
#include "err.h"
#include "hton.h"
#include "ns.h"

void (*ns_mbrtu_on_log)(const char *text) = nullptr;

static int ns_mbrtu_inited;

void ns_mbrtu_init(void) {
    if (ns_mbrtu_inited) return;
    ns_mbrtu_inited = 1;
    ERRREG(NS_MBRTU_ERROR_BAD_CRC);
    ERRREG(NS_MBRTU_ERROR_UNKNOWN_FUNCTION);
    ns_init();
}

void ns_mbrtu_free(void) {
    if (!ns_mbrtu_inited) return;
    ns_mbrtu_inited = 0;
    ns_free();
}

int ns_mbrtu_serialize(uint8_t *out, const ns_mbrtu_frame_t *f) {
    if (f->length > NS_MBRTU_MAX_DATA) return -1;
    out[0] = f->slave;
    out[1] = f->function;
    memcpy(out + 2, f->data, f->length);
    htonsb(out + 2 + f->length, crc16(out, 2u + f->length));
    return f->length + 4;
}

int ns_mbrtu_split(const uint8_t *b, uint32_t count, int slave, ns_mbrtu_frame_t *f, uint32_t *len) {
    *len = 0;
    if (count < 2) return 0;
    uint8_t fc = b[1];
    // Writes 5, 6, 15 and 16 and all requests keep this default: slave, function, four data bytes
    // and two CRC bytes.
    uint32_t size = 8, data = 4;  // a read request, or a write response echoing address and value
    // The whole buffer counts as consumed, since no frame boundary can be found past an unknown
    // function code.
    if (slave ? fc < 1 || fc > 4 : fc == 0 || (fc > 6 && fc < 15) || (fc > 16 && fc <= 128)) {
        *len = count;
        return NS_MBRTU_ERROR_UNKNOWN_FUNCTION;
    }
    if (!slave && fc <= 4) {
        if (count < 3) return 0;
        // Capping the count at 252 keeps data (the count plus its bytes) within NS_MBRTU_MAX_DATA.
        if (b[2] >= NS_MBRTU_MAX_DATA) {
            *len = count;
            return NS_ERROR_OVERFLOW;
        }
        // For example, a byte count of 4 gives 5 data bytes (the count plus 4) and a 9-byte frame.
        data = b[2] + 1u;
        size = b[2] + 5u;
    } else if (fc > 128) {
        // An exception response carries only its exception code, so 5 bytes in all.
        data = 1;
        size = 5;
    }
    if (count < size) return 0;
    *len = size;
    f->slave = b[0];
    f->function = fc;
    f->length = (uint8_t)data;
    memcpy(f->data, b + 2, data);
    // Read in the order ns_mbrtu_serialize stores it; the frame is filled even when the CRC fails.
    uint16_t crc = (uint16_t)(b[size - 2] << 8 | b[size - 1]);
    return crc16(b, size - 2) == crc ? 0 : NS_MBRTU_ERROR_BAD_CRC;
}
