#include "card/key_commands.h"

#include <openssl/crypto.h>

#include <cstring>

#include "card/commands.h"
#include "frame/codes.h"
#include "transport/exchange.h"

namespace {

constexpr size_t kCommandBuffer = 256;
constexpr size_t kLoadResponse = 256;

// The key-loading family: 80 3F P1 00 10 + value. The status word is tested
// but not stored.
bool LoadKeyCommand(uint8_t p1, const uint8_t* value, size_t length, unsigned secrecy = kNoCommandDump) {
    uint8_t apdu[kCommandBuffer] = {};
    apdu[0] = 0x80;
    apdu[1] = 0x3F;
    apdu[2] = p1;
    apdu[3] = 0x00;
    apdu[4] = 0x10;
    std::memcpy(apdu + 5, value, length);
    uint8_t response[kLoadResponse];
    uint32_t responseLength = 0;
    const bool sent = TransmitApdu(apdu, 5 + length, response, sizeof(response), &responseLength, secrecy);
    OPENSSL_cleanse(apdu, sizeof(apdu));
    return sent && responseLength >= 2 && response[responseLength - 2] == 0x90 &&
           response[responseLength - 1] == 0x00;
}

// The usual shape of a card command with its answer: kCardOk on 9000 with
// at least `need` data bytes, copied to out.
uint32_t SendTaking(const uint8_t* apdu, size_t length, uint8_t* out, size_t need, unsigned secrecy) {
    CardReply reply;
    uint32_t rc = SendCardCommand(apdu, length, &reply, secrecy);
    if (rc == kCardOk && reply.data_length() < need) rc = SCARD_E_UNEXPECTED;
    if (rc == kCardOk && need > 0) std::memcpy(out, reply.bytes, need);
    OPENSSL_cleanse(reply.bytes, sizeof(reply.bytes));
    return rc;
}

}  // namespace

bool WriteSCB2Key_RAM(const uint8_t key[kSymmKeySize]) {
    return LoadKeyCommand(0x01, key, kSymmKeySize);
}
bool WriteSSF33Key_RAM(const uint8_t key[kSymmKeySize]) {
    return LoadKeyCommand(0x02, key, kSymmKeySize);
}
bool WriteSMS42Key_RAM(const uint8_t key[kSymmKeySize]) {
    return LoadKeyCommand(0x03, key, kSymmKeySize);
}
bool Write3DESKey_RAM(const uint8_t key[kDes3KeySize]) {
    return LoadKeyCommand(0x04, key, kDes3KeySize);
}
bool WriteIV_RAM(const uint8_t iv[kIvSize]) {
    return LoadKeyCommand(0x10, iv, kIvSize, kDumpAll);
}

uint32_t CmdStageRsaBlock(uint8_t p1, uint8_t p2, const uint8_t piece[128]) {
    uint8_t apdu[kCommandBuffer] = {0x80, 0xF1, p1, p2, 0x80};
    std::memcpy(apdu + 5, piece, 128);
    return SendCardCommand(apdu, 5 + 128, nullptr);
}

uint32_t CmdFetchRsaResult(uint8_t p2, uint8_t out[128]) {
    const uint8_t apdu[5] = {0x80, 0xF4, 0x08, p2, 0x80};
    return SendTaking(apdu, sizeof(apdu), out, 128, kNoResponseDump);
}

uint32_t CmdRsaPrivate(uint16_t fid, const uint8_t* block, int bits, uint8_t* out) {
    const uint8_t idH = static_cast<uint8_t>(fid >> 8);
    const uint8_t idL = static_cast<uint8_t>(fid & 0xFF);
    if (bits == 1024) {
        uint8_t apdu[kCommandBuffer] = {0x80, 0x86, idH, idL, 0x80};
        std::memcpy(apdu + 5, block, 128);
        return SendTaking(apdu, 5 + 128, out, 128, kNoResponseDump);
    }
    if (bits != 2048) return E_INVALIDARG;
    uint32_t rc = CmdStageRsaBlock(0x02, 0x00, block);
    if (rc == kCardOk) rc = CmdStageRsaBlock(0x02, 0x80, block + 128);
    if (rc == kCardOk) {
        const uint8_t apdu[5] = {0x80, 0x87, idH, idL, 0x00};
        rc = SendCardCommand(apdu, sizeof(apdu), nullptr, kNoResponseDump);
    }
    if (rc == kCardOk) rc = CmdFetchRsaResult(0x00, out);
    if (rc == kCardOk) rc = CmdFetchRsaResult(0x80, out + 128);
    return rc;
}

uint32_t CmdEccDecrypt(uint16_t fid, const uint8_t* c1c2c3, size_t length, uint8_t* out, size_t outSize,
                       size_t* outLength) {
    // C1 (64) and C3 (32) at least; Lc is one byte.
    if (length < 96 || length > 255) return E_INVALIDARG;
    uint8_t apdu[kCommandBuffer + 8] = {0x88, 0xC5, static_cast<uint8_t>(fid >> 8),
                                        static_cast<uint8_t>(fid & 0xFF), static_cast<uint8_t>(length)};
    std::memcpy(apdu + 5, c1c2c3, length);
    CardReply reply;
    uint32_t rc = SendCardCommand(apdu, 5 + length, &reply, kNoResponseDump);
    if (rc != kCardOk && reply.length < 2) StoreLastSw(0xFF, 0xFF);  // no status word came back
    if (rc == kCardOk && reply.data_length() > outSize) rc = SCARD_E_UNEXPECTED;
    if (rc == kCardOk) {
        std::memcpy(out, reply.bytes, reply.data_length());
        *outLength = reply.data_length();
    }
    OPENSSL_cleanse(reply.bytes, sizeof(reply.bytes));
    return rc;
}
