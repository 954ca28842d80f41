/*
 * Forwards device event waits, cancels and thread control to the transport layer.
 */
#include "card/device_events.h"

#include "transport/discovery.h"
#include "transport/events.h"

// Event codes are passed on untranslated, so the build must stop if the two sets differ.
static_assert(kDeviceEventCancelled == kDevEventNone && kDeviceEventArrived == kDevEventArrived &&
              kDeviceEventRemoved == kDevEventRemoved);

DeviceEvent AwaitDeviceEvent() {
    DeviceEvent e;
    e.event = WaitForDeviceEvent(&e.index);
    return e;
}

void CancelDeviceEventWait() {
    CancelWaitForDeviceEvent();
}

void StartDeviceEvents() {
    StartDeviceNotifyThread();
}

void StopDeviceEvents() {
    // The thread must end before the HID layer it may use is released.
    StopDeviceNotifyThread();
    ReleaseHidLayer();
}
