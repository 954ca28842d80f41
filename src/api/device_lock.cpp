// The device lock between callers: SKF_LockDev, SKF_UnlockDev, on the one
// machine-wide "OP_KEY" mutex. Neither takes the process-wide lock. The mutex
// belongs to the thread that locked: SKF_UnlockDev must run on that thread.
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"
#include "transport/exchange.h"

namespace {

constexpr const char* kOpKeyMutexName = "OP_KEY";

platform::WorldMutex* HeldMutex(const DeviceSlot& d) {
    return static_cast<platform::WorldMutex*>(d.OpKeyMutex);
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    LogPrintf("SKF_LockDev \n");
    const int slot = FindLiveHandle(Sessions.devh, HandleValue(hDev));
    if (slot == kNoSlot) return SAR_INVALIDHANDLEERR;
    DeviceSlot& d = Sessions.devh[slot];
    if (!ProbeKey(d.szDevName)) {
        ResetSessionTables();
        return SAR_DEVICE_REMOVED;
    }
    if (d.OpKeyMutex != nullptr) return SAR_FAIL;  // this handle already holds the lock
    platform::WorldMutex* m = CreateWorldMutex(false, kOpKeyMutexName);
    if (m == nullptr) return SAR_FAIL;
    d.OpKeyMutex = m;
    const platform::WaitResult r = platform::WaitWorldMutex(m, ulTimeOut);
    if (r == platform::WaitResult::kAcquired) return SAR_OK;
    // An abandoned result made this thread the owner: give it back. After a
    // time-out or a failure there is nothing to give back.
    if (r == platform::WaitResult::kAbandoned) platform::ReleaseWorldMutex(m);
    d.OpKeyMutex = nullptr;
    return SAR_FAIL;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
    LogPrintf("SKF_UnlockDev \n");
    const int slot = FindLiveHandle(Sessions.devh, HandleValue(hDev));
    if (slot == kNoSlot) return SAR_INVALIDHANDLEERR;
    DeviceSlot& d = Sessions.devh[slot];
    if (d.OpKeyMutex == nullptr) return SAR_OK;
    platform::ReleaseWorldMutex(HeldMutex(d));
    d.OpKeyMutex = nullptr;
    return SAR_OK;
}
