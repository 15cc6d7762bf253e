// ser: a compact, typed, self-describing binary form of JSON-like values. Every element is a
// type byte, then a fixed-size big-endian scalar or a length-prefixed payload; strings carry
// their NUL, objects hold name/value pairs of elements, arrays elements one after another.
//
// Ownership: builders return a heap element (allocated in units of 256 bytes) that the caller
// releases with ser_free; the adders (ser_object_*, ser_array_*) take the address of such an
// element and may move it. Readers never allocate: they return pointers into the element they
// were given and check every element, nested ones included, against the bytes available, so a
// truncated or hostile buffer gives 0 or none. The lookups keep one module-wide cursor for
// objects and one for arrays (reading in order does not search from the start each time);
// the module is therefore not thread-safe.
#pragma once

#include <cstdint>

enum {
    SER_NULL = 0,  // also what a false boolean is written as
    SER_TRUE = 1,
    SER_UINT8 = 0x20,
    SER_INT8 = 0x21,
    SER_UINT16 = 0x40,
    SER_INT16 = 0x41,
    SER_UINT32 = 0x60,
    SER_INT32 = 0x61,
    SER_FLT = 0x62,
    SER_UINT64 = 0x80,
    SER_INT64 = 0x81,
    SER_DBL = 0x82,
    SER_STR = 0xA0,
    SER_BLOB = 0xC0,
    SER_ARRAY = 0xE0,
    SER_OBJECT = 0xE2,
};

#define SER_ERR_INVALID (-1)
// Largest payload size and entry count a size field holds.
#define SER_SIZE_MAX    0x7FFFFFFF

// Per class (type / 32): the total size of scalars (classes 0 to 4), the smallest header of
// strings, blobs and containers (classes 5 to 7).
extern const uint8_t SER_STORAGE_SIZES[8];

// ---- support ------------------------------------------------------------------------------
int ser_type(const uint8_t *el);                      // type byte, 0 for none
uint8_t *ser_data(uint8_t *el);                       // returns its argument
int64_t ser_size(const uint8_t *el);                  // total size, 0 for none (header not checked)
int64_t ser_size_get(const uint8_t *el);              // payload size of a string, blob or container
int64_t ser_count_get(const uint8_t *el);             // entry count of a container
int64_t ser_count(const uint8_t *el, int64_t avail);  // checked: 0 unless a valid container
int ser_size_header(const uint8_t *el);               // header size of an element
// Writes a size or count field (one byte below 128, else four with bit 31 set); returns the
// field's length.
int ser_size_set(uint8_t *field, int64_t value);
int ser_header_size(int type, int64_t size, int64_t count);
int64_t ser_total_size(int type, int64_t size, int64_t count);
// 1 when avail bytes hold a whole element of this type.
int ser_valid(const uint8_t *el, int type, int64_t avail);
// Grows a builder's element to hold new_total bytes; never shrinks. None when out of memory
// (the element is then left as it was).
uint8_t *ser_realloc(uint8_t *el, int64_t new_total);
void ser_free(uint8_t *el);
// Drops the reader cursors that point at el; for callers that refill a buffer in place.
void ser_forget(const void *el);

// ---- builders: new heap elements ----------------------------------------------------------
uint8_t *ser_null();
uint8_t *ser_bool(int flag);  // any non-zero flag is true
uint8_t *ser_int8(int8_t v);
uint8_t *ser_int16(int16_t v);
uint8_t *ser_int32(int32_t v);
uint8_t *ser_int64(int64_t v);
uint8_t *ser_uint8(uint8_t v);
uint8_t *ser_uint16(uint16_t v);
uint8_t *ser_uint32(uint32_t v);
uint8_t *ser_uint64(uint64_t v);
uint8_t *ser_flt(float v);
uint8_t *ser_dbl(double v);
int ser_int_type(int64_t v);  // the smallest integer type that ser_int writes
uint8_t *ser_int(int64_t v);
uint8_t *ser_str(const char *text);  // a missing text gives payload size 0
uint8_t *ser_blob(const void *bytes, int64_t n);
uint8_t *ser_object();
uint8_t *ser_array();
// data by class: scalars point to a native value of the type's width; strings are a text of
// size bytes (size < 0: up to the NUL), the NUL is added; blobs are size bytes; containers
// are a complete element of size bytes that is copied. None for an unknown type or bad data.
uint8_t *ser_new(int type, const void *data, int64_t size);
// As ser_new into mem of cap bytes; returns the bytes written or SER_ERR_INVALID.
int64_t ser_new_buf(uint8_t *mem, int64_t cap, int type, const void *data, int64_t size);

