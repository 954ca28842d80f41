// The SM4 core on x86 processors with AES-NI. The SM4 S-box and the AES
// S-box are both inversion in GF(2^8) between affine maps, over two
// isomorphic fields, so
//   S_sm4(x) = Post(SubBytes_aes(Pre(x)))
// with Pre and Post affine over GF(2). Pre and Post are applied to 16 bytes
// at once as two 16-entry nibble tables each (PSHUFB: a register lookup, no
// memory access by data), SubBytes by AESENCLAST with a zero round key,
// whose ShiftRows is undone by a byte shuffle in front of it. Nothing here
// reads memory at a data-dependent address or branches on data.
//
// The tables: with the SM4 field GF(2)[x]/(x^8+x^7+x^6+x^5+x^4+x^2+1),
// S_sm4(x) = A(inv(A x + 0xD3)) + 0xD3 for the circulant matrix A of row
// 0xA7; T maps that field onto the AES field (x -> a root of the SM4
// polynomial there) and M_aes is the AES affine matrix. Then
//   Pre(x)  = T A x + T 0xD3
//   Post(y) = A T^-1 M_aes^-1 (y + 0x63) + 0xD3
// The test of this core checks every S-box value through the full cipher
// against the published tables and OpenSSL.
//
// Four blocks fill the four 32-bit lanes of one register per state word;
// eight blocks run as two such groups side by side.
#include "soft/sm4_cores.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#define SKF_SM4_AESNI __attribute__((target("aes,ssse3")))

