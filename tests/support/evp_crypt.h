// One pass of an OpenSSL cipher without padding: the peer that the tests
// check the key's and the library's ciphers against.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace fakes {

// `in` through `cipher` under key (and iv, for a chaining mode).
inline std::vector<uint8_t> EvpCrypt(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv,
                                     bool encrypt, const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

}  // namespace fakes
