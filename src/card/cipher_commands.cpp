#include "card/cipher_commands.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <new>

#include "card/key_commands.h"
#include "skf.h"
#include "soft/des3.h"
#include "soft/sm4.h"
#include "transport/exchange.h"

uint32_t SoftCipherFlag = 0;

namespace {

constexpr size_t kCipherResponse = 4082;

bool ValidRequest(int encrypt, const uint8_t* input, uint32_t length, const uint8_t* output,
                  const uint32_t* outLength) {
    return input != nullptr && output != nullptr && outLength != nullptr && length % kCipherBlock == 0 &&
           *outLength >= length && (encrypt == 0 || encrypt == 1);
}

// Sends the data in chunks of 1792 bytes and a last one of the remainder,
// each answer at the same offset of the output.
bool RunChunks(uint8_t ins, uint8_t p1, const uint8_t* input, uint32_t length, uint8_t* output) {
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t chunk =
            length - offset < kCipherChunk ? length - offset : static_cast<uint32_t>(kCipherChunk);
        if (!CmdBlockCipher(ins, p1, input + offset, chunk, output + offset)) return false;
        offset += chunk;
    }
    return true;
}

bool EcbRoutine(uint8_t ins, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                uint32_t* outLength) {
    if (!ValidRequest(encrypt, input, length, output, outLength)) return false;
    if (!RunChunks(ins, encrypt == 1 ? kEcbEncrypt : kEcbDecrypt, input, length, output)) return false;
    *outLength = length;
    return true;
}

// CBC with the chain kept in the library: one 16-byte ECB command per block.
bool ChainInLibrary(uint8_t ins, int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length,
                    uint8_t* output) {
    for (uint32_t offset = 0; offset < length; offset += kCipherBlock) {
        uint8_t block[kCipherBlock];
        if (encrypt == 1) {
            for (size_t i = 0; i < kCipherBlock; ++i) block[i] = chain[i] ^ input[offset + i];
            if (!CmdBlockCipher(ins, kEcbEncrypt, block, kCipherBlock, block)) {
                OPENSSL_cleanse(block, sizeof(block));
                return false;
            }
            std::memcpy(output + offset, block, kCipherBlock);
            std::memcpy(chain, block, kCipherBlock);
        } else {
            uint8_t cipherBlock[kCipherBlock];
            std::memcpy(cipherBlock, input + offset, kCipherBlock);  // input may equal output
            if (!CmdBlockCipher(ins, kEcbDecrypt, cipherBlock, kCipherBlock, block)) {
                OPENSSL_cleanse(block, sizeof(block));
                return false;
            }
            for (size_t i = 0; i < kCipherBlock; ++i) output[offset + i] = chain[i] ^ block[i];
            std::memcpy(chain, cipherBlock, kCipherBlock);
        }
        OPENSSL_cleanse(block, sizeof(block));
    }
    return true;
}

bool CbcRoutine(uint8_t ins, bool chainInLibraryAllowed, int encrypt, uint8_t chain[16], const uint8_t* input,
                uint32_t length, uint8_t* output, uint32_t* outLength) {
    if (chain == nullptr || !ValidRequest(encrypt, input, length, output, outLength)) return false;
    if (!WriteIV_RAM(chain)) {
        if (!chainInLibraryAllowed) return false;
        if (!ChainInLibrary(ins, encrypt, chain, input, length, output)) return false;
        *outLength = length;
        return true;
    }
    // The last ciphertext block: of the input when decrypting, taken before
    // an in-place call overwrites it.
    uint8_t last[kCipherBlock];
    if (length > 0) std::memcpy(last, input + length - kCipherBlock, kCipherBlock);
    if (!RunChunks(ins, encrypt == 1 ? kCbcEncrypt : kCbcDecrypt, input, length, output)) return false;
    if (length > 0) std::memcpy(chain, encrypt == 1 ? output + length - kCipherBlock : last, kCipherBlock);
    *outLength = length;
    return true;
}

}  // namespace

