// The library's paced software ciphers, which the cipher functions call when
// a key refuses an SM4 or a 3DES key value: SM4 through the library's own
// core (soft/sm4.h), triple DES (encrypt-decrypt-encrypt with K1, K2, K3,
// as the key runs it) in ECB mode on the library's own DES (soft/des.h). The pauses go through soft/pacing.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "soft/sm4.h"

// SM4 in ECB and CBC mode: a length that is not a multiple of 16 gives false,
// 0 gives true with no output. The output must hold length bytes (the
// caller checks); input may equal output. After every block of even index
// the routine pauses 1 ms.
bool SoftSm4Encrypt(const uint8_t key[kSm4KeySize], const uint8_t* input, size_t length, uint8_t* output);
bool SoftSm4Decrypt(const uint8_t key[kSm4KeySize], const uint8_t* input, size_t length, uint8_t* output);
bool SoftSm4CbcEncrypt(const uint8_t key[kSm4KeySize], uint8_t chain[kSm4BlockSize], const uint8_t* input,
                       size_t length, uint8_t* output);
bool SoftSm4CbcDecrypt(const uint8_t key[kSm4KeySize], uint8_t chain[kSm4BlockSize], const uint8_t* input,
                       size_t length, uint8_t* output);

// Triple DES: key is the 24-byte key field: K1 = bytes 0-7, K2 = bytes 8-15,
// K3 = bytes 16-23. length must be a multiple of 8; the output must hold
// length bytes; input may equal output. On success *outputLength = length.
// After every block whose index is a multiple of 16 the routine pauses 1 ms.
// False when the length is not a multiple of 8 (nothing written then).
bool SoftDes3Encrypt(const uint8_t key[24], const uint8_t* input, size_t length, uint32_t* outputLength,
                     uint8_t* output);
bool SoftDes3Decrypt(const uint8_t key[24], const uint8_t* input, size_t length, uint32_t* outputLength,
                     uint8_t* output);
