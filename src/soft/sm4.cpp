// SM4 block cipher, GB/T 32907-2016: key expansion and the block functions.
#include "soft/sm4.h"

#include <array>
#include <cstring>

#include "soft/bytes.h"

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

// Replaces each byte of the word through the S-box and leaves it in its position. At run time only
// the key expansion uses it; the block functions go through the tables.
constexpr uint32_t Tau(uint32_t a) {
    return (uint32_t{kSbox[a >> 24]} << 24) | (uint32_t{kSbox[(a >> 16) & 0xFF]} << 16) |
           (uint32_t{kSbox[(a >> 8) & 0xFF]} << 8) | uint32_t{kSbox[a & 0xFF]};
}

// The round transform T = L(tau(.)) as four tables, one per input byte:
// table k maps a byte in position k (0 = most significant) to L of the
// S-box output in that position. T(x) is the XOR of the four lookups.
using RoundTable = std::array<std::array<uint32_t, 256>, 4>;
constexpr RoundTable MakeRoundTables() {
    RoundTable t{};
    for (uint32_t x = 0; x < 256; ++x) {
        // The shift puts the S-box output into byte position k: 24 bits for k = 0, none for k = 3.
        // Splitting the transform by bytes is valid because L consists of rotations and XORs, so
        // L(a ^ b) = L(a) ^ L(b).
        for (int k = 0; k < 4; ++k) t[k][x] = L(uint32_t{kSbox[x]} << (24 - 8 * k));
    }
    return t;
}
// Four tables of 256 words take 4 KiB, computed at compile time and aligned to 64 bytes.
alignas(64) constexpr RoundTable kT = MakeRoundTables();

inline uint32_t RoundT(uint32_t x) {
    return kT[0][x >> 24] ^ kT[1][(x >> 16) & 0xFF] ^ kT[2][(x >> 8) & 0xFF] ^ kT[3][x & 0xFF];
}

// Encrypts or decrypts depending solely on the order of the round keys. All four words are loaded
// before anything is stored, so in and out may be the same block.
inline void CryptOne(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
    uint32_t x0 = LoadBe32(in), x1 = LoadBe32(in + 4), x2 = LoadBe32(in + 8), x3 = LoadBe32(in + 12);
    // Each round overwrites the oldest word instead of shifting all four. The roles rotate once in
    // four rounds, so after 32 rounds x0 to x3 hold X32 to X35 in order.
    for (int i = 0; i < 32; i += 4) {
        x0 ^= RoundT(x1 ^ x2 ^ x3 ^ rk[i]);
        x1 ^= RoundT(x2 ^ x3 ^ x0 ^ rk[i + 1]);
        x2 ^= RoundT(x3 ^ x0 ^ x1 ^ rk[i + 2]);
        x3 ^= RoundT(x0 ^ x1 ^ x2 ^ rk[i + 3]);
    }
    // The reverse transform R: (X35, X34, X33, X32).
    StoreBe32(out, x3);
    StoreBe32(out + 4, x2);
    StoreBe32(out + 8, x1);
    StoreBe32(out + 12, x0);
}

// Four independent blocks at once, so that their table lookups overlap.
inline void CryptFour(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
    // All 64 bytes are read before the first store, which lets Sm4CryptBlocks work with out equal
    // to in.
    uint32_t a0 = LoadBe32(in), a1 = LoadBe32(in + 4), a2 = LoadBe32(in + 8), a3 = LoadBe32(in + 12);
    uint32_t b0 = LoadBe32(in + 16), b1 = LoadBe32(in + 20), b2 = LoadBe32(in + 24), b3 = LoadBe32(in + 28);
    uint32_t c0 = LoadBe32(in + 32), c1 = LoadBe32(in + 36), c2 = LoadBe32(in + 40), c3 = LoadBe32(in + 44);
    uint32_t d0 = LoadBe32(in + 48), d1 = LoadBe32(in + 52), d2 = LoadBe32(in + 56), d3 = LoadBe32(in + 60);
// Applies one round with the same key to the blocks a, b, c and d. The arguments are digits pasted
// onto those letters, so they must be literal 0 to 3, with the word being replaced first.
#define SM4_ROUND4(x0, x1, x2, x3, k)                 \
    do {                                              \
        const uint32_t key = rk[k];                   \
        a##x0 ^= RoundT(a##x1 ^ a##x2 ^ a##x3 ^ key); \
        b##x0 ^= RoundT(b##x1 ^ b##x2 ^ b##x3 ^ key); \
        c##x0 ^= RoundT(c##x1 ^ c##x2 ^ c##x3 ^ key); \
        d##x0 ^= RoundT(d##x1 ^ d##x2 ^ d##x3 ^ key); \
    } while (0)
    for (int i = 0; i < 32; i += 4) {
        SM4_ROUND4(0, 1, 2, 3, i);
        SM4_ROUND4(1, 2, 3, 0, i + 1);
        SM4_ROUND4(2, 3, 0, 1, i + 2);
        SM4_ROUND4(3, 0, 1, 2, i + 3);
    }
#undef SM4_ROUND4
    // The words go out in reverse order for each block, as in CryptOne.
    StoreBe32(out, a3), StoreBe32(out + 4, a2), StoreBe32(out + 8, a1), StoreBe32(out + 12, a0);
    StoreBe32(out + 16, b3), StoreBe32(out + 20, b2), StoreBe32(out + 24, b1), StoreBe32(out + 28, b0);
    StoreBe32(out + 32, c3), StoreBe32(out + 36, c2), StoreBe32(out + 40, c1), StoreBe32(out + 44, c0);
    StoreBe32(out + 48, d3), StoreBe32(out + 52, d2), StoreBe32(out + 56, d1), StoreBe32(out + 60, d0);
}

