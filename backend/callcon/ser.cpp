// ser: element layout, builders, adders and the big-endian primitives. Readers: ser_des.cpp.
#include "ser.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/hton.h"

// Scalar classes 0 to 4 total 1, 2, 3, 5 and 9 bytes, the type byte plus 0, 1, 2, 4 or 8 value
// bytes; classes 5 and 6 need at least the type byte and a one-byte size, and class 7 also needs a
// one-byte count, hence 2, 2 and 3.
const uint8_t SER_STORAGE_SIZES[8] = {1, 2, 3, 5, 9, 2, 2, 3};

// Heap elements are allocated in whole multiples of this many bytes, which lets ser_realloc skip
// the allocator while an element still fits its block.
static const int64_t UNIT = 256;

// The class is bits 5 to 7 of the type byte: SER_INT16 (0x41) is class 2 and SER_OBJECT (0xE2) is
// class 7.
static int cls(int type) { return (type >> 5) & 7; }

// ---- layout ---------------------------------------------------------------------------------

// A size or count field as written; the caller has checked that it is there.
static int64_t field(const uint8_t *p, int *len) {
    // A clear top bit means the field is this one byte, 0 to 127; otherwise four big-endian bytes
    // follow, with bit 31 as the marker and masked off, so 80 00 01 00 reads as 256.
    if (!(p[0] & 0x80)) {
        *len = 1;
        return p[0];
    }
    *len = 4;
    return ntohlb(p) & SER_SIZE_MAX;
}

// A missing element reads as type 0, the same as SER_NULL.
int ser_type(const uint8_t *el) { return el ? el[0] : 0; }

uint8_t *ser_data(uint8_t *el) { return el; }

// Scalars are all header; strings and blobs add the size field, and containers also add the count
// field that follows it, so an object with size 300 and count 3 has a header of 1 + 4 + 1 = 6
// bytes.
int ser_size_header(const uint8_t *el) {
    if (!el || cls(el[0]) < 5) return 1;
    int n, m = 0;
    field(el + 1, &n);
    if (cls(el[0]) == 7) field(el + 1 + n, &m);
    return 1 + n + m;
}

// Reads the field without bounds checks, so el must already be known to hold its header; scalars
// report 0.
int64_t ser_size_get(const uint8_t *el) {
    if (!el || cls(el[0]) < 5) return 0;
    int n;
    return field(el + 1, &n);
}

int64_t ser_count_get(const uint8_t *el) {
    if (!el || cls(el[0]) != 7) return 0;
    int n, m;
    field(el + 1, &n);
    return field(el + 1 + n, &m);
}

// Example: the string "ab" is A0 03 61 62 00, so header 2 plus payload 3 gives 5.
int64_t ser_size(const uint8_t *el) {
    if (!el) return 0;
    if (cls(el[0]) < 5) return SER_STORAGE_SIZES[cls(el[0])];
    return ser_size_header(el) + ser_size_get(el);
}

// Values must stay at or below SER_SIZE_MAX, since bit 31 marks the long form and is masked off
// when read back; 200 is written as 80 00 00 C8.
int ser_size_set(uint8_t *p, int64_t value) {
    if (value < 128) {
        p[0] = uint8_t(value);
        return 1;
    }
    htonlb(p, uint32_t(value) | 0x80000000u);
    return 4;
}

// Computes the header length before the fields exist, using the same below-128 threshold as
// ser_size_set; for a container of size 200 and count 5 that is 9 - 0 - 3 = 6.
int ser_header_size(int type, int64_t size, int64_t count) {
    switch (cls(type)) {
    case 5:
    case 6: return size < 128 ? 2 : 5;
    case 7: return 9 - 3 * (size < 128) - 3 * (count < 128);
    default: return 1;
    }
}

int64_t ser_total_size(int type, int64_t size, int64_t count) {
    if (cls(type) < 5) return SER_STORAGE_SIZES[cls(type)];
    return ser_header_size(type, size, count) + size;
}

// ---- heap blocks ----------------------------------------------------------------------------

static int64_t units(int64_t total) { return total <= UNIT ? 1 : (total + UNIT - 1) / UNIT; }

