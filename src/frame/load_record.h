// What the keys hold in their working memory, as far as the library knows:
// one record for the whole machine, in shared memory beside the
// process-wide lock ("HIDKEY_H_SKF_LOADS", under SKF_VT_MUTEX_NAMESPACE).
//
// Every key-value load that the library makes for a session-key handle gets
// a load id, unique on the machine (a 64-bit counter that starts at a random
// value when the record is made, so ids never repeat across records). The
// record keeps, per key (by its instance tag) and per cipher, the id of the
// load the key holds now, or 0 when that is not known. A handle that keeps
// the id of its own last load may skip loading again while the record still
// shows that id. Anything that may change the key's memory without a
// recorded load forgets: raw commands, failed exchanges, a key opened anew,
// a lock whose owner died, and the library's own loads (device
// authentication, unwrapping keys). An unknown state only costs a load;
// a missing record (it cannot be mapped) makes every state unknown.
//
// Read and written under the process-wide lock, except ForgetKeyLoads, which
// the device events call without it (its stores are atomic).
#pragma once

#include <cstdint>
#include <string>

// The key's ciphers with a key memory each (P1 of the key-loading command
// minus 1).
enum class KeyCipher : int { kSm1 = 0, kSsf33 = 1, kSm4 = 2, kDes3 = 3 };
constexpr int kKeyCiphers = 4;

constexpr const char* kLoadRecordName = "HIDKEY_H_SKF_LOADS";

// Makes the record if it is missing, once per process (under the lock), so
// that the uses without `make` find it mapped instead of asking the system
// for a missing object on every call.
void MakeLoadRecord();

// The id of the load that the key with this tag holds for the cipher; 0 when
// not known.
uint64_t HeldLoad(const std::string& tag, KeyCipher cipher);

// A load is about to be sent: the cipher's memory is unknown until
// NoteLoadDone records the id this returns (never 0; 0 when there is no
// record, and then nothing is ever skipped).
uint64_t BeginLoad(const std::string& tag, KeyCipher cipher);
void NoteLoadDone(const std::string& tag, KeyCipher cipher, uint64_t id);

// The cipher's memory, or all of a key's, or every key's, is not known.
void ForgetLoad(const std::string& tag, KeyCipher cipher);
void ForgetKeyLoads(const std::string& tag);
void ForgetAllLoads();
