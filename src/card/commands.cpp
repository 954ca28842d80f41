#include "card/commands.h"

#include <algorithm>
#include <cstring>

namespace {

// The identifier travels high byte first, so 0x3F00 goes out as 3F 00. The callers pass p1 0x00
// for directories and 0x02 for an EF.
CardResult SelectFile(CardKey key, uint8_t p1, uint16_t fid, CardReply* reply) {
    const uint8_t id[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    Apdu apdu(0x00, 0xA4, p1, 0x00);
    apdu.Data(id, sizeof(id));
    return SendCardCommand(key, apdu, reply);
}

// Reads exactly 8 bytes without a null test; both callers make that test first.
CardResult DeleteCommand(CardKey key, uint8_t p2, const uint8_t bytes[8]) {
    Apdu apdu(0x80, 0x28, 0x00, p2);
    apdu.Data(bytes, 8);
    return SendCardCommand(key, apdu, nullptr);
}

}  // namespace

CardResult CmdGetChallenge(CardKey key, uint8_t* out, uint32_t n) {
    if (out == nullptr && n > 0) return CardFailure(E_INVALIDARG);
    // For n = 20 three commands are sent, and 8, 8 and 4 bytes are kept. For n = 0 nothing is sent
    // and the call succeeds, even with a null out.
    for (uint32_t at = 0; at < n; at += kChallengeSize) {
        Apdu apdu(0x00, 0x84, 0x00, 0x00);
        apdu.Le(static_cast<uint8_t>(kChallengeSize)).SecretResponse();  // random bytes stay out of the log
        CardReply reply;
        const uint32_t take = std::min(kChallengeSize, n - at);
        const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, take);
        if (rc != kCardOk) return rc;
        std::memcpy(out + at, reply.bytes, take);
    }
    return CardResult{};
}

CardResult CmdGetRandom(CardKey key, uint8_t* out, uint32_t n) {
    if (out == nullptr || n == 0) return CardFailure(E_INVALIDARG);
    // Rounded up without the sum that wraps for n within a piece of 2^32.
    const uint32_t pieces = n / kRandomPiece + (n % kRandomPiece != 0 ? 1 : 0);
    for (uint32_t k = 0; k < pieces; ++k) {
        Apdu apdu(0x00, 0x83, 0x00, 0x00);
        apdu.LongLe(static_cast<uint16_t>(n)).SecretResponse();  // random bytes stay out of the log
        CardReply reply;
        const uint32_t at = k * kRandomPiece;
        const uint32_t take = std::min(kRandomPiece, n - at);
        const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, take);
        if (rc != kCardOk) return rc;
        std::memcpy(out + at, reply.bytes, take);
    }
    return CardResult{};
}

CardResult CmdCreateFile(CardKey key, uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t lc) {
    if (lc > kMaxCreateFileData || (data == nullptr && lc > 0)) return CardFailure(E_INVALIDARG);
    Apdu apdu(0x80, 0xE0, p1, p2);
    apdu.Data(data, lc);
    return SendCardCommand(key, apdu, nullptr);
}

CardResult CmdCreateEF(CardKey key, const uint8_t record[kFileRecordSize]) {
    if (record == nullptr) return CardFailure(E_INVALIDARG);
    return CmdCreateFile(key, 0x02, 0x00, record, kFileRecordSize);
}

CardResult CmdCreateNamedEF(CardKey key, uint32_t nameLength, const uint8_t* recordAndName) {
    // Subtracting on the constant side allows names up to 251 - 7 = 244 bytes and keeps a huge
    // nameLength from wrapping the sum formed below.
    if (recordAndName == nullptr || nameLength > kMaxCreateFileData - kFileRecordSize) {
        return CardFailure(E_INVALIDARG);
    }
    return CmdCreateFile(key, 0x02, 0x00, recordAndName, static_cast<uint32_t>(kFileRecordSize) + nameLength);
}

CardResult CmdDeleteSelectedEF(CardKey key, const uint8_t bytes[8]) {
    if (bytes == nullptr) return CardFailure(E_INVALIDARG);
    return DeleteCommand(key, 0x01, bytes);
}

CardResult CmdDeleteFinish(CardKey key, const uint8_t bytes[8]) {
    if (bytes == nullptr) return CardFailure(E_INVALIDARG);
    return DeleteCommand(key, 0x02, bytes);
}

CardResult CmdSelectMF(CardKey key) {
    return SelectFile(key, 0x00, 0x3F00, nullptr);
}

CardResult CmdSelectDF(CardKey key, uint16_t fid, uint8_t* out, CardReply* reply) {
    CardReply local;
    // Both outputs are filled from a single exchange; the local reply serves when the caller wants
    // none.
    CardReply& r = reply != nullptr ? *reply : local;
    // Six bytes are required because bytes 3 to 5 are read below; without out, any 9000 answer
    // will do.
    const CardResult rc = NeedData(SelectFile(key, 0x00, fid, &r), r, out != nullptr ? 6 : 0);
    if (rc != kCardOk || out == nullptr) return rc;
    out[0] = r.bytes[4];
    out[1] = r.bytes[5];
    std::memset(out + 2, 0, 32);
    // The cap of 32 is the room left in out after the identifier, and the last term stops at the
    // end of the answer. With byte 3 = 10 and 12 data bytes, the minimum of 13, 32 and 9 copies 9.
    // The subtraction cannot wrap, as at least 6 bytes are present.
    const uint32_t count = std::min({static_cast<uint32_t>(r.bytes[3]) + 3u, 32u, r.data_length() - 3});
    std::memcpy(out + 2, r.bytes + 3, count);
    return rc;
}

