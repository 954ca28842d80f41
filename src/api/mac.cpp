// MAC: SKF_MacInit, SKF_Mac, SKF_MacUpdate and SKF_MacFinal. The MAC is a
// CBC-MAC under a session key of SGD_SM1_MAC or SGD_SSF33_MAC: the data is
// encrypted in CBC mode on the key from the initial vector given to
// SKF_MacInit (chaining in the library when the key refuses the vector),
// the ciphertext is discarded and the last block is the MAC (16 bytes). No
// padding is ever added: data is added in whole 16-byte blocks.
//
// Beyond the interface's own steps:
// - a MAC handle computes with the key value its SKF_MacInit found, whatever
//   another handle or process loaded since: the MacSlot keeps a copy of the
//   value and its own load id, and every step makes sure the key holds it
//   (HoldKeyValue) before its CBC routine; closing the session key does not
//   change the MAC handle;
// - a MAC is never written past 16 bytes nor past the length the caller
//   states: a buffer whose stated length is below 16 gets *pulMacLen = 16
//   and SAR_BUFFER_TOO_SMALL, with nothing computed (SKF_Mac adds no data
//   then, so the call can be repeated with a larger buffer);
// - the caller's data is not dumped to the log (it may be plaintext), only
//   its length; the MAC is;
// - a null pMacParam, phMac, length pointer, or null data with a length,
//   is SAR_INVALIDPARAMERR.
#include <cstring>

#include "card/cipher_commands.h"
#include "card/key_memory.h"
#include "card/keys.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

constexpr ULONG kMacLength = 16;
constexpr ULONG kMacLengthQuery = 32;

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}

// The key memory of a MAC algorithm; false for any other algorithm.
bool MacCipherOf(uint32_t algId, KeyCipher* cipher) {
    switch (algId) {
        case SGD_SM1_MAC:
            *cipher = KeyCipher::kSm1;
            return true;
        case SGD_SSF33_MAC:
            *cipher = KeyCipher::kSsf33;
            return true;
        default:
            return false;
    }
}

// Adds whole blocks to the chain of the slot: the CBC routine of its cipher
// on the key, after making sure the key holds the slot's key value.
ULONG AddBlocks(MacSlot& mac, const BYTE* data, ULONG length) {
    KeyCipher cipher;
    if (!MacCipherOf(mac.AlgId, &cipher)) return SAR_NOTSUPPORTYETERR;
    const CardKey key = CurrentKey();
    if (!HoldKeyValue(key, cipher, mac.Key, &mac.LoadId)) return SAR_FAIL;
    Secret<> scratch(length);  // the ciphertext is discarded
    if (!scratch.ok()) return SAR_MEMORYERR;
    uint32_t outLength = length;
    const bool ok = cipher == KeyCipher::kSm1
                        ? SCB2CipherCBC(key, 1, mac.IV, data, length, scratch.data(), &outLength)
                        : SSF33CipherCBC(key, 1, mac.IV, data, length, scratch.data(), &outLength);
    return ok ? SAR_OK : SAR_FAIL;
}

enum class Call { kMac, kUpdate };

ULONG AddData(Call call, HANDLE hMac, const BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
              ULONG* pulMacLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf(call == Call::kMac ? "SKF_Mac in ulDataLen=%d\n" : "SKF_MacUpdate in ulDataLen=%d\n",
              AsInt(ulDataLen));
    if (call == Call::kMac) {
        if (pulMacLen == nullptr) return SAR_INVALIDPARAMERR;
        if (pbMacData == nullptr) {
            *pulMacLen = kMacLengthQuery;  // before the handle is looked at
            return SAR_OK;
        }
    }
    MacSlot* mac = FindMac(hMac);
    if (mac == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulDataLen == 0 || ulDataLen % kCipherBlock != 0) return SAR_INDATALENERR;
    if (pbData == nullptr) return SAR_INVALIDPARAMERR;
    if (call == Call::kMac && *pulMacLen < kMacLength) {
        *pulMacLen = kMacLength;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (ULONG rc = AddBlocks(*mac, pbData, ulDataLen); rc != SAR_OK) return rc;
    if (call == Call::kUpdate) return SAR_OK;
    std::memcpy(pbMacData, mac->IV, kMacLength);
    *pulMacLen = kMacLength;
    LogPrintf("SKF_Mac out pulMacLen=%d\n", AsInt(kMacLength));
    LogHex(pbMacData, kMacLength);
    return SAR_OK;
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_MacInit in IvLen=\n");
    if (pMacParam == nullptr) return SAR_INVALIDPARAMERR;
    LogHex(pMacParam->IV, pMacParam->IVLen < sizeof(pMacParam->IV) ? static_cast<long>(pMacParam->IVLen)
                                                                   : long{sizeof(pMacParam->IV)});
    KeySlot* k = FindKey(hKey);
    if (k == nullptr) return SAR_INVALIDHANDLEERR;
    KeyCipher cipher;
    if (!MacCipherOf(k->AlgId, &cipher)) return SAR_NOTSUPPORTYETERR;
    if (phMac == nullptr) return SAR_INVALIDPARAMERR;
    // The log line of the load, then the load; never a dump of the value.
    LogPrintf(cipher == KeyCipher::kSm1 ? "WriteSCB2Key_RAM = %d\n" : "WriteSSF33Key_RAM = %d\n", 16);
    uint64_t loadId = 0;
    if (!HoldKeyValue(CurrentKey(), cipher, k->Key, &loadId, true)) return SAR_FAIL;

    const int i = MakeHandle(Sessions.mach);
    if (i == kNoSlot) return SAR_FAIL;
    MacSlot& mac = Sessions.mach[i];
    mac.AlgId = k->AlgId;
    mac.FeedBitLen = pMacParam->FeedBitLen;
    mac.IVLen = pMacParam->IVLen;
    mac.PaddingType = pMacParam->PaddingType;
    std::memcpy(mac.IV, pMacParam->IV, sizeof(mac.IV));
    std::memcpy(mac.Key, k->Key, sizeof(mac.Key));
    mac.LoadId = loadId;
    *phMac = ToHandle(mac.Handle);
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                                              ULONG* pulMacLen) {
    return AddData(Call::kMac, hMac, pbData, ulDataLen, pbMacData, pulMacLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    return AddData(Call::kUpdate, hMac, pbData, ulDataLen, nullptr, nullptr);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_MacFinal in\n");
    if (pulMacDataLen == nullptr) return SAR_INVALIDPARAMERR;
    if (pbMacData == nullptr) {
        *pulMacDataLen = kMacLengthQuery;  // before the handle is looked at
        return SAR_OK;
    }
    const MacSlot* mac = FindMac(hMac);
    if (mac == nullptr) return SAR_INVALIDHANDLEERR;
    if (*pulMacDataLen < kMacLength) {
        *pulMacDataLen = kMacLength;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbMacData, mac->IV, kMacLength);
    *pulMacDataLen = kMacLength;
    LogPrintf("SKF_MacFinal out pulMacDataLen=%d\n", AsInt(kMacLength));
    LogHex(pbMacData, kMacLength);
    return SAR_OK;
}
