// Physical keys come and go as hidraw nodes: libudev's monitor on subsystem
// hidraw reports them with the node path, which is the path hidapi lists.
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/watchers.h"

namespace platform {

namespace {

// Allocated on first use and never deleted, so the mutex outlives static destruction and a late
// caller still finds it valid. It guards the factory that TestFactory() returns.
std::mutex& FactoryLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Read or assign only with FactoryLock() held. It starts out empty, which MakeHidrawWatcher takes
// as the choice of the real udev source.
HidrawSourceFactory& TestFactory() {
    static HidrawSourceFactory* f = new HidrawSourceFactory();
    return *f;
}

// Reads errno, so call it straight after the failing call, before any cleanup that could overwrite
// it.
std::string ErrnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Owns one reference to the context and one to the monitor, and drops both when destroyed.
class UdevSource final : public HidrawEventSource {
  public:
    UdevSource(udev* u, udev_monitor* m) : udev_(u), monitor_(m) {}
    ~UdevSource() override {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    UdevSource(const UdevSource&) = delete;
    UdevSource& operator=(const UdevSource&) = delete;

    int Descriptor() const override { return udev_monitor_get_fd(monitor_); }

    // Takes one queued event; false means none could be received now. The strings belong to the
    // udev device, so they are copied before it is released; a missing one becomes empty.
    bool Next(HidrawEvent* event) override {
        udev_device* d = udev_monitor_receive_device(monitor_);  // the socket does not block
        if (d == nullptr) return false;
        const char* action = udev_device_get_action(d);
        const char* subsystem = udev_device_get_subsystem(d);
        const char* node = udev_device_get_devnode(d);
        event->action = action != nullptr ? action : "";
        event->subsystem = subsystem != nullptr ? subsystem : "";
        event->devnode = node != nullptr ? node : "";
        udev_device_unref(d);
        return true;
    }

  private:
    udev* udev_;
    udev_monitor* monitor_;
};

class HidrawWatcher final : public DeviceWatcher {
  public:
    explicit HidrawWatcher(std::unique_ptr<HidrawEventSource> source) : source_(std::move(source)) {}

    int Descriptor() const override { return source_ ? source_->Descriptor() : -1; }

    // The count is tested before Next, so with 70 events queued the first 64 are taken and the
    // other 6 stay in the source. Skipped events count towards the 64 too.
    void Deliver(DeviceChangeSink& sink) override {
        if (!source_) return;
        HidrawEvent e;
        // A bounded batch per wake-up: what is left makes the descriptor
        // readable again.
        for (int i = 0; i < 64 && source_->Next(&e); ++i) {
            if (e.subsystem != "hidraw" || e.devnode.empty()) continue;
            // Other actions, such as "change", report nothing.
            if (e.action == "add") {
                sink.OnDeviceChange(DeviceChange::kArrival, e.devnode);
            } else if (e.action == "remove") {
                sink.OnDeviceChange(DeviceChange::kRemoval, e.devnode);
            }
        }
    }

  private:
    std::unique_ptr<HidrawEventSource> source_;
};

}  // namespace

// On failure returns nullptr with the reason in `why`, having released whatever was acquired; on
// success `why` is left untouched.
std::unique_ptr<HidrawEventSource> OpenUdevHidrawSource(std::string* why) {
    udev* u = udev_new();
    if (u == nullptr) {
        *why = ErrnoText("udev_new");
        return nullptr;
    }
    // "udev" selects events sent after the daemon has processed its rules, unlike the raw "kernel"
    // ones.
    udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
    if (m == nullptr) {
        *why = ErrnoText("udev_monitor_new_from_netlink");
        udev_unref(u);
        return nullptr;
    }
    if (udev_monitor_filter_add_match_subsystem_devtype(m, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(m) < 0) {
        *why = ErrnoText("udev_monitor_enable_receiving");
        udev_monitor_unref(m);
        udev_unref(u);
        return nullptr;
    }
    // Without a running udev daemon the monitor opens but never hears of a
    // device: say so, since no key event will then come.
    if (access("/run/udev/control", F_OK) != 0) {
        *why = "udev is not running (no /run/udev/control)";
        udev_monitor_unref(m);
        udev_unref(u);
        return nullptr;
    }
    // Both references pass to the source here.
    return std::make_unique<UdevSource>(u, m);
}

void SetHidrawSourceForTest(HidrawSourceFactory factory) {
    std::lock_guard<std::mutex> guard(FactoryLock());
    TestFactory() = std::move(factory);
}

std::unique_ptr<DeviceWatcher> MakeHidrawWatcher(DeviceChangeSink& sink) {
    HidrawSourceFactory factory;
    {
        // Copies the factory so that it runs without the lock held; one that calls
        // SetHidrawSourceForTest does not deadlock.
        std::lock_guard<std::mutex> guard(FactoryLock());
        factory = TestFactory();
    }
    std::string why;
    std::unique_ptr<HidrawEventSource> source = factory ? factory(&why) : OpenUdevHidrawSource(&why);
    if (!source) {
        sink.OnWatchNote("device watch: no udev monitor (" + why + "), no physical key events");
    }
    // A watcher is returned even without a source: its descriptor is -1, so the loop leaves it out
    // of the poll.
    return std::make_unique<HidrawWatcher>(std::move(source));
}

}  // namespace platform
