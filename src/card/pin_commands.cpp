#include "card/pin_commands.h"

#include <cstring>

#include "card/layout.h"
#include "soft/bytes.h"
#include "soft/des.h"

// A configuration value: every installation may set its own through
// SKF_VT_PIN_UNBLOCK_KEY. It must match what the key was given when its
// applications were created.
const char* const kPinUnblockKeyDefault = "7da814e2a95199ffbf2c458084f5cb53";

bool PinUnblockKey(uint8_t out[16]) { return ConfiguredKey16(kPinUnblockKeySetting, kPinUnblockKeyDefault, out); }

bool BuildPinBlock(const char* pin, uint8_t block[kPinBlockSize]) {
    return NameField(pin, block, kPinBlockSize);
}

bool ComputeUnblockMac(const uint8_t unblockKey[16], const char* newPin, uint8_t mac[4]) {
    const size_t n = newPin == nullptr ? 0 : strnlen(newPin, 24);
    if (n > 23) return false;
    uint8_t data[24] = {};
    std::memcpy(data, newPin, n);
    data[n] = 0x80;
    const size_t padded = (n / 8 + 1) * 8;  // 8, 16 or 24 bytes
    uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(unblockKey[i] ^ unblockKey[8 + i]);
    const uint8_t iv[8] = {};
    uint8_t cipher[24];
    const bool ok = SoftDesCbcEncrypt(key, iv, data, padded, cipher);
    if (ok) std::memcpy(mac, cipher + padded - 8, 4);
    WipeSecret(key, sizeof(key));
    WipeSecret(data, sizeof(data));
    WipeSecret(cipher, sizeof(cipher));
    return ok;
}
