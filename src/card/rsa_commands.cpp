#include "card/rsa_commands.h"

#include <cstring>

namespace {

constexpr uint32_t kHalf = 128;

// 80 F0 idH idL P3: the first 128 reply bytes into out.
CardResult ReadModulusPart(CardKey key, uint16_t fid, uint8_t p3, uint8_t* out) {
    Apdu apdu(0x80, 0xF0, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid & 0xFF));
    apdu.Le(p3);
    CardReply reply;
    const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, kHalf);
    if (rc == kCardOk) std::memcpy(out, reply.bytes, kHalf);
    return rc;
}

}  // namespace

CardResult CmdReadRsaModulus(CardKey key, uint16_t fid, uint8_t* out, uint32_t bitLen) {
    if (bitLen == 1024) return ReadModulusPart(key, fid, 0x80, out);
    if (bitLen != 2048) return CardFailure(E_INVALIDARG);
    CardResult rc = ReadModulusPart(key, fid, 0x01, out);
    if (rc == kCardOk) rc = ReadModulusPart(key, fid, 0x02, out + kHalf);
    return rc;
}
