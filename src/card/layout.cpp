/*
 * Finds, adds, changes and clears container and user-file records in a key's three lists, and
 * reads, writes and deletes EFs by identifier. A list operation selects the list's EF, reads it
 * whole, decodes it into a struct and looks for a record; a change then encodes the struct and
 * writes the whole list back. Nothing read is kept between calls, so a caller that chains
 * operations must keep other users of the key out between them. Reads, writes and deletions act on
 * the EF selected last, which is why a select comes before them.
 */
#include "card/layout.h"

#include <cstring>

#include "card/commands.h"
#include "card/status.h"
#include "frame/log.h"

namespace {

// A list read whole: 0 done, 1 not selectable, 2 not readable.
int ReadList(CardKey key, uint16_t fid, uint8_t* out, uint32_t size) {
    // The select has to come first: ReadWholeFile is given no identifier and reads whatever EF is
    // selected.
    if (CmdSelectEF(key, fid) != kCardOk) return 1;
    if (ReadWholeFile(key, out, size) != kCardOk) return 2;
    return 0;
}

// Overwrites a list from its start. `result`, when given, receives the failing command's result,
// so that a caller can look at the status word and not just at true or false.
bool WriteList(CardKey key, uint16_t fid, const uint8_t* data, uint32_t size, CardResult* result = nullptr) {
    CardResult rc = CmdSelectEF(key, fid);
    if (rc == kCardOk) rc = WriteWholeFile(key, data, size);
    if (result != nullptr) *result = rc;
    return rc == kCardOk;
}

int ReadContainerList(CardKey key, ContainerList* list) {
    uint8_t bytes[kContainerListSize];
    const int rc = ReadList(key, kContainerListFid, bytes, kContainerListSize);
    // Decoded only after a full read, so on failure *list keeps what the caller had in it.
    if (rc == 0) *list = DecodeContainerList(bytes);
    return rc;
}

bool WriteContainerList(CardKey key, const ContainerList& list, CardResult* result = nullptr) {
    uint8_t bytes[kContainerListSize];
    // The whole list is encoded even when one record changed; fields that no operation here
    // touches, such as `extra`, go back as they were read.
    EncodeContainerList(list, bytes);
    return WriteList(key, kContainerListFid, bytes, kContainerListSize, result);
}

int ReadCspIndex(CardKey key, CspIndex* index) {
    uint8_t bytes[kCspIndexSize];
    const int rc = ReadList(key, kCspIndexFid, bytes, kCspIndexSize);
    if (rc == 0) *index = DecodeCspIndex(bytes);
    return rc;
}

bool WriteCspIndex(CardKey key, const CspIndex& index) {
    uint8_t bytes[kCspIndexSize];
    EncodeCspIndex(index, bytes);
    return WriteList(key, kCspIndexFid, bytes, kCspIndexSize);
}

// A record matches when it is in use and its name field equals the name's.
template <class Record>
bool Matches(const Record& r, const uint8_t field[kNameFieldSize]) {
    // The whole zero-padded field is compared, so "ab" does not match a record named "abc". An
    // in-use byte other than 1 never matches, while the searches for a free record accept only 0.
    return r.inUse == 1 && std::memcmp(r.name, field, kNameFieldSize) == 0;
}

// The index of the matching record, or -1.
template <class Record, size_t N>
int MatchingRecord(const Record (&records)[N], const uint8_t field[kNameFieldSize]) {
    // The first match wins; a name held by two CspIndex records (signature and encryption) yields
    // the lower index.
    for (size_t i = 0; i < N; ++i) {
        if (Matches(records[i], field)) return static_cast<int>(i);
    }
    return -1;
}

// The name's field; false for a name that can never be recorded (empty or
// longer than 64 characters).
bool ContainerNameField(const char* name, uint8_t field[kNameFieldSize]) {
    // NameField accepts a null name and gives an all-zero field, so null and empty are refused
    // here first. In those two cases `field` is not written at all, and callers must not read it
    // after a false result. A name of exactly 64 characters passes and fills the field without a
    // terminator.
    return name != nullptr && name[0] != '\0' && NameField(name, field, kNameFieldSize);
}

const uint8_t kZeroBytes8[8] = {};

}  // namespace

