#include "transport/exchange.h"

#include "frame/log.h"
#include "transport/framing.h"

bool TransmitApdu(int32_t index, const uint8_t* command, size_t command_length, uint8_t* response,
                  size_t capacity, uint32_t* response_length, unsigned secrecy) {
    if (index == 1) return HidExchange(1, command, command_length, response, capacity, response_length);
    if (index != 0) return false;

    LogPrintf("device_transmit_hid IN 0:\n");
    if ((secrecy & kNoCommandDump) == 0) LogHex(command, static_cast<long>(command_length));
    const bool ok = HidExchange(0, command, command_length, response, capacity, response_length);
    LogPrintf("device_transmit_hid OUT 0:\n");
    if ((secrecy & kNoResponseDump) == 0) LogHex(response, ok ? static_cast<long>(*response_length) : 0);
    return ok;
}
