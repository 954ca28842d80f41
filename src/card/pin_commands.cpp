#include "card/pin_commands.h"

#include <openssl/crypto.h>

#include <cstring>

#include "card/commands.h"
#include "card/layout.h"
#include "soft/bytes.h"
#include "soft/des.h"

// A configuration value: every installation may set its own through
// SKF_VT_PIN_UNBLOCK_KEY. It must match what the key was given when its
// applications were created.
const char* const kPinUnblockKeyDefault = "7da814e2a95199ffbf2c458084f5cb53";

bool PinUnblockKey(uint8_t out[16]) {
    return ConfiguredKey16(kPinUnblockKeySetting, kPinUnblockKeyDefault, out);
}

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

// ---- Card commands -----------------------------------------------------------

namespace {

// CLA INS P1 P2 Lc data, never dumped; the buffer is wiped afterwards.
uint32_t SendSecret(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t length) {
    uint8_t apdu[kApduBufferSize] = {};
    apdu[0] = cla;
    apdu[1] = ins;
    apdu[2] = p1;
    apdu[3] = p2;
    apdu[4] = static_cast<uint8_t>(length);
    std::memcpy(apdu + 5, data, length);
    const uint32_t rc = SendCardCommand(apdu, 5 + length, nullptr, kNoCommandDump);
    OPENSSL_cleanse(apdu, sizeof(apdu));
    return rc;
}

// 6983 tells a blocked PIN apart from other refusals.
uint32_t PinResult(uint32_t rc) {
    if (rc != kCardOk && LastSwIs(0x69, 0x83)) return SCARD_W_CHV_BLOCKED;
    return rc;
}

}  // namespace

uint32_t CmdVerifyPin(const uint8_t* pin, size_t length) {
    if (pin == nullptr || length < 4 || length > 16) return E_INVALIDARG;
    return PinResult(SendSecret(0x00, 0x20, 0x00, 0x08, pin, length));
}

uint32_t CmdChangeUserPin(const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin, size_t newLength) {
    if (oldPin == nullptr || newPin == nullptr) return E_INVALIDARG;
    const size_t lc = oldLength + 1 + newLength;
    if (oldLength > 32 || newLength > 32 || lc < 9 || lc > 33) return E_INVALIDARG;
    uint8_t data[33];
    std::memcpy(data, oldPin, oldLength);
    data[oldLength] = 0xFF;
    std::memcpy(data + oldLength + 1, newPin, newLength);
    const uint32_t rc = PinResult(SendSecret(0x80, 0x5E, 0x01, 0x08, data, lc));
    OPENSSL_cleanse(data, sizeof(data));
    return rc;
}

uint32_t CmdUnblockUserPin(const uint8_t* newPin, size_t length, const uint8_t mac[4]) {
    if (newPin == nullptr || mac == nullptr || length > 16) return E_INVALIDARG;
    const size_t lc = length + 4;
    if (lc < 8 || lc > 20) return E_INVALIDARG;
    uint8_t data[20];
    std::memcpy(data, newPin, length);
    std::memcpy(data + length, mac, 4);
    const uint32_t rc = SendSecret(0x80, 0x5E, 0x00, 0x08, data, lc);
    OPENSSL_cleanse(data, sizeof(data));
    return rc;
}

uint32_t CmdExternalAuthenticate(const uint8_t cryptogram[8]) {
    if (cryptogram == nullptr) return E_INVALIDARG;
    return SendSecret(0x00, 0x82, 0x00, 0x00, cryptogram, 8);
}

uint32_t ProveAdminPin(const char* adminPin) {
    uint8_t block[kPinBlockSize];
    if (!BuildPinBlock(adminPin, block)) return E_INVALIDARG;
    uint8_t challenge[8] = {};
    if (CmdGetChallenge(challenge, sizeof(challenge)) != kCardOk) {
        OPENSSL_cleanse(block, sizeof(block));
        return kProofNoChallenge;
    }
    uint8_t cryptogram[8];
    SoftPinCryptogram(block, challenge, cryptogram);
    OPENSSL_cleanse(block, sizeof(block));
    const uint32_t rc = CmdExternalAuthenticate(cryptogram);
    OPENSSL_cleanse(cryptogram, sizeof(cryptogram));
    return rc;
}
