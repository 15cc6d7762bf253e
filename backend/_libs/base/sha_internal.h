// What the SHA modules share inside the library: the SHA-256 round constants and the block
// function of the CPU's own SHA-256 instructions.
#pragma once
#include <cstdint>

extern const uint32_t sha_k256[64];

// One 64-byte block into the state h (host-order words a..h).
using sha256_block_fn = void (*)(uint32_t *h, const uint8_t *block);
// The block function on the CPU's SHA-256 instructions (x86 SHA extensions, ARMv8 SHA2), none
// when the CPU or this build has none; asked of the CPU at each call.
sha256_block_fn sha256_cpu_block(void);