// A total of 300 takes two units, or 512 bytes; any total up to 256, zero included, takes one
// unit.
static uint8_t *alloc(int64_t total) { return static_cast<uint8_t *>(malloc(size_t(units(total) * UNIT))); }

// A null el gets a fresh block with nothing copied.
uint8_t *ser_realloc(uint8_t *el, int64_t new_total) {
    if (!el) return alloc(new_total);
    // The block was sized for the element it holds, so its capacity follows from that size.
    if (units(new_total) <= units(ser_size(el))) return el;
    // The block may move, so reader cursors holding its old address are dropped first; after a
    // move they would point into freed memory.
    ser_forget(el);
    auto *grown = static_cast<uint8_t *>(realloc(el, size_t(units(new_total) * UNIT)));
    // A cursor may still hold the new address from a block that once sat there, so it is dropped
    // as well; when realloc fails, the old block stays allocated and unchanged.
    if (grown) ser_forget(grown);
    return grown;
}

// Cursors are dropped before freeing, so a later element at the same address is not mistaken for
// the one last searched.
void ser_free(uint8_t *el) {
    ser_forget(el);
    free(el);
}

// ---- values to write ------------------------------------------------------------------------

namespace {

// One element to write: scalars as the bits of their value, strings as text and payload size
// (text length + 1, 0 for none), blobs as bytes and count, containers as a ready element.
struct val_t {
    int type;
    uint64_t bits;
    const void *data;
    // For containers this is the whole element's length, which val_write copies as is; for strings
    // it includes the NUL.
    int64_t size;
};

// Type byte, size 0 and count 0 make up the three-byte empty container that val_of uses when no
// data is given.
const uint8_t EMPTY_OBJECT[3] = {SER_OBJECT, 0, 0};
const uint8_t EMPTY_ARRAY[3] = {SER_ARRAY, 0, 0};

// Only these type codes can be written; other codes of a valid class, such as 0x22, are refused.
bool known(int type) {
    switch (type) {
    case SER_NULL:
    case SER_TRUE:
    case SER_UINT8:
    case SER_INT8:
    case SER_UINT16:
    case SER_INT16:
    case SER_UINT32:
    case SER_INT32:
    case SER_FLT:
    case SER_UINT64:
    case SER_INT64:
    case SER_DBL:
    case SER_STR:
    case SER_BLOB:
    case SER_ARRAY:
    case SER_OBJECT: return true;
    default: return false;
    }
}

val_t scalar(int type, uint64_t bits) { return {type, bits, nullptr, 0}; }

template <typename T>
uint64_t bits_of(T v) {
    // Floats travel as their IEEE bit pattern, so 1.0f becomes 0x3F800000 and fills exactly the
    // four bytes its class stores.
    if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(v);
    else if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<uint64_t>(v);
    else
        return uint64_t(v);  // signed values sign-extend; writing keeps the low bytes
}

// A null text gives an empty payload with no NUL; otherwise the payload is the length plus the
// NUL, so "abc" has size 4. Any negative len means measuring up to the NUL.
val_t text_val(const char *text, int64_t len) {
    if (!text) return {SER_STR, 0, nullptr, 0};
    return {SER_STR, 0, text, (len < 0 ? int64_t(strlen(text)) : len) + 1};
}

// The generic form of ser_new: false for an unknown type or data that cannot be written.
bool val_of(int type, const void *data, int64_t size, val_t *v) {
    if (!known(type)) return false;
    int c = cls(type);
    if (c == 0) {
        *v = scalar(type, 0);
        return true;
    }
    // Reads a native value of the type's width through memcpy, so data need not be aligned.
    if (c < 5) {
        if (!data) return false;
        uint8_t b1;
        uint16_t b2;
        uint32_t b4;
        uint64_t b8;
        // The width is the storage size minus the type byte: 1, 2, 4 or 8 bytes for classes 1 to
        // 4, so SER_UINT32 (class 3) reads four bytes.
        switch (SER_STORAGE_SIZES[c] - 1) {
        case 1:
            memcpy(&b1, data, 1);
            b8 = b1;
            break;
        case 2:
            memcpy(&b2, data, 2);
            b8 = b2;
            break;
        case 4:
            memcpy(&b4, data, 4);
            b8 = b4;
            break;
        default: memcpy(&b8, data, 8); break;
        }
        *v = scalar(type, b8);
        return true;
    }
    // Blobs with null data become empty, and containers with null data become the empty container;
    // otherwise the data must hold a whole element of exactly this type within size bytes, and
    // that element's own total size, not size, is what gets copied.
    if (c == 5) *v = text_val(static_cast<const char *>(data), size);
    else if (c == 6)
        *v = {type, 0, data, data ? size : 0};
    else if (!data)
        *v = {type, 0, type == SER_OBJECT ? EMPTY_OBJECT : EMPTY_ARRAY, 3};
    else if (ser_valid(static_cast<const uint8_t *>(data), type, size))
        *v = {type, 0, data, ser_size(static_cast<const uint8_t *>(data))};
    else
        return false;
    // Rejects negative sizes, such as a blob given -1, and payloads too large for a size field;
    // containers are exempt because their size counts the header as well.
    return v->size >= 0 && (c == 7 || v->size <= SER_SIZE_MAX);
}

// Containers are already complete elements; other kinds add their header, where the count of 0
// plays no part.
int64_t val_total(const val_t &v) { return cls(v.type) == 7 ? v.size : ser_total_size(v.type, v.size, 0); }

// Writes v at p and returns the bytes written; the caller must provide val_total(v) bytes.
int64_t val_write(uint8_t *p, const val_t &v) {
    int c = cls(v.type);
    if (c == 7) {
        memcpy(p, v.data, size_t(v.size));
        return v.size;
    }
    p[0] = uint8_t(v.type);
    if (c < 5) {
        int w = SER_STORAGE_SIZES[c] - 1;
        // Writes big-endian from the low bytes of bits: SER_INT16 holding -2 has w = 2 and writes
        // FF FE, dropping the sign-extended high bytes.
        for (int i = 0; i < w; i++) p[1 + i] = uint8_t(v.bits >> (8 * (w - 1 - i)));
        return 1 + w;
    }
    int h = 1 + ser_size_set(p + 1, v.size);
    if (v.size) {
        // Strings carry their NUL inside the payload.
        int64_t n = c == 5 ? v.size - 1 : v.size;
        memcpy(p + h, v.data, size_t(n));
        // The NUL is written here rather than copied, so a text given with an explicit length
        // needs no terminator at that point.
        if (c == 5) p[h + n] = 0;
    }
    return h + v.size;
}

// Returns null when allocation fails; the block may exceed the element by up to one unit.
uint8_t *make(const val_t &v) {
    uint8_t *el = alloc(val_total(v));
    if (!el) return nullptr;
    val_write(el, v);
    // A new block may sit where a freed one was read last.
    ser_forget(el);
    return el;
}

// Appends name (objects) and value at the end of the container's payload.
int append(uint8_t **buf, int type, const char *name, const val_t &v) {
    uint8_t *el = buf ? *buf : nullptr;
    // Refuses a missing or mismatched container, an object member without a name, and a value that
    // is the container itself, which would be copied out of a block that is about to grow.
    if (!el || el[0] != type || (type == SER_OBJECT && !name) || v.data == el) return SER_ERR_INVALID;
    // The key is built even for arrays, where a null name gives an empty key that is never
    // written.
    val_t key = text_val(name, -1);
    int64_t size = ser_size_get(el), count = ser_count_get(el);
    int64_t add = (name ? val_total(key) : 0) + val_total(v);
    // Both limits are checked by subtraction, so size + add cannot overflow before the comparison.
    if (add > SER_SIZE_MAX - size || count >= SER_SIZE_MAX) return SER_ERR_INVALID;
    int old_header = ser_size_header(el);
    // Growing past 127 widens a field from one byte to four: an object of size 120 and count 3
    // gaining 20 bytes goes from a 3-byte header to a 6-byte one.
    int header = ser_header_size(type, size + add, count + 1);
    // Name or value may have been read out of this very container: follow them when it moves.
    auto old = reinterpret_cast<uintptr_t>(el);
    auto inside = [&](const void *p) {
        auto a = reinterpret_cast<uintptr_t>(p);
        return a >= old + uintptr_t(old_header) && a < old + uintptr_t(old_header + size);
    };
    // This is decided before the reallocation, after which the old addresses may no longer belong
    // to this block.
    bool name_in = inside(key.data), value_in = inside(v.data);
    el = ser_realloc(el, header + size + add);
    // On failure ser_realloc leaves the element in place, so *buf still holds the unchanged
    // container.
    if (!el) return SER_ERR_INVALID;
    *buf = el;
    // A size or count reaching 128 takes four bytes: the payload moves back.
    if (header != old_header) memmove(el + header, el + old_header, size_t(size));
    // Rebases an old address into the new block, adding the distance the payload was shifted by
    // the memmove.
    auto moved = [&](const void *p) { return el + (reinterpret_cast<uintptr_t>(p) - old) + (header - old_header); };
    val_t value = v;
    if (name_in) key.data = moved(key.data);
    if (value_in) value.data = moved(v.data);
    // The size field is written first, and the count goes right after whatever length that field
    // took.
    ser_size_set(el + 1 + ser_size_set(el + 1, size + add), count + 1);
    uint8_t *p = el + header + size;
    if (name) p += val_write(p, key);
    val_write(p, value);
    return 0;
}

// ready must start with the wanted container type, and its own total size serves as the bytes
// available, so the whole element must already be in memory; it is copied, not adopted.
int append_ready(uint8_t **buf, int type, const char *name, int want, const uint8_t *ready) {
    if (!ready || ready[0] != want) return SER_ERR_INVALID;
    val_t v;
    if (!val_of(want, ready, ser_size(ready), &v)) return SER_ERR_INVALID;
    return append(buf, type, name, v);
}

}  // namespace

