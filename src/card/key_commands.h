// Loading key values into the key's working memory, and the private-key
// operations on the key that unwrap a session key.
//
// The key holds one loaded key per cipher (SM1, SSF33, SM4, 3DES, chosen by
// P1 of the loading command) and one CBC initial vector. A load replaces only
// the entry it names. A command that carries a key value is not dumped to
// the log on its way out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"

constexpr size_t kSymmKeySize = 16;  // SM1, SSF33, SM4
constexpr size_t kDes3KeySize = 24;
constexpr size_t kIvSize = 16;

// Key loading: 80 3F P1 00 10 + the key value, no Le. True when the exchange
// succeeded and the key answered 9000. LastSw1/LastSw2 are left unchanged.
bool WriteSCB2Key_RAM(CardKey key, const uint8_t value[kSymmKeySize]);   // P1 01, SM1
bool WriteSSF33Key_RAM(CardKey key, const uint8_t value[kSymmKeySize]);  // P1 02, SSF33
bool WriteSMS42Key_RAM(CardKey key, const uint8_t value[kSymmKeySize]);  // P1 03, SM4
// P1 04, 3DES: the Lc byte is 10 here too, and all 24 bytes follow it.
bool Write3DESKey_RAM(CardKey key, const uint8_t value[kDes3KeySize]);
// P1 10: the CBC initial vector (not a secret: this one is dumped).
bool WriteIV_RAM(CardKey key, const uint8_t iv[kIvSize]);

// ---- Private-key operations that unwrap a session key ------------------------
// Each returns a card-command code (kCardOk, SCARD_E_UNEXPECTED, E_INVALIDARG)
// and leaves the status word in LastSw1/LastSw2. Their responses carry
// decrypted data and are never dumped to the log.

// 80 F1 P1 P2 80 + 128 bytes: stages one 128-byte piece of a value for the
// command that follows.
CardResult CmdStageRsaBlock(CardKey key, uint8_t p1, uint8_t p2, const uint8_t piece[128]);
// 80 F4 08 P2 80: the 128-byte half at offset P2 of a 2048-bit result.
CardResult CmdFetchRsaResult(CardKey key, uint8_t p2, uint8_t out[128]);
// The RSA private-key operation with the key in private-key file fid, on a
// block in key order (least significant byte first) of k = bits / 8 bytes;
// the k result bytes, in key order, go to out. bits is 1024 or 2048, else
// E_INVALIDARG.
CardResult CmdRsaPrivate(CardKey key, uint16_t fid, const uint8_t* block, int bits, uint8_t* out);
// The SM2 decryption that unwraps a session key: card/sm2_commands.h.
