// SM3 hash function, GB/T 32905-2016.
#include "soft/sm3.h"

#include <array>
#include <cstring>

#include "soft/bytes.h"

namespace {

constexpr uint32_t kInitialValue[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                       0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// T_j rotated left by j mod 32, as the compression function uses it.
constexpr std::array<uint32_t, 64> MakeRoundConstants() {
    std::array<uint32_t, 64> t{};
    // Round 33, for example, uses the second constant rotated by 1. The rotations are done at
    // compile time, so a round just reads its entry.
    for (int j = 0; j < 64; ++j) t[j] = Rotl32(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
    return t;
}
constexpr std::array<uint32_t, 64> kT = MakeRoundConstants();

// P0 mixes the new E in each round, while P1 belongs to the message expansion.
inline uint32_t P0(uint32_t x) {
    return x ^ Rotl32(x, 9) ^ Rotl32(x, 17);
}
inline uint32_t P1(uint32_t x) {
    return x ^ Rotl32(x, 15) ^ Rotl32(x, 23);
}

inline uint32_t FF0(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) {
    // Majority: a result bit is 1 when at least two of the three input bits are 1.
    return (x & y) | ((x | y) & z);
}
inline uint32_t GG0(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) {
    // Choice: where a bit of x is 1 the bit of y comes through, since (y ^ z) ^ z = y; where it is
    // 0 the bit of z does.
    return ((y ^ z) & x) ^ z;
}

// One round. Instead of shifting the eight registers, the round writes the
// new A into D and the new E into H, and the caller renames the registers
// for the next round: (A,B,C,D,E,F,G,H) becomes (D,A,B,C,H,E,F,G).
#define SM3_ROUND(FF, GG, A, B, C, D, E, F, G, H, j)                      \
    do {                                                                  \
        const uint32_t a12 = Rotl32(A, 12);                               \
        const uint32_t ss1 = Rotl32(a12 + E + kT[j], 7);                  \
        const uint32_t ss2 = ss1 ^ a12;                                   \
        const uint32_t tt1 = FF(A, B, C) + D + ss2 + (w[j] ^ w[(j) + 4]); \
        const uint32_t tt2 = GG(E, F, G) + H + ss1 + w[j];                \
        B = Rotl32(B, 9);                                                 \
        F = Rotl32(F, 19);                                                \
        D = tt1;                                                          \
        H = P0(tt2);                                                      \
    } while (0)

// Four rounds with the register names rotated one place each time. After the fourth the names
// match the variables again, so groups can follow one another. There is no expansion here: this
// form suits rounds 0 to 11, which read no word beyond W[15].
#define SM3_ROUNDS4(FF, GG, j)                          \
    SM3_ROUND(FF, GG, a, b, c, d, e, f, g, h, (j));     \
    SM3_ROUND(FF, GG, d, a, b, c, h, e, f, g, (j) + 1); \
    SM3_ROUND(FF, GG, c, d, a, b, g, h, e, f, (j) + 2); \
    SM3_ROUND(FF, GG, b, c, d, a, f, g, h, e, (j) + 3)

// The message expansion, one word at a time just before the round that
// first needs it (round j uses W[j + 4]). Expanding word by word between the
// rounds keeps the compiler from turning it into a vector loop whose
// overlapping stores and loads stall.
#define SM3_EXPAND(k) w[k] = P1(w[(k)-16] ^ w[(k)-9] ^ Rotl32(w[(k)-3], 15)) ^ Rotl32(w[(k)-13], 7) ^ w[(k)-6]

// As SM3_ROUNDS4, with W[j + 4] computed before each round j. The groups have to run in ascending
// order without gaps, because each new word is built from words 3 to 16 places back.
#define SM3_ROUNDS4X(FF, GG, j)                         \
    SM3_EXPAND((j) + 4);                                \
    SM3_ROUND(FF, GG, a, b, c, d, e, f, g, h, (j));     \
    SM3_EXPAND((j) + 5);                                \
    SM3_ROUND(FF, GG, d, a, b, c, h, e, f, g, (j) + 1); \
    SM3_EXPAND((j) + 6);                                \
    SM3_ROUND(FF, GG, c, d, a, b, g, h, e, f, (j) + 2); \
    SM3_EXPAND((j) + 7);                                \
    SM3_ROUND(FF, GG, b, c, d, a, f, g, h, e, (j) + 3)

// Forced inlining puts a copy of this body into each caller, so that CompressBmi2 gets it compiled
// for its own target instruction set.
__attribute__((always_inline)) inline void CompressBody(uint32_t v[8], const uint8_t* data, size_t blocks) {
    // 16 message words and 52 expanded ones: the last round, 63, reads W[67].
    uint32_t w[68];
    while (blocks--) {
        for (int j = 0; j < 16; ++j) w[j] = LoadBe32(data + 4 * j);
        // The rounds work on copies, as v must keep the old chaining value until it is XORed with
        // the result at the end of the block.
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
        uint32_t e = v[4], f = v[5], g = v[6], h = v[7];
        SM3_ROUNDS4(FF0, GG0, 0);
        SM3_ROUNDS4(FF0, GG0, 4);
        SM3_ROUNDS4(FF0, GG0, 8);
        // Round 12 is the first to need an expanded word, W[16], while the Boolean functions and
        // the constant change only at round 16.
        SM3_ROUNDS4X(FF0, GG0, 12);
        SM3_ROUNDS4X(FF1, GG1, 16);
        SM3_ROUNDS4X(FF1, GG1, 20);
        SM3_ROUNDS4X(FF1, GG1, 24);
        SM3_ROUNDS4X(FF1, GG1, 28);
        SM3_ROUNDS4X(FF1, GG1, 32);
        SM3_ROUNDS4X(FF1, GG1, 36);
        SM3_ROUNDS4X(FF1, GG1, 40);
        SM3_ROUNDS4X(FF1, GG1, 44);
        SM3_ROUNDS4X(FF1, GG1, 48);
        SM3_ROUNDS4X(FF1, GG1, 52);
        SM3_ROUNDS4X(FF1, GG1, 56);
        SM3_ROUNDS4X(FF1, GG1, 60);
        // After a multiple of four rounds the names are back in place.
        v[0] ^= a;
        v[1] ^= b;
        v[2] ^= c;
        v[3] ^= d;
        v[4] ^= e;
        v[5] ^= f;
        v[6] ^= g;
        v[7] ^= h;
        data += kSm3BlockSize;
    }
}

void CompressGeneric(uint32_t v[8], const uint8_t* data, size_t blocks) {
    CompressBody(v, data, blocks);
}

using CompressFunction = void (*)(uint32_t*, const uint8_t*, size_t);

#if defined(__x86_64__) || defined(__i386__)
// The same code for processors with BMI2, whose three-operand rotate (rorx)
// saves a register copy at each of the many rotations.
__attribute__((target("bmi2"))) void CompressBmi2(uint32_t v[8], const uint8_t* data, size_t blocks) {
    CompressBody(v, data, blocks);
}

CompressFunction ChooseCompress() {
    // Fills in the CPU feature data that __builtin_cpu_supports reads; GCC asks for this call when
    // the query may run before static constructors have.
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") ? &CompressBmi2 : &CompressGeneric;
}
#else
CompressFunction ChooseCompress() {
    return &CompressGeneric;
}
#endif

}  // namespace

void Sm3CompressBlocks(uint32_t v[8], const uint8_t* data, size_t blocks) {
    // The processor is queried on the first call only, and the initialisation of a local static is
    // thread-safe. Later calls go straight through the pointer.
    static const CompressFunction compress = ChooseCompress();
    compress(v, data, blocks);
}

#undef SM3_ROUNDS4X
#undef SM3_EXPAND
#undef SM3_ROUNDS4
#undef SM3_ROUND

void Sm3Compress(Sm3Context* ctx, const uint8_t block[kSm3BlockSize]) {
    Sm3CompressBlocks(ctx->v, block, 1);
}

void Sm3Init(Sm3Context* ctx) {
    // The buffer needs no clearing: with a count of 0 none of its bytes is regarded as held.
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    std::memcpy(ctx->v, kInitialValue, sizeof ctx->v);
}

void Sm3Update(Sm3Context* ctx, const void* data, size_t length) {
    // Returning early keeps a null pointer with length 0 away from the pointer arithmetic and
    // memcpy below.
    if (length == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Has to be taken before the count is advanced. The mask works as a remainder because the
    // block size is a power of two.
    const size_t held = ctx->count[0] & (kSm3BlockSize - 1);

    // The two halves are joined so that a carry is not lost: a low word of FFFFFFC0 plus 64 bytes
    // gives low 0 and high raised by 1.
    const uint64_t total = ((uint64_t{ctx->count[1]} << 32) | ctx->count[0]) + length;
    ctx->count[0] = static_cast<uint32_t>(total);
    ctx->count[1] = static_cast<uint32_t>(total >> 32);

    // With 10 bytes held and 200 arriving, 54 complete the buffered block, 128 are compressed
    // directly as two blocks and 18 stay in the buffer.
    if (held != 0) {
        const size_t room = kSm3BlockSize - held;
        if (length < room) {
            std::memcpy(ctx->buffer + held, p, length);
            return;
        }
        std::memcpy(ctx->buffer + held, p, room);
        Sm3CompressBlocks(ctx->v, ctx->buffer, 1);
        p += room;
        length -= room;
    }
    const size_t blocks = length / kSm3BlockSize;
    if (blocks != 0) {
        Sm3CompressBlocks(ctx->v, p, blocks);
        p += blocks * kSm3BlockSize;
        length -= blocks * kSm3BlockSize;
    }
    // The buffer is empty at this point, so the rest goes to its start.
    if (length != 0) std::memcpy(ctx->buffer, p, length);
}

void Sm3Final(Sm3Context* ctx, uint8_t digest[kSm3DigestSize]) {
    uint8_t bits[8];
    // The message length in bits must be captured before padding, because the Sm3Update calls
    // below add the padding to the count as well.
    const uint64_t bitCount = ((uint64_t{ctx->count[1]} << 32) | ctx->count[0]) << 3;
    StoreBe32(bits, static_cast<uint32_t>(bitCount >> 32));
    StoreBe32(bits + 4, static_cast<uint32_t>(bitCount));

    static const uint8_t kPadding[kSm3BlockSize] = {0x80};
    const size_t held = ctx->count[0] & (kSm3BlockSize - 1);
    // Pads until 56 bytes of a block are filled, leaving eight for the length. With 3 bytes held
    // that takes 53; with 60 held it takes another 60, running on into a second block. The amount
    // lies between 1 and 64, so kPadding is long enough.
    Sm3Update(ctx, kPadding, held < 56 ? 56 - held : 120 - held);
    // These eight bytes complete the block, so Sm3Update compresses it at once and v holds the
    // final value.
    Sm3Update(ctx, bits, sizeof bits);
    for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, ctx->v[i]);
}

void Sm3Digest(const void* data, size_t length, uint8_t digest[kSm3DigestSize]) {
    Sm3Context ctx;
    Sm3Init(&ctx);
    Sm3Update(&ctx, data, length);
    Sm3Final(&ctx, digest);
    // The context still holds the tail of the message in its buffer and the final state.
    WipeSecret(&ctx, sizeof ctx);
}
