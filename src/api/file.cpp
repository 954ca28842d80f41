// User files: SKF_CreateFile, SKF_DeleteFile, SKF_EnumFiles,
// SKF_GetFileInfo, SKF_ReadFile, SKF_WriteFile.
//
// A user file is an EF of the current application directory with an
// identifier from 4040 to 405F; its name, identifier and rights live in
// UserFileList (card/lists.h), and the key may also know it by name (it is
// created with its name when the key accepts that). Every function makes the
// key of its application handle current.
//
// Beyond the interface's own checks:
// - a file size above 65535 is SAR_INDATALENERR (the size field has 16 bits);
// - a read goes no further than the file's usable size (SAR_READFILEERR) and
//   no further than the caller's *pulOutLen (which is then set to ulSize,
//   SAR_INDATALENERR), at offset 0 as at any other;
// - a write at offset 0 longer than the file is refused before any byte is
//   written (SAR_INDATALENERR, the code of the key's own refusal);
// - a write finds a file through UserFileList whatever the select by name
//   answered, so a file that the key knows only by identifier is written;
// - SKF_EnumFiles writes no more than *pulSize bytes: a shorter buffer gets
//   the size needed and SAR_INDATALENERR, nothing written;
// - null output pointers are SAR_INVALIDPARAMERR (SAR_READFILEERR for
//   pulOutLen, as the read itself has it).
#include <cstring>

#include "api/container_use.h"
#include "card/commands.h"
#include "card/file_commands.h"
#include "card/keys.h"
#include "card/layout.h"
#include "card/lists.h"
#include "card/status.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

constexpr ULONG kMaxFileSize = 0xFFFF;
constexpr size_t kFileListBuffer = 2048;
const uint8_t kZeroBytes8[8] = {};

size_t NameLength(const char* name) {
    return name == nullptr ? 0 : strnlen(name, kUserFileNameSize + 1);
}
bool BadFileName(const char* name) {
    const size_t n = NameLength(name);
    return n == 0 || n > kUserFileNameSize;
}
const char* Logged(const char* name) {
    return BadFileName(name) ? "" : name;
}
int AsInt(uint32_t v) {
    return static_cast<int>(v);
}
int AsInt(HANDLE h) {
    return static_cast<int>(HandleValue(h));
}

// The usable size in a CmdSelectEF record (type, fid, size).
uint32_t UsableSize(const uint8_t record[5]) {
    return static_cast<uint32_t>(record[3]) << 8 | record[4];
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                                     ULONG ulFileSize, ULONG ulReadRights,
                                                     ULONG ulWriteRights) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf(
        "SKF_CreateFile in : hApplication=%d szFileName=%s ulFileSize=%d ulReadRights=%d ulWriteRights=%d\n",
        AsInt(hApplication), Logged(szFileName), AsInt(ulFileSize), AsInt(ulReadRights),
        AsInt(ulWriteRights));
    if (BadFileName(szFileName)) return SAR_NAMELENERR;
    if (ulFileSize > kMaxFileSize) return SAR_INDATALENERR;
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);

    const uint16_t fid = FreeUserFileId(key);
    if (fid == 0) return SAR_NO_ROOM;
    if (UserFileIdByName(key, szFileName) != 0) return SAR_FILE_ALREADY_EXIST;

    const FileRecord record = MakeFileRecord(fid, kEfTypeData, AccessByte(ulReadRights),
                                             AccessByte(ulWriteRights), static_cast<uint16_t>(ulFileSize));
    const size_t n = NameLength(szFileName);
    uint8_t named[kFileRecordSize + kUserFileNameSize];
    std::memcpy(named, record.data(), kFileRecordSize);
    std::memcpy(named + kFileRecordSize, szFileName, n);
    const CardResult created = CmdCreateNamedEF(key, static_cast<uint32_t>(n), named);
    if (created != kCardOk) {
        if (created.sw == kSwNotLoggedIn) return SAR_USER_NOT_LOGGED_IN;
        if (created.sw == kSwNoRoom) return SAR_NO_ROOM;
        if (CmdCreateEF(key, record.data()) != kCardOk) return SAR_FILE_ALREADY_EXIST;
    }
    if (AddUserFileRecord(key, szFileName, fid, ulReadRights, ulWriteRights) != 0) {
        DeleteKeyFile(key, fid);  // its result is not tested
        return SAR_FILEERR;
    }
    LogPrintf("SKF_CreateFile out\n");
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (BadFileName(szFileName)) return SAR_NAMELENERR;
    LogPrintf("SKF_DeleteFile in : szFileName=%s\n", szFileName);
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;

    const uint16_t fid = UserFileIdByName(key, szFileName);
    if (fid == 0) return SAR_FILEERR;
    if (CmdSelectEF(key, fid) != kCardOk) return SAR_FILEERR;
    if (ULONG rc = StepResult(CmdDeleteSelectedEF(key, kZeroBytes8), SAR_FILEERR, {kSwRuleNotLoggedIn});
        rc != SAR_OK) {
        return rc;
    }
    CmdDeleteFinish(key, kZeroBytes8);  // its result is not tested
    if (ClearUserFileRecord(key, fid) != 0) return SAR_FILEERR;
    LogPrintf("SKF_DeleteFile out\n");
    return SAR_OK;
}

