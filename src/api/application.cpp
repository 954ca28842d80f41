// Applications: SKF_CreateApplication, SKF_EnumApplication,
// SKF_DeleteApplication, SKF_OpenApplication, SKF_CloseApplication.
//
// An application is a directory under the master file (00FF down to 00F8).
// Creation first deletes every application that enumeration finds, then
// builds the whole directory: its PIN and key records, its list files and the
// six default RSA key-file pairs. Opening selects the directory (unless a
// user is logged in), which then stays the key's current directory for the
// container and file functions.
//
// Creation, enumeration, deletion and opening send their commands to the key
// that is current; they do not make hDev's key current.
#include <cstring>

#include "api/device_state.h"
#include "card/application_commands.h"
#include "card/commands.h"
#include "card/keys.h"
#include "card/lists.h"
#include "card/pin_commands.h"
#include "card/status.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

constexpr size_t kAppNameMax = 32;
constexpr size_t kAppListBuffer = 1024;
// Eight names of 32 characters, each with its zero byte, and two more.
constexpr ULONG kLongestAppList = 8 * (kAppNameMax + 1) + 2;  // 266

// Length of a name, or kAppNameMax + 1 for anything longer.
size_t NameLength(const char* name) {
    return name == nullptr ? 0 : strnlen(name, kAppNameMax + 1);
}
bool BadAppName(const char* name) {
    const size_t n = NameLength(name);
    return n == 0 || n > kAppNameMax;
}
bool BadPinLength(const char* pin) {
    const size_t n = pin == nullptr ? 0 : strnlen(pin, kPinMaxLength + 1);
    return n < kPinMinLength || n > kPinMaxLength;
}

// The key records hold a retry count as one nibble: 0 would lock the PIN
// from the start, and 16 or more would be cut to its low nibble.
constexpr DWORD kMinRetryCount = 1;
constexpr DWORD kMaxRetryCount = 15;
bool BadRetryCount(DWORD count) {
    return count < kMinRetryCount || count > kMaxRetryCount;
}

// Stores a new application entry for the handle just made in slot i.
void FillApplicationSlot(int i, const char* devName, const char* appName, uint16_t fid) {
    ApplicationSlot& a = Sessions.apph[i];
    std::memset(a.szDevName, 0, sizeof(a.szDevName));
    std::memcpy(a.szDevName, devName, strnlen(devName, sizeof(a.szDevName) - 1));
    std::memset(a.szAppName, 0, sizeof(a.szAppName));
    std::memcpy(a.szAppName, appName, NameLength(appName));
    a.AppFid[0] = static_cast<uint8_t>(fid >> 8);
    a.AppFid[1] = static_cast<uint8_t>(fid);
}

// An EF of the new directory, created and, when contents are given,
// written whole.
ULONG CreateFilledEF(CardKey key, uint16_t fid, uint8_t type, uint8_t read, uint8_t write, uint16_t size,
                     const uint8_t* contents) {
    const FileRecord record = MakeFileRecord(fid, type, read, write, size);
    if (CmdCreateEF(key, record.data()) != kCardOk) return SAR_FILE_ALREADY_EXIST;
    if (contents != nullptr && WriteWholeFile(key, contents, size) != kCardOk) return SAR_WRITEFILEERR;
    return SAR_OK;
}

// Step 13 of creation: the list files and the default key files, in order.
ULONG CreateApplicationFiles(CardKey key) {
    uint8_t ef0005[33] = {'V', 'T'};
    if (ULONG rc = CreateFilledEF(key, 0x0005, kEfTypeData, 0x0F, 0x2F, sizeof(ef0005), ef0005);
        rc != SAR_OK) {
        return rc;
    }
    const uint8_t ef0007[100] = {};
    if (ULONG rc = CreateFilledEF(key, 0x0007, kEfTypeList, 0x0F, 0x0F, sizeof(ef0007), ef0007);
        rc != SAR_OK) {
        return rc;
    }
    uint8_t csp[kCspIndexSize];
    EncodeCspIndex(DefaultCspIndex(), csp);
    if (ULONG rc = CreateFilledEF(key, kCspIndexFid, kEfTypeData, 0x0F, 0x0F, kCspIndexSize, csp);
        rc != SAR_OK) {
        return rc;
    }
    if (ULONG rc = CreateFilledEF(key, 0x0003, kEfTypeData, 0x0F, 0x0F, 64, nullptr); rc != SAR_OK) return rc;
    for (int k = 0; k < 6; ++k) {
        const uint16_t pri = static_cast<uint16_t>(0x1011 + 2 * k);
        if (ULONG rc = CreateFilledEF(key, pri, kEfTypeRsaPrivate, 0x2F, 0x0F, 640, nullptr); rc != SAR_OK)
            return rc;
        const uint16_t pub = static_cast<uint16_t>(0x1012 + 2 * k);
        if (ULONG rc = CreateFilledEF(key, pub, kEfTypeRsaPublic, 0x0F, 0x0F, 256, nullptr); rc != SAR_OK)
            return rc;
    }
    uint8_t files[kUserFileListSize];
    EncodeUserFileList(DefaultUserFileList(), files);
    if (ULONG rc = CreateFilledEF(key, kUserFileListFid, kEfTypeList, 0x0F, 0x0F, kUserFileListSize, files);
        rc != SAR_OK) {
        return rc;
    }
    uint8_t containers[kContainerListSize];
    EncodeContainerList(DefaultContainerList(), containers);
    return CreateFilledEF(key, kContainerListFid, kEfTypeData, 0x0F, 0x0F, kContainerListSize, containers);
}