// ---- builders and adders --------------------------------------------------------------------

uint8_t *ser_new(int type, const void *data, int64_t size) {
    val_t v;
    return val_of(type, data, size, &v) ? make(v) : nullptr;
}

// Writes the same bytes as ser_new into caller memory and refuses when they would not fit in cap;
// nothing is allocated.
int64_t ser_new_buf(uint8_t *mem, int64_t cap, int type, const void *data, int64_t size) {
    val_t v;
    if (!mem || !val_of(type, data, size, &v) || val_total(v) > cap) return SER_ERR_INVALID;
    return val_write(mem, v);
}

// Non-negative values take the narrowest unsigned type, except beyond 32 bits, where SER_INT64
// holds them.
int ser_int_type(int64_t v) {
    if (v >= 0) {
        if (v <= 0xFF) return SER_UINT8;
        if (v <= 0xFFFF) return SER_UINT16;
        if (v <= 0xFFFFFFFFll) return SER_UINT32;
        return SER_INT64;
    }
    // The negative ranges stop one short of each type's minimum, so -128 is written as SER_INT16
    // and -32768 as SER_INT32.
    if (v >= -127) return SER_INT8;
    if (v >= -32767) return SER_INT16;
    if (v >= -2147483647ll) return SER_INT32;
    return SER_INT64;
}

