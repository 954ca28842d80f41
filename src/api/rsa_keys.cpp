// RSA key pairs: SKF_GenExtRSAKey (a pair handed to the caller),
// SKF_GenRSAKeyPair (a pair written into a container's signature key files)
// and SKF_ImportRSAKeyPair (an encryption pair arriving wrapped for a
// container). The library generates and parses pairs itself (soft/rsa.h);
// the key stores the modulus and the five CRT components and never sees an
// exponent. No private number reaches the log: only moduli are dumped.
//
// Beyond the interface's own checks:
// - the pair's size comes from the container's ContainerRecord (RsaPairBits),
//   so a container that gained a signature certificate keeps its size;
// - a wrapped key longer than k bytes, and an encrypted private key longer
//   than kMaxEncryptedPrivateKey, are SAR_INDATALENERR before any command;
// - the decrypted private key is parsed within its length; a component
//   shorter than its field lies at the low end of the zero-filled field;
// - an import whose key files exist with another type or size (a container
//   that was SM2, or of the other size) deletes and makes them anew;
// - null pointers are SAR_INVALIDPARAMERR after the handle test.
#include <cstring>

#include "api/container_use.h"
#include "api/rsa_pair.h"
#include "card/cipher_commands.h"
#include "card/commands.h"
#include "card/key_commands.h"
#include "card/key_memory.h"
#include "card/layout.h"
#include "card/lists.h"
#include "card/rsa_commands.h"
#include "card/status.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "platform/crypto.h"
#include "skf.h"
#include "soft/rsa.h"

namespace {

// The DER of a 2048-bit two-prime key is under 1200 bytes.
constexpr ULONG kMaxEncryptedPrivateKey = 2048;
constexpr size_t kStagingSize = 512;
constexpr size_t kUnwrapOutput = 256;

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}
int AsInt(HANDLE h) {
    return static_cast<int>(HandleValue(h));
}

// The blob of a generated pair: every number reversed from key order into
// its right-aligned big-endian field.
void FillPrivateBlob(const RsaKeyParts& parts, RSAPRIVATEKEYBLOB* blob) {
    ReverseBytes(parts.e, sizeof(parts.e), blob->PublicExponent);
    ReverseBytes(parts.n, sizeof(parts.n), blob->Modulus);
    ReverseBytes(parts.d, sizeof(parts.d), blob->PrivateExponent);
    ReverseBytes(parts.p, sizeof(parts.p), blob->Prime1);
    ReverseBytes(parts.q, sizeof(parts.q), blob->Prime2);
    ReverseBytes(parts.dp, sizeof(parts.dp), blob->Prime1Exponent);
    ReverseBytes(parts.dq, sizeof(parts.dq), blob->Prime2Exponent);
    ReverseBytes(parts.qinv, sizeof(parts.qinv), blob->Coefficient);
}

// p, q, dp, dq, qinv into private-key file fid, in this order, each after
// the one before succeeded; `logged` names the line logged after each.
ULONG WritePrivateParts(CardKey key, uint16_t fid, const RsaKeyParts& parts, int bits,
                        const char* const* logged) {
    const struct {
        RsaPart part;
        const uint8_t* value;
    } order[] = {{RsaPart::kP, parts.p},
                 {RsaPart::kQ, parts.q},
                 {RsaPart::kDp, parts.dp},
                 {RsaPart::kDq, parts.dq},
                 {RsaPart::kQinv, parts.qinv}};
    for (size_t i = 0; i < 5; ++i) {
        const CardResult rc = CmdWriteRsaPrivatePart(key, fid, order[i].part, order[i].value, bits);
        if (ULONG r = StepResult(rc, SAR_FAIL, {kSwRuleNotLoggedIn}); r != SAR_OK) return r;
        if (logged != nullptr) LogPrintf("%s", logged[i]);
    }
    return SAR_OK;
}