// Step 12 of creation: the user PIN, administrator PIN and unblock key
// records.
ULONG WriteKeyRecords(CardKey key, const char* adminPin, DWORD adminRetry, const char* userPin,
                      DWORD userRetry, const uint8_t unblockKey[16]) {
    Secret<kKeyRecordMaxSize> record;
    size_t n = BuildUserPinRecord(userPin, userRetry, record.bytes);
    bool ok = n != 0 && CmdWriteKey(key, 0x00, record.bytes, n) == kCardOk;
    if (ok) {
        n = BuildAdminPinRecord(adminPin, adminRetry, record.bytes);
        ok = n != 0 && CmdWriteKey(key, 0x00, record.bytes, n) == kCardOk;
    }
    if (ok) {
        n = BuildUnblockKeyRecord(unblockKey, adminRetry, record.bytes);
        ok = CmdWriteKey(key, 0x00, record.bytes, n) == kCardOk;
    }
    return ok ? SAR_OK : SAR_USER_PIN_NOT_INITIALIZED;
}

// Step 9 of creation: the first free directory identifier. A candidate is
// taken when it can be selected or answers 9303 (a directory whose creation
// was not ended).
uint16_t FreeAppFid(CardKey key) {
    uint16_t candidate = kFirstAppFid;
    for (int probe = 0; probe < kAppFidCount; ++probe) {
        const CardResult rc = CmdSelectDF(key, candidate);
        const bool taken = rc == kCardOk || rc.sw == kSwCreationNotEnded;
        if (!taken) return candidate;
        --candidate;
    }
    return candidate;  // 00F7, not probed
}

// Step 6 of creation: every application that enumeration finds is deleted.
void DeleteExistingApplications(DEVHANDLE hDev) {
    char list[kLongestAppList] = {};
    ULONG size = sizeof(list);
    if (SKF_EnumApplication(hDev, list, &size) != SAR_OK) {
        LogPrintf("SKF_CreateApplication SKF_EnumContainer \xca\xa7\xb0\xdc\n");  // 失败
        return;
    }
    LogPrintf("SKF_CreateApplication SKF_EnumApplication \xb3\xc9\xb9\xa6\n");  // 成功
    const size_t end = size < sizeof(list) ? size : sizeof(list);
    size_t at = 0;
    while (at < end && list[at] != '\0') {
        char name[kAppNameMax + 1] = {};
        const size_t n = strnlen(list + at, end - at);
        std::memcpy(name, list + at, n < kAppNameMax ? n : kAppNameMax);
        if (SKF_DeleteApplication(hDev, name) == SAR_OK) {
            LogPrintf("SKF_CreateApplication SKF_DeleteApplication \xb3\xc9\xb9\xa6 AppName = %s\n",
                      name);  // 成功
        } else {
            LogPrintf("SKF_CreateApplication SKF_DeleteApplication \xca\xa7\xb0\xdc AppName = %s\n",
                      name);  // 失败
        }
        at += n + 1;
    }
}

}  // namespace

