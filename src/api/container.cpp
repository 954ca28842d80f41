// Containers: SKF_CreateContainer, SKF_DeleteContainer, SKF_OpenContainer,
// SKF_CloseContainer, SKF_EnumContainer, SKF_GetContainerType.
//
// A container is a named ContainerRecord of the current application
// directory, possibly mirrored in CspIndex (card/lists.h). A container handle
// indexes a ContainerSlot that caches its name, list, key type, six file
// identifiers, its device and the record it was read from. Every function
// makes the key of its handle current: the device of the application entry,
// or the device the container entry keeps.
//
// Beyond the interface's own checks:
// - opening a name that no list holds is refused (SAR_FILE_NOT_EXIST, or
//   SAR_READFILEERR when a list cannot be read) and takes no entry, so that
//   no handle ever names identifiers 0000;
// - a container handle is checked on each use to still name a container
//   standing in the record it was read from (UseContainer);
// - a deletion that cannot clear the container's records reports it;
// - a creation that would find the container table full is refused before
//   the container is recorded;
// - SKF_EnumContainer writes no more than *pulSize bytes: a shorter buffer
//   gets the size needed in *pulSize and SAR_INDATALENERR, nothing written.
#include <cstring>

#include "api/container_use.h"
#include "card/commands.h"
#include "card/keys.h"
#include "card/layout.h"
#include "card/lists.h"
#include "card/status.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

constexpr size_t kContainerNameMax = 64;
constexpr uint8_t kUserLoggedIn = 2;
constexpr size_t kContainerListBuffer = 1024;

size_t NameLength(const char* name) {
    return name == nullptr ? 0 : strnlen(name, kContainerNameMax + 1);
}
bool BadContainerName(const char* name) {
    const size_t n = NameLength(name);
    return n == 0 || n > kContainerNameMax;
}
// The name as logged: nothing for one that is not a container name.
const char* Logged(const char* name) {
    return BadContainerName(name) ? "" : name;
}
int AsInt(uint32_t v) {
    return static_cast<int>(v);
}
int AsInt(HANDLE h) {
    return static_cast<int>(HandleValue(h));
}

// A free container entry exists.
bool ContainerEntryFree() {
    for (const ContainerSlot& c : Sessions.conh) {
        if (c.Handle == 0) return true;
    }
    return false;
}

// Makes a handle and fills its entry from what the key holds for the name.
// SAR_FAIL when the table is full, SAR_READFILEERR when the container's
// record cannot be read.
ULONG FillContainerSlot(CardKey key, const ApplicationSlot& app, const char* name, const ContainerInfo& info,
                        HCONTAINER* phContainer) {
    int record = -1;
    if (ContainerRecordIndex(key, name, &record) != 0) return SAR_READFILEERR;
    const int i = MakeHandle(Sessions.conh);
    if (i == kNoSlot) return SAR_FAIL;
    ContainerSlot& c = Sessions.conh[i];
    std::memcpy(c.AppName, app.szAppName, sizeof(c.AppName));
    std::memset(c.ContainerName, 0, sizeof(c.ContainerName));
    std::memcpy(c.ContainerName, name, NameLength(name));
    c.cspType = static_cast<uint32_t>(info.list);
    c.KeyType = info.keyType;
    c.SignPriID = info.signPri;
    c.SignPubID = info.signPub;
    c.SignCertID = info.signCert;
    c.EncPriID = info.encPri;
    c.EncPubID = info.encPub;
    c.EncCertID = info.encCert;
    std::memset(c.szDevName, 0, sizeof(c.szDevName));
    std::memcpy(c.szDevName, app.szDevName, strnlen(app.szDevName, sizeof(c.szDevName) - 1));
    c.Record = record;
    *phContainer = ToHandle(c.Handle);
    return SAR_OK;
}

// A layout operation's "not selectable / not readable / write failed".
ULONG ListResult(int notSelectable, int notReadable, int writeFailed, int rc) {
    if (rc == notSelectable) return SAR_FILEERR;
    if (rc == notReadable) return SAR_READFILEERR;
    if (rc == writeFailed) return SAR_WRITEFILEERR;
    return SAR_FILEERR;
}

// Appends the names of the records in use (each once: `taken` holds the
// fields listed so far) and a zero byte after each.
template <class Record, size_t N>
void AppendNames(const Record (&records)[N], uint8_t taken[][kNameFieldSize], int* takenCount, uint8_t* list,
                 size_t* total) {
    static const uint8_t kZeros[kNameFieldSize] = {};
    for (const Record& r : records) {
        if (r.inUse != 1 || std::memcmp(r.name, kZeros, kNameFieldSize) == 0) continue;
        bool seen = false;
        for (int t = 0; t < *takenCount && !seen; ++t)
            seen = std::memcmp(taken[t], r.name, kNameFieldSize) == 0;
        if (seen) continue;
        std::memcpy(taken[(*takenCount)++], r.name, kNameFieldSize);
        size_t used = kNameFieldSize;
        while (used > 0 && r.name[used - 1] == 0) --used;
        std::memcpy(list + *total, r.name, used);
        *total += used + 1;  // the zero byte is already there
    }
}