// The ciphers that unwrap an imported pair (ECB on the key), with the lines
// logged once the key is loaded and once the private key is decrypted.
struct UnwrapCipher {
    ULONG algId;
    KeyCipher cipher;
    const char* loaded;
    const char* decrypted;
    bool (*decrypt)(CardKey, int, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
};

const UnwrapCipher kUnwrapCiphers[] = {
    {SGD_SSF33_ECB, KeyCipher::kSsf33, "WriteSSF33Key_RAM OK\n", "SSF33Cipher ikeyDataLen = %d bkeyBuffer:\n",
     SSF33Cipher},
    {SGD_SM1_ECB, KeyCipher::kSm1, "WriteSCB2Key_RAM OK\n", "SCB2Cipher ikeyDataLen = %d bkeyBuffer:\n",
     SCB2Cipher},
    {SGD_SMS4_ECB, KeyCipher::kSm4, "WriteSMS42Key_RAM OK\n", "SMS4Cipher ikeyDataLen = %d bkeyBuffer:\n",
     SMS4Cipher},
};

// Loads the key that unwraps an imported pair (a load of the library's own,
// scrubbed before the call returns) and decrypts the private key on the key
// with it (ECB). SAR_NOTSUPPORTYETERR for an algorithm other than SSF33, SM1
// or SM4 ECB.
ULONG DecryptPrivateKey(CardKey key, ULONG algId, const uint8_t sessionKey[kSymmKeySize], const BYTE* data,
                        ULONG length, uint8_t* out, uint32_t* outLength) {
    const UnwrapCipher* c = nullptr;
    for (const UnwrapCipher& u : kUnwrapCiphers) {
        if (u.algId == algId) c = &u;
    }
    if (c == nullptr) return SAR_NOTSUPPORTYETERR;
    const KeyValueScrub scrub(key, c->cipher);
    if (!LoadLibraryKeyValue(key, c->cipher, sessionKey)) return SAR_FAIL;
    LogPrintf("%s", c->loaded);
    const bool ok = c->decrypt(key, 0, data, length, out, outLength);
    LogPrintf(c->decrypted, AsInt(*outLength));
    return ok ? SAR_OK : SAR_FAIL;
}

ULONG GenRsaKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    const int bits = BlobBits(ulBitsLen);
    if (bits == 0) return SAR_RSAMODULUSLENERR;
    ContainerSlot* slot = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &slot, &key); rc != SAR_OK) return rc;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    const uint16_t priFid = static_cast<uint16_t>(slot->SignPriID);
    const uint16_t pubFid = static_cast<uint16_t>(slot->SignPubID);
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;

    if (ULONG rc = PrepareRsaKeyFile(key, priFid, true, bits, ExistingKeyFile::kReplace,
                                     {SAR_FILEERR, SAR_FILE_ALREADY_EXIST});
        rc != SAR_OK) {
        return rc;
    }
    if (ULONG rc = PrepareRsaKeyFile(key, pubFid, false, bits, ExistingKeyFile::kReplace,
                                     {SAR_FILEERR, SAR_FILE_ALREADY_EXIST});
        rc != SAR_OK) {
        return rc;
    }

    RsaKeyParts parts;
    const bool generated = platform::GenerateRsaKeyPair(bits, &parts);
    if (bits == 1024) {
        LogPrintf("p = \n");
        LogPrintf("q = \n");
        LogPrintf("n = \n");
        LogHex(parts.n, sizeof(parts.n));
        LogPrintf("d = \n");
    } else {
        LogPrintf("n = \n");
        LogHex(parts.n, sizeof(parts.n));
        for (const char* line : {"d = \n", "p = \n", "q = \n", "dmp = \n", "dmq = \n", "iqmp = \n"})
            LogPrintf("%s", line);
    }
    if (!generated) return SAR_FAIL;
    uint8_t modulus[kRsaMaxModulus];
    ReverseBytes(parts.n, sizeof(parts.n), modulus);
    LogPrintf("Prime1 = \n");
    LogPrintf("Prime2 = \n");
    LogPrintf("Modulus = \n");
    LogHex(modulus, sizeof(modulus));
    LogPrintf("PrivateExponent = \n");

    if (CmdWriteRsaModulus(key, pubFid, parts.n, bits) != kCardOk) return SAR_FAIL;
    if (ULONG rc = WritePrivateParts(key, priFid, parts, bits, nullptr); rc != SAR_OK) return rc;

    const uint8_t type = bits == 1024 ? kKeyTypeRsa1024 : kKeyTypeRsa2048;
    SetContainerKeyType(key, slot->ContainerName, type);  // its outcome does not change the result
    slot->KeyType = type;

    if (CmdSelectEF(key, priFid) != kCardOk || CmdSelectEF(key, pubFid) != kCardOk) return SAR_FILE_NOT_EXIST;
    // The public key returned is the one the key holds.
    uint8_t readBack[kRsaMaxModulus] = {};
    if (CmdReadRsaModulus(key, pubFid, readBack, ulBitsLen) != kCardOk) return SAR_KEYNOTFOUNTERR;
    std::memset(pBlob->Modulus, 0, sizeof(pBlob->Modulus));
    ReverseBytes(readBack, sizeof(readBack), pBlob->Modulus);
    pBlob->AlgID = SGD_RSA;
    pBlob->BitLen = ulBitsLen;
    const BYTE f4[4] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(pBlob->PublicExponent, f4, sizeof(f4));
    return SAR_OK;
}

