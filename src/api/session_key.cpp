// Session keys: SKF_SetSymmKey (a plain key value) and SKF_ImportSessionKey
// (a key wrapped under the public key of a container's encryption pair and
// unwrapped on the container's key). Neither key value ever reaches the log.
// The imported key is loaded as its new handle's load (card/key_memory.h);
// when no handle can take it, the key's memory for the cipher is overwritten.
#include <cstddef>
#include <cstring>

#include "api/rsa_pair.h"
#include "api/session_cipher.h"
#include "card/commands.h"
#include "card/key_commands.h"
#include "card/key_memory.h"
#include "card/keys.h"
#include "card/layout.h"
#include "card/rsa_commands.h"
#include "card/sm2_commands.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "skf.h"
#include "soft/rsa.h"

namespace {

constexpr size_t kStagingSize = 512;
constexpr size_t kUnwrapOutput = 256;
constexpr size_t kEccPlainOutput = 128;
constexpr uint32_t kMaxEccWrappedKey = 32;
constexpr uint8_t kUserLoggedIn = 2;

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}

// The RSA form: pbWrapedData is the big-endian ciphertext of ulWrapedLen
// bytes, at most k; k follows from the pair's size in the container's
// record (RsaPairBits). The unwrapped data goes to out (256 bytes,
// zero-filled); an invalid padding (checked in constant time) is SAR_FAIL.
ULONG UnwrapRsa(CardKey key, uint16_t fid, const ContainerSlot& container, const BYTE* wrapped,
                ULONG wrappedLen, uint8_t* out) {
    int bits = 0;
    if (ULONG rc = RsaPairBits(key, container, &bits); rc != SAR_OK) return rc;
    const size_t k = static_cast<size_t>(bits) / 8;
    // Longer input would not take part in the operation: refused.
    if (wrappedLen > k) return SAR_INDATALENERR;
    uint8_t staged[kStagingSize] = {};
    ReverseBytes(wrapped, wrappedLen, staged);

    if (CmdSelectEF(key, fid, nullptr) != kCardOk) return SAR_FILE_NOT_EXIST;
    Secret<256> keyOrder;
    if (CmdRsaPrivate(key, fid, staged, bits, keyOrder.bytes) != kCardOk) return SAR_FAIL;
    Secret<256> block;
    ReverseBytes(keyOrder.bytes, k, block.bytes);
    if (bits == 1024) LogPrintf("KeyData=\n");  // no dump: decrypted block
    size_t n = 0;
    if (!CheckPkcs1Type2(block.bytes, k, out, &n)) return SAR_FAIL;
    return SAR_OK;
}

// The SM2 form: pbWrapedData is an ECCCIPHERBLOB; the key decrypts C1 || C2
// || C3 with the container's encryption key pair.
// A pair identifier of 0 is refused: 0000 would name the key's working
// memory, which any caller may have changed.
ULONG UnwrapEcc(CardKey key, uint16_t fid, const BYTE* wrapped, uint8_t* out) {
    if (fid == 0) return SAR_KEYNOTFOUNTERR;
    const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(wrapped);
    ULONG cipherLen;
    std::memcpy(&cipherLen, wrapped + offsetof(ECCCIPHERBLOB, CipherLen), sizeof(cipherLen));
    if (cipherLen > kMaxEccWrappedKey) return SAR_INDATALENERR;
    uint8_t c1c2c3[64 + kMaxEccWrappedKey + 32];
    std::memcpy(c1c2c3, blob->XCoordinate + 32, 32);
    std::memcpy(c1c2c3 + 32, blob->YCoordinate + 32, 32);
    std::memcpy(c1c2c3 + 64, wrapped + offsetof(ECCCIPHERBLOB, Cipher), cipherLen);
    std::memcpy(c1c2c3 + 64 + cipherLen, blob->HASH, 32);
    Secret<kEccPlainOutput> plain;
    size_t plainLength = 0;
    if (CmdEccDecrypt(key, fid, c1c2c3, 96 + cipherLen, plain.bytes, sizeof(plain.bytes), &plainLength) !=
        kCardOk) {
        return SAR_FAIL;
    }
    std::memcpy(out, plain.bytes, plainLength);
    return SAR_OK;
}

