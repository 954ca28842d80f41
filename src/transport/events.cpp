#include "transport/events.h"

#include <mutex>

#include "frame/entry.h"
#include "frame/log.h"
#include "platform/hid.h"
#include "platform/platform.h"
#include "platform/watcher.h"
#include "transport/discovery.h"

std::atomic<int32_t> DevIN_0{0};
std::atomic<int32_t> DevIN_1{0};
std::atomic<int32_t> DevOUT_0{0};
std::atomic<int32_t> DevOUT_1{0};
std::atomic<int32_t> WaitingForEvent{0};

namespace {

// Cancels asked for, and the count of them that have ended a wait. A wait
// ends when more were asked for than had ended one when it began, or
// arrive while it runs; so a cancel that finds no wait polling (one in its
// pause after an arrival, or none at all) ends the next wait instead of
// being overwritten by it.
std::atomic<uint64_t> cancel_requests{0};
std::atomic<uint64_t> cancels_ended{0};

void ClearPendingEvents() {
    DevIN_0 = 0;
    DevIN_1 = 0;
    DevOUT_0 = 0;
    DevOUT_1 = 0;
}

// True when a cancel ends the wait that began having seen `seen` ended ones.
bool CancelledSince(uint64_t seen) {
    const uint64_t requested = cancel_requests.load();
    if (requested == seen) return false;
    uint64_t ended = cancels_ended.load();
    while (ended < requested && !cancels_ended.compare_exchange_weak(ended, requested)) {
    }
    return true;
}

// May an arriving key with `tag` take `index`? Only when the key stored there
// is really gone: none is stored, the arrival is at its very path (so the
// old device left it), or a complete walk no longer meets it. A clear
// presence flag alone (after SKF_DisConnectDev, or a walk that stopped
// early) does not say that the stored key went, and handles named for the
// index would then reach the newcomer.
bool IndexFreeFor(int index, const std::string& tag) {
    const std::string stored = HidInstanceTag(index);
    if (stored.empty() || stored == tag) return true;
    return HidKeyGone(stored) == 1;
}

void OnArrival(const std::string& path) {
    // "DBT_DEVICEARRIVAL 插入\n"
    LogPrintf("DBT_DEVICEARRIVAL \xB2\xE5\xC8\xEB\n");
    ClearPendingEvents();
    const std::string tag = platform::InstanceTag(path);
    if (usbkey0_flag == 0 && IndexFreeFor(0, tag)) {
        LogPrintf("DBT_DEVICEARRIVAL 1\n");
        LogPrintf("DBT_DEVICEARRIVAL 11 %s %s\n", path.c_str(), tag.c_str());
        const int result = OpenHidKeyByTag(0, tag);
        LogPrintf("DBT_DEVICEARRIVAL 12 %d\n", result);
        if (result == 0) {
            usbkey0_flag = 1;
            DevIN_0 = 1;
        }
    } else if (usbkey1_flag == 0 && IndexFreeFor(1, tag)) {
        LogPrintf("DBT_DEVICEARRIVAL 2\n");
        LogPrintf("DBT_DEVICEARRIVAL 21 %s %s\n", path.c_str(), tag.c_str());
        const int result = OpenHidKeyByTag(1, tag);
        LogPrintf("DBT_DEVICEARRIVAL 22 %d\n", result);
        if (result == 0) {
            usbkey1_flag = 1;
            DevIN_1 = 1;
        }
    }
}

void OnRemoval() {
    ClearPendingEvents();
    // "DBT_DEVICEREMOVECOMPLETE 拔出\n"
    LogPrintf("DBT_DEVICEREMOVECOMPLETE \xB0\xCE\xB3\xF6\n");
    const int bret0 = HidKeyAbsent(HidInstanceTag(0));
    const int bret1 = HidKeyAbsent(HidInstanceTag(1));
    LogPrintf("bret0 = %d bret1 = %d\n", bret0, bret1);
    if (bret0 != 0 && usbkey0_flag == 1) {
        usbkey0_flag = 0;
        DevOUT_0 = 1;
    } else if (bret1 != 0 && usbkey1_flag == 1) {
        usbkey1_flag = 0;
        DevOUT_1 = 1;
    }
}

// ---- DeviceNotifyThread ----------------------------------------------------

class EventSink final : public platform::DeviceChangeSink {
  public:
    void OnDeviceChange(platform::DeviceChange change, const std::string& path) override {
        LogPrintf("WM_DEVICECHANGE \n");
        ::OnDeviceChange(
            change == platform::DeviceChange::kArrival ? kDbtDeviceArrival : kDbtDeviceRemoveComplete, path);
    }
    void OnWatchNote(const std::string& note) override { LogPrintf("%s\n", note.c_str()); }
};

// The thread, its loop and the sink, made at load and freed at unload.
struct Notifier {
    EventSink sink;
    std::unique_ptr<platform::DeviceWatchLoop> loop;
    platform::WorkerThread* thread = nullptr;
    bool watching = false;  // a watcher is installed
};

// Guards the pointers below. Constant-initialised with nothing to destroy,
// so it stays usable while the process ends.
std::mutex notify_lock;
Notifier* notifier = nullptr;
// A forked child's copy of its parent's notifier: its thread did not come
// along, so it can neither be joined nor destroyed; kept, unused.
Notifier* orphaned = nullptr;
bool unloaded = false;  // no new thread once the library is going away

void DeviceNotifyThread(void* arg) {
    auto* n = static_cast<Notifier*>(arg);
    n->loop->Run(n->sink);
}

// Under notify_lock.
void StartLocked() {
    auto n = std::make_unique<Notifier>();
    n->loop = platform::DeviceWatchLoop::Make();
    if (!n->loop) {
        LogPrintf("device watch: no wake-up descriptor, no key events\n");
        return;
    }
    n->thread = platform::StartWorkerThread(DeviceNotifyThread, n.get());
    if (n->thread == nullptr) {
        LogPrintf("device watch: DeviceNotifyThread did not start, no key events\n");
        return;
    }
    notifier = n.release();
}

// The first wait starts the watcher (and, in a forked child, a thread of
// the child's own).
void EnsureWatching() {
    std::lock_guard<std::mutex> guard(notify_lock);
    if (unloaded) return;
    if (notifier != nullptr && !notifier->loop->MadeInThisProcess()) {
        notifier->loop.reset();  // the child's copies of the descriptors
        orphaned = notifier;
        notifier = nullptr;
    }
    if (notifier == nullptr) StartLocked();
    if (notifier == nullptr || notifier->watching) return;
    notifier->loop->Install(platform::MakeDeviceWatcher(notifier->sink));
    notifier->watching = true;
}

}  // namespace

