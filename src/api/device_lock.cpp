// The device lock between callers: SKF_LockDev, SKF_UnlockDev, on the one
// machine-wide "OP_KEY" mutex. Neither takes the process-wide lock. The mutex
// belongs to the thread that locked: SKF_UnlockDev must run on that thread.
#include "card/keys.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

constexpr const char* kOpKeyMutexName = "OP_KEY";

NamedMutex* HeldMutex(const DeviceSlot& d) {
    return static_cast<NamedMutex*>(d.OpKeyMutex);
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    LogCallScope logCall;  // no KeyLock marks this call
    LogPrintf("SKF_LockDev \n");
    DeviceSlot* d = FindDevice(hDev);
    if (d == nullptr) return SAR_INVALIDHANDLEERR;
    if (!ProbeKey(d->szDevName)) {
        ResetSessionTables();
        return SAR_DEVICE_REMOVED;
    }
    if (d->OpKeyMutex != nullptr) return SAR_FAIL;  // this handle already holds the lock
    NamedMutex* m = CreateWorldMutex(false, kOpKeyMutexName);
    if (m == nullptr) return SAR_FAIL;
    d->OpKeyMutex = m;
    if (WaitNamedMutex(m, ulTimeOut)) return SAR_OK;
    d->OpKeyMutex = nullptr;
    return SAR_FAIL;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
    LogCallScope logCall;
    LogPrintf("SKF_UnlockDev \n");
    DeviceSlot* d = FindDevice(hDev);
    if (d == nullptr) return SAR_INVALIDHANDLEERR;
    if (d->OpKeyMutex == nullptr) return SAR_OK;
    ReleaseNamedMutex(HeldMutex(*d));
    d->OpKeyMutex = nullptr;
    return SAR_OK;
}
