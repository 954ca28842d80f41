// What the SM2 functions share: the blob conventions, the digest field, the
// ciphertext order on the key, the container's key-pair file, and the pair
// the library keeps in memory.
//
// Blobs: each 256-bit value sits right-aligned in a 64-byte field, its 32
// bytes the last of the field and the first 32 zero. A field is zeroed whole
// before a value is written into it; of a field the caller gives, only the
// last 32 bytes are read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"
#include "card/sm2_commands.h"
#include "frame/secret.h"
#include "skf.h"

constexpr size_t kBlobField = 64;
constexpr ULONG kSm2BitLen = 256;
constexpr uint32_t kMaxSm2C2 = 32;  // the longest C2 the decryptions take

// The value of a 64-byte field: its last 32 bytes.
inline const uint8_t* FieldValue(const BYTE* field) {
    return field + (kBlobField - kSm2ValueSize);
}
// Zeroes the field and writes the value into its last 32 bytes.
void PutFieldValue(BYTE* field, const uint8_t* value);

// X || Y of a public-key blob.
void PublicOfBlob(const ECCPUBLICKEYBLOB& blob, uint8_t pub[kSm2PublicSize]);
// Fills a public-key blob: BitLen 256, both fields zeroed, X and Y in their
// last 32 bytes.
void FillPublicBlob(ECCPUBLICKEYBLOB* blob, const uint8_t pub[kSm2PublicSize]);
// r || s of a signature blob, and the other way.
void SignatureOfBlob(const ECCSIGNATUREBLOB& blob, uint8_t rs[kSm2SignatureSize]);
void FillSignatureBlob(ECCSIGNATUREBLOB* blob, const uint8_t rs[kSm2SignatureSize]);

// The 32-byte digest field: the data (at most 32 bytes) at its start, zeros
// after it. False for more than 32 bytes.
bool DigestField(const BYTE* data, ULONG length, uint8_t field[kSm2ValueSize]);

// CipherLen of a cipher blob (the blob may sit at any address).
ULONG CipherLenOf(const ECCCIPHERBLOB* blob);
// C1 || C2 || C3 of a cipher blob whose CipherLen the caller has checked:
// 96 + cipherLen bytes into out.
void AssembleCipher(const ECCCIPHERBLOB* blob, uint32_t cipherLen, uint8_t* out);
// Fills a cipher blob from C1 || C2 || C3 of a C2 of c2Length bytes: the
// coordinate fields zeroed with C1's X and Y in their last 32 bytes, HASH
// C3, CipherLen and Cipher C2.
void FillCipherBlob(ECCCIPHERBLOB* blob, const uint8_t* c1c2c3, uint32_t c2Length);

// Makes sure key-pair file fid exists as one: type 0D and 96 bytes. A file of
// another type or size is deleted and made anew; a missing one is created
// with the record fid, 0D, 0F, 0F, 00 60. SAR_OK; SAR_FILEERR when a file of
// the wrong kind cannot be deleted; SAR_FILE_ALREADY_EXIST when the creation
// fails.
ULONG PrepareEccPairFile(CardKey key, uint16_t fid);

// The SM2 pair the library keeps in process memory (the temporary pair of
// key agreement): public key X || Y and private key d. Only under the
// process-wide lock. `present` is clear at load and, once set, stays set.
// The private key never leaves the library: it is wiped when the pair is
// replaced and when the library is unloaded, and never logged.
struct StoredEccKeyPairType {
    uint8_t pub[kSm2PublicSize] = {};
    Secret<kSm2ValueSize> priv;
    bool present = false;
};
extern StoredEccKeyPairType StoredEccKeyPair;

// Replaces the stored pair (the old private key wiped first) and sets
// `present`.
void ReplaceStoredEccKeyPair(const uint8_t pub[kSm2PublicSize], const uint8_t priv[kSm2ValueSize]);
