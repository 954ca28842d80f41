#include "card/layout.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace {

uint16_t LoadBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t Fid(uint8_t high, int low) {
    return static_cast<uint16_t>(high << 8 | (low & 0xFF));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- File record -------------------------------------------------------------

FileRecord MakeFileRecord(uint16_t fid, uint8_t type, uint8_t readAccess, uint8_t writeAccess,
                          uint16_t size) {
    FileRecord r{};
    StoreBe16(&r[0], fid);
    r[2] = type;
    r[3] = readAccess;
    r[4] = writeAccess;
    StoreBe16(&r[5], size);
    return r;
}

uint8_t AccessByte(uint32_t rights) {
    switch (rights) {
        case 0x00:
            return 0xF0;  // SECURE_NEVER_ACCOUNT
        case 0x01:
            return 0x2F;  // SECURE_ADM_ACCOUNT
        case 0x10:
            return 0x1F;  // SECURE_USER_ACCOUNT
        default:
            return 0x0F;  // SECURE_ANYONE_ACCOUNT and everything else
    }
}

// ---- Names -------------------------------------------------------------------

bool NameField(const char* name, uint8_t* field, size_t size) {
    std::memset(field, 0, size);
    if (name == nullptr) return true;
    const size_t n = strnlen(name, size + 1);
    if (n > size) return false;
    std::memcpy(field, name, n);
    return true;
}

// ---- ContainerList -------------------------------------------------------------

ContainerList DefaultContainerList() {
    ContainerList list{};
    for (int k = 0; k < kContainerRecordCount; ++k) {
        ContainerRecord& r = list.records[k];
        r.signPri = Fid(0x11, 0x11 + 4 * k);
        r.signPub = Fid(0x11, 0x12 + 4 * k);
        r.signCert = Fid(0x21, 0x20 + 2 * k);
        r.encPri = Fid(0x11, 0x13 + 4 * k);
        r.encPub = Fid(0x11, 0x14 + 4 * k);
        r.encCert = Fid(0x21, 0x21 + 2 * k);
        r.extra = Fid(0x31, 0x30 + k);
    }
    return list;
}

void EncodeContainerList(const ContainerList& list, uint8_t out[kContainerListSize]) {
    out[0] = list.header;
    for (int k = 0; k < kContainerRecordCount; ++k) {
        const ContainerRecord& r = list.records[k];
        uint8_t* p = out + 1 + k * kContainerRecordSize;
        std::memcpy(p, r.name, kNameFieldSize);
        StoreBe16(p + 64, r.signPri);
        StoreBe16(p + 66, r.signPub);
        StoreBe16(p + 68, r.signCert);
        StoreBe16(p + 70, r.encPri);
        StoreBe16(p + 72, r.encPub);
        StoreBe16(p + 74, r.encCert);
        StoreBe16(p + 76, r.extra);
        p[78] = r.inUse;
        p[79] = r.keyType;
    }
}

ContainerList DecodeContainerList(const uint8_t in[kContainerListSize]) {
    ContainerList list{};
    list.header = in[0];
    for (int k = 0; k < kContainerRecordCount; ++k) {
        ContainerRecord& r = list.records[k];
        const uint8_t* p = in + 1 + k * kContainerRecordSize;
        std::memcpy(r.name, p, kNameFieldSize);
        r.signPri = LoadBe16(p + 64);
        r.signPub = LoadBe16(p + 66);
        r.signCert = LoadBe16(p + 68);
        r.encPri = LoadBe16(p + 70);
        r.encPub = LoadBe16(p + 72);
        r.encCert = LoadBe16(p + 74);
        r.extra = LoadBe16(p + 76);
        r.inUse = p[78];
        r.keyType = p[79];
    }
    return list;
}

// ---- CspIndex -------------------------------------------------------------------

void SetDefaultCspIdentifiers(CspIndexRecord& record, int j) {
    record.priFile = Fid(0x10, 0x11 + 2 * j);
    record.pubFile = Fid(0x10, 0x12 + 2 * j);
    record.certFile = Fid(0x20, 0x20 + j);
}

CspIndex DefaultCspIndex() {
    CspIndex index{};
    for (int j = 0; j < kCspIndexRecordCount; ++j) SetDefaultCspIdentifiers(index.records[j], j);
    return index;
}

void EncodeCspIndex(const CspIndex& index, uint8_t out[kCspIndexSize]) {
    out[0] = index.header;
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        const CspIndexRecord& r = index.records[j];
        uint8_t* p = out + 1 + j * kCspIndexRecordSize;
        std::memcpy(p, r.name, kNameFieldSize);
        StoreBe16(p + 64, r.priFile);
        StoreBe16(p + 66, r.pubFile);
        StoreBe16(p + 68, r.certFile);
        p[70] = r.inUse;
        p[71] = r.reserved;
    }
}

