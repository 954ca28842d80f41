// The digest functions: SM3 (with the SM2 signer identity value Z) on the
// library's own SM3, SHA-1 and SHA-256 through OpenSSL. No command goes to
// the key.
//
// Each hash handle runs its own digest (the SM3 context or SHA context, the Z
// flag and the update-started flag live in its HashSlot), so handles hash
// independently and at once; a new digest starts with SKF_DigestInit. SM3
// with an identity hashes Z || message whichever way the message comes: one
// SKF_Digest, Update calls, or none (SKF_DigestFinal right after
// SKF_DigestInit gives SM3(Z)).
//
// Choices made here where the interface leaves them open:
// - identities: up to kMaxIdLength (448) bytes, the capacity of the
//   xA || yA || ID working buffer; a longer one gives SAR_INDATALENERR;
// - null pointers (output handle, public key or identity with a length
//   above 0, data with a length above 0, the length output) give
//   SAR_INVALIDPARAMERR;
// - an output buffer whose *pulHashLen is below the digest length gives
//   SAR_INDATALENERR with the needed length in *pulHashLen; nothing is
//   written to the buffer and the running digest stays as it was.
#include <cstring>

#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "platform/crypto.h"
#include "skf.h"
#include "soft/bytes.h"
#include "soft/pacing.h"
#include "soft/sm2_z.h"
#include "soft/sm3.h"

namespace {

constexpr ULONG kMaxIdLength = 448;
constexpr ULONG kZInputLogLength = 80;  // xA || yA || the first 16 identity bytes
constexpr ULONG kPaceBytes = 256;

// The digest length of an algorithm identifier; 0 for one not supported.
ULONG DigestLength(ULONG algId) {
    switch (algId) {
        case SGD_SM3:
            return 32;
        case SGD_SHA1:
            return 20;
        case SGD_SHA256:
            return 32;
        default:
            return 0;
    }
}

// The longest digest of the three algorithms.
constexpr size_t kMaxDigestSize = kSm3DigestSize;
static_assert(platform::kShaMaxDigestSize <= kMaxDigestSize);

bool IsSha(ULONG algId) {
    return algId == SGD_SHA1 || algId == SGD_SHA256;
}

platform::ShaKind ShaMethod(ULONG algId) {
    return algId == SGD_SHA1 ? platform::ShaKind::kSha1 : platform::ShaKind::kSha256;
}

void FreeShaContext(HashSlot& slot) {
    platform::FreeShaContext(slot.Sha);
    slot.Sha = nullptr;
}

// A fresh context of the slot's algorithm in place of any running one.
bool StartShaContext(HashSlot& slot) {
    FreeShaContext(slot);
    platform::ShaContext* ctx = platform::NewShaContext(ShaMethod(slot.AlgId));
    if (ctx == nullptr) return false;
    slot.Sha = ctx;
    return true;
}

// The running context, started when there is none (after a Final).
platform::ShaContext* RunningShaContext(HashSlot& slot) {
    if (slot.Sha == nullptr && !StartShaContext(slot)) return nullptr;
    return slot.Sha;
}

void RestartSm3(HashSlot& slot) {
    std::memset(&slot.Sm3, 0, sizeof slot.Sm3);
    Sm3Init(&slot.Sm3);
}

// Z in front of the message: once, before the first data of an SM3 digest
// with an identity.
void StartSm3Message(HashSlot& slot) {
    if (slot.UpdateStarted) return;
    if (slot.ZFlag) Sm3Update(&slot.Sm3, slot.Z, sizeof slot.Z);
    slot.UpdateStarted = 1;
}

// A dump of caller data: nothing for a null pointer.
void LogData(const void* data, ULONG length) {
    LogHex(data, data != nullptr ? static_cast<long>(length) : 0);
}

// The checks shared by SKF_Digest and SKF_DigestFinal before anything is
// computed: the length query, the length output and the caller's capacity.
// Returns SAR_OK to go on; done is set when the call is answered already.
ULONG CheckOutput(const HashSlot& slot, const BYTE* out, ULONG* pulLen, bool* done) {
    *done = true;
    if (pulLen == nullptr) return SAR_INVALIDPARAMERR;
    const ULONG needed = DigestLength(slot.AlgId);
    if (needed == 0) return SAR_INVALIDPARAMERR;
    if (out == nullptr) {
        *pulLen = needed;
        return SAR_OK;
    }
    if (*pulLen < needed) {
        *pulLen = needed;
        return SAR_INDATALENERR;
    }
    *done = false;
    return SAR_OK;
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                                     unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_DigestInit in: ulAlgID=%d ulIDLen=\n", static_cast<int>(ulAlgID));
    // An over-long identity is refused below and not read for the log.
    if (ulIDLen <= kMaxIdLength) LogData(pucID, ulIDLen);

    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    if (phHash == nullptr) return SAR_INVALIDPARAMERR;
    const bool withId = ulAlgID == SGD_SM3 && ulIDLen > 0;
    if (withId) {
        if (pPubKey == nullptr || pucID == nullptr) return SAR_INVALIDPARAMERR;
        if (ulIDLen > kMaxIdLength) return SAR_INDATALENERR;
    }

    const int i = MakeHandle(Sessions.hashh);
    if (i == kNoSlot) return SAR_FAIL;
    HashSlot& slot = Sessions.hashh[i];
    slot.AlgId = ulAlgID;
    std::memset(slot.Z, 0, sizeof slot.Z);
    slot.ZFlag = 0;
    slot.UpdateStarted = 0;

    if (IsSha(ulAlgID) && !StartShaContext(slot)) {
        ClearHashSlot(slot);
        return SAR_FAIL;
    }
    *phHash = ToHandle(slot.Handle);

    if (withId) {
        slot.ZFlag = 1;
        const uint8_t* xA = pPubKey->XCoordinate + 32;
        const uint8_t* yA = pPubKey->YCoordinate + 32;
        uint8_t logged[kZInputLogLength] = {};
        std::memcpy(logged, xA, 32);
        std::memcpy(logged + 32, yA, 32);
        std::memcpy(logged + 64, pucID, ulIDLen < 16 ? ulIDLen : 16);
        LogPrintf("SM2Get_Z_Ext in:InBufferLen=%d\n", static_cast<int>(kZInputLogLength));
        LogHex(logged, kZInputLogLength);
        (void)Sm2SignerZ(xA, yA, pucID, ulIDLen, slot.Z);  // the length is within bounds here
        LogPrintf("SM2Get_Z_Ext out:phHash=%d OutBufferLen=%d\n", static_cast<int>(slot.Handle), 32);
        LogHex(slot.Z, 32);
    }
    if (ulAlgID == SGD_SM3) RestartSm3(slot);
    // Any other identifier: the slot keeps it and the other functions refuse it.
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen,
                                                 BYTE* pbHashData, ULONG* pulHashLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_Digest in:hHash=%d ulDataLen=%d pbData=\n", static_cast<int>(HandleValue(hHash)),
              static_cast<int>(ulDataLen));
    LogData(pbData, ulDataLen);

