// SM4 block cipher, GB/T 32907-2016: key expansion and the block functions,
// with the choice between the AES-NI core (soft/sm4_aesni.cpp) and the
// portable one here, made once per process from what the processor has.
#include "soft/sm4.h"

#include <array>
#include <atomic>
#include <cstring>

#include "soft/bytes.h"
#include "soft/sm4_cores.h"

namespace {

// clang-format off
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};
// clang-format on

constexpr uint32_t kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

constexpr std::array<uint32_t, 32> MakeCk() {
    std::array<uint32_t, 32> ck{};
    for (uint32_t i = 0; i < 32; ++i) {
        uint32_t w = 0;
        // Each byte is (4i + j) * 7 modulo 256, most significant first, so the word for i = 1 is
        // built from 28, 35, 42 and 49 and equals 0x1C232A31.
        for (uint32_t j = 0; j < 4; ++j) w = (w << 8) | (((4 * i + j) * 7) & 0xFF);
        ck[i] = w;
    }
    return ck;
}
constexpr std::array<uint32_t, 32> kCk = MakeCk();

// Linear transforms of the rounds (L) and of the key expansion (L').
constexpr uint32_t L(uint32_t b) {
    return b ^ Rotl32(b, 2) ^ Rotl32(b, 10) ^ Rotl32(b, 18) ^ Rotl32(b, 24);
}
constexpr uint32_t LKey(uint32_t b) {
    return b ^ Rotl32(b, 13) ^ Rotl32(b, 23);
}

// ---- the portable form ----
// Every lookup reads the whole S-box, as 32 words of 8 bytes, and keeps the
// wanted word and then the wanted byte under masks: the memory touched and
// the instructions run are the same for every input.

using PackedSbox = std::array<uint64_t, 32>;
constexpr PackedSbox PackSbox() {
    PackedSbox p{};
    for (int i = 0; i < 256; ++i) p[i / 8] |= uint64_t{kSbox[i]} << (8 * (i % 8));
    return p;
}
alignas(64) constexpr PackedSbox kPackedSbox = PackSbox();

// All ones when a == b, else 0; a and b below 2^31, computed without a
// comparison.
inline uint64_t EqualMask(uint32_t a, uint32_t b) {
    uint32_t x = a ^ b;
    x = ((x - 1) & ~x) >> 31;
    return uint64_t{0} - x;
}

// The S-box applied to every byte of N words at once (one pass over the table).
template <int N>
inline void TauPortable(uint32_t* words) {
    uint32_t index[4 * N];
    uint64_t picked[4 * N] = {};
    for (int k = 0; k < 4 * N; ++k) {
        index[k] = (words[k / 4] >> (8 * (k % 4))) & 0xFF;
        // The compiler learns nothing of the index it could branch on; the
        // scan below stays a straight run of masks (which it may vectorise).
        __asm__("" : "+r"(index[k]));
    }
    for (uint32_t w = 0; w < 32; ++w) {
        const uint64_t entry = kPackedSbox[w];
        for (int k = 0; k < 4 * N; ++k) picked[k] |= entry & EqualMask(w, index[k] >> 3);
    }
    for (int n = 0; n < N; ++n) words[n] = 0;
    for (int k = 0; k < 4 * N; ++k) {
        uint64_t byte = 0;
        for (uint32_t j = 0; j < 8; ++j) byte |= (picked[k] >> (8 * j)) & 0xFF & EqualMask(j, index[k] & 7);
        words[k / 4] |= static_cast<uint32_t>(byte) << (8 * (k % 4));
    }
}

// N blocks side by side through the 32 rounds.
template <int N>
void CryptPortable(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
    uint32_t x[N][4];
    for (int n = 0; n < N; ++n) {
        for (int j = 0; j < 4; ++j) x[n][j] = LoadBe32(in + 16 * n + 4 * j);
    }
    for (int i = 0; i < 32; ++i) {
        const int a = i & 3, b = (i + 1) & 3, c = (i + 2) & 3, d = (i + 3) & 3;
        uint32_t t[N];
        for (int n = 0; n < N; ++n) t[n] = x[n][b] ^ x[n][c] ^ x[n][d] ^ rk[i];
        TauPortable<N>(t);
        for (int n = 0; n < N; ++n) x[n][a] ^= L(t[n]);
    }
    // The reverse transform R: (X35, X34, X33, X32).
    for (int n = 0; n < N; ++n) {
        for (int j = 0; j < 4; ++j) StoreBe32(out + 16 * n + 4 * j, x[n][3 - j]);
    }
    WipeSecret(x, sizeof x);
}

