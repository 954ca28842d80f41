// The layout operations: reading, changing and writing the key's lists and
// key files (card/lists.h) with the shared card commands. Each takes the key
// it works on first.
//
// The operations report small numbers of their own (listed with each one);
// their callers map them to result codes. None takes the process-wide lock:
// their callers hold it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"
#include "card/lists.h"

// The usable size of an EF (00 A4 02 00 02 fid): the size field of the select
// response minus 10. A failed exchange sets LastSw1 LastSw2 to FF FF.
// Returns a card-command code.
CardResult CmdGetEFSize(CardKey key, uint16_t fid, uint32_t* usableSize);

// 0 and *list 1 when a CspIndex record matches, else 0 and *list 2 when a
// ContainerRecord matches; 1 a list could not be selected, 2 not read, 4 no
// record matches.
int FindContainer(CardKey key, const char* name, int* list);

// keySpec 0 signature, 1 encryption; fileKind 0 private-key (SM2 key-pair)
// file, 1 public-key file, 2 certificate file. 0 when the container or the
// file is not found or a list cannot be read.
uint16_t ContainerKeyFileId(CardKey key, const char* name, int keySpec, int fileKind);

struct ContainerInfo {
    int list = kListNone;
    uint32_t keyType = 0;
    uint16_t signPri = 0, signPub = 0, signCert = 0;
    uint16_t encPri = 0, encPub = 0, encCert = 0;
};
// The list, key type and six identifiers of a container; all 0 when it is
// not found. A found container in CspIndex reports key type 1.
ContainerInfo ReadContainerInfo(CardKey key, const char* name);

// 0 added; 1 the name is already recorded (or cannot be: empty or longer
// than 64); 2 ContainerList not selectable; 3 not readable; 4 write failed;
// 5 no free record; 6 the write refused with 6982 (not logged in).
int AddContainerRecord(CardKey key, const char* name);
// 0 set; 1 not found or ContainerList not selectable; 2 not readable;
// 3 write failed; 4 no ContainerRecord of that name.
int SetContainerKeyType(CardKey key, const char* name, uint8_t keyType);
// 0 cleared; 1 not found or not selectable; 2 not readable; 3 write failed;
// 4 no ContainerRecord of that name.
int ClearContainerRecord(CardKey key, const char* name);
// 0 done; 1 CspIndex not selectable; 2 not readable; 3 write failed.
int ClearCspIndexRecords(CardKey key, const char* name);
// 0 done (also when the name has no ContainerRecord: nothing is registered
// then); 1/2 ContainerList not selectable/readable; 4/5 CspIndex not
// selectable/readable; 6 write failed.
int RegisterInCspIndex(CardKey key, const char* name);

// True when the EF can be selected.
bool EFExists(CardKey key, uint16_t fid);
// 0 deleted; 1 identifier 0; 2 not selectable; 3 deletion refused.
int DeleteKeyFile(CardKey key, uint16_t fid);

// Without a buffer (nullptr): the usable size in *outLength (1 when the size
// query failed). With a buffer of bufferSize bytes: the whole EF (its usable
// size) into it; 2 not selectable, 3 read failed, 4 usable size 0, 5 the
// buffer is smaller than the usable size (nothing read). 0 done.
// Secrecy::kSecret keeps the contents out of the log (an EF that
// holds a key).
int ReadEFById(CardKey key, uint16_t fid, uint8_t* buffer, size_t bufferSize, uint32_t* outLength,
               Secrecy secrecy = Secrecy::kPlain);
// True when the EF was selected and the length bytes written from offset 0.
// Secrecy::kSecret keeps the data out of the log.
bool WriteEFById(CardKey key, uint16_t fid, const uint8_t* data, uint32_t length,
                 Secrecy secrecy = Secrecy::kPlain);

// ---- Container records seen from a handle ------------------------------------

// The ContainerRecord in use under the name: *record its index (0 to 5), -1
// when no record holds it. 0 done; 1 ContainerList not selectable; 2 not
// readable.
int ContainerRecordIndex(CardKey key, const char* name, int* record);

// Whether the container that a handle was opened on still stands where it
// was read: record `record` of ContainerList in use under the name, or, for
// record -1 (a container found only in CspIndex), CspIndex still holding the
// name. A container handle keeps the identifiers it read when opened; a
// container deleted and another created in its record (by any process) would
// otherwise lend the old handle the new container's key files. Every
// function that uses a container handle calls this first (UseContainer in
// api/container_use.h). 0 stands; 1 a list not selectable; 2 not readable;
// 3 the container no longer stands there.
int ContainerStands(CardKey key, const char* name, int record);

// ---- UserFileList (EF 0017) ---------------------------------------------------
//
// Each operation reads the list whole (CmdSelectEF 0017, ReadWholeFile of
// 1217 bytes) and writes it back whole. A name is compared as its 32-byte
// zero-padded form with the records' name fields; a name longer than 32
// never matches.

// The identifier of the first free record; 0 when none is free or the list
// cannot be read.
uint16_t FreeUserFileId(CardKey key);
// The identifier of the record in use under the name; 0 when none or the
// list cannot be read. Logs "找到已有文件" and the name bytes compared for
// every record in use that it examines.
uint16_t UserFileIdByName(CardKey key, const char* name);
// (read rights x 256) + write rights of the record in use under the name; 0
// when none.
uint32_t UserFileRightsByName(CardKey key, const char* name);
// Records the name and the low bytes of the rights in the record of that
// identifier, in use. 0 added; 1 list not selectable; 2 not readable;
// 3 write failed; 4 no record with that identifier (or a name that does not
// fit 32 bytes).
int AddUserFileRecord(CardKey key, const char* name, uint16_t fid, uint32_t readRights, uint32_t writeRights);
// Frees the record of that identifier: name, rights and in-use byte zeroed.
// 0 cleared; 1, 2, 3 as above; 4 no record with that identifier.
int ClearUserFileRecord(CardKey key, uint16_t fid);
// The names of the records in use, in index order, each with a zero byte,
// then one more zero byte when there is any; *length the total (0 when no
// name). `out` holds `capacity` bytes; the list never exceeds
// 32 x 33 + 1 bytes. 0 done; 1, 2 as above (length 0).
int ListUserFileNames(CardKey key, uint8_t* out, size_t capacity, uint32_t* length);
constexpr size_t kLongestUserFileList = kUserFileRecordCount * (kUserFileNameSize + 1) + 1;  // 1057