// SKF_CreateContainer and SKF_OpenContainer (`function` names the call in
// the log): the log line, the name, the application handle and phContainer;
// then `find` (on the application's key, made current) gives the container's
// place in the lists, the handle is filled from it, and the closing line is
// logged.
template <class Find>
ULONG ContainerHandleCall(const char* function, HAPPLICATION hApplication, LPSTR szContainerName,
                          HCONTAINER* phContainer, Find find) {
    LogPrintf("%s in: hApplication=%d szContainerName=%s phContainer=%d\n", function, AsInt(hApplication),
              Logged(szContainerName), phContainer == nullptr ? 0 : AsInt(*phContainer));
    if (BadContainerName(szContainerName)) return SAR_INDATALENERR;
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    if (phContainer == nullptr) return SAR_INVALIDPARAMERR;
    const CardKey key = SelectHandleKey(a->szDevName);
    ContainerInfo info;
    if (ULONG rc = find(key, &info); rc != SAR_OK) return rc;
    if (ULONG rc = FillContainerSlot(key, *a, szContainerName, info, phContainer); rc != SAR_OK) return rc;
    LogPrintf("%s out: hApplication=%d szContainerName=%s phContainer=%d\n", function, AsInt(hApplication),
              szContainerName, AsInt(*phContainer));
    return SAR_OK;
}

}  // namespace

ULONG RequireUserLogin(CardKey key) {
    uint8_t state = 0;
    if (CmdGetData(key, &state, 0x00, kDataLoginState, 1) != kCardOk) return SAR_UNKNOWNERR;
    return state < kUserLoggedIn ? SAR_USER_NOT_LOGGED_IN : SAR_OK;
}

ULONG CheckContainerStands(CardKey key, const ContainerSlot& slot) {
    switch (ContainerStands(key, slot.ContainerName, slot.Record)) {
        case 0:
            return SAR_OK;
        case 2:
            return SAR_READFILEERR;
        default:  // gone, or no list to stand in
            return SAR_INVALIDHANDLEERR;
    }
}

ULONG UseContainer(HCONTAINER hContainer, ContainerSlot** slot, CardKey* key) {
    ContainerSlot* c = FindContainer(hContainer);
    if (c == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey k = SelectContainerKey(*c);
    if (ULONG rc = CheckContainerStands(k, *c); rc != SAR_OK) return rc;
    *slot = c;
    *key = k;
    return SAR_OK;
}

// Beyond the checks of the interface: a null phContainer is
// SAR_INVALIDPARAMERR, and a full container table is SAR_FAIL before
// anything is recorded.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                                          HCONTAINER* phContainer) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    return ContainerHandleCall("SKF_CreateContainer", hApplication, szContainerName, phContainer,
                               [&](CardKey key, ContainerInfo* info) -> ULONG {
                                   if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;
                                   if (!ContainerEntryFree()) return SAR_FAIL;

                                   const int added = AddContainerRecord(key, szContainerName);
                                   if (added != 0) {
                                       if (added == 6) return SAR_USER_NOT_LOGGED_IN;
                                       return added == 5 ? SAR_REACH_MAX_CONTAINER_COUNT : SAR_FAIL;
                                   }
                                   *info = ReadContainerInfo(key, szContainerName);
                                   return SAR_OK;
                               });
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_DeleteContainer hApplication=%d szContainerName=%s \n", AsInt(hApplication),
              Logged(szContainerName));
    if (BadContainerName(szContainerName)) return SAR_INDATALENERR;
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;

    uint16_t ids[6];
    for (int keySpec = 0, i = 0; keySpec < 2; ++keySpec) {
        for (int kind = 0; kind < 3; ++kind)
            ids[i++] = ContainerKeyFileId(key, szContainerName, keySpec, kind);
    }
    for (uint16_t fid : ids) {
        if (EFExists(key, fid) && DeleteKeyFile(key, fid) != 0) return SAR_FILEERR;
    }

    // The records: a container that stays recorded after its key files went
    // is reported, not passed over.
    int list = kListNone;
    const int found = FindContainer(key, szContainerName, &list);
    if (found == 1) return SAR_FILE_NOT_EXIST;
    if (found == 2) return SAR_READFILEERR;
    if (found == 0) {
        const int cleared = ClearContainerRecord(key, szContainerName);
        const bool onlyInCspIndex = cleared == 4 && list == kListCspIndex;
        if (cleared != 0 && !onlyInCspIndex) return ListResult(1, 2, 3, cleared);
        const int csp = ClearCspIndexRecords(key, szContainerName);
        if (list == kListCspIndex && csp != 0) return ListResult(1, 2, 3, csp);
    }

    uint8_t field[kNameFieldSize] = {};
    std::memcpy(field, szContainerName, NameLength(szContainerName));
    for (ContainerSlot& c : Sessions.conh) {
        if (c.Handle != 0 && std::memcmp(c.ContainerName, field, kNameFieldSize) == 0) ClearContainerSlot(c);
    }
    return SAR_OK;
}