// Beyond the checks of the interface: a null pulSize is SAR_INVALIDPARAMERR.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList,
                                                    ULONG* pulSize) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    LogPrintf("SKF_EnumFiles IN pulSize = %d\n", AsInt(*pulSize));
    // The caller's buffer is not filled yet: what it holds (whatever the
    // caller kept there) stays out of the log, whose dump line is empty.
    if (szFileList != nullptr) LogHex(szFileList, 0);
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);

    uint8_t list[kFileListBuffer] = {};
    uint32_t length = 0;
    ListUserFileNames(key, list, sizeof(list), &length);  // an unreadable list gives length 0
    const ULONG stated = *pulSize;
    *pulSize = length;
    if (szFileList == nullptr) {
        LogPrintf("SKF_EnumFiles SAR_OK\n");
        return SAR_OK;
    }
    if (stated < length) return SAR_INDATALENERR;
    std::memcpy(szFileList, list, length);
    LogPrintf("SKF_EnumFiles OUT pulSize = %d\n", AsInt(length));
    LogHex(szFileList, static_cast<long>(length));
    return SAR_OK;
}

// Beyond the checks of the interface: a null pFileInfo is
// SAR_INVALIDPARAMERR.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                                      FILEATTRIBUTE* pFileInfo) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (BadFileName(szFileName)) return SAR_INDATALENERR;
    if (pFileInfo == nullptr) return SAR_INVALIDPARAMERR;
    LogPrintf("SKF_GetFileInfo IN hApplication = %d szFileName = %s\n", AsInt(hApplication), szFileName);
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = SelectHandleKey(a->szDevName);

    std::memset(pFileInfo->FileName, 0, sizeof(pFileInfo->FileName));
    std::memcpy(pFileInfo->FileName, szFileName, NameLength(szFileName));
    const uint16_t fid = UserFileIdByName(key, szFileName);
    LogPrintf("SKF_GetFileInfo IN Fid = %x\n", static_cast<unsigned>(fid));
    if (fid == 0) return SAR_FILE_NOT_EXIST;
    uint32_t size = 0;
    if (ReadEFById(key, fid, nullptr, 0, &size) != 0) size = 0;
    const uint32_t rights = UserFileRightsByName(key, szFileName);
    pFileInfo->FileSize = size;
    pFileInfo->ReadRights = rights >> 8;
    pFileInfo->WriteRights = rights & 0xFF;
    char name[kUserFileNameSize + 1] = {};
    std::memcpy(name, pFileInfo->FileName, kUserFileNameSize);
    LogPrintf("SKF_GetFileInfo OUT FileName = %s \n", name);
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName,
                                                   ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                                                   ULONG* pulOutLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (BadFileName(szFileName)) return SAR_INDATALENERR;
    LogPrintf("SKF_ReadFile in : szFileName=%s hApplication=%d ulOffset=%d ulSize=%d\n", szFileName,
              AsInt(hApplication), AsInt(ulOffset), AsInt(ulSize));
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) {
        LogPrintf("SKF_ReadFile SAR_INVALIDHANDLEERR\n");
        return SAR_INVALIDHANDLEERR;
    }
    LogPrintf("SKF_ReadFile apph[i].ah == hApplication\n");
    const CardKey key = SelectHandleKey(a->szDevName);

    uint32_t usable = 0;
    SelectedEF byName;
    if (CmdSelectEFByName(key, szFileName, &byName) == kCardOk) {
        usable = byName.usableSize;
        if (pbOutData == nullptr) {
            if (pulOutLen == nullptr) return SAR_READFILEERR;
            *pulOutLen = usable;
            return SAR_OK;
        }
    } else {
        const uint16_t fid = UserFileIdByName(key, szFileName);
        if (fid == 0) {
            LogPrintf("SKF_ReadFile dwFileID == 0x00\n");
            return SAR_FILEERR;
        }
        LogPrintf("SKF_ReadFile 1\n");
        if (pbOutData == nullptr) {
            if (pulOutLen == nullptr) return SAR_READFILEERR;
            uint32_t size = 0;
            if (CmdGetEFSize(key, fid, &size) != kCardOk) return SAR_READFILEERR;
            *pulOutLen = size;
            LogPrintf("SKF_ReadFile 2\n");
            return SAR_OK;
        }
        LogPrintf("SKF_ReadFile 3\n");
        LogPrintf("SKF_ReadFile 4\n");
        uint8_t record[5];
        if (CmdSelectEF(key, fid, record) != kCardOk) return SAR_FILEERR;
        usable = UsableSize(record);
    }

    LogPrintf("SKF_ReadFile 5\n");
    if (pulOutLen == nullptr) {
        LogPrintf("SKF_ReadFile 10\n");
        return SAR_READFILEERR;
    }
    LogPrintf("SKF_ReadFile 6\n");
    CardResult rc;
    if (ulOffset != 0) {
        LogPrintf("SKF_ReadFile 7\n");
        LogPrintf("SKF_ReadFile 8\n");
        if (ulSize < 1 || ulSize > kMaxBinaryChunk) return SAR_READFILEERR;
    } else {
        LogPrintf("SKF_ReadFile 9\n");
        if (ulSize == 0) return SAR_READFILEERR;
    }
    // Never past the file's end, never past the caller's buffer.
    if (uint64_t{ulOffset} + ulSize > usable) return SAR_READFILEERR;
    if (ulSize > *pulOutLen) {
        *pulOutLen = ulSize;
        return SAR_INDATALENERR;
    }
    if (ulOffset != 0) {
        rc = CmdReadBinary(key, pbOutData, static_cast<uint8_t>(ulOffset >> 8),
                           static_cast<uint8_t>(ulOffset), ulSize);
    } else {
        rc = ReadWholeFile(key, pbOutData, ulSize);
    }
    if (ULONG r = StepResult(rc, SAR_READFILEERR, {kSwRuleNotLoggedIn}); r != SAR_OK) return r;
    LogPrintf("SKF_ReadFile 11\n");
    *pulOutLen = ulSize;
    LogPrintf("SKF_ReadFile out : szFileName=%s pulOutLen=%d pbOutData=\n", szFileName, AsInt(ulSize));
    LogHex(pbOutData, static_cast<long>(ulSize));
    return SAR_OK;
}