bool CmdBlockCipher(uint8_t ins, uint8_t p1, const uint8_t* data, size_t length, uint8_t* out) {
    if (length == 0 || length > kCipherChunk || length % kCipherBlock != 0) return false;
    const bool encrypting = p1 == kEcbEncrypt || p1 == kCbcEncrypt;
    std::unique_ptr<uint8_t[]> apdu(new (std::nothrow) uint8_t[6 + kCipherChunk]());
    std::unique_ptr<uint8_t[]> response(new (std::nothrow) uint8_t[kCipherResponse]);
    if (!apdu || !response) return false;
    apdu[0] = 0x80;
    apdu[1] = ins;
    apdu[2] = p1;
    apdu[3] = 0x00;
    apdu[4] = static_cast<uint8_t>(length >> 8);
    apdu[5] = static_cast<uint8_t>(length & 0xFF);
    std::memcpy(apdu.get() + 6, data, length);
    uint32_t responseLength = 0;
    // Plaintext is not dumped: the command's data when encrypting, the
    // answer when decrypting.
    const bool sent = TransmitApdu(apdu.get(), 6 + length, response.get(), kCipherResponse, &responseLength,
                                   encrypting ? kNoCommandDump : kNoResponseDump);
    bool ok =
        sent && responseLength == length + 2 && response[length] == 0x90 && response[length + 1] == 0x00;
    if (ok) std::memcpy(out, response.get(), length);
    OPENSSL_cleanse(apdu.get(), 6 + kCipherChunk);
    OPENSSL_cleanse(response.get(), kCipherResponse);
    return ok;
}

bool SCB2Cipher(int encrypt, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outLength) {
    return EcbRoutine(kInsSm1, encrypt, input, length, output, outLength);
}
bool SSF33Cipher(int encrypt, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outLength) {
    return EcbRoutine(kInsSsf33, encrypt, input, length, output, outLength);
}
bool SMS4Cipher(int encrypt, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outLength) {
    return EcbRoutine(kInsSm4, encrypt, input, length, output, outLength);
}
bool DES3Cipher(int encrypt, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outLength) {
    return EcbRoutine(kIns3Des, encrypt, input, length, output, outLength);
}

bool SCB2CipherCBC(int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length, uint8_t* output,
                   uint32_t* outLength) {
    return CbcRoutine(kInsSm1, true, encrypt, chain, input, length, output, outLength);
}
bool SSF33CipherCBC(int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length, uint8_t* output,
                    uint32_t* outLength) {
    return CbcRoutine(kInsSsf33, true, encrypt, chain, input, length, output, outLength);
}
bool SMS4CipherCBC(int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length, uint8_t* output,
                   uint32_t* outLength) {
    return CbcRoutine(kInsSm4, false, encrypt, chain, input, length, output, outLength);
}

uint32_t RunSessionCipher(KeySlot& key, bool encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                          uint32_t* outLength) {
    const int flag = encrypt ? 1 : 0;
    const bool soft = SoftCipherFlag == 1;
    bool ok;
    switch (key.AlgId) {
        case SGD_3DES_ECB:
            if (soft) {
                ok = encrypt ? SoftDes3Encrypt(key.Key, input, length, outLength, output)
                             : SoftDes3Decrypt(key.Key, input, length, outLength, output);
            } else {
                ok = DES3Cipher(flag, input, length, output, outLength);
            }
            break;
        case SGD_SM1_ECB:
            ok = SCB2Cipher(flag, input, length, output, outLength);
            break;
        case SGD_SM1_CBC:
            ok = SCB2CipherCBC(flag, key.IV, input, length, output, outLength);
            break;
        case SGD_SSF33_ECB:
            ok = SSF33Cipher(flag, input, length, output, outLength);
            break;
        case SGD_SSF33_CBC:
            ok = SSF33CipherCBC(flag, key.IV, input, length, output, outLength);
            break;
        case SGD_SMS4_ECB:
            if (soft) {
                ok = encrypt ? SoftSm4Encrypt(key.Key, input, length, output)
                             : SoftSm4Decrypt(key.Key, input, length, output);
                if (ok) *outLength = length;
            } else {
                ok = SMS4Cipher(flag, input, length, output, outLength);
            }
            break;
        case SGD_SMS4_CBC:
            if (soft) {
                ok = encrypt ? SoftSm4CbcEncrypt(key.Key, key.IV, input, length, output)
                             : SoftSm4CbcDecrypt(key.Key, key.IV, input, length, output);
                if (ok) *outLength = length;
            } else {
                ok = SMS4CipherCBC(flag, key.IV, input, length, output, outLength);
            }
            break;
        default:
            return SAR_NOTSUPPORTYETERR;
    }
    return ok ? SAR_OK : SAR_FAIL;
}