// ---- adders: 0 or SER_ERR_INVALID (nothing written) ---------------------------------------
int ser_object_set(uint8_t **obj, const char *name, int type, const void *data, int64_t size);
int ser_object_str(uint8_t **obj, const char *name, const char *text);
int ser_object_blob(uint8_t **obj, const char *name, const void *bytes, int64_t n);
int ser_object_dbl(uint8_t **obj, const char *name, double v);
int ser_object_flt(uint8_t **obj, const char *name, float v);
int ser_object_int64(uint8_t **obj, const char *name, int64_t v);
int ser_object_int32(uint8_t **obj, const char *name, int32_t v);
int ser_object_int16(uint8_t **obj, const char *name, int16_t v);
int ser_object_int8(uint8_t **obj, const char *name, int8_t v);
int ser_object_uint64(uint8_t **obj, const char *name, uint64_t v);
int ser_object_uint32(uint8_t **obj, const char *name, uint32_t v);
int ser_object_uint16(uint8_t **obj, const char *name, uint16_t v);
int ser_object_uint8(uint8_t **obj, const char *name, uint8_t v);
int ser_object_null(uint8_t **obj, const char *name);
int ser_object_bool(uint8_t **obj, const char *name, int flag);
int ser_object_int(uint8_t **obj, const char *name, int64_t v);
// Copies of a ready object or array element.
int ser_object_object(uint8_t **obj, const char *name, const uint8_t *el);
int ser_object_array(uint8_t **obj, const char *name, const uint8_t *el);

int ser_array_push(uint8_t **arr, int type, const void *data, int64_t size);
int ser_array_str(uint8_t **arr, const char *text);
int ser_array_strsz(uint8_t **arr, const char *text, int64_t len);
int ser_array_blob(uint8_t **arr, const void *bytes, int64_t n);
int ser_array_dbl(uint8_t **arr, double v);
int ser_array_flt(uint8_t **arr, float v);
int ser_array_int64(uint8_t **arr, int64_t v);
int ser_array_int32(uint8_t **arr, int32_t v);
int ser_array_int16(uint8_t **arr, int16_t v);
int ser_array_int8(uint8_t **arr, int8_t v);
int ser_array_uint64(uint8_t **arr, uint64_t v);
int ser_array_uint32(uint8_t **arr, uint32_t v);
int ser_array_uint16(uint8_t **arr, uint16_t v);
int ser_array_uint8(uint8_t **arr, uint8_t v);
int ser_array_bool(uint8_t **arr, int flag);
int ser_array_null(uint8_t **arr);
int ser_array_int(uint8_t **arr, int64_t v);
int ser_array_object(uint8_t **arr, const uint8_t *el);
int ser_array_array(uint8_t **arr, const uint8_t *el);

// ---- readers: el and the bytes available; 0 or none on any failed check --------------------
int des_bool(const uint8_t *el, int64_t avail);  // 1 only for type 1
int8_t des_int8(const uint8_t *el, int64_t avail);
int16_t des_int16(const uint8_t *el, int64_t avail);
int32_t des_int32(const uint8_t *el, int64_t avail);
int64_t des_int64(const uint8_t *el, int64_t avail);
uint8_t des_uint8(const uint8_t *el, int64_t avail);
uint16_t des_uint16(const uint8_t *el, int64_t avail);
uint32_t des_uint32(const uint8_t *el, int64_t avail);
uint64_t des_uint64(const uint8_t *el, int64_t avail);
float des_flt(const uint8_t *el, int64_t avail);
double des_dbl(const uint8_t *el, int64_t avail);
// The text (NUL-terminated inside the element); none for size 0 or a missing NUL.
const char *des_str(const uint8_t *el, int64_t avail);
const char *des_strsz(const uint8_t *el, int64_t avail, int64_t *len);  // len: without the NUL
const uint8_t *des_blob(const uint8_t *el, int64_t avail, int64_t *n);
// The element itself when it is an object (array) that fits; resets the matching cursor.
const uint8_t *des_object(const uint8_t *el, int64_t avail);
const uint8_t *des_array(const uint8_t *el, int64_t avail);

// The value of the member with exactly this name, searched from the cursor on, then from the
// start.
const uint8_t *des_object_object(const uint8_t *el, int64_t avail, const char *name);
// The element at index, continued from the cursor when the index does not go backwards.
const uint8_t *des_array_object(const uint8_t *el, int64_t avail, int64_t index);

