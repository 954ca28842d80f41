// The routing of a session key's cipher: to the key's block ciphers
// (card/cipher_commands.h) or to the library's own SM4 and 3DES (soft/),
// by the handle's own SoftCipherFlag; and the loading of the handle's key
// value that every operation on the key makes sure of first.
#pragma once

#include <cstdint>

#include "card/apdu.h"
#include "frame/tables.h"

// Loads the handle's key value into `key` by its AlgId (every Init call:
// `always`), or makes sure the key still holds it (each operation). For
// 3DES and SM4 a refusal sets the handle's SoftCipherFlag and is not an
// error; an acceptance clears it.
//   SAR_OK; SAR_FAIL when the key refused an SM1 or SSF33 value or the
//   exchange failed; SAR_NOTSUPPORTYETERR for an AlgId without a cipher.
uint32_t LoadSessionKey(CardKey key, KeySlot& slot, bool always);

// Runs a session key's cipher over length bytes (a multiple of 16) by its
// AlgId and its SoftCipherFlag, CBC continuing from the slot's IV, on `key`,
// which first gets the handle's key value where it may not hold it:
//   SAR_OK with *outLength = length; SAR_FAIL when the routine failed;
//   SAR_NOTSUPPORTYETERR for an AlgId without a cipher (2 included).
// output holds length bytes (the caller checks); input may equal output.
uint32_t RunSessionCipher(CardKey key, KeySlot& slot, bool encrypt, const uint8_t* input, uint32_t length,
                          uint8_t* output, uint32_t* outLength);