uint8_t *ser_null() { return make(scalar(SER_NULL, 0)); }
// False is written as SER_NULL; readers return 1 only for SER_TRUE.
uint8_t *ser_bool(int flag) { return make(scalar(flag ? SER_TRUE : SER_NULL, 0)); }
// bits_of sign-extends and val_write keeps the low bytes, so -2 is written as 21 FE.
uint8_t *ser_int(int64_t v) { return make(scalar(ser_int_type(v), bits_of(v))); }
uint8_t *ser_str(const char *text) { return make(text_val(text, -1)); }
uint8_t *ser_blob(const void *bytes, int64_t n) { return ser_new(SER_BLOB, bytes, n); }
uint8_t *ser_object() { return ser_new(SER_OBJECT, nullptr, 0); }
uint8_t *ser_array() { return ser_new(SER_ARRAY, nullptr, 0); }

int ser_object_set(uint8_t **obj, const char *name, int type, const void *data, int64_t size) {
    val_t v;
    if (!val_of(type, data, size, &v)) return SER_ERR_INVALID;
    return append(obj, SER_OBJECT, name, v);
}

int ser_array_push(uint8_t **arr, int type, const void *data, int64_t size) {
    val_t v;
    if (!val_of(type, data, size, &v)) return SER_ERR_INVALID;
    return append(arr, SER_ARRAY, nullptr, v);
}

