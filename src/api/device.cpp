// Device enumeration and connection: SKF_EnumDev, SKF_ConnectDev,
// SKF_DisConnectDev, SKF_GetDevState.
#include <cstring>

#include "api/device_state.h"
#include "card/commands.h"
#include "card/keys.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"

uint8_t DeviceLabel[32] = {};

namespace {

constexpr size_t kNameListBuffer = 1024;
constexpr ULONG kOneKeyListSize = 23;   // name 0, NUL, NUL
constexpr ULONG kTwoKeysListSize = 45;  // name 0, NUL, name 1, NUL, NUL

void PutName(char* list, size_t* at, int index) {
    std::memcpy(list + *at, kDeviceNames[index], kDeviceNameLength + 1);
    *at += kDeviceNameLength + 1;
}

// Reads the label file into DeviceLabel (the master file is selected).
void ReadDeviceLabel(CardKey key) {
    uint8_t label[kLabelSize] = {};
    if (CmdSelectEF(key, kLabelFileId) == kCardOk) {
        ReadWholeFile(key, label, kLabelSize);  // a failed read leaves what was read; FF test below
        bool allFf = true;
        for (uint8_t b : label) allFf = allFf && b == 0xFF;
        if (allFf) std::memset(label, 0, sizeof(label));
    }
    std::memcpy(DeviceLabel, label, sizeof(DeviceLabel));
}

}  // namespace

// The list needs 23 or 45 bytes. The caller's buffer must be as long as
// *pulSize says: a shorter one gets nothing written, *pulSize is set to the
// length needed and the result is SAR_INDATALENERR. A null pulSize is
// SAR_INVALIDPARAMERR with nothing done.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    SetKeyPresent(0, false);
    SetKeyPresent(1, false);
    char list[kNameListBuffer] = {};
    LogPrintf("SKF_EnumDev in: bPresent=%d szNameList=%s pulSize=%d\n", bPresent, "",
              static_cast<int>(*pulSize));
    const ULONG stated = *pulSize;
    size_t at = 0;
    ULONG size;
    if (bPresent != 0) {
        if (!EnumerateKey(0)) {
            ResetSessionTables();
            return SAR_DEVICE_REMOVED;
        }
        PutName(list, &at, 0);
        SetKeyPresent(0, true);
        if (EnumerateKey(1)) {
            PutName(list, &at, 1);
            SetKeyPresent(1, true);
            size = kTwoKeysListSize;
        } else {
            size = kOneKeyListSize;
        }
    } else {
        PutName(list, &at, 0);
        PutName(list, &at, 1);
        size = kTwoKeysListSize;
    }
    *pulSize = size;
    if (szNameList == nullptr) return SAR_OK;
    if (stated < size) return SAR_INDATALENERR;
    std::memcpy(szNameList, list, size);
    LogPrintf("SKF_EnumDev out: bPresent=%d pulSize=%d\n", bPresent, static_cast<int>(*pulSize));
    LogHex(szNameList, static_cast<long>(size));
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    if (szName == nullptr || phDev == nullptr) return SAR_INVALIDPARAMERR;
    LogCallScope logCall;  // its first line comes before the lock
    LogPrintf("SKF_ConnectDev() in: szName=%s phDev=%d\n", szName, static_cast<int>(HandleValue(*phDev)));
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ConnectDev in: szName=%s phDev=%d\n", szName, static_cast<int>(HandleValue(*phDev)));

    // Only the exact name of key 0 means key 0; every other name means key 1.
    if (std::strcmp(szName, kDeviceNames[0]) == 0) {
        if (!ProbeKey(szName)) {
            *phDev = nullptr;
            return SAR_DEVICE_REMOVED;
        }
        SetKeyPresent(0, true);
    } else {
        if (!ProbeKey(kDeviceNames[1])) {
            *phDev = nullptr;
            return SAR_DEVICE_REMOVED;
        }
        SetKeyPresent(1, true);
    }

    // The probe made the named key current.
    const CardKey key = CurrentKey();
    CmdSelectMF(key);
    ReadDeviceLabel(key);
    CmdSelectDF(key, kDefaultAppDirId);

    const int slot = MakeHandle(Sessions.devh);
    if (slot == kNoSlot) return SAR_FAIL;
    DeviceSlot& d = Sessions.devh[slot];
    std::memset(d.szDevName, 0, sizeof(d.szDevName));
    std::strncpy(d.szDevName, szName, sizeof(d.szDevName) - 1);
    *phDev = ToHandle(d.dh);
    LogPrintf("SKF_ConnectDev 2 out: szName=%s phDev=%d\n", szName, static_cast<int>(d.dh));
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    const uint32_t h = HandleValue(hDev);
    LogPrintf("SKF_DisConnectDev in:hDev=%d\n", static_cast<int>(h));
    // A value of 0 finds a free entry and the call goes on with it.
    const int slot = FindHandle(Sessions.devh, h);
    if (slot == kNoSlot) return SAR_FAIL;
    DeviceSlot& d = Sessions.devh[slot];
    d.dh = 0;
    if (NameIsDevice(d.szDevName, 0)) {
        LogPrintf("SKF_DisConnectDev DevList[0]=FALSE\n");
        SetKeyPresent(0, false);
    } else if (NameIsDevice(d.szDevName, 1)) {
        LogPrintf("SKF_DisConnectDev DevList[1]=FALSE\n");
        SetKeyPresent(1, false);
    }
    std::memset(d.szDevName, 0, sizeof(d.szDevName));  // OpKeyMutex keeps its value
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (szDevName == nullptr || pulDevState == nullptr) return SAR_INVALIDPARAMERR;
    LogPrintf("SKF_GetDevState in: szDevName=%s\n", szDevName);
    if (ProbeKey(szDevName)) {
        *pulDevState = 1;
    } else {
        ResetSessionTables();
        *pulDevState = 0;
    }
    LogPrintf("SKF_GetDevState out: pulDevState=%d\n", static_cast<int>(*pulDevState));
    return SAR_OK;
}
