// Device arrival and removal as the exported event functions see them: the
// waits and cancels of the transport's device events.
#pragma once

#include <cstdint>

constexpr uint32_t kDeviceEventCancelled = 0;
constexpr uint32_t kDeviceEventArrived = 1;
constexpr uint32_t kDeviceEventRemoved = 2;

struct DeviceEvent {
    uint32_t event = kDeviceEventCancelled;
    int index = 0;  // the HID index (0 or 1) of an arrival or removal
};

// Waits for the next arrival or removal after the call began; a cancel ends
// it with kDeviceEventCancelled.
DeviceEvent AwaitDeviceEvent();
// Ends the wait in progress, or the next one when none is in progress.
void CancelDeviceEventWait();

// Library load and unload: the device-notification thread starts at load;
// at unload it is stopped and joined, and what arrivals and enumerations
// opened is released.
void StartDeviceEvents();
void StopDeviceEvents();