// A null text is appended as an empty string element rather than refused.
int ser_object_str(uint8_t **obj, const char *name, const char *text) {
    return append(obj, SER_OBJECT, name, text_val(text, -1));
}

int ser_object_blob(uint8_t **obj, const char *name, const void *bytes, int64_t n) {
    return ser_object_set(obj, name, SER_BLOB, bytes, n);
}

int ser_object_null(uint8_t **obj, const char *name) { return append(obj, SER_OBJECT, name, scalar(SER_NULL, 0)); }

int ser_object_bool(uint8_t **obj, const char *name, int flag) {
    return append(obj, SER_OBJECT, name, scalar(flag ? SER_TRUE : SER_NULL, 0));
}

int ser_object_int(uint8_t **obj, const char *name, int64_t v) {
    return append(obj, SER_OBJECT, name, scalar(ser_int_type(v), bits_of(v)));
}

// The object element is copied into obj, so the caller still owns el.
int ser_object_object(uint8_t **obj, const char *name, const uint8_t *el) {
    return append_ready(obj, SER_OBJECT, name, SER_OBJECT, el);
}

int ser_object_array(uint8_t **obj, const char *name, const uint8_t *el) {
    return append_ready(obj, SER_OBJECT, name, SER_ARRAY, el);
}

int ser_array_str(uint8_t **arr, const char *text) { return ser_array_strsz(arr, text, -1); }

int ser_array_strsz(uint8_t **arr, const char *text, int64_t len) {
    return append(arr, SER_ARRAY, nullptr, text_val(text, len));
}

int ser_array_blob(uint8_t **arr, const void *bytes, int64_t n) { return ser_array_push(arr, SER_BLOB, bytes, n); }

int ser_array_null(uint8_t **arr) { return append(arr, SER_ARRAY, nullptr, scalar(SER_NULL, 0)); }

int ser_array_bool(uint8_t **arr, int flag) {
    return append(arr, SER_ARRAY, nullptr, scalar(flag ? SER_TRUE : SER_NULL, 0));
}

int ser_array_int(uint8_t **arr, int64_t v) {
    return append(arr, SER_ARRAY, nullptr, scalar(ser_int_type(v), bits_of(v)));
}

int ser_array_object(uint8_t **arr, const uint8_t *el) { return append_ready(arr, SER_ARRAY, nullptr, SER_OBJECT, el); }

int ser_array_array(uint8_t **arr, const uint8_t *el) { return append_ready(arr, SER_ARRAY, nullptr, SER_ARRAY, el); }

// Defines, for one fixed-width type, a builder plus the object and array adders, each storing the
// value with exactly that type rather than the narrowest one.
#define SER_SCALAR(name, ctype, type)                                       \
    uint8_t *ser_##name(ctype v) { return make(scalar(type, bits_of(v))); } \
    int ser_object_##name(uint8_t **obj, const char *key, ctype v) {        \
        return append(obj, SER_OBJECT, key, scalar(type, bits_of(v)));      \
    }                                                                       \
    int ser_array_##name(uint8_t **arr, ctype v) { return append(arr, SER_ARRAY, nullptr, scalar(type, bits_of(v))); }

SER_SCALAR(int8, int8_t, SER_INT8)
SER_SCALAR(int16, int16_t, SER_INT16)
SER_SCALAR(int32, int32_t, SER_INT32)
SER_SCALAR(int64, int64_t, SER_INT64)
SER_SCALAR(uint8, uint8_t, SER_UINT8)
SER_SCALAR(uint16, uint16_t, SER_UINT16)
SER_SCALAR(uint32, uint32_t, SER_UINT32)
SER_SCALAR(uint64, uint64_t, SER_UINT64)
SER_SCALAR(flt, float, SER_FLT)
SER_SCALAR(dbl, double, SER_DBL)

