/*
 * Passes block-cipher data through the key in whole 16-byte blocks. The exported routines choose
 * an instruction byte and hand over to EcbRoutine or CbcRoutine, which check the request, send it
 * piece by piece through CmdBlockCipher and set *outLength only once every piece has succeeded.
 * The cipher's key value must already be loaded. In CBC mode the vector is loaded once and the key
 * carries the chain from one chunk to the next, so no other use of its vector may come between the
 * chunks of a call.
 */
#include "card/cipher_commands.h"

#include <cstring>

#include "card/key_commands.h"
#include "frame/secret.h"

namespace {

// The pointer tests come first because *outLength is read in the same expression. A length of 0
// passes, and the routines then succeed with *outLength = 0. A length of 40 fails (40 % 16 = 8),
// and so does 48 with room for only 32.
bool ValidRequest(int encrypt, const uint8_t* input, uint32_t length, const uint8_t* output,
                  const uint32_t* outLength) {
    return input != nullptr && output != nullptr && outLength != nullptr && length % kCipherBlock == 0 &&
           *outLength >= length && (encrypt == 0 || encrypt == 1);
}

// Sends the data in chunks of 1792 bytes and a last one of the remainder,
// each answer at the same offset of the output.
bool RunChunks(CardKey key, uint8_t ins, uint8_t p1, const uint8_t* input, uint32_t length, uint8_t* output) {
    // For 4000 bytes the chunks are 1792, 1792 and 416. As 1792 is a multiple of 16, the remainder
    // is too, which CmdBlockCipher insists on.
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t chunk =
            length - offset < kCipherChunk ? length - offset : static_cast<uint32_t>(kCipherChunk);
        if (!CmdBlockCipher(key, ins, p1, input + offset, chunk, output + offset)) return false;
        offset += chunk;
    }
    return true;
}

bool EcbRoutine(CardKey key, uint8_t ins, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                uint32_t* outLength) {
    // ECB blocks do not depend on each other, so nothing has to be carried between chunks.
    if (!ValidRequest(encrypt, input, length, output, outLength)) return false;
    if (!RunChunks(key, ins, encrypt == 1 ? kEcbEncrypt : kEcbDecrypt, input, length, output)) return false;
    *outLength = length;
    return true;
}

// CBC with the chain kept in the library: one 16-byte ECB command per block.
bool ChainInLibrary(CardKey key, uint8_t ins, int encrypt, uint8_t chain[16], const uint8_t* input,
                    uint32_t length, uint8_t* output) {
    for (uint32_t offset = 0; offset < length; offset += kCipherBlock) {
        Secret<kCipherBlock> block;
        if (encrypt == 1) {
            // Encrypting the plaintext XOR the previous ciphertext block in ECB mode gives exactly
            // one CBC block.
            for (size_t i = 0; i < kCipherBlock; ++i) block.bytes[i] = chain[i] ^ input[offset + i];
            if (!CmdBlockCipher(key, ins, kEcbEncrypt, block.bytes, kCipherBlock, block.bytes)) return false;
            std::memcpy(output + offset, block.bytes, kCipherBlock);
            // The chain moves on after each block, so a failure partway leaves it at the last
            // block that succeeded.
            std::memcpy(chain, block.bytes, kCipherBlock);
        } else {
            uint8_t cipherBlock[kCipherBlock];
            std::memcpy(cipherBlock, input + offset, kCipherBlock);  // input may equal output
            if (!CmdBlockCipher(key, ins, kEcbDecrypt, cipherBlock, kCipherBlock, block.bytes)) return false;
            // The old chain value is used here before the saved ciphertext replaces it; swapping
            // the two steps would garble the block.
            for (size_t i = 0; i < kCipherBlock; ++i) output[offset + i] = chain[i] ^ block.bytes[i];
            std::memcpy(chain, cipherBlock, kCipherBlock);
        }
    }
    return true;
}

