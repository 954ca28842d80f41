// The card commands that several families share. Each takes the key it goes
// to first, builds its Apdu, sends it with SendCardCommand (which keeps the
// status word in LastSw1/LastSw2) and succeeds only on 9000. Results:
// kCardOk, SCARD_E_UNEXPECTED (exchange failed, status word not 9000, or a
// 9000 response too short for what the command takes from it), E_INVALIDARG
// (a length outside the command's range; nothing sent), each with its
// status word (card/apdu.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"

constexpr uint32_t kMaxBinaryChunk = 240;     // READ BINARY / UPDATE BINARY per command
constexpr uint32_t kRandomPiece = 1792;       // GET RANDOM per command
constexpr uint32_t kChallengeSize = 8;        // GET CHALLENGE per command
constexpr uint32_t kMaxCreateFileData = 251;  // CREATE FILE Lc
constexpr size_t kFileRecordSize = 7;         // identifier, type, read and write access, size

// 00 84 00 00 08, ceil(n / 8) times; the first 8 response bytes of each (the
// last: n mod 8 when not 0). A failing command leaves the bytes so far.
CardResult CmdGetChallenge(CardKey key, uint8_t* out, uint32_t n);
// 00 83 00 00 Lh Ll (low 16 bits of n), once per 1792-byte piece.
CardResult CmdGetRandom(CardKey key, uint8_t* out, uint32_t n);
// 80 E0 P1 P2 Lc data, Lc at most 251.
CardResult CmdCreateFile(CardKey key, uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t lc);
// 80 E0 02 00 07 record.
CardResult CmdCreateEF(CardKey key, const uint8_t record[kFileRecordSize]);
// 80 E0 02 00 (7 + k) record name: `recordAndName` holds the 7-byte record
// and the k-byte name.
CardResult CmdCreateNamedEF(CardKey key, uint32_t nameLength, const uint8_t* recordAndName);
// 80 28 00 01 08 and the 8 bytes.
CardResult CmdDeleteSelectedEF(CardKey key, const uint8_t bytes[8]);
// 80 28 00 02 08 and the 8 bytes.
CardResult CmdDeleteFinish(CardKey key, const uint8_t bytes[8]);
// 00 A4 00 00 02 3F 00.
CardResult CmdSelectMF(CardKey key);
// 00 A4 00 00 02 fid. With `out` (34 bytes): bytes 0-1 the directory
// identifier (response bytes 4-5); bytes 2-33 zero, then response bytes from
// byte 3 on, (response byte 3) + 3 of them but at most 32 (and at most what
// the response holds). With `reply`: the whole response.
CardResult CmdSelectDF(CardKey key, uint16_t fid, uint8_t* out = nullptr, CardReply* reply = nullptr);
// 00 A4 02 00 02 fid. With `out` (5 bytes): file type, fid, usable size (the
// response's size less 10, 0 if below), high byte first.
CardResult CmdSelectEF(CardKey key, uint16_t fid, uint8_t* out = nullptr, CardReply* reply = nullptr);
// 00 B0 P1 P2 n, n from 1 to 240: the first n response bytes.
CardResult CmdReadBinary(CardKey key, uint8_t* out, uint8_t p1, uint8_t p2, uint32_t n,
                         Secrecy secrecy = Secrecy::kPlain);
// 00 D6 P1 P2 n data, n at most 240 (0 is sent).
CardResult CmdUpdateBinary(CardKey key, const uint8_t* data, uint8_t p1, uint8_t p2, uint32_t n,
                           Secrecy secrecy = Secrecy::kPlain);
// 80 CA P1 P2 Le: the first Le response bytes.
CardResult CmdGetData(CardKey key, uint8_t* out, uint8_t p1, uint8_t p2, uint8_t le);

// GET DATA instances (P1 P2, Le).
constexpr uint8_t kDataPinInfo = 0x00;     // 1 byte
constexpr uint8_t kDataSerial = 0x01;      // 8 bytes
constexpr uint8_t kDataFreeSpace = 0x02;   // 2 bytes, high byte first
constexpr uint8_t kDataLoginState = 0x03;  // 1 byte

// The currently selected file from offset 0, in 240-byte pieces; n from 1 to
// 65535. Stops at the first failing piece (earlier pieces stay).
CardResult ReadWholeFile(CardKey key, uint8_t* out, uint32_t n, Secrecy secrecy = Secrecy::kPlain);
CardResult WriteWholeFile(CardKey key, const uint8_t* data, uint32_t n, Secrecy secrecy = Secrecy::kPlain);
