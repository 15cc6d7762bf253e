// Digests: SHA-1, SHA-256 (also over bit strings), HMAC over both, a random
// token and lower-case hex renderings. Outputs are caller-owned arrays:
// 20 bytes / 41 characters for SHA-1, 32 bytes / 65 characters for SHA-256.
// sha256_hash returns a per-thread static buffer that the next call overwrites.
// Text lengths of 0 or less mean the NUL-terminated length, except in
// sha256_hmac_str, where only a negative length does (0 is an empty text).
#pragma once
#include <cstddef>
#include <cstdint>

void sha1(uint8_t out[20], const void *data, size_t len);
// SHA-1 of n buffers taken one after another, as if joined.
void sha1_batch(int n, const void *const *bufs, const size_t *lens, uint8_t out[20]);
void sha1_str(char out[41], const char *text, int len);  // none text: out untouched
void sha1_hmac(const void *key, size_t key_len, const void *msg, size_t msg_len, uint8_t out[20]);

// Streaming SHA-256, for callers that feed their data in pieces.
struct sha256_ctx_t {
    uint32_t h[8];
    uint64_t bits;  // message length so far
    uint8_t buf[64];
};
void sha256_init(sha256_ctx_t *ctx);
void sha256_update(sha256_ctx_t *ctx, const void *data, size_t len);
void sha256_final(sha256_ctx_t *ctx, uint8_t out[32]);

void sha256(uint8_t out[32], const void *data, size_t len);
void sha256_bits(uint8_t out[32], const void *data, uint64_t bits);  // none data with bits: out untouched
void sha256_str(char out[65], const char *text, int len);            // none text: out untouched
const char *sha256_hash(const char *text, int len);                  // none text: ""
void sha256_hmac(uint8_t out[32], const void *key, size_t key_len, const void *msg, size_t msg_len);
void sha256_hmac_str(char out[65], const char *key, int key_len, const char *msg, int msg_len);
// HMAC-SHA256 in two halves: init, then sha256_update with the message, then
// final with the same key. Key lengths here are in bits.
void sha256_hmac_init(sha256_ctx_t *ctx, const void *key, uint64_t key_bits);
void sha256_hmac_final(sha256_ctx_t *ctx, const void *key, uint64_t key_bits, uint8_t out[32]);

// SHA-256 runs on the CPU's SHA instructions where it has them, else on portable code; both
// give the same digests. sha256_cpu(0) switches to the portable code, sha256_cpu(1) back to
// the instructions when present; 1 when they are in use then. For tests and benchmarks: a
// switch while another thread hashes is safe but gives that thread either code.
int sha256_cpu(int on);

// 64 random lower-case hex digits from the kernel's generator (getrandom);
// 0, or -1 with out set to "" when no randomness could be had.
int sha256_random(char out[65]);
// SHA-256 of a file's whole content: 0, or -1 with 32 zero bytes in out when
// the file cannot be opened or read.
int sha256_file(uint8_t out[32], const char *path);
