// Two-key triple DES (encrypt-decrypt-encrypt with K1, K2, K1) in ECB mode
// through OpenSSL, for the cipher functions when a key refuses a 3DES key
// value.
#pragma once

#include <cstddef>
#include <cstdint>

// key is the 24-byte key field: K1 = bytes 0-7, K2 = bytes 8-15; bytes
// 16-23 are not read. length must be a multiple of 8; the output must hold
// length bytes; input may equal output. On success *outputLength = length.
// After every block whose index is a multiple of 16 the routine pauses 1 ms.
// False when the length is not a multiple of 8 or OpenSSL fails (the output
// is then not meaningful).
bool SoftDes3Encrypt(const uint8_t key[24], const uint8_t* input, size_t length, uint32_t* outputLength,
                     uint8_t* output);
bool SoftDes3Decrypt(const uint8_t key[24], const uint8_t* input, size_t length, uint32_t* outputLength,
                     uint8_t* output);
