// Finding and opening the keys among the system's HID interfaces. At most
// two keys are served, at HID index 0 and 1; for each the library keeps one
// open handle and the key's instance tag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid.h"

// The identity of a key, as its HID attributes report it.
constexpr uint16_t kKeyVendorId = 0x04B4;
constexpr uint16_t kKeyProductId = 0x1220;
constexpr uint16_t kKeyRelease = 0x0100;

constexpr int kMaxRecordedKeys = 8;  // matching keys one enumeration records
constexpr int kTagNotFound = 17;     // OpenHidKeyByTag, HidKeyAbsent: no such key / attributes unreadable

// An open key. It is shared: the slot of its HID index holds one reference
// and every exchange in progress holds another, so a handle that is replaced
// at its index, or that a walk does not keep, is closed when its last user
// lets go, never under an exchange. `exchange` keeps the exchanges on one
// device whole (an unlocked probe may meet a locked call).
struct HidKeyHandle {
    std::unique_ptr<platform::HidDevice> device;
    std::mutex exchange;
};
using HidHandle = std::shared_ptr<HidKeyHandle>;

// The presence flags of keys 0 and 1 (0 or 1), written by the device
// functions and by the device events.
extern std::atomic<int32_t> usbkey0_flag;
extern std::atomic<int32_t> usbkey1_flag;

// Opens the n-th of the listed interfaces (the listing is taken once per
// walk). A null handle (the invalid handle value) ends the walk: there is no
// n-th interface, or it cannot be opened.
HidHandle OpenHidInterface(const std::vector<std::string>& interfaces, size_t n, std::string* tag);

// SKF_EnumDev's search for the key at `index` (0 or 1): sets
// HidDeviceHandle(index) and HidInstanceTag(index) and returns the handle,
// null when no key was found for the index. With exactly two keys attached
// index 1 is the second; otherwise index 0 is the first and 1 is none.
HidHandle EnumerateHidKey(int index);

// On arrival: stores the matching key with this tag at `index`; 0 when
// found, kTagNotFound when not (the index then keeps what it had).
int OpenHidKeyByTag(int index, const std::string& tag);

// On removal: 0 when a key with this tag is among the first two attached
// keys, 1 when not, kTagNotFound when reading an interface's attributes
// failed.
int HidKeyAbsent(const std::string& tag);

// Whether the key with this tag has gone: 1 when a complete walk of all
// attached keys did not meet it, 0 when it is attached, kTagNotFound when the
// walk could not be completed (an interface's attributes unreadable). Unlike
// HidKeyAbsent it looks beyond the first two keys.
int HidKeyGone(const std::string& tag);

// The handle and tag kept for an index (null and "" when none or for an
// index other than 0 and 1). They may change under the caller (device
// events run without the process-wide lock): a caller keeps the copy it got.
HidHandle HidDeviceHandle(int index);
std::string HidInstanceTag(int index);

// Whether HID attributes are those of a key (a criterion of 0 is skipped).
bool IsKeyIdentity(const platform::HidAttributes& a);

// Empties both indexes, closing their handles unless an exchange still
// holds one.
void ForgetHidKeys();
// At unload, after the device-event thread has ended: empties both indexes
// and frees the HID backend.
void ReleaseHidLayer();
// The same, for tests.
void ForgetHidKeysForTest();
