// The command exchange: every card command goes to the current key, the one
// at CurrentHidIndex, through TransmitApdu.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The current key: -1 at load (every command then fails without an
// exchange), then 0 or 1. Changed only by SelectHidByName and ProbeKey.
extern std::atomic<int32_t> CurrentHidIndex;

// What TransmitApdu leaves out of the log for commands that carry secrets
// (the heading lines are always written).
enum TransmitSecrecy : unsigned {
    kDumpAll = 0,
    kNoCommandDump = 1,   // the command carries a PIN, a key value or a private-key part
    kNoResponseDump = 2,  // the response carries a private-key part or decrypted data
};

// Sends a command to the current key. True when the exchange succeeded,
// whatever the status word: `response` holds the data and SW1 SW2, and
// *response_length counts both. A response longer than `capacity` fails the
// exchange. Commands to key 0 are logged with their dumps, those to key 1
// not at all.
bool TransmitApdu(const uint8_t* command, size_t command_length, uint8_t* response, size_t capacity,
                  uint32_t* response_length, unsigned secrecy = kDumpAll);

// Whether a name's first 21 characters are the device name of `index`.
bool NameIsDevice(const char* name, int index);

// Makes the named key current (a name that is neither device name leaves the
// current key). Always true.
bool SelectHidByName(const char* name);

// Whether the named key answers GET CHALLENGE with 9000; makes it current.
// Its exchanges are neither dumped nor kept in LastSw1/LastSw2.
bool ProbeKey(const char* name);