// Beyond the checks of the interface: a null phApplication, and a retry count
// outside 1 to 15, are SAR_INVALIDPARAMERR, and a PinUnblockKey setting that
// is not 32 hex digits is SAR_USER_PIN_NOT_INITIALIZED, all before any
// command.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                                            DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                                            DWORD dwUserPinRetryCount,
                                                            DWORD dwCreateFileRights,
                                                            HAPPLICATION* phApplication) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    // The PINs are never written.
    LogPrintf(
        "SKF_CreateApplication in:szAppName=%s szAdminPin=%s dwAdminPinRetryCount=%d szUserPin=%s "
        "dwUserPinRetryCount=%d\n",
        BadAppName(szAppName) ? "" : szAppName, "", static_cast<int>(dwAdminPinRetryCount), "",
        static_cast<int>(dwUserPinRetryCount));
    const DeviceSlot* d = FindDevice(hDev);
    if (d == nullptr) return SAR_INVALIDHANDLEERR;
    char devName[sizeof(DeviceSlot::szDevName)];
    std::memcpy(devName, d->szDevName, sizeof(devName));
    devName[sizeof(devName) - 1] = '\0';
    if (BadAppName(szAppName)) return SAR_APPLICATION_NAME_INVALID;
    if (BadPinLength(szAdminPin) || BadPinLength(szUserPin)) return SAR_PIN_LEN_RANGE;
    if (phApplication == nullptr) return SAR_INVALIDPARAMERR;
    if (BadRetryCount(dwAdminPinRetryCount) || BadRetryCount(dwUserPinRetryCount)) return SAR_INVALIDPARAMERR;
    if (DevAuthPassed != 1) return SAR_USER_NOT_LOGGED_IN;
    Secret<16> unblockKey;
    if (!PinUnblockKey(unblockKey.bytes)) {
        LogPrintf("SKF_CreateApplication SKF_VT_PIN_UNBLOCK_KEY is not 32 hexadecimal digits\n");
        return SAR_USER_PIN_NOT_INITIALIZED;
    }

    DeleteExistingApplications(hDev);
    const CardKey key = CurrentKey();

    uint8_t dfData[kCreateDfDataMaxSize];
    const size_t dfLength =
        BuildCreateDfData(kFirstAppFid, AccessByte(dwCreateFileRights), szAppName, dfData);
    CmdSelectMF(key);  // its result is not tested
    ULONG rc = SAR_OK;
    if (CmdSelectDFByName(key, szAppName, nullptr, nullptr) == kCardOk) rc = SAR_APPLICATION_EXISTS;
    uint16_t fid = 0;
    if (rc == SAR_OK) {
        fid = FreeAppFid(key);
        dfData[0] = static_cast<uint8_t>(fid >> 8);
        dfData[1] = static_cast<uint8_t>(fid);
        rc = StepResult(CmdCreateDF(key, dfData, dfLength), SAR_FILEERR,
                        {kSwRuleNoRoom, StatusRule{kSwWrongLength, SAR_NAMELENERR}});
    }
    if (rc == SAR_OK) {
        const FileRecord ef0001 = MakeFileRecord(0x0001, kEfType0001, 0x2F, 0x00, 1280);
        if (CmdCreateEF(key, ef0001.data()) != kCardOk) rc = SAR_FILE_ALREADY_EXIST;
    }
    if (rc == SAR_OK) {
        rc = WriteKeyRecords(key, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                             unblockKey.bytes);
    }
    if (rc == SAR_OK) rc = CreateApplicationFiles(key);
    if (rc == SAR_OK && CmdEndCreateDF(key, fid) != kCardOk) rc = SAR_FILEERR;
    if (rc != SAR_OK) return rc;

    const int a = MakeHandle(Sessions.apph);
    if (a == kNoSlot) return SAR_FAIL;
    FillApplicationSlot(a, devName, szAppName, fid);
    *phApplication = ToHandle(Sessions.apph[a].ah);
    return SAR_OK;
}

