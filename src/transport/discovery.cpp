#include "transport/discovery.h"

#include <new>
#include <utility>

#include "frame/load_record.h"
#include "frame/log.h"

std::atomic<int32_t> usbkey0_flag{0};
std::atomic<int32_t> usbkey1_flag{0};

namespace {

// HidDeviceHandle[2] and HidInstanceTag[2]. Never destroyed (a caller may use
// them while the process ends), and kept in the library's own storage, so
// that an unloaded library leaves no allocation behind; emptied at unload.
struct KeySlots {
    std::mutex lock;
    HidHandle handle[2];
    std::string tag[2];
};

alignas(KeySlots) unsigned char slots_storage[sizeof(KeySlots)];
std::atomic<KeySlots*> slots_made{nullptr};

KeySlots& Slots() {
    static KeySlots* slots = [] {
        auto* s = new (slots_storage) KeySlots();
        slots_made.store(s, std::memory_order_release);
        return s;
    }();
    return *slots;
}

void Store(int index, HidHandle handle, std::string tag) {
    // A key opened anew may have been pulled and plugged in since its last
    // recorded load: what it holds is not known.
    if (handle) ForgetKeyLoads(tag);
    KeySlots& s = Slots();
    HidHandle old;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        old = std::exchange(s.handle[index], std::move(handle));
        s.tag[index] = std::move(tag);
    }
    // `old` is closed here, outside the slot lock, unless an exchange still
    // holds it.
}

struct FoundKey {
    HidHandle handle;
    std::string tag;
};

// Walks the interfaces n = 0, 1, ... until one does not open, calling
// `onKey` for every key (non-keys are closed at once). `onKey` returns
// false to stop. False when reading an interface's attributes failed.
template <class OnKey>
bool WalkKeys(OnKey onKey) {
    platform::HidBackend& backend = platform::ActiveHidBackend();
    for (const std::string& note : backend.TakeNotes()) LogPrintf("%s\n", note.c_str());
    const std::vector<std::string> interfaces = backend.ListInterfaces();
    for (size_t n = 0;; ++n) {
        std::string tag;
        HidHandle h = OpenHidInterface(interfaces, n, &tag);
        if (!h) return true;
        platform::HidAttributes a;
        if (!h->device->GetAttributes(&a)) return false;
        if (!IsKeyIdentity(a)) continue;  // closed as `h` goes
        if (!onKey(FoundKey{std::move(h), std::move(tag)})) return true;
    }
}

}  // namespace

bool IsKeyIdentity(const platform::HidAttributes& a) {
    return (kKeyVendorId == 0 || a.vendor_id == kKeyVendorId) &&
           (kKeyProductId == 0 || a.product_id == kKeyProductId) &&
           (kKeyRelease == 0 || a.release == kKeyRelease);
}

HidHandle OpenHidInterface(const std::vector<std::string>& interfaces, size_t n, std::string* tag) {
    if (n >= interfaces.size()) return nullptr;
    std::unique_ptr<platform::HidDevice> dev = platform::ActiveHidBackend().Open(interfaces[n]);
    if (!dev) return nullptr;
    *tag = platform::InstanceTag(interfaces[n]);
    auto h = std::make_shared<HidKeyHandle>();
    h->device = std::move(dev);
    return h;
}

HidHandle EnumerateHidKey(int index) {
    if (index != 0 && index != 1) return nullptr;
    Store(index, nullptr, std::string());
    std::vector<FoundKey> found;
    int matched = 0;
    bool ok = WalkKeys([&](FoundKey k) {
        ++matched;
        if (found.size() < kMaxRecordedKeys) found.push_back(std::move(k));  // further ones are closed
        return true;
    });
    if (!ok) return nullptr;
    const FoundKey* chosen = nullptr;
    if (matched == 2) {
        chosen = &found[static_cast<size_t>(index)];
    } else if (index == 0 && !found.empty()) {
        chosen = &found[0];
    }
    if (chosen == nullptr) return nullptr;
    Store(index, chosen->handle, chosen->tag);
    return chosen->handle;
}

int OpenHidKeyByTag(int index, const std::string& tag) {
    if (index != 0 && index != 1) return kTagNotFound;
    int result = kTagNotFound;
    WalkKeys([&](FoundKey k) {
        if (k.tag != tag) return true;
        Store(index, std::move(k.handle), std::move(k.tag));
        result = 0;
        return false;
    });
    return result;
}

int HidKeyAbsent(const std::string& tag) {
    std::string recorded[2];
    int count = 0;
    bool ok = WalkKeys([&](FoundKey k) {
        if (count < 2) recorded[count++] = std::move(k.tag);
        return true;
    });
    if (!ok) return kTagNotFound;
    return (tag == recorded[0] || tag == recorded[1]) ? 0 : 1;
}

int HidKeyGone(const std::string& tag) {
    bool seen = false;
    bool ok = WalkKeys([&](FoundKey k) {
        seen = k.tag == tag;
        return !seen;
    });
    if (seen) return 0;
    return ok ? 1 : kTagNotFound;
}

HidHandle HidDeviceHandle(int index) {
    if (index != 0 && index != 1) return nullptr;
    KeySlots& s = Slots();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.handle[index];
}

std::string HidInstanceTag(int index) {
    if (index != 0 && index != 1) return std::string();
    KeySlots& s = Slots();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.tag[index];
}

void ForgetHidKeys() {
    KeySlots* s = slots_made.load(std::memory_order_acquire);
    if (s == nullptr) return;  // never used: nothing to close
    HidHandle old[2];
    {
        std::lock_guard<std::mutex> guard(s->lock);
        for (int i = 0; i < 2; ++i) {
            old[i] = std::move(s->handle[i]);
            std::string().swap(s->tag[i]);  // its storage too
        }
    }
    // The handles are closed here, outside the slot lock, unless an exchange
    // still holds one.
}

void ReleaseHidLayer() {
    ForgetHidKeys();
    platform::ReleaseActiveHidBackend();
}

void ForgetHidKeysForTest() {
    ForgetHidKeys();
}
