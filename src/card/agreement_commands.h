// The SM2 key-agreement card commands (88 C9, 88 C1, 88 CF, 88 CB): the Z
// values of the two parties, the shared point of the exchange and the key
// derivation from it, as GM/T 0003 orders them.
//
// Each returns a card-command code (kCardOk only on 9000; E_INVALIDARG for a
// length outside the command's range, nothing sent) with its status word. A
// reply of another length than the command gives fails. The shared point
// and the derived key never reach the log's dumps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"
#include "card/sm2_commands.h"

constexpr size_t kAgreementMaxId = 32;                                          // an identity: 1 to 32 bytes
constexpr size_t kAgreementPointSize = 64;                                      // x || y
constexpr size_t kAgreementKdfInput = kAgreementPointSize + 2 * kSm2ValueSize;  // point || ZA || ZB
constexpr size_t kAgreementMaxKey = 32;                                         // the longest key taken

// 88 C9 idH idL Lc + ID: Z of the public key in key-pair file fid (not 0000)
// and the identity (1 to 32 bytes).
CardResult CmdEccZByKeyFile(CardKey key, uint16_t fid, const uint8_t* id, size_t idLength,
                            uint8_t z[kSm2ValueSize]);
// 88 C1 00 00 Lc + X || Y + ID: Z of the given public key and the identity
// (1 to 32 bytes).
CardResult CmdEccZByPublicKey(CardKey key, const uint8_t pub[kSm2PublicSize], const uint8_t* id,
                              size_t idLength, uint8_t z[kSm2ValueSize]);
// 88 CF idH idL 80 + the peer's public key X || Y + the peer's temporary
// public key X || Y: the shared point, from the private key of key-pair
// file fid (not 0000) and the temporary pair the key holds in its working
// memory (CmdWriteEccKeyPair to 0000 just before).
CardResult CmdEccAgreementPoint(CardKey key, uint16_t fid, const uint8_t peerPub[kSm2PublicSize],
                                const uint8_t peerTemp[kSm2PublicSize], uint8_t point[kAgreementPointSize]);
// 88 CB 00 00 80 + point || Z of the sponsor || Z of the responder: the
// derived key, 1 to 32 bytes into key (32 bytes), its length in *keyLength.
// A longer (or empty) answer fails with nothing copied.
CardResult CmdEccAgreementKdf(CardKey key, const uint8_t input[kAgreementKdfInput],
                              uint8_t derived[kAgreementMaxKey], size_t* keyLength);
