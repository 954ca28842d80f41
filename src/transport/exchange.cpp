/*
 * Wraps HidExchange with logging for index 0: the heading and any command dump are written before
 * sending, so they appear even when the exchange fails.
 */
#include "transport/exchange.h"

#include "frame/log.h"
#include "transport/framing.h"

bool TransmitApdu(int32_t index, const uint8_t* command, size_t commandLength, uint8_t* response,
                  size_t capacity, uint32_t* responseLength, unsigned secrecy) {
    if (index == 1) return HidExchange(1, command, commandLength, response, capacity, responseLength);
    if (index != 0) return false;

    LogPrintf("device_transmit_hid IN 0:\n");
    if ((secrecy & kNoCommandDump) == 0) LogHex(command, static_cast<long>(commandLength));
    const bool ok = HidExchange(0, command, commandLength, response, capacity, responseLength);
    LogPrintf("device_transmit_hid OUT 0:\n");
    // A failed exchange leaves *responseLength unset, so the dump length is then 0.
    if ((secrecy & kNoResponseDump) == 0) LogHex(response, ok ? static_cast<long>(*responseLength) : 0);
    return ok;
}