CspIndex DecodeCspIndex(const uint8_t in[kCspIndexSize]) {
    CspIndex index{};
    index.header = in[0];
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        CspIndexRecord& r = index.records[j];
        const uint8_t* p = in + 1 + j * kCspIndexRecordSize;
        std::memcpy(r.name, p, kNameFieldSize);
        r.priFile = LoadBe16(p + 64);
        r.pubFile = LoadBe16(p + 66);
        r.certFile = LoadBe16(p + 68);
        r.inUse = p[70];
        r.reserved = p[71];
    }
    return index;
}

// ---- UserFileList -----------------------------------------------------------------

UserFileList DefaultUserFileList() {
    UserFileList list{};
    for (int i = 0; i < kUserFileRecordCount; ++i) {
        list.records[i].fid = static_cast<uint16_t>(kFirstUserFileFid + i);
    }
    return list;
}

void EncodeUserFileList(const UserFileList& list, uint8_t out[kUserFileListSize]) {
    out[0] = list.header;
    for (int i = 0; i < kUserFileRecordCount; ++i) {
        const UserFileRecord& r = list.records[i];
        uint8_t* p = out + 1 + i * kUserFileRecordSize;
        std::memcpy(p, r.name, kUserFileNameSize);
        StoreBe16(p + 32, r.fid);
        p[34] = r.readRights;
        p[35] = r.writeRights;
        p[36] = r.inUse;
        p[37] = r.reserved;
    }
}

UserFileList DecodeUserFileList(const uint8_t in[kUserFileListSize]) {
    UserFileList list{};
    list.header = in[0];
    for (int i = 0; i < kUserFileRecordCount; ++i) {
        UserFileRecord& r = list.records[i];
        const uint8_t* p = in + 1 + i * kUserFileRecordSize;
        std::memcpy(r.name, p, kUserFileNameSize);
        r.fid = LoadBe16(p + 32);
        r.readRights = p[34];
        r.writeRights = p[35];
        r.inUse = p[36];
        r.reserved = p[37];
    }
    return list;
}

// ---- Hex text ---------------------------------------------------------------------

size_t HexToBytes(const char* text, uint8_t* out, size_t outSize) {
    if (text == nullptr) return 0;
    const size_t length = std::strlen(text);
    // An odd-length text reads as if a '0' followed it.
    auto at = [&](size_t i) { return i < length ? text[i] : '0'; };
    const size_t padded = length + (length & 1);
    size_t consumed = 0;
    for (size_t i = 0, o = 0; i < padded && o < outSize; i += 2, ++o) {
        const int high = HexDigit(at(i));
        if (high < 0) break;
        out[o] = static_cast<uint8_t>(high << 4);
        ++consumed;
        const int low = HexDigit(at(i + 1));
        if (low < 0) break;
        out[o] = static_cast<uint8_t>(out[o] | low);
        ++consumed;
    }
    return consumed;
}

bool ConfiguredKey16(const char* settingName, const char* builtInHex, uint8_t out[16]) {
    const char* value = platform::Setting(settingName);
    const char* hex = value != nullptr ? value : builtInHex;
    if (hex != nullptr && std::strlen(hex) == 32 && HexToBytes(hex, out, 16) == 32) return true;
    std::memset(out, 0, 16);
    return false;
}

