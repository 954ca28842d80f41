// Device authentication: SKF_DevAuth and SKF_ChangeDevAuthKey.
//
// The caller proves knowledge of the key's 16-byte authentication key by
// encrypting the last 8-byte SKF_GenRandom challenge under SSF33 in ECB mode.
// The authentication key lives in EF 1111 "DEV_AUTH" under the master file,
// XOR a 16-byte mask. The mask and the default key written to a key without
// that file are configuration values: the settings SKF_VT_DEVAUTH_MASK and
// SKF_VT_DEVAUTH_DEFAULT_KEY (32 hexadecimal digits each), with built-in
// values when unset. Neither the key, its masked form, nor the decrypted
// challenge ever reaches the log.
//
// A challenge serves one SKF_DevAuth, which uses it up whatever its result;
// without a fresh one the call fails with nothing sent. The authentication
// key stays in the key's SSF33 memory only for the decryption: it is
// overwritten with a fresh random value before the call returns.
#include <cstring>

#include "api/device_state.h"
#include "card/cipher_commands.h"
#include "card/commands.h"
#include "card/key_commands.h"
#include "card/key_memory.h"
#include "card/keys.h"
#include "card/layout.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/settings.h"
#include "frame/tables.h"
#include "skf.h"
#include "soft/bytes.h"

namespace {

constexpr uint16_t kDevAuthFid = 0x1111;
constexpr uint32_t kDevAuthKeySize = 16;
constexpr char kDevAuthName[] = "DEV_AUTH";
constexpr const char* kMaskSetting = "SKF_VT_DEVAUTH_MASK";
constexpr const char* kDefaultKeySetting = "SKF_VT_DEVAUTH_DEFAULT_KEY";
constexpr const char* kBuiltInMask = "5A3C96E10F4B72D8A16E39C584F72B0D";
constexpr const char* kBuiltInDefaultKey = "31323334353637383132333435363738";  // "1234567812345678"

using Key16 = Secret<kDevAuthKeySize>;

void Xor16(const uint8_t* a, const uint8_t* b, uint8_t* out) {
    for (uint32_t i = 0; i < kDevAuthKeySize; ++i) out[i] = a[i] ^ b[i];
}

// EF 1111 with the masked default key, when the key has none. A malformed
// default-key setting is refused before the file is made: an empty file
// would hold the mask itself as the authentication key.
ULONG CreateAuthFile(CardKey card, const uint8_t mask[kDevAuthKeySize]) {
    Key16 key, stored;
    if (!ConfiguredKey16(kDefaultKeySetting, kBuiltInDefaultKey, key.bytes)) return SAR_FAIL;
    const FileRecord record = MakeFileRecord(kDevAuthFid, kEfTypeList, 0x0F, 0x0F, kDevAuthKeySize);
    uint8_t recordAndName[kFileRecordSize + sizeof(kDevAuthName) - 1];
    std::memcpy(recordAndName, record.data(), kFileRecordSize);
    std::memcpy(recordAndName + kFileRecordSize, kDevAuthName, sizeof(kDevAuthName) - 1);
    if (CmdCreateNamedEF(card, sizeof(kDevAuthName) - 1, recordAndName) != kCardOk &&
        CmdCreateEF(card, record.data()) != kCardOk) {
        return SAR_FILE_ALREADY_EXIST;
    }
    Xor16(key.bytes, mask, stored.bytes);
    if (WriteWholeFile(card, stored.bytes, kDevAuthKeySize, Secrecy::kSecret) != kCardOk)
        return SAR_WRITEFILEERR;
    return SAR_OK;
}

// The 16 bytes of EF 1111, unmasked. The file must hold exactly 16 bytes.
ULONG ReadAuthKey(CardKey card, const uint8_t mask[kDevAuthKeySize], uint8_t key[kDevAuthKeySize]) {
    Key16 stored;
    uint32_t length = 0;
    if (ReadEFById(card, kDevAuthFid, stored.bytes, sizeof(stored.bytes), &length, Secrecy::kSecret) != 0 ||
        length != kDevAuthKeySize) {
        return SAR_READFILEERR;
    }
    Xor16(stored.bytes, mask, key);
    return SAR_OK;
}

ULONG DevAuth(DEVHANDLE hDev, const BYTE* pbAuthData, ULONG ulLen, bool freshChallenge) {
    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    // A challenge serves once: without a new one nothing is asked of the key.
    if (!freshChallenge) return SAR_FAIL;
    // No data proves nothing: an empty decryption would leave the output
    // as it was.
    if (pbAuthData == nullptr || ulLen == 0) return SAR_FAIL;
    Key16 mask;
    if (!ConfiguredKey16(kMaskSetting, kBuiltInMask, mask.bytes)) return SAR_FAIL;

    const CardKey card = CurrentKey();
    CmdSelectMF(card);
    if (CmdSelectEF(card, kDevAuthFid) != kCardOk) {
        if (ULONG rc = CreateAuthFile(card, mask.bytes); rc != SAR_OK) return rc;
    }
    Key16 key;
    if (ULONG rc = ReadAuthKey(card, mask.bytes, key.bytes); rc != SAR_OK) return rc;
    // The key's SSF33 memory holds the authentication key from the load
    // until the call returns.
    const KeyValueScrub loaded(card, KeyCipher::kSsf33);
    if (!LoadLibraryKeyValue(card, KeyCipher::kSsf33, key.bytes)) return SAR_FAIL;

    Key16 plain;
    uint32_t plainLength = sizeof(plain.bytes);
    if (!SSF33Cipher(card, 0, pbAuthData, ulLen, plain.bytes, &plainLength)) return SAR_FAIL;
    if (!ConstantTimeEqual(plain.bytes, DevAuthChallenge, kDevAuthChallengeSize)) return SAR_FAIL;
    DevAuthPassed = 1;
    LogPrintf("SKF_DevAuth TRUE\n");
    return SAR_OK;
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_DevAuth IN ulLen=%d\n", static_cast<int>(ulLen));
    // A proof is one block: a longer one is refused and not read.
    if (pbAuthData != nullptr && ulLen <= kDevAuthKeySize) LogHex(pbAuthData, static_cast<long>(ulLen));
    DevAuthPassed = 0;
    // The challenge is used up by this call, whatever its result.
    const bool fresh = DevAuthChallengeFresh != 0;
    DevAuthChallengeFresh = 0;
    return DevAuth(hDev, pbAuthData, ulLen, fresh);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ChangeDevAuthKey in ulKeyLen=%d\n", static_cast<int>(ulKeyLen));  // no dump: key value
    if (!DevAuthPassed) return SAR_USER_NOT_LOGGED_IN;
    const DeviceSlot* d = FindDevice(hDev);
    if (d == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulKeyLen != kDevAuthKeySize) return SAR_INDATALENERR;
    if (pbKeyValue == nullptr) return SAR_INVALIDPARAMERR;
    if (!ProbeKey(d->szDevName)) {
        ResetSessionTables();
        return SAR_DEVICE_REMOVED;
    }
    Key16 mask, stored;
    if (!ConfiguredKey16(kMaskSetting, kBuiltInMask, mask.bytes)) return SAR_FAIL;
    Xor16(pbKeyValue, mask.bytes, stored.bytes);
    // The probe made the handle's key current.
    const CardKey card = CurrentKey();
    CmdSelectMF(card);
    if (!WriteEFById(card, kDevAuthFid, stored.bytes, kDevAuthKeySize, Secrecy::kSecret)) return SAR_FAIL;
    DevAuthPassed = 0;
    return SAR_OK;
}
