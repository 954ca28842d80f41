// The library's entry and exit: a constructor and a destructor of the shared
// object take the place of the process attach and detach notifications.
#include "frame/entry.h"

#include "frame/log.h"
#include "platform/platform.h"
#include "transport/discovery.h"
#include "transport/events.h"

namespace {
int32_t module_handle = 0;
}

int32_t LibraryModuleHandle() { return module_handle; }

std::mutex& DeviceEventLock() {
    static std::mutex m;
    return m;
}

__attribute__((constructor)) static void LibraryAttach() {
    module_handle = platform::ModuleHandle();
    LogPrintf("hModule = %d\n", module_handle);
    DeviceEventLock();
    LogPrintf("\xBD\xF8\xB3\xCC\xB5\xF7\xD3\xC3 \n");  // "进程调用 \n"
    StartDeviceNotifyThread();
}

__attribute__((destructor)) static void LibraryDetach() {
    LogPrintf("hModule = %d\n", module_handle);
    LogPrintf("\xBD\xF8\xB3\xCC\xCD\xA3\xD6\xB9 \n\n\n");  // "进程停止 \n\n\n"
    StopDeviceNotifyThread();
    // What arrivals and enumerations opened goes with the library.
    ReleaseHidLayer();
}
