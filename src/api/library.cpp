// The library's entry and exit: a constructor and a destructor of the shared
// object take the place of the process attach and detach notifications.
#include "card/device_events.h"
#include "frame/entry.h"
#include "frame/log.h"

__attribute__((constructor)) static void LibraryAttach() {
    const int32_t module = RecordModuleHandle();
    LogPrintf("hModule = %d\n", module);
    DeviceEventLock();
    LogPrintf("\xBD\xF8\xB3\xCC\xB5\xF7\xD3\xC3 \n");  // "进程调用 \n"
    StartDeviceEvents();
}

__attribute__((destructor)) static void LibraryDetach() {
    LogPrintf("hModule = %d\n", LibraryModuleHandle());
    LogPrintf("\xBD\xF8\xB3\xCC\xCD\xA3\xD6\xB9 \n\n\n");  // "进程停止 \n\n\n"
    StopDeviceEvents();
}
