// SM4 block cipher (GB/T 32907-2016, also GM/T 0002-2012): key expansion
// and the block functions. Neither reads memory at an address that depends
// on the key or the data, nor branches on them: on x86 processors with
// AES-NI (found at run time) the S-box runs through the AES round, several
// blocks at a time; elsewhere every S-box lookup reads the whole table. The paced routines SoftSm4* that the cipher
// functions call when a key refuses an SM4 key value are built on this core
// in soft/paced.h.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSm4BlockSize = 16;
constexpr size_t kSm4KeySize = 16;

struct Sm4RoundKeys {
    uint32_t rk[32];
};

// Round keys for encryption from a 16-byte key.
void Sm4ExpandKey(const uint8_t key[kSm4KeySize], Sm4RoundKeys* keys);
// The same round keys in reverse order: decryption.
void Sm4ReverseKeys(Sm4RoundKeys* keys);

// Runs blocks consecutive 16-byte blocks through the cipher with the given
// round keys (encryption or decryption, depending on the keys). in may equal out.
void Sm4CryptBlocks(const Sm4RoundKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);

// CBC with a 16-byte chaining value that is updated to the last ciphertext
// block. encryptKeys are encryption round keys, decryptKeys decryption ones.
// in may equal out.
void Sm4CbcEncryptBlocks(const Sm4RoundKeys& encryptKeys, uint8_t chain[kSm4BlockSize], const uint8_t* in,
                         uint8_t* out, size_t blocks);
void Sm4CbcDecryptBlocks(const Sm4RoundKeys& decryptKeys, uint8_t chain[kSm4BlockSize], const uint8_t* in,
                         uint8_t* out, size_t blocks);

// The form in use: true when the AES-NI form runs.
bool Sm4UsesAesNi();
// For tests and benchmarks: force the portable form (true), or go back to
// the form the processor allows (false).
void ForcePortableSm4ForTest(bool portable);
