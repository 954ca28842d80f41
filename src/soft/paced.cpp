// The paced library routines: SM4 through the library's own core, triple
// DES (EDE: K1, K2, K3 from the 24 bytes of the key field, as the key runs
// it; no parity or weak-key test) through the library's own DES block
// function (soft/des.h). Each works through its blocks in pieces and pauses
// between them (soft/pacing.h).
#include "soft/paced.h"

#include "soft/bytes.h"
#include "soft/des.h"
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
    size_t done = 0;
    while (done < blocks) {
        const size_t n = (done == 0) ? 1 : (blocks - done >= 2 ? 2 : 1);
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
        if ((done - 1) % 2 == 0) PaceSleep(1);
    }
    WipeSecret(&keys, sizeof keys);
    return true;
}

constexpr size_t kDes3BlockSize = 8;
constexpr size_t kDes3BlocksPerPause = 16;

// One block of EDE triple DES: E(K3, D(K2, E(K1, x))), or its inverse
// D(K1, E(K2, D(K3, x))). in may equal out.
void Des3Block(const DesKeySchedule schedules[3], bool encrypt, const uint8_t* in, uint8_t* out) {
    uint8_t a[kDes3BlockSize], b[kDes3BlockSize];
    if (encrypt) {
        DesEncryptBlock(schedules[0], in, a);
        DesDecryptBlock(schedules[1], a, b);
        DesEncryptBlock(schedules[2], b, out);
    } else {
        DesDecryptBlock(schedules[2], in, a);
        DesEncryptBlock(schedules[1], a, b);
        DesDecryptBlock(schedules[0], b, out);
    }
    WipeSecret(a, sizeof a);
    WipeSecret(b, sizeof b);
}

// The same for triple DES with three keys, whose pieces end on every sixteenth block.
bool PacedDes3(const uint8_t key[24], bool encrypt, const uint8_t* input, size_t length,
               uint32_t* outputLength, uint8_t* output) {
    if (length % kDes3BlockSize != 0 || length > UINT32_MAX) return false;
    if (length == 0) {
        *outputLength = 0;
        return true;
    }
    // K1 || K2 || K3, all 24 bytes, as the key itself runs it.
    DesKeySchedule schedules[3];
    for (int i = 0; i < 3; ++i) DesSetKey(key + 8 * i, &schedules[i]);

    // Pieces end on a block whose index is a multiple of 16 (block 0, then
    // 1-16, 17-32, ...); a pause follows each such block.
    const size_t blocks = length / kDes3BlockSize;
    size_t done = 0;
    while (done < blocks) {
        size_t n = (done == 0) ? 1 : kDes3BlocksPerPause;
        if (n > blocks - done) n = blocks - done;
        for (size_t i = done; i < done + n; ++i)
            Des3Block(schedules, encrypt, input + i * kDes3BlockSize, output + i * kDes3BlockSize);
        done += n;
        if ((done - 1) % kDes3BlocksPerPause == 0) PaceSleep(1);
    }
    WipeSecret(schedules, sizeof schedules);
    *outputLength = static_cast<uint32_t>(length);
    return true;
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
