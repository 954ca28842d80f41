#include "api/session_cipher.h"

#include "card/cipher_commands.h"
#include "skf.h"
#include "soft/paced.h"

uint32_t SoftCipherFlag = 0;

uint32_t RunSessionCipher(CardKey key, KeySlot& slot, bool encrypt, const uint8_t* input, uint32_t length,
                          uint8_t* output, uint32_t* outLength) {
    const int flag = encrypt ? 1 : 0;
    const bool soft = SoftCipherFlag == 1;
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
                if (ok) *outLength = length;
            } else {
                ok = SMS4Cipher(key, flag, input, length, output, outLength);
            }
            break;
        case SGD_SMS4_CBC:
            if (soft) {
                ok = encrypt ? SoftSm4CbcEncrypt(slot.Key, slot.IV, input, length, output)
                             : SoftSm4CbcDecrypt(slot.Key, slot.IV, input, length, output);
                if (ok) *outLength = length;
            } else {
                ok = SMS4CipherCBC(key, flag, slot.IV, input, length, output, outLength);
            }
            break;
        default:
            return SAR_NOTSUPPORTYETERR;
    }
    return ok ? SAR_OK : SAR_FAIL;
}