CardResult CmdGetEFSize(CardKey key, uint16_t fid, uint32_t* usableSize) {
    CardReply reply;
    // The reply is captured because the size is in the select response itself; no read command is
    // sent.
    CardResult rc = CmdSelectEF(key, fid, nullptr, &reply);
    if (rc != kCardOk) {
        // A key that answered with an error keeps its own status word; only silence is turned into
        // kSwNoAnswer.
        if (!reply.answered()) {  // no answer at all
            StoreLastSw(0xFF, 0xFF);
            rc.sw = kSwNoAnswer;
        }
        return rc;
    }
    // Bytes 10 and 11 are used below, so at least 12 bytes of data must have come back.
    rc = NeedData(rc, reply, 12);
    if (rc != kCardOk) return rc;
    const uint32_t size = static_cast<uint32_t>(reply.bytes[10]) * 256 + reply.bytes[11];
    // Bytes 01 2C give 300, hence 290 usable. A size below 10 becomes 0, where a plain subtraction
    // would wrap to a huge unsigned number.
    if (usableSize != nullptr) *usableSize = size >= 10 ? size - 10 : 0;
    return rc;
}

int FindContainer(CardKey key, const char* name, int* list) {
    // Set before anything can fail, so the caller sees kListNone with any result other than 0.
    if (list != nullptr) *list = kListNone;
    uint8_t field[kNameFieldSize];
    if (!ContainerNameField(name, field)) return 4;
    CspIndex index;
    // CspIndex is searched first, so a name in both lists is reported as kListCspIndex. A read
    // failure here ends the search without trying ContainerList.
    if (int rc = ReadCspIndex(key, &index); rc != 0) return rc;
    if (MatchingRecord(index.records, field) >= 0) {
        if (list != nullptr) *list = kListCspIndex;
        return 0;
    }
    ContainerList containers;
    if (int rc = ReadContainerList(key, &containers); rc != 0) return rc;
    if (MatchingRecord(containers.records, field) >= 0) {
        if (list != nullptr) *list = kListContainerList;
        return 0;
    }
    return 4;
}

uint16_t ContainerKeyFileId(CardKey key, const char* name, int keySpec, int fileKind) {
    int list = kListNone;
    // A zero result also proves that the name fits its field, which is why the result of
    // ContainerNameField is not tested below.
    if (FindContainer(key, name, &list) != 0) return 0;
    if (keySpec < 0 || keySpec > 1 || fileKind < 0 || fileKind > 2) return 0;
    uint8_t field[kNameFieldSize];
    ContainerNameField(name, field);
    if (list == kListContainerList) {
        ContainerList containers;
        // FindContainer returns only which list matched, so the list is read again to get the
        // record.
        if (ReadContainerList(key, &containers) != 0) return 0;
        const int k = MatchingRecord(containers.records, field);
        if (k < 0) return 0;
        const ContainerRecord& r = containers.records[k];
        // The rows follow keySpec and the columns fileKind: keySpec 1 with fileKind 2 gives
        // encCert. The range check above keeps both indexes inside the table.
        const uint16_t ids[2][3] = {{r.signPri, r.signPub, r.signCert}, {r.encPri, r.encPub, r.encCert}};
        return ids[keySpec][fileKind];
    }
    CspIndex index;
    if (ReadCspIndex(key, &index) != 0) return 0;
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        const CspIndexRecord& r = index.records[j];
        if (!Matches(r, field)) continue;
        // In CspIndex the position tells the use: even records hold signature files, odd ones
        // encryption files. For a name in records 2 and 3, keySpec 0 answers from record 2, and
        // keySpec 1 skips it and answers from record 3.
        const bool even = j % 2 == 0;
        if (keySpec == 0 && !even) return 0;  // an encryption record before any signature record
        if (keySpec == 1 && even) continue;
        const uint16_t ids[3] = {r.priFile, r.pubFile, r.certFile};
        return ids[fileKind];
    }
    return 0;
}