namespace {

// clang-format off
// Pre: low nibble (with the constant), high nibble.
alignas(16) constexpr uint8_t kPreLo[16] = {0x3e, 0xb2, 0x0e, 0x82, 0xbb, 0x37, 0x8b, 0x07,
                                            0xa1, 0x2d, 0x91, 0x1d, 0x24, 0xa8, 0x14, 0x98};
alignas(16) constexpr uint8_t kPreHi[16] = {0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37,
                                            0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f};
// Post: low nibble (with the constant), high nibble.
alignas(16) constexpr uint8_t kPostLo[16] = {0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20,
                                             0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47};
alignas(16) constexpr uint8_t kPostHi[16] = {0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d,
                                             0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed};
// The inverse of ShiftRows, so that AESENCLAST leaves every byte in place.
alignas(16) constexpr uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
// Big-endian words to native ones and back.
alignas(16) constexpr uint8_t kSwapWords[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
// Rotations of every 32-bit lane left by 8, 16 and 24 bits.
alignas(16) constexpr uint8_t kRotl8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
alignas(16) constexpr uint8_t kRotl16[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr uint8_t kRotl24[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
// clang-format on

struct Constants {
    __m128i preLo, preHi, postLo, postHi, invShiftRows, swap, rotl8, rotl16, rotl24, nibble;
};

SKF_SM4_AESNI inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

SKF_SM4_AESNI inline Constants MakeConstants() {
    return Constants{Load(kPreLo),  Load(kPreHi),   Load(kPostLo),  Load(kPostHi),  Load(kInvShiftRows),
                     Load(kSwapWords), Load(kRotl8), Load(kRotl16), Load(kRotl24), _mm_set1_epi8(0x0F)};
}

// y = lo[x & 15] ^ hi[x >> 4] in every byte.
SKF_SM4_AESNI inline __m128i Affine(__m128i x, __m128i lo, __m128i hi, __m128i nibble) {
    const __m128i l = _mm_and_si128(x, nibble);
    const __m128i h = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
    return _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
}

// The SM4 S-box in every byte.
SKF_SM4_AESNI inline __m128i SboxBytes(__m128i x, const Constants& c) {
    x = _mm_shuffle_epi8(x, c.invShiftRows);
    x = Affine(x, c.preLo, c.preHi, c.nibble);
    x = _mm_aesenclast_si128(x, _mm_setzero_si128());
    return Affine(x, c.postLo, c.postHi, c.nibble);
}

// T(x) = L(tau(x)) in every 32-bit lane, with
// L(b) = b ^ (b <<< 2) ^ (b <<< 10) ^ (b <<< 18) ^ (b <<< 24)
//      = b ^ (b <<< 24) ^ ((b ^ (b <<< 8) ^ (b <<< 16)) <<< 2).
SKF_SM4_AESNI inline __m128i RoundT(__m128i x, const Constants& c) {
    const __m128i b = SboxBytes(x, c);
    __m128i t = _mm_xor_si128(b, _mm_shuffle_epi8(b, c.rotl8));
    t = _mm_xor_si128(t, _mm_shuffle_epi8(b, c.rotl16));
    t = _mm_or_si128(_mm_slli_epi32(t, 2), _mm_srli_epi32(t, 30));
    return _mm_xor_si128(_mm_xor_si128(b, _mm_shuffle_epi8(b, c.rotl24)), t);
}

// Four blocks as four registers, one per state word (lane j: block j).
struct Group {
    __m128i x[4];
};

SKF_SM4_AESNI inline void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
    const __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t2);
    b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3);
    d = _mm_unpackhi_epi64(t1, t3);
}

SKF_SM4_AESNI inline Group LoadGroup(const uint8_t* in, const Constants& c) {
    Group g;
    for (int i = 0; i < 4; ++i) g.x[i] = _mm_shuffle_epi8(Load(in + 16 * i), c.swap);
    Transpose(g.x[0], g.x[1], g.x[2], g.x[3]);
    return g;
}

// Writes the reverse transform R: (X35, X34, X33, X32) of each block.
SKF_SM4_AESNI inline void StoreGroup(Group g, uint8_t* out, const Constants& c) {
    Transpose(g.x[3], g.x[2], g.x[1], g.x[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(g.x[3], c.swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(g.x[2], c.swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_shuffle_epi8(g.x[1], c.swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_shuffle_epi8(g.x[0], c.swap));
}

// N groups of four blocks (4N blocks) through the 32 rounds, side by side.
template <int N>
SKF_SM4_AESNI inline void CryptGroups(const uint32_t* rk, const uint8_t* in, uint8_t* out, const Constants& c) {
    Group g[N];
    for (int n = 0; n < N; ++n) g[n] = LoadGroup(in + 64 * n, c);
    for (int i = 0; i < 32; ++i) {
        const __m128i k = _mm_set1_epi32(static_cast<int>(rk[i]));
        const int a = i & 3, b = (i + 1) & 3, d = (i + 2) & 3, e = (i + 3) & 3;
        for (int n = 0; n < N; ++n) {
            const __m128i t = _mm_xor_si128(_mm_xor_si128(g[n].x[b], g[n].x[d]), _mm_xor_si128(g[n].x[e], k));
            g[n].x[a] = _mm_xor_si128(g[n].x[a], RoundT(t, c));
        }
    }
    for (int n = 0; n < N; ++n) StoreGroup(g[n], out + 64 * n, c);
}

}  // namespace

bool Sm4AesNiUsable() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool sse2 = (d & bit_SSE2) != 0;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool aes = (c & bit_AES) != 0;
    return sse2 && ssse3 && aes;
}

SKF_SM4_AESNI void Sm4AesNiBlocks(const uint32_t rk[32], const uint8_t* in, uint8_t* out, size_t blocks) {
    const Constants c = MakeConstants();
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) CryptGroups<2>(rk, in, out, c);
    if (blocks >= 4) {
        CryptGroups<1>(rk, in, out, c);
        blocks -= 4, in += 64, out += 64;
    }
    if (blocks > 0) {
        // One to three blocks: a group filled up with zeros.
        alignas(16) uint8_t buffer[64] = {};
        std::memcpy(buffer, in, blocks * 16);
        CryptGroups<1>(rk, buffer, buffer, c);
        std::memcpy(out, buffer, blocks * 16);
        // The buffer held data: it is not left on the stack.
        volatile uint8_t* v = buffer;
        for (size_t i = 0; i < sizeof buffer; ++i) v[i] = 0;
    }
}

SKF_SM4_AESNI uint32_t Sm4AesNiTau(uint32_t a) {
    const Constants c = MakeConstants();
    return static_cast<uint32_t>(_mm_cvtsi128_si32(SboxBytes(_mm_cvtsi32_si128(static_cast<int>(a)), c)));
}

#else

bool Sm4AesNiUsable() {
    return false;
}
void Sm4AesNiBlocks(const uint32_t*, const uint8_t*, uint8_t*, size_t) {}
uint32_t Sm4AesNiTau(uint32_t) {
    return 0;
}

#endif
