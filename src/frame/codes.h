// Codes of the card-command layer and the device names.
#pragma once

#include <cstdint>

// Card-command results. They never reach a caller of an exported function:
// every exported function translates them into a SAR_ code.
constexpr uint32_t kCardOk = 0;
constexpr uint32_t SCARD_E_UNEXPECTED = 0x8010001F;   // exchange failed or status word not 9000
constexpr uint32_t E_INVALIDARG = 0x80070057;         // a length outside the command's range; nothing sent
constexpr uint32_t SCARD_W_CHV_BLOCKED = 0x8010006C;  // PIN commands: the PIN is blocked

// The two device names (21 characters and a NUL), by HID index.
constexpr int kDeviceNameLength = 21;
inline constexpr const char* kDeviceNames[2] = {"Veltrane UsbKey HID 0", "Veltrane UsbKey HID 1"};
