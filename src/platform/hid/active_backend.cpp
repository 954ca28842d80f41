// The choice of the HID backend when the HID layer is first needed: virtual
// keys over TCP when SKF_VT_VKEY_TCP is set and not empty, virtual keys in a
// folder when SKF_VT_VKEY_DIR is, hidapi otherwise; and the replacement that
// tests install in its place.
#include <atomic>
#include <mutex>

#include "platform/hid.h"
#include "platform/platform.h"

namespace platform {

namespace {
std::atomic<HidBackend*> test_backend{nullptr};
// Made once, when first needed; freed only when the library is unloaded.
// The lock is constant-initialised with nothing to destroy.
std::atomic<HidBackend*> chosen_backend{nullptr};
std::mutex choose_lock;
std::string SettingText(const char* name) {
    const char* v = Setting(name);
    return v != nullptr ? v : "";
}
bool SettingGiven(const char* name) { return !SettingText(name).empty(); }
}  // namespace

HidBackendChoice ChosenHidBackend() {
    if (SettingGiven("SKF_VT_VKEY_TCP")) return HidBackendChoice::kVirtualTcp;
    if (SettingGiven("SKF_VT_VKEY_DIR")) return HidBackendChoice::kVirtualFolder;
    return HidBackendChoice::kHidapi;
}

HidBackend& ActiveHidBackend() {
    if (HidBackend* b = test_backend.load(std::memory_order_acquire)) return *b;
    if (HidBackend* b = chosen_backend.load(std::memory_order_acquire)) return *b;
    std::lock_guard<std::mutex> guard(choose_lock);
    HidBackend* b = chosen_backend.load(std::memory_order_relaxed);
    if (b == nullptr) {
        switch (ChosenHidBackend()) {
            case HidBackendChoice::kVirtualTcp:
                b = MakeVirtualKeyTcpBackend(SettingText("SKF_VT_VKEY_TCP")).release();
                break;
#ifdef _WIN32
            case HidBackendChoice::kVirtualFolder:  // Windows has no folder of Unix sockets
            case HidBackendChoice::kHidapi:
                b = MakeSetupApiBackend().release();
                break;
#else
            case HidBackendChoice::kVirtualFolder:
                b = MakeVirtualKeyBackend(SettingText("SKF_VT_VKEY_DIR")).release();
                break;
            case HidBackendChoice::kHidapi:
                b = MakeHidapiBackend().release();
                break;
#endif
        }
        chosen_backend.store(b, std::memory_order_release);
    }
    return *b;
}

void ReleaseActiveHidBackend() {
    delete chosen_backend.exchange(nullptr, std::memory_order_acq_rel);
}

void SetHidBackendForTest(HidBackend* backend) {
    test_backend.store(backend, std::memory_order_release);
}

std::string InstanceTag(const std::string& path) {
    return ActiveHidBackend().Tag(path);
}

}  // namespace platform
