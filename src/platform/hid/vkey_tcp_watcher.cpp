// Arrivals and removals of virtual keys over TCP, found by listing them
// periodically: a TCP port has no folder or monitor to watch.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/watcher.h"

namespace platform {

namespace {

class TcpKeyListingWatcher final : public DeviceWatcher {
  public:
    explicit TcpKeyListingWatcher(int periodMs) : period_ms_(periodMs), present_(List()) {}

    int Descriptor() const override { return -1; }
    void Deliver(DeviceChangeSink& sink) override { (void)sink; }
    int RecoverAfterMs() const override { return period_ms_; }

    void Recover(DeviceChangeSink& sink) override {
        std::vector<std::string> now = List();
        for (const auto& p : present_) {
            if (!std::binary_search(now.begin(), now.end(), p)) sink.OnDeviceChange(DeviceChange::kRemoval, p);
        }
        for (const auto& p : now) {
            if (!std::binary_search(present_.begin(), present_.end(), p)) {
                sink.OnDeviceChange(DeviceChange::kArrival, p);
            }
        }
        present_ = std::move(now);
    }

  private:
    static std::vector<std::string> List() {
        std::vector<std::string> keys = ActiveHidBackend().ListInterfaces();
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    const int period_ms_;
    std::vector<std::string> present_;  // sorted
};

}  // namespace

std::unique_ptr<DeviceWatcher> MakeVirtualKeyTcpWatcher(int periodMs) {
    return std::make_unique<TcpKeyListingWatcher>(periodMs);
}

}  // namespace platform
