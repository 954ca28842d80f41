// The RSA command family: key material (80 F0-F3), the private and public
// operations (80 86/87, 80 8A/8B) and the 2048-bit result (80 F4). Status
// words as in commands_crypto.h.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "card.h"
#include "command_table.h"
#include "commands_crypto.h"
#include "crypto/rsa.h"

namespace vkey {
namespace {

using crypto::RsaResult;

constexpr size_t kHalf = 128;

// Secret bytes of a length known when they are made, wiped when they go.
struct SecretBytes {
    std::vector<uint8_t> v;
    explicit SecretBytes(size_t n) : v(n) {}
    ~SecretBytes() { OPENSSL_cleanse(v.data(), v.size()); }
};

uint16_t RsaStatus(RsaResult r) {
    switch (r) {
        case RsaResult::kOk:
            return sw::kOk;
        case RsaResult::kBadInput:
            return sw::kData;
        case RsaResult::kBadKey:
        case RsaResult::kError:
            break;
    }
    return sw::kConditions;
}

// Where a modulus part lies in a public-key file: `whole` selects the
// 128-byte modulus of a 1024-bit file, 01 and 02 the low and high half of a
// 2048-bit one; `needed` is the file size the part requires.
struct ModulusPart {
    size_t offset;
    size_t needed;
};
std::optional<ModulusPart> ModulusPartOf(uint8_t selector, uint8_t whole) {
    if (selector == whole) return ModulusPart{0, kHalf};
    if (selector == 0x01) return ModulusPart{0, 2 * kHalf};
    if (selector == 0x02) return ModulusPart{kHalf, 2 * kHalf};
    return std::nullopt;
}

// 80 F2 id 81 S + modulus part: S FF the whole 1024-bit modulus (128 bytes),
// 01 the low half and 02 the high half of a 2048-bit one.
Response CmdWriteRsaModulus(Card& card, const Apdu& a) {
    if (a.p3 != 0x81 || a.data.size() != 1 + kHalf) return Response::Status(sw::kLength);
    const std::optional<ModulusPart> part = ModulusPartOf(a.data[0], 0xFF);
    if (!part) return Response::Status(sw::kData);
    const auto [offset, needed] = *part;
    FileLookup f = FindKeyFile(card, FileId(a), eftype::kRsaPublic);
    if (f.ef == nullptr) return Response::Status(f.sw);
    if (!card.AccessAllows(f.ef->write_access)) return Response::Status(sw::kSecurity);
    if (f.ef->data.size() < needed) return Response::Status(sw::kLength);
    std::copy(a.data.begin() + 1, a.data.end(), f.ef->data.begin() + static_cast<std::ptrdiff_t>(offset));
    return Response::Status(sw::kOk);
}

// 80 F3 id Lc tag + component: Lc 41 and tags 01-05 (p, q, dp, dq, qinv of a
// 1024-bit pair, 64 bytes), Lc 81 and tags 11-15 (2048-bit, 128 bytes).
Response CmdWriteRsaPrivatePart(Card& card, const Apdu& a) {
    size_t width;
    if (a.p3 == 0x41 && a.data.size() == 0x41) {
        width = 64;
    } else if (a.p3 == 0x81 && a.data.size() == 0x81) {
        width = 128;
    } else {
        return Response::Status(sw::kLength);
    }
    const uint8_t tag = a.data[0];
    const uint8_t size_nibble = width == 64 ? 0x00 : 0x10;
    const uint8_t index = static_cast<uint8_t>(tag & 0x0F);
    if ((tag & 0xF0) != size_nibble || index < 1 || index > 5) return Response::Status(sw::kData);
    FileLookup f = FindKeyFile(card, FileId(a), eftype::kRsaPrivate);
    if (f.ef == nullptr) return Response::Status(f.sw);
    if (!card.AccessAllows(f.ef->write_access)) return Response::Status(sw::kSecurity);
    if (f.ef->data.size() < 5 * width) return Response::Status(sw::kLength);
    OPENSSL_cleanse(f.ef->data.data() + (index - 1) * width, width);
    std::copy(a.data.begin() + 1, a.data.end(),
              f.ef->data.begin() + static_cast<std::ptrdiff_t>((index - 1) * width));
    return Response::Status(sw::kOk);
}

// 80 F0 id P3: P3 80 the 128-byte modulus of a 1024-bit file, 01 and 02 the
// low and high half of a 2048-bit one.
Response CmdReadRsaModulus(Card& card, const Apdu& a) {
    const std::optional<ModulusPart> part = ModulusPartOf(a.p3, 0x80);
    if (!part) return Response::Status(sw::kLength);
    const auto [offset, needed] = *part;
    FileLookup f = FindKeyFile(card, FileId(a), eftype::kRsaPublic);
    if (f.ef == nullptr) return Response::Status(f.sw);
    if (!card.AccessAllows(f.ef->read_access)) return Response::Status(sw::kSecurity);
    if (f.ef->data.size() < needed) return Response::Status(sw::kLength);
    return Data(std::span(f.ef->data).subspan(offset, kHalf));
}

// 80 F1 P1 P2 80 + 128 bytes: P1 FF P2 00 the modulus of a 1024-bit public
// key; P1 00, 01, 02 with P2 00 or 80 the low or high half of the 2048-bit
// modulus, public input and private input.
Response CmdStageRsaBlock(Card& card, const Apdu& a) {
    RamState& ram = card.ram();
    if (a.p1 == 0xFF) {
        if (a.p2 != 0x00) return Response::Status(sw::kP1P2);
    } else if (a.p1 > 0x02 || (a.p2 != 0x00 && a.p2 != 0x80)) {
        return Response::Status(sw::kP1P2);
    }
    if (a.p3 != 0x80 || a.data.size() != kHalf) return Response::Status(sw::kLength);
    if (a.p1 == 0xFF) {
        std::copy(a.data.begin(), a.data.end(), ram.modulus_1024.begin());
        ram.modulus_1024_staged = true;
        return Response::Status(sw::kOk);
    }
    StagedNumber& n = a.p1 == 0x00 ? ram.modulus_2048 : a.p1 == 0x01 ? ram.public_input : ram.private_input;
    std::copy(a.data.begin(), a.data.end(), n.value.begin() + a.p2);
    (a.p2 == 0x00 ? n.low : n.high) = true;
    return Response::Status(sw::kOk);
}

// The private operation with the components of file `fid`, `width` bytes each.
Response RsaPrivateWithFile(Card& card, uint16_t fid, size_t width, std::span<const uint8_t> in,
                            std::span<uint8_t> out) {
    if (!UserLoggedIn(card)) return Response::Status(sw::kSecurity);
    FileLookup f = FindKeyFile(card, fid, eftype::kRsaPrivate);
    if (f.ef == nullptr) return Response::Status(f.sw);
    if (f.ef->data.size() < 5 * width) return Response::Status(sw::kConditions);
    std::span<const uint8_t> c(f.ef->data);
    crypto::RsaCrtKey key{c.subspan(0, width), c.subspan(width, width), c.subspan(2 * width, width),
                          c.subspan(3 * width, width), c.subspan(4 * width, width)};
    return Response::Status(RsaStatus(crypto::RsaPrivateCrt(key, in, out)));
}

// 80 86 id 80 + 128-byte block: private operation of a 1024-bit key.
Response CmdRsaPrivate1024(Card& card, const Apdu& a) {
    if (a.p3 != 0x80 || a.data.size() != kHalf) return Response::Status(sw::kLength);
    SecretBytes out(kHalf);
    Response r = RsaPrivateWithFile(card, FileId(a), kHalf / 2, a.data, out.v);
    if (r.sw != sw::kOk) return r;
    return Data(out.v);
}

// A 2048-bit result, to be fetched by halves.
void StoreResult(RamState& ram, std::span<const uint8_t> value, bool from_private) {
    ram.result.Clear();
    std::copy(value.begin(), value.end(), ram.result.value.begin());
    ram.result.low = ram.result.high = true;
    ram.result_private = from_private;
    ram.result_low_fetched = ram.result_high_fetched = false;
}

// 80 87 id 00: private operation of a 2048-bit key on the staged private input.
Response CmdRsaPrivate2048(Card& card, const Apdu& a) {
    if (a.p3 != 0x00 || !a.data.empty()) return Response::Status(sw::kLength);
    RamState& ram = card.ram();
    if (!UserLoggedIn(card)) return Response::Status(sw::kSecurity);
    if (!ram.private_input.whole()) return Response::Status(sw::kConditions);
    SecretBytes out(2 * kHalf);
    Response r = RsaPrivateWithFile(card, FileId(a), kHalf, ram.private_input.value, out.v);
    if (r.sw != sw::kOk) return r;
    ram.private_input.Clear();
    StoreResult(ram, out.v, true);
    return Response::Status(sw::kOk);
}

// The modulus of a public operation of k bytes: staged (file 0000) or from a public-key file.
uint16_t PublicModulus(Card& card, uint16_t fid, size_t k, std::span<uint8_t> n) {
    RamState& ram = card.ram();
    if (fid == 0x0000) {
        if (k == kHalf) {
            if (!ram.modulus_1024_staged) return sw::kConditions;
            std::copy(ram.modulus_1024.begin(), ram.modulus_1024.end(), n.begin());
        } else {
            if (!ram.modulus_2048.whole()) return sw::kConditions;
            std::copy(ram.modulus_2048.value.begin(), ram.modulus_2048.value.end(), n.begin());
        }
        return sw::kOk;
    }
    FileLookup f = FindKeyFile(card, fid, eftype::kRsaPublic);
    if (f.ef == nullptr) return f.sw;
    if (!card.AccessAllows(f.ef->read_access)) return sw::kSecurity;
    if (f.ef->data.size() < k) return sw::kConditions;
    std::copy_n(f.ef->data.begin(), k, n.begin());
    return sw::kOk;
}

// 80 8A id 80 + 128-byte block: public operation, exponent 65537, 1024 bits.
Response CmdRsaPublic1024(Card& card, const Apdu& a) {
    if (a.p3 != 0x80 || a.data.size() != kHalf) return Response::Status(sw::kLength);
    std::array<uint8_t, kHalf> n{}, out{};
    if (uint16_t s = PublicModulus(card, FileId(a), kHalf, n); s != sw::kOk) return Response::Status(s);
    if (RsaResult r = crypto::RsaPublic(n, a.data, out); r != RsaResult::kOk)
        return Response::Status(RsaStatus(r));
    return Data(out);
}

// 80 8B id 00: public operation of 2048 bits on the staged public input.
Response CmdRsaPublic2048(Card& card, const Apdu& a) {
    if (a.p3 != 0x00 || !a.data.empty()) return Response::Status(sw::kLength);
    RamState& ram = card.ram();
    if (!ram.public_input.whole()) return Response::Status(sw::kConditions);
    std::array<uint8_t, 2 * kHalf> n{}, out{};
    if (uint16_t s = PublicModulus(card, FileId(a), 2 * kHalf, n); s != sw::kOk) return Response::Status(s);
    if (RsaResult r = crypto::RsaPublic(n, ram.public_input.value, out); r != RsaResult::kOk)
        return Response::Status(RsaStatus(r));
    StoreResult(ram, out, false);
    return Response::Status(sw::kOk);
}

// 80 F4 08 P2 80: the half at offset P2 (00 or 80) of the last 2048-bit result.
// A private result needs the user's login and is wiped once both halves went out.
Response CmdFetchRsaResult(Card& card, const Apdu& a) {
    if (a.p1 != 0x08 || (a.p2 != 0x00 && a.p2 != 0x80)) return Response::Status(sw::kP1P2);
    if (a.p3 != 0x80) return Response::Status(sw::kLength);
    RamState& ram = card.ram();
    if (!ram.result.whole()) return Response::Status(sw::kConditions);
    if (ram.result_private && !UserLoggedIn(card)) return Response::Status(sw::kSecurity);
    Response r = Data(std::span(ram.result.value).subspan(a.p2, kHalf));
    (a.p2 == 0x00 ? ram.result_low_fetched : ram.result_high_fetched) = true;
    if (ram.result_private && ram.result_low_fetched && ram.result_high_fetched) ram.result.Clear();
    return r;
}

}  // namespace

void RegisterRsaCommands(CommandTable& table) {
    table.Add({0x80, 0xF2, ShortData(), CmdWriteRsaModulus, "WRITE RSA MODULUS"});
    table.Add({0x80, 0xF3, ShortData(), CmdWriteRsaPrivatePart, "WRITE RSA PRIVATE PART"});
    table.Add({0x80, 0xF0, NoData(), CmdReadRsaModulus, "READ RSA MODULUS"});
    table.Add({0x80, 0xF1, ShortData(), CmdStageRsaBlock, "STAGE RSA BLOCK"});
    table.Add({0x80, 0xF4, NoData(), CmdFetchRsaResult, "FETCH RSA RESULT"});
    table.Add({0x80, 0x86, ShortData(), CmdRsaPrivate1024, "RSA PRIVATE 1024"});
    table.Add({0x80, 0x87, ShortData(), CmdRsaPrivate2048, "RSA PRIVATE 2048"});
    table.Add({0x80, 0x8A, ShortData(), CmdRsaPublic1024, "RSA PUBLIC 1024"});
    table.Add({0x80, 0x8B, ShortData(), CmdRsaPublic2048, "RSA PUBLIC 2048"});
}

}  // namespace vkey
