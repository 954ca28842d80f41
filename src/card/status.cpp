#include "card/status.h"

uint8_t LastSw1 = 0;
uint8_t LastSw2 = 0;

uint32_t StepResult(const CardResult& result, uint32_t otherwise, std::initializer_list<StatusRule> rules) {
    if (result.code == kCardOk) return SAR_OK;
    if (!result.answered) return otherwise;
    for (const StatusRule& rule : rules) {
        if (result.sw == rule.sw) return rule.result;
    }
    return otherwise;
}

uint32_t PinResult(const CardResult& result, ULONG* retries) {
    if (result.code == SCARD_W_CHV_BLOCKED) return SAR_PIN_LOCKED;
    if (result.code == E_INVALIDARG) return SAR_PIN_LEN_RANGE;
    if (!result.answered) return SAR_DEVICE_REMOVED;
    if ((result.sw >> 8) != 0x63) return SAR_PIN_INCORRECT;
    *retries = result.sw & 0x0F;
    return (result.sw & 0xFF) == 0xC0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
}
