// SM2 on the curve of GM/T 0003 (OpenSSL's NID_sm2 group), written from the
// curve primitives so that every step is the published one: key generation,
// signatures over a given 32-byte digest (the caller has hashed Z || M),
// encryption with ciphertext C1 || C2 || C3, the identity digest Z and the
// shared point of the key exchange.
//
// All values are 32 bytes, big-endian. A public key is X || Y (64 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vkey::crypto {

inline constexpr std::size_t kSm2ValueLength = 32;
inline constexpr std::size_t kSm2PublicLength = 64;
inline constexpr std::size_t kSm2SignatureLength = 64;
// C1 (64) and C3 (32) around C2.
inline constexpr std::size_t kSm2CipherOverhead = 96;
// The largest identity whose bit length fits the two-byte ENTL field.
inline constexpr std::size_t kSm2MaxIdLength = 8191;

using Sm2Value = std::array<std::uint8_t, kSm2ValueLength>;
using Sm2Public = std::array<std::uint8_t, kSm2PublicLength>;
using Sm2Signature = std::array<std::uint8_t, kSm2SignatureLength>;

struct Sm2KeyPair {
    Sm2Public pub{};
    Sm2Value priv{};
};

enum class Sm2Result {
    kOk,
    kInvalid,  // the input is not acceptable: a point off the curve, a key out of range, a wrong C3 ...
    kError,    // OpenSSL failed (memory, random source)
};

// d is usable as an SM2 private key: 1 <= d <= n - 2.
bool Sm2IsValidPrivate(std::span<const std::uint8_t, kSm2ValueLength> d);
// X || Y is a point of the curve (not the point at infinity, coordinates below p).
bool Sm2IsValidPublic(std::span<const std::uint8_t, kSm2PublicLength> pub);

Sm2Result Sm2GenerateKeyPair(Sm2KeyPair& out);
Sm2Result Sm2PublicFromPrivate(std::span<const std::uint8_t, kSm2ValueLength> d, Sm2Public& pub);
// The private key is valid and the public key is d·G.
bool Sm2KeyPairMatches(std::span<const std::uint8_t, kSm2PublicLength> pub,
                       std::span<const std::uint8_t, kSm2ValueLength> d);

// Signature r || s of the digest e (no identity digest added).
Sm2Result Sm2Sign(std::span<const std::uint8_t, kSm2ValueLength> d,
                  std::span<const std::uint8_t, kSm2ValueLength> digest, Sm2Signature& sig);
// kOk when valid, kInvalid for an invalid signature or public key.
Sm2Result Sm2Verify(std::span<const std::uint8_t, kSm2PublicLength> pub,
                    std::span<const std::uint8_t, kSm2ValueLength> digest,
                    std::span<const std::uint8_t, kSm2SignatureLength> sig);

// C1 || C2 || C3 for a message of at least one byte.
Sm2Result Sm2Encrypt(std::span<const std::uint8_t, kSm2PublicLength> pub, std::span<const std::uint8_t> msg,
                     std::vector<std::uint8_t>& out);
// Plaintext of C1 || C2 || C3; kInvalid for a C1 off the curve or a C3 that does not match.
Sm2Result Sm2Decrypt(std::span<const std::uint8_t, kSm2ValueLength> d, std::span<const std::uint8_t> cipher,
                     std::vector<std::uint8_t>& out);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
Sm2Result Sm2Z(std::span<const std::uint8_t, kSm2PublicLength> pub, std::span<const std::uint8_t> id,
               Sm2Value& z);

// The shared point of the key exchange, seen from either side: with the own
// private key d and temporary pair (r, R) and the peer's public key P and
// temporary public key Q, t = (d + x̄(R)·r) mod n and the point is t·(P + x̄(Q)·Q),
// with x̄(x) = 2^127 + (x mod 2^127). Returned as x || y.
Sm2Result Sm2AgreementPoint(std::span<const std::uint8_t, kSm2ValueLength> d, const Sm2KeyPair& temp,
                            std::span<const std::uint8_t, kSm2PublicLength> peer_pub,
                            std::span<const std::uint8_t, kSm2PublicLength> peer_temp, Sm2Public& point);

}  // namespace vkey::crypto
