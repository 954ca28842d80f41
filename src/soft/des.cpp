// DES, FIPS 46-3. Written for clarity rather than speed: it serves the
// administrator-PIN cryptogram (three blocks per login) and the unblock MAC.
// Its timing does not depend on the key or the data: the permutations and
// the key schedule move bits by fixed positions, and every S-box lookup
// reads the whole box (SboxLookup).
// Bit positions in the tables count from 1 at the most significant bit.
#include "soft/des.h"

#include <array>
#include <cstring>

#include "soft/bytes.h"

namespace {

// clang-format off
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9, 3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};
// clang-format on

// Picks the bits named by table (count entries) out of an inBits-wide value.
uint64_t Permute(uint64_t in, const uint8_t* table, int count, int inBits) {
    uint64_t out = 0;
    for (int i = 0; i < count; ++i) out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    return out;
}

uint64_t Load64(const uint8_t* p) {
    return (uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4);
}

void Store64(uint8_t* p, uint64_t v) {
    StoreBe32(p, static_cast<uint32_t>(v >> 32));
    StoreBe32(p + 4, static_cast<uint32_t>(v));
}

uint32_t Rotl28(uint32_t x, int n) {
    return ((x << n) | (x >> (28 - n))) & 0x0FFFFFFF;
}

// The S-boxes in the order of their six-bit input (row from the outer bits,
// column from the inner four), each as 64 nibbles in four words.
using PackedBoxes = std::array<std::array<uint64_t, 4>, 8>;
constexpr PackedBoxes PackBoxes() {
    PackedBoxes p{};
    for (int box = 0; box < 8; ++box) {
        for (unsigned six = 0; six < 64; ++six) {
            const unsigned row = ((six >> 4) & 2) | (six & 1);
            const unsigned column = (six >> 1) & 0xF;
            p[box][six / 16] |= uint64_t{kSbox[box][row * 16 + column]} << (4 * (six % 16));
        }
    }
    return p;
}
alignas(64) constexpr PackedBoxes kPackedBoxes = PackBoxes();

// All ones when a == b, else 0; a and b below 2^31. The empty asm keeps the
// compiler from turning the mask back into a branch.
inline uint64_t EqualMask(uint32_t a, uint32_t b) {
    uint32_t x = a ^ b;
    x = ((x - 1) & ~x) >> 31;
    __asm__("" : "+r"(x));
    return uint64_t{0} - x;
}

// One S-box lookup that reads the whole box and keeps the wanted word and
// nibble under masks, so that neither the memory touched nor the
// instructions run depend on the (key-dependent) input.
unsigned SboxLookup(int box, unsigned six) {
    uint64_t word = 0;
    for (uint32_t w = 0; w < 4; ++w) word |= kPackedBoxes[box][w] & EqualMask(w, six >> 4);
    uint64_t nibble = 0;
    for (uint32_t n = 0; n < 16; ++n) nibble |= (word >> (4 * n)) & 0xF & EqualMask(n, six & 0xF);
    return static_cast<unsigned>(nibble);
}

// The cipher function f(R, K).
uint32_t Feistel(uint32_t r, uint64_t k) {
    const uint64_t x = Permute(r, kE, 48, 32) ^ k;
    uint32_t s = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned six = static_cast<unsigned>(x >> (42 - 6 * i)) & 0x3F;
        s = (s << 4) | SboxLookup(i, six);
    }
    return static_cast<uint32_t>(Permute(s, kP, 32, 32));
}

void Crypt(const DesKeySchedule& schedule, bool decrypt, const uint8_t in[8], uint8_t out[8]) {
    const uint64_t ip = Permute(Load64(in), kIp, 64, 64);
    uint32_t l = static_cast<uint32_t>(ip >> 32);
    uint32_t r = static_cast<uint32_t>(ip);
    for (int round = 0; round < 16; ++round) {
        const uint64_t k = schedule.subkey[decrypt ? 15 - round : round];
        const uint32_t next = l ^ Feistel(r, k);
        l = r;
        r = next;
    }
    // The preoutput block is R16 L16.
    Store64(out, Permute((uint64_t{r} << 32) | l, kFp, 64, 64));
}

}  // namespace

void DesSetKey(const uint8_t key[8], DesKeySchedule* schedule) {
    const uint64_t cd = Permute(Load64(key), kPc1, 56, 64);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int i = 0; i < 16; ++i) {
        c = Rotl28(c, kShifts[i]);
        d = Rotl28(d, kShifts[i]);
        schedule->subkey[i] = Permute((uint64_t{c} << 28) | d, kPc2, 48, 56);
    }
}

void DesEncryptBlock(const DesKeySchedule& schedule, const uint8_t in[8], uint8_t out[8]) {
    Crypt(schedule, false, in, out);
}

void DesDecryptBlock(const DesKeySchedule& schedule, const uint8_t in[8], uint8_t out[8]) {
    Crypt(schedule, true, in, out);
}

void SoftPinCryptogram(const uint8_t pinBlock[16], const uint8_t challenge[8], uint8_t cryptogram[8]) {
    DesKeySchedule k1, k2;
    DesSetKey(pinBlock, &k1);
    DesSetKey(pinBlock + 8, &k2);
    uint8_t t[8];
    DesEncryptBlock(k1, challenge, t);
    DesDecryptBlock(k2, t, t);
    DesEncryptBlock(k1, t, cryptogram);
    WipeSecret(&k1, sizeof k1);
    WipeSecret(&k2, sizeof k2);
    WipeSecret(t, sizeof t);
}

bool SoftDesCbcEncrypt(const uint8_t key[8], const uint8_t iv[8], const uint8_t* in, size_t length,
                       uint8_t* out) {
    if (length % kDesBlockSize != 0) return false;
    DesKeySchedule schedule;
    DesSetKey(key, &schedule);
    uint8_t chain[8];
    std::memcpy(chain, iv, 8);
    for (size_t off = 0; off < length; off += kDesBlockSize) {
        uint8_t x[8];
        for (int i = 0; i < 8; ++i) x[i] = in[off + i] ^ chain[i];
        DesEncryptBlock(schedule, x, chain);
        std::memcpy(out + off, chain, 8);
    }
    WipeSecret(&schedule, sizeof schedule);
    return true;
}
