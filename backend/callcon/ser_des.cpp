// ser readers: every element, nested ones included, is checked against the end of the bytes
// that hold it before any of it is read.
#include <bit>
#include <cstring>
#include <type_traits>

#include "base/hton.h"
#include "ser.h"

// Object cursor: the object last searched and the offset after the member last found.
static const uint8_t *ser_last_object_pointer;
// Only meaningful while ser_last_object_pointer is set; find_member resumes from it only when it
// lies strictly inside the same object's payload.
static int64_t ser_last_object_offset;
// Array cursor: the array, the offset after the element last returned and its index + 1.
static const uint8_t *ser_last_array_pointer;
// Measured from the start of the array, just past the element last returned.
static int64_t ser_last_array_offset;
// The index of the element at ser_last_array_offset, so resuming there continues the count.
static int64_t ser_last_array_index;

// Matches by exact address only and clears each cursor separately, so a cursor on another element
// survives.
void ser_forget(const void *el) {
    if (el && el == ser_last_object_pointer) ser_last_object_pointer = nullptr;
    if (el && el == ser_last_array_pointer) ser_last_array_pointer = nullptr;
}

namespace {

// A size or count field within avail bytes: its length, 0 when it does not fit.
int read_field(const uint8_t *p, int64_t avail, int64_t *value) {
    // A long field needs four bytes: with 3 bytes left and the top bit set the result is 0, which
    // callers treat as a misfit.
    if (avail < 1) return 0;
    if (!(p[0] & 0x80)) {
        *value = p[0];
        return 1;
    }
    if (avail < 4) return 0;
    *value = ntohlb(p) & SER_SIZE_MAX;
    return 4;
}

// Total size of the element at p when avail bytes hold all of it, else -1.
int64_t fit(const uint8_t *p, int64_t avail) {
    // Only the outer element is checked here; nested entries are checked by entry_at as they are
    // reached.
    if (!p || avail < 1) return -1;
    int c = p[0] >> 5;
    // Class 0 accepts only type bytes 0 to 2.
    if (c == 0 && p[0] > 2) return -1;
    if (c < 5) return SER_STORAGE_SIZES[c] <= avail ? SER_STORAGE_SIZES[c] : -1;
    int64_t size, count;
    // The size field must fit in what follows the type byte, and for containers the count field
    // must fit in what follows that.
    int n = read_field(p + 1, avail - 1, &size);
    if (!n) return -1;
    int64_t header = 1 + n;
    if (c == 7) {
        int m = read_field(p + header, avail - header, &count);
        if (!m) return -1;
        header += m;
    }
    // Written as size <= avail - header so a large size cannot overflow; A0 05 with 6 bytes
    // available has header 2 and size 5 > 4, so it does not fit.
    return size <= avail - header ? header + size : -1;
}

struct entry_t {
    const char *name;
    int64_t name_len;
    const uint8_t *value;
    // Like every offset here, it is counted from el.
    int64_t next;  // offset after the entry
};

// The entry at offset o of a container whose payload ends at end; false when it does not fit.
// Member names must be strings that end with their NUL.
bool entry_at(const uint8_t *el, int64_t o, int64_t end, bool named, entry_t *e) {
    // Cleared first, so array entries and failed reads report no name.
    e->name = nullptr;
    e->name_len = 0;
    if (named) {
        // Each name must be a string element inside the container's payload whose payload ends in
        // its NUL, so callers can use it as a C string.
        int64_t n = fit(el + o, end - o);
        if (n < 0 || el[o] != SER_STR) return false;
        int h = ser_size_header(el + o);
        // n == h means payload size 0, which leaves no room for the NUL.
        if (n == h || el[o + n - 1] != 0) return false;
        e->name = reinterpret_cast<const char *>(el + o + h);
        e->name_len = n - h - 1;
        o += n;
    }
    // The value is bounded by the container's end, not by the caller's avail, so a nested element
    // cannot reach past its parent.
    int64_t n = fit(el + o, end - o);
    if (n < 0) return false;
    e->value = el + o;
    e->next = o + n;
    return true;
}

// The entries of a valid container of this type: offsets [*begin, *end).
bool open(const uint8_t *el, int64_t avail, int type, int64_t *begin, int64_t *end) {
    // Offsets are relative to el: begin is the header length and end is the total size.
    if (!ser_valid(el, type, avail)) return false;
    *begin = ser_size_header(el);
    *end = ser_size(el);
    return true;
}

const uint8_t *find_member(const uint8_t *el, int64_t avail, const char *name) {
    int64_t begin, end;
    if (!name || !open(el, avail, SER_OBJECT, &begin, &end)) return nullptr;
    size_t len = strlen(name);
    int64_t from = begin;
    // Resumes only for the same object address and an offset strictly inside its payload;
    // otherwise the search starts at the first member.
    if (el == ser_last_object_pointer && ser_last_object_offset > begin && ser_last_object_offset < end)
        from = ser_last_object_offset;
    // From the cursor to the end, then once over the whole object.
    for (int64_t o = from;; o = begin) {
        entry_t e;
        // A walk stops at the first entry that does not fit, so members after a malformed one are
        // never seen.
        for (int64_t at = o; at < end && entry_at(el, at, end, true, &e); at = e.next) {
            // Lengths are compared first, so "ab" does not match a member named "abc".
            if (size_t(e.name_len) == len && memcmp(e.name, name, len) == 0) {
                ser_last_object_pointer = el;
                // Pointing past the match lets the next lookup succeed on its first step when
                // members are read in written order.
                ser_last_object_offset = e.next;
                return e.value;
            }
        }
        // A miss leaves the cursor unchanged.
        if (o == begin) return nullptr;
    }
}

const uint8_t *find_element(const uint8_t *el, int64_t avail, int64_t index) {
    int64_t begin, end;
    if (index < 0 || !open(el, avail, SER_ARRAY, &begin, &end)) return nullptr;
    int64_t at = begin, i = 0;
    // Resumes only on the same array and for an index at or past the cursor's: asking for index 3
    // after index 2 starts at element 3, while asking for 1 restarts at begin.
    if (el == ser_last_array_pointer && index >= ser_last_array_index && ser_last_array_offset >= begin &&
        ser_last_array_offset <= end) {
        at = ser_last_array_offset;
        i = ser_last_array_index;
    }
    entry_t e;
    // i counts the entry at offset at; the walk ends past the end or at the first entry that does
    // not fit.
    for (; at < end && entry_at(el, at, end, false, &e); at = e.next, i++) {
        if (i == index) {
            ser_last_array_pointer = el;
            ser_last_array_offset = e.next;
            ser_last_array_index = index + 1;
            return e.value;
        }
    }
    return nullptr;
}

// Bits of a scalar of exactly this type, 0 when the element is not one.
uint64_t scalar_bits(const uint8_t *el, int64_t avail, int type) {
    // The type must match exactly, so a SER_UINT8 element read with des_int16 gives 0 rather than
    // a widened value.
    if (!ser_valid(el, type, avail)) return 0;
    uint64_t bits = 0;
    // Assembles the value bytes big-endian; their number comes from the class, for example 2 for
    // class 2.
    for (int i = 1; i < SER_STORAGE_SIZES[type >> 5]; i++) bits = bits << 8 | el[i];
    return bits;
}

template <typename T>
T from_bits(uint64_t bits) {
    // Integers truncate to T, so bits 0xFFFE become int16_t -2; floats use the low 32 bits.
    if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(uint32_t(bits));
    else if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<double>(bits);
    else
        return T(bits);
}

// Payload of a string or blob element: pointer and size, none for size 0.
const uint8_t *payload(const uint8_t *el, int64_t avail, int type, int64_t *n) {
    *n = 0;
    // An empty string or blob gives none with *n set to 0, the same as a failed check.
    if (!ser_valid(el, type, avail) || !ser_size_get(el)) return nullptr;
    *n = ser_size_get(el);
    return el + ser_size_header(el);
}

// Bytes available to an element returned by the lookups (already checked to fit).
int64_t span(const uint8_t *el) { return el ? ser_size(el) : 0; }

}  // namespace