// ---- Card-backed operations -------------------------------------------------------

namespace {

// A list read whole: 0 done, 1 not selectable, 2 not readable.
int ReadList(uint16_t fid, uint8_t* out, uint32_t size) {
    if (CmdSelectEF(fid) != kCardOk) return 1;
    if (ReadWholeFile(out, size) != kCardOk) return 2;
    return 0;
}

bool WriteList(uint16_t fid, const uint8_t* data, uint32_t size) {
    return CmdSelectEF(fid) == kCardOk && WriteWholeFile(data, size) == kCardOk;
}

int ReadContainerList(ContainerList* list) {
    uint8_t bytes[kContainerListSize];
    const int rc = ReadList(kContainerListFid, bytes, kContainerListSize);
    if (rc == 0) *list = DecodeContainerList(bytes);
    return rc;
}

bool WriteContainerList(const ContainerList& list) {
    uint8_t bytes[kContainerListSize];
    EncodeContainerList(list, bytes);
    return WriteList(kContainerListFid, bytes, kContainerListSize);
}

int ReadCspIndex(CspIndex* index) {
    uint8_t bytes[kCspIndexSize];
    const int rc = ReadList(kCspIndexFid, bytes, kCspIndexSize);
    if (rc == 0) *index = DecodeCspIndex(bytes);
    return rc;
}

bool WriteCspIndex(const CspIndex& index) {
    uint8_t bytes[kCspIndexSize];
    EncodeCspIndex(index, bytes);
    return WriteList(kCspIndexFid, bytes, kCspIndexSize);
}

// A record matches when it is in use and its name field equals the name's.
template <class Record>
bool Matches(const Record& r, const uint8_t field[kNameFieldSize]) {
    return r.inUse == 1 && std::memcmp(r.name, field, kNameFieldSize) == 0;
}

// The index of the matching record, or -1.
template <class Record, size_t N>
int MatchingRecord(const Record (&records)[N], const uint8_t field[kNameFieldSize]) {
    for (size_t i = 0; i < N; ++i) {
        if (Matches(records[i], field)) return static_cast<int>(i);
    }
    return -1;
}

// The name's field; false for a name that can never be recorded (empty or
// longer than 64 characters).
bool ContainerNameField(const char* name, uint8_t field[kNameFieldSize]) {
    return name != nullptr && name[0] != '\0' && NameField(name, field, kNameFieldSize);
}

const uint8_t kZeroBytes8[8] = {};

}  // namespace

uint32_t CmdGetEFSize(uint16_t fid, uint32_t* usableSize) {
    CardReply reply;
    const uint32_t rc = CmdSelectEF(fid, nullptr, &reply);
    if (rc != kCardOk) {
        if (reply.length < 2) StoreLastSw(0xFF, 0xFF);  // no answer at all
        return rc;
    }
    if (reply.data_length() < 12) return SCARD_E_UNEXPECTED;
    const uint32_t size = static_cast<uint32_t>(reply.bytes[10]) * 256 + reply.bytes[11];
    if (usableSize != nullptr) *usableSize = size >= 10 ? size - 10 : 0;
    return kCardOk;
}

int FindContainer(const char* name, int* list) {
    if (list != nullptr) *list = kListNone;
    uint8_t field[kNameFieldSize];
    if (!ContainerNameField(name, field)) return 4;
    CspIndex index;
    if (int rc = ReadCspIndex(&index); rc != 0) return rc;
    if (MatchingRecord(index.records, field) >= 0) {
        if (list != nullptr) *list = kListCspIndex;
        return 0;
    }
    ContainerList containers;
    if (int rc = ReadContainerList(&containers); rc != 0) return rc;
    if (MatchingRecord(containers.records, field) >= 0) {
        if (list != nullptr) *list = kListContainerList;
        return 0;
    }
    return 4;
}

