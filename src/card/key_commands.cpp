#include "card/key_commands.h"

#include <cstring>

#include "card/status.h"

namespace {

constexpr size_t kLoadReplyLimit = 256;

// The key-loading family: 80 3F P1 00 10 + value. The status word is tested
// but not stored.
bool CmdLoadKey(CardKey key, uint8_t p1, const uint8_t* value, size_t length, bool secret = true) {
    Apdu apdu(0x80, 0x3F, p1, 0x00);
    apdu.DataWithLc(0x10, value, length).LeaveLastSw().ReplyLimit(kLoadReplyLimit);
    if (secret) apdu.SecretCommand();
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

CardResult CmdEccDecrypt(CardKey key, uint16_t fid, const uint8_t* c1c2c3, size_t length, uint8_t* out,
                         size_t outSize, size_t* outLength) {
    // C1 (64) and C3 (32) at least; Lc is one byte.
    if (length < 96 || length > 255) return CardFailure(E_INVALIDARG);
    Apdu apdu(0x88, 0xC5, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid & 0xFF));
    apdu.Data(c1c2c3, length).SecretResponse();
    CardReply reply;
    CardResult rc = SendCardCommand(key, apdu, &reply);
    if (rc != kCardOk && !reply.answered()) {  // no status word came back
        StoreLastSw(0xFF, 0xFF);
        rc.sw = kSwNoAnswer;
    }
    if (rc == kCardOk && reply.data_length() > outSize) rc.code = SCARD_E_UNEXPECTED;
    if (rc == kCardOk) {
        std::memcpy(out, reply.bytes, reply.data_length());
        *outLength = reply.data_length();
    }
    return rc;
}
