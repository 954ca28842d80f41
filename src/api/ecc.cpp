// SM2 operations on the key: SKF_ECCSignData and SKF_PrvKeyDecrypt with a
// container's key-pair file; SKF_ECCVerify, SKF_ExtECCSign,
// SKF_ExtECCVerify, SKF_ExtECCEncrypt and SKF_ExtECCDecrypt with the key in
// the caller's blob; SKF_ECCExportSessionKey, a new session key encrypted
// under the caller's public key. The library does not hash: the data signed
// or verified is the caller's digest of at most 32 bytes, placed at the
// start of a zeroed 32-byte field.
//
// Beyond the interface's own steps:
// - SKF_ECCSignData refuses a container whose signature key-pair identifier
//   is 0 (SAR_KEYNOTFOUNTERR): 0000 would name the key's working memory;
// - plaintext, going to the key or coming back, never reaches the log;
// - SKF_ExtECCEncrypt with length 0 and a buffer encrypts 32 bytes, and
//   reads no more of the buffer;
// - the decryptions copy the key's answer only when it is exactly CipherLen
//   bytes (else SAR_FAIL), and, with a buffer, only when *pulPlainTextLen
//   (*pdwDataLen) on entry holds it: otherwise it gets the length and the
//   result is SAR_INDATALENERR with nothing written;
// - the session key of SKF_ECCExportSessionKey is loaded as its new
//   handle's load; when the encryption fails or no handle is free, the key's
//   memory for the cipher is overwritten (nothing usable stays loaded);
// - null pointers where a blob, the data or a length is needed are
//   SAR_INVALIDPARAMERR, after the length tests.
#include <cstring>

#include "api/container_use.h"
#include "api/ecc_blobs.h"
#include "api/session_cipher.h"
#include "card/commands.h"
#include "card/key_memory.h"
#include "card/keys.h"
#include "card/sm2_commands.h"
#include "card/status.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

constexpr ULONG kDecryptLengthQuery = 128;
constexpr size_t kSessionKeySize = 16;

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}
int AsInt(HANDLE h) {
    return static_cast<int>(HandleValue(h));
}

void LogValues(const uint8_t* values) {
    LogHex(values, kSm2ValueSize);
    LogHex(values + kSm2ValueSize, kSm2ValueSize);
}

// The device of an hDev and its key; nullptr when the handle is not known.
const DeviceSlot* UseDevice(DEVHANDLE hDev, CardKey* key) {
    const DeviceSlot* dev = FindDevice(hDev);
    if (dev != nullptr) *key = SelectHandleKey(dev->szDevName);
    return dev;
}

// SKF_ECCVerify and SKF_ExtECCVerify: the one takes at most 32 bytes of
// digest, the other exactly 32.
ULONG Verify(const char* line, bool exact, DEVHANDLE hDev, ECCPUBLICKEYBLOB* pub, BYTE* pbData,
             ULONG ulDataLen, ECCSIGNATUREBLOB* sig) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf(line, AsInt(hDev), AsInt(ulDataLen));
    const bool lengthOk = exact ? ulDataLen == kSm2ValueSize : ulDataLen <= kSm2ValueSize;
    if (pbData != nullptr && lengthOk) LogHex(pbData, static_cast<long>(ulDataLen));
    if (pub != nullptr) {
        LogPrintf("pECCPubKeyBlob=\n");
        LogHex(FieldValue(pub->XCoordinate), kSm2ValueSize);
        LogHex(FieldValue(pub->YCoordinate), kSm2ValueSize);
    }
    if (sig != nullptr) {
        LogPrintf("pSignature=\n");
        LogHex(FieldValue(sig->r), kSm2ValueSize);
        LogHex(FieldValue(sig->s), kSm2ValueSize);
    }
    uint8_t digest[kSm2ValueSize];
    if (!lengthOk) return SAR_INDATALENERR;
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;
    DigestField(pbData, ulDataLen, digest);
    CardKey key;
    if (UseDevice(hDev, &key) == nullptr) return SAR_INVALIDHANDLEERR;
    if (pub == nullptr || sig == nullptr) return SAR_INVALIDPARAMERR;
    uint8_t xy[kSm2PublicSize], rs[kSm2SignatureSize];
    PublicOfBlob(*pub, xy);
    SignatureOfBlob(*sig, rs);
    return StepResult(CmdEccVerify(key, xy, digest, rs), SAR_FAIL, {kSwRuleNotLoggedIn});
}

