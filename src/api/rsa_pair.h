// What the RSA functions share: the size of a container's pair, its key
// files, and the numbers of a caller's blob.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"
#include "frame/tables.h"
#include "skf.h"

// The pair's size in bits (1024 or 2048) from the key type of the
// container's ContainerRecord, the record the handle was read from. A
// container that also stands in CspIndex is reported with key type 1
// whatever its pair is (SKF_GetContainerType); its record still tells the
// size. A container found only in CspIndex has the type of its entry.
// SAR_KEYINFOTYPEERR for a container without an RSA pair, SAR_READFILEERR
// when the list cannot be read.
ULONG RsaPairBits(CardKey key, const ContainerSlot& slot, int* bits);

// How PrepareRsaKeyFile treats a file that exists already.
enum class ExistingKeyFile {
    kReplace,        // deleted and made anew
    kReuseMatching,  // kept when its type and size are the pair's, else made anew
};
// Codes of PrepareRsaKeyFile.
struct KeyFileCodes {
    ULONG deleteFailed;
    ULONG createFailed;
};
// Makes sure key file fid exists for a pair of `bits`: the private-key file
// (type 0B, 2F 0F, 320 or 640 bytes) or the public-key file (0A, 0F 0F, 128
// or 256 bytes).
ULONG PrepareRsaKeyFile(CardKey key, uint16_t fid, bool privateFile, int bits, ExistingKeyFile existing,
                        KeyFileCodes codes);

// 1024 or 2048 from a blob's BitLen; 0 for anything else.
int BlobBits(ULONG bitLen);

// The public exponent of a blob's PublicExponent (big-endian): 65537 for a
// field of zeros (callers that leave it unset), else its value.
uint32_t BlobExponent(const BYTE field[4]);
// An exponent OpenSSL can use for a caller's key: odd and at least 3 (1
// would hand out its input as it came).
bool UsableExponent(uint32_t e);

// A caller's output of `need` bytes: with a buffer, *stated on entry must
// hold it (else SAR_INDATALENERR); *stated is set to need either way.
ULONG CheckOutputRoom(const BYTE* buffer, ULONG* stated, ULONG need);
