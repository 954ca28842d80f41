// Closing session-key, hash and MAC handles.
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    const uint32_t h = HandleValue(hHandle);
    LogPrintf("SKF_CloseHandle in:hHandle=%d \n", static_cast<int>(h));
    // The search order decides for a value in use in two tables. A value of 0
    // matches the first free key entry, which is cleared.
    if (int i = FindHandle(Sessions.keyh, h); i != kNoSlot) {
        ClearKeySlot(Sessions.keyh[i]);
        return SAR_OK;
    }
    if (int i = FindHandle(Sessions.hashh, h); i != kNoSlot) {
        ClearHashSlot(Sessions.hashh[i]);
        return SAR_OK;
    }
    if (int i = FindHandle(Sessions.mach, h); i != kNoSlot) {
        ClearMacSlot(Sessions.mach[i]);
        return SAR_OK;
    }
    return SAR_INVALIDHANDLEERR;
}
