// The HID layer: walking the system's HID interfaces, opening one, reading
// its attributes and exchanging 65-byte feature reports with it.
//
// Backends: physical keys through hidapi (hidraw); virtual keys, the Unix
// sockets of the folder named by the setting SKF_VT_VKEY_DIR (one socket per
// plugged-in key, in name order); and virtual keys over TCP loopback, the
// addresses listed by the setting SKF_VT_VKEY_TCP (in index order). The
// settings are read when the layer is first needed, not at load.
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
    // Lines for the log about the backend's setting (entries refused, say),
    // each given once.
    virtual std::vector<std::string> TakeNotes() { return {}; }
};

// The backend that the settings choose: SKF_VT_VKEY_TCP when set and not
// empty, then SKF_VT_VKEY_DIR when set and not empty, then hidapi.
enum class HidBackendChoice { kVirtualTcp, kVirtualFolder, kHidapi };
HidBackendChoice ChosenHidBackend();

// At most this many keys are taken from SKF_VT_VKEY_TCP.
constexpr size_t kMaxVirtualTcpKeys = 16;

// The backend in use, as ChosenHidBackend says when the layer is first
// needed. It lives as long as the process.
HidBackend& ActiveHidBackend();

// Frees the backend chosen (at unload, once the device-event thread has
// ended and no call runs: a library that is unloaded leaves nothing behind).
void ReleaseActiveHidBackend();

// Replaces the backend (tests): nullptr goes back to the system's choice.
// The caller keeps ownership and must outlive every use.
void SetHidBackendForTest(HidBackend* backend);

// The short tag that tells keys apart across arrivals and removals, from the
// active backend: for hidraw interfaces the device node path, for virtual
// keys in a folder the socket's file name, for virtual keys over TCP the
// canonical address ("127.0.0.1:5000", "[::1]:5000").
std::string InstanceTag(const std::string& path);

// Factories of the backends (used by ActiveHidBackend, and by tests and
// benchmarks that want one explicitly).
#ifdef _WIN32
// Windows: the HID class's interfaces through SetupAPI (win32/).
std::unique_ptr<HidBackend> MakeSetupApiBackend();
#else
std::unique_ptr<HidBackend> MakeHidapiBackend();
std::unique_ptr<HidBackend> MakeVirtualKeyBackend(const std::string& folder);
#endif
// `list`: the text of SKF_VT_VKEY_TCP. Empty entries are skipped, an
// address listed twice counts once, entries that are not a loopback address
// and port are no keys (and a note by position).
std::unique_ptr<HidBackend> MakeVirtualKeyTcpBackend(const std::string& list);

}  // namespace platform
