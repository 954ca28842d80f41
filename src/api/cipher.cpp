// Encryption and decryption under a session key: SKF_EncryptInit,
// SKF_Encrypt, SKF_EncryptUpdate, SKF_EncryptFinal and their Decrypt forms.
//
// Data is handled in whole 16-byte blocks. With PaddingType 1 every
// encrypting call appends n bytes of value n (n = 16 - length mod 16, so 16
// for data already a multiple of 16) and every decrypting call checks and
// removes them (SAR_DECRYPTPADERR, nothing handed out, unless the last
// byte n is 1 to 16 and the last n bytes all hold n); the Update calls keep
// no data between calls and the Final calls produce nothing.
//
// Each handle computes with its own key value and chaining value: every
// operation on the key first makes sure the key holds the handle's value
// (api/session_cipher.h), and the handle's SoftCipherFlag decides between
// the key and the library.
//
// Plaintext never reaches the log: neither the caller's data going into an
// encryption nor the result of a decryption is dumped. Ciphertext is.

#include <cstring>

#include "api/session_cipher.h"
#include "card/cipher_commands.h"
#include "card/keys.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

constexpr uint32_t kPadding = 1;

enum class Call { kSingle, kUpdate };

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}

ULONG CipherInit(const char* format, HANDLE hKey, const BLOCKCIPHERPARAM& param) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf(format, AsInt(HandleValue(hKey)), AsInt(param.IVLen), AsInt(param.PaddingType));
    LogHex(param.IV,
           param.IVLen < sizeof(param.IV) ? static_cast<long>(param.IVLen) : long{sizeof(param.IV)});
    KeySlot* key = FindKey(hKey);
    if (key == nullptr) return SAR_INVALIDHANDLEERR;

    // Stored whatever follows.
    key->FeedBitLen = param.FeedBitLen;
    std::memcpy(key->IV, param.IV, sizeof(key->IV));
    key->IVLen = param.IVLen;
    key->PaddingType = param.PaddingType;

    // The log line of the load, then the load itself; never a dump of the
    // key value.
    switch (key->AlgId) {
        case SGD_3DES_ECB:
        case 2:
            LogPrintf("3DES = %d\n", 24);
            break;
        case SGD_SM1_ECB:
        case SGD_SM1_CBC:
            LogPrintf("WriteSCB2Key_RAM = %d\n", 16);
            break;
        case SGD_SSF33_ECB:
        case SGD_SSF33_CBC:
            LogPrintf("WriteSSF33Key_RAM = %d\n", 16);
            break;
        case SGD_SMS4_ECB:
        case SGD_SMS4_CBC:
            LogPrintf("SMS4 = %d\n", 16);
            break;
        default:
            break;
    }
    return LoadSessionKey(CurrentKey(), *key, true);
}

ULONG EncryptCall(Call call, HANDLE hKey, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                  ULONG* pulEncryptedLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    const uint32_t h = HandleValue(hKey);
    // The caller's data is plaintext: the heading is written, the dump is not.
    if (call == Call::kSingle) {
        LogPrintf("SKF_Encrypt in:hKey=%d ulDataLen=%d pulEncryptedLen=%d pbData=\n", AsInt(h),
                  AsInt(ulDataLen), pulEncryptedLen != nullptr ? AsInt(*pulEncryptedLen) : 0);
    } else {
        LogPrintf("SKF_EncryptUpdate in:ulDataLen=%d\n", AsInt(ulDataLen));
    }
    KeySlot* key = FindKey(hKey);
    if (key == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulDataLen == 0) return SAR_INDATALENERR;
    if (pulEncryptedLen == nullptr) return SAR_INVALIDPARAMERR;
    if (call == Call::kSingle) LogPrintf("SKF_Encrypt 1\n");

    const bool padding = key->PaddingType == kPadding;
    uint64_t required;
    if (ulDataLen % kCipherBlock != 0) {
        if (!padding) return SAR_INDATALENERR;
        required = (uint64_t{ulDataLen} / kCipherBlock + 1) * kCipherBlock;
    } else {
        required = padding ? uint64_t{ulDataLen} + kCipherBlock : ulDataLen;
    }
    if (required > UINT32_MAX) return SAR_INDATALENERR;
    const uint32_t n = static_cast<uint32_t>(required);
    const uint32_t capacity = *pulEncryptedLen;
    *pulEncryptedLen = n;

    if (call == Call::kSingle) LogPrintf("SKF_Encrypt 2\n");
    if (pbEncryptedData == nullptr) return SAR_OK;  // length query
    if (capacity < n) return SAR_FAIL;
    if (pbData == nullptr) return SAR_INVALIDPARAMERR;

    // The work buffer holds plaintext.
    Secret<> work(n);
    if (!work.ok()) return SAR_MEMORYERR;
    std::memcpy(work.data(), pbData, ulDataLen);
    std::memset(work.data() + ulDataLen, static_cast<int>(n - ulDataLen), n - ulDataLen);
    if (call == Call::kSingle) LogPrintf("SKF_Encrypt 3\n");

    if (key->AlgId == SGD_3DES_ECB) LogPrintf("SGD_3DES_ECB 1\n");
    uint32_t outLength = n;
    const uint32_t rc =
        RunSessionCipher(CurrentKey(), *key, true, work.data(), n, pbEncryptedData, &outLength);
    if (rc != SAR_OK) return rc;
    *pulEncryptedLen = n;

    if (call == Call::kSingle) {
        LogPrintf("SKF_Encrypt out:hKey=%d pulEncryptedLen=%d pbEncryptedData=\n", AsInt(h), AsInt(n));
    } else {
        LogPrintf("SKF_EncryptUpdate out:pulEncryptedLen=%d\n", AsInt(n));
    }
    LogHex(pbEncryptedData, static_cast<long>(n));
    return SAR_OK;
}

