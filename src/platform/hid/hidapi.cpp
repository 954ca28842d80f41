// Physical keys through hidapi's hidraw backend.
//
// On Windows an interface opened with no access rights always opens; on
// Linux a hidraw node opens only for users allowed to (keyboards are
// usually root's). So that an interface the user may not open does not end
// a walk before the keys, an interface whose node cannot be opened still
// opens here as long as the system lists it: its attributes come from the
// listing, and its feature-report exchanges fail.
#include <hidapi/hidapi.h>

#include <cstring>
#include <mutex>

#include "platform/hid.h"

namespace platform {

namespace {

void InitHidapiOnce() {
    static std::once_flag once;
    std::call_once(once, [] { hid_init(); });
}

class HidapiDevice final : public HidDevice {
  public:
    HidapiDevice(hid_device* dev, const HidAttributes& attributes) : dev_(dev), attributes_(attributes) {}
    ~HidapiDevice() override {
        if (dev_ != nullptr) hid_close(dev_);
    }
    HidapiDevice(const HidapiDevice&) = delete;
    HidapiDevice& operator=(const HidapiDevice&) = delete;

    bool GetAttributes(HidAttributes* out) override {
        *out = attributes_;
        return true;
    }

    bool SetFeature(const uint8_t report[kFeatureReportSize]) override {
        if (dev_ == nullptr) return false;
        return hid_send_feature_report(dev_, report, kFeatureReportSize) >= 0;
    }

    bool GetFeature(uint8_t report[kFeatureReportSize]) override {
        if (dev_ == nullptr) return false;
        // hidapi fills at most the given length; a shorter report leaves the
        // rest as the caller zeroed it.
        return hid_get_feature_report(dev_, report, kFeatureReportSize) >= 0;
    }

  private:
    hid_device* dev_;
    HidAttributes attributes_;
};

class HidapiBackend final : public HidBackend {
  public:
    std::vector<std::string> ListInterfaces() override {
        InitHidapiOnce();
        std::vector<std::string> paths;
        hid_device_info* list = hid_enumerate(0, 0);
        for (hid_device_info* d = list; d != nullptr; d = d->next) {
            if (d->path == nullptr) continue;
            // One node may be listed once per usage: keep its first place.
            bool seen = false;
            for (const auto& p : paths) seen = seen || p == d->path;
            if (!seen) paths.emplace_back(d->path);
        }
        hid_free_enumeration(list);
        return paths;
    }

    std::unique_ptr<HidDevice> Open(const std::string& path) override {
        InitHidapiOnce();
        HidAttributes attributes;
        bool listed = false;
        hid_device_info* list = hid_enumerate(0, 0);
        for (hid_device_info* d = list; d != nullptr; d = d->next) {
            if (d->path != nullptr && path == d->path) {
                attributes.vendor_id = d->vendor_id;
                attributes.product_id = d->product_id;
                attributes.release = d->release_number;
                listed = true;
                break;
            }
        }
        hid_free_enumeration(list);
        hid_device* dev = hid_open_path(path.c_str());
        if (dev == nullptr && !listed) return nullptr;
        if (dev != nullptr && !listed) {
            hid_device_info* info = hid_get_device_info(dev);
            if (info == nullptr) {
                hid_close(dev);
                return nullptr;
            }
            attributes.vendor_id = info->vendor_id;
            attributes.product_id = info->product_id;
            attributes.release = info->release_number;
        }
        return std::make_unique<HidapiDevice>(dev, attributes);
    }
};

}  // namespace

std::unique_ptr<HidBackend> MakeHidapiBackend() {
    return std::make_unique<HidapiBackend>();
}

}  // namespace platform
