// The SM2 signer identity value Z of GM/T 0003:
//   Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA)
// with ENTL the bit length of ID as a 16-bit big-endian number and a, b, xG,
// yG the parameters of the recommended SM2 curve.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest identity whose bit length ENTL can carry.
constexpr size_t kSm2MaxIdLength = 8191;

// Computes Z for the public key (xA, yA), 32 big-endian bytes each, and the
// identity id of idLength bytes. False (z untouched) when idLength exceeds
// kSm2MaxIdLength or id is null with a length above 0.
bool Sm2SignerZ(const uint8_t xA[32], const uint8_t yA[32], const uint8_t* id, size_t idLength,
                uint8_t z[32]);
