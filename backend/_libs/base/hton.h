// Big-endian reading and writing of integers and floating-point numbers: every
// binary format of the system is big-endian. The members ending in "b" read or
// write a byte buffer at any alignment; the others convert a value to or from a
// word whose bytes in memory are big-endian. The host is little-endian.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "byte-order helpers assume a little-endian host");

inline uint64_t htonll(uint64_t v) { return __builtin_bswap64(v); }
inline uint64_t ntohll(uint64_t v) { return __builtin_bswap64(v); }
inline uint32_t htonf(float v) { return __builtin_bswap32(std::bit_cast<uint32_t>(v)); }
inline float ntohf(uint32_t w) { return std::bit_cast<float>(__builtin_bswap32(w)); }
inline uint64_t htond(double v) { return __builtin_bswap64(std::bit_cast<uint64_t>(v)); }
inline double ntohd(uint64_t w) { return std::bit_cast<double>(__builtin_bswap64(w)); }

inline void htonsb(void *buf, uint16_t v) {
    v = __builtin_bswap16(v);
    memcpy(buf, &v, 2);
}

inline void htonlb(void *buf, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(buf, &v, 4);
}

inline void htonllb(void *buf, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(buf, &v, 8);
}

// Narrowed to binary32 on the wire.
inline void htonfb(void *buf, double v) { htonlb(buf, std::bit_cast<uint32_t>(float(v))); }
inline void htondb(void *buf, double v) { htonllb(buf, std::bit_cast<uint64_t>(v)); }

inline int16_t ntohsb(const void *buf) {
    uint16_t v;
    memcpy(&v, buf, 2);
    return int16_t(__builtin_bswap16(v));
}

inline uint32_t ntohlb(const void *buf) {
    uint32_t v;
    memcpy(&v, buf, 4);
    return __builtin_bswap32(v);
}

inline uint64_t ntohllb(const void *buf) {
    uint64_t v;
    memcpy(&v, buf, 8);
    return __builtin_bswap64(v);
}

inline float ntohfb(const void *buf) { return std::bit_cast<float>(ntohlb(buf)); }
inline double ntohdb(const void *buf) { return std::bit_cast<double>(ntohllb(buf)); }
