// OpenSSL-side references for the tests of the key's cryptography: keys made
// and operations run by OpenSSL itself, and an independent computation of the
// SM2 key exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/rsa.h"
#include "crypto/sm2.h"

namespace vkey::cryptotest {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n);
Bytes Hex(std::string_view hex);
Bytes OpenSslSm3(std::span<const uint8_t> data);

// An SM2 key pair made by OpenSSL.
struct Sm2Key {
    Bytes d;    // 32 bytes
    Bytes pub;  // X || Y
    static Sm2Key Generate();

    std::span<const uint8_t, 32> d32() const { return std::span<const uint8_t, 32>(d.data(), 32); }
    std::span<const uint8_t, 64> pub64() const { return std::span<const uint8_t, 64>(pub.data(), 64); }

    // Signatures over a given digest (no Z), r || s.
    Bytes OpenSslSignDigest(std::span<const uint8_t> digest) const;
    bool OpenSslVerifiesDigest(std::span<const uint8_t> digest, std::span<const uint8_t> rs) const;
    // OpenSSL's message signature: SM3(Z(id) || msg), r || s.
    Bytes OpenSslSignMessage(std::span<const uint8_t> id, std::span<const uint8_t> msg) const;
    // OpenSSL's SM2 ciphertext (DER).
    Bytes OpenSslEncrypt(std::span<const uint8_t> msg) const;
    Bytes OpenSslDecrypt(std::span<const uint8_t> der) const;
};

Bytes C1C2C3ToDer(std::span<const uint8_t> c);
Bytes DerToC1C2C3(std::span<const uint8_t> der);

// n − k of the curve, 32 bytes.
crypto::Sm2Value Sm2OrderMinus(unsigned k);

struct Exchange {
    Bytes point, za, zb, key;
};
// The SM2 key exchange computed on the responder's side from the published
// formulas: V = [tB](PA + [x̄1]RA), K = KDF(xV || yV || ZA || ZB, klen).
Exchange ReferenceExchange(const Sm2Key& a, const Sm2Key& ra, std::span<const uint8_t> ida, const Sm2Key& b,
                           const Sm2Key& rb, std::span<const uint8_t> idb, size_t klen);

// An RSA key made by OpenSSL, its numbers in key order (least significant byte first).
struct RsaKey {
    size_t k = 0;
    Bytes n_le, p_le, q_le, dp_le, dq_le, qinv_le;
    Bytes n_be;
    static const RsaKey& Get(int bits);  // made once per process and size
    crypto::RsaCrtKey Crt() const { return {p_le, q_le, dp_le, dq_le, qinv_le}; }
    // OpenSSL's raw RSA (no padding) on a big-endian block.
    Bytes OpenSslRaw(std::span<const uint8_t> be, bool priv) const;
    std::shared_ptr<void> pkey;  // EVP_PKEY
};

// 3DES through OpenSSL's DES_ecb3_encrypt with the three schedules of the 24 bytes.
Bytes LegacyDes3Ecb(std::span<const uint8_t> key, std::span<const uint8_t> data, bool encrypt);
Bytes OpenSslSm4Cbc(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> data);
Bytes OpenSslEcb(std::string_view name, std::span<const uint8_t> key, std::span<const uint8_t> data,
                 bool encrypt);

}  // namespace vkey::cryptotest
