/*
 * Computes SHA-1, SHA-256 and their HMACs over one template, md_t, which buffers input into
 * 64-byte blocks, pads it and writes the big-endian digest. The two algorithms differ only in
 * their context, start values and block function. The SHA-256 block function is chosen at the
 * first block: the one sha256_cpu_block returns, else sha256_portable, and sha256_cpu can switch
 * between them. Wrappers add hex text, a thread-local hex result, random tokens from getrandom and
 * whole-file hashing. A digest may cover a bit count that is not a multiple of 8, which long HMAC
 * keys also go through.
 */
#include "base/sha.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <unistd.h>

#include "base/file.h"
#include "base/sha_internal.h"

// The 64 SHA-256 round constants, one per round of sha256_portable; this table has external
// linkage.
const uint32_t sha_k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// n must be within 1..31, because n = 0 would shift by 32, which is undefined; the calls here use
// 1, 5, 30 and 2..25.
inline uint32_t rol(uint32_t x, int n) { return x << n | x >> (32 - n); }
inline uint32_t ror(uint32_t x, int n) { return x >> n | x << (32 - n); }

inline uint32_t load_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

void sha1_block(uint32_t *h, const uint8_t *p) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    // Expands the 16 message words to 80, each new word rotated left by 1.
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
        else if (i < 40)
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (i < 60)
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else
            f = b ^ c ^ d, k = 0xCA62C1D6;
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    // The block's result is added into the chaining state, so h carries over from one block to the
    // next.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

void sha256_portable(uint32_t *h, const uint8_t *p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // Expands the 16 message words to 64 from the words 2, 7, 15 and 16 places back.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = hh + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + sha_k256[i] + w[i];
        uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
}

// The block function in use: the CPU's instructions when it has them, picked at the first block.
std::atomic<sha256_block_fn> sha256_impl{nullptr};

// Falls back to the portable code when sha256_cpu_block returns none.
sha256_block_fn sha256_pick(void) {
    sha256_block_fn f = sha256_cpu_block();
    return f ? f : sha256_portable;
}

void sha256_block(uint32_t *h, const uint8_t *p) {
    sha256_block_fn f = sha256_impl.load(std::memory_order_relaxed);
    // Threads that find no function yet each run sha256_pick and store its result; a later
    // sha256_cpu store replaces it.
    if (!f) {
        f = sha256_pick();
        sha256_impl.store(f, std::memory_order_relaxed);
    }
    f(h, p);
}

struct sha1_ctx_t {
    uint32_t h[5];
    uint64_t bits;
    uint8_t buf[64];
};

// SHA-1 and SHA-256 share the Merkle-Damgard frame: 64-byte blocks, a
// big-endian bit count in the last 8 bytes, big-endian output words.
template <typename Ctx, void (*Block)(uint32_t *, const uint8_t *)>
struct md_t {
    using ctx_t = Ctx;
    // Words is 5 for SHA-1 and 8 for SHA-256, giving digests of 20 and 32 bytes.
    static constexpr size_t Words = sizeof(Ctx::h) / sizeof(uint32_t);
    static constexpr size_t size = Words * 4;

    static void update(ctx_t &c, const void *data, size_t n) {
        if (!data || !n) return;
        auto *p = static_cast<const uint8_t *>(data);
        // Bytes already buffered come from the running bit count: after 70 bytes bits is 560, and
        // used is 70 & 63 = 6.
        size_t used = (c.bits >> 3) & 63;
        c.bits += uint64_t(n) << 3;
        if (used) {
            size_t take = std::min(64 - used, n);
            memcpy(c.buf + used, p, take);
            p += take, n -= take;
            // A block that is still not full keeps its bytes buffered for the next update or for
            // final.
            if (used + take < 64) return;
            Block(c.h, c.buf);
        }
        for (; n >= 64; n -= 64, p += 64) Block(c.h, p);
        // Whole blocks are hashed straight from the input, and fewer than 64 remaining bytes are
        // buffered.
        memcpy(c.buf, p, n);
    }

