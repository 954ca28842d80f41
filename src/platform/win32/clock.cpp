// The clock on Windows: the system tick count and the local time.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

uint32_t TickMs() { return static_cast<uint32_t>(GetTickCount()); }

LocalTime Now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

void SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace platform
