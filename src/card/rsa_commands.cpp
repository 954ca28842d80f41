#include "card/rsa_commands.h"

#include <cstring>

#include "soft/bytes.h"

namespace {

uint8_t High(uint16_t fid) {
    return static_cast<uint8_t>(fid >> 8);
}
uint8_t Low(uint16_t fid) {
    return static_cast<uint8_t>(fid & 0xFF);
}
bool ValidBits(int bits) {
    return bits == 1024 || bits == 2048;
}

// Sends the command and copies the first `need` bytes of its 9000 answer
// to out; a shorter answer fails.
CardResult SendTaking(CardKey key, const Apdu& apdu, uint8_t* out, size_t need) {
    CardReply reply;
    const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, static_cast<uint32_t>(need));
    if (rc == kCardOk) std::memcpy(out, reply.bytes, need);
    return rc;
}

// One command of the modulus write: 80 F2 idH idL 81 selector + 128 bytes.
CardResult WriteModulusPiece(CardKey key, uint16_t fid, uint8_t selector, const uint8_t* piece) {
    uint8_t data[1 + kRsaPiece];
    data[0] = selector;
    std::memcpy(data + 1, piece, kRsaPiece);
    Apdu apdu(0x80, 0xF2, High(fid), Low(fid));
    apdu.Data(data, sizeof(data));
    return SendCardCommand(key, apdu, nullptr);
}

// The 2048-bit forms of the two operations: stage the block under p1, run
// the instruction, fetch both halves.
CardResult Operation2048(CardKey key, uint8_t p1, uint8_t ins, uint16_t fid, const uint8_t* block,
                         uint8_t* out, bool secret) {
    CardResult rc = CmdStageRsaBlock(key, p1, 0x00, block);
    if (rc == kCardOk) rc = CmdStageRsaBlock(key, p1, 0x80, block + kRsaPiece);
    if (rc == kCardOk) {
        Apdu apdu(0x80, ins, High(fid), Low(fid));
        apdu.Le(0x00);
        // Covers just the reply to the run command; CmdFetchRsaResult marks its replies secret for
        // both operations.
        if (secret) apdu.SecretResponse();
        rc = SendCardCommand(key, apdu, nullptr);
    }
    if (rc == kCardOk) rc = CmdFetchRsaResult(key, 0x00, out);
    if (rc == kCardOk) rc = CmdFetchRsaResult(key, 0x80, out + kRsaPiece);
    return rc;
}

}  // namespace

CardResult CmdWriteRsaModulus(CardKey key, uint16_t fid, const uint8_t* n, int bits) {
    if (!ValidBits(bits)) return CardFailure(E_INVALIDARG);
    if (bits == 1024) return WriteModulusPiece(key, fid, 0xFF, n);
    CardResult rc = WriteModulusPiece(key, fid, 0x01, n);
    // If this second write fails, the key has already accepted the low half, so the file must not
    // be taken as holding a complete modulus.
    if (rc == kCardOk) rc = WriteModulusPiece(key, fid, 0x02, n + kRsaPiece);
    return rc;
}

CardResult CmdWriteRsaPrivatePart(CardKey key, uint16_t fid, RsaPart part, const uint8_t* value, int bits) {
    if (!ValidBits(bits)) return CardFailure(E_INVALIDARG);
    const size_t width = static_cast<size_t>(bits) / 16;
    uint8_t data[1 + kRsaPiece];
    data[0] = RsaPartTag(part, bits);
    std::memcpy(data + 1, value, width);
    Apdu apdu(0x80, 0xF3, High(fid), Low(fid));
    apdu.Data(data, 1 + width).SecretCommand();
    const CardResult rc = SendCardCommand(key, apdu, nullptr);
    WipeSecret(data, sizeof(data));
    return rc;
}

// Le has two roles here. For 1024 bits it is the length 0x80; for 2048 bits it carries the half
// selector 01 or 02, yet 128 bytes are still required from each answer. A failure on the high half
// leaves the low half in out.
CardResult CmdReadRsaModulus(CardKey key, uint16_t fid, uint8_t* out, uint32_t bitLen) {
    if (bitLen != 1024 && bitLen != 2048) return CardFailure(E_INVALIDARG);
    if (bitLen == 1024) {
        Apdu apdu(0x80, 0xF0, High(fid), Low(fid));
        apdu.Le(0x80);
        return SendTaking(key, apdu, out, kRsaPiece);
    }
    Apdu low(0x80, 0xF0, High(fid), Low(fid));
    low.Le(0x01);
    CardResult rc = SendTaking(key, low, out, kRsaPiece);
    if (rc != kCardOk) return rc;
    Apdu high(0x80, 0xF0, High(fid), Low(fid));
    high.Le(0x02);
    return SendTaking(key, high, out + kRsaPiece, kRsaPiece);
}

CardResult CmdStageRsaBlock(CardKey key, uint8_t p1, uint8_t p2, const uint8_t piece[kRsaPiece]) {
    Apdu apdu(0x80, 0xF1, p1, p2);
    apdu.Data(piece, kRsaPiece);
    return SendCardCommand(key, apdu, nullptr);
}

CardResult CmdFetchRsaResult(CardKey key, uint8_t p2, uint8_t out[kRsaPiece]) {
    Apdu apdu(0x80, 0xF4, 0x08, p2);
    apdu.Le(0x80).SecretResponse();
    return SendTaking(key, apdu, out, kRsaPiece);
}

// The two sizes use different instructions: 86 takes the block in its own data field and answers
// with the result, while 87 works on the block staged under P1 02.
CardResult CmdRsaPrivate(CardKey key, uint16_t fid, const uint8_t* block, int bits, uint8_t* out) {
    if (!ValidBits(bits)) return CardFailure(E_INVALIDARG);
    if (bits == 2048) return Operation2048(key, 0x02, 0x87, fid, block, out, true);
    Apdu apdu(0x80, 0x86, High(fid), Low(fid));
    apdu.Data(block, kRsaPiece).SecretResponse();
    return SendTaking(key, apdu, out, kRsaPiece);
}

// Mirrors CmdRsaPrivate with instructions 8A and 8B and staging area 01. The 1024-bit answer is
// not marked secret, unlike the private one.
CardResult CmdRsaPublic(CardKey key, uint16_t fid, const uint8_t* block, int bits, uint8_t* out) {
    if (!ValidBits(bits)) return CardFailure(E_INVALIDARG);
    if (bits == 2048) return Operation2048(key, 0x01, 0x8B, fid, block, out, false);
    Apdu apdu(0x80, 0x8A, High(fid), Low(fid));
    apdu.Data(block, kRsaPiece);
    return SendTaking(key, apdu, out, kRsaPiece);
}
