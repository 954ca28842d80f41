// RSA operations that involve the key: SKF_RSASignData, SKF_RSAVerify,
// SKF_RSAExportSessionKey, SKF_RSAPrvKeyDecrypt and its twin
// SKF_RSAPriKeyDecrypt. Private-key operations run on the key; the PKCS #1
// v1.5 paddings are added and removed in the library (soft/rsa.h). Blocks
// travel to the key in key order: each is reversed on its way in and out.
//
// Beyond the interface's own checks:
// - the pair's size comes from the container's ContainerRecord (RsaPairBits);
// - SKF_RSAVerify takes BitLen 1024 or 2048 only, a signature of exactly
//   BitLen/8 bytes and a whole modulus of that size (its top byte not zero),
//   and a blob exponent of 65537 (the key's), else it refuses;
// - SKF_RSAExportSessionKey refuses a blob exponent that is even or below 3
//   (SAR_KEYINFOTYPEERR) before any command: with 1 the session key would
//   leave, and reach the log, in clear;
// - outputs are never written past the length the caller states: with a
//   buffer, a stated length below what the call writes is SAR_INDATALENERR
//   with the length needed (for a decryption, the recovered length);
// - a decryption whose padding is invalid is SAR_RSADECERR with
//   *pulDataLen 0 (never success with nothing recovered); the padding is
//   checked in constant time, and only the container's own encryption key
//   is ever tried;
// - null pointers are SAR_INVALIDPARAMERR.
#include "soft/rsa.h"

#include <cstring>

#include "api/container_use.h"
#include "api/rsa_pair.h"
#include "api/session_cipher.h"
#include "card/commands.h"
#include "card/key_commands.h"
#include "card/key_memory.h"
#include "card/keys.h"
#include "card/rsa_commands.h"
#include "card/status.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "platform/crypto.h"
#include "skf.h"
#include "soft/bytes.h"

namespace {

constexpr size_t kStagingSize = 512;
constexpr uint32_t kSessionKeySize = 16;

// A dump of caller input: none for a null pointer, and none for a length
// beyond the largest modulus, which every call here refuses without reading.
void LogRsaInput(const BYTE* data, ULONG length) {
    if (data != nullptr && length <= kRsaMaxModulus) LogHex(data, static_cast<long>(length));
}

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}
int AsInt(HANDLE h) {
    return static_cast<int>(HandleValue(h));
}

ULONG SignData(HCONTAINER hContainer, const BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
               ULONG* pulSignLen) {
    ContainerSlot* slot = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &slot, &key); rc != SAR_OK) return rc;
    if (pulSignLen == nullptr) return SAR_INVALIDPARAMERR;
    int bits = 0;
    if (ULONG rc = RsaPairBits(key, *slot, &bits); rc != SAR_OK) return rc;
    const ULONG k = static_cast<ULONG>(bits) / 8;
    if (ULONG rc = CheckOutputRoom(pbSignature, pulSignLen, k); rc != SAR_OK || pbSignature == nullptr)
        return rc;
    if (ulDataLen > k - kPkcs1Overhead) return SAR_INDATALENERR;
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;
    const uint16_t fid = static_cast<uint16_t>(slot->SignPriID);

    uint8_t block[kRsaMaxModulus];
    if (!AddPkcs1Type1(pbData, ulDataLen, block, k)) return SAR_FAIL;
    uint8_t staged[kStagingSize] = {};
    ReverseBytes(block, k, staged);
    if (CmdSelectEF(key, fid) != kCardOk) return SAR_FILE_NOT_EXIST;
    LogPrintf("RSADecrypt_Sign IN\n");
    LogHex(staged, kRsaMaxModulus);
    uint8_t result[kRsaMaxModulus];
    if (ULONG rc = StepResult(CmdRsaPrivate(key, fid, staged, bits, result), SAR_FAIL, {kSwRuleNotLoggedIn});
        rc != SAR_OK) {
        return rc;
    }
    ReverseBytes(result, k, pbSignature);
    *pulSignLen = k;
    LogPrintf("SKF_RSASignData out:pulSignLen=%d\n", AsInt(k));
    LogHex(pbSignature, static_cast<long>(k));
    return SAR_OK;
}

// The modulus of a blob in key order: its whole field reversed. False when
// the number is not a modulus of `bits` (its top byte zero, or even).
bool BlobModulus(const RSAPUBLICKEYBLOB& blob, int bits, uint8_t modulus[kRsaMaxModulus]) {
    ReverseBytes(blob.Modulus, sizeof(blob.Modulus), modulus);
    const size_t k = static_cast<size_t>(bits) / 8;
    return modulus[k - 1] != 0 && (modulus[0] & 1) == 1;
}

