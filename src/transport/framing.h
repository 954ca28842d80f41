// One command/response exchange in 65-byte feature reports.
//
// Command: the bytes unchanged, 64 to a report (report id 0 first), the last
// report zero-padded; a command of a multiple of 64 bytes ends with a full
// report. Response: the reports' payloads joined form
//   L (2, high byte first) || data (L) || SW1 SW2 || padding
// of which the caller gets data || SW1 SW2 (L + 2 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hid.h"

constexpr size_t kReportPayload = 64;
constexpr size_t kMaxCommandLength = 16383;              // the count of full payloads fits one byte
constexpr size_t kMaxResponseStream = 3072;              // L + 4 at most
constexpr size_t kMaxResponse = kMaxResponseStream - 2;  // data and status word, 3070 bytes

// The exchange on one device. True on success: `response` holds L + 2 bytes
// and *responseLength is L + 2. False on any failure (a failed send or read,
// a command of more than kMaxCommandLength bytes, a stream over 3072 bytes,
// a response longer than `capacity`): `response` and *responseLength are
// then untouched, and no report is read after the one that showed the
// failure.
bool HidExchangeOn(platform::HidDevice& device, const uint8_t* command, size_t commandLength,
                   uint8_t* response, size_t capacity, uint32_t* responseLength);

// The exchange with the key at HID index 0 or 1 (HidDeviceHandle). False for
// another index or when the index has no handle.
bool HidExchange(int index, const uint8_t* command, size_t commandLength, uint8_t* response, size_t capacity,
                 uint32_t* responseLength);
