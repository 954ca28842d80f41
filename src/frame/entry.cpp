// The library's process-wide entry state: the module handle logged on every
// line and the lock of the device-event flags. The load and unload hooks
// themselves are in api/library.cpp, above every layer they start and stop.
#include "frame/entry.h"

#include "platform/platform.h"

namespace {
int32_t module_handle = 0;
}

int32_t LibraryModuleHandle() {
    return module_handle;
}

int32_t RecordModuleHandle() {
    module_handle = platform::ModuleHandle();
    return module_handle;
}

std::mutex& DeviceEventLock() {
    static std::mutex m;
    return m;
}
