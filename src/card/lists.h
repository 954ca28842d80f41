// How GM/T 0016 objects lie on the key's ISO 7816-4 file system, and the
// byte-exact codecs of the records and lists that describe them.
//
// An application is a directory (00FF down to 00F8) directly under the MF
// 3F00. Its list files and key files live directly in it and are addressed by
// 2-byte identifiers relative to the key's current directory:
//   0012 ContainerList  481 bytes: header, six 80-byte ContainerRecords
//   0002 CspIndex       433 bytes: header, six 72-byte CspIndexRecords
//   0017 UserFileList  1217 bytes: header, 32 38-byte UserFileRecords
// The layout operations (card/layout.h) read a list whole, change it and
// write it whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
// ---- File identifiers and sizes ---------------------------------------------

constexpr uint16_t kMfFid = 0x3F00;
constexpr uint16_t kFirstAppFid = 0x00FF;  // applications: 00FF, 00FE, ... 00F8
constexpr int kAppFidCount = 8;

constexpr uint16_t kContainerListFid = 0x0012;
constexpr uint16_t kCspIndexFid = 0x0002;
constexpr uint16_t kUserFileListFid = 0x0017;

constexpr size_t kNameFieldSize = 64;  // container names in both lists
constexpr size_t kUserFileNameSize = 32;

constexpr int kContainerRecordCount = 6;
constexpr size_t kContainerRecordSize = 80;
constexpr size_t kContainerListSize = 1 + kContainerRecordCount * kContainerRecordSize;  // 481

constexpr int kCspIndexRecordCount = 6;
constexpr size_t kCspIndexRecordSize = 72;
constexpr size_t kCspIndexSize = 1 + kCspIndexRecordCount * kCspIndexRecordSize;  // 433

constexpr int kUserFileRecordCount = 32;
constexpr size_t kUserFileRecordSize = 38;
constexpr size_t kUserFileListSize = 1 + kUserFileRecordCount * kUserFileRecordSize;  // 1217

// Key types of a ContainerRecord.
constexpr uint8_t kKeyTypeNone = 0;
constexpr uint8_t kKeyTypeRsa1024 = 1;
constexpr uint8_t kKeyTypeSm2 = 2;
constexpr uint8_t kKeyTypeRsa2048 = 3;

// Lists in which FindContainer found a name.
constexpr int kListNone = 0;
constexpr int kListCspIndex = 1;
constexpr int kListContainerList = 2;

// ---- File record -------------------------------------------------------------

// EF types of the 7-byte file record.
constexpr uint8_t kEfTypeData = 0x00;
constexpr uint8_t kEfType0001 = 0x05;
constexpr uint8_t kEfTypeRsaPublic = 0x0A;
constexpr uint8_t kEfTypeRsaPrivate = 0x0B;
constexpr uint8_t kEfTypeList = 0x0C;  // EF 0007 and UserFileList
constexpr uint8_t kEfTypeSm2KeyPair = 0x0D;

using FileRecord = std::array<uint8_t, 7>;

// identifier, type, read access byte, write access byte, size (each 2-byte
// value high byte first).
FileRecord MakeFileRecord(uint16_t fid, uint8_t type, uint8_t readAccess, uint8_t writeAccess, uint16_t size);

// The access byte written for a GM/T 0016 rights value: 0x00 never (F0),
// 0x01 administrator (2F), 0x10 user (1F), anything else anyone (0F).
uint8_t AccessByte(uint32_t rights);

// ---- Names -----------------------------------------------------------------------

// A name as a zero-padded field of `size` bytes (no terminator when the name
// fills it). False when the name is longer than the field (the field is then
// all zeros): such a name is never recorded or matched.
bool NameField(const char* name, uint8_t* field, size_t size);

// ---- ContainerList (EF 0012) --------------------------------------------------

struct ContainerRecord {
    uint8_t name[kNameFieldSize];  // zero-padded, no terminator when 64 long
    uint16_t signPri;              // signature private-key file (SM2: signature key-pair file)
    uint16_t signPub;
    uint16_t signCert;
    uint16_t encPri;  // encryption private-key file (SM2: encryption key-pair file)
    uint16_t encPub;
    uint16_t encCert;
    uint16_t extra;   // a seventh identifier, read by no operation
    uint8_t inUse;    // 1 in use, 0 free
    uint8_t keyType;  // kKeyType...
};

struct ContainerList {
    uint8_t header;
    ContainerRecord records[kContainerRecordCount];
};

// The list of a new application: header 0, no record in use, record k with
// its fixed identifiers 11 11+4k, 11 12+4k, 21 20+2k, 11 13+4k, 11 14+4k,
// 21 21+2k, 31 30+k.
ContainerList DefaultContainerList();
void EncodeContainerList(const ContainerList& list, uint8_t out[kContainerListSize]);
ContainerList DecodeContainerList(const uint8_t in[kContainerListSize]);

// ---- CspIndex (EF 0002) ---------------------------------------------------------

struct CspIndexRecord {
    uint8_t name[kNameFieldSize];
    uint16_t priFile;
    uint16_t pubFile;
    uint16_t certFile;
    uint8_t inUse;
    uint8_t reserved;  // always 0
};

struct CspIndex {
    uint8_t header;  // certificates present among the records in use
    CspIndexRecord records[kCspIndexRecordCount];
};

// The default identifiers of CspIndex record j: 10 11+2j, 10 12+2j, 20 20+j.
void SetDefaultCspIdentifiers(CspIndexRecord& record, int j);
// The index of a new application: header 0, no record in use, the default
// identifiers.
CspIndex DefaultCspIndex();
void EncodeCspIndex(const CspIndex& index, uint8_t out[kCspIndexSize]);
CspIndex DecodeCspIndex(const uint8_t in[kCspIndexSize]);

// ---- UserFileList (EF 0017) -----------------------------------------------------

struct UserFileRecord {
    uint8_t name[kUserFileNameSize];  // zero-padded, no terminator when 32 long
    uint16_t fid;                     // 4040 + i, fixed per record
    uint8_t readRights;               // low byte of the caller's rights, unmapped
    uint8_t writeRights;
    uint8_t inUse;
    uint8_t reserved;  // always 0
};

struct UserFileList {
    uint8_t header;
    UserFileRecord records[kUserFileRecordCount];
};

constexpr uint16_t kFirstUserFileFid = 0x4040;

UserFileList DefaultUserFileList();
void EncodeUserFileList(const UserFileList& list, uint8_t out[kUserFileListSize]);
UserFileList DecodeUserFileList(const uint8_t in[kUserFileListSize]);
