// The card commands of the application functions and the key records that
// creation writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"

// ---- Key records (sent by CmdWriteKey P1 00 at creation) ---------------------
// Bytes 0-7 are fixed headers ending in the retry count in both nibbles (the
// low byte of count x 0x11). Each builder returns the record's length, or 0
// when a PIN is longer than 16 characters (nothing usable in out).

constexpr size_t kKeyRecordMaxSize = 24;

// 01 08 00 0B 0F 02 2F n*11, the user PIN's characters: PIN length + 8.
size_t BuildUserPinRecord(const char* userPin, uint32_t retryCount, uint8_t out[kKeyRecordMaxSize]);
// 01 01 00 08 0F 01 11 n*11, the administrator PIN zero-padded to 16: 24.
size_t BuildAdminPinRecord(const char* adminPin, uint32_t retryCount, uint8_t out[kKeyRecordMaxSize]);
// 01 01 00 07 11 01 11 n*11, the 16 bytes of the unblock key: 24.
size_t BuildUnblockKeyRecord(const uint8_t unblockKey[16], uint32_t retryCount,
                             uint8_t out[kKeyRecordMaxSize]);
// The administrator-PIN change record (CmdWriteKey P1 01):
// 01 01 00 08 0F 01 1F 33, the new PIN zero-padded to 16: 24.
size_t BuildAdminPinChangeRecord(const char* newAdminPin, uint8_t out[kKeyRecordMaxSize]);

// The CmdCreateDF data: identifier, the create-right access byte, 00, the
// name (at most 32 characters). Returns its length (name length + 4), 0 for
// a longer name.
constexpr size_t kCreateDfDataMaxSize = 4 + 32;
size_t BuildCreateDfData(uint16_t fid, uint8_t accessByte, const char* name,
                         uint8_t out[kCreateDfDataMaxSize]);

// ---- Card commands (each records LastSw1/LastSw2; 0 only on 9000) -----------

// 80 E0 01 00 n data.
CardResult CmdCreateDF(CardKey key, const uint8_t* data, size_t length);
// 80 E0 01 01 02 fid.
CardResult CmdEndCreateDF(CardKey key, uint16_t fid);
// 80 D4 P1 00 n data; n from 10 to 24, else E_INVALIDARG with nothing sent.
// The data carries PINs or keys: it is never dumped to the log.
CardResult CmdWriteKey(CardKey key, uint8_t p1, const uint8_t* data, size_t length);
// 00 A4 04 00 n name; a name longer than 32 bytes gives E_INVALIDARG with
// nothing sent. On 9000: the directory identifier (response bytes 4-5) and,
// when paddedName is not null, the name zero-padded to 32 bytes.
CardResult CmdSelectDFByName(CardKey key, const char* name, uint16_t* fid, uint8_t paddedName[32]);
// 80 28 22 22 08 and 8 zero bytes.
CardResult CmdDeleteAppStage1(CardKey key);
// 80 28 00 22 08 and 8 zero bytes.
CardResult CmdDeleteAppStage2(CardKey key);

// The directory's name from a DF select response (00 A4 00 00 / 04 00): its
// length is response byte 7 minus 2, it starts at byte 10. Returns the name
// length (0 when the response is too short or the length makes no sense)
// and copies at most outSize bytes.
size_t DfNameFromSelectResponse(const uint8_t* response, size_t responseLength, char* out, size_t outSize);