// Checks only the outer element against avail, and the type must be equal, not just of the same
// class.
int ser_valid(const uint8_t *el, int type, int64_t avail) {
    return el && avail > 0 && el[0] == type && fit(el, avail) >= 0;
}

// The count is returned as written and is not compared with the entries actually present.
int64_t ser_count(const uint8_t *el, int64_t avail) {
    if (!el || (el[0] >> 5) != 7 || fit(el, avail) < 0) return 0;
    return ser_count_get(el);
}

// Every other type, SER_NULL included, reads as 0.
int des_bool(const uint8_t *el, int64_t avail) { return ser_valid(el, SER_TRUE, avail); }

const char *des_strsz(const uint8_t *el, int64_t avail, int64_t *len) {
    int64_t n;
    const uint8_t *p = payload(el, avail, SER_STR, &n);
    // A text without its NUL would let the caller read past the element.
    if (!p || p[n - 1] != 0) {
        // Setting n to 1 makes *len come out as 0 on failure.
        p = nullptr;
        n = 1;
    }
    if (len) *len = n - 1;
    return reinterpret_cast<const char *>(p);
}

const char *des_str(const uint8_t *el, int64_t avail) { return des_strsz(el, avail, nullptr); }

// *n is 0 whenever none is returned.
const uint8_t *des_blob(const uint8_t *el, int64_t avail, int64_t *n) {
    int64_t size;
    const uint8_t *p = payload(el, avail, SER_BLOB, &size);
    if (n) *n = size;
    return p;
}

const uint8_t *des_object(const uint8_t *el, int64_t avail) {
    if (!ser_valid(el, SER_OBJECT, avail)) return nullptr;
    // Clearing the cursor makes the next lookup start from the first member, even for an address
    // searched before.
    ser_last_object_pointer = nullptr;
    return el;
}

const uint8_t *des_array(const uint8_t *el, int64_t avail) {
    if (!ser_valid(el, SER_ARRAY, avail)) return nullptr;
    ser_last_array_pointer = nullptr;
    return el;
}

