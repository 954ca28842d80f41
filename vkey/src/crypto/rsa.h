// RSA on numbers in the key's order: least significant byte first, at a fixed
// width. The private operation runs by the Chinese remainder theorem from the
// five stored components; the public operation uses the exponent 65537.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vkey::crypto {

inline constexpr std::uint32_t kRsaPublicExponent = 65537;

enum class RsaResult {
    kOk,
    kBadInput,  // the input is not below the modulus
    kBadKey,    // the components or the modulus cannot make a key of this size
    kError,     // OpenSSL failed
};

// The five private components, each `width` bytes in key order (k = 2 · width).
struct RsaCrtKey {
    std::span<const std::uint8_t> p, q, dp, dq, qinv;
};

// out = in^d mod n, computed as m2 + q · (qinv · (in^dp mod p − in^dq mod q) mod p).
// in and out are k bytes in key order, k = 2 · the component width; out may not overlap in.
RsaResult RsaPrivateCrt(const RsaCrtKey& key, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// out = in^65537 mod n; n, in and out are all k bytes in key order.
RsaResult RsaPublic(std::span<const std::uint8_t> n, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out);

}  // namespace vkey::crypto