const char *des_object_str(const uint8_t *el, int64_t avail, const char *name);
const uint8_t *des_object_blob(const uint8_t *el, int64_t avail, const char *name, int64_t *n);
double des_object_dbl(const uint8_t *el, int64_t avail, const char *name);
float des_object_flt(const uint8_t *el, int64_t avail, const char *name);
int64_t des_object_int64(const uint8_t *el, int64_t avail, const char *name);
int32_t des_object_int32(const uint8_t *el, int64_t avail, const char *name);
int16_t des_object_int16(const uint8_t *el, int64_t avail, const char *name);
int8_t des_object_int8(const uint8_t *el, int64_t avail, const char *name);
uint64_t des_object_uint64(const uint8_t *el, int64_t avail, const char *name);
uint32_t des_object_uint32(const uint8_t *el, int64_t avail, const char *name);
uint16_t des_object_uint16(const uint8_t *el, int64_t avail, const char *name);
uint8_t des_object_uint8(const uint8_t *el, int64_t avail, const char *name);
int des_object_bool(const uint8_t *el, int64_t avail, const char *name);

const char *des_array_str(const uint8_t *el, int64_t avail, int64_t index);
const uint8_t *des_array_blob(const uint8_t *el, int64_t avail, int64_t index, int64_t *n);
double des_array_dbl(const uint8_t *el, int64_t avail, int64_t index);
float des_array_flt(const uint8_t *el, int64_t avail, int64_t index);
int64_t des_array_int64(const uint8_t *el, int64_t avail, int64_t index);
int32_t des_array_int32(const uint8_t *el, int64_t avail, int64_t index);
int16_t des_array_int16(const uint8_t *el, int64_t avail, int64_t index);
int8_t des_array_int8(const uint8_t *el, int64_t avail, int64_t index);
uint64_t des_array_uint64(const uint8_t *el, int64_t avail, int64_t index);
uint32_t des_array_uint32(const uint8_t *el, int64_t avail, int64_t index);
uint16_t des_array_uint16(const uint8_t *el, int64_t avail, int64_t index);
uint8_t des_array_uint8(const uint8_t *el, int64_t avail, int64_t index);
int des_array_bool(const uint8_t *el, int64_t avail, int64_t index);

// Iteration: *pos starts at 0 and is advanced past each entry; none at the end or at the first
// entry that does not fit. The value's size is ser_size of the returned element.
const uint8_t *des_object_iter(const uint8_t *el, int64_t avail, int64_t *pos, const char **name);
const uint8_t *des_array_iter(const uint8_t *el, int64_t avail, int64_t *pos);
// Calls cb for every entry until it returns non-zero, and returns that value (0 at the end).
typedef int (*des_object_cb)(const char *name, const uint8_t *value, void *ctx);
typedef int (*des_array_cb)(int64_t index, const uint8_t *value, void *ctx);
int des_enum_object(const uint8_t *el, int64_t avail, des_object_cb cb, void *ctx);
int des_enum_array(const uint8_t *el, int64_t avail, des_array_cb cb, void *ctx);

// ---- big-endian values at any alignment (48-bit values take six bytes) ---------------------
void ser_copy_16(void *dst, const void *src);  // copies with the byte order reversed
void ser_copy_32(void *dst, const void *src);
void ser_copy_64(void *dst, const void *src);
void ser_buf_uint8(void *buf, uint8_t v);
void ser_buf_uint16(void *buf, uint16_t v);
void ser_buf_uint32(void *buf, uint32_t v);
void ser_buf_uint48(void *buf, uint64_t v);
void ser_buf_uint64(void *buf, uint64_t v);
void ser_buf_int8(void *buf, int8_t v);
void ser_buf_int16(void *buf, int16_t v);
void ser_buf_int32(void *buf, int32_t v);
void ser_buf_int48(void *buf, int64_t v);
void ser_buf_int64(void *buf, int64_t v);
void ser_buf_flt(void *buf, float v);
void ser_buf_dbl(void *buf, double v);
uint8_t des_buf_uint8(const void *buf);
uint16_t des_buf_uint16(const void *buf);
uint32_t des_buf_uint32(const void *buf);
uint64_t des_buf_uint48(const void *buf);
uint64_t des_buf_uint64(const void *buf);
int8_t des_buf_int8(const void *buf);
int16_t des_buf_int16(const void *buf);
int32_t des_buf_int32(const void *buf);
int64_t des_buf_int48(const void *buf);
int64_t des_buf_int64(const void *buf);
float des_buf_flt(const void *buf);
double des_buf_dbl(const void *buf);