void BlocksPortable(const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
    for (; blocks >= 4; blocks -= 4, in += 64, out += 64) CryptPortable<4>(rk, in, out);
    for (; blocks > 0; --blocks, in += 16, out += 16) CryptPortable<1>(rk, in, out);
}

uint32_t TauOnePortable(uint32_t a) {
    TauPortable<1>(&a);
    return a;
}

// ---- the choice ----

// 1: AES-NI, 0: portable, -1: not chosen yet.
std::atomic<int> chosenForm{-1};
std::atomic<bool> forcedPortable{false};

bool UseAesNi() {
    if (forcedPortable.load(std::memory_order_relaxed)) return false;
    int form = chosenForm.load(std::memory_order_relaxed);
    if (form < 0) {
        form = Sm4AesNiUsable() ? 1 : 0;
        chosenForm.store(form, std::memory_order_relaxed);
    }
    return form == 1;
}

void CryptBlocks(const uint32_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
    if (UseAesNi()) {
        Sm4AesNiBlocks(rk, in, out, blocks);
    } else {
        BlocksPortable(rk, in, out, blocks);
    }
}

// Works byte by byte, so out may be the same buffer as a or b.
inline void Xor16(uint8_t* out, const uint8_t* a, const uint8_t* b) {
    for (size_t i = 0; i < kSm4BlockSize; ++i) out[i] = a[i] ^ b[i];
}

}  // namespace

bool Sm4UsesAesNi() {
    return UseAesNi();
}

void ForcePortableSm4ForTest(bool portable) {
    forcedPortable.store(portable, std::memory_order_relaxed);
}

void Sm4ExpandKey(const uint8_t key[kSm4KeySize], Sm4RoundKeys* keys) {
    uint32_t (*tau)(uint32_t) = UseAesNi() ? Sm4AesNiTau : TauOnePortable;
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = LoadBe32(key + 4 * i) ^ kFk[i];
    for (int i = 0; i < 32; ++i) {
        const uint32_t next = k[i % 4] ^ LKey(tau(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kCk[i]));
        k[i % 4] = next;
        keys->rk[i] = next;
    }
    WipeSecret(k, sizeof k);
}

// SM4 decrypts with the same rounds and the keys in opposite order. The swap is done in place, 0
// with 31 up to 15 with 16, so a second call restores the encryption order.
void Sm4ReverseKeys(Sm4RoundKeys* keys) {
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = keys->rk[i];
        keys->rk[i] = keys->rk[31 - i];
        keys->rk[31 - i] = t;
    }
}

void Sm4CryptBlocks(const Sm4RoundKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    CryptBlocks(keys.rk, in, out, blocks);
}

void Sm4CbcEncryptBlocks(const Sm4RoundKeys& encryptKeys, uint8_t chain[kSm4BlockSize], const uint8_t* in,
                         uint8_t* out, size_t blocks) {
    uint8_t x[kSm4BlockSize];
    for (; blocks > 0; --blocks) {
        Xor16(x, in, chain);
        CryptBlocks(encryptKeys.rk, x, out, 1);
        std::memcpy(chain, out, kSm4BlockSize);
        in += kSm4BlockSize;
        out += kSm4BlockSize;
    }
    WipeSecret(x, sizeof x);
}

void Sm4CbcDecryptBlocks(const Sm4RoundKeys& decryptKeys, uint8_t chain[kSm4BlockSize], const uint8_t* in,
                         uint8_t* out, size_t blocks) {
    // Eight blocks at a time; the ciphertext is kept before it is
    // overwritten so that the routine also works in place.
    constexpr size_t kPiece = 8;
    uint8_t saved[kPiece * kSm4BlockSize];
    uint8_t plain[kPiece * kSm4BlockSize];
    while (blocks > 0) {
        const size_t n = blocks >= kPiece ? kPiece : blocks;
        std::memcpy(saved, in, n * kSm4BlockSize);
        CryptBlocks(decryptKeys.rk, saved, plain, n);
        Xor16(out, plain, chain);
        for (size_t i = 1; i < n; ++i) Xor16(out + i * 16, plain + i * 16, saved + (i - 1) * 16);
        std::memcpy(chain, saved + (n - 1) * 16, kSm4BlockSize);
        in += n * kSm4BlockSize;
        out += n * kSm4BlockSize;
        blocks -= n;
    }
    WipeSecret(plain, sizeof plain);
}