ULONG DecryptCall(Call call, HANDLE hKey, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                  ULONG* pulDataLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    const uint32_t h = HandleValue(hKey);
    if (call == Call::kSingle) {
        LogPrintf("SKF_Decrypt in:hKey=%d ulEncryptedLen=%d pbEncryptedData=\n", AsInt(h),
                  AsInt(ulEncryptedLen));
    } else {
        LogPrintf("SKF_DecryptUpdate in:ulEncryptedLen=%d pulDataLen=%d\n", AsInt(ulEncryptedLen),
                  pulDataLen != nullptr ? AsInt(*pulDataLen) : 0);
    }
    KeySlot* key = FindKey(hKey);
    if (key == nullptr) return SAR_INVALIDHANDLEERR;
    if (ulEncryptedLen == 0 || ulEncryptedLen % kCipherBlock != 0) return SAR_INDATALENERR;
    if (pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    if (pbData == nullptr) {
        // The length query answers 16 more than the call can produce.
        if (ulEncryptedLen > UINT32_MAX - kCipherBlock) return SAR_INDATALENERR;
        *pulDataLen = ulEncryptedLen + kCipherBlock;
        return SAR_OK;
    }
    if (*pulDataLen < ulEncryptedLen) return SAR_FAIL;
    if (pbEncryptedData == nullptr) return SAR_INVALIDPARAMERR;
    // The input is dumped once the call takes it: a refused length is not read.
    LogHex(pbEncryptedData, static_cast<long>(ulEncryptedLen));

    uint32_t outLength = ulEncryptedLen;
    const uint32_t rc =
        RunSessionCipher(CurrentKey(), *key, false, pbEncryptedData, ulEncryptedLen, pbData, &outLength);
    if (rc != SAR_OK) return rc;
    *pulDataLen = ulEncryptedLen;

    const char* lengthLine = call == Call::kSingle ? "SKF_Decrypt out:ulDataLen=%d\n" : "pulDataLen = %d\n";
    LogPrintf(lengthLine, AsInt(*pulDataLen));  // no dump: decrypted data
    if (key->PaddingType == kPadding) {
        // The whole padding: n bytes of value n, n from 1 to 16.
        const uint32_t pad = pbData[ulEncryptedLen - 1];
        bool valid = pad >= 1 && pad <= kCipherBlock;
        for (uint32_t i = 1; valid && i <= pad; ++i) valid = pbData[ulEncryptedLen - i] == pad;
        if (!valid) {
            // Broken padding: nothing of the data is handed out.
            WipeSecret(pbData, ulEncryptedLen);
            *pulDataLen = 0;
            return SAR_DECRYPTPADERR;
        }
        *pulDataLen -= pad;
    }
    LogPrintf(lengthLine, AsInt(*pulDataLen));
    if (call == Call::kUpdate) LogPrintf("SKF_DecryptUpdate out:pulDataLen=%d\n", AsInt(*pulDataLen));
    return SAR_OK;
}

ULONG CipherFinal(const char* line, HANDLE hKey, ULONG* pulLength) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("%s", line);
    if (FindKey(hKey) == nullptr) return SAR_INVALIDHANDLEERR;
    if (pulLength == nullptr) return SAR_INVALIDPARAMERR;
    *pulLength = 0;
    return SAR_OK;
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return CipherInit("SKF_EncryptInit in:hKey=%d IVLen=%d PaddingType=%d IV=\n", hKey, EncryptParam);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                                  BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    return EncryptCall(Call::kSingle, hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                                        BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    return EncryptCall(Call::kUpdate, hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData,
                                                       ULONG* pulEncryptedDataLen) {
    (void)pbEncryptedData;  // nothing is written to it
    return CipherFinal("SKF_EncryptFinal \n", hKey, pulEncryptedDataLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return CipherInit("SKF_DecryptInit in:hKey=%d IVLen=%d PaddingType=%d IV=\n", hKey, DecryptParam);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                                  BYTE* pbData, ULONG* pulDataLen) {
    return DecryptCall(Call::kSingle, hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData,
                                                        ULONG ulEncryptedLen, BYTE* pbData,
                                                        ULONG* pulDataLen) {
    return DecryptCall(Call::kUpdate, hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData,
                                                       ULONG* pulDecryptedDataLen) {
    (void)pbDecryptedData;
    return CipherFinal("SKF_DecryptFinal \n", hKey, pulDecryptedDataLen);
}
