// Block ciphers on the key (SM1, SSF33, SM4, 3DES in ECB and CBC mode), and
// CBC chaining in the library for a key that refuses the initial vector.
//
// All data is handled in whole 16-byte blocks, 3DES included. Data travels
// to the key in chunks of at most 1792 bytes, one command per chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"

constexpr size_t kCipherBlock = 16;
constexpr size_t kCipherChunk = 1792;  // 0x700

// Instruction bytes of the block-cipher command, one per cipher.
constexpr uint8_t kInsSm1 = 0x32;
constexpr uint8_t kInsSsf33 = 0x33;
constexpr uint8_t kInsSm4 = 0x34;
constexpr uint8_t kIns3Des = 0x35;

// P1 of the block-cipher command.
constexpr uint8_t kEcbEncrypt = 0x00;
constexpr uint8_t kEcbDecrypt = 0x01;
constexpr uint8_t kCbcEncrypt = 0x02;
constexpr uint8_t kCbcDecrypt = 0x03;

// 80 INS P1 00 Lh Ll + data (one chunk of at most 1792 bytes, a multiple of
// 16). The answer (without its status word) goes to out, which holds length
// bytes; an answer of another length fails. True on 9000. LastSw1/LastSw2
// are left unchanged. Plaintext, going out or coming back, is not dumped to
// the log.
bool CmdBlockCipher(CardKey key, uint8_t ins, uint8_t p1, const uint8_t* data, size_t length, uint8_t* out);

// ECB routines (encrypt 1, decrypt 0). They fail when input or output is
// null, the length is not a multiple of 16, *outLength on entry is below the
// length, or the flag is neither 1 nor 0. On success *outLength = length. A
// failing chunk fails the routine; earlier chunks stay written. input may
// equal output.
bool SCB2Cipher(CardKey key, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                uint32_t* outLength);
bool SSF33Cipher(CardKey key, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                 uint32_t* outLength);
bool SMS4Cipher(CardKey key, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                uint32_t* outLength);
bool DES3Cipher(CardKey key, int encrypt, const uint8_t* input, uint32_t length, uint8_t* output,
                uint32_t* outLength);

// CBC routines: the same checks; the initial vector is loaded with
// WriteIV_RAM from chain (16 bytes) before the first chunk, and chain ends
// as the last ciphertext block of the call (of the output when encrypting,
// of the input when decrypting). When the key refuses the initial vector,
// SM1 and SSF33 chain in the library (one 16-byte ECB command per block);
// SM4 fails. They also serve the MAC.
bool SCB2CipherCBC(CardKey key, int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length,
                   uint8_t* output, uint32_t* outLength);
bool SSF33CipherCBC(CardKey key, int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length,
                    uint8_t* output, uint32_t* outLength);
bool SMS4CipherCBC(CardKey key, int encrypt, uint8_t chain[16], const uint8_t* input, uint32_t length,
                   uint8_t* output, uint32_t* outLength);