bool CbcRoutine(CardKey key, uint8_t ins, bool chainInLibraryAllowed, int encrypt, uint8_t chain[16],
                const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* outLength) {
    if (chain == nullptr || !ValidRequest(encrypt, input, length, output, outLength)) return false;
    // A false result covers a failed exchange as well as a refusal. The vector is sent even when
    // length is 0.
    if (!WriteIV_RAM(key, chain)) {
        if (!chainInLibraryAllowed) return false;
        if (!ChainInLibrary(key, ins, encrypt, chain, input, length, output)) return false;
        *outLength = length;
        return true;
    }
    // The last ciphertext block: of the input when decrypting, taken before
    // an in-place call overwrites it.
    uint8_t last[kCipherBlock];
    // Without the length test, an empty request would read 16 bytes before the input. When
    // encrypting, this copy goes unused.
    if (length > 0) std::memcpy(last, input + length - kCipherBlock, kCipherBlock);
    if (!RunChunks(key, ins, encrypt == 1 ? kCbcEncrypt : kCbcDecrypt, input, length, output)) return false;
    // Handing back the last ciphertext block lets a caller continue the stream: two calls of 32
    // bytes with the same chain buffer give the same output as one call of 64. Unlike the
    // block-by-block path, chain stays unchanged if a chunk fails.
    if (length > 0) std::memcpy(chain, encrypt == 1 ? output + length - kCipherBlock : last, kCipherBlock);
    *outLength = length;
    return true;
}

}  // namespace

bool CmdBlockCipher(CardKey key, uint8_t ins, uint8_t p1, const uint8_t* data, size_t length, uint8_t* out) {
    if (length == 0 || length > kCipherChunk || length % kCipherBlock != 0) return false;
    Apdu apdu(0x80, ins, p1, 0x00);
    apdu.LongData(data, length).LeaveLastSw();
    // Plaintext is not dumped: the command's data when encrypting, the
    // answer when decrypting.
    const bool encrypting = p1 == kEcbEncrypt || p1 == kCbcEncrypt;
    if (encrypting) {
        apdu.SecretCommand();
    } else {
        apdu.SecretResponse();
    }
    CardReply reply;
    // The reply counts its two status bytes, so a 416-byte chunk must come back as 418. Output is
    // written only after this check, from the separate reply buffer, which is why data and out may
    // be the same memory.
    const bool ok = SendCardCommand(key, apdu, &reply) == kCardOk && reply.length == length + 2;
    if (ok) std::memcpy(out, reply.bytes, length);
    return ok;
}

bool SCB2Cipher(CardKey key, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                uint32_t* outLength) {
    return EcbRoutine(key, kInsSm1, encrypt, input, length, output, outLength);
}
bool SSF33Cipher(CardKey key, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                 uint32_t* outLength) {
    return EcbRoutine(key, kInsSsf33, encrypt, input, length, output, outLength);
}
bool SMS4Cipher(CardKey key, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                uint32_t* outLength) {
    return EcbRoutine(key, kInsSm4, encrypt, input, length, output, outLength);
}
bool DES3Cipher(CardKey key, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                uint32_t* outLength) {
    // The 16-byte rule is stricter than the 8-byte block of 3DES itself: 24 bytes are refused.
    return EcbRoutine(key, kIns3Des, encrypt, input, length, output, outLength);
}

bool SCB2CipherCBC(CardKey key, int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length,
                   uint8_t* output, uint32_t* outLength) {
    return CbcRoutine(key, kInsSm1, true, encrypt, chain, input, length, output, outLength);
}
bool SSF33CipherCBC(CardKey key, int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length,
                    uint8_t* output, uint32_t* outLength) {
    return CbcRoutine(key, kInsSsf33, true, encrypt, chain, input, length, output, outLength);
}
bool SMS4CipherCBC(CardKey key, int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length,
                   uint8_t* output, uint32_t* outLength) {
    // With false here, a refused vector ends the call before any data is sent.
    return CbcRoutine(key, kInsSm4, false, encrypt, chain, input, length, output, outLength);
}