// The key's answer to a decryption into the caller's buffer: exactly
// cipherLen bytes, and no more than *length states.
ULONG GivePlaintext(const uint8_t* plain, size_t plainLength, ULONG cipherLen, BYTE* out, ULONG* length) {
    if (plainLength != cipherLen) return SAR_FAIL;
    if (*length < plainLength) {
        *length = static_cast<ULONG>(plainLength);
        return SAR_INDATALENERR;
    }
    std::memcpy(out, plain, plainLength);
    *length = static_cast<ULONG>(plainLength);
    return SAR_OK;
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                                      PECCSIGNATUREBLOB pSignature) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ECCSignData in: hContainer=%d ulDataLen=%d pbData=\n", AsInt(hContainer),
              AsInt(ulDataLen));
    uint8_t digest[kSm2ValueSize];
    if (ulDataLen > kSm2ValueSize) return SAR_INDATALENERR;
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;
    if (pbData != nullptr) LogHex(pbData, static_cast<long>(ulDataLen));
    DigestField(pbData, ulDataLen, digest);
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) return rc;
    if (pSignature == nullptr) return SAR_INVALIDPARAMERR;
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;
    const uint16_t fid = static_cast<uint16_t>(c->SignPriID);
    if (fid == 0) return SAR_KEYNOTFOUNTERR;
    uint8_t rs[kSm2SignatureSize];
    if (ULONG rc = StepResult(CmdEccSign(key, fid, digest, rs), SAR_FAIL, {kSwRuleNotLoggedIn}); rc != SAR_OK)
        return rc;
    FillSignatureBlob(pSignature, rs);
    LogPrintf("SKF_ECCSignData out: hContainer=%d pSignature=\n", AsInt(hContainer));
    LogValues(rs);
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                    BYTE* pbData, ULONG ulDataLen,
                                                    PECCSIGNATUREBLOB pSignature) {
    return Verify("SKF_ECCVerify in:hDev=%d ulDataLen=%d pbData=\n", false, hDev, pECCPubKeyBlob, pbData,
                  ulDataLen, pSignature);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                       BYTE* pbData, ULONG ulDataLen,
                                                       PECCSIGNATUREBLOB pSignature) {
    return Verify("SKF_ExtECCVerify in:hDev=%d ulDataLen=%d pbData=\n", true, hDev, pECCPubKeyBlob, pbData,
                  ulDataLen, pSignature);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                                     BYTE* pbData, ULONG ulDataLen,
                                                     PECCSIGNATUREBLOB pSignature) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ExtECCSign in pbData=\n");
    uint8_t digest[kSm2ValueSize];
    if (ulDataLen > kSm2ValueSize) return SAR_INDATALENERR;
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;
    if (pbData != nullptr) LogHex(pbData, static_cast<long>(ulDataLen));
    DigestField(pbData, ulDataLen, digest);
    CardKey key;
    if (UseDevice(hDev, &key) == nullptr) return SAR_INVALIDHANDLEERR;
    if (pECCPriKeyBlob == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
    uint8_t rs[kSm2SignatureSize];
    if (CmdEccSign(key, FieldValue(pECCPriKeyBlob->PrivateKey), digest, rs) != kCardOk) return SAR_FAIL;
    FillSignatureBlob(pSignature, rs);
    LogPrintf("SKF_ExtECCSign out\n");
    LogPrintf("pSignature=\n");
    LogValues(rs);
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                        BYTE* pbPlainText, ULONG ulPlainTextLen,
                                                        PECCCIPHERBLOB pCipherText) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ExtECCEncrypt in:ulPlainTextLen=%d\n", AsInt(ulPlainTextLen));  // no dump: plaintext
    if (ulPlainTextLen == 0 && pbPlainText == nullptr) return SAR_INDATALENERR;
    const ULONG length = ulPlainTextLen == 0 ? kSm2ValueSize : ulPlainTextLen;
    if (length > kSm2ValueSize) return SAR_INDATALENERR;
    if (pbPlainText == nullptr) return SAR_INDATAERR;
    CardKey key;
    if (UseDevice(hDev, &key) == nullptr) return SAR_INVALIDHANDLEERR;
    if (pECCPubKeyBlob == nullptr || pCipherText == nullptr) return SAR_INVALIDPARAMERR;
    uint8_t xy[kSm2PublicSize];
    PublicOfBlob(*pECCPubKeyBlob, xy);
    uint8_t c1c2c3[kSm2CipherOverhead + kSm2ValueSize];
    if (CmdEccEncrypt(key, xy, pbPlainText, length, c1c2c3, sizeof(c1c2c3)) != kCardOk) return SAR_FAIL;
    FillCipherBlob(pCipherText, c1c2c3, length);
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                                        PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                                        ULONG* pulPlainTextLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ExtECCDecrypt in:\n");
    if (pulPlainTextLen == nullptr) return SAR_INVALIDPARAMERR;
    if (pbPlainText == nullptr) {
        *pulPlainTextLen = kDecryptLengthQuery;
        return SAR_OK;
    }
    CardKey key;
    if (UseDevice(hDev, &key) == nullptr) return SAR_INVALIDHANDLEERR;
    if (pECCPriKeyBlob == nullptr || pCipherText == nullptr) return SAR_INVALIDPARAMERR;
    const ULONG cipherLen = CipherLenOf(pCipherText);
    if (cipherLen > kMaxSm2C2) return SAR_INDATALENERR;
    uint8_t c1c2c3[kSm2CipherOverhead + kMaxSm2C2];
    AssembleCipher(pCipherText, cipherLen, c1c2c3);
    Secret<kDecryptLengthQuery> plain;
    size_t plainLength = 0;
    if (CmdEccDecrypt(key, FieldValue(pECCPriKeyBlob->PrivateKey), c1c2c3, kSm2CipherOverhead + cipherLen,
                      plain.bytes, sizeof(plain.bytes), &plainLength) != kCardOk) {
        return SAR_FAIL;
    }
    if (ULONG rc = GivePlaintext(plain.bytes, plainLength, cipherLen, pbPlainText, pulPlainTextLen);
        rc != SAR_OK) {
        return rc;
    }
    LogPrintf("SKF_ExtECCDecrypt out:pulPlainTextLen=%d\n", AsInt(*pulPlainTextLen));  // no dump: plaintext
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG dwKeySpec,
                                                        PECCCIPHERBLOB pCipherText, BYTE* pbData,
                                                        ULONG* pdwDataLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (pdwDataLen == nullptr) return SAR_INVALIDPARAMERR;
    if (pbData == nullptr) {
        *pdwDataLen = kDecryptLengthQuery;
        return SAR_OK;
    }
    if (pCipherText == nullptr) return SAR_INVALIDPARAMERR;
    const ULONG cipherLen = CipherLenOf(pCipherText);
    if (cipherLen > kMaxSm2C2) return SAR_INDATALENERR;
    LogPrintf("SKF_PrvKeyDecrypt in: hContainer=%d dwKeySpec=%d pbData=\n", AsInt(hContainer),
              AsInt(dwKeySpec));
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) return rc;
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;
    const uint32_t fid = dwKeySpec == 1 ? c->EncPriID : dwKeySpec == 2 ? c->SignPriID : 0;
    if (fid == 0) return SAR_INDATALENERR;
    uint8_t c1c2c3[kSm2CipherOverhead + kMaxSm2C2];
    AssembleCipher(pCipherText, cipherLen, c1c2c3);
    Secret<kDecryptLengthQuery> plain;
    size_t plainLength = 0;
    if (CmdEccDecrypt(key, static_cast<uint16_t>(fid), c1c2c3, kSm2CipherOverhead + cipherLen, plain.bytes,
                      sizeof(plain.bytes), &plainLength) != kCardOk) {
        return SAR_FAIL;
    }
    if (ULONG rc = GivePlaintext(plain.bytes, plainLength, cipherLen, pbData, pdwDataLen); rc != SAR_OK)
        return rc;
    LogPrintf("SKF_PrvKeyDecrypt out:pdwDataLen=%d\n", AsInt(*pdwDataLen));  // no dump: plaintext
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                              ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                                              HANDLE* phSessionKey) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ECCExportSessionKey in:ulAlgId=%d pPubKey=\n", AsInt(ulAlgId));
    if (pPubKey != nullptr) {
        LogHex(FieldValue(pPubKey->XCoordinate), kSm2ValueSize);
        LogHex(FieldValue(pPubKey->YCoordinate), kSm2ValueSize);
    }
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) return rc;
    if (pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr) return SAR_INVALIDPARAMERR;

    Secret<kSessionKeySize> sessionKey;
    if (CmdGetChallenge(key, sessionKey.bytes, kSessionKeySize) != kCardOk) return SAR_GENRANDERR;
    LogPrintf("SessionKey=\n");  // no dump: key value
    // Loaded as the load of the handle about to be made; when no handle
    // takes it, the key's memory for the cipher is overwritten.
    KeyCipher cipher = KeyCipher::kSm1;
    if (!SessionKeyCipher(ulAlgId, &cipher)) return SAR_NOTSUPPORTYETERR;
    uint64_t loadId = 0;
    if (!HoldKeyValue(key, cipher, sessionKey.bytes, &loadId, true)) return SAR_FAIL;
    KeyValueScrub loaded(key, cipher);

    uint8_t xy[kSm2PublicSize];
    PublicOfBlob(*pPubKey, xy);
    uint8_t c1c2c3[kSm2CipherOverhead + kSessionKeySize];
    if (CmdEccEncrypt(key, xy, sessionKey.bytes, kSessionKeySize, c1c2c3, sizeof(c1c2c3)) != kCardOk)
        return SAR_FAIL;
    FillCipherBlob(pData, c1c2c3, kSessionKeySize);
    LogPrintf("SKF_ECCExportSessionKey out:ulAlgId=%d\n", AsInt(ulAlgId));
    LogValues(c1c2c3);
    LogHex(c1c2c3 + kSm2PublicSize, kSessionKeySize);
    LogHex(c1c2c3 + kSm2PublicSize + kSessionKeySize, kSm2ValueSize);

    const KeySlot* slot = NewLoadedKeySlot(ulAlgId, sessionKey.bytes, loadId);
    if (slot == nullptr) return SAR_FAIL;
    loaded.Keep();
    *phSessionKey = ToHandle(slot->Handle);
    return SAR_OK;
}
