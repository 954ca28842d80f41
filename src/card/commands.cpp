#include "card/commands.h"

#include <algorithm>
#include <cstring>

namespace {

// Builds "CLA INS P1 P2" (and Lc/Le when given) at the start of a zeroed buffer.
struct Apdu {
    uint8_t bytes[kApduBufferSize] = {};
    size_t length = 0;

    Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
        bytes[0] = cla;
        bytes[1] = ins;
        bytes[2] = p1;
        bytes[3] = p2;
        length = 4;
    }
    void Byte(uint8_t b) { bytes[length++] = b; }
    void Data(const uint8_t* data, size_t n) {
        if (n > 0) std::memcpy(bytes + length, data, n);
        length += n;
    }
};

uint32_t Send(const Apdu& apdu, CardReply* reply, unsigned secrecy = kDumpAll) {
    return SendCardCommand(apdu.bytes, apdu.length, reply, secrecy);
}

// A 9000 response must still hold what the command takes from it.
uint32_t Need(const CardReply& reply, uint32_t n) {
    return reply.data_length() >= n ? kCardOk : SCARD_E_UNEXPECTED;
}

uint32_t SelectFile(uint8_t p1, uint16_t fid, CardReply* reply) {
    Apdu a(0x00, 0xA4, p1, 0x00);
    a.Byte(0x02);
    a.Byte(static_cast<uint8_t>(fid >> 8));
    a.Byte(static_cast<uint8_t>(fid));
    return Send(a, reply);
}

uint32_t DeleteCommand(uint8_t p2, const uint8_t bytes[8]) {
    Apdu a(0x80, 0x28, 0x00, p2);
    a.Byte(0x08);
    a.Data(bytes, 8);
    return Send(a, nullptr);
}

}  // namespace

uint32_t SendCardCommand(const uint8_t* apdu, size_t length, CardReply* reply, unsigned secrecy) {
    CardReply local;
    CardReply& r = reply != nullptr ? *reply : local;
    r.length = 0;
    uint32_t got = 0;
    if (!TransmitApdu(apdu, length, r.bytes, sizeof(r.bytes), &got, secrecy)) return SCARD_E_UNEXPECTED;
    r.length = got;
    if (got < 2) return SCARD_E_UNEXPECTED;
    StoreLastSw(r.bytes[got - 2], r.bytes[got - 1]);
    return LastSwIs(0x90, 0x00) ? kCardOk : SCARD_E_UNEXPECTED;
}

uint32_t CmdGetChallenge(uint8_t* out, uint32_t n) {
    if (out == nullptr && n > 0) return E_INVALIDARG;
    for (uint32_t at = 0; at < n; at += kChallengeSize) {
        Apdu a(0x00, 0x84, 0x00, 0x00);
        a.Byte(static_cast<uint8_t>(kChallengeSize));
        CardReply reply;
        const uint32_t take = std::min(kChallengeSize, n - at);
        if (uint32_t rc = Send(a, &reply); rc != kCardOk) return rc;
        if (uint32_t rc = Need(reply, take); rc != kCardOk) return rc;
        std::memcpy(out + at, reply.bytes, take);
    }
    return kCardOk;
}

uint32_t CmdGetRandom(uint8_t* out, uint32_t n) {
    if (out == nullptr || n == 0) return E_INVALIDARG;
    const uint32_t pieces = n < kRandomPiece ? 1 : (n + kRandomPiece - 1) / kRandomPiece;
    for (uint32_t k = 0; k < pieces; ++k) {
        Apdu a(0x00, 0x83, 0x00, 0x00);
        a.Byte(static_cast<uint8_t>(n >> 8));
        a.Byte(static_cast<uint8_t>(n));
        CardReply reply;
        const uint32_t at = k * kRandomPiece;
        const uint32_t take = std::min(kRandomPiece, n - at);
        if (uint32_t rc = Send(a, &reply); rc != kCardOk) return rc;
        if (uint32_t rc = Need(reply, take); rc != kCardOk) return rc;
        std::memcpy(out + at, reply.bytes, take);
    }
    return kCardOk;
}

uint32_t CmdCreateFile(uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t lc) {
    if (lc > kMaxCreateFileData || (data == nullptr && lc > 0)) return E_INVALIDARG;
    Apdu a(0x80, 0xE0, p1, p2);
    a.Byte(static_cast<uint8_t>(lc));
    a.Data(data, lc);
    return Send(a, nullptr);
}

uint32_t CmdCreateEF(const uint8_t record[kFileRecordSize]) {
    if (record == nullptr) return E_INVALIDARG;
    return CmdCreateFile(0x02, 0x00, record, kFileRecordSize);
}

uint32_t CmdCreateNamedEF(uint32_t name_length, const uint8_t* record_and_name) {
    if (record_and_name == nullptr || name_length > kMaxCreateFileData - kFileRecordSize) return E_INVALIDARG;
    return CmdCreateFile(0x02, 0x00, record_and_name, static_cast<uint32_t>(kFileRecordSize) + name_length);
}