// Beyond the checks of the interface: a null pbData with a size is
// SAR_INVALIDPARAMERR.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName,
                                                    ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (BadFileName(szFileName)) return SAR_INDATALENERR;
    LogPrintf("SKF_WriteFile in : szFileName=%s ulSize=%d pbData=\n", szFileName, AsInt(ulSize));
    // No file holds more than kMaxFileSize bytes: a longer write is refused
    // by the key, and its data is not read for the log either.
    if (pbData != nullptr && ulSize <= kMaxFileSize) LogHex(pbData, static_cast<long>(ulSize));
    const ApplicationSlot* a = FindApplication(hApplication);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    if (pbData == nullptr && ulSize > 0) return SAR_INVALIDPARAMERR;
    const CardKey key = SelectHandleKey(a->szDevName);

    uint32_t usable = 0;
    SelectedEF byName;
    const CardResult selected = CmdSelectEFByName(key, szFileName, &byName);
    if (selected == kCardOk) {
        usable = byName.usableSize;
    } else {
        const uint16_t fid = UserFileIdByName(key, szFileName);
        if (fid == 0) return selected.sw == kSwFileNotFound ? SAR_FILE_NOT_EXIST : SAR_FILEERR;
        uint8_t record[5];
        if (ULONG rc = StepResult(CmdSelectEF(key, fid, record), SAR_FILEERR, {kSwRuleFileNotFound});
            rc != SAR_OK)
            return rc;
        usable = UsableSize(record);
    }

    CardResult rc;
    if (ulOffset == 0) {
        if (ulSize == 0) return SAR_WRITEFILEERR;
        if (ulSize > usable) return SAR_INDATALENERR;  // refused before any byte is written
        rc = WriteWholeFile(key, pbData, ulSize);
    } else {
        if (uint64_t{ulOffset} + ulSize > usable) return SAR_WRITEFILEERR;
        if (ulSize > kMaxBinaryChunk || ulSize == 0) return SAR_WRITEFILEERR;
        rc = CmdUpdateBinary(key, pbData, static_cast<uint8_t>(ulOffset >> 8), static_cast<uint8_t>(ulOffset),
                             ulSize);
    }
    if (ULONG r = StepResult(rc, SAR_WRITEFILEERR, {kSwRuleWrongLength, kSwRuleNotLoggedIn}); r != SAR_OK)
        return r;
    LogPrintf("SKF_WriteFile OUT\n");
    return SAR_OK;
}