// Loads the unwrapped key by ulAlgId as the load of the handle about to be
// made (*loadId).
bool LoadImportedKey(CardKey card, uint32_t algId, const uint8_t key[16], uint64_t* loadId, KeyCipher* cipher,
                     ULONG* rc) {
    if (!SessionKeyCipher(algId, cipher)) {
        *rc = SAR_NOTSUPPORTYETERR;
        return false;
    }
    const bool loaded = HoldKeyValue(card, *cipher, key, loadId, true);
    *rc = loaded ? SAR_OK : SAR_FAIL;
    return loaded;
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID,
                                                     HANDLE* phKey) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_SetSymmKey in:hDev=%d ulAlgID=%d pbKey=\n", AsInt(HandleValue(hDev)), AsInt(ulAlgID));
    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    if (pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    const int i = MakeHandle(Sessions.keyh);
    if (i == kNoSlot) return SAR_FAIL;
    KeySlot& slot = Sessions.keyh[i];
    slot.AlgId = ulAlgID;
    const size_t keyLength = (ulAlgID == SGD_3DES_ECB || ulAlgID == 2) ? kDes3KeySize : kSymmKeySize;
    std::memcpy(slot.Key, pbKey, keyLength);
    // A new value: not loaded anywhere yet, and tried on the key first.
    slot.LoadId = 0;
    slot.SoftCipherFlag = 0;
    *phKey = ToHandle(slot.Handle);
    LogPrintf("SKF_SetSymmKey out:phKey=%d\n", AsInt(slot.Handle));
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                           BYTE* pbWrapedData, ULONG ulWrapedLen,
                                                           HANDLE* phKey) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ImportSessionKey in ulAlgId=%d ulWrapedLen=%d\n", AsInt(ulAlgId), AsInt(ulWrapedLen));
    // Neither form takes more than the largest modulus (an SM2 blob is
    // shorter): a longer stated length is not read for the log.
    if (pbWrapedData != nullptr && ulWrapedLen <= kRsaMaxModulus)
        LogHex(pbWrapedData, static_cast<long>(ulWrapedLen));
    const ContainerSlot* container = FindContainer(hContainer);
    if (container == nullptr) return SAR_INVALIDHANDLEERR;
    if (pbWrapedData == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;

    // The container's own key.
    const CardKey key = SelectContainerKey(*container);
    uint8_t state = 0;
    if (CmdGetData(key, &state, 0x00, kDataLoginState, 1) != kCardOk) return SAR_UNKNOWNERR;
    if (state < kUserLoggedIn) return SAR_USER_NOT_LOGGED_IN;

    Secret<kUnwrapOutput> unwrapped;
    const uint32_t keyType = container->KeyType;
    ULONG rc;
    if (keyType == kKeyTypeRsa1024 || keyType == kKeyTypeRsa2048 || keyType == kKeyTypeSm2) {
        const uint16_t fid = ContainerKeyFileId(key, container->ContainerName, 1, 0);
        rc = keyType == kKeyTypeSm2
                 ? UnwrapEcc(key, fid, pbWrapedData, unwrapped.bytes)
                 : UnwrapRsa(key, fid, *container, pbWrapedData, ulWrapedLen, unwrapped.bytes);
    } else {
        rc = SAR_KEYINFOTYPEERR;
    }
    if (rc != SAR_OK) return rc;

    // The session key: the first 16 bytes (zeros where the data was shorter).
    LogPrintf("SessionKey=\n");  // no dump: key value
    // The key holds it as the new handle's load, as after an Init call.
    uint64_t loadId = 0;
    KeyCipher cipher = KeyCipher::kSm1;
    if (!LoadImportedKey(key, ulAlgId, unwrapped.bytes, &loadId, &cipher, &rc)) return rc;
    // When no handle takes it, nothing usable is left on the key.
    KeyValueScrub loaded(key, cipher);

    const KeySlot* slot = NewLoadedKeySlot(ulAlgId, unwrapped.bytes, loadId);
    if (slot == nullptr) return SAR_FAIL;
    loaded.Keep();
    *phKey = ToHandle(slot->Handle);
    LogPrintf("SKF_ImportSessionKey out phKey=%d\n", AsInt(slot->Handle));
    return SAR_OK;
}
