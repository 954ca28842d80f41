// The routing of a session key's cipher: to the key's block ciphers
// (card/cipher_commands.h) or to the library's own SM4 and 3DES (soft/),
// and the flag that chooses between them.
#pragma once

#include <cstdint>

#include "card/apdu.h"
#include "frame/tables.h"

// 1 when the last Init call on a 3DES or SM4 key found the key refusing the
// key value: those ciphers then run in the library. Process-wide, 0 at load;
// written by SKF_EncryptInit and SKF_DecryptInit.
extern uint32_t SoftCipherFlag;

// Runs a session key's cipher over length bytes (a multiple of 16) by its
// AlgId and SoftCipherFlag, CBC continuing from the slot's IV, on `key`:
//   SAR_OK with *outLength = length; SAR_FAIL when the routine failed;
//   SAR_NOTSUPPORTYETERR for an AlgId without a cipher (2 included).
// output holds length bytes (the caller checks); input may equal output.
uint32_t RunSessionCipher(CardKey key, KeySlot& slot, bool encrypt, const uint8_t* input, uint32_t length,
                          uint8_t* output, uint32_t* outLength);
