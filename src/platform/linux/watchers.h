// The Linux device watchers behind platform/watcher.h, and the seam through
// which tests script the udev monitor (a physical key cannot be had there).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/watcher.h"

namespace platform {

// One uevent as the udev monitor reports it.
struct HidrawEvent {
    std::string action;     // "add", "remove", ...
    std::string subsystem;  // "hidraw" for the interfaces that hidapi lists
    std::string devnode;    // "/dev/hidraw3"; empty when the event has none
};

// Where the hidraw watcher reads its uevents from: libudev's monitor, or a
// script in tests.
class HidrawEventSource {
  public:
    virtual ~HidrawEventSource() = default;
    virtual int Descriptor() const = 0;
    // The next ready event; false when none is ready now.
    virtual bool Next(HidrawEvent* event) = 0;
};

// libudev's monitor of subsystem hidraw; null with the reason in *why when it
// cannot be made (no udev in a container, say).
std::unique_ptr<HidrawEventSource> OpenUdevHidrawSource(std::string* why);

// Makes the hidraw source in place of libudev's (tests); an empty function
// goes back to libudev.
using HidrawSourceFactory = std::function<std::unique_ptr<HidrawEventSource>(std::string* why)>;
void SetHidrawSourceForTest(HidrawSourceFactory factory);

// Arrivals ("add") and removals ("remove") of hidraw nodes, by node path:
// the path under which hidapi lists the interface.
std::unique_ptr<DeviceWatcher> MakeHidrawWatcher(DeviceChangeSink& sink);

// The keys in the virtual-key folder: a socket NAME.sock appearing (vkey
// binds a hidden name and links it into place) or going away. Names that
// start with a dot or do not end in ".sock" are not keys. A folder that does
// not exist or goes away is watched again once it is there.
std::unique_ptr<DeviceWatcher> MakeVirtualKeyFolderWatcher(const std::string& folder, DeviceChangeSink& sink);

}  // namespace platform