const uint8_t *des_object_object(const uint8_t *el, int64_t avail, const char *name) {
    return find_member(el, avail, name);
}

const uint8_t *des_array_object(const uint8_t *el, int64_t avail, int64_t index) {
    return find_element(el, avail, index);
}

// span gives the found value its own size as the bytes available, since find_member has already
// checked that it fits its parent; a missing member gives span 0 and so none.
const char *des_object_str(const uint8_t *el, int64_t avail, const char *name) {
    const uint8_t *v = find_member(el, avail, name);
    return des_str(v, span(v));
}

const uint8_t *des_object_blob(const uint8_t *el, int64_t avail, const char *name, int64_t *n) {
    const uint8_t *v = find_member(el, avail, name);
    return des_blob(v, span(v), n);
}

int des_object_bool(const uint8_t *el, int64_t avail, const char *name) {
    const uint8_t *v = find_member(el, avail, name);
    return des_bool(v, span(v));
}

const char *des_array_str(const uint8_t *el, int64_t avail, int64_t index) {
    const uint8_t *v = find_element(el, avail, index);
    return des_str(v, span(v));
}

const uint8_t *des_array_blob(const uint8_t *el, int64_t avail, int64_t index, int64_t *n) {
    const uint8_t *v = find_element(el, avail, index);
    return des_blob(v, span(v), n);
}

int des_array_bool(const uint8_t *el, int64_t avail, int64_t index) {
    const uint8_t *v = find_element(el, avail, index);
    return des_bool(v, span(v));
}

// For each fixed-width type this defines a direct reader, a lookup by name and a lookup by index;
// a missing entry and an entry of another type both give 0, which cannot be told apart from a
// stored 0.
#define DES_SCALAR(name, ctype, type)                                                                             \
    ctype des_##name(const uint8_t *el, int64_t avail) { return from_bits<ctype>(scalar_bits(el, avail, type)); } \
    ctype des_object_##name(const uint8_t *el, int64_t avail, const char *key) {                                  \
        const uint8_t *v = find_member(el, avail, key);                                                           \
        return des_##name(v, span(v));                                                                            \
    }                                                                                                             \
    ctype des_array_##name(const uint8_t *el, int64_t avail, int64_t index) {                                     \
        const uint8_t *v = find_element(el, avail, index);                                                        \
        return des_##name(v, span(v));                                                                            \
    }

DES_SCALAR(int8, int8_t, SER_INT8)
DES_SCALAR(int16, int16_t, SER_INT16)
DES_SCALAR(int32, int32_t, SER_INT32)
DES_SCALAR(int64, int64_t, SER_INT64)
DES_SCALAR(uint8, uint8_t, SER_UINT8)
DES_SCALAR(uint16, uint16_t, SER_UINT16)
DES_SCALAR(uint32, uint32_t, SER_UINT32)
DES_SCALAR(uint64, uint64_t, SER_UINT64)
DES_SCALAR(flt, float, SER_FLT)
DES_SCALAR(dbl, double, SER_DBL)

// ---- iteration ------------------------------------------------------------------------------

static const uint8_t *iter(const uint8_t *el, int64_t avail, int type, int64_t *pos, entry_t *e) {
    int64_t begin, end;
    if (!pos || !open(el, avail, type, &begin, &end)) return nullptr;
    // A *pos of 0 means the first entry; a real entry offset is at least 3, the smallest container
    // header, so 0 never collides with one.
    int64_t at = *pos ? *pos : begin;
    // An out-of-range *pos or an entry that does not fit ends the iteration without changing *pos.
    if (at < begin || at >= end || !entry_at(el, at, end, type == SER_OBJECT, e)) return nullptr;
    *pos = e->next;
    return e->value;
}

const uint8_t *des_object_iter(const uint8_t *el, int64_t avail, int64_t *pos, const char **name) {
    entry_t e;
    const uint8_t *v = iter(el, avail, SER_OBJECT, pos, &e);
    // The name points into el and ends in its NUL, as entry_at checked.
    if (name) *name = v ? e.name : nullptr;
    return v;
}

const uint8_t *des_array_iter(const uint8_t *el, int64_t avail, int64_t *pos) {
    entry_t e;
    return iter(el, avail, SER_ARRAY, pos, &e);
}

int des_enum_object(const uint8_t *el, int64_t avail, des_object_cb cb, void *ctx) {
    int64_t pos = 0;
    const char *name;
    // A null cb ends at once with 0; pos lives on the stack, so nested or repeated enumerations do
    // not interfere.
    for (const uint8_t *v; cb && (v = des_object_iter(el, avail, &pos, &name));)
        if (int rc = cb(name, v, ctx)) return rc;
    return 0;
}

int des_enum_array(const uint8_t *el, int64_t avail, des_array_cb cb, void *ctx) {
    int64_t pos = 0;
    // i is the index passed to cb, counting from 0 in step with the iteration.
    int64_t i = 0;
    for (const uint8_t *v; cb && (v = des_array_iter(el, avail, &pos)); i++)
        if (int rc = cb(i, v, ctx)) return rc;
    return 0;
}
