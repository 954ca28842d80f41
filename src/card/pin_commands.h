// The PIN commands of an application and the values they carry.
//
// The user PIN travels in the clear (VERIFY, CHANGE PIN). The administrator
// PIN never travels: the library proves it by EXTERNAL AUTHENTICATE with the
// key's challenge encrypted by two-key triple DES keyed by the PIN block.
// Unblocking the user PIN carries a 4-byte MAC under the unblock key.
//
// No command of this file is dumped to the log on its way out: each carries
// a PIN, a cryptogram or a MAC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"

constexpr uint32_t kUserPinMaxRetry = 10;  // reported by SKF_GetPINInfo
constexpr size_t kPinMaxLength = 16;
constexpr size_t kPinMinLength = 6;
constexpr size_t kPinBlockSize = 16;

// The setting of the unblock key and its built-in value (32 hex digits).
constexpr const char* kPinUnblockKeySetting = "SKF_VT_PIN_UNBLOCK_KEY";
extern const char* const kPinUnblockKeyDefault;

// The 16-byte PinUnblockKey: the setting, or the built-in value when the
// setting is unset. False (out zeroed) when the setting is malformed.
bool PinUnblockKey(uint8_t out[16]);

// The PIN block: the PIN's characters from byte 0 in 16 zero bytes. False
// when the PIN is longer than 16 characters (the block is then all zeros).
bool BuildPinBlock(const char* pin, uint8_t block[kPinBlockSize]);

// The unblock MAC over a new user PIN of at most 23 characters: the PIN,
// one byte 80 and zeros up to 8, 16 or 24 bytes, DES-CBC encrypted with a
// zero initial vector under the key bytes 0-7 XOR bytes 8-15; the MAC is the
// first 4 bytes of the last ciphertext block. False for a longer PIN.
bool ComputeUnblockMac(const uint8_t unblockKey[16], const char* newPin, uint8_t mac[4]);

// ---- Card commands (each records LastSw1/LastSw2) --------------------------

// 00 20 00 08 Lc PIN; Lc 4 to 16. 0 on 9000; SCARD_W_CHV_BLOCKED on 6983;
// SCARD_E_UNEXPECTED otherwise; E_INVALIDARG (nothing sent) for a length
// outside 4-16.
CardResult CmdVerifyPin(CardKey key, const uint8_t* pin, size_t length);
// 80 5E 01 08 Lc old-PIN FF new-PIN; Lc 9 to 33. Results as CmdVerifyPin.
CardResult CmdChangeUserPin(CardKey key, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                            size_t newLength);
// 80 5E 00 08 Lc new-PIN MAC(4); Lc 8 to 20. 0 on 9000, SCARD_E_UNEXPECTED
// otherwise, E_INVALIDARG outside 8-20.
CardResult CmdUnblockUserPin(CardKey key, const uint8_t* newPin, size_t length, const uint8_t mac[4]);
// 00 82 00 00 08 cryptogram. 0 on 9000, SCARD_E_UNEXPECTED otherwise.
CardResult CmdExternalAuthenticate(CardKey key, const uint8_t cryptogram[8]);

// The administrator proof: GET CHALLENGE of 8 bytes, the PIN cryptogram of
// the challenge under the PIN block, EXTERNAL AUTHENTICATE. Returns 0 when
// the key took it; kProofNoChallenge when no challenge came; otherwise the
// result of EXTERNAL AUTHENTICATE, SCARD_W_CHV_BLOCKED when it answered 6983
// (the administrator PIN is blocked); E_INVALIDARG (nothing sent) for a PIN
// of more than 16 characters.
constexpr uint32_t kProofNoChallenge = 1;
CardResult ProveAdminPin(CardKey key, const char* adminPin);