void OnDeviceChange(uint32_t change, const std::string& path) {
    LogPrintf("OnDeviceChange wParam = %d \n", static_cast<int>(change));
    LogPrintf("usbkey0_flag = %d usbkey1_flag = %d\n", usbkey0_flag.load(), usbkey1_flag.load());
    std::lock_guard<std::mutex> guard(DeviceEventLock());
    if (change == kDbtDeviceArrival) {
        OnArrival(path);
    } else if (change == kDbtDeviceRemoveComplete) {
        OnRemoval();
    }
}

uint32_t WaitForDeviceEvent(int* index) {
    EnsureWatching();
    const uint64_t seen = cancels_ended.load();
    {
        std::lock_guard<std::mutex> guard(DeviceEventLock());
        ClearPendingEvents();  // what happened before the call is not reported
    }
    // From here on every change is reported.
    WaitingForEvent = 1;
    for (;;) {
        // WaitingForEvent is cleared by every cancel, which also counts in
        // cancel_requests: the count alone decides, so that a cancel made
        // before this wait's store of 1 is not lost.
        if (CancelledSince(seen)) {
            WaitingForEvent = 0;
            return kDevEventNone;
        }
        uint32_t event = kDevEventNone;
        {
            std::lock_guard<std::mutex> guard(DeviceEventLock());
            if (DevIN_0 != 0) {
                LogPrintf("DevIN_0 \xB2\xE5\xC8\xEB\n");  // "DevIN_0 插入\n"
                DevIN_0 = 0;
                event = kDevEventArrived;
                *index = 0;
            } else if (DevIN_1 != 0) {
                LogPrintf("DevIN_1 \xB2\xE5\xC8\xEB\n");  // "DevIN_1 插入\n"
                DevIN_1 = 0;
                event = kDevEventArrived;
                *index = 1;
            } else if (DevOUT_0 != 0) {
                LogPrintf("DevOUT_0 \xB0\xCE\xB3\xF6\n");  // "DevOUT_0 拔出\n"
                DevOUT_0 = 0;
                event = kDevEventRemoved;
                *index = 0;
            } else if (DevOUT_1 != 0) {
                LogPrintf("DevOUT_1 \xB0\xCE\xB3\xF6\n");  // "DevOUT_1 拔出\n"
                DevOUT_1 = 0;
                event = kDevEventRemoved;
                *index = 1;
            }
        }
        if (event == kDevEventArrived) platform::SleepMs(kArrivalPauseMs);
        if (event != kDevEventNone) {
            WaitingForEvent = 0;
            return event;
        }
        platform::SleepMs(kEventPollMs);
    }
}

void CancelWaitForDeviceEvent() {
    WaitingForEvent = 0;
    ClearPendingEvents();
    cancel_requests.fetch_add(1);
}

void StartDeviceNotifyThread() {
    std::lock_guard<std::mutex> guard(notify_lock);
    if (notifier == nullptr && !unloaded) StartLocked();
}

void StopDeviceNotifyThread() {
    Notifier* n;
    {
        std::lock_guard<std::mutex> guard(notify_lock);
        unloaded = true;
        n = notifier;
        notifier = nullptr;
    }
    if (n != nullptr && n->loop->MadeInThisProcess()) {
        n->loop->Stop();
        platform::FinishWorkerThread(n->thread);
        delete n;  // closes the loop's and the watcher's descriptors
    } else if (n != nullptr) {
        n->loop.reset();
        std::lock_guard<std::mutex> guard(notify_lock);
        orphaned = n;
    }
}