uint16_t ContainerKeyFileId(const char* name, int keySpec, int fileKind) {
    int list = kListNone;
    if (FindContainer(name, &list) != 0) return 0;
    if (keySpec < 0 || keySpec > 1 || fileKind < 0 || fileKind > 2) return 0;
    uint8_t field[kNameFieldSize];
    ContainerNameField(name, field);
    if (list == kListContainerList) {
        ContainerList containers;
        if (ReadContainerList(&containers) != 0) return 0;
        const int k = MatchingRecord(containers.records, field);
        if (k < 0) return 0;
        const ContainerRecord& r = containers.records[k];
        const uint16_t ids[2][3] = {{r.signPri, r.signPub, r.signCert}, {r.encPri, r.encPub, r.encCert}};
        return ids[keySpec][fileKind];
    }
    CspIndex index;
    if (ReadCspIndex(&index) != 0) return 0;
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        const CspIndexRecord& r = index.records[j];
        if (!Matches(r, field)) continue;
        const bool even = j % 2 == 0;
        if (keySpec == 0 && !even) return 0;  // an encryption record before any signature record
        if (keySpec == 1 && even) continue;
        const uint16_t ids[3] = {r.priFile, r.pubFile, r.certFile};
        return ids[fileKind];
    }
    return 0;
}

ContainerInfo ReadContainerInfo(const char* name) {
    ContainerInfo info;
    int list = kListNone;
    if (FindContainer(name, &list) != 0) return info;
    info.list = list;
    uint8_t field[kNameFieldSize];
    ContainerNameField(name, field);
    if (list == kListContainerList) {
        ContainerList containers;
        if (ReadContainerList(&containers) != 0) return info;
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
    if (ReadCspIndex(&index) != 0) return info;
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

int AddContainerRecord(const char* name) {
    uint8_t field[kNameFieldSize];
    if (!ContainerNameField(name, field)) return 1;
    if (FindContainer(name, nullptr) == 0) return 1;
    ContainerList containers;
    if (int rc = ReadContainerList(&containers); rc != 0) return rc + 1;  // 2 not selectable, 3 not readable
    for (ContainerRecord& r : containers.records) {
        if (r.inUse != 0) continue;
        std::memcpy(r.name, name, std::strlen(name));  // over what the field holds, no terminator
        r.inUse = 1;
        return WriteContainerList(containers) ? 0 : 4;
    }
    return 5;
}

namespace {

// Changes the matching ContainerRecord: 0 done; 1 not found or not
// selectable; 2 not readable; 3 write failed; 4 no ContainerRecord of that name.
template <class Change>
int ChangeContainerRecord(const char* name, Change change) {
    if (FindContainer(name, nullptr) != 0) return 1;
    uint8_t field[kNameFieldSize];
    ContainerNameField(name, field);
    ContainerList containers;
    if (int rc = ReadContainerList(&containers); rc != 0) return rc;
    const int k = MatchingRecord(containers.records, field);
    if (k < 0) return 4;
    change(containers.records[k]);
    return WriteContainerList(containers) ? 0 : 3;
}

}  // namespace

int SetContainerKeyType(const char* name, uint8_t keyType) {
    return ChangeContainerRecord(name, [keyType](ContainerRecord& r) { r.keyType = keyType; });
}

int ClearContainerRecord(const char* name) {
    return ChangeContainerRecord(name, [](ContainerRecord& r) {
        std::memset(r.name, 0, sizeof(r.name));
        r.inUse = 0;
        r.keyType = kKeyTypeNone;
    });
}

int ClearCspIndexRecords(const char* name) {
    uint8_t field[kNameFieldSize];
    const bool recordable = ContainerNameField(name, field);
    CspIndex index;
    if (int rc = ReadCspIndex(&index); rc != 0) return rc;
    uint8_t count = 0;
    for (CspIndexRecord& r : index.records) {
        if (!recordable || !Matches(r, field)) continue;
        std::memset(r.name, 0, sizeof(r.name));
        r.inUse = 0;
        if (EFExists(r.certFile)) ++count;
    }
    index.header = count;
    return WriteCspIndex(index) ? 0 : 3;
}

int RegisterInCspIndex(const char* name) {
    uint8_t field[kNameFieldSize];
    if (!ContainerNameField(name, field)) return 0;
    ContainerList containers;
    if (int rc = ReadContainerList(&containers); rc != 0) return rc;
    const int k = MatchingRecord(containers.records, field);
    if (k < 0) return 0;  // no identifiers to register
    const ContainerRecord& c = containers.records[k];

    CspIndex index;
    if (int rc = ReadCspIndex(&index); rc != 0) return rc + 3;  // 4 not selectable, 5 not readable
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        CspIndexRecord& r = index.records[j];
        if (std::memcmp(r.name, field, kNameFieldSize) != 0) continue;  // in-use byte not tested
        std::memset(r.name, 0, sizeof(r.name));
        r.inUse = 0;
        SetDefaultCspIdentifiers(r, j);
    }
    uint8_t count = 0;
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        CspIndexRecord& r = index.records[j];
        if (r.inUse != 0) continue;
        const bool even = j % 2 == 0;
        r.inUse = 1;
        std::memcpy(r.name, field, kNameFieldSize);
        r.priFile = even ? c.signPri : c.encPri;
        r.pubFile = even ? c.signPub : c.encPub;
        r.certFile = even ? c.signCert : c.encCert;
        if (EFExists(r.certFile)) ++count;
        if (!even) break;
    }
    index.header = count;
    return WriteCspIndex(index) ? 0 : 6;
}

