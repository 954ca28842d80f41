// The SM2 card commands (88 xx): key pairs, signatures, verification,
// encryption and decryption on the key.
//
// Values travel unchanged, 32 bytes each, big-endian: coordinates X and Y,
// private keys d, digests, signature halves r and s. Ciphertext goes to and
// comes from the key as C1 || C2 || C3: the point C1 (X, Y), the encrypted
// data C2, the hash C3 (32 bytes).
//
// File identifier 0000 names the key's working memory: the key-pair
// commands then generate into it, and the sign and decrypt commands take
// the private key from the command instead of a file (the overloads with d).
//
// Each returns a card-command code (kCardOk only on 9000; E_INVALIDARG for a
// length outside the command's range, nothing sent) with its status word. A
// reply shorter than what the command takes from it fails. Commands that
// carry a private key or plaintext are left out of the log's dump, and so
// are replies that carry a private key or decrypted data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"

constexpr size_t kSm2ValueSize = 32;
constexpr size_t kSm2PublicSize = 64;                                // X || Y
constexpr size_t kSm2SignatureSize = 64;                             // r || s
constexpr size_t kSm2CipherOverhead = 96;                            // C1 and C3
constexpr size_t kSm2PairFileSize = 96;                              // X || Y || d
constexpr uint8_t kSm2PairFileType = 0x0D;                           // file type of a key-pair file
constexpr size_t kSm2MaxFileC2 = 255 - kSm2CipherOverhead;           // 159: Lc is one byte
constexpr size_t kSm2MaxGivenKeyC2 = kSm2MaxFileC2 - kSm2ValueSize;  // 127
constexpr size_t kSm2MaxPlain = 255 - kSm2PublicSize;                // 191

// 88 CE 01 00 02 idH idL: a new pair in key-pair file fid (0000: working
// memory). The first 64 reply bytes (X || Y) go to pub; when priv is not
// null the next 32 (d) go to it (a key that keeps the pair in a file answers
// zeros there).
CardResult CmdGenEccKeyPair(CardKey key, uint16_t fid, uint8_t pub[kSm2PublicSize], uint8_t* priv);
// 88 DA idH idL 40: X || Y of key-pair file fid.
CardResult CmdReadEccPublicKey(CardKey key, uint16_t fid, uint8_t pub[kSm2PublicSize]);
// 88 DB idH idL 60 + X || Y + d.
CardResult CmdWriteEccKeyPair(CardKey key, uint16_t fid, const uint8_t pub[kSm2PublicSize],
                              const uint8_t priv[kSm2ValueSize]);
// 88 C3 idH idL 20 + digest: signs with the private key of file fid; r || s.
CardResult CmdEccSign(CardKey key, uint16_t fid, const uint8_t digest[kSm2ValueSize],
                      uint8_t rs[kSm2SignatureSize]);
// 88 C3 00 00 40 + d + digest: signs with the given private key; r || s.
CardResult CmdEccSign(CardKey key, const uint8_t priv[kSm2ValueSize], const uint8_t digest[kSm2ValueSize],
                      uint8_t rs[kSm2SignatureSize]);
// 88 C4 00 00 A0 + X || Y + digest + r || s: kCardOk when the signature is
// valid.
CardResult CmdEccVerify(CardKey key, const uint8_t pub[kSm2PublicSize], const uint8_t digest[kSm2ValueSize],
                        const uint8_t rs[kSm2SignatureSize]);
// 88 C6 00 00 Lc + X || Y + plaintext (1 to 191 bytes): C1 || C2 || C3,
// exactly 96 + length bytes, into out (outSize bytes at least).
CardResult CmdEccEncrypt(CardKey key, const uint8_t pub[kSm2PublicSize], const uint8_t* plain, size_t length,
                         uint8_t* out, size_t outSize);
// 88 C5 idH idL Lc + C1 || C2 || C3 (C2 of 1 to 159 bytes): decryption with
// the private key of key-pair file fid. The plaintext goes to out (outSize
// bytes at most; a longer answer fails with nothing copied) and its length
// to *outLength. A failed exchange sets LastSw1 LastSw2 to FF FF.
CardResult CmdEccDecrypt(CardKey key, uint16_t fid, const uint8_t* c1c2c3, size_t length, uint8_t* out,
                         size_t outSize, size_t* outLength);
// 88 C5 00 00 Lc + d + C1 || C2 || C3 (C2 of 1 to 127 bytes): decryption
// with the given private key; out as above.
CardResult CmdEccDecrypt(CardKey key, const uint8_t priv[kSm2ValueSize], const uint8_t* c1c2c3, size_t length,
                         uint8_t* out, size_t outSize, size_t* outLength);
