/*
 * Hashes data with OpenSSL's SM3 and stretches a secret into key bytes with it. An Sm3 object owns
 * one digest context, and its flag carries a failure from the constructor through Update into
 * Final, so a caller needs to check only what Final returns. The one-shot hash and the derivation
 * both go through that class.
 */
#include "crypto/sm3.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace vkey::crypto {

Sm3::Sm3() : ctx_(EVP_MD_CTX_new()), ok_(false) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sm3(), nullptr) == 1;
}

Sm3::~Sm3() {
    EVP_MD_CTX_free(ctx_);
}

void Sm3::Update(std::span<const std::uint8_t> data) {
    if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
}

bool Sm3::Final(Sm3Digest& out) {
    unsigned int len = 0;
    if (ok_) ok_ = EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size();
    if (!ok_) out.fill(0);
    return ok_;
}

bool Sm3Hash(std::span<const std::uint8_t> data, Sm3Digest& out) {
    Sm3 h;
    h.Update(data);
    return h.Final(out);
}

bool Sm3Kdf(std::span<const std::uint8_t> z, std::span<std::uint8_t> out) {
    std::uint32_t counter = 1;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < out.size()) {
        // Big-endian counter, hashed after z. For 40 bytes of output the first round gives 32 and
        // the second only its first 8.
        const std::uint8_t ct[4] = {
            static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
            static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        Sm3 h;
        h.Update(z);
        h.Update(ct);
        Sm3Digest block;
        ok = h.Final(block);
        const std::size_t n = std::min(block.size(), out.size() - done);
        std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
        OPENSSL_cleanse(block.data(), block.size());
        done += n;
        ++counter;
    }
    // Blocks written before the failure are wiped too, so the caller gets zeros and not half a
    // key.
    if (!ok) OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

}  // namespace vkey::crypto
