// The virtual key's block ciphers as OpenSSL computes them: AES-128 stands
// in for SM1, Camellia-128 for SSF33; SM4 is itself and 3DES DES-EDE3.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "evp_crypt.h"
#include "skf.h"

namespace e2e {

inline const EVP_CIPHER* PeerCipher(ULONG alg) {
    switch (alg) {
        case SGD_SM1_ECB:
            return EVP_aes_128_ecb();
        case SGD_SM1_CBC:
            return EVP_aes_128_cbc();
        case SGD_SSF33_ECB:
            return EVP_camellia_128_ecb();
        case SGD_SSF33_CBC:
            return EVP_camellia_128_cbc();
        case SGD_SMS4_ECB:
            return EVP_sm4_ecb();
        case SGD_SMS4_CBC:
            return EVP_sm4_cbc();
        default:
            return EVP_des_ede3_ecb();
    }
}

// What the virtual key gives for `in` under AlgId alg (no padding).
inline std::vector<uint8_t> PeerCrypt(ULONG alg, const uint8_t* key, const uint8_t* iv, bool encrypt,
                                      const std::vector<uint8_t>& in) {
    return fakes::EvpCrypt(PeerCipher(alg), key, iv, encrypt, in);
}

}  // namespace e2e