// Works byte by byte, so out may be the same buffer as a or b.
inline void Xor16(uint8_t* out, const uint8_t* a, const uint8_t* b) {
    for (size_t i = 0; i < kSm4BlockSize; ++i) out[i] = a[i] ^ b[i];
}

}  // namespace

// Produces the round keys in encryption order; for decryption the caller passes the result through
// Sm4ReverseKeys.
void Sm4ExpandKey(const uint8_t key[kSm4KeySize], Sm4RoundKeys* keys) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = LoadBe32(key + 4 * i) ^ kFk[i];
    for (int i = 0; i < 32; ++i) {
        // k is a ring of the last four words. For i = 5 the word k[1] is replaced, using k[2],
        // k[3] and k[0], and the new word is also round key 5.
        const uint32_t next = k[i % 4] ^ LKey(Tau(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kCk[i]));
        k[i % 4] = next;
        keys->rk[i] = next;
    }
    // The last four words are the final round keys, from which the expansion could be run
    // backwards to the key.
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
    // Seven blocks, for example, take one pass here and three single ones below; both paths give
    // the same result per block.
    for (; blocks >= 4; blocks -= 4) {
        CryptFour(keys.rk, in, out);
        in += 4 * kSm4BlockSize;
        out += 4 * kSm4BlockSize;
    }
    for (; blocks > 0; --blocks) {
        CryptOne(keys.rk, in, out);
        in += kSm4BlockSize;
        out += kSm4BlockSize;
    }
}

// Each block's input depends on the previous ciphertext, so the blocks go one at a time and
// CryptFour cannot help. On return chain holds the last ciphertext block, so a longer message can
// continue in a further call; with no blocks it is unchanged.
void Sm4CbcEncryptBlocks(const Sm4RoundKeys& encryptKeys, uint8_t chain[kSm4BlockSize], const uint8_t* in,
                         uint8_t* out, size_t blocks) {
    uint8_t x[kSm4BlockSize];
    for (; blocks > 0; --blocks) {
        // The XOR goes into a local block, so in is left unmodified when out is a different
        // buffer.
        Xor16(x, in, chain);
        CryptOne(encryptKeys.rk, x, out);
        std::memcpy(chain, out, kSm4BlockSize);
        in += kSm4BlockSize;
        out += kSm4BlockSize;
    }
}

// Expects the keys already reversed by Sm4ReverseKeys. Decryption can take four blocks together
// because every ciphertext block it chains with is known beforehand.
void Sm4CbcDecryptBlocks(const Sm4RoundKeys& decryptKeys, uint8_t chain[kSm4BlockSize], const uint8_t* in,
                         uint8_t* out, size_t blocks) {
    // Four blocks at a time; the ciphertext is kept before it is overwritten
    // so that the routine also works in place.
    uint8_t saved[4 * kSm4BlockSize];
    uint8_t plain[4 * kSm4BlockSize];
    while (blocks > 0) {
        const size_t n = blocks >= 4 ? 4 : blocks;
        std::memcpy(saved, in, n * kSm4BlockSize);
        if (n == 4) {
            CryptFour(decryptKeys.rk, saved, plain);
        } else {
            // The last one to three blocks are decrypted singly, but into the same layout, so the
            // chaining below serves both cases.
            for (size_t i = 0; i < n; ++i) CryptOne(decryptKeys.rk, saved + i * 16, plain + i * 16);
        }
        // The first block of a group is combined with the chain from the previous group or call,
        // the others with the ciphertext just before them.
        Xor16(out, plain, chain);
        for (size_t i = 1; i < n; ++i) Xor16(out + i * 16, plain + i * 16, saved + (i - 1) * 16);
        // Taken from the saved copy, because in may by now hold plaintext when working in place.
        std::memcpy(chain, saved + (n - 1) * 16, kSm4BlockSize);
        in += n * kSm4BlockSize;
        out += n * kSm4BlockSize;
        blocks -= n;
    }
    // Before the XOR with the chain these bytes are one step from the plaintext, so they are
    // wiped; saved holds only ciphertext and is left.
    WipeSecret(plain, sizeof plain);
}
