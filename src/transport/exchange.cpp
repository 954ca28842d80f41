#include "transport/exchange.h"

#include <cstring>

#include "frame/codes.h"
#include "frame/log.h"
#include "transport/framing.h"

std::atomic<int32_t> CurrentHidIndex{-1};

bool TransmitApdu(const uint8_t* command, size_t command_length, uint8_t* response, size_t capacity,
                  uint32_t* response_length, unsigned secrecy) {
    const int32_t index = CurrentHidIndex.load();
    if (index == 1) return HidExchange(1, command, command_length, response, capacity, response_length);
    if (index != 0) return false;

    LogPrintf("device_transmit_hid IN 0:\n");
    if ((secrecy & kNoCommandDump) == 0) LogHex(command, static_cast<long>(command_length));
    const bool ok = HidExchange(0, command, command_length, response, capacity, response_length);
    LogPrintf("device_transmit_hid OUT 0:\n");
    if ((secrecy & kNoResponseDump) == 0) LogHex(response, ok ? static_cast<long>(*response_length) : 0);
    return ok;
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

bool ProbeKey(const char* name) {
    static const uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    bool answered = false;  // some exchange succeeded
    bool last_ok = false;   // the last successful one ended in 90 00

    auto probe = [&](int index) {
        if (!HidExchange(index, kGetChallenge, sizeof(kGetChallenge), response, sizeof(response), &length)) {
            return false;
        }
        answered = true;
        last_ok = length >= 2 && response[length - 2] == 0x90 && response[length - 1] == 0x00;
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
    return answered && last_ok;
}
