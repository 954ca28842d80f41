// The RSA card commands: writing and reading a pair's numbers in its key
// files, and the private- and public-key operations on the key.
//
// Every number travels in key order (least significant byte first, k bytes:
// k = 128 for a 1024-bit pair, 256 for a 2048-bit pair; the CRT components
// k/2). Each command returns a card-command code (kCardOk,
// SCARD_E_UNEXPECTED, E_INVALIDARG for a bit length other than 1024 or 2048,
// with nothing sent) and leaves the status word in LastSw1/LastSw2. In the
// multi-command forms each command is sent only if the one before it
// succeeded. Commands that carry a private component, and answers that carry
// a private operation's result, stay out of the log's dumps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"

constexpr size_t kRsaPiece = 128;  // one staged or fetched piece, one 1024-bit number

// The key files of a pair (file record bytes 2-6): type, access bytes, size.
constexpr uint8_t kRsaPrivateFileRead = 0x2F;
constexpr uint8_t kRsaPrivateFileWrite = 0x0F;
constexpr uint8_t kRsaPublicFileRead = 0x0F;
constexpr uint8_t kRsaPublicFileWrite = 0x0F;
// 5 components of k/2 bytes, and the modulus of k bytes.
inline uint16_t RsaPrivateFileSize(int bits) {
    return static_cast<uint16_t>(bits == 1024 ? 0x0140 : 0x0280);
}
inline uint16_t RsaPublicFileSize(int bits) {
    return static_cast<uint16_t>(bits == 1024 ? 0x0080 : 0x0100);
}

// The tags of the private components: p, q, dp, dq, qinv are 01-05 in a
// 1024-bit pair and 11-15 in a 2048-bit pair.
enum class RsaPart : uint8_t { kP = 1, kQ = 2, kDp = 3, kDq = 4, kQinv = 5 };
inline uint8_t RsaPartTag(RsaPart part, int bits) {
    return static_cast<uint8_t>(static_cast<uint8_t>(part) | (bits == 2048 ? 0x10 : 0x00));
}

// 1024: 80 F2 idH idL 81 FF + n. 2048: 80 F2 idH idL 81 01 + n bytes 0-127,
// then 80 F2 idH idL 81 02 + n bytes 128-255.
CardResult CmdWriteRsaModulus(CardKey key, uint16_t fid, const uint8_t* n, int bits);

// 1024: 80 F3 idH idL 41 tag + 64 bytes; 2048: 80 F3 idH idL 81 tag + 128
// bytes.
CardResult CmdWriteRsaPrivatePart(CardKey key, uint16_t fid, RsaPart part, const uint8_t* value, int bits);

// The modulus of public-key file fid into out (bitLen / 8 bytes). 1024:
// 80 F0 idH idL 80; 2048: 80 F0 idH idL 01, then 80 F0 idH idL 02, 128
// bytes each, low half first. An answer of fewer than 128 bytes fails.
CardResult CmdReadRsaModulus(CardKey key, uint16_t fid, uint8_t* out, uint32_t bitLen);

// 80 F1 P1 P2 80 + 128 bytes: stages one piece of a value for the command
// that follows (P1 FF: a 1024-bit modulus; 00 / 01 / 02 with P2 00 or 80:
// the halves of a 2048-bit modulus, public input, private input).
CardResult CmdStageRsaBlock(CardKey key, uint8_t p1, uint8_t p2, const uint8_t piece[kRsaPiece]);

// 80 F4 08 P2 80: the 128-byte half at offset P2 of a 2048-bit result.
CardResult CmdFetchRsaResult(CardKey key, uint8_t p2, uint8_t out[kRsaPiece]);

// The private-key operation with the key of private-key file fid on a block
// of bits / 8 bytes; the result to out (bits / 8 bytes). 1024: 80 86 idH idL
// 80 + block. 2048: the block staged (02, 00 and 80), 80 87 idH idL 00, the
// two fetches.
CardResult CmdRsaPrivate(CardKey key, uint16_t fid, const uint8_t* block, int bits, uint8_t* out);

// The public-key operation (exponent 65537) with the modulus of file fid, or
// with the staged modulus for fid 0000. 1024: 80 8A idH idL 80 + block.
// 2048: the block staged (01, 00 and 80), 80 8B idH idL 00, the two fetches.
CardResult CmdRsaPublic(CardKey key, uint16_t fid, const uint8_t* block, int bits, uint8_t* out);
