// Loading key values into the key's working memory.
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

// The private-key operations that unwrap a session key: card/rsa_commands.h
// (RSA) and card/sm2_commands.h (SM2).
