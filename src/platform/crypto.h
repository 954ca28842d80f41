// The system's cryptographic services that the library does not compute
// itself: random bytes, SHA-1 and SHA-256, RSA key generation and the raw RSA
// operations. One implementation per system: OpenSSL 3 on POSIX
// (platform/openssl/crypto_openssl.cpp, the only library file that includes an
// OpenSSL header) and CNG (bcrypt) on Windows (platform/win32/crypto_cng.cpp).
//
// Everything else the library needs (PKCS #1 v1.5 paddings, SM2 point
// checks, SM3, SM4, DES and 3DES, the constant-time arithmetic) is its own,
// in soft/.
//
// Numbers follow the key order of soft/rsa.h (least significant byte first,
// at a fixed width); blocks handed to and taken from the raw operations are
// big-endian, k = bits / 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "soft/rsa.h"

namespace platform {

// n bytes from the system's random generator; false when it fails (out is
// then not to be used).
bool RandomBytes(uint8_t* out, size_t n);

// ---- SHA-1 and SHA-256 -------------------------------------------------------

enum class ShaKind { kSha1, kSha256 };

constexpr size_t kSha1DigestSize = 20;
constexpr size_t kSha256DigestSize = 32;
constexpr size_t kShaMaxDigestSize = 32;

// A running digest, owned by whoever made it (a digest handle holds its own).
struct ShaContext;

// A new running digest, or null when none could be made.
ShaContext* NewShaContext(ShaKind kind);
// Adds n bytes (n may be 0; data may then be null). False on failure.
bool UpdateSha(ShaContext* ctx, const uint8_t* data, size_t n);
// Writes the digest (20 or 32 bytes) to digest, which holds at least
// kShaMaxDigestSize bytes, and its length to *length. The context is spent:
// free it or make a new one. False on failure (*length 0).
bool FinishSha(ShaContext* ctx, uint8_t* digest, size_t* length);
// Frees a context (null is allowed); its state is wiped.
void FreeShaContext(ShaContext* ctx);

// ---- RSA ---------------------------------------------------------------------

// A new pair of `bits` (1024 or 2048) with exponent 65537, every number the
// library stores (n, e, d, p, q, dp, dq, qinv) in key order, zero-filled
// first. False (and *out all zeros) when the system fails or bits is neither.
bool GenerateRsaKeyPair(int bits, RsaKeyParts* out);

// block^e mod n: bits 1024 or 2048, n in key order (its first bits/8 bytes,
// the top byte non-zero, odd), e odd and 3 or more, input exactly bits/8
// big-endian bytes and below n. The bits/8-byte result, big-endian, to
// output. False (output not meaningful) on any bad argument.
bool RsaPublicRaw(int bits, const uint8_t* modulus, uint32_t exponent, const uint8_t* input,
                  size_t inputLength, uint8_t* output);

// block^d mod n with n, e and d only (no primes): d in key order (bits/8
// bytes), non-zero and below n; the other arguments as above. The result is
// secret: the caller wipes it. False on any bad argument.
bool RsaPrivateRaw(int bits, const uint8_t* modulus, uint32_t exponent, const uint8_t* privateExponent,
                   const uint8_t* input, size_t inputLength, uint8_t* output);

}  // namespace platform
