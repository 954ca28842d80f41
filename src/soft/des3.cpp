// Two-key triple DES through OpenSSL's EVP interface (des-ede-ecb: K1, K2,
// and K1 again as the third key; no parity or weak-key test).
#include "soft/des3.h"

#include <openssl/evp.h>

#include "soft/pacing.h"

namespace {

constexpr size_t kBlock = 8;
constexpr size_t kBlocksPerPause = 16;

bool PacedDes3(const uint8_t key[24], bool encrypt, const uint8_t* input, size_t length,
               uint32_t* outputLength, uint8_t* output) {
    if (length % kBlock != 0 || length > UINT32_MAX) return false;
    if (length == 0) {
        *outputLength = 0;
        return true;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    // The 16 bytes K1 || K2 are the two-key form; bytes 16-23 stay unread.
    bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;

    // Pieces end on a block whose index is a multiple of 16 (block 0, then
    // 1-16, 17-32, ...); a pause follows each such block.
    const size_t blocks = length / kBlock;
    size_t done = 0;
    while (ok && done < blocks) {
        size_t n = (done == 0) ? 1 : kBlocksPerPause;
        if (n > blocks - done) n = blocks - done;
        int written = 0;
        ok = EVP_CipherUpdate(ctx, output + done * kBlock, &written, input + done * kBlock,
                              static_cast<int>(n * kBlock)) == 1 &&
             written == static_cast<int>(n * kBlock);
        done += n;
        if (ok && (done - 1) % kBlocksPerPause == 0) PaceSleep(1);
    }
    EVP_CIPHER_CTX_free(ctx);
    if (ok) *outputLength = static_cast<uint32_t>(length);
    return ok;
}

}  // namespace

bool SoftDes3Encrypt(const uint8_t key[24], const uint8_t* input, size_t length, uint32_t* outputLength,
                     uint8_t* output) {
    return PacedDes3(key, true, input, length, outputLength, output);
}

bool SoftDes3Decrypt(const uint8_t key[24], const uint8_t* input, size_t length, uint32_t* outputLength,
                     uint8_t* output) {
    return PacedDes3(key, false, input, length, outputLength, output);
}
