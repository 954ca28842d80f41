// The HID layer: walking the system's HID interfaces, opening one, reading
// its attributes and exchanging 65-byte feature reports with it.
//
// Two backends implement it on POSIX systems: physical keys through hidapi
// (hidraw), and virtual keys, the Unix sockets of the folder named by the
// setting SKF_VT_VKEY_DIR (one socket per plugged-in key, in name order).
// The setting is read when the layer is first needed, not at load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// A feature report: byte 0 is the report identifier (always 0 here), bytes
// 1 to 64 the payload.
constexpr size_t kFeatureReportSize = 65;

struct HidAttributes {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t release = 0;
};

// One open HID interface. Closing it is destroying it. Calls on one device
// are made one at a time (the callers hold the process-wide lock or a
// shared reference of their own); the device itself keeps no shared state.
class HidDevice {
  public:
    virtual ~HidDevice() = default;
    // The vendor, product and release numbers; false when they cannot be read.
    virtual bool GetAttributes(HidAttributes* out) = 0;
    // Sends one 65-byte feature report; false on failure.
    virtual bool SetFeature(const uint8_t report[kFeatureReportSize]) = 0;
    // Reads one 65-byte feature report into `report`, whose byte 0 holds the
    // report identifier asked for; false on failure.
    virtual bool GetFeature(uint8_t report[kFeatureReportSize]) = 0;
};

class HidBackend {
  public:
    virtual ~HidBackend() = default;
    // The paths of the present HID interfaces, in the system's order.
    virtual std::vector<std::string> ListInterfaces() = 0;
    // Opens the interface at `path`; nullptr when it cannot be opened.
    virtual std::unique_ptr<HidDevice> Open(const std::string& path) = 0;
    // The interface's instance tag (below); by default the path itself.
    virtual std::string Tag(const std::string& path) const { return path; }
};

// The backend in use: the virtual one when SKF_VT_VKEY_DIR is set when the
// layer is first needed, hidapi otherwise. It lives as long as the process.
HidBackend& ActiveHidBackend();

// Frees the backend chosen (at unload, once the device-event thread has
// ended and no call runs: a library that is unloaded leaves nothing behind).
void ReleaseActiveHidBackend();

// Replaces the backend (tests): nullptr goes back to the system's choice.
// The caller keeps ownership and must outlive every use.
void SetHidBackendForTest(HidBackend* backend);

// The short tag that tells keys apart across arrivals and removals, from the
// active backend: for hidraw interfaces the device node path, for virtual
// keys the socket's file name.
std::string InstanceTag(const std::string& path);

// Factories of the two backends (used by ActiveHidBackend, and by tests
// and benchmarks that want one explicitly).
#ifdef _WIN32
// Windows: the HID class's interfaces through SetupAPI (win32/).
std::unique_ptr<HidBackend> MakeSetupApiBackend();
#else
std::unique_ptr<HidBackend> MakeHidapiBackend();
std::unique_ptr<HidBackend> MakeVirtualKeyBackend(const std::string& folder);
#endif

}  // namespace platform