    // tail holds the last 0 to 7 message bits in its high bits.
    static void final(ctx_t &c, uint8_t *out, uint8_t tail = 0, unsigned tail_bits = 0) {
        size_t used = (c.bits >> 3) & 63;
        c.bits += tail_bits;
        // Keeps the top tail_bits bits of tail and sets the padding 1 right after them. With
        // tail_bits 3, the mask's low byte is 0xE0 and the 1 is 0x10; with tail_bits 0, tail is
        // ignored and the byte is 0x80.
        c.buf[used++] = uint8_t((tail & (0xFF00 >> tail_bits)) | (0x80 >> tail_bits));
        // Past 56 bytes the 8-byte length no longer fits, so one more block follows; at exactly 56
        // it still fits.
        if (used > 56) {
            memset(c.buf + used, 0, 64 - used);
            Block(c.h, c.buf);
            used = 0;
        }
        memset(c.buf + used, 0, 56 - used);
        // The bit count, high word first.
        store_be32(c.buf + 56, uint32_t(c.bits >> 32));
        store_be32(c.buf + 60, uint32_t(c.bits));
        Block(c.h, c.buf);
        // The context is spent after this, and it must be initialised again before reuse, as
        // hmac_begin does.
        for (size_t i = 0; i < Words; i++) store_be32(out + 4 * i, c.h[i]);
    }

    static void digest_bits(uint8_t *out, const void *data, uint64_t bits);

    // An HMAC key padded with zeros to one block; longer keys are hashed first.
    static void hmac_key(uint8_t k[64], const void *key, uint64_t key_bits) {
        memset(k, 0, 64);
        // A key longer than one block is replaced by its digest in the first 20 or 32 bytes, and
        // the rest stays zero.
        if (key_bits > 512) return digest_bits(k, key, key_bits);
        if (!key || !key_bits) return;
        size_t n = (key_bits + 7) / 8;
        memcpy(k, key, n);
        // For key_bits 12, n is 2 and the mask is 0xFF00 >> 4, whose low byte 0xF0 keeps the 4 key
        // bits; for key_bits 16 it keeps all 8.
        k[n - 1] &= uint8_t(0xFF00 >> (((key_bits - 1) & 7) + 1));  // drop bits past the key
    }

    static void hmac_begin(ctx_t &c, const void *key, uint64_t key_bits, uint8_t pad) {
        uint8_t k[64];
        hmac_key(k, key, key_bits);
        // The inner pass uses 0x36 and the outer pass 0x5C.
        for (auto &b : k) b ^= pad;
        init(c);
        update(c, k, 64);
    }

    static void hmac_end(ctx_t &c, const void *key, uint64_t key_bits, uint8_t *out) {
        uint8_t inner[size];
        // The inner digest is computed first, then c is reused for the outer hash over the outer
        // key block and that digest.
        final(c, inner);
        hmac_begin(c, key, key_bits, 0x5C);
        update(c, inner, size);
        final(c, out);
    }

    static void hmac(uint8_t *out, const void *key, uint64_t key_bits, const void *msg, size_t len) {
        ctx_t c;
        hmac_begin(c, key, key_bits, 0x36);
        update(c, msg, len);
        hmac_end(c, key, key_bits, out);
    }

    static void init(ctx_t &c);
};

using sha1_md = md_t<sha1_ctx_t, sha1_block>;
using sha256_md = md_t<sha256_ctx_t, sha256_block>;

template <>
void sha1_md::init(sha1_ctx_t &c) {
    c = {{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}, 0, {}};
}

template <>
void sha256_md::init(sha256_ctx_t &c) {
    c = {{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}, 0, {}};
}

template <typename Ctx, void (*Block)(uint32_t *, const uint8_t *)>
void md_t<Ctx, Block>::digest_bits(uint8_t *out, const void *data, uint64_t bits) {
    ctx_t c;
    init(c);
    update(c, data, bits / 8);
    unsigned rest = bits % 8;
    // For bits 13, one whole byte goes through update, and the 5 high bits of data[1] go to final
    // as the tail.
    final(c, out, rest ? static_cast<const uint8_t *>(data)[bits / 8] : 0, rest);
}

void to_hex(char *out, const uint8_t *in, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    // out needs 2n + 1 bytes for the NUL.
    out[2 * n] = 0;
}

// Text length convention: at or below `limit` means the NUL-terminated length.
size_t text_len(const char *text, int len, int limit) { return len > limit ? size_t(len) : strlen(text); }

}  // namespace

void sha1(uint8_t out[20], const void *data, size_t len) { sha1_batch(1, &data, &len, out); }

void sha1_batch(int n, const void *const *bufs, const size_t *lens, uint8_t out[20]) {
    sha1_ctx_t c;
    sha1_md::init(c);
    // The buffers are hashed as one concatenated message; null or empty ones add nothing.
    for (int i = 0; i < n; i++) sha1_md::update(c, bufs[i], lens[i]);
    sha1_md::final(c, out);
}

