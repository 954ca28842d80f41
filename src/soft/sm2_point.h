// SM2 key-pair checks on the recommended curve, with the library's own
// arithmetic (soft/bignum.h); the private key's value never changes the
// time taken or the memory read.
#pragma once

#include <cstdint>

// True when d (32 big-endian bytes) is a private key of the curve (1 to
// n - 2) and X || Y (64 bytes) is d·G.
bool Sm2PairMatches(const uint8_t pub[64], const uint8_t d[32]);
// True when X || Y (64 bytes, big-endian) is a point of the curve other
// than the point at infinity.
bool Sm2PointOnCurve(const uint8_t pub[64]);