// Beyond the checks of the interface: a null pulSize is SAR_INVALIDPARAMERR;
// with a buffer, *pulSize on entry must be at least the list's size, else
// *pulSize is set to it, nothing is written and the result is
// SAR_INDATALENERR.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    LogPrintf("SKF_EnumApplication in:hDev=%d szAppName=%s pulSize=%d\n", static_cast<int>(HandleValue(hDev)),
              "", static_cast<int>(*pulSize));
    if (FindDevice(hDev) == nullptr) {
        LogPrintf("SKF_EnumApplication 1\n");
        return SAR_INVALIDHANDLEERR;
    }
    const CardKey key = CurrentKey();
    char list[kAppListBuffer] = {};
    size_t total = 0;
    uint16_t candidate = kFirstAppFid;
    for (int probe = 0; probe < kAppFidCount; ++probe, --candidate) {
        CardReply reply;
        if (CmdSelectDF(key, candidate, nullptr, &reply) != kCardOk) continue;
        char name[kAppNameMax] = {};
        const size_t n = DfNameFromSelectResponse(reply.bytes, reply.data_length(), name, sizeof(name));
        if (n == 0) continue;  // an empty name would end the list early
        std::memcpy(list + total, name, n);
        total += n + 1;
    }
    LogPrintf("SKF_EnumApplication 2\n");
    LogPrintf("SKF_EnumApplication 3\n");
    if (total <= 1) {
        *pulSize = 0;
        return SAR_OK;
    }
    const ULONG size = static_cast<ULONG>(total + 2);
    const ULONG stated = *pulSize;
    *pulSize = size;
    if (szAppName == nullptr) return SAR_OK;
    if (stated < size) return SAR_INDATALENERR;
    std::memcpy(szAppName, list, size);
    LogPrintf("SKF_EnumApplication out:hDev=%d szAppName=%s pulSize=%d\n",
              static_cast<int>(HandleValue(hDev)), szAppName, static_cast<int>(size));
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_DeleteApplication hDev=%d szAppName=%s\n", static_cast<int>(HandleValue(hDev)),
              BadAppName(szAppName) ? "" : szAppName);
    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    if (BadAppName(szAppName)) return SAR_APPLICATION_NAME_INVALID;
    if (DevAuthPassed != 1) return SAR_USER_NOT_LOGGED_IN;
    const CardKey key = CurrentKey();
    if (CmdSelectDFByName(key, szAppName, nullptr, nullptr) != kCardOk) return SAR_APPLICATION_NOT_EXISTS;
    if (CmdDeleteAppStage1(key) != kCardOk) return SAR_FILEERR;
    const uint8_t zeros[8] = {};
    if (CmdSelectDFByName(key, szAppName, nullptr, nullptr) != kCardOk ||
        CmdDeleteAppStage2(key) != kCardOk || CmdDeleteFinish(key, zeros) != kCardOk) {
        return SAR_APPLICATION_NOT_EXISTS;
    }
    // Every entry of that name goes, whatever its device, and with it every
    // container entry opened in an application of that name: their
    // containers went with the directory.
    char padded[kAppNameMax] = {};
    std::memcpy(padded, szAppName, NameLength(szAppName));
    for (ApplicationSlot& a : Sessions.apph) {
        if (a.ah != 0 && std::memcmp(a.szAppName, padded, kAppNameMax) == 0) std::memset(&a, 0, sizeof(a));
    }
    for (ContainerSlot& c : Sessions.conh) {
        if (c.Handle != 0 && std::memcmp(c.AppName, padded, kAppNameMax) == 0) ClearContainerSlot(c);
    }
    return SAR_OK;
}

// Beyond the checks of the interface: a null phApplication is
// SAR_INVALIDPARAMERR. When a user is logged in the directory is not selected
// and its identifier is not learned: the entry then takes the identifier of
// an open entry of the same name on the same device, else 00FF (the
// directory that creation gives the key's one application).
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                                          HAPPLICATION* phApplication) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (phApplication == nullptr) return SAR_INVALIDPARAMERR;
    LogPrintf("SKF_OpenApplication in: hDev=%d szAppName=%s phApplication=%d\n",
              static_cast<int>(HandleValue(hDev)), BadAppName(szAppName) ? "" : szAppName,
              static_cast<int>(HandleValue(*phApplication)));
    const DeviceSlot* d = FindDevice(hDev);
    if (d == nullptr) return SAR_INVALIDHANDLEERR;
    char devName[sizeof(DeviceSlot::szDevName)];
    std::memcpy(devName, d->szDevName, sizeof(devName));
    devName[sizeof(devName) - 1] = '\0';
    if (BadAppName(szAppName)) return SAR_APPLICATION_NAME_INVALID;
    const CardKey key = CurrentKey();
    uint8_t login = 0;
    if (CmdGetData(key, &login, 0x00, kDataLoginState, 1) != kCardOk) return SAR_UNKNOWNERR;
    uint16_t fid = 0;
    if (login < 2) {
        if (CmdSelectDFByName(key, szAppName, &fid, nullptr) != kCardOk) return SAR_APPLICATION_NOT_EXISTS;
    } else {
        fid = kDefaultAppDirId;
        char padded[kAppNameMax] = {};
        std::memcpy(padded, szAppName, NameLength(szAppName));
        for (const ApplicationSlot& a : Sessions.apph) {
            if (a.ah != 0 && std::memcmp(a.szAppName, padded, kAppNameMax) == 0 &&
                std::strncmp(a.szDevName, devName, sizeof(a.szDevName)) == 0 &&
                (a.AppFid[0] | a.AppFid[1]) != 0) {
                fid = static_cast<uint16_t>(a.AppFid[0] << 8 | a.AppFid[1]);
                break;
            }
        }
    }
    const int a = MakeHandle(Sessions.apph);
    if (a == kNoSlot) return SAR_FAIL;
    FillApplicationSlot(a, devName, szAppName, fid);
    *phApplication = ToHandle(Sessions.apph[a].ah);
    LogPrintf("SKF_OpenApplication out: hDev=%d szAppName=%s phApplication=%d\n",
              static_cast<int>(HandleValue(hDev)), szAppName, static_cast<int>(Sessions.apph[a].ah));
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_CloseApplication hApplication = %d\n", static_cast<int>(HandleValue(hApplication)));
    ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    SelectHidByName(a->szDevName);
    std::memset(a, 0, sizeof(ApplicationSlot));
    return SAR_OK;
}
