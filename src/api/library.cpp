// The library's entry and exit hooks (platform/entry.h): the log lines of
// process and thread attach and detach, the device-event thread started and
// stopped.
#include "card/device_events.h"
#include "frame/entry.h"
#include "frame/log.h"
#include "platform/entry.h"

void OnLibraryLoad() {
    const int32_t module = RecordModuleHandle();
    LogPrintf("hModule = %d\n", module);
    DeviceEventLock();
    LogPrintf("\xBD\xF8\xB3\xCC\xB5\xF7\xD3\xC3 \n");  // "进程调用 \n"
    if (platform::kThreadsAtLoad) StartDeviceEvents();
}

void OnLibraryUnload(bool process_ending) {
    LogPrintf("hModule = %d\n", LibraryModuleHandle());
    LogPrintf("\xBD\xF8\xB3\xCC\xCD\xA3\xD6\xB9 \n\n\n");  // "进程停止 \n\n\n"
    // A process that is ending has no other threads left to stop.
    if (!process_ending) StopDeviceEvents();
}

void OnThreadAttach() {
    LogPrintf("hModule = %d\n", LibraryModuleHandle());
    LogPrintf("\xCF\xDF\xB3\xCC\xB5\xF7\xD3\xC3 \n");  // "线程调用 \n"
}

void OnThreadDetach() {
    LogPrintf("hModule = %d\n", LibraryModuleHandle());
    LogPrintf("\xCF\xDF\xB3\xCC\xCD\xA3\xD6\xB9 \n");  // "线程停止 \n"
}