CardResult CmdSelectEF(CardKey key, uint16_t fid, uint8_t* out, CardReply* reply) {
    CardReply local;
    CardReply& r = reply != nullptr ? *reply : local;
    // The highest byte used below is 11, hence 12.
    const CardResult rc = NeedData(SelectFile(key, 0x02, fid, &r), r, out != nullptr ? 12 : 0);
    if (rc != kCardOk || out == nullptr) return rc;
    const uint32_t size = static_cast<uint32_t>(r.bytes[10]) * 256 + r.bytes[11];
    // Sizes below 10 become 0 instead of wrapping to a huge unsigned value. Size bytes 01 0A mean
    // 266, so 256 is usable and is stored as 01 00.
    const uint32_t usable = size >= 10 ? size - 10 : 0;
    out[0] = r.bytes[9];
    out[1] = static_cast<uint8_t>(fid >> 8);
    out[2] = static_cast<uint8_t>(fid);
    out[3] = static_cast<uint8_t>(usable >> 8);
    out[4] = static_cast<uint8_t>(usable);
    return rc;
}

CardResult CmdReadBinary(CardKey key, uint8_t* out, uint8_t p1, uint8_t p2, uint32_t n, Secrecy secrecy) {
    // The limit of 240 also keeps n within the single Le byte it is cast to.
    if (out == nullptr || n < 1 || n > kMaxBinaryChunk) return CardFailure(E_INVALIDARG);
    Apdu apdu(0x00, 0xB0, p1, p2);
    apdu.Le(static_cast<uint8_t>(n));
    if (secrecy == Secrecy::kSecret) apdu.SecretResponse();
    CardReply reply;
    const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, n);
    // The caller's buffer stays untouched unless all n bytes arrived.
    if (rc == kCardOk) std::memcpy(out, reply.bytes, n);
    return rc;
}

CardResult CmdUpdateBinary(CardKey key, const uint8_t* data, uint8_t p1, uint8_t p2, uint32_t n,
                           Secrecy secrecy) {
    if (n > kMaxBinaryChunk || (data == nullptr && n > 0)) return CardFailure(E_INVALIDARG);
    Apdu apdu(0x00, 0xD6, p1, p2);
    apdu.Data(data, n);
    if (secrecy == Secrecy::kSecret) apdu.SecretCommand();
    return SendCardCommand(key, apdu, nullptr);
}

CardResult CmdGetData(CardKey key, uint8_t* out, uint8_t p1, uint8_t p2, uint8_t le) {
    if (out == nullptr && le > 0) return CardFailure(E_INVALIDARG);
    Apdu apdu(0x80, 0xCA, p1, p2);
    apdu.Le(le);
    CardReply reply;
    const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, le);
    // A null out is accepted when le is 0, so the copy is skipped then.
    if (rc == kCardOk && le > 0) std::memcpy(out, reply.bytes, le);
    return rc;
}

namespace {

// Shared loop of the whole-file read and write: piece(offset, count) does one command, and its
// first failure is returned at once. The limit of 0xFFFF exists because the offset must fit the
// two bytes P1 and P2.
template <class Piece>
CardResult WholeFile(uint32_t n, Piece piece) {
    if (n == 0 || n > 0xFFFF) return CardFailure(E_INVALIDARG);
    uint32_t offset = 0;
    // For n = 500 the pieces are (0, 240), (240, 240) and then (480, 20). For n = 480 the loop
    // covers everything and no empty piece follows. Since offset never exceeds n, the subtraction
    // cannot wrap.
    while (n - offset >= kMaxBinaryChunk) {
        if (const CardResult rc = piece(offset, kMaxBinaryChunk); rc != kCardOk) return rc;
        offset += kMaxBinaryChunk;
    }
    if (n % kMaxBinaryChunk != 0) return piece(offset, n % kMaxBinaryChunk);
    return CardResult{};
}

}  // namespace

CardResult ReadWholeFile(CardKey key, uint8_t* out, uint32_t n, Secrecy secrecy) {
    if (out == nullptr) return CardFailure(E_INVALIDARG);
    return WholeFile(n, [&](uint32_t offset, uint32_t count) {
        // The offset is split high byte first: 480 is 0x01E0, so P1 = 01 and P2 = E0.
        return CmdReadBinary(key, out + offset, static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset), count, secrecy);
    });
}

CardResult WriteWholeFile(CardKey key, const uint8_t* data, uint32_t n, Secrecy secrecy) {
    if (data == nullptr) return CardFailure(E_INVALIDARG);
    return WholeFile(n, [&](uint32_t offset, uint32_t count) {
        return CmdUpdateBinary(key, data + offset, static_cast<uint8_t>(offset >> 8),
                               static_cast<uint8_t>(offset), count, secrecy);
    });
}
