// SKF_ExportPublicKey: the public key of a container's signature or
// encryption pair, RSA or SM2 by the container's key type, as a blob.
//
// The key-file identifiers come from the container's handle; the handle is
// checked to stand in its record first (UseContainer). Beyond the interface's
// own steps: a pair whose identifier is 0 is SAR_KEYNOTFOUNTERR (0000 would
// name the key's working memory); with a buffer, *pulBlobLen on entry must
// hold the blob, else it gets the blob's length and SAR_INDATALENERR with
// nothing written; a null pulBlobLen is SAR_INVALIDPARAMERR.
#include <cstring>

#include "api/container_use.h"
#include "api/ecc_blobs.h"
#include "api/rsa_pair.h"
#include "card/lists.h"
#include "card/rsa_commands.h"
#include "card/sm2_commands.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

constexpr size_t kRsaBuffer = 256;
constexpr BYTE kRsaExponent[4] = {0x00, 0x01, 0x00, 0x01};

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}
int AsInt(HANDLE h) {
    return static_cast<int>(HandleValue(h));
}

ULONG ExportRsa(CardKey key, uint16_t fid, int bits, BYTE* pbBlob, ULONG blobLen) {
    if (fid == 0) return SAR_KEYNOTFOUNTERR;
    uint8_t modulus[kRsaBuffer] = {};
    if (CmdReadRsaModulus(key, fid, modulus, bits) != kCardOk) return SAR_KEYNOTFOUNTERR;
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = bits;
    for (size_t i = 0; i < kRsaBuffer; ++i) blob.Modulus[i] = modulus[kRsaBuffer - 1 - i];
    std::memcpy(blob.PublicExponent, kRsaExponent, sizeof(kRsaExponent));
    std::memcpy(pbBlob, &blob, sizeof(blob));
    LogPrintf("SKF_ExportPublicKey out: pulBlobLen=%d rsaPub=\n", AsInt(blobLen));
    LogHex(modulus, bits / 8);
    return SAR_OK;
}

ULONG ExportEcc(CardKey key, uint16_t fid, BYTE* pbBlob, ULONG blobLen) {
    LogPrintf("SM2FileID = %x %x\n", fid >> 8, fid & 0xFF);
    if (fid == 0) return SAR_KEYNOTFOUNTERR;
    uint8_t pub[kSm2PublicSize];
    if (CmdReadEccPublicKey(key, fid, pub) != kCardOk) return SAR_KEYNOTFOUNTERR;
    ECCPUBLICKEYBLOB blob{};
    FillPublicBlob(&blob, pub);
    std::memcpy(pbBlob, &blob, sizeof(blob));
    LogPrintf("SKF_ExportPublicKey out: pulBlobLen=%d eccPub=\n", AsInt(blobLen));
    LogHex(pub, kSm2ValueSize);
    LogHex(pub + kSm2ValueSize, kSm2ValueSize);
    return SAR_OK;
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                                          ULONG* pulBlobLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ExportPublicKey in: hContainer=%d bSignFlag=%d\n", AsInt(hContainer),
              static_cast<int>(bSignFlag));
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) {
        LogPrintf("SKF_ExportPublicKey 1\n");
        return rc;
    }
    if (pulBlobLen == nullptr) return SAR_INVALIDPARAMERR;
    const uint32_t keyType = c->KeyType;
    const bool rsa = keyType == kKeyTypeRsa1024 || keyType == kKeyTypeRsa2048;
    ULONG size;
    if (rsa) {
        size = sizeof(RSAPUBLICKEYBLOB);
    } else if (keyType == kKeyTypeSm2) {
        size = sizeof(ECCPUBLICKEYBLOB);
    } else {
        LogPrintf("SKF_ExportPublicKey 2\n");
        return SAR_KEYINFOTYPEERR;
    }
    if (pbBlob == nullptr) {
        *pulBlobLen = size;
        LogPrintf("SKF_ExportPublicKey 3\n");
        return SAR_OK;
    }
    if (*pulBlobLen < size) {
        *pulBlobLen = size;
        return SAR_INDATALENERR;
    }
    *pulBlobLen = size;
    const bool sign = bSignFlag != 0;
    if (rsa) {
        // The pair's size from the container's record: a container that also
        // stands in CspIndex reads as key type 1 whatever its size.
        int bits = 0;
        if (ULONG rc = RsaPairBits(key, *c, &bits); rc != SAR_OK) return rc;
        return ExportRsa(key, static_cast<uint16_t>(sign ? c->SignPubID : c->EncPubID), bits, pbBlob, size);
    }
    return ExportEcc(key, static_cast<uint16_t>(sign ? c->SignPriID : c->EncPriID), pbBlob, size);
}
