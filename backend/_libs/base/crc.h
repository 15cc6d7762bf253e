// Checksums: CRC-32/ISO-HDLC (Ethernet, gzip) and CRC-16/MODBUS.
// crc32_hex writes into a per-thread static buffer that the next call overwrites.
#pragma once
#include <cstddef>
#include <cstdint>

// One's complement of the register after the buffer; 0 for a none buffer. The
// register is not complemented on entry: to continue a CRC over a further
// buffer, pass ~previous_result.
uint32_t crc32_ex(uint32_t reg, const void *buf, size_t len);
uint32_t crc32(const void *buf, size_t len);         // "123456789" -> 0xCBF43926
const char *crc32_hex(const void *buf, size_t len);  // "%08X"
// CRC-16/MODBUS with its two bytes exchanged ("123456789" -> 0x374B), so that
// writing it most significant byte first gives the RTU frame's low-byte-first order.
uint16_t crc16(const void *buf, size_t len);