    HashSlot* slot = FindHash(hHash);
    if (slot == nullptr) return SAR_INVALIDHANDLEERR;
    bool done = false;
    if (ULONG rv = CheckOutput(*slot, pbHashData, pulHashLen, &done); done) return rv;
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;

    uint8_t digest[kMaxDigestSize];
    ULONG length = 0;
    if (slot->AlgId == SGD_SM3) {
        if (slot->ZFlag) Sm3Update(&slot->Sm3, slot->Z, sizeof slot->Z);
        Sm3Update(&slot->Sm3, pbData, ulDataLen);
        Sm3Final(&slot->Sm3, digest);  // the context stays as Final left it
        length = kSm3DigestSize;
    } else {
        platform::ShaContext* ctx = RunningShaContext(*slot);
        if (ctx == nullptr) return SAR_HASHERR;
        size_t n = 0;
        const bool ok = platform::UpdateSha(ctx, pbData, ulDataLen) && platform::FinishSha(ctx, digest, &n);
        FreeShaContext(*slot);
        if (!ok) return SAR_HASHERR;
        length = static_cast<ULONG>(n);
        if (PacingOn()) {
            for (ULONG k = 0; k < ulDataLen / kPaceBytes + 1; ++k) PaceSleep(1);
        }
    }
    std::memcpy(pbHashData, digest, length);
    *pulHashLen = length;
    LogPrintf("SKF_Digest out:pulHashLen=%d\n", static_cast<int>(length));
    LogHex(digest, length);
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_DigestUpdate in:hHash=%d ulDataLen=%d pbData=\n", static_cast<int>(HandleValue(hHash)),
              static_cast<int>(ulDataLen));
    LogData(pbData, ulDataLen);

    HashSlot* slot = FindHash(hHash);
    if (slot == nullptr) return SAR_INVALIDHANDLEERR;
    if (DigestLength(slot->AlgId) == 0) return SAR_INVALIDPARAMERR;
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;

    if (slot->AlgId == SGD_SM3) {
        if (!slot->UpdateStarted) {
            LogPrintf("SKF_DigestUpdate in:hashh[i].Z=\n");
            LogHex(slot->Z, sizeof slot->Z);
            StartSm3Message(*slot);
        }
        Sm3Update(&slot->Sm3, pbData, ulDataLen);
        return SAR_OK;
    }
    platform::ShaContext* ctx = RunningShaContext(*slot);
    if (ctx == nullptr || !platform::UpdateSha(ctx, pbData, ulDataLen)) return SAR_HASHERR;
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_DigestFinal in \n");

    HashSlot* slot = FindHash(hHash);
    if (slot == nullptr) return SAR_INVALIDHANDLEERR;
    bool done = false;
    if (ULONG rv = CheckOutput(*slot, pHashData, pulHashLen, &done); done) {
        // An identifier not supported still ends the update run.
        if (pHashData != nullptr && pulHashLen != nullptr && DigestLength(slot->AlgId) == 0) {
            slot->UpdateStarted = 0;
        }
        return rv;
    }

    uint8_t digest[kMaxDigestSize];
    if (slot->AlgId == SGD_SM3) {
        // Z takes part also when no data came.
        StartSm3Message(*slot);
        Sm3Final(&slot->Sm3, digest);
        std::memcpy(pHashData, digest, kSm3DigestSize);
        *pulHashLen = kSm3DigestSize;
        std::memset(&slot->Sm3, 0, sizeof slot->Sm3);
        LogPrintf("SKF_DigestFinal out:pulHashLen=%d\n", static_cast<int>(kSm3DigestSize));
        LogHex(digest, kSm3DigestSize);
        return SAR_OK;
    }
    platform::ShaContext* ctx = slot->Sha;
    if (ctx == nullptr) return SAR_HASHOBJERR;
    size_t n = 0;
    const bool ok = platform::FinishSha(ctx, digest, &n);
    FreeShaContext(*slot);
    if (!ok) return SAR_HASHERR;
    std::memcpy(pHashData, digest, n);
    *pulHashLen = static_cast<ULONG>(n);
    LogPrintf("SKF_DigestFinal out: \n");
    LogHex(digest, static_cast<long>(n));
    slot->UpdateStarted = 0;
    return SAR_OK;
}