ContainerInfo ReadContainerInfo(CardKey key, const char* name) {
    ContainerInfo info;
    int list = kListNone;
    if (FindContainer(key, name, &list) != 0) return info;
    // Set before the list is read again: if that second read fails, `list` names the list while
    // the identifiers stay 0.
    info.list = list;
    uint8_t field[kNameFieldSize];
    ContainerNameField(name, field);
    if (list == kListContainerList) {
        ContainerList containers;
        if (ReadContainerList(key, &containers) != 0) return info;
        const int k = MatchingRecord(containers.records, field);
        if (k < 0) return info;
        const ContainerRecord& r = containers.records[k];
        info.signPri = r.signPri;
        info.signPub = r.signPub;
        info.signCert = r.signCert;
        info.encPri = r.encPri;
        info.encPub = r.encPub;
        info.encCert = r.encCert;
        info.keyType = r.keyType;
        return info;
    }
    CspIndex index;
    if (ReadCspIndex(key, &index) != 0) return info;
    // All records are walked, without stopping at the first match, because the signature and
    // encryption halves are in separate records. If two even records hold the name, the later
    // one's identifiers remain.
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        const CspIndexRecord& r = index.records[j];
        if (!Matches(r, field)) continue;
        if (j % 2 == 0) {
            info.signPri = r.priFile;
            info.signPub = r.pubFile;
            info.signCert = r.certFile;
        } else {
            info.encPri = r.priFile;
            info.encPub = r.pubFile;
            info.encCert = r.certFile;
        }
    }
    info.keyType = kKeyTypeRsa1024;  // a container in CspIndex is an RSA container
    return info;
}

int AddContainerRecord(CardKey key, const char* name) {
    uint8_t field[kNameFieldSize];
    if (!ContainerNameField(name, field)) return 1;
    // FindContainer looks in both lists, so a name that stands only in CspIndex is refused too.
    if (FindContainer(key, name, nullptr) == 0) return 1;
    ContainerList containers;
    if (int rc = ReadContainerList(key, &containers); rc != 0)
        return rc + 1;  // 2 not selectable, 3 not readable
    for (ContainerRecord& r : containers.records) {
        // Only a zero in-use byte marks a free record. Its file identifiers are left alone: they
        // belong to the record's place in the list, and the new container takes them over.
        if (r.inUse != 0) continue;
        std::memcpy(r.name, name, std::strlen(name));  // over what the field holds, no terminator
        r.inUse = 1;
        CardResult written;
        if (WriteContainerList(key, containers, &written)) return 0;
        // The key answered the write with 6982: nobody logged in (any more).
        return written.answered && written.sw == 0x6982 ? 6 : 4;
    }
    return 5;
}

namespace {

// Changes the matching ContainerRecord: 0 done; 1 not found or not
// selectable; 2 not readable; 3 write failed; 4 no ContainerRecord of that name.
template <class Change>
int ChangeContainerRecord(CardKey key, const char* name, Change change) {
    // Any failure of the search gives 1, whether the name is missing or a list could not be read.
    // The codes of the second read below are passed on unchanged.
    if (FindContainer(key, name, nullptr) != 0) return 1;
    uint8_t field[kNameFieldSize];
    ContainerNameField(name, field);
    ContainerList containers;
    if (int rc = ReadContainerList(key, &containers); rc != 0) return rc;
    const int k = MatchingRecord(containers.records, field);
    // Reached when the name stands only in CspIndex, which this function does not change.
    if (k < 0) return 4;
    change(containers.records[k]);
    return WriteContainerList(key, containers) ? 0 : 3;
}

}  // namespace

int SetContainerKeyType(CardKey key, const char* name, uint8_t keyType) {
    return ChangeContainerRecord(key, name, [keyType](ContainerRecord& r) { r.keyType = keyType; });
}

int ClearContainerRecord(CardKey key, const char* name) {
    // The six file identifiers and `extra` stay in the record, so the next container added there
    // gets the same files. The key files themselves are not deleted here.
    return ChangeContainerRecord(key, name, [](ContainerRecord& r) {
        std::memset(r.name, 0, sizeof(r.name));
        r.inUse = 0;
        r.keyType = kKeyTypeNone;
    });
}