ULONG Verify(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* blob, const BYTE* pbData, ULONG ulDataLen,
             const BYTE* pbSignature, ULONG ulSignLen) {
    if (blob == nullptr) return SAR_INVALIDPARAMERR;
    const int bits = BlobBits(blob->BitLen);
    if (bits == 0) return SAR_INDATALENERR;
    const ULONG k = static_cast<ULONG>(bits) / 8;
    if (ulDataLen > k - kPkcs1Overhead || ulSignLen != k) return SAR_INDATALENERR;
    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    if ((pbData == nullptr && ulDataLen > 0) || pbSignature == nullptr) return SAR_INVALIDPARAMERR;
    // The key computes with 65537 only.
    if (BlobExponent(blob->PublicExponent) != kRsaDefaultExponent) return SAR_KEYINFOTYPEERR;

    uint8_t expected[kRsaMaxModulus];
    if (!AddPkcs1Type1(pbData, ulDataLen, expected, k)) return SAR_INDATALENERR;
    uint8_t modulus[kRsaMaxModulus];
    if (!BlobModulus(*blob, bits, modulus)) return SAR_CSPIMPRTPUBKEYERR;
    const CardKey key = CurrentKey();
    CardResult staged = bits == 1024 ? CmdStageRsaBlock(key, 0xFF, 0x00, modulus)
                                     : CmdStageRsaBlock(key, 0x00, 0x00, modulus);
    if (staged == kCardOk && bits == 2048) staged = CmdStageRsaBlock(key, 0x00, 0x80, modulus + kRsaPiece);
    if (staged != kCardOk) return SAR_CSPIMPRTPUBKEYERR;

    uint8_t signature[kRsaMaxModulus];
    ReverseBytes(pbSignature, k, signature);
    uint8_t result[kRsaMaxModulus];
    if (CmdRsaPublic(key, 0x0000, signature, bits, result) != kCardOk) return SAR_RSAENCERR;
    uint8_t recovered[kRsaMaxModulus];
    ReverseBytes(result, k, recovered);
    return ConstantTimeEqual(recovered, expected, k) ? SAR_OK : SAR_HASHNOTEQUALERR;
}

ULONG ExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                       ULONG* pulDataLen, HANDLE* phSessionKey) {
    ContainerSlot* slot = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &slot, &key); rc != SAR_OK) return rc;
    if (pPubKey == nullptr || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    const int bits = BlobBits(pPubKey->BitLen);
    if (bits == 0) return SAR_KEYINFOTYPEERR;
    const ULONG k = static_cast<ULONG>(bits) / 8;
    if (ULONG rc = CheckOutputRoom(pbData, pulDataLen, k); rc != SAR_OK || pbData == nullptr) return rc;
    if (phSessionKey == nullptr) return SAR_INVALIDPARAMERR;
    // An exponent of 1 would give out (and log) the padded session key.
    if (!UsableExponent(BlobExponent(pPubKey->PublicExponent))) return SAR_KEYINFOTYPEERR;

    Secret<kSessionKeySize> sessionKey;
    if (CmdGetChallenge(key, sessionKey.bytes, kSessionKeySize) != kCardOk) return SAR_GENRANDERR;
    LogPrintf("pbRandom :%d\n", AsInt(kSessionKeySize));  // no dump: key value
    KeyCipher cipher;
    if (!SessionKeyCipher(ulAlgId, &cipher)) return SAR_NOTSUPPORTYETERR;
    uint64_t loadId = 0;
    // Loaded as its handle's load: unless the handle is made, the key's
    // memory for the cipher is overwritten before the call returns.
    KeyValueScrub loaded(key, cipher);
    if (!HoldKeyValue(key, cipher, sessionKey.bytes, &loadId, true)) return SAR_FAIL;

    Secret<kRsaMaxModulus> block;
    if (!AddPkcs1Type2(sessionKey.bytes, kSessionKeySize, block.bytes, k, platform::RandomBytes))
        return SAR_FAIL;
    uint8_t modulus[kRsaMaxModulus];
    ReverseBytes(pPubKey->Modulus, sizeof(pPubKey->Modulus), modulus);
    LogPrintf("sw_rsa_encrypt in :pulDataLen=%d\n", 256);
    if (!platform::RsaPublicRaw(bits, modulus, BlobExponent(pPubKey->PublicExponent), block.bytes, k, pbData))
        return SAR_FAIL;
    *pulDataLen = k;
    LogPrintf("sw_rsa_encrypt out :pulDataLen=%d\n", AsInt(*pulDataLen));
    LogHex(pbData, static_cast<long>(*pulDataLen));

    // The key holds it as the new handle's load, as after an Init call.
    const KeySlot* s = NewLoadedKeySlot(ulAlgId, sessionKey.bytes, loadId);
    if (s == nullptr) return SAR_FAIL;  // nothing usable is left on the key
    loaded.Keep();
    *phSessionKey = ToHandle(s->Handle);
    return SAR_OK;
}