void sha1_str(char out[41], const char *text, int len) {
    // A null text leaves out untouched.
    if (!text) return;
    uint8_t d[20];
    sha1(d, text, text_len(text, len, 0));
    to_hex(out, d, sizeof d);
}

void sha1_hmac(const void *key, size_t key_len, const void *msg, size_t msg_len, uint8_t out[20]) {
    sha1_md::hmac(out, key, uint64_t(key_len) * 8, msg, msg_len);
}

void sha256_init(sha256_ctx_t *ctx) { sha256_md::init(*ctx); }

void sha256_update(sha256_ctx_t *ctx, const void *data, size_t len) { sha256_md::update(*ctx, data, len); }

void sha256_final(sha256_ctx_t *ctx, uint8_t out[32]) { sha256_md::final(*ctx, out); }

void sha256(uint8_t out[32], const void *data, size_t len) { sha256_bits(out, data, uint64_t(len) * 8); }

void sha256_bits(uint8_t out[32], const void *data, uint64_t bits) {
    // Null data with a non-zero bit count leaves out unwritten; null data with 0 bits gives the
    // empty-message digest.
    if (data || !bits) sha256_md::digest_bits(out, data, bits);
}

void sha256_str(char out[65], const char *text, int len) {
    if (!text) return;
    uint8_t d[32];
    sha256(d, text, text_len(text, len, 0));
    to_hex(out, d, sizeof d);
}

const char *sha256_hash(const char *text, int len) {
    // The buffer is overwritten by the next call on the same thread; a null text gives an empty
    // string.
    static thread_local char hex[65];
    hex[0] = 0;
    sha256_str(hex, text, len);
    return hex;
}

void sha256_hmac(uint8_t out[32], const void *key, size_t key_len, const void *msg, size_t msg_len) {
    sha256_md::hmac(out, key, uint64_t(key_len) * 8, msg, msg_len);
}

void sha256_hmac_str(char out[65], const char *key, int key_len, const char *msg, int msg_len) {
    uint8_t d[32];
    // A null key or message counts as length 0.
    size_t kn = key ? text_len(key, key_len, -1) : 0, mn = msg ? text_len(msg, msg_len, -1) : 0;
    sha256_hmac(d, key, kn, msg, mn);
    to_hex(out, d, sizeof d);
}

void sha256_hmac_init(sha256_ctx_t *ctx, const void *key, uint64_t key_bits) {
    // Streaming HMAC: call this, then sha256_update with the message, then sha256_hmac_final with
    // the same key.
    sha256_md::hmac_begin(*ctx, key, key_bits, 0x36);
}

void sha256_hmac_final(sha256_ctx_t *ctx, const void *key, uint64_t key_bits, uint8_t out[32]) {
    sha256_md::hmac_end(*ctx, key, key_bits, out);
}

int sha256_random(char out[65]) {
    uint8_t seed[32], d[32];
    size_t got = 0;
    while (got < sizeof seed) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop runs until
        // all 32 arrive; EINTR adds nothing and retries.
        ssize_t n = getrandom(seed + got, sizeof seed - got, 0);
        if (n < 0 && errno != EINTR) {
            // On failure out is an empty string and the result is -1.
            out[0] = 0;
            return -1;
        }
        got += n > 0 ? size_t(n) : 0;
    }
    // The token is the hex of the seed's digest, not of the seed itself.
    sha256(d, seed, sizeof seed);
    to_hex(out, d, sizeof d);
    return 0;
}

int sha256_file(uint8_t out[32], const char *path) {
    // Zeroed first, so every failure leaves 32 zero bytes.
    memset(out, 0, 32);
    // A FIFO put where a file was would block the caller (builder's main loop) for ever.
    int fd = path ? file_open_regular(path, 0, nullptr) : -1;
    if (fd < 0) return -1;
    sha256_ctx_t c;
    sha256_init(&c);
    static constexpr size_t chunk = 65536;
    // Left uninitialised, since read fills only what it returns.
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(chunk);
    ssize_t n;
    // A read of 0 is end of file.
    while ((n = read(fd, buf.get(), chunk)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        sha256_update(&c, buf.get(), size_t(n));
    }
    close(fd);
    sha256_final(&c, out);
    return 0;
}

int sha256_cpu(int on) {
    // 0 forces the portable code, and any other value picks again, for every thread; the result is
    // 1 when a CPU function is in use.
    sha256_block_fn f = on ? sha256_pick() : sha256_portable;
    sha256_impl.store(f, std::memory_order_relaxed);
    return f != sha256_portable;
}