int ClearCspIndexRecords(CardKey key, const char* name) {
    uint8_t field[kNameFieldSize];
    const bool recordable = ContainerNameField(name, field);
    CspIndex index;
    if (int rc = ReadCspIndex(key, &index); rc != 0) return rc;
    uint8_t count = 0;
    for (CspIndexRecord& r : index.records) {
        // `recordable` is tested first because `field` may be uninitialised when it is false. Such
        // a name clears no record, but the list is still written back.
        if (!recordable || !Matches(r, field)) continue;
        std::memset(r.name, 0, sizeof(r.name));
        r.inUse = 0;
        // EFExists selects another EF. That does not disturb the write at the end, since WriteList
        // selects the index again.
        if (EFExists(key, r.certFile)) ++count;
    }
    index.header = count;
    return WriteCspIndex(key, index) ? 0 : 3;
}

// Copies a container's identifiers from its ContainerRecord into CspIndex, normally as a signature
// record and an encryption record. Older records of the same name are freed first, so registering
// twice does not use up further records.
int RegisterInCspIndex(CardKey key, const char* name) {
    uint8_t field[kNameFieldSize];
    if (!ContainerNameField(name, field)) return 0;
    ContainerList containers;
    if (int rc = ReadContainerList(key, &containers); rc != 0) return rc;
    const int k = MatchingRecord(containers.records, field);
    if (k < 0) return 0;  // no identifiers to register
    const ContainerRecord& c = containers.records[k];

    CspIndex index;
    // The offset of 3 keeps CspIndex failures apart from ContainerList failures, which return 1 or
    // 2.
    if (int rc = ReadCspIndex(key, &index); rc != 0) return rc + 3;  // 4 not selectable, 5 not readable
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        CspIndexRecord& r = index.records[j];
        if (std::memcmp(r.name, field, kNameFieldSize) != 0) continue;  // in-use byte not tested
        std::memset(r.name, 0, sizeof(r.name));
        r.inUse = 0;
        // A freed record gets back the identifiers of its own position, in place of those copied
        // from a container.
        SetDefaultCspIdentifiers(r, j);
    }
    uint8_t count = 0;
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        CspIndexRecord& r = index.records[j];
        // This loop runs after the freeing loop has finished, so that records just freed can be
        // taken again.
        if (r.inUse != 0) continue;
        const bool even = j % 2 == 0;
        r.inUse = 1;
        std::memcpy(r.name, field, kNameFieldSize);
        r.priFile = even ? c.signPri : c.encPri;
        r.pubFile = even ? c.signPub : c.encPub;
        r.certFile = even ? c.signCert : c.encCert;
        if (EFExists(key, r.certFile)) ++count;
        // Filling an odd record ends the registration. With records 0 and 1 in use and the rest
        // free, record 2 takes the signature files, record 3 the encryption files, and the loop
        // stops.
        if (!even) break;
    }
    index.header = count;
    return WriteCspIndex(key, index) ? 0 : 6;
}

bool EFExists(CardKey key, uint16_t fid) {
    // Any failed select counts as absent, including an exchange that got no answer. On true the EF
    // stays selected.
    return CmdSelectEF(key, fid) == kCardOk;
}

int DeleteKeyFile(CardKey key, uint16_t fid) {
    // ContainerKeyFileId returns 0 when it finds no file, so its result can be passed straight in.
    if (fid == 0) return 1;
    // CmdDeleteSelectedEF takes no identifier and acts on the selected EF, so a failed select must
    // end the function before it.
    if (CmdSelectEF(key, fid) != kCardOk) return 2;
    if (CmdDeleteSelectedEF(key, kZeroBytes8) != kCardOk) return 3;
    CmdDeleteFinish(key, kZeroBytes8);  // its result is not tested
    return 0;
}