bool EFExists(uint16_t fid) {
    return CmdSelectEF(fid) == kCardOk;
}

int DeleteKeyFile(uint16_t fid) {
    if (fid == 0) return 1;
    if (CmdSelectEF(fid) != kCardOk) return 2;
    if (CmdDeleteSelectedEF(kZeroBytes8) != kCardOk) return 3;
    CmdDeleteFinish(kZeroBytes8);  // its result is not tested
    return 0;
}

namespace {

// ReadWholeFile whose responses stay out of the log.
uint32_t ReadWholeFileSecret(uint8_t* out, uint32_t n) {
    for (uint32_t offset = 0; offset < n;) {
        const uint32_t piece = std::min(kMaxBinaryChunk, n - offset);
        const uint8_t apdu[5] = {0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                                 static_cast<uint8_t>(piece)};
        CardReply reply;
        if (uint32_t rc = SendCardCommand(apdu, sizeof(apdu), &reply, kNoResponseDump); rc != kCardOk)
            return rc;
        if (reply.data_length() < piece) return SCARD_E_UNEXPECTED;
        std::memcpy(out + offset, reply.bytes, piece);
        OPENSSL_cleanse(reply.bytes, reply.length);
        offset += piece;
    }
    return kCardOk;
}

}  // namespace

int ReadEFById(uint16_t fid, uint8_t* buffer, size_t bufferSize, uint32_t* outLength, unsigned secrecy) {
    if (buffer == nullptr) {
        uint32_t size = 0;
        if (CmdGetEFSize(fid, &size) != kCardOk) return 1;
        if (outLength != nullptr) *outLength = size;
        return 0;
    }
    uint8_t record[5];
    if (CmdSelectEF(fid, record) != kCardOk) return 2;
    const uint32_t usable = static_cast<uint32_t>(record[3]) << 8 | record[4];
    if (usable == 0) return 4;
    if (usable > bufferSize) return 5;
    const uint32_t rc = (secrecy & kNoResponseDump) != 0 ? ReadWholeFileSecret(buffer, usable)
                                                         : ReadWholeFile(buffer, usable);
    if (rc != kCardOk) return 3;
    if (outLength != nullptr) *outLength = usable;
    return 0;
}

bool WriteEFById(uint16_t fid, const uint8_t* data, uint32_t length, unsigned secrecy) {
    if (data == nullptr && length > 0) return false;
    return CmdSelectEF(fid) == kCardOk && WriteWholeFile(data, length, secrecy) == kCardOk;
}
