// The choice of the HID backend: the virtual one when SKF_VT_VKEY_DIR is set
// when the HID layer is first needed, hidapi otherwise; and the replacement
// that tests install in its place.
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
}  // namespace

HidBackend& ActiveHidBackend() {
    if (HidBackend* b = test_backend.load(std::memory_order_acquire)) return *b;
    if (HidBackend* b = chosen_backend.load(std::memory_order_acquire)) return *b;
    std::lock_guard<std::mutex> guard(choose_lock);
    HidBackend* b = chosen_backend.load(std::memory_order_relaxed);
    if (b == nullptr) {
#ifdef _WIN32
        b = MakeSetupApiBackend().release();
#else
        const char* dir = Setting("SKF_VT_VKEY_DIR");
        b = (dir != nullptr && *dir != '\0') ? MakeVirtualKeyBackend(dir).release()
                                             : MakeHidapiBackend().release();
#endif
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
