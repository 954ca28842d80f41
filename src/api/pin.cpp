// PINs: SKF_VerifyPIN, SKF_ChangePIN, SKF_UnblockPIN, SKF_GetPINInfo,
// SKF_ClearSecureState.
//
// No PIN state is kept in the library: the login state lives on the key and
// ends with a reselection of the application directory. No PIN, PIN block,
// cryptogram, key or MAC reaches the log: the log lines carry an empty string
// in place of every PIN.
//
// Beyond the checks of the interface: null PIN strings and null output
// pointers are SAR_INVALIDPARAMERR with nothing done, and an administrator
// PIN shorter than six characters is SAR_PIN_LEN_RANGE in SKF_VerifyPIN too.
#include <openssl/crypto.h>

#include <cstring>

#include "api/device_state.h"
#include "card/application_commands.h"
#include "card/commands.h"
#include "card/pin_commands.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"
#include "transport/exchange.h"

namespace {

size_t PinLength(const char* pin) {
    return strnlen(pin, kPinMaxLength + 1);
}
bool BadPinLength(const char* pin) {
    const size_t n = PinLength(pin);
    return n < kPinMinLength || n > kPinMaxLength;
}

// The application entry of a handle, its key made current; nullptr when the
// handle is 0 or not in the table.
ApplicationSlot* ResolveApplication(HAPPLICATION hApplication) {
    const int a = FindLiveHandle(Sessions.apph, HandleValue(hApplication));
    if (a == kNoSlot) return nullptr;
    SelectHidByName(Sessions.apph[a].szDevName);
    return &Sessions.apph[a];
}

// The result of a failed PIN command: blocked, bad length, or a wrong PIN
// with the tries left from a 63Cx status word (63C0: locked).
ULONG PinFailure(uint32_t rc, ULONG* pulRetryCount) {
    if (rc == SCARD_W_CHV_BLOCKED) return SAR_PIN_LOCKED;
    if (rc == E_INVALIDARG) return SAR_PIN_LEN_RANGE;
    ULONG result = SAR_PIN_INCORRECT;
    if (LastSw1 == 0x63) {
        *pulRetryCount = LastSw2 & 0x0F;
        if (LastSw2 == 0xC0) result = SAR_PIN_LOCKED;
    }
    return result;
}

// The administrator proof and its result code.
ULONG AdminProof(const char* adminPin, ULONG* pulRetryCount) {
    const uint32_t rc = ProveAdminPin(adminPin);
    if (rc == kCardOk) return SAR_OK;
    if (rc == kProofNoChallenge) return SAR_GENRANDERR;
    return PinFailure(rc, pulRetryCount);
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                                    ULONG* pulRetryCount) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (szPIN == nullptr || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    const size_t n = PinLength(szPIN);
    if (n > kPinMaxLength) return SAR_PIN_LEN_RANGE;
    *pulRetryCount = 0;
    LogPrintf("SKF_VerifyPIN in:hApplication=%d ulPINType=%d szPIN=%s pulRetryCount=%d\n",
              static_cast<int>(HandleValue(hApplication)), static_cast<int>(ulPINType), "", 0);
    if (ResolveApplication(hApplication) == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulPINType == USER_TYPE) {
        // A PIN of five characters or fewer goes as six bytes, zero-filled.
        uint8_t pin[kPinMaxLength] = {};
        std::memcpy(pin, szPIN, n);
        const uint32_t rc = CmdVerifyPin(pin, n > 5 ? n : 6);
        OPENSSL_cleanse(pin, sizeof(pin));
        return rc == kCardOk ? SAR_OK : PinFailure(rc, pulRetryCount);
    }
    if (ulPINType == ADMIN_TYPE) {
        if (n < kPinMinLength) return SAR_PIN_LEN_RANGE;
        return AdminProof(szPIN, pulRetryCount);
    }
    return SAR_NOTSUPPORTYETERR;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType,
                                                    LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (szOldPin == nullptr || szNewPin == nullptr || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    if (BadPinLength(szOldPin) || BadPinLength(szNewPin)) return SAR_PIN_LEN_RANGE;
    LogPrintf("SKF_ChangePIN ulPINType=%d szOldPin=%s szNewPin=%s pulRetryCount=%d\n",
              static_cast<int>(ulPINType), "", "", static_cast<int>(*pulRetryCount));
    *pulRetryCount = 0;
    if (ResolveApplication(hApplication) == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulPINType == USER_TYPE) {
        const uint32_t rc = CmdChangeUserPin(reinterpret_cast<const uint8_t*>(szOldPin), PinLength(szOldPin),
                                             reinterpret_cast<const uint8_t*>(szNewPin), PinLength(szNewPin));
        return rc == kCardOk ? SAR_OK : PinFailure(rc, pulRetryCount);
    }
    if (ulPINType != ADMIN_TYPE) return SAR_NOTSUPPORTYETERR;
    if (ULONG rc = AdminProof(szOldPin, pulRetryCount); rc != SAR_OK) return rc;
    uint8_t record[kKeyRecordMaxSize];
    const size_t length = BuildAdminPinChangeRecord(szNewPin, record);
    const uint32_t rc = CmdWriteKey(0x01, record, length);
    OPENSSL_cleanse(record, sizeof(record));
    if (rc == kCardOk) return SAR_OK;
    // The write failed: report the user PIN's tries left.
    uint8_t tries = 0;
    CmdGetData(&tries, 0x00, kDataPinInfo, 1);
    *pulRetryCount = tries > 15 ? 0 : tries;
    return SAR_PIN_INCORRECT;
}

// Beyond the checks of the interface: a PinUnblockKey setting that is not 32
// hex digits is SAR_FAIL before any command.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                                     LPSTR szNewUserPIN, ULONG* pulRetryCount) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (szAdminPIN == nullptr || szNewUserPIN == nullptr || pulRetryCount == nullptr)
        return SAR_INVALIDPARAMERR;
    if (BadPinLength(szAdminPIN) || BadPinLength(szNewUserPIN)) return SAR_PIN_LEN_RANGE;
    LogPrintf("SKF_UnblockPIN in:hApplication=%d szAdminPIN=%s szNewUserPIN=%s pulRetryCount=%d\n",
              static_cast<int>(HandleValue(hApplication)), "", "", static_cast<int>(*pulRetryCount));
    *pulRetryCount = 0;
    if (ResolveApplication(hApplication) == nullptr) return SAR_INVALIDHANDLEERR;
    uint8_t unblockKey[16];
    if (!PinUnblockKey(unblockKey)) {
        LogPrintf("SKF_UnblockPIN SKF_VT_PIN_UNBLOCK_KEY is not 32 hexadecimal digits\n");
        return SAR_FAIL;
    }
    ULONG result = AdminProof(szAdminPIN, pulRetryCount);
    if (result == SAR_OK) {
        uint8_t mac[4] = {};
        const size_t n = PinLength(szNewUserPIN);
        uint32_t rc = E_INVALIDARG;
        if (ComputeUnblockMac(unblockKey, szNewUserPIN, mac)) {
            rc = CmdUnblockUserPin(reinterpret_cast<const uint8_t*>(szNewUserPIN), n, mac);
        }
        OPENSSL_cleanse(mac, sizeof(mac));
        result = rc == kCardOk ? SAR_OK : PinFailure(rc, pulRetryCount);
    }
    OPENSSL_cleanse(unblockKey, sizeof(unblockKey));
    return result;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                                     ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                                     BOOL* pbDefaultPin) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_GetPINInfo IN %d %d \n", static_cast<int>(HandleValue(hApplication)),
              static_cast<int>(ulPINType));
    if (ResolveApplication(hApplication) == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulPINType == ADMIN_TYPE) {
        LogPrintf("SKF_GetPINInfo 1\n");
        return SAR_NOTSUPPORTYETERR;
    }
    if (ulPINType != USER_TYPE) {
        LogPrintf("SKF_GetPINInfo 5\n");
        return SAR_NOTSUPPORTYETERR;
    }
    LogPrintf("SKF_GetPINInfo 4\n");
    if (pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr || pbDefaultPin == nullptr) {
        return SAR_INVALIDPARAMERR;
    }
    uint8_t tries = 0;
    CmdGetData(&tries, 0x00, kDataPinInfo, 1);  // a failure leaves 0
    *pulMaxRetryCount = kUserPinMaxRetry;
    *pulRemainRetryCount = tries;
    *pbDefaultPin = 0;
    LogPrintf("SKF_GetPINInfo OUT TRUE %d %d %d\n", static_cast<int>(*pulMaxRetryCount),
              static_cast<int>(*pulRemainRetryCount), static_cast<int>(*pbDefaultPin));
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ClearSecureState \n");
    const ApplicationSlot* a = ResolveApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    // Reselecting the directory drops the key's security state.
    CmdSelectDF(static_cast<uint16_t>(a->AppFid[0] << 8 | a->AppFid[1]));  // its result is not tested
    return SAR_OK;
}
