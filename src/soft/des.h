// The library's own single-block DES (FIPS 46-3) and the administrator-PIN
// cryptogram built on it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kDesBlockSize = 8;

struct DesKeySchedule {
    uint64_t subkey[16];  // the 48-bit round keys K1..K16, right-aligned
};

// Key schedule from an 8-byte key; the parity bits are ignored.
void DesSetKey(const uint8_t key[8], DesKeySchedule* schedule);
void DesEncryptBlock(const DesKeySchedule& schedule, const uint8_t in[8], uint8_t out[8]);
void DesDecryptBlock(const DesKeySchedule& schedule, const uint8_t in[8], uint8_t out[8]);

// The administrator-PIN cryptogram E(K1, D(K2, E(K1, C))) of an 8-byte
// challenge C, where K1 is bytes 0-7 and K2 bytes 8-15 of the 16-byte PIN
// block (the PIN's characters from byte 0, zero-filled). The key schedules
// are wiped before the routine returns.
void SoftPinCryptogram(const uint8_t pinBlock[16], const uint8_t challenge[8], uint8_t cryptogram[8]);

// Single DES in CBC mode over length bytes (a multiple of 8; otherwise
// false and nothing written), chaining from iv, e.g. for the user-PIN
// unblock MAC (its last ciphertext block). in may equal out.
bool SoftDesCbcEncrypt(const uint8_t key[8], const uint8_t iv[8], const uint8_t* in, size_t length,
                       uint8_t* out);
