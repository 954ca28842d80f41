/*
 * Encrypts and decrypts whole blocks through OpenSSL's EVP layer, with padding off so that output
 * is as long as input. BlockEcb and BlockCbc check the sizes, look up the EVP cipher for their
 * mode and hand the work to Run, which fills the caller's buffer after success. Nothing is
 * remembered between calls: a CBC caller holds the chain value and passes it back in, in message
 * order.
 */
#include "crypto/block.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vkey::crypto {
namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* EcbCipher(BlockCipher cipher) {
    switch (cipher) {
        case BlockCipher::kSm1:
            return EVP_aes_128_ecb();
        case BlockCipher::kSsf33:
            return EVP_camellia_128_ecb();
        case BlockCipher::kSm4:
            return EVP_sm4_ecb();
        case BlockCipher::kDes3:
            return EVP_des_ede3_ecb();
    }
    return nullptr;
}

// Null for 3DES, whose 8-byte block does not fit the 16-byte ChainValue; BlockCbc turns that null
// into false.
const EVP_CIPHER* CbcCipher(BlockCipher cipher) {
    switch (cipher) {
        case BlockCipher::kSm1:
            return EVP_aes_128_cbc();
        case BlockCipher::kSsf33:
            return EVP_camellia_128_cbc();
        case BlockCipher::kSm4:
            return EVP_sm4_cbc();
        case BlockCipher::kDes3:
            return nullptr;
    }
    return nullptr;
}

// Relies on the callers for key length, whole blocks and equal span sizes. iv is null for ECB. On
// failure out is left untouched.
bool Run(const EVP_CIPHER* evp, std::span<const std::uint8_t> key, const std::uint8_t* iv, bool encrypt,
         std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (in.empty()) return true;
    // EVP_CipherUpdate takes an int length, so a larger size would not survive the cast below.
    if (in.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int len = 0, tail = 0;
    // A separate output buffer keeps in-place calls and OpenSSL's no-overlap rule apart.
    std::vector<std::uint8_t> result(in.size());
    const bool ok =
        EVP_CipherInit_ex(ctx.get(), evp, nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_CipherUpdate(ctx.get(), result.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), result.data() + len, &tail) == 1 &&
        static_cast<std::size_t>(len + tail) == in.size();
    if (ok) std::copy(result.begin(), result.end(), out.begin());
    // The buffer may hold plaintext, even after a failure partway, so both outcomes wipe it before
    // the vector frees it.
    OPENSSL_cleanse(result.data(), result.size());
    return ok;
}

}  // namespace

std::size_t BlockKeyLength(BlockCipher cipher) {
    return cipher == BlockCipher::kDes3 ? 24 : 16;
}

std::size_t BlockSize(BlockCipher cipher) {
    return cipher == BlockCipher::kDes3 ? 8 : 16;
}

std::string_view BlockCipherName(BlockCipher cipher) {
    switch (cipher) {
        case BlockCipher::kSm1:
            return "sm1";
        case BlockCipher::kSsf33:
            return "ssf33";
        case BlockCipher::kSm4:
            return "sm4";
        case BlockCipher::kDes3:
            return "3des";
    }
    return "";
}

// The match is exact and case-sensitive: "sm4" gives kSm4, "SM4" gives nullopt.
std::optional<BlockCipher> BlockCipherFromName(std::string_view name) {
    for (BlockCipher c : {BlockCipher::kSm1, BlockCipher::kSsf33, BlockCipher::kSm4, BlockCipher::kDes3})
        if (BlockCipherName(c) == name) return c;
    return std::nullopt;
}

std::string_view BlockCipherImplementation(BlockCipher cipher) {
    switch (cipher) {
        case BlockCipher::kSm1:
            return "AES-128 (stand-in)";
        case BlockCipher::kSsf33:
            return "Camellia-128 (stand-in)";
        case BlockCipher::kSm4:
            return "SM4";
        case BlockCipher::kDes3:
            return "3DES EDE, three keys";
    }
    return "";
}

bool BlockEcb(BlockCipher cipher, std::span<const std::uint8_t> key, bool encrypt,
              std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (key.size() != BlockKeyLength(cipher) || out.size() != in.size() || in.size() % BlockSize(cipher) != 0)
        return false;
    const EVP_CIPHER* evp = EcbCipher(cipher);
    return evp != nullptr && Run(evp, key, nullptr, encrypt, in, out);
}

bool BlockCbc(BlockCipher cipher, std::span<const std::uint8_t> key, bool encrypt, ChainValue& chain,
              std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const EVP_CIPHER* evp = CbcCipher(cipher);
    if (evp == nullptr || key.size() != BlockKeyLength(cipher) || out.size() != in.size() ||
        in.size() % kChainLength != 0)
        return false;
    // With no blocks there is no last block to save, and in.end() - kChainLength would point
    // before the buffer.
    if (in.empty()) return true;
    ChainValue next{};
    // Saved before Run, because in and out may be the same buffer. For 48 bytes of input, bytes
    // 32-47 become the next chain value.
    if (!encrypt) std::copy(in.end() - kChainLength, in.end(), next.begin());
    if (!Run(evp, key, chain.data(), encrypt, in, out)) return false;
    if (encrypt) std::copy(out.end() - kChainLength, out.end(), next.begin());
    // Stored after success, so a failed call leaves the chain where it was.
    chain = next;
    return true;
}

}  // namespace vkey::crypto
