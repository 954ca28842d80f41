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
// A PIN command the key did not answer (a key pulled out) is
// SAR_DEVICE_REMOVED, never judged by an older status word; a blocked
// administrator PIN (6983 to EXTERNAL AUTHENTICATE) is SAR_PIN_LOCKED.
#include <cstring>

#include "api/device_state.h"
#include "card/application_commands.h"
#include "card/commands.h"
#include "card/keys.h"
#include "card/pin_commands.h"
#include "card/status.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

size_t PinLength(const char* pin) {
    return strnlen(pin, kPinMaxLength + 1);
}
bool BadPinLength(const char* pin) {
    const size_t n = PinLength(pin);
    return n < kPinMinLength || n > kPinMaxLength;
}

// The administrator proof on `key` and its result code.
ULONG AdminProof(CardKey key, const char* adminPin, ULONG* pulRetryCount) {
    const CardResult rc = ProveAdminPin(key, adminPin);
    if (rc == kCardOk) return SAR_OK;
    if (rc == kProofNoChallenge) return SAR_GENRANDERR;
    return PinResult(rc, pulRetryCount);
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
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);
    if (ulPINType == USER_TYPE) {
        // A PIN of five characters or fewer goes as six bytes, zero-filled.
        Secret<kPinMaxLength> pin;
        std::memcpy(pin.bytes, szPIN, n);
        const CardResult rc = CmdVerifyPin(key, pin.bytes, n > 5 ? n : 6);
        return rc == kCardOk ? SAR_OK : PinResult(rc, pulRetryCount);
    }
    if (ulPINType == ADMIN_TYPE) {
        if (n < kPinMinLength) return SAR_PIN_LEN_RANGE;
        return AdminProof(key, szPIN, pulRetryCount);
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
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);
    if (ulPINType == USER_TYPE) {
        const CardResult rc =
            CmdChangeUserPin(key, reinterpret_cast<const uint8_t*>(szOldPin), PinLength(szOldPin),
                             reinterpret_cast<const uint8_t*>(szNewPin), PinLength(szNewPin));
        return rc == kCardOk ? SAR_OK : PinResult(rc, pulRetryCount);
    }
    if (ulPINType != ADMIN_TYPE) return SAR_NOTSUPPORTYETERR;
    if (ULONG rc = AdminProof(key, szOldPin, pulRetryCount); rc != SAR_OK) return rc;
    Secret<kKeyRecordMaxSize> record;
    const size_t length = BuildAdminPinChangeRecord(szNewPin, record.bytes);
    const CardResult written = CmdWriteKey(key, 0x01, record.bytes, length);
    if (written == kCardOk) return SAR_OK;
    // The write failed: report the user PIN's tries left. A key that did not
    // answer has no tries to report.
    if (!written.answered) return SAR_DEVICE_REMOVED;
    uint8_t tries = 0;
    if (!CmdGetData(key, &tries, 0x00, kDataPinInfo, 1).answered) return SAR_DEVICE_REMOVED;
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
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);
    Secret<16> unblockKey;
    if (!PinUnblockKey(unblockKey.bytes)) {
        LogPrintf("SKF_UnblockPIN SKF_VT_PIN_UNBLOCK_KEY is not 32 hexadecimal digits\n");
        return SAR_FAIL;
    }
    if (ULONG rc = AdminProof(key, szAdminPIN, pulRetryCount); rc != SAR_OK) return rc;
    Secret<4> mac;
    CardResult rc = CardFailure(E_INVALIDARG);
    if (ComputeUnblockMac(unblockKey.bytes, szNewUserPIN, mac.bytes)) {
        rc = CmdUnblockUserPin(key, reinterpret_cast<const uint8_t*>(szNewUserPIN), PinLength(szNewUserPIN),
                               mac.bytes);
    }
    return rc == kCardOk ? SAR_OK : PinResult(rc, pulRetryCount);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                                     ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                                     BOOL* pbDefaultPin) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_GetPINInfo IN %d %d \n", static_cast<int>(HandleValue(hApplication)),
              static_cast<int>(ulPINType));
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);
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
    // A refusal leaves 0; a key that did not answer reports nothing.
    if (!CmdGetData(key, &tries, 0x00, kDataPinInfo, 1).answered) return SAR_DEVICE_REMOVED;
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
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);
    // Reselecting the directory drops the key's security state.
    CmdSelectDF(key, static_cast<uint16_t>(a->AppFid[0] << 8 | a->AppFid[1]));  // its result is not tested
    return SAR_OK;
}
