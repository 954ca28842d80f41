// The command exchange: one command and its response with the key at a HID
// index, logged as the key's traffic.
#pragma once

#include <cstddef>
#include <cstdint>

// What TransmitApdu leaves out of the log for commands that carry secrets
// (the heading lines are always written).
enum TransmitSecrecy : unsigned {
    kDumpAll = 0,
    kNoCommandDump = 1,   // the command carries a PIN, a key value or a private-key part
    kNoResponseDump = 2,  // the response carries a private-key part or decrypted data
};

// Sends a command to the key at `index` (0 or 1; any other index fails with
// nothing sent). True when the exchange succeeded, whatever the status
// word: `response` holds the data and SW1 SW2, and *responseLength counts
// both. A response longer than `capacity` fails the exchange. Commands to
// key 0 are logged with their dumps, those to key 1 not at all.
bool TransmitApdu(int32_t index, const uint8_t* command, size_t commandLength, uint8_t* response,
                  size_t capacity, uint32_t* responseLength, unsigned secrecy = kDumpAll);