int ReadEFById(CardKey key, uint16_t fid, uint8_t* buffer, size_t bufferSize, uint32_t* outLength,
               Secrecy secrecy) {
    if (buffer == nullptr) {
        uint32_t size = 0;
        if (CmdGetEFSize(key, fid, &size) != kCardOk) return 1;
        if (outLength != nullptr) *outLength = size;
        return 0;
    }
    uint8_t record[5];
    if (CmdSelectEF(key, fid, record) != kCardOk) return 2;
    // Bytes 3 and 4 are the usable size, high byte first: 01 2C means 300. Nothing is subtracted
    // here, unlike in CmdGetEFSize.
    const uint32_t usable = static_cast<uint32_t>(record[3]) << 8 | record[4];
    if (usable == 0) return 4;
    // Tested before the read, which takes only the usable size and knows nothing of bufferSize. On
    // this and the other errors *outLength is left unwritten.
    if (usable > bufferSize) return 5;
    if (ReadWholeFile(key, buffer, usable, secrecy) != kCardOk) return 3;
    if (outLength != nullptr) *outLength = usable;
    return 0;
}

bool WriteEFById(CardKey key, uint16_t fid, const uint8_t* data, uint32_t length, Secrecy secrecy) {
    // Null data is accepted with length 0; the select and write are then still carried out.
    if (data == nullptr && length > 0) return false;
    return CmdSelectEF(key, fid) == kCardOk && WriteWholeFile(key, data, length, secrecy) == kCardOk;
}

int ContainerRecordIndex(CardKey key, const char* name, int* record) {
    *record = -1;
    uint8_t field[kNameFieldSize];
    // A name that cannot be recorded is no failure: the result is 0 with *record at -1, the same
    // as for an absent name.
    if (!ContainerNameField(name, field)) return 0;
    ContainerList containers;
    if (int rc = ReadContainerList(key, &containers); rc != 0) return rc;
    *record = MatchingRecord(containers.records, field);
    return 0;
}

int ContainerStands(CardKey key, const char* name, int record) {
    uint8_t field[kNameFieldSize];
    if (!ContainerNameField(name, field)) return 3;
    if (record < 0) {
        // FindContainer reports CspIndex whenever the name is there, even if ContainerList has it
        // as well. A name now found only in ContainerList no longer stands for this handle.
        int list = kListNone;
        const int rc = FindContainer(key, name, &list);
        // The search's code for "no record matches" is 4, and this function's is 3; codes 1 and 2
        // mean the same in both.
        if (rc == 4) return 3;
        if (rc != 0) return rc;
        return list == kListCspIndex ? 0 : 3;
    }
    if (record >= kContainerRecordCount) return 3;
    ContainerList containers;
    if (int rc = ReadContainerList(key, &containers); rc != 0) return rc;
    // Only the record the handle was opened on is compared. A container of the same name created
    // later in another record does not count, since its files have other identifiers.
    return Matches(containers.records[record], field) ? 0 : 3;
}

namespace {

int ReadUserFileList(CardKey key, UserFileList* list) {
    uint8_t bytes[kUserFileListSize];
    const int rc = ReadList(key, kUserFileListFid, bytes, kUserFileListSize);
    if (rc == 0) *list = DecodeUserFileList(bytes);
    return rc;
}

bool WriteUserFileList(CardKey key, const UserFileList& list) {
    uint8_t bytes[kUserFileListSize];
    EncodeUserFileList(list, bytes);
    return WriteList(key, kUserFileListFid, bytes, kUserFileListSize);
}

// The index of the record in use under the name, or -1. With `logged`, the
// names compared are logged for every record in use that is examined.
int UserFileRecordByName(const UserFileList& list, const char* name, bool logged) {
    uint8_t field[kUserFileNameSize];
    if (name == nullptr || name[0] == '\0' || !NameField(name, field, kUserFileNameSize)) return -1;
    // Limits the log to the name's own bytes; the comparison below still covers all 32.
    const size_t n = strnlen(name, kUserFileNameSize);
    for (int i = 0; i < kUserFileRecordCount; ++i) {
        const UserFileRecord& r = list.records[i];
        if (r.inUse != 1) continue;
        if (logged) {
            LogPrintf("\xd5\xd2\xb5\xbd\xd2\xd1\xd3\xd0\xce\xc4\xbc\xfe\n");  // 找到已有文件
            LogHex(r.name, static_cast<long>(n));
            LogHex(name, static_cast<long>(n));
        }
        if (std::memcmp(r.name, field, kUserFileNameSize) == 0) return i;
    }
    return -1;
}

// The first record whose identifier's low byte is the identifier's, or -1.
int UserFileRecordById(const UserFileList& list, uint16_t fid) {
    for (int i = 0; i < kUserFileRecordCount; ++i) {
        // Only the low byte counts, so 0x3005 and 0x4005 would pick the same record. The in-use
        // byte is not tested, because AddUserFileRecord has to find a record that is still free.
        if ((list.records[i].fid & 0xFF) == (fid & 0xFF)) return i;
    }
    return -1;
}

}  // namespace

