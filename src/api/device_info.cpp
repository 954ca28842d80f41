// Device information and label: SKF_GetDevInfo, SKF_SetLabel.
#include <cstdio>
#include <cstring>

#include "api/device_state.h"
#include "card/commands.h"
#include "card/keys.h"
#include "card/status.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

// Reports a key's description to the caller and replaces the label stored on it. The report mixes
// fixed values, the label that SKF_ConnectDev cached in DeviceLabel, and free space and serial
// number read from the key. Both calls hold the key lock from before their first look at the
// session tables until they return, because file selection on the key and the current key are
// shared state.
constexpr char kMaker[] = "Veltrane";
constexpr ULONG kAlgSymCap = 0x00000713;     // SM1, SSF33, SM4: ECB, CBC, MAC
constexpr ULONG kAlgAsymCap = 0x00030700;    // RSA; SM2 signature, key exchange, encryption
constexpr ULONG kAlgHashCap = 0x00000007;    // SM3, SHA-1, SHA-256
constexpr ULONG kDevAuthAlgId = 0x00000201;  // SGD_SSF33_ECB
constexpr ULONG kTotalSpace = 0x00010000;
constexpr size_t kZeroAfterFreeSpace = 32;
// The label file's record: identifier 0005, type 00, access 0F 0F, 33 bytes.
constexpr uint8_t kLabelFileRecord[kFileRecordSize] = {0x00, 0x05, 0x00, 0x0F, 0x0F, 0x00, 0x21};
constexpr uint8_t kNoDeleteData[8] = {};

// Writes two lowercase digits per byte, high half first: a third byte of 0x3A puts '3' in out[4]
// and 'a' in out[5]. Eight bytes fill 16 characters, and the other 16 stay zero and end the
// string.
void FillSerial(char out[32], const uint8_t serial[8]) {
    static const char kDigits[] = "0123456789abcdef";
    std::memset(out, 0, 32);
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = kDigits[serial[i] >> 4];
        out[2 * i + 1] = kDigits[serial[i] & 0x0F];
    }
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    const uint32_t h = HandleValue(hDev);
    LogPrintf("SKF_GetDevInfo in: hDev=%d\n", static_cast<int>(h));
    for (int i = 0; i < kTableSize; ++i) {
        const DeviceSlot& d = Sessions.devh[i];
        if (d.dh != 0) {
            LogPrintf(" devh[%d].szDevName = %s devh[%d].dh = %d \n", i, d.szDevName, i,
                      static_cast<int>(d.dh));
        }
    }
    const DeviceSlot* d = FindDevice(hDev);
    if (d == nullptr) return SAR_INVALIDHANDLEERR;
    if (pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
    LogPrintf("devh[i].szDevName = %s\n", d->szDevName);
    // The probe also makes this handle's key current, so it must come before CurrentKey() below.
    // Until it succeeds, nothing is written to the caller's structure.
    if (!ProbeKey(d->szDevName)) {
        ResetSessionTables();
        LogPrintf("SKF_GetDevInfo SAR_DEVICE_REMOVED\n");
        return SAR_DEVICE_REMOVED;
    }

    DEVINFO& info = *pDevInfo;
    info.Version = {1, 0};
    std::memcpy(info.Manufacturer, kMaker, sizeof(kMaker));  // the rest of the field is not written
    std::memcpy(info.Issuer, kMaker, sizeof(kMaker));
    std::memcpy(info.Label, DeviceLabel, sizeof(info.Label));
    info.HWVersion = {1, 2};
    info.FirmwareVersion = {3, 4};
    info.AlgSymCap = kAlgSymCap;
    info.AlgAsymCap = kAlgAsymCap;
    info.AlgHashCap = kAlgHashCap;
    info.DevAuthAlgId = kDevAuthAlgId;
    info.TotalSpace = kTotalSpace;

    // The probe made the handle's key current.
    const CardKey key = CurrentKey();
    uint8_t freeSpace[2] = {};
    // The key sends the high byte first: 0x12 0x34 gives 18 * 256 + 52 = 4660. A failed read is
    // reported as 0 and does not fail the call.
    info.FreeSpace = CmdGetData(key, freeSpace, 0x00, kDataFreeSpace, 2) == kCardOk
                         ? static_cast<ULONG>(freeSpace[0]) * 256 + freeSpace[1]
                         : 0;
    // Clears structure bytes beyond FreeSpace itself, so a member placed there has to be set after
    // this line.
    std::memset(reinterpret_cast<uint8_t*>(&info.FreeSpace) + sizeof(info.FreeSpace), 0, kZeroAfterFreeSpace);
    uint8_t serial[8] = {};
    if (CmdGetData(key, serial, 0x00, kDataSerial, 8) != kCardOk) std::memset(serial, 0, sizeof(serial));
    FillSerial(info.SerialNumber, serial);

    // The label field has no terminator when 32 long.
    char label[sizeof(info.Label) + 1] = {};
    std::memcpy(label, info.Label, sizeof(info.Label));
    char sn[sizeof(info.SerialNumber) + 1] = {};
    std::memcpy(sn, info.SerialNumber, sizeof(info.SerialNumber));
    LogPrintf("SKF_GetDevInfo out: Label=%s FreeSpace=%d sn=%s DevAuthAlgId=%d\n", label,
              static_cast<int>(info.FreeSpace), sn, static_cast<int>(info.DevAuthAlgId));
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    // The scan stops one past the limit, enough to tell an overlong label from one that just fits.
    // A null label counts as empty and is refused.
    const size_t length = szLabel == nullptr ? 0 : strnlen(szLabel, kLabelSize + 1);
    if (length < 1 || length > kLabelSize) return SAR_INDATALENERR;
    LogPrintf("SKF_SetLabel in:szLabel=%s\n", szLabel);
    if (FindDevice(hDev) == nullptr) return SAR_DEVICE_REMOVED;

    // The commands go to the current key.
    const CardKey key = CurrentKey();
    // Failures are kept here instead of returned, so that the directory selection at the end runs
    // on every path.
    ULONG result = SAR_OK;
    CmdSelectMF(key);
    // An existing label file is deleted and made anew; if it cannot be selected, creation is tried
    // directly.
    if (CmdSelectEF(key, kLabelFileId) == kCardOk) {
        if (CmdDeleteSelectedEF(key, kNoDeleteData) != kCardOk) {
            result = SAR_FILEERR;
        } else {
            CmdDeleteFinish(key, kNoDeleteData);
        }
    }
    if (result == SAR_OK && CmdCreateEF(key, kLabelFileRecord) != kCardOk) result = SAR_FILE_NOT_EXIST;
    if (result == SAR_OK) {
        // Zero padding makes the write cover the whole label length, however short the new text
        // is.
        uint8_t label[kLabelSize] = {};
        std::memcpy(label, szLabel, length);
        result = StepResult(WriteWholeFile(key, label, kLabelSize), SAR_WRITEFILEERR, {kSwRuleNotLoggedIn});
    }
    // Leaves the default application directory selected, as SKF_ConnectDev does.
    CmdSelectDF(key, kDefaultAppDirId);
    return result;
}
