#include "card/key_memory.h"

#include "card/key_commands.h"
#include "frame/secret.h"
#include "platform/crypto.h"
#include "transport/discovery.h"

namespace {

bool SendLoad(CardKey key, KeyCipher cipher, const uint8_t* value) {
    switch (cipher) {
        case KeyCipher::kSm1:
            return WriteSCB2Key_RAM(key, value);
        case KeyCipher::kSsf33:
            return WriteSSF33Key_RAM(key, value);
        case KeyCipher::kSm4:
            return WriteSMS42Key_RAM(key, value);
        case KeyCipher::kDes3:
            return Write3DESKey_RAM(key, value);
    }
    return false;
}

}  // namespace

uint32_t KeyValueLength(KeyCipher cipher) {
    return cipher == KeyCipher::kDes3 ? kDes3KeySize : kSymmKeySize;
}

bool HoldKeyValue(CardKey key, KeyCipher cipher, const uint8_t* value, uint64_t* loadId, bool always) {
    const std::string tag = HidInstanceTag(key.index);
    // If *loadId is 7 and the record still shows 7, nothing is sent; any other load since then
    // forces a new one.
    if (!always && *loadId != 0 && HeldLoad(tag, cipher) == *loadId) return true;
    const uint64_t id = BeginLoad(tag, cipher);
    *loadId = 0;
    if (!SendLoad(key, cipher, value)) return false;
    // Only a load the key accepted is noted and given to the handle; after a failure *loadId stays
    // 0, so the next call sends again.
    NoteLoadDone(tag, cipher, id);
    *loadId = id;
    return true;
}

bool LoadLibraryKeyValue(CardKey key, KeyCipher cipher, const uint8_t* value) {
    ForgetLoad(HidInstanceTag(key.index), cipher);
    return SendLoad(key, cipher, value);
}

bool ScrubKeyValue(CardKey key, KeyCipher cipher) {
    ForgetLoad(HidInstanceTag(key.index), cipher);
    Secret<kDes3KeySize> fresh;
    if (!platform::RandomBytes(fresh.bytes, sizeof(fresh.bytes))) return false;
    return SendLoad(key, cipher, fresh.bytes);
}

void ForgetKeyMemory(CardKey key) {
    ForgetKeyLoads(HidInstanceTag(key.index));
}