uint16_t FreeUserFileId(CardKey key) {
    UserFileList list;
    if (ReadUserFileList(key, &list) != 0) return 0;
    for (const UserFileRecord& r : list.records) {
        // Nothing is reserved: the record stays free, and a second call returns the same
        // identifier, until AddUserFileRecord marks it in use.
        if (r.inUse == 0) return r.fid;
    }
    return 0;
}

uint16_t UserFileIdByName(CardKey key, const char* name) {
    UserFileList list;
    if (ReadUserFileList(key, &list) != 0) return 0;
    const int i = UserFileRecordByName(list, name, true);
    return i < 0 ? 0 : list.records[i].fid;
}

uint32_t UserFileRightsByName(CardKey key, const char* name) {
    UserFileList list;
    if (ReadUserFileList(key, &list) != 0) return 0;
    const int i = UserFileRecordByName(list, name, false);
    if (i < 0) return 0;
    // Read rights 0x10 with write rights 0x01 give 0x1001. Rights of 0 and 0 cannot be told from
    // an absent name.
    return static_cast<uint32_t>(list.records[i].readRights) << 8 | list.records[i].writeRights;
}

int AddUserFileRecord(CardKey key, const char* name, uint16_t fid, uint32_t readRights,
                      uint32_t writeRights) {
    uint8_t field[kUserFileNameSize];
    if (name == nullptr || !NameField(name, field, kUserFileNameSize)) return 4;
    UserFileList list;
    if (int rc = ReadUserFileList(key, &list); rc != 0) return rc;
    const int i = UserFileRecordById(list, fid);
    if (i < 0) return 4;
    UserFileRecord& r = list.records[i];
    // The whole padded field is copied, so no tail of an earlier, longer name remains to spoil
    // later comparisons.
    std::memcpy(r.name, field, kUserFileNameSize);
    r.readRights = static_cast<uint8_t>(readRights);
    r.writeRights = static_cast<uint8_t>(writeRights);
    r.inUse = 1;
    return WriteUserFileList(key, list) ? 0 : 3;
}

int ClearUserFileRecord(CardKey key, uint16_t fid) {
    UserFileList list;
    if (int rc = ReadUserFileList(key, &list); rc != 0) return rc;
    const int i = UserFileRecordById(list, fid);
    if (i < 0) return 4;
    UserFileRecord& r = list.records[i];
    // The identifier is kept, so FreeUserFileId can hand it out again.
    std::memset(r.name, 0, sizeof(r.name));
    r.readRights = 0;
    r.writeRights = 0;
    r.inUse = 0;
    return WriteUserFileList(key, list) ? 0 : 3;
}

int ListUserFileNames(CardKey key, uint8_t* out, size_t capacity, uint32_t* length) {
    *length = 0;
    UserFileList list;
    if (int rc = ReadUserFileList(key, &list); rc != 0) return rc;
    size_t total = 0;
    for (const UserFileRecord& r : list.records) {
        if (r.inUse != 1) continue;
        // A 32-character name fills its field without a terminator, so the length has to be
        // bounded.
        const size_t n = strnlen(reinterpret_cast<const char*>(r.name), kUserFileNameSize);
        // The 2 covers this name's zero byte and the closing one. Names "a" and "bc" give 61 00 62
        // 63 00 00, length 6, and just fit a capacity of 6.
        if (total + n + 2 > capacity) break;  // never with a buffer of kLongestUserFileList
        std::memcpy(out + total, r.name, n);
        out[total + n] = 0;
        total += n + 1;
    }
    if (total > 0) out[total++] = 0;
    *length = static_cast<uint32_t>(total);
    return 0;
}
