/*
 * Loads cipher keys and the CBC vector through one helper; the public functions differ only in P1,
 * value length and whether the command is kept out of the log.
 */
#include "card/key_commands.h"

#include <cstring>

#include "card/status.h"

namespace {

constexpr size_t kLoadReplyLimit = 256;

// The key-loading family: 80 3F P1 00 10 + value. The status word is tested
// but not stored.
bool CmdLoadKey(CardKey key, uint8_t p1, const uint8_t* value, size_t length, bool secret = true) {
    Apdu apdu(0x80, 0x3F, p1, 0x00);
    // Lc is given apart from the real length because the 24-byte 3DES value also goes out under
    // 0x10.
    apdu.DataWithLc(0x10, value, length).LeaveLastSw().ReplyLimit(kLoadReplyLimit);
    if (secret) apdu.SecretCommand();
    // Refusal and failed exchange both become false, so callers cannot tell them apart.
    return SendCardCommand(key, apdu, nullptr) == kCardOk;
}

}  // namespace

bool WriteSCB2Key_RAM(CardKey key, const uint8_t value[kSymmKeySize]) {
    return CmdLoadKey(key, 0x01, value, kSymmKeySize);
}
bool WriteSSF33Key_RAM(CardKey key, const uint8_t value[kSymmKeySize]) {
    return CmdLoadKey(key, 0x02, value, kSymmKeySize);
}
bool WriteSMS42Key_RAM(CardKey key, const uint8_t value[kSymmKeySize]) {
    return CmdLoadKey(key, 0x03, value, kSymmKeySize);
}
bool Write3DESKey_RAM(CardKey key, const uint8_t value[kDes3KeySize]) {
    return CmdLoadKey(key, 0x04, value, kDes3KeySize);
}
bool WriteIV_RAM(CardKey key, const uint8_t iv[kIvSize]) {
    return CmdLoadKey(key, 0x10, iv, kIvSize, false);
}
