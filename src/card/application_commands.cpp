/*
 * Lays out the key records and directory data used when applications are created, and sends the
 * commands that create, select and delete them. The builders only fill a caller's buffer and
 * return the length to send, with 0 meaning that the input did not fit. That length then goes to
 * the matching command, which checks its range again before sending. Directory names are handled
 * in both directions: written into creation data and read back from a select response.
 */
#include "card/application_commands.h"

#include <cstring>

#include "card/commands.h"
#include "card/layout.h"

namespace {

// Multiplying by 0x11 repeats a digit in both nibbles: 3 gives 0x33 and 10 gives 0xAA. This holds
// for counts up to 15; 16 gives 0x110, cut to 0x10.
uint8_t BothNibbles(uint32_t count) {
    return static_cast<uint8_t>((count & 0xFF) * 0x11);
}

// Joins a header and a zero-padded PIN field into a full 24-byte record. When the PIN is refused
// the buffer is cleared again, so no header or partial PIN is left to be sent by mistake.
size_t PinRecord(const uint8_t header[8], const char* pin, uint8_t out[kKeyRecordMaxSize]) {
    std::memset(out, 0, kKeyRecordMaxSize);
    std::memcpy(out, header, 8);
    if (!NameField(pin, out + 8, 16)) {
        std::memset(out, 0, kKeyRecordMaxSize);
        return 0;
    }
    return kKeyRecordMaxSize;
}

}  // namespace

size_t BuildUserPinRecord(const char* userPin, uint32_t retryCount, uint8_t out[kKeyRecordMaxSize]) {
    const uint8_t header[8] = {0x01, 0x08, 0x00, 0x0B, 0x0F, 0x02, 0x2F, BothNibbles(retryCount)};
    if (PinRecord(header, userPin, out) == 0) return 0;
    // Unlike the administrator record, the padding is not counted: a 6-character PIN gives 14.
    // CmdWriteKey refuses fewer than 10 bytes, so a PIN of one character builds a record that
    // cannot be sent.
    return 8 + strnlen(userPin, 16);
}

size_t BuildAdminPinRecord(const char* adminPin, uint32_t retryCount, uint8_t out[kKeyRecordMaxSize]) {
    const uint8_t header[8] = {0x01, 0x01, 0x00, 0x08, 0x0F, 0x01, 0x11, BothNibbles(retryCount)};
    return PinRecord(header, adminPin, out);
}

size_t BuildUnblockKeyRecord(const uint8_t unblockKey[16], uint32_t retryCount,
                             uint8_t out[kKeyRecordMaxSize]) {
    const uint8_t header[8] = {0x01, 0x01, 0x00, 0x07, 0x11, 0x01, 0x11, BothNibbles(retryCount)};
    // Header and key fill all 24 bytes, so the buffer needs no clearing first.
    std::memcpy(out, header, 8);
    std::memcpy(out + 8, unblockKey, 16);
    return kKeyRecordMaxSize;
}

size_t BuildAdminPinChangeRecord(const char* newAdminPin, uint8_t out[kKeyRecordMaxSize]) {
    // The last byte is a fixed 0x33, the same form as a retry count of 3; this builder takes no
    // count from its caller.
    const uint8_t header[8] = {0x01, 0x01, 0x00, 0x08, 0x0F, 0x01, 0x1F, 0x33};
    return PinRecord(header, newAdminPin, out);
}

size_t BuildCreateDfData(uint16_t fid, uint8_t accessByte, const char* name,
                         uint8_t out[kCreateDfDataMaxSize]) {
    std::memset(out, 0, kCreateDfDataMaxSize);
    // Looking at up to 33 characters is enough to tell a name of 32 from a longer one without
    // reading further.
    const size_t n = name == nullptr ? 0 : strnlen(name, 33);
    if (n > 32) return 0;
    out[0] = static_cast<uint8_t>(fid >> 8);
    out[1] = static_cast<uint8_t>(fid);
    out[2] = accessByte;
    out[3] = 0x00;
    std::memcpy(out + 4, name, n);
    return n + 4;
}

size_t DfNameFromSelectResponse(const uint8_t* response, size_t responseLength, char* out, size_t outSize) {
    // Byte 7 must be at least 2, or the subtraction below would go negative and become a huge
    // size.
    if (response == nullptr || responseLength < 10 || response[7] < 2) return 0;
    size_t n = static_cast<size_t>(response[7] - 2);
    // The stated length is checked against what was really received: byte 7 of 0x07 gives a 5-byte
    // name, which needs a response of at least 15 bytes.
    if (n > 32 || 10 + n > responseLength) return 0;
    // The copy may be cut to outSize and gets no terminator. The full length is still returned, so
    // a caller can detect a cut name, or pass a null out to ask for the length alone.
    if (out != nullptr) std::memcpy(out, response + 10, n < outSize ? n : outSize);
    return n;
}

// ---- Card commands -----------------------------------------------------------

namespace {

// 80 28 P1 P2 08 and 8 zero bytes.
CardResult DeleteApplicationStage(CardKey key, uint8_t p1, uint8_t p2) {
    static const uint8_t kZero8[8] = {};
    Apdu apdu(0x80, 0x28, p1, p2);
    apdu.Data(kZero8, sizeof(kZero8));
    return SendCardCommand(key, apdu, nullptr);
}

}  // namespace

CardResult CmdCreateDF(CardKey key, const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0 || length > kCreateDfDataMaxSize) return CardFailure(E_INVALIDARG);
    return CmdCreateFile(key, 0x01, 0x00, data, static_cast<uint32_t>(length));
}

CardResult CmdEndCreateDF(CardKey key, uint16_t fid) {
    const uint8_t data[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return CmdCreateFile(key, 0x01, 0x01, data, sizeof(data));
}

CardResult CmdWriteKey(CardKey key, uint8_t p1, const uint8_t* data, size_t length) {
    // The upper limit is the full record size; the lower one is the 8-byte header and two more
    // bytes.
    if (data == nullptr || length < 10 || length > 24) return CardFailure(E_INVALIDARG);
    Apdu apdu(0x80, 0xD4, p1, 0x00);
    apdu.Data(data, length).SecretCommand();
    return SendCardCommand(key, apdu, nullptr);
}

CardResult CmdSelectDFByName(CardKey key, const char* name, uint16_t* fid, uint8_t paddedName[32]) {
    const size_t n = name == nullptr ? 0 : strnlen(name, 33);
    if (n > 32) return CardFailure(E_INVALIDARG);
    Apdu apdu(0x00, 0xA4, 0x04, 0x00);
    apdu.Data(reinterpret_cast<const uint8_t*>(name), n);
    CardReply reply;
    // Six data bytes are required because the identifier is read from bytes 4 and 5; a shorter
    // 9000 reply fails and leaves both outputs untouched.
    const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, 6);
    if (rc != kCardOk) return rc;
    if (fid != nullptr) *fid = static_cast<uint16_t>(reply.bytes[4] << 8 | reply.bytes[5]);
    if (paddedName != nullptr) {
        std::memset(paddedName, 0, 32);
        std::memcpy(paddedName, name, n);
    }
    return rc;
}

// Differs from the second stage only in P1, 22 here and 00 there.
CardResult CmdDeleteAppStage1(CardKey key) {
    return DeleteApplicationStage(key, 0x22, 0x22);
}

CardResult CmdDeleteAppStage2(CardKey key) {
    return DeleteApplicationStage(key, 0x00, 0x22);
}
