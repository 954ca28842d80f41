// The paced library routines: SM4 through the library's own core, triple
// DES through OpenSSL's EVP interface (des-ede3-ecb: K1, K2, K3 from the 24
// bytes of the key field, as the key runs it; no parity or weak-key test). Each works through
// its blocks in pieces and pauses between them (soft/pacing.h).
#include "soft/paced.h"

#include <openssl/evp.h>

#include "soft/bytes.h"
#include "soft/pacing.h"

namespace {

enum class Sm4Mode { kEcb, kCbc };

// Works through the blocks in pieces that end on an even block index
// (block 0, then 1-2, 3-4, ...) and pauses 1 ms after each such block.
bool PacedSm4(const uint8_t key[kSm4KeySize], bool decrypt, Sm4Mode mode, uint8_t* chain,
              const uint8_t* input, size_t length, uint8_t* output) {
    if (length % kSm4BlockSize != 0) return false;
    if (length == 0) return true;
    Sm4RoundKeys keys;
    Sm4ExpandKey(key, &keys);
    if (decrypt) Sm4ReverseKeys(&keys);

    const size_t blocks = length / kSm4BlockSize;
    // Without pacing the whole run is one piece.
    const bool paced = PacingOn();
    size_t done = 0;
    while (done < blocks) {
        const size_t n = !paced ? blocks : (done == 0) ? 1 : (blocks - done >= 2 ? 2 : 1);
        const uint8_t* in = input + done * kSm4BlockSize;
        uint8_t* out = output + done * kSm4BlockSize;
        if (mode == Sm4Mode::kEcb) {
            Sm4CryptBlocks(keys, in, out, n);
        } else if (decrypt) {
            Sm4CbcDecryptBlocks(keys, chain, in, out, n);
        } else {
            Sm4CbcEncryptBlocks(keys, chain, in, out, n);
        }
        done += n;
        if (paced && (done - 1) % 2 == 0) PaceSleep(1);
    }
    WipeSecret(&keys, sizeof keys);
    return true;
}

constexpr size_t kDes3BlockSize = 8;
constexpr size_t kDes3BlocksPerPause = 16;
constexpr size_t kDes3UnpacedPiece = size_t{1} << 16;  // blocks

// The same for triple DES with three keys, whose pieces end on every sixteenth block.
bool PacedDes3(const uint8_t key[24], bool encrypt, const uint8_t* input, size_t length,
               uint32_t* outputLength, uint8_t* output) {
    if (length % kDes3BlockSize != 0 || length > UINT32_MAX) return false;
    if (length == 0) {
        *outputLength = 0;
        return true;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    // K1 || K2 || K3, all 24 bytes, as the key itself runs it.
    bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;

    // Pieces end on a block whose index is a multiple of 16 (block 0, then
    // 1-16, 17-32, ...); a pause follows each such block.
    const size_t blocks = length / kDes3BlockSize;
    const bool paced = PacingOn();
    size_t done = 0;
    while (ok && done < blocks) {
        // Unpaced pieces stay far below what one EVP call takes (an int).
        size_t n = !paced ? kDes3UnpacedPiece : (done == 0) ? 1 : kDes3BlocksPerPause;
        if (n > blocks - done) n = blocks - done;
        int written = 0;
        ok = EVP_CipherUpdate(ctx, output + done * kDes3BlockSize, &written, input + done * kDes3BlockSize,
                              static_cast<int>(n * kDes3BlockSize)) == 1 &&
             written == static_cast<int>(n * kDes3BlockSize);
        done += n;
        if (ok && paced && (done - 1) % kDes3BlocksPerPause == 0) PaceSleep(1);
    }
    EVP_CIPHER_CTX_free(ctx);
    if (ok) *outputLength = static_cast<uint32_t>(length);
    return ok;
}

}  // namespace

bool SoftSm4Encrypt(const uint8_t key[kSm4KeySize], const uint8_t* input, size_t length, uint8_t* output) {
    return PacedSm4(key, false, Sm4Mode::kEcb, nullptr, input, length, output);
}

bool SoftSm4Decrypt(const uint8_t key[kSm4KeySize], const uint8_t* input, size_t length, uint8_t* output) {
    return PacedSm4(key, true, Sm4Mode::kEcb, nullptr, input, length, output);
}

bool SoftSm4CbcEncrypt(const uint8_t key[kSm4KeySize], uint8_t chain[kSm4BlockSize], const uint8_t* input,
                       size_t length, uint8_t* output) {
    return PacedSm4(key, false, Sm4Mode::kCbc, chain, input, length, output);
}

bool SoftSm4CbcDecrypt(const uint8_t key[kSm4KeySize], uint8_t chain[kSm4BlockSize], const uint8_t* input,
                       size_t length, uint8_t* output) {
    return PacedSm4(key, true, Sm4Mode::kCbc, chain, input, length, output);
}

bool SoftDes3Encrypt(const uint8_t key[24], const uint8_t* input, size_t length, uint32_t* outputLength,
                     uint8_t* output) {
    return PacedDes3(key, true, input, length, outputLength, output);
}

bool SoftDes3Decrypt(const uint8_t key[24], const uint8_t* input, size_t length, uint32_t* outputLength,
                     uint8_t* output) {
    return PacedDes3(key, false, input, length, outputLength, output);
}
