// Library load and unload.
#pragma once

#include <cstdint>
#include <mutex>

// The module handle logged at the start of every log line: the low 32 bits
// of the library's load address, stored at load.
int32_t LibraryModuleHandle();
// Stores the module handle at load and returns it.
int32_t RecordModuleHandle();

// Guards the device-event flags shared with the device-notification thread.
std::mutex& DeviceEventLock();
