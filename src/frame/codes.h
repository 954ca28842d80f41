// Codes of the card-command layer and the last status word.
#pragma once

#include <cstdint>

// Card-command results. They never reach a caller of an exported function:
// every exported function translates them into a SAR_ code.
constexpr uint32_t kCardOk = 0;
constexpr uint32_t SCARD_E_UNEXPECTED = 0x8010001F;  // exchange failed or status word not 9000
constexpr uint32_t E_INVALIDARG = 0x80070057;        // a length outside the command's range; nothing sent
constexpr uint32_t SCARD_W_CHV_BLOCKED = 0x8010006C; // PIN commands: the PIN is blocked

// The status word of the last answered card command. A command whose
// exchange failed leaves them as they were (unless its family says
// otherwise).
extern uint8_t LastSw1;
extern uint8_t LastSw2;

inline void StoreLastSw(uint8_t sw1, uint8_t sw2) {
    LastSw1 = sw1;
    LastSw2 = sw2;
}
inline bool LastSwIs(uint8_t sw1, uint8_t sw2) { return LastSw1 == sw1 && LastSw2 == sw2; }

// The two device names (21 characters and a NUL), by HID index.
constexpr int kDeviceNameLength = 21;
inline constexpr const char* kDeviceNames[2] = {"Veltrane UsbKey HID 0", "Veltrane UsbKey HID 1"};
