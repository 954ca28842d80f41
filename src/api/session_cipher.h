// The routing of a session key's cipher: to the key's block ciphers
// (card/cipher_commands.h) or to the library's own SM4 and 3DES (soft/),
// by the handle's own SoftCipherFlag; and the loading of the handle's key
// value that every operation on the key makes sure of first.
#pragma once

#include <cstdint>

#include "card/apdu.h"
#include "frame/load_record.h"
#include "frame/tables.h"

// The key memory of a session key made or unwrapped on the key: SM1, SSF33
// and SM4 in either mode; false for any other AlgId (3DES included).
bool SessionKeyCipher(uint32_t algId, KeyCipher* cipher);

// A new session-key handle for a 16-byte key value that the key holds as
// load `loadId` (as after an Init call), its routing on the key; the rest of
// the handle's key field zeros. nullptr when no handle is free.
KeySlot* NewLoadedKeySlot(uint32_t algId, const uint8_t value[16], uint64_t loadId);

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