ULONG PrivateDecrypt(HCONTAINER hContainer, const BYTE* pbCipherData, ULONG ulCipherDataLen, BYTE* pbData,
                     ULONG* pulDataLen) {
    ContainerSlot* slot = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &slot, &key); rc != SAR_OK) return rc;
    if (pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    int bits = 0;
    if (ULONG rc = RsaPairBits(key, *slot, &bits); rc != SAR_OK) return rc;
    const ULONG k = static_cast<ULONG>(bits) / 8;
    const ULONG room = *pulDataLen;
    *pulDataLen = k;
    if (ulCipherDataLen != k) return SAR_INDATALENERR;
    if (pbData == nullptr) return SAR_OK;
    if (pbCipherData == nullptr) return SAR_INVALIDPARAMERR;
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;
    const uint16_t fid = static_cast<uint16_t>(slot->EncPriID);
    if (CmdSelectEF(key, fid) != kCardOk) return SAR_FILE_NOT_EXIST;

    uint8_t staged[kRsaMaxModulus];
    ReverseBytes(pbCipherData, k, staged);
    Secret<kRsaMaxModulus> result;
    if (ULONG rc =
            StepResult(CmdRsaPrivate(key, fid, staged, bits, result.bytes), SAR_FAIL, {kSwRuleNotLoggedIn});
        rc != SAR_OK) {
        return rc;
    }
    Secret<kRsaMaxModulus> block;
    ReverseBytes(result.bytes, k, block.bytes);
    Secret<kRsaMaxModulus> plain;
    size_t length = 0;
    if (!CheckPkcs1Type2(block.bytes, k, plain.bytes, &length)) {
        *pulDataLen = 0;
        return SAR_RSADECERR;
    }
    *pulDataLen = static_cast<ULONG>(length);
    if (length > room) return SAR_INDATALENERR;
    std::memcpy(pbData, plain.bytes, length);
    return SAR_OK;
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                                      BYTE* pbSignature, ULONG* pulSignLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_RSASignData in:ulDataLen=%d\n", AsInt(ulDataLen));
    LogRsaInput(pbData, ulDataLen);
    return SignData(hContainer, pbData, ulDataLen, pbSignature, pulSignLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                    BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                                    ULONG ulSignLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_RSAVerify in:ulDataLen=%d\n", AsInt(ulDataLen));
    LogRsaInput(pbData, ulDataLen);
    LogPrintf("SKF_RSAVerify in:ulSignLen=%d\n", AsInt(ulSignLen));
    LogRsaInput(pbSignature, ulSignLen);
    return Verify(hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                              RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                              ULONG* pulDataLen, HANDLE* phSessionKey) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_RSAExportSessionKey in:ulAlgId=%d\n", AsInt(ulAlgId));
    return ExportSessionKey(hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbCipherData,
                                                           ULONG ulCipherDataLen, BYTE* pbData,
                                                           ULONG* pulDataLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_RSAPrvKeyDecrypt in:hContainer = %d pCipherDataLen=%d\n", AsInt(hContainer),
              AsInt(ulCipherDataLen));
    LogRsaInput(pbCipherData, ulCipherDataLen);
    const ULONG rc = PrivateDecrypt(hContainer, pbCipherData, ulCipherDataLen, pbData, pulDataLen);
    if (pulDataLen != nullptr) LogPrintf("SKF_RSAPrvKeyDecrypt out:pbDataLen=%d\n", AsInt(*pulDataLen));
    return rc;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_RSAPriKeyDecrypt(HCONTAINER hContainer, BYTE* pbCipherData,
                                                           ULONG ulCipherDataLen, BYTE* pbData,
                                                           ULONG* pulDataLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_RSAPriKeyDecrypt in:hContainer = %d dwInDataLen=%d\n", AsInt(hContainer),
              AsInt(ulCipherDataLen));
    LogRsaInput(pbCipherData, ulCipherDataLen);
    const ULONG rc = PrivateDecrypt(hContainer, pbCipherData, ulCipherDataLen, pbData, pulDataLen);
    if (pulDataLen != nullptr) LogPrintf("SKF_RSAPriKeyDecrypt out:pdwOutDataLen=%d\n", AsInt(*pulDataLen));
    return rc;
}