uint32_t CmdDeleteSelectedEF(const uint8_t bytes[8]) {
    if (bytes == nullptr) return E_INVALIDARG;
    return DeleteCommand(0x01, bytes);
}

uint32_t CmdDeleteFinish(const uint8_t bytes[8]) {
    if (bytes == nullptr) return E_INVALIDARG;
    return DeleteCommand(0x02, bytes);
}

uint32_t CmdSelectMF() {
    return SelectFile(0x00, 0x3F00, nullptr);
}

uint32_t CmdSelectDF(uint16_t fid, uint8_t* out, CardReply* reply) {
    CardReply local;
    CardReply& r = reply != nullptr ? *reply : local;
    if (uint32_t rc = SelectFile(0x00, fid, &r); rc != kCardOk) return rc;
    if (out == nullptr) return kCardOk;
    if (uint32_t rc = Need(r, 6); rc != kCardOk) return rc;
    out[0] = r.bytes[4];
    out[1] = r.bytes[5];
    std::memset(out + 2, 0, 32);
    const uint32_t count = std::min({static_cast<uint32_t>(r.bytes[3]) + 3u, 32u, r.data_length() - 3});
    std::memcpy(out + 2, r.bytes + 3, count);
    return kCardOk;
}

uint32_t CmdSelectEF(uint16_t fid, uint8_t* out, CardReply* reply) {
    CardReply local;
    CardReply& r = reply != nullptr ? *reply : local;
    if (uint32_t rc = SelectFile(0x02, fid, &r); rc != kCardOk) return rc;
    if (out == nullptr) return kCardOk;
    if (uint32_t rc = Need(r, 12); rc != kCardOk) return rc;
    const uint32_t size = static_cast<uint32_t>(r.bytes[10]) * 256 + r.bytes[11];
    const uint32_t usable = size >= 10 ? size - 10 : 0;
    out[0] = r.bytes[9];
    out[1] = static_cast<uint8_t>(fid >> 8);
    out[2] = static_cast<uint8_t>(fid);
    out[3] = static_cast<uint8_t>(usable >> 8);
    out[4] = static_cast<uint8_t>(usable);
    return kCardOk;
}

uint32_t CmdReadBinary(uint8_t* out, uint8_t p1, uint8_t p2, uint32_t n) {
    if (out == nullptr || n < 1 || n > kMaxBinaryChunk) return E_INVALIDARG;
    Apdu a(0x00, 0xB0, p1, p2);
    a.Byte(static_cast<uint8_t>(n));
    CardReply reply;
    if (uint32_t rc = Send(a, &reply); rc != kCardOk) return rc;
    if (uint32_t rc = Need(reply, n); rc != kCardOk) return rc;
    std::memcpy(out, reply.bytes, n);
    return kCardOk;
}

uint32_t CmdUpdateBinary(const uint8_t* data, uint8_t p1, uint8_t p2, uint32_t n, unsigned secrecy) {
    if (n > kMaxBinaryChunk || (data == nullptr && n > 0)) return E_INVALIDARG;
    Apdu a(0x00, 0xD6, p1, p2);
    a.Byte(static_cast<uint8_t>(n));
    a.Data(data, n);
    return Send(a, nullptr, secrecy);
}

uint32_t CmdGetData(uint8_t* out, uint8_t p1, uint8_t p2, uint8_t le) {
    if (out == nullptr && le > 0) return E_INVALIDARG;
    Apdu a(0x80, 0xCA, p1, p2);
    a.Byte(le);
    CardReply reply;
    if (uint32_t rc = Send(a, &reply); rc != kCardOk) return rc;
    if (uint32_t rc = Need(reply, le); rc != kCardOk) return rc;
    if (le > 0) std::memcpy(out, reply.bytes, le);
    return kCardOk;
}

namespace {

template <class Piece>
uint32_t WholeFile(uint32_t n, Piece piece) {
    if (n == 0 || n > 0xFFFF) return E_INVALIDARG;
    uint32_t offset = 0;
    while (n - offset >= kMaxBinaryChunk) {
        if (uint32_t rc = piece(offset, kMaxBinaryChunk); rc != kCardOk) return rc;
        offset += kMaxBinaryChunk;
    }
    if (n % kMaxBinaryChunk != 0) return piece(offset, n % kMaxBinaryChunk);
    return kCardOk;
}

}  // namespace

uint32_t ReadWholeFile(uint8_t* out, uint32_t n) {
    if (out == nullptr) return E_INVALIDARG;
    return WholeFile(n, [&](uint32_t offset, uint32_t count) {
        return CmdReadBinary(out + offset, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                             count);
    });
}

uint32_t WriteWholeFile(const uint8_t* data, uint32_t n, unsigned secrecy) {
    if (data == nullptr) return E_INVALIDARG;
    return WholeFile(n, [&](uint32_t offset, uint32_t count) {
        return CmdUpdateBinary(data + offset, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                               count, secrecy);
    });
}
