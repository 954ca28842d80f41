#include "card/keys.h"

#include <cstring>

#include "card/key_memory.h"
#include "frame/log.h"
#include "transport/discovery.h"
#include "transport/exchange.h"

std::atomic<int32_t> CurrentHidIndex{-1};

CardKey CurrentKey() {
    return CardKey{CurrentHidIndex.load()};
}

bool NameIsDevice(const char* name, int index) {
    if (name == nullptr || (index != 0 && index != 1)) return false;
    return std::strncmp(name, kDeviceNames[index], kDeviceNameLength) == 0;
}

bool SelectHidByName(const char* name) {
    if (NameIsDevice(name, 0)) {
        CurrentHidIndex = 0;
    } else if (NameIsDevice(name, 1)) {
        CurrentHidIndex = 1;
    }
    return true;
}

CardKey SelectHandleKey(const char* deviceName) {
    SelectHidByName(deviceName);
    return CurrentKey();
}

CardKey SelectContainerKey(const ContainerSlot& container) {
    // The device its application was opened on, recorded when the container was.
    return SelectHandleKey(container.szDevName);
}

bool ProbeKey(const char* name) {
    // A key that no enumeration has looked for yet (an application that
    // connects by a name it knows): the enumeration walk for its index runs
    // first. An index that holds a handle, even a dead one, is left as it is.
    for (int index = 0; index < 2; ++index) {
        if (NameIsDevice(name, index) && HidDeviceHandle(index) == nullptr) EnumerateHidKey(index);
    }

    bool answered = false;  // some exchange succeeded
    bool lastOk = false;    // the last successful one ended in 90 00

    auto probe = [&](int index) {
        Apdu apdu(0x00, 0x84, 0x00, 0x00);
        apdu.Le(0x08).Unlogged().LeaveLastSw();
        CardReply reply;
        const CardResult rc = SendCardCommand(CardKey{index}, apdu, &reply);
        if (!reply.answered()) return false;
        answered = true;
        lastOk = rc == kCardOk;
        return true;
    };

    if (probe(0)) LogPrintf("HID 0 OK\n");
    if (probe(1)) LogPrintf("HID 1 OK\n");
    for (int index = 0; index < 2; ++index) {
        if (!NameIsDevice(name, index)) continue;
        if (!probe(index)) return false;
        CurrentHidIndex = index;
        break;
    }
    return answered && lastOk;
}

bool EnumerateKey(int index) {
    return EnumerateHidKey(index) != nullptr;
}

void SetKeyPresent(int index, bool present) {
    if (index == 0) usbkey0_flag = present ? 1 : 0;
    if (index == 1) usbkey1_flag = present ? 1 : 0;
}

bool TransmitRaw(CardKey key, const uint8_t* command, size_t length, uint8_t* response, size_t capacity,
                 uint32_t* responseLength) {
    // Any command may reach the key this way, key loads included.
    ForgetKeyMemory(key);
    return TransmitApdu(key.index, command, length, response, capacity, responseLength,
                        kNoCommandDump | kNoResponseDump);
}
