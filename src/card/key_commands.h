// Loading key values into the key's working memory, and the SM2 private-key
// operation on the key that unwraps a session key.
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

// ---- The SM2 private-key operation that unwraps a session key -------------------
// It returns a card-command code (kCardOk, SCARD_E_UNEXPECTED, E_INVALIDARG)
// and leaves the status word in LastSw1/LastSw2. Its response carries
// decrypted data and is never dumped to the log. The RSA operations are in
// card/rsa_commands.h.

// 88 C5 idH idL Lc + C1 || C2 || C3 (Lc = 96 + C2 length, at most 255): SM2
// decryption with the private key of key-pair file fid. The plaintext goes to
// out (outSize bytes at most; a longer answer fails with nothing copied) and
// its length to *outLength. A failed exchange sets LastSw1 LastSw2 to FF FF.
CardResult CmdEccDecrypt(CardKey key, uint16_t fid, const uint8_t* c1c2c3, size_t length, uint8_t* out,
                         size_t outSize, size_t* outLength);
