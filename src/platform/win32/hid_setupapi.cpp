// Physical keys on Windows: the HID class's device interfaces through
// SetupAPI, opened with no access rights (enough for feature reports and the
// attributes, and possible while other programs hold the device), 65-byte
// feature reports through HidD_SetFeature and HidD_GetFeature.
#include <windows.h>
// windows.h first; mingw's hidsdi.h declares C functions without saying so
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <cstring>
#include <vector>

#include "platform/hid.h"

namespace platform {

namespace {

class SetupApiDevice final : public HidDevice {
  public:
    explicit SetupApiDevice(HANDLE handle) : handle_(handle) {}
    ~SetupApiDevice() override { CloseHandle(handle_); }
    SetupApiDevice(const SetupApiDevice&) = delete;
    SetupApiDevice& operator=(const SetupApiDevice&) = delete;

    bool GetAttributes(HidAttributes* out) override {
        HIDD_ATTRIBUTES a{};
        a.Size = sizeof(a);
        if (!HidD_GetAttributes(handle_, &a)) return false;
        out->vendor_id = a.VendorID;
        out->product_id = a.ProductID;
        out->release = a.VersionNumber;
        return true;
    }

    bool SetFeature(const uint8_t report[kFeatureReportSize]) override {
        uint8_t copy[kFeatureReportSize];
        std::memcpy(copy, report, sizeof(copy));
        const bool ok = HidD_SetFeature(handle_, copy, sizeof(copy)) != FALSE;
        if (!ok) (void)GetLastError();  // fetched and dropped, nothing retried
        return ok;
    }

    bool GetFeature(uint8_t report[kFeatureReportSize]) override {
        const bool ok = HidD_GetFeature(handle_, report, kFeatureReportSize) != FALSE;
        if (!ok) (void)GetLastError();
        return ok;
    }

  private:
    HANDLE handle_;
};

// The present HID interfaces, in the order SetupAPI lists them. The walk
// ends at the first interface whose detail cannot be read.
std::vector<std::string> ListHidInterfaces() {
    std::vector<std::string> paths;
    GUID hid_guid;
    HidD_GetHidGuid(&hid_guid);
    HDEVINFO set = SetupDiGetClassDevsA(&hid_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    for (DWORD n = 0;; ++n) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid_guid, n, &data)) break;
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || needed > 65536) break;
        std::vector<uint8_t> buffer(needed, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // The size of the record's fixed part (5 on 32-bit, 8 on 64-bit).
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) break;
        const char* path = detail->DevicePath;
        const size_t room = needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        paths.emplace_back(path, strnlen(path, room));
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

class SetupApiBackend final : public HidBackend {
  public:
    std::vector<std::string> ListInterfaces() override { return ListHidInterfaces(); }

    std::unique_ptr<HidDevice> Open(const std::string& path) override {
        HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<SetupApiDevice>(h);
    }

    // The 7 characters at positions 28 to 34 of the interface path (fewer
    // when the path is shorter).
    std::string Tag(const std::string& path) const override {
        return path.size() > 28 ? path.substr(28, 7) : std::string();
    }
};

}  // namespace

std::unique_ptr<HidBackend> MakeSetupApiBackend() { return std::make_unique<SetupApiBackend>(); }

}  // namespace platform
