// SHA-256 blocks on the CPU's own instructions, compiled for them function by function so
// the library still runs on a CPU without them; sha.cpp asks for them once and falls back to
// its portable code.
#include "base/sha_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)

// The instructions keep the state as ABEF and CDGH, words in reverse lane order.
__attribute__((target("sha,ssse3,sse4.1"))) void block_x86(uint32_t *h, const uint8_t *p) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xB1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1B);
    __m128i s0 = _mm_alignr_epi8(cdab, efgh, 8);     // ABEF
    __m128i s1 = _mm_blend_epi16(efgh, cdab, 0xF0);  // CDGH
    const __m128i s0_in = s0, s1_in = s1;
    __m128i w[4];  // the last sixteen schedule words, four to a group
    for (int j = 0; j < 4; j++)
        w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * j)), swap);
    for (int j = 0; j < 16; j++) {
        if (j >= 4) {
            __m128i t = _mm_sha256msg1_epu32(w[j & 3], w[(j + 1) & 3]);
            t = _mm_add_epi32(t, _mm_alignr_epi8(w[(j + 3) & 3], w[(j + 2) & 3], 4));
            w[j & 3] = _mm_sha256msg2_epu32(t, w[(j + 3) & 3]);
        }
        __m128i m = _mm_add_epi32(w[j & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(sha_k256 + 4 * j)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, m);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(m, 0x0E));
    }
    s0 = _mm_add_epi32(s0, s0_in);
    s1 = _mm_add_epi32(s1, s1_in);
    __m128i feba = _mm_shuffle_epi32(s0, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(s1, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(feba, dchg, 0xF0));   // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(dchg, feba, 8));  // HGFE
}

bool has_x86_sha(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

#elif defined(__aarch64__)

__attribute__((target("+crypto"))) void block_arm(uint32_t *h, const uint8_t *p) {
    uint32x4_t abcd = vld1q_u32(h), efgh = vld1q_u32(h + 4);
    const uint32x4_t abcd_in = abcd, efgh_in = efgh;
    uint32x4_t w[4];
    for (int j = 0; j < 4; j++) w[j] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * j)));
    for (int j = 0; j < 16; j++) {
        if (j >= 4)
            w[j & 3] = vsha256su1q_u32(vsha256su0q_u32(w[j & 3], w[(j + 1) & 3]), w[(j + 2) & 3], w[(j + 3) & 3]);
        uint32x4_t wk = vaddq_u32(w[j & 3], vld1q_u32(sha_k256 + 4 * j));
        uint32x4_t before = abcd;
        abcd = vsha256hq_u32(abcd, efgh, wk);
        efgh = vsha256h2q_u32(efgh, before, wk);
    }
    vst1q_u32(h, vaddq_u32(abcd, abcd_in));
    vst1q_u32(h + 4, vaddq_u32(efgh, efgh_in));
}

#endif

}  // namespace

sha256_block_fn sha256_cpu_block(void) {
#if defined(__x86_64__) || defined(__i386__)
    return has_x86_sha() ? block_x86 : nullptr;
#elif defined(__aarch64__)
    return getauxval(AT_HWCAP) & HWCAP_SHA2 ? block_arm : nullptr;
#else
    return nullptr;
#endif
}
