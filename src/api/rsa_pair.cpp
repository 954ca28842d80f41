/*
 * Settles an RSA pair's size and readies its key files, and checks the numbers in a caller's blob.
 * Import takes the bit count from the container's record, then passes it to the file preparation,
 * which selects, deletes and creates in that order. The blob helpers send no card command and keep
 * no state.
 */
#include "api/rsa_pair.h"

#include "card/commands.h"
#include "card/layout.h"
#include "card/lists.h"
#include "card/rsa_commands.h"
#include "soft/rsa.h"

ULONG RsaPairBits(CardKey key, const ContainerSlot& slot, int* bits) {
    uint32_t type = slot.KeyType;
    // An index outside the list, such as a negative one, leaves the type stored in the slot in
    // force.
    if (slot.Record >= 0 && slot.Record < kContainerRecordCount) {
        uint8_t bytes[kContainerListSize];
        uint32_t length = 0;
        if (ReadEFById(key, kContainerListFid, bytes, sizeof(bytes), &length) != 0 ||
            length != kContainerListSize)
            return SAR_READFILEERR;
        type = DecodeContainerList(bytes).records[slot.Record].keyType;
    }
    if (type == kKeyTypeRsa1024) {
        *bits = 1024;
    } else if (type == kKeyTypeRsa2048) {
        *bits = 2048;
    } else {
        return SAR_KEYINFOTYPEERR;
    }
    return SAR_OK;
}

ULONG PrepareRsaKeyFile(CardKey key, uint16_t fid, bool privateFile, int bits, ExistingKeyFile existing,
                        KeyFileCodes codes) {
    const uint8_t type = privateFile ? kEfTypeRsaPrivate : kEfTypeRsaPublic;
    const uint16_t size = privateFile ? RsaPrivateFileSize(bits) : RsaPublicFileSize(bits);
    uint8_t selected[5] = {};
    if (CmdSelectEF(key, fid, selected) == kCardOk) {
        // The size stands high byte first: 02 80 gives 640, a 2048-bit private-key file.
        const uint16_t usable = static_cast<uint16_t>(selected[3] << 8 | selected[4]);
        if (existing == ExistingKeyFile::kReuseMatching && selected[0] == type && usable == size)
            return SAR_OK;
        if (DeleteKeyFile(key, fid) != 0) return codes.deleteFailed;
    }
    const FileRecord record = privateFile
                                  ? MakeFileRecord(fid, type, kRsaPrivateFileRead, kRsaPrivateFileWrite, size)
                                  : MakeFileRecord(fid, type, kRsaPublicFileRead, kRsaPublicFileWrite, size);
    if (CmdCreateEF(key, record.data()) != kCardOk) return codes.createFailed;
    return SAR_OK;
}

int BlobBits(ULONG bitLen) {
    return bitLen == 1024 || bitLen == 2048 ? static_cast<int>(bitLen) : 0;
}

uint32_t BlobExponent(const BYTE field[4]) {
    // Without the casts, a top byte of 0x80 or more would overflow a signed int.
    const uint32_t e = static_cast<uint32_t>(field[0]) << 24 | static_cast<uint32_t>(field[1]) << 16 |
                       static_cast<uint32_t>(field[2]) << 8 | field[3];
    return e == 0 ? kRsaDefaultExponent : e;
}

bool UsableExponent(uint32_t e) {
    return e >= 3 && (e & 1) == 1;
}

ULONG CheckOutputRoom(const BYTE* buffer, ULONG* stated, ULONG need) {
    // Kept before the overwrite: a stated 100 against a need of 128 fails yet reports 128, while a
    // null buffer succeeds as a length query.
    const ULONG room = *stated;
    *stated = need;
    if (buffer != nullptr && room < need) return SAR_INDATALENERR;
    return SAR_OK;
}
