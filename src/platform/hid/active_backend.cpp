// The choice of the HID backend: the virtual one when SKF_VT_VKEY_DIR is set
// when the HID layer is first needed, hidapi otherwise; and the replacement
// that tests install in its place.
#include <atomic>

#include "platform/hid.h"
#include "platform/platform.h"

namespace platform {

namespace {
std::atomic<HidBackend*> test_backend{nullptr};
}  // namespace

HidBackend& ActiveHidBackend() {
    if (HidBackend* b = test_backend.load(std::memory_order_acquire)) return *b;
    // Made once, when first needed, and never destroyed: the device-event
    // thread may still use it while the process ends.
    static HidBackend* chosen = [] {
        const char* dir = Setting("SKF_VT_VKEY_DIR");
        if (dir != nullptr && *dir != '\0') return MakeVirtualKeyBackend(dir).release();
        return MakeHidapiBackend().release();
    }();
    return *chosen;
}

void SetHidBackendForTest(HidBackend* backend) {
    test_backend.store(backend, std::memory_order_release);
}

std::string InstanceTag(const std::string& path) {
    return ActiveHidBackend().Tag(path);
}

}  // namespace platform