// Beyond the checks of the interface: a null phContainer is
// SAR_INVALIDPARAMERR; a name that no list holds is SAR_FILE_NOT_EXIST (a
// list that cannot be read: SAR_READFILEERR), with no entry taken.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                                        HCONTAINER* phContainer) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    return ContainerHandleCall(
        "SKF_OpenContainer", hApplication, szContainerName, phContainer,
        [&](CardKey key, ContainerInfo* info) -> ULONG {
            *info = ReadContainerInfo(key, szContainerName);
            if (info->list == kListNone) {
                int list = kListNone;
                return FindContainer(key, szContainerName, &list) == 2 ? SAR_READFILEERR : SAR_FILE_NOT_EXIST;
            }
            return SAR_OK;
        });
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_CloseContainer hContainer=%d\n", AsInt(hContainer));
    // A plain scan: 0 meets the first free entry, which closing leaves free.
    const int i = FindHandle(Sessions.conh, HandleValue(hContainer));
    if (i == kNoSlot) return SAR_INVALIDHANDLEERR;
    ClearContainerSlot(Sessions.conh[i]);
    return SAR_OK;
}

// Beyond the checks of the interface: a null pulSize is SAR_INVALIDPARAMERR;
// with a buffer, *pulSize on entry must be at least the size reported, else
// *pulSize is set to it, nothing is written and the result is
// SAR_INDATALENERR.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                                        ULONG* pulSize) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    LogPrintf("SKF_EnumContainer in:hApplication=%d szContainerName=%s pulSize=%d\n", AsInt(hApplication), "",
              AsInt(*pulSize));
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);

    uint8_t bytes[kContainerListSize];
    if (CmdSelectEF(key, kCspIndexFid) != kCardOk) return SAR_FILE_NOT_EXIST;
    if (ReadWholeFile(key, bytes, kCspIndexSize) != kCardOk) return SAR_READFILEERR;
    const CspIndex index = DecodeCspIndex(bytes);
    uint8_t list[kContainerListBuffer] = {};
    uint8_t taken[kCspIndexRecordCount + kContainerRecordCount][kNameFieldSize];
    int takenCount = 0;
    size_t total = 0;
    AppendNames(index.records, taken, &takenCount, list, &total);
    if (CmdSelectEF(key, kContainerListFid) == kCardOk) {
        if (ReadWholeFile(key, bytes, kContainerListSize) != kCardOk) return SAR_READFILEERR;
        const ContainerList containers = DecodeContainerList(bytes);
        AppendNames(containers.records, taken, &takenCount, list, &total);
    }
    ++total;  // the closing zero byte
    const ULONG size = total > 1 ? static_cast<ULONG>(total) : 0;
    const ULONG stated = *pulSize;
    *pulSize = size;
    if (szContainerName == nullptr) return SAR_OK;
    if (stated < size) return SAR_INDATALENERR;
    const size_t copied = total <= stated ? total : stated;  // the lone zero byte only where it fits
    std::memcpy(szContainerName, list, copied);
    LogPrintf("SKF_EnumContainer out:hApplication=%d szContainerName=%s pulSize=%d\n", AsInt(hApplication),
              copied > 0 ? szContainerName : "", AsInt(size));
    return SAR_OK;
}

// Beyond the checks of the interface: a null pulContainerType is
// SAR_INVALIDPARAMERR, and the container is checked to still stand
// (UseContainer).
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (pulContainerType == nullptr) return SAR_INVALIDPARAMERR;
    LogPrintf("SKF_GetContainerType in:hContainer=%d pulContainerType=%d\n", AsInt(hContainer),
              AsInt(*pulContainerType));
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) return rc;
    if (c->cspType == kListCspIndex) {
        *pulContainerType = 1;
        return SAR_OK;
    }
    *pulContainerType = c->KeyType == kKeyTypeRsa1024 || c->KeyType == kKeyTypeRsa2048 ? 1 : 2;
    LogPrintf("SKF_GetContainerType out:hContainer=%d pulContainerType=%d\n", AsInt(hContainer),
              AsInt(*pulContainerType));
    return SAR_OK;
}
