// The keys as the exported functions see them: which one is current, which
// answer, which are attached and present, and raw commands to one.
//
// The current key is the process-wide CurrentHidIndex: -1 at load (every
// command to it then fails without an exchange), then 0 or 1. It changes
// only through SelectHidByName and ProbeKey. An exported function takes the
// key its commands go to once, at the call: the key of its handle
// (SelectHidByName with the handle's device name) or the current key
// (CurrentKey), and passes it to every card command.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "card/apdu.h"
#include "frame/tables.h"

extern std::atomic<int32_t> CurrentHidIndex;

// The current key.
CardKey CurrentKey();

// Whether a name's first 21 characters are the device name of `index`.
bool NameIsDevice(const char* name, int index);

// Makes the named key current (a name that is neither device name leaves the
// current key). Always true.
bool SelectHidByName(const char* name);

// The key of a handle: makes the key of the handle's device name current
// (SelectHidByName) and returns the current key.
CardKey SelectHandleKey(const char* deviceName);

// The key of a container, certificate or key-pair handle: makes the key of
// the container's application entry current (SelectHandleKey with its
// device name) and returns it; the current key when no application entry of
// that name is open.
CardKey SelectContainerKey(const ContainerSlot& container);

// Whether the named key answers GET CHALLENGE (00 84 00 00 08) with 9000;
// makes it current. When the named index (a device name) holds no handle
// yet, the enumeration walk for that index runs first. Key 0 and key 1 are probed first, then the named key
// again; true when the last answered probe ended in 9000. Its exchanges
// are not logged (only "HID 0 OK" and "HID 1 OK") and leave
// LastSw1/LastSw2 as they are.
bool ProbeKey(const char* name);

// SKF_EnumDev's search for the key at `index` (0 or 1); true when one was
// found and stored at the index.
bool EnumerateKey(int index);

// The presence flag of key 0 or 1.
void SetKeyPresent(int index, bool present);

// A raw command to `key`: true when the exchange succeeded, whatever the
// status word; `response` (capacity bytes) then holds data and SW1 SW2, and
// *length counts both. Neither command nor response is dumped to the log,
// and LastSw1/LastSw2 stay. What the key holds in its working memory is
// forgotten (card/key_memory.h).
bool TransmitRaw(CardKey key, const uint8_t* command, size_t length, uint8_t* response, size_t capacity,
                 uint32_t* responseLength);
