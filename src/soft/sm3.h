// SM3 hash function (GB/T 32905-2016, also GM/T 0004-2012).
//
// The context belongs to its user; zero it (or call Sm3Init) before use.
// Sm3Final does not reset it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSm3BlockSize = 64;
constexpr size_t kSm3DigestSize = 32;

struct Sm3Context {
    uint32_t count[2];              // message bytes taken in so far, low word first
    uint32_t v[8];                  // chaining value
    uint8_t buffer[kSm3BlockSize];  // bytes of an incomplete block; count & 63 of them are held
};

// Sets the byte count to 0 and the chaining value to the initial value.
void Sm3Init(Sm3Context* ctx);

// Takes in length bytes. Whole blocks are compressed straight from data.
// A null data pointer is accepted only with length 0.
void Sm3Update(Sm3Context* ctx, const void* data, size_t length);

// Pads, compresses the last block or blocks and writes the 32-byte digest.
void Sm3Final(Sm3Context* ctx, uint8_t digest[kSm3DigestSize]);

// One compression step of the chaining value on one 64-byte block.
void Sm3Compress(Sm3Context* ctx, const uint8_t block[kSm3BlockSize]);

// Compresses blocks consecutive 64-byte blocks into the chaining value v.
void Sm3CompressBlocks(uint32_t v[8], const uint8_t* data, size_t blocks);

// Init, Update, Final of one message.
void Sm3Digest(const void* data, size_t length, uint8_t digest[kSm3DigestSize]);
