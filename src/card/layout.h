// How GM/T 0016 objects lie on the key's ISO 7816-4 file system.
//
// An application is a directory (00FF down to 00F8) directly under the MF
// 3F00. Its list files and key files live directly in it and are addressed by
// 2-byte identifiers relative to the key's current directory:
//   0012 ContainerList  481 bytes: header, six 80-byte ContainerRecords
//   0002 CspIndex       433 bytes: header, six 72-byte CspIndexRecords
//   0017 UserFileList  1217 bytes: header, 32 38-byte UserFileRecords
// The encoders and decoders below are byte-exact; the layout operations read
// a list whole (select, read its full length), change it and write it whole.
//
// The layout operations report small numbers of their own (listed with each
// one); their callers map them to result codes. None takes the process-wide
// lock: their callers hold it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "card/commands.h"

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

// ---- Hex text ------------------------------------------------------------------

// Decodes hexadecimal digits ('0'-'9', 'a'-'f', 'A'-'F') two at a time, the
// first of a pair the high nibble, into out (at most outSize bytes). A text
// of odd length is decoded as if a '0' were appended. Decoding stops at the
// first character that is not a digit (a byte whose first character was a
// digit and second was not keeps only its high nibble) or when out is full.
// Returns the number of digit characters consumed, the appended '0'
// included. A null text consumes nothing.
size_t HexToBytes(const char* text, uint8_t* out, size_t outSize);

// A 16-byte configuration value given by a setting as 32 hexadecimal digits,
// or the built-in default (also 32 digits) when the setting is unset. False,
// with out zeroed, when the setting is set but not exactly 32 digits.
bool ConfiguredKey16(const char* settingName, const char* builtInHex, uint8_t out[16]);

// ---- Card-backed operations --------------------------------------------------
// (src/card/layout.cpp; they use the shared card commands.)

// The usable size of an EF (00 A4 02 00 02 fid): the size field of the select
// response minus 10. A failed exchange sets LastSw1 LastSw2 to FF FF.
// Returns a card-command code.
uint32_t CmdGetEFSize(uint16_t fid, uint32_t* usableSize);

// 0 and *list 1 when a CspIndex record matches, else 0 and *list 2 when a
// ContainerRecord matches; 1 a list could not be selected, 2 not read, 4 no
// record matches.
int FindContainer(const char* name, int* list);

// keySpec 0 signature, 1 encryption; fileKind 0 private-key (SM2 key-pair)
// file, 1 public-key file, 2 certificate file. 0 when the container or the
// file is not found or a list cannot be read.
uint16_t ContainerKeyFileId(const char* name, int keySpec, int fileKind);

struct ContainerInfo {
    int list = kListNone;
    uint32_t keyType = 0;
    uint16_t signPri = 0, signPub = 0, signCert = 0;
    uint16_t encPri = 0, encPub = 0, encCert = 0;
};
// The list, key type and six identifiers of a container; all 0 when it is
// not found. A found container in CspIndex reports key type 1.
ContainerInfo ReadContainerInfo(const char* name);

// 0 added; 1 the name is already recorded (or cannot be: empty or longer
// than 64); 2 ContainerList not selectable; 3 not readable; 4 write failed;
// 5 no free record.
int AddContainerRecord(const char* name);
// 0 set; 1 not found or ContainerList not selectable; 2 not readable;
// 3 write failed; 4 no ContainerRecord of that name.
int SetContainerKeyType(const char* name, uint8_t keyType);
// 0 cleared; 1 not found or not selectable; 2 not readable; 3 write failed;
// 4 no ContainerRecord of that name.
int ClearContainerRecord(const char* name);
// 0 done; 1 CspIndex not selectable; 2 not readable; 3 write failed.
int ClearCspIndexRecords(const char* name);
// 0 done (also when the name has no ContainerRecord: nothing is registered
// then); 1/2 ContainerList not selectable/readable; 4/5 CspIndex not
// selectable/readable; 6 write failed.
int RegisterInCspIndex(const char* name);

// True when the EF can be selected.
bool EFExists(uint16_t fid);
// 0 deleted; 1 identifier 0; 2 not selectable; 3 deletion refused.
int DeleteKeyFile(uint16_t fid);

// Without a buffer (nullptr): the usable size in *outLength (1 when the size
// query failed). With a buffer of bufferSize bytes: the whole EF (its usable
// size) into it; 2 not selectable, 3 read failed, 4 usable size 0, 5 the
// buffer is smaller than the usable size (nothing read). 0 done.
// secrecy kNoResponseDump keeps the contents out of the log (an EF that
// holds a key).
int ReadEFById(uint16_t fid, uint8_t* buffer, size_t bufferSize, uint32_t* outLength,
               unsigned secrecy = kDumpAll);
// True when the EF was selected and the length bytes written from offset 0.
// secrecy kNoCommandDump keeps the data out of the log.
bool WriteEFById(uint16_t fid, const uint8_t* data, uint32_t length, unsigned secrecy = kDumpAll);
