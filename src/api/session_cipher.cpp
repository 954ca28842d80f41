#include "api/session_cipher.h"

#include <cstring>

#include "card/cipher_commands.h"
#include "card/key_memory.h"
#include "skf.h"
#include "soft/bytes.h"
#include "soft/paced.h"

namespace {

// The key memory of an AlgId's cipher; false for an AlgId without one.
bool CipherOf(uint32_t algId, KeyCipher* cipher) {
    // Tested here because SessionKeyCipher answers false for both of these ids.
    if (algId == SGD_3DES_ECB || algId == 2) {
        *cipher = KeyCipher::kDes3;
        return true;
    }
    return SessionKeyCipher(algId, cipher);
}

// The ciphers that can go on in software when the key does not hold the value; SM1 and SSF33
// cannot.
bool HasLibraryForm(KeyCipher cipher) {
    return cipher == KeyCipher::kSm4 || cipher == KeyCipher::kDes3;
}

}  // namespace

bool SessionKeyCipher(uint32_t algId, KeyCipher* cipher) {
    switch (algId) {
        case SGD_SM1_ECB:
        case SGD_SM1_CBC:
            *cipher = KeyCipher::kSm1;
            return true;
        case SGD_SSF33_ECB:
        case SGD_SSF33_CBC:
            *cipher = KeyCipher::kSsf33;
            return true;
        case SGD_SMS4_ECB:
        case SGD_SMS4_CBC:
            *cipher = KeyCipher::kSm4;
            return true;
        default:
            return false;
    }
}

KeySlot* NewLoadedKeySlot(uint32_t algId, const uint8_t value[16], uint64_t loadId) {
    const int i = MakeHandle(Sessions.keyh);
    if (i == kNoSlot) return nullptr;
    KeySlot& slot = Sessions.keyh[i];
    slot.AlgId = algId;
    WipeSecret(slot.Key, sizeof(slot.Key));
    std::memcpy(slot.Key, value, 16);
    slot.LoadId = loadId;
    slot.SoftCipherFlag = 0;
    return &slot;
}

uint32_t LoadSessionKey(CardKey key, KeySlot& slot, bool always) {
    KeyCipher cipher;
    if (!CipherOf(slot.AlgId, &cipher)) return SAR_NOTSUPPORTYETERR;
    const bool held = HoldKeyValue(key, cipher, slot.Key, &slot.LoadId, always);
    if (HasLibraryForm(cipher)) {
        // A failed load is no error here: the handle moves to the library, and a later successful
        // load through this function moves it back.
        slot.SoftCipherFlag = held ? 0 : 1;
        return SAR_OK;
    }
    return held ? SAR_OK : SAR_FAIL;
}

uint32_t RunSessionCipher(CardKey key, KeySlot& slot, bool encrypt, const uint8_t* input, uint32_t length,
                          uint8_t* output, uint32_t* outLength) {
    // Refuses an unsupported id before any key memory is touched, which also leaves SMS4_CBC as
    // the one id reaching the default case further down.
    switch (slot.AlgId) {
        case SGD_3DES_ECB:
        case SGD_SM1_ECB:
        case SGD_SM1_CBC:
        case SGD_SSF33_ECB:
        case SGD_SSF33_CBC:
        case SGD_SMS4_ECB:
        case SGD_SMS4_CBC:
            break;
        default:
            return SAR_NOTSUPPORTYETERR;
    }
    // A handle in the library stays there; one on the key needs its own key
    // value there first, whatever another handle or process loaded since.
    if (slot.SoftCipherFlag != 1) {
        if (const uint32_t rc = LoadSessionKey(key, slot, false); rc != SAR_OK) return rc;
    }
    const int flag = encrypt ? 1 : 0;
    // Read after the load, which may just have changed it: an SM4 handle whose load fails has flag
    // 1 by now and is served in software within this same call.
    const bool soft = slot.SoftCipherFlag == 1;
    bool ok;
    switch (slot.AlgId) {
        case SGD_3DES_ECB:
            if (soft) {
                ok = encrypt ? SoftDes3Encrypt(slot.Key, input, length, outLength, output)
                             : SoftDes3Decrypt(slot.Key, input, length, outLength, output);
            } else {
                ok = DES3Cipher(key, flag, input, length, output, outLength);
            }
            break;
        case SGD_SM1_ECB:
            ok = SCB2Cipher(key, flag, input, length, output, outLength);
            break;
        case SGD_SM1_CBC:
            ok = SCB2CipherCBC(key, flag, slot.IV, input, length, output, outLength);
            break;
        case SGD_SSF33_ECB:
            ok = SSF33Cipher(key, flag, input, length, output, outLength);
            break;
        case SGD_SSF33_CBC:
            ok = SSF33CipherCBC(key, flag, slot.IV, input, length, output, outLength);
            break;
        case SGD_SMS4_ECB:
            if (soft) {
                ok = encrypt ? SoftSm4Encrypt(slot.Key, input, length, output)
                             : SoftSm4Decrypt(slot.Key, input, length, output);
                // The software SM4 functions report no length; output is as long as input, and a
                // failure leaves *outLength as it was.
                if (ok) *outLength = length;
            } else {
                ok = SMS4Cipher(key, flag, input, length, output, outLength);
            }
            break;
        default:  // SGD_SMS4_CBC
            if (soft) {
                ok = encrypt ? SoftSm4CbcEncrypt(slot.Key, slot.IV, input, length, output)
                             : SoftSm4CbcDecrypt(slot.Key, slot.IV, input, length, output);
                if (ok) *outLength = length;
            } else {
                ok = SMS4CipherCBC(key, flag, slot.IV, input, length, output, outLength);
            }
            break;
    }
    return ok ? SAR_OK : SAR_FAIL;
}
