/*
 * Converts between the interface's 64-byte-field blobs and the packed byte strings exchanged with
 * the key, and looks after two places where an SM2 pair is kept. The blob converters hold no state
 * and check no pointers or buffer sizes, so callers do that first. PrepareEccPairFile readies a
 * pair file on the key before a pair is written there, while ReplaceStoredEccKeyPair changes the
 * one in-process pair, which is shared global state.
 */
#include "api/ecc_blobs.h"

#include <cstring>

#include "card/commands.h"
#include "card/layout.h"
#include "soft/bytes.h"

StoredEccKeyPairType StoredEccKeyPair;

void PutFieldValue(BYTE* field, const uint8_t* value) {
    std::memset(field, 0, kBlobField);
    // With 64-byte fields and 32-byte values the copy starts at offset 32, leaving bytes 0 to 31
    // zero.
    std::memcpy(field + (kBlobField - kSm2ValueSize), value, kSm2ValueSize);
}

void PublicOfBlob(const ECCPUBLICKEYBLOB& blob, uint8_t pub[kSm2PublicSize]) {
    std::memcpy(pub, FieldValue(blob.XCoordinate), kSm2ValueSize);
    std::memcpy(pub + kSm2ValueSize, FieldValue(blob.YCoordinate), kSm2ValueSize);
}

void FillPublicBlob(ECCPUBLICKEYBLOB* blob, const uint8_t pub[kSm2PublicSize]) {
    blob->BitLen = kSm2BitLen;
    PutFieldValue(blob->XCoordinate, pub);
    PutFieldValue(blob->YCoordinate, pub + kSm2ValueSize);
}

void SignatureOfBlob(const ECCSIGNATUREBLOB& blob, uint8_t rs[kSm2SignatureSize]) {
    std::memcpy(rs, FieldValue(blob.r), kSm2ValueSize);
    std::memcpy(rs + kSm2ValueSize, FieldValue(blob.s), kSm2ValueSize);
}

void FillSignatureBlob(ECCSIGNATUREBLOB* blob, const uint8_t rs[kSm2SignatureSize]) {
    PutFieldValue(blob->r, rs);
    PutFieldValue(blob->s, rs + kSm2ValueSize);
}

// Padding goes after the data, the opposite of a blob field: a 20-byte digest is followed by 12
// zeros. With length 0 the data pointer is not touched and the field is all zeros.
bool DigestField(const BYTE* data, ULONG length, uint8_t field[kSm2ValueSize]) {
    if (length > kSm2ValueSize) return false;
    std::memset(field, 0, kSm2ValueSize);
    if (length > 0) std::memcpy(field, data, length);
    return true;
}

ULONG CipherLenOf(const ECCCIPHERBLOB* blob) {
    ULONG n;
    // Copied bytewise because a direct member read would need an aligned blob.
    std::memcpy(&n, reinterpret_cast<const uint8_t*>(blob) + offsetof(ECCCIPHERBLOB, CipherLen), sizeof(n));
    return n;
}

void AssembleCipher(const ECCCIPHERBLOB* blob, uint32_t cipherLen, uint8_t* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(blob);
    std::memcpy(out, FieldValue(bytes + offsetof(ECCCIPHERBLOB, XCoordinate)), kSm2ValueSize);
    std::memcpy(out + kSm2ValueSize, FieldValue(bytes + offsetof(ECCCIPHERBLOB, YCoordinate)), kSm2ValueSize);
    std::memcpy(out + kSm2PublicSize, bytes + offsetof(ECCCIPHERBLOB, Cipher), cipherLen);
    // C3 goes last, so its place depends on cipherLen: for 16 bytes, C2 fills 64 to 79 and C3 80
    // to 111.
    std::memcpy(out + kSm2PublicSize + cipherLen, bytes + offsetof(ECCCIPHERBLOB, HASH), kSm2ValueSize);
}

void FillCipherBlob(ECCCIPHERBLOB* blob, const uint8_t* c1c2c3, uint32_t c2Length) {
    auto* bytes = reinterpret_cast<uint8_t*>(blob);
    PutFieldValue(bytes + offsetof(ECCCIPHERBLOB, XCoordinate), c1c2c3);
    PutFieldValue(bytes + offsetof(ECCCIPHERBLOB, YCoordinate), c1c2c3 + kSm2ValueSize);
    std::memcpy(bytes + offsetof(ECCCIPHERBLOB, HASH), c1c2c3 + kSm2PublicSize + c2Length, kSm2ValueSize);
    const ULONG n = c2Length;
    std::memcpy(bytes + offsetof(ECCCIPHERBLOB, CipherLen), &n, sizeof(n));
    // The caller's blob must have room for c2Length bytes counted from Cipher.
    std::memcpy(bytes + offsetof(ECCCIPHERBLOB, Cipher), c1c2c3 + kSm2PublicSize, c2Length);
}

ULONG PrepareEccPairFile(CardKey key, uint16_t fid) {
    uint8_t info[5] = {};
    if (CmdSelectEF(key, fid, info) == kCardOk) {
        // The size is big-endian: 00 60 gives 96.
        const uint32_t size = static_cast<uint32_t>(info[3]) << 8 | info[4];
        // A matching file is left as it is, with whatever pair it holds.
        if (info[0] == kSm2PairFileType && size == kSm2PairFileSize) return SAR_OK;
        // Another kind of file under the identifier (an RSA key file of
        // an earlier pair): a pair written into it would not be kept.
        if (DeleteKeyFile(key, fid) != 0) return SAR_FILEERR;
    }
    const uint8_t record[kFileRecordSize] = {static_cast<uint8_t>(fid >> 8),
                                             static_cast<uint8_t>(fid & 0xFF),
                                             kSm2PairFileType,
                                             0x0F,
                                             0x0F,
                                             0x00,
                                             static_cast<uint8_t>(kSm2PairFileSize)};
    return CmdCreateEF(key, record) == kCardOk ? SAR_OK : SAR_FILE_ALREADY_EXIST;
}

void ReplaceStoredEccKeyPair(const uint8_t pub[kSm2PublicSize], const uint8_t priv[kSm2ValueSize]) {
    // The wipe comes before the copy, so priv must not point into the stored pair.
    WipeSecret(StoredEccKeyPair.priv.bytes, kSm2ValueSize);
    std::memcpy(StoredEccKeyPair.pub, pub, kSm2PublicSize);
    std::memcpy(StoredEccKeyPair.priv.bytes, priv, kSm2ValueSize);
    StoredEccKeyPair.present = true;
}
