// SM2 key pairs: SKF_GenECCKeyPair (a new signature pair in a container),
// SKF_GenExtECCKeyPair (a pair the library keeps for key agreement) and
// SKF_ImportECCKeyPair (an encryption pair that arrives in an envelope).
// The key generates every pair; private keys never reach the log.
//
// Beyond the interface's own steps:
// - a container whose key-pair identifier is 0 is refused with
//   SAR_KEYNOTFOUNTERR: identifier 0000 would name the key's working memory,
//   which other callers change;
// - a key-pair file of another type or size (an RSA key file of an earlier
//   pair) is deleted and made anew before a pair is written into it;
// - SKF_ImportECCKeyPair reads the envelope with the cipher that
//   ulSymmAlgID names (SM1, SSF33 or SM4 in ECB mode; any other:
//   SAR_NOTSUPPORTYETERR before the handle), refuses a CipherLen above 159
//   (SAR_INDATALENERR: the ciphertext travels in one command) before
//   anything is read from the cipher, and writes nothing unless the
//   unwrapped session key has at least 16 bytes and the decrypted private
//   key is the envelope's public key's (else SAR_INDATAERR). The decrypted
//   private key is held only in wiped buffers; the session key is the
//   library's own load, overwritten in the key's memory before the call
//   returns. A null blob pointer is SAR_INVALIDPARAMERR.
#include <cstring>

#include "api/container_use.h"
#include "api/ecc_blobs.h"
#include "card/cipher_commands.h"
#include "card/key_memory.h"
#include "card/keys.h"
#include "card/layout.h"
#include "card/lists.h"
#include "card/sm2_commands.h"
#include "card/status.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "skf.h"
#include "soft/sm2_point.h"

namespace {

constexpr size_t kEnvelopeKeySize = 16;

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}
int AsInt(HANDLE h) {
    return static_cast<int>(HandleValue(h));
}

void LogPublic(const uint8_t pub[kSm2PublicSize]) {
    LogHex(pub, kSm2ValueSize);
    LogHex(pub + kSm2ValueSize, kSm2ValueSize);
}

// The cipher of an envelope: its entry in the key's memory and the ECB
// routine.
struct EnvelopeCipher {
    KeyCipher memory;
    bool (*decrypt)(CardKey, int, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
};

bool EnvelopeCipherOf(ULONG algId, EnvelopeCipher* c) {
    switch (algId) {
        case SGD_SM1_ECB:
            *c = {KeyCipher::kSm1, SCB2Cipher};
            return true;
        case SGD_SSF33_ECB:
            *c = {KeyCipher::kSsf33, SSF33Cipher};
            return true;
        case SGD_SMS4_ECB:
            *c = {KeyCipher::kSm4, SMS4Cipher};
            return true;
        default:
            return false;
    }
}

// Decrypts the envelope's private key: the session key (the first 16 bytes
// of the unwrapped data) is loaded for the cipher and the last 32 bytes of
// cbEncryptedPriKey are decrypted in ECB mode on the key into d.
ULONG DecryptEnvelopeKey(CardKey key, const EnvelopeCipher& cipher,
                         const uint8_t sessionKey[kEnvelopeKeySize], const BYTE encrypted[kBlobField],
                         uint8_t d[kSm2ValueSize]) {
    LogPrintf("SKF_ImportECCKeyPair 3\n");
    // The envelope's session key is the library's own load.
    const KeyValueScrub loaded(key, cipher.memory);
    if (!LoadLibraryKeyValue(key, cipher.memory, sessionKey)) return SAR_FAIL;
    LogPrintf("SKF_ImportECCKeyPair 4\n");
    uint32_t outLength = kSm2ValueSize;
    if (!cipher.decrypt(key, 0, FieldValue(encrypted), kSm2ValueSize, d, &outLength)) return SAR_FAIL;
    return outLength == kSm2ValueSize ? SAR_OK : SAR_FAIL;
}

}  // namespace

// Beyond the interface: a null pBlob is SAR_INVALIDPARAMERR.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                                        ECCPUBLICKEYBLOB* pBlob) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_GenECCKeyPair in: hContainer=%d ulAlgId=%d\n", AsInt(hContainer), AsInt(ulAlgId));
    if (ulAlgId != SGD_SM2_1) return SAR_KEYUSAGEERR;
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) return rc;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;
    const uint16_t fid = static_cast<uint16_t>(c->SignPriID);
    if (fid == 0) return SAR_KEYNOTFOUNTERR;
    if (ULONG rc = PrepareEccPairFile(key, fid); rc != SAR_OK) return rc;

    uint8_t pub[kSm2PublicSize];
    if (ULONG rc = StepResult(CmdGenEccKeyPair(key, fid, pub, nullptr), SAR_FAIL, {kSwRuleNotLoggedIn});
        rc != SAR_OK) {
        return rc;
    }
    SetContainerKeyType(key, c->ContainerName, kKeyTypeSm2);  // its outcome does not change the result
    c->KeyType = kKeyTypeSm2;
    FillPublicBlob(pBlob, pub);
    LogPrintf("SKF_GenECCKeyPair out: Pubkey=\n");
    LogPublic(pub);
    return SAR_OK;
}

