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

// A command whose answer is a secret: kCardOk on 9000 with at least `need`
// data bytes, copied to out.
CardResult SendTaking(CardKey key, Apdu& apdu, uint8_t* out, size_t need) {
    apdu.SecretResponse();
    CardReply reply;
    const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, static_cast<uint32_t>(need));
    if (rc == kCardOk && need > 0) std::memcpy(out, reply.bytes, need);
    return rc;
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

CardResult CmdStageRsaBlock(CardKey key, uint8_t p1, uint8_t p2, const uint8_t piece[128]) {
    Apdu apdu(0x80, 0xF1, p1, p2);
    apdu.Data(piece, 128);
    return SendCardCommand(key, apdu, nullptr);
}

CardResult CmdFetchRsaResult(CardKey key, uint8_t p2, uint8_t out[128]) {
    Apdu apdu(0x80, 0xF4, 0x08, p2);
    apdu.Le(0x80);
    return SendTaking(key, apdu, out, 128);
}

CardResult CmdRsaPrivate(CardKey key, uint16_t fid, const uint8_t* block, int bits, uint8_t* out) {
    const uint8_t idH = static_cast<uint8_t>(fid >> 8);
    const uint8_t idL = static_cast<uint8_t>(fid & 0xFF);
    if (bits == 1024) {
        Apdu apdu(0x80, 0x86, idH, idL);
        apdu.Data(block, 128);
        return SendTaking(key, apdu, out, 128);
    }
    if (bits != 2048) return CardFailure(E_INVALIDARG);
    CardResult rc = CmdStageRsaBlock(key, 0x02, 0x00, block);
    if (rc == kCardOk) rc = CmdStageRsaBlock(key, 0x02, 0x80, block + 128);
    if (rc == kCardOk) {
        Apdu apdu(0x80, 0x87, idH, idL);
        apdu.Le(0x00).SecretResponse();
        rc = SendCardCommand(key, apdu, nullptr);
    }
    if (rc == kCardOk) rc = CmdFetchRsaResult(key, 0x00, out);
    if (rc == kCardOk) rc = CmdFetchRsaResult(key, 0x80, out + 128);
    return rc;
}
