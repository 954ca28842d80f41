// Device events: keys plugged in and pulled out.
//
// DeviceNotifyThread, started when the library is loaded, runs the platform's
// device watch loop; the device-change handler decides whether a change
// concerns key 0 or key 1, updates that key's presence flag
// (usbkey0_flag/usbkey1_flag, discovery.h) and raises one pending-event
// flag. WaitForDeviceEvent polls the pending-event flags.
//
// The watcher itself (udev monitor or virtual-key folder) is made at the
// first wait, on the waiting thread, so that the settings are read when
// first needed: a process that never waits keeps one idle thread blocked in
// poll on a descriptor of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The system's notification codes that the handler acts on.
constexpr uint32_t kDbtDeviceArrival = 0x8000;
constexpr uint32_t kDbtDeviceRemoveComplete = 0x8004;

// Event codes of a wait: 0 when it was cancelled.
constexpr uint32_t kDevEventNone = 0;
constexpr uint32_t kDevEventArrived = 1;
constexpr uint32_t kDevEventRemoved = 2;

constexpr uint32_t kEventPollMs = 300;     // a wait looks at the flags this often
constexpr uint32_t kArrivalPauseMs = 500;  // and lets an arrived key settle this long

// Pending events (0 or 1), changed under DeviceEventLock (frame/entry.h),
// except by a cancel, which clears them without it.
extern std::atomic<int32_t> DevIN_0;
extern std::atomic<int32_t> DevIN_1;
extern std::atomic<int32_t> DevOUT_0;
extern std::atomic<int32_t> DevOUT_1;
// 1 while a wait is in progress: from the moment every later change is
// reported until the wait returns; a cancel clears it.
extern std::atomic<int32_t> WaitingForEvent;

// The device-change handler: `change` is kDbtDeviceArrival or
// kDbtDeviceRemoveComplete (others are logged only), `path` the interface
// path. Runs on DeviceNotifyThread (tests call it directly).
void OnDeviceChange(uint32_t change, const std::string& path);

// Waits for the next arrival or removal after the call began. Returns the
// event code and, for an event, the HID index in *index. A cancel ends the
// wait in progress, or, when none is, the next wait, with kDevEventNone.
uint32_t WaitForDeviceEvent(int* index);
void CancelWaitForDeviceEvent();

// At load: starts DeviceNotifyThread. At unload: stops it, waits for it to
// end and closes its descriptors and its watcher's. Both are quiet on
// failure (no thread: waits report nothing and still end when cancelled).
void StartDeviceNotifyThread();
void StopDeviceNotifyThread();