// Beyond the interface: a null pBlob is SAR_INVALIDPARAMERR.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GenExtECCKeyPair(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pBlob) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_GenExtECCKeyPair in: hDev=%d\n", AsInt(hDev));
    const DeviceSlot* dev = FindDevice(hDev);
    if (dev == nullptr) return SAR_INVALIDHANDLEERR;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    const CardKey key = SelectHandleKey(dev->szDevName);
    uint8_t pub[kSm2PublicSize];
    Secret<kSm2ValueSize> priv;
    if (ULONG rc = StepResult(CmdGenEccKeyPair(key, 0x0000, pub, priv.bytes), SAR_FAIL, {kSwRuleNotLoggedIn});
        rc != SAR_OK) {
        return rc;
    }
    ReplaceStoredEccKeyPair(pub, priv.bytes);
    FillPublicBlob(pBlob, pub);  // only the public key leaves the library
    LogPrintf("SKF_GenExtECCKeyPair out: Pubkey=\n");
    LogPublic(pub);
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                                           PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ImportECCKeyPair in:\n");
    if (pEnvelopedKeyBlob == nullptr) return SAR_INVALIDPARAMERR;
    const ENVELOPEDKEYBLOB& env = *pEnvelopedKeyBlob;
    const ECCCIPHERBLOB* wrapped = &pEnvelopedKeyBlob->ECCCipherBlob;
    const ULONG cipherLen = CipherLenOf(wrapped);
    // The ciphertext (cipherLen + 96 bytes) travels in one command.
    if (cipherLen > kSm2MaxFileC2) return SAR_INDATALENERR;
    LogHex(env.cbEncryptedPriKey, kBlobField);
    LogHex(wrapped->XCoordinate, kBlobField);
    LogHex(wrapped->YCoordinate, kBlobField);
    LogHex(wrapped->HASH, kSm2ValueSize);
    LogHex(reinterpret_cast<const uint8_t*>(wrapped) + offsetof(ECCCIPHERBLOB, Cipher), cipherLen);
    LogHex(env.PubKey.XCoordinate, kBlobField);
    LogHex(env.PubKey.YCoordinate, kBlobField);

    EnvelopeCipher cipher{};
    if (!EnvelopeCipherOf(env.ulSymmAlgID, &cipher)) return SAR_NOTSUPPORTYETERR;
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) return rc;
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;

    LogPrintf("SKF_ImportECCKeyPair 1\n");
    const uint16_t encFid = static_cast<uint16_t>(c->EncPriID);
    const uint16_t signFid = static_cast<uint16_t>(c->SignPriID);
    LogPrintf("SKF_ImportECCKeyPair 2 SignPriID=%d\n", AsInt(signFid));
    if (encFid == 0 || signFid == 0) return SAR_KEYNOTFOUNTERR;

    uint8_t c1c2c3[kSm2CipherOverhead + kSm2MaxFileC2];
    AssembleCipher(wrapped, cipherLen, c1c2c3);
    LogHex(c1c2c3, static_cast<long>(kSm2CipherOverhead + cipherLen));
    Secret<255> unwrapped;
    size_t unwrappedLength = 0;
    const CardResult unwrap = CmdEccDecrypt(key, signFid, c1c2c3, kSm2CipherOverhead + cipherLen,
                                            unwrapped.bytes, sizeof(unwrapped.bytes), &unwrappedLength);
    if (unwrap != kCardOk) {
        LogPrintf("SKF_ImportECCKeyPair 2 SW1=%d SW2=%d\n", unwrap.sw >> 8, unwrap.sw & 0xFF);
        return SAR_FAIL;
    }
    if (unwrappedLength < kEnvelopeKeySize) return SAR_INDATAERR;

    Secret<kSm2ValueSize> d;
    if (ULONG rc = DecryptEnvelopeKey(key, cipher, unwrapped.bytes, env.cbEncryptedPriKey, d.bytes);
        rc != SAR_OK) {
        return rc;
    }
    uint8_t pub[kSm2PublicSize];
    PublicOfBlob(env.PubKey, pub);
    // Nothing is written unless the envelope holds a whole pair.
    if (!Sm2PairMatches(pub, d.bytes)) return SAR_INDATAERR;

    LogPrintf("SKF_ImportECCKeyPair 5\n");
    if (ULONG rc = PrepareEccPairFile(key, encFid); rc != SAR_OK) return rc;
    LogPrintf("SKF_ImportECCKeyPair 6\n");
    if (ULONG rc = StepResult(CmdWriteEccKeyPair(key, encFid, pub, d.bytes), SAR_FAIL, {kSwRuleNotLoggedIn});
        rc != SAR_OK) {
        return rc;
    }
    LogPrintf("SKF_ImportECCKeyPair 7\n");
    return SAR_OK;  // the container's key type is not changed
}
