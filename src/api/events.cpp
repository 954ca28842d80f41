// Device events: SKF_WaitForDevEvent, SKF_CancelWaitForDevEvent. Neither
// takes the process-wide lock: a wait may last as long as the caller likes.
#include <cstring>

#include "card/device_events.h"
#include "frame/codes.h"
#include "frame/log.h"
#include "skf.h"

namespace {
constexpr ULONG kReportedNameLength = kDeviceNameLength + 1;  // with its NUL
}  // namespace

// szDevName must hold 22 bytes. A cancelled wait leaves szDevName as it was
// and sets *pulDevNameLen and *pulEvent to 0, so that a caller looping on
// the event code stops. Null arguments: SAR_INVALIDPARAMERR, no wait.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen,
                                                          ULONG* pulEvent) {
    LogPrintf("SKF_WaitForDevEvent \n");
    if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr) return SAR_INVALIDPARAMERR;
    const DeviceEvent e = AwaitDeviceEvent();
    if (e.event == kDeviceEventCancelled) {
        *pulDevNameLen = 0;
        *pulEvent = 0;
        return SAR_OK;
    }
    std::memcpy(szDevName, kDeviceNames[e.index], kReportedNameLength);
    *pulDevNameLen = kReportedNameLength;
    *pulEvent = e.event;
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_CancelWaitForDevEvent() {
    LogPrintf("SKF_CancelWaitForDevEvent \n");
    CancelDeviceEventWait();
    return SAR_OK;
}