// ---- big-endian primitives ------------------------------------------------------------------

void ser_copy_16(void *dst, const void *src) {
    // memcpy reads src at any alignment; des_buf_uint16 reads with this same call, so it serves
    // for both writing and reading.
    uint16_t v;
    memcpy(&v, src, 2);
    htonsb(dst, v);
}

void ser_copy_32(void *dst, const void *src) {
    uint32_t v;
    memcpy(&v, src, 4);
    htonlb(dst, v);
}

void ser_copy_64(void *dst, const void *src) {
    uint64_t v;
    memcpy(&v, src, 8);
    htonllb(dst, v);
}

void ser_buf_uint8(void *buf, uint8_t v) { memcpy(buf, &v, 1); }
void ser_buf_uint16(void *buf, uint16_t v) { ser_copy_16(buf, &v); }
void ser_buf_uint32(void *buf, uint32_t v) { ser_copy_32(buf, &v); }
void ser_buf_uint64(void *buf, uint64_t v) { ser_copy_64(buf, &v); }
// Writes all eight bytes and then keeps the low six: 0x0000123456789ABC is stored as 12 34 56 78
// 9A BC, and the top two bytes are dropped.
void ser_buf_uint48(void *buf, uint64_t v) {
    uint8_t b[8];
    ser_copy_64(b, &v);
    memcpy(buf, b + 2, 6);
}
void ser_buf_int8(void *buf, int8_t v) { ser_buf_uint8(buf, uint8_t(v)); }
void ser_buf_int16(void *buf, int16_t v) { ser_buf_uint16(buf, uint16_t(v)); }
void ser_buf_int32(void *buf, int32_t v) { ser_buf_uint32(buf, uint32_t(v)); }
void ser_buf_int48(void *buf, int64_t v) { ser_buf_uint48(buf, uint64_t(v)); }
void ser_buf_int64(void *buf, int64_t v) { ser_buf_uint64(buf, uint64_t(v)); }
void ser_buf_flt(void *buf, float v) { ser_copy_32(buf, &v); }
void ser_buf_dbl(void *buf, double v) { ser_copy_64(buf, &v); }

uint8_t des_buf_uint8(const void *buf) { return *static_cast<const uint8_t *>(buf); }
uint16_t des_buf_uint16(const void *buf) {
    uint16_t v;
    ser_copy_16(&v, buf);
    return v;
}
uint32_t des_buf_uint32(const void *buf) {
    uint32_t v;
    ser_copy_32(&v, buf);
    return v;
}
uint64_t des_buf_uint64(const void *buf) {
    uint64_t v;
    ser_copy_64(&v, buf);
    return v;
}
// The six bytes land at the low end of a zeroed eight-byte buffer, so the top two bytes read as
// zero.
uint64_t des_buf_uint48(const void *buf) {
    uint8_t b[8] = {};
    memcpy(b + 2, buf, 6);
    return des_buf_uint64(b);
}
int8_t des_buf_int8(const void *buf) { return int8_t(des_buf_uint8(buf)); }
int16_t des_buf_int16(const void *buf) { return int16_t(des_buf_uint16(buf)); }
int32_t des_buf_int32(const void *buf) { return int32_t(des_buf_uint32(buf)); }
int64_t des_buf_int64(const void *buf) { return int64_t(des_buf_uint64(buf)); }
// Example: FF FF FF FF FF FE reads as 0xFFFFFFFFFFFE, shifts up to 0xFFFFFFFFFFFE0000 and back
// down to -2.
int64_t des_buf_int48(const void *buf) {
    // Shift the sign bit of the six bytes to the top, then back with sign extension.
    return int64_t(des_buf_uint48(buf) << 16) >> 16;
}
float des_buf_flt(const void *buf) { return std::bit_cast<float>(des_buf_uint32(buf)); }
double des_buf_dbl(const void *buf) { return std::bit_cast<double>(des_buf_uint64(buf)); }
