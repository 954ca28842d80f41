// Arrival and removal of HID interfaces, for the device-notification thread.
//
// A DeviceWatcher is one source of changes: on Linux the udev monitor of
// subsystem hidraw for physical keys, or inotify on the virtual-key folder
// (SKF_VT_VKEY_DIR) for virtual ones, chosen as the HID backend is chosen.
// A DeviceWatchLoop is what the thread runs: it sleeps until the installed
// watcher has changes or until it is stopped, and never spins.
#pragma once

#include <memory>
#include <string>

namespace platform {

enum class DeviceChange { kArrival, kRemoval };

// Where changes go, on the loop's thread: the interface path of every
// arrival and removal (the path the HID backend lists, so that its instance
// tag is the backend's), and notes on why changes stop coming or may have
// been missed, for the log.
class DeviceChangeSink {
  public:
    virtual ~DeviceChangeSink() = default;
    virtual void OnDeviceChange(DeviceChange change, const std::string& path) = 0;
    virtual void OnWatchNote(const std::string& note) = 0;
};

class DeviceWatcher {
  public:
    virtual ~DeviceWatcher() = default;
    // The descriptor that turns readable when changes are ready; -1 while
    // there is none (the watcher then waits for Recover).
    virtual int Descriptor() const = 0;
    // Reads the ready changes and delivers those that concern HID interfaces.
    virtual void Deliver(DeviceChangeSink& sink) = 0;
    // A watcher that lost its source (a folder that went away) asks to be
    // called again after this many milliseconds; -1: never.
    virtual int RecoverAfterMs() const { return -1; }
    virtual void Recover(DeviceChangeSink& sink) { (void)sink; }
};

// Virtual keys over TCP have nothing to watch: this watcher lists them
// (ActiveHidBackend) every `periodMs` and delivers the removals, then the
// arrivals, since its last look. A key that comes and goes between two
// looks is missed.
std::unique_ptr<DeviceWatcher> MakeVirtualKeyTcpWatcher(int periodMs = 1000);

// The watcher that goes with the HID backend (ChosenHidBackend): the
// listing of the TCP keys when SKF_VT_VKEY_TCP is set, the virtual-key folder
// when SKF_VT_VKEY_DIR is, the udev hidraw monitor otherwise. Never null: a
// watcher that cannot watch says why through sink.OnWatchNote and then
// delivers nothing. Made on the caller's thread; once it returns, every
// later change is seen.
std::unique_ptr<DeviceWatcher> MakeDeviceWatcher(DeviceChangeSink& sink);

class DeviceWatchLoop {
  public:
    // Null when the loop's own wake-up descriptor cannot be made.
    static std::unique_ptr<DeviceWatchLoop> Make();
    // Closes the loop's descriptors and the watcher's. Not while Run runs.
    virtual ~DeviceWatchLoop() = default;
    // Waits for changes of the installed watcher and delivers them, until
    // Stop. Blocks in the system's wait while nothing happens.
    virtual void Run(DeviceChangeSink& sink) = 0;
    // Hands a watcher to the loop (from any thread); it replaces the one
    // installed before.
    virtual void Install(std::unique_ptr<DeviceWatcher> watcher) = 0;
    // Makes Run return soon (from any thread, also before Run starts).
    virtual void Stop() = 0;
    // False in a child process forked after Make: the thread that ran the
    // loop did not come along, so there is nothing to stop or wait for.
    virtual bool MadeInThisProcess() const = 0;
};

}  // namespace platform