ULONG ImportRsaKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, const BYTE* pbWrappedKey,
                       ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    ContainerSlot* slot = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &slot, &key); rc != SAR_OK) return rc;
    if (pbWrappedKey == nullptr || pbEncryptedData == nullptr) return SAR_INVALIDPARAMERR;
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;
    const uint16_t signFid = static_cast<uint16_t>(slot->SignPriID);
    int bits = 0;
    if (ULONG rc = RsaPairBits(key, *slot, &bits); rc != SAR_OK) return rc;
    const size_t k = static_cast<size_t>(bits) / 8;
    // Longer input would not take part in the operation; the private key is
    // held whole.
    if (ulWrappedKeyLen > k || ulEncryptedDataLen > kMaxEncryptedPrivateKey) return SAR_INDATALENERR;

    uint8_t staged[kStagingSize] = {};
    ReverseBytes(pbWrappedKey, ulWrappedKeyLen, staged);
    LogPrintf("InBuffer:\n");
    LogHex(staged, static_cast<long>(ulWrappedKeyLen));
    Secret<kRsaMaxModulus> result;
    if (CmdRsaPrivate(key, signFid, staged, bits, result.bytes) != kCardOk) return SAR_FAIL;
    LogPrintf("RSADecrypt_Sign InBuffer :\n");
    Secret<kRsaMaxModulus> block;
    ReverseBytes(result.bytes, k, block.bytes);
    LogPrintf("RSADecrypt_Sign InKey :\n");
    Secret<kUnwrapOutput> unwrapped;
    size_t unwrappedLength = 0;
    if (!CheckPkcs1Type2(block.bytes, k, unwrapped.bytes, &unwrappedLength)) return SAR_FAIL;
    LogPrintf("skeyLen = %d pbKeyData:\n", static_cast<int>(unwrappedLength));
    // The session key: the first 16 bytes (zeros where the data was shorter).
    Secret<kSymmKeySize> sessionKey;
    std::memcpy(sessionKey.bytes, unwrapped.bytes,
                unwrappedLength < kSymmKeySize ? unwrappedLength : kSymmKeySize);

    Secret<kMaxEncryptedPrivateKey + 16> der;
    uint32_t derLength = ulEncryptedDataLen + 16;
    if (ULONG rc = DecryptPrivateKey(key, ulSymAlgId, sessionKey.bytes, pbEncryptedData, ulEncryptedDataLen,
                                     der.bytes, &derLength);
        rc != SAR_OK) {
        return rc;
    }
    if (derLength > sizeof(der.bytes)) return SAR_FAIL;

    const uint16_t pubFid = static_cast<uint16_t>(slot->EncPubID);
    const uint16_t priFid = static_cast<uint16_t>(slot->EncPriID);
    if (PrepareRsaKeyFile(key, pubFid, false, bits, ExistingKeyFile::kReuseMatching, {SAR_FAIL, SAR_FAIL}) !=
        SAR_OK) {
        return SAR_FAIL;
    }
    LogPrintf(bits == 1024 ? "sw_get_privatekey_from_der :\n" : "sw_get_privatekey_from_der_2048 :\n");
    RsaKeyParts parts;
    if (!ParseRsaPrivateKeyDer(der.bytes, derLength, bits, &parts)) return SAR_FAIL;
    LogPrintf("PrikeyBuffer:\n");
    LogPrintf("PubkeyBuffer:\n");
    LogHex(parts.n, static_cast<long>(k));
    for (const char* line : {"P:\n", "Q:\n", "DP:\n", "DQ:\n", "IQP:\n"}) LogPrintf("%s", line);

    if (CmdWriteRsaModulus(key, pubFid, parts.n, bits) != kCardOk) return SAR_FAIL;
    LogPrintf("WritePublicKeyFile OK:\n");
    if (PrepareRsaKeyFile(key, priFid, true, bits, ExistingKeyFile::kReuseMatching, {SAR_FAIL, SAR_FAIL}) !=
        SAR_OK) {
        return SAR_FAIL;
    }
    LogPrintf("WritePublicKeyFile CreateEF OK:\n");
    static const char* const kWritten[] = {"WritePrivatecKeyFile P OK:\n", "WritePrivatecKeyFile Q OK:\n",
                                           "WritePrivatecKeyFile DP OK:\n", "WritePrivatecKeyFile DQ OK:\n",
                                           "WritePrivatecKeyFile IQP OK:\n"};
    return WritePrivateParts(key, priFid, parts, bits, kWritten);
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen,
                                                       RSAPRIVATEKEYBLOB* pBlob) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_GenExtRSAKey \n");
    const int bits = BlobBits(ulBitsLen);
    if (bits == 0) return SAR_RSAMODULUSLENERR;
    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    std::memset(pBlob, 0, sizeof(*pBlob));
    pBlob->AlgID = SGD_RSA;
    pBlob->BitLen = ulBitsLen;
    RsaKeyParts parts;
    const bool generated = platform::GenerateRsaKeyPair(bits, &parts);
    LogPrintf("p = \n");
    LogPrintf("q = \n");
    LogPrintf("n = \n");
    LogHex(parts.n, sizeof(parts.n));
    LogPrintf("d = \n");
    FillPrivateBlob(parts, pBlob);
    if (!generated) return SAR_FAIL;
    LogPrintf("pBlob->Prime1 = \n");
    LogPrintf("pBlob->Prime2 = \n");
    LogPrintf("pBlob->Modulus = \n");
    LogHex(pBlob->Modulus, sizeof(pBlob->Modulus));
    LogPrintf("pBlob->PrivateExponent = \n");
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                                        RSAPUBLICKEYBLOB* pBlob) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_GenRSAKeyPair in:hContainer=%d ulBitsLen=%d\n", AsInt(hContainer), AsInt(ulBitsLen));
    return GenRsaKeyPair(hContainer, ulBitsLen, pBlob);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                                           BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                                           BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ImportRSAKeyPair in:ulSymAlgId=%d ulWrappedKeyLen=%d ulEncryptedDataLen=%d\n",
              AsInt(ulSymAlgId), AsInt(ulWrappedKeyLen), AsInt(ulEncryptedDataLen));
    // Lengths the import refuses are not read for the log.
    if (pbWrappedKey != nullptr && ulWrappedKeyLen <= kRsaMaxModulus)
        LogHex(pbWrappedKey, static_cast<long>(ulWrappedKeyLen));
    if (pbEncryptedData != nullptr && ulEncryptedDataLen <= kMaxEncryptedPrivateKey)
        LogHex(pbEncryptedData, static_cast<long>(ulEncryptedDataLen));
    return ImportRsaKeyPair(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                            ulEncryptedDataLen);
}
