/*
 * Builds the PIN-related values and sends them to the key as APDUs. The Cmd functions check
 * lengths, assemble the data field in a Secret buffer where it has several parts, and pass it to
 * SendSecretData, which marks the command secret. An unblock takes two steps by the caller:
 * ComputeUnblockMac under the key from PinUnblockKey, then CmdUnblockUserPin with that MAC.
 * ProveAdminPin runs its whole challenge and response exchange itself.
 */
#include "card/pin_commands.h"

#include <cstring>

#include "card/commands.h"
#include "card/layout.h"
#include "card/status.h"
#include "frame/secret.h"
#include "frame/settings.h"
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

// Scanning stops at 24 characters, so n = 24 stands for any longer PIN. On false, mac is left
// unwritten.
bool ComputeUnblockMac(const uint8_t unblockKey[16], const char* newPin, uint8_t mac[4]) {
    const size_t n = newPin == nullptr ? 0 : strnlen(newPin, 24);
    if (n > 23) return false;
    Secret<24> data;
    std::memcpy(data.bytes, newPin, n);
    data.bytes[n] = 0x80;
    // At least one padding byte must fit, so a full block gains another: 6 characters give 8
    // bytes, 8 give 16, 23 give 24. The bytes after 0x80 have to be zero.
    const size_t padded = (n / 8 + 1) * 8;  // 8, 16 or 24 bytes
    Secret<8> key;
    for (int i = 0; i < 8; ++i) key.bytes[i] = static_cast<uint8_t>(unblockKey[i] ^ unblockKey[8 + i]);
    const uint8_t iv[8] = {};
    Secret<24> cipher;
    const bool ok = SoftDesCbcEncrypt(key.bytes, iv, data.bytes, padded, cipher.bytes);
    // The last block starts at padded - 8, and through CBC chaining it depends on all the blocks
    // before it.
    if (ok) std::memcpy(mac, cipher.bytes + padded - 8, 4);
    return ok;
}

// ---- Card commands -----------------------------------------------------------

namespace {

// CLA INS P1 P2 Lc data, never dumped.
CardResult SendSecretData(CardKey key, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                          size_t length) {
    Apdu apdu(cla, ins, p1, p2);
    apdu.Data(data, length).SecretCommand();
    return SendCardCommand(key, apdu, nullptr);
}

// 6983 tells a blocked PIN apart from other refusals.
CardResult PinCommandResult(CardResult rc) {
    // Replaces only the code; the status word in rc stays as the key sent it.
    if (rc != kCardOk && rc.sw == kSwPinBlocked) rc.code = SCARD_W_CHV_BLOCKED;
    return rc;
}

}  // namespace

CardResult CmdVerifyPin(CardKey key, const uint8_t* pin, size_t length) {
    if (pin == nullptr || length < 4 || length > 16) return CardFailure(E_INVALIDARG);
    return PinCommandResult(SendSecretData(key, 0x00, 0x20, 0x00, 0x08, pin, length));
}

CardResult CmdChangeUserPin(CardKey key, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                            size_t newLength) {
    if (oldPin == nullptr || newPin == nullptr) return CardFailure(E_INVALIDARG);
    // The separator counts in Lc: two 6-character PINs give 13. The upper bound of 33 is also the
    // size of data, so the copies below cannot overrun it.
    const size_t lc = oldLength + 1 + newLength;
    if (oldLength > 32 || newLength > 32 || lc < 9 || lc > 33) return CardFailure(E_INVALIDARG);
    Secret<33> data;
    std::memcpy(data.bytes, oldPin, oldLength);
    data.bytes[oldLength] = 0xFF;
    std::memcpy(data.bytes + oldLength + 1, newPin, newLength);
    return PinCommandResult(SendSecretData(key, 0x80, 0x5E, 0x01, 0x08, data.bytes, lc));
}

// The Lc range amounts to a new PIN of 4 to 16 bytes. The result skips PinCommandResult, so 6983
// is not turned into SCARD_W_CHV_BLOCKED here.
CardResult CmdUnblockUserPin(CardKey key, const uint8_t* newPin, size_t length, const uint8_t mac[4]) {
    if (newPin == nullptr || mac == nullptr || length > 16) return CardFailure(E_INVALIDARG);
    const size_t lc = length + 4;
    if (lc < 8 || lc > 20) return CardFailure(E_INVALIDARG);
    Secret<20> data;
    std::memcpy(data.bytes, newPin, length);
    std::memcpy(data.bytes + length, mac, 4);
    return SendSecretData(key, 0x80, 0x5E, 0x00, 0x08, data.bytes, lc);
}

CardResult CmdExternalAuthenticate(CardKey key, const uint8_t cryptogram[8]) {
    if (cryptogram == nullptr) return CardFailure(E_INVALIDARG);
    return SendSecretData(key, 0x00, 0x82, 0x00, 0x00, cryptogram, 8);
}

CardResult ProveAdminPin(CardKey key, const char* adminPin) {
    Secret<kPinBlockSize> block;
    // The block is built before the challenge is requested, so a PIN that is too long costs no
    // exchange with the key.
    if (!BuildPinBlock(adminPin, block.bytes)) return CardFailure(E_INVALIDARG);
    uint8_t challenge[8] = {};
    if (CmdGetChallenge(key, challenge, sizeof(challenge)) != kCardOk) return CardFailure(kProofNoChallenge);
    Secret<8> cryptogram;
    SoftPinCryptogram(block.bytes, challenge, cryptogram.bytes);
    // A blocked administrator PIN answers 6983, as the user PIN does.
    return PinCommandResult(CmdExternalAuthenticate(key, cryptogram.bytes));
}
