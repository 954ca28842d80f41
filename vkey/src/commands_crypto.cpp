// The cryptographic command family: key loading (80 3F), the block ciphers
// (80 32-35), RSA key material and operations (80 F0-F4, 80 86/87, 80 8A/8B)
// and SM2 (88 xx). The arithmetic lives in vkey/src/crypto/.
//
// Status words: 6700 a length that does not fit the command, 6A86 P1 P2 not
// of the command, 6982 no user logged in where a private key is used, 6A82 no
// such file, 6985 a file of another type, a key that is not loaded or a key
// file without a usable key, 6A80 data that is not acceptable (a point off the
// curve, an RSA input not below the modulus, a wrong C3, an invalid signature).
// Every check comes before any change, so a refused command changes nothing.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "card.h"
#include "command_table.h"
#include "crypto/block.h"
#include "crypto/rsa.h"
#include "crypto/sm2.h"
#include "crypto/sm3.h"

namespace vkey {
namespace {

using crypto::BlockCipher;
using crypto::RsaResult;
using crypto::Sm2Result;

constexpr size_t kHalf = 128;
constexpr size_t kMaxChunk = 0x700;    // one block-cipher command's data
constexpr size_t kEccPairLength = 96;  // X || Y || d in a key-pair file
constexpr size_t kSessionKeyLength = 16;

// A copy of secret bytes that is wiped when it goes.
template <size_t N>
struct Secret {
    std::array<uint8_t, N> v{};
    ~Secret() { OPENSSL_cleanse(v.data(), v.size()); }
};

struct SecretBytes {
    std::vector<uint8_t> v;
    explicit SecretBytes(size_t n) : v(n) {}
    ~SecretBytes() { OPENSSL_cleanse(v.data(), v.size()); }
};

uint16_t FileId(const Apdu& a) {
    return static_cast<uint16_t>(a.p1 << 8 | a.p2);
}

bool UserLoggedIn(const Card& card) {
    return (card.login_state() & login::kUser) != 0;
}

Response Data(std::span<const uint8_t> bytes) {
    return Response::Ok({bytes.begin(), bytes.end()});
}

// The EF `fid` of the current directory if it has `type`; otherwise the status word.
struct FileLookup {
    Ef* ef = nullptr;
    uint16_t sw = sw::kOk;
};

FileLookup FindKeyFile(Card& card, uint16_t fid, uint8_t type) {
    Ef* ef = card.CurrentDf().FindEf(fid);
    if (ef == nullptr) return {nullptr, sw::kNotFound};
    if (ef->type != type) return {nullptr, sw::kConditions};
    return {ef, sw::kOk};
}

// ------------------------------------------------------------ key loading

// 80 3F P1 00 10 + key: P1 01 SM1, 02 SSF33, 03 SM4, 04 3DES (24 bytes after
// the Lc of 10), 10 the CBC initial vector.
Response CmdLoadKey(Card& card, const Apdu& a) {
    if (a.p2 != 0x00) return Response::Status(sw::kP1P2);
    BlockCipher cipher;
    switch (a.p1) {
        case 0x01:
            cipher = BlockCipher::kSm1;
            break;
        case 0x02:
            cipher = BlockCipher::kSsf33;
            break;
        case 0x03:
            cipher = BlockCipher::kSm4;
            break;
        case 0x04:
            cipher = BlockCipher::kDes3;
            break;
        case 0x10:
            if (a.p3 != 0x10 || a.data.size() != crypto::kChainLength) return Response::Status(sw::kLength);
            if (card.faults().refuse_iv) return Response::Status(sw::kConditions);
            std::copy(a.data.begin(), a.data.end(), card.ram().chain.begin());
            return Response::Status(sw::kOk);
        default:
            return Response::Status(sw::kP1P2);
    }
    if (a.p3 != 0x10 || a.data.size() != crypto::BlockKeyLength(cipher)) return Response::Status(sw::kLength);
    if (card.faults().refuse_key_load.count(std::string(crypto::BlockCipherName(cipher))) != 0)
        return Response::Status(sw::kConditions);
    RamState::LoadedKey& key = card.ram().key(cipher);
    OPENSSL_cleanse(key.value.data(), key.value.size());
    std::copy(a.data.begin(), a.data.end(), key.value.begin());
    key.loaded = true;
    return Response::Status(sw::kOk);
}

// ------------------------------------------------------------ block ciphers

// 80 INS P1 00 Lh Ll + data: INS 32 SM1, 33 SSF33, 34 SM4, 35 3DES;
// P1 00 ECB encrypt, 01 ECB decrypt, 02 CBC encrypt, 03 CBC decrypt (not 3DES).
Response CmdBlockCipher(Card& card, const Apdu& a) {
    static constexpr BlockCipher kByIns[] = {BlockCipher::kSm1, BlockCipher::kSsf33, BlockCipher::kSm4,
                                             BlockCipher::kDes3};
    const BlockCipher cipher = kByIns[a.ins - 0x32];
    const uint8_t max_p1 = cipher == BlockCipher::kDes3 ? 0x01 : 0x03;
    if (a.p2 != 0x00 || a.p1 > max_p1) return Response::Status(sw::kP1P2);
    const size_t len = a.data.size();
    if (len == 0 || len > kMaxChunk || len % crypto::kChainLength != 0) return Response::Status(sw::kLength);
    const RamState::LoadedKey& loaded = card.ram().key(cipher);
    if (!loaded.loaded) return Response::Status(sw::kConditions);
    std::span<const uint8_t> key(loaded.value.data(), crypto::BlockKeyLength(cipher));
    const bool encrypt = (a.p1 & 0x01) == 0;
    std::vector<uint8_t> out(len);
    bool ok;
    if (a.p1 < 0x02) {
        ok = crypto::BlockEcb(cipher, key, encrypt, a.data, out);
    } else {
        crypto::ChainValue chain = card.ram().chain;
        ok = crypto::BlockCbc(cipher, key, encrypt, chain, a.data, out);
        if (ok) card.ram().chain = chain;
    }
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return Response::Status(sw::kConditions);
    }
    return Response::Ok(std::move(out));
}

// ------------------------------------------------------------ RSA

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

// ------------------------------------------------------------ SM2

uint16_t Sm2Status(Sm2Result r) {
    switch (r) {
        case Sm2Result::kOk:
            return sw::kOk;
        case Sm2Result::kInvalid:
            return sw::kData;
        case Sm2Result::kError:
            break;
    }
    return sw::kConditions;
}

std::span<const uint8_t, crypto::kSm2PublicLength> Pub(std::span<const uint8_t> bytes) {
    return bytes.first<crypto::kSm2PublicLength>();
}
std::span<const uint8_t, crypto::kSm2ValueLength> Value(std::span<const uint8_t> bytes) {
    return bytes.first<crypto::kSm2ValueLength>();
}

// The key-pair file `fid` of the current directory, for use (write_access false)
// or for writing a new pair.
struct PairFile {
    Ef* ef = nullptr;
    uint16_t sw = sw::kOk;
};

PairFile FindPairFile(Card& card, uint16_t fid) {
    FileLookup f = FindKeyFile(card, fid, eftype::kEccKeyPair);
    if (f.ef == nullptr) return {nullptr, f.sw};
    if (f.ef->data.size() < kEccPairLength) return {nullptr, sw::kConditions};
    return {f.ef, sw::kOk};
}

// The pair stored in a key-pair file, when it holds a valid one.
bool PairOfFile(const Ef& ef, crypto::Sm2KeyPair& pair) {
    std::copy_n(ef.data.begin(), crypto::kSm2PublicLength, pair.pub.begin());
    std::copy_n(ef.data.begin() + crypto::kSm2PublicLength, crypto::kSm2ValueLength, pair.priv.begin());
    return crypto::Sm2IsValidPublic(pair.pub) && crypto::Sm2IsValidPrivate(pair.priv);
}

void StorePair(Ef& ef, const crypto::Sm2KeyPair& pair) {
    std::copy(pair.pub.begin(), pair.pub.end(), ef.data.begin());
    std::copy(pair.priv.begin(), pair.priv.end(), ef.data.begin() + crypto::kSm2PublicLength);
}

struct WipedPair {
    crypto::Sm2KeyPair p;
    ~WipedPair() { OPENSSL_cleanse(p.priv.data(), p.priv.size()); }
};

// The private key d of key-pair file `fid`, for signing and decrypting: needs the user's login.
uint16_t PrivateOfFile(Card& card, uint16_t fid, WipedPair& pair) {
    if (!UserLoggedIn(card)) return sw::kSecurity;
    PairFile f = FindPairFile(card, fid);
    if (f.ef == nullptr) return f.sw;
    if (!PairOfFile(*f.ef, pair.p)) return sw::kConditions;
    return sw::kOk;
}

void SetRamPair(RamState& ram, const crypto::Sm2KeyPair& pair) {
    ram.sm2_pair = pair;
    ram.sm2_pair_loaded = true;
}

// 88 CE 01 00 02 id: a new pair into key-pair file id, or into working memory
// for id 0000. Response X || Y || d; for a file the private key stays in the
// file and 32 zero bytes take its place.
Response CmdGenEccKeyPair(Card& card, const Apdu& a) {
    if (a.p1 != 0x01 || a.p2 != 0x00) return Response::Status(sw::kP1P2);
    if (a.p3 != 0x02 || a.data.size() != 2) return Response::Status(sw::kLength);
    const uint16_t fid = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
    Ef* ef = nullptr;
    if (fid != 0x0000) {
        PairFile f = FindPairFile(card, fid);
        if (f.ef == nullptr) return Response::Status(f.sw);
        if (!card.AccessAllows(f.ef->write_access)) return Response::Status(sw::kSecurity);
        ef = f.ef;
    }
    WipedPair pair;
    if (Sm2Result r = crypto::Sm2GenerateKeyPair(pair.p); r != Sm2Result::kOk)
        return Response::Status(Sm2Status(r));
    std::vector<uint8_t> out(pair.p.pub.begin(), pair.p.pub.end());
    if (ef != nullptr) {
        StorePair(*ef, pair.p);
        out.resize(kEccPairLength, 0);
    } else {
        SetRamPair(card.ram(), pair.p);
        out.insert(out.end(), pair.p.priv.begin(), pair.p.priv.end());
    }
    return Response::Ok(std::move(out));
}

// 88 DA id 40: X || Y of key-pair file id (0000: the pair in working memory).
Response CmdReadEccPublicKey(Card& card, const Apdu& a) {
    if (a.p3 != 0x40) return Response::Status(sw::kLength);
    const uint16_t fid = FileId(a);
    if (fid == 0x0000) {
        if (!card.ram().sm2_pair_loaded) return Response::Status(sw::kConditions);
        return Data(card.ram().sm2_pair.pub);
    }
    PairFile f = FindPairFile(card, fid);
    if (f.ef == nullptr) return Response::Status(f.sw);
    if (!card.AccessAllows(f.ef->read_access)) return Response::Status(sw::kSecurity);
    std::span<const uint8_t> pub = std::span(f.ef->data).first(crypto::kSm2PublicLength);
    if (!crypto::Sm2IsValidPublic(Pub(pub))) return Response::Status(sw::kConditions);
    return Data(pub);
}

// 88 DB id 60 + X || Y || d: a pair into key-pair file id, or into working
// memory for id 0000 (the temporary pair of a key agreement, which needs the
// user: 6982 tells the library that nobody is logged in). The public key
// must be d·G.
Response CmdWriteEccKeyPair(Card& card, const Apdu& a) {
    if (a.p3 != 0x60 || a.data.size() != kEccPairLength) return Response::Status(sw::kLength);
    const uint16_t fid = FileId(a);
    Ef* ef = nullptr;
    if (fid == 0x0000 && !UserLoggedIn(card)) return Response::Status(sw::kSecurity);
    if (fid != 0x0000) {
        PairFile f = FindPairFile(card, fid);
        if (f.ef == nullptr) return Response::Status(f.sw);
        if (!card.AccessAllows(f.ef->write_access)) return Response::Status(sw::kSecurity);
        ef = f.ef;
    }
    WipedPair pair;
    std::copy_n(a.data.begin(), crypto::kSm2PublicLength, pair.p.pub.begin());
    std::copy_n(a.data.begin() + crypto::kSm2PublicLength, crypto::kSm2ValueLength, pair.p.priv.begin());
    if (!crypto::Sm2KeyPairMatches(pair.p.pub, pair.p.priv)) return Response::Status(sw::kData);
    if (ef != nullptr) {
        StorePair(*ef, pair.p);
    } else {
        SetRamPair(card.ram(), pair.p);
    }
    return Response::Status(sw::kOk);
}

// 88 C3 id 20 + digest: sign with the key of file id; 88 C3 00 00 40 + d + digest:
// sign with the given key. Response r || s.
Response CmdEccSign(Card& card, const Apdu& a) {
    const uint16_t fid = FileId(a);
    WipedPair pair;
    std::span<const uint8_t> digest;
    if (fid != 0x0000) {
        if (a.p3 != 0x20 || a.data.size() != crypto::kSm2ValueLength) return Response::Status(sw::kLength);
        if (uint16_t s = PrivateOfFile(card, fid, pair); s != sw::kOk) return Response::Status(s);
        digest = a.data;
    } else {
        if (a.p3 != 0x40 || a.data.size() != 2 * crypto::kSm2ValueLength)
            return Response::Status(sw::kLength);
        std::copy_n(a.data.begin(), crypto::kSm2ValueLength, pair.p.priv.begin());
        digest = a.data.subspan(crypto::kSm2ValueLength);
    }
    crypto::Sm2Signature sig{};
    if (Sm2Result r = crypto::Sm2Sign(pair.p.priv, Value(digest), sig); r != Sm2Result::kOk)
        return Response::Status(Sm2Status(r));
    return Data(sig);
}

// 88 C4 00 00 A0 + X || Y || digest || r || s: 9000 when the signature is valid.
Response CmdEccVerify(Card&, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return Response::Status(sw::kP1P2);
    if (a.p3 != 0xA0 || a.data.size() != 0xA0) return Response::Status(sw::kLength);
    Sm2Result r = crypto::Sm2Verify(Pub(a.data), Value(a.data.subspan(64)),
                                    a.data.subspan(96).first<crypto::kSm2SignatureLength>());
    return Response::Status(Sm2Status(r));
}

// 88 C6 00 00 Lc + X || Y || data: C1 || C2 || C3.
Response CmdEccEncrypt(Card&, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return Response::Status(sw::kP1P2);
    if (a.data.size() != a.p3 || a.data.size() <= crypto::kSm2PublicLength)
        return Response::Status(sw::kLength);
    std::vector<uint8_t> out;
    if (Sm2Result r = crypto::Sm2Encrypt(Pub(a.data), a.data.subspan(crypto::kSm2PublicLength), out);
        r != Sm2Result::kOk)
        return Response::Status(Sm2Status(r));
    return Response::Ok(std::move(out));
}

// 88 C5 id Lc + C1 || C2 || C3: decrypt with the key of file id; 88 C5 00 00
// Lc + d + C1 || C2 || C3: with the given key. Response the plaintext.
Response CmdEccDecrypt(Card& card, const Apdu& a) {
    const uint16_t fid = FileId(a);
    const size_t key_part = fid == 0x0000 ? crypto::kSm2ValueLength : 0;
    if (a.data.size() != a.p3 || a.data.size() <= key_part + crypto::kSm2CipherOverhead)
        return Response::Status(sw::kLength);
    WipedPair pair;
    if (fid != 0x0000) {
        if (uint16_t s = PrivateOfFile(card, fid, pair); s != sw::kOk) return Response::Status(s);
    } else {
        std::copy_n(a.data.begin(), crypto::kSm2ValueLength, pair.p.priv.begin());
    }
    std::vector<uint8_t> plain;
    if (Sm2Result r = crypto::Sm2Decrypt(pair.p.priv, a.data.subspan(key_part), plain); r != Sm2Result::kOk)
        return Response::Status(Sm2Status(r));
    Response resp = Data(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return resp;
}

// 88 C9 id Lc + ID: Z of the public key in key-pair file id (0000: working memory) and the ID.
Response CmdEccZByKeyFile(Card& card, const Apdu& a) {
    if (a.data.size() != a.p3 || a.data.empty()) return Response::Status(sw::kLength);
    crypto::Sm2Public pub{};
    const uint16_t fid = FileId(a);
    if (fid == 0x0000) {
        if (!card.ram().sm2_pair_loaded) return Response::Status(sw::kConditions);
        pub = card.ram().sm2_pair.pub;
    } else {
        PairFile f = FindPairFile(card, fid);
        if (f.ef == nullptr) return Response::Status(f.sw);
        if (!card.AccessAllows(f.ef->read_access)) return Response::Status(sw::kSecurity);
        std::copy_n(f.ef->data.begin(), pub.size(), pub.begin());
        if (!crypto::Sm2IsValidPublic(pub)) return Response::Status(sw::kConditions);
    }
    crypto::Sm2Value z{};
    if (Sm2Result r = crypto::Sm2Z(pub, a.data, z); r != Sm2Result::kOk)
        return Response::Status(Sm2Status(r));
    return Data(z);
}

// 88 C1 00 00 Lc + X || Y || ID: Z of the given public key and the ID.
Response CmdEccZByPublicKey(Card&, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return Response::Status(sw::kP1P2);
    if (a.data.size() != a.p3 || a.data.size() <= crypto::kSm2PublicLength)
        return Response::Status(sw::kLength);
    crypto::Sm2Value z{};
    if (Sm2Result r = crypto::Sm2Z(Pub(a.data), a.data.subspan(crypto::kSm2PublicLength), z);
        r != Sm2Result::kOk)
        return Response::Status(Sm2Status(r));
    return Data(z);
}

// 88 CF id 80 + peer public key || peer temporary public key: the shared point
// of the key exchange from the private key of file id and the pair in working
// memory. Like every use of a file's private key, it needs the user.
Response CmdEccAgreementPoint(Card& card, const Apdu& a) {
    const uint16_t fid = FileId(a);
    if (fid == 0x0000) return Response::Status(sw::kP1P2);
    if (a.p3 != 0x80 || a.data.size() != 0x80) return Response::Status(sw::kLength);
    if (!UserLoggedIn(card)) return Response::Status(sw::kSecurity);
    PairFile f = FindPairFile(card, fid);
    if (f.ef == nullptr) return Response::Status(f.sw);
    WipedPair own;
    if (!PairOfFile(*f.ef, own.p)) return Response::Status(sw::kConditions);
    if (!card.ram().sm2_pair_loaded) return Response::Status(sw::kConditions);
    crypto::Sm2Public point{};
    Sm2Result r = crypto::Sm2AgreementPoint(
        own.p.priv, card.ram().sm2_pair, Pub(a.data),
        a.data.subspan(crypto::kSm2PublicLength).first<crypto::kSm2PublicLength>(), point);
    if (r != Sm2Result::kOk) return Response::Status(Sm2Status(r));
    Response resp = Data(point);
    OPENSSL_cleanse(point.data(), point.size());
    return resp;
}

// 88 CB 00 00 80 + point || Z of the sponsor || Z of the responder: the
// 16-byte session key KDF(xV || yV || ZA || ZB).
Response CmdEccAgreementKdf(Card&, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return Response::Status(sw::kP1P2);
    if (a.p3 != 0x80 || a.data.size() != 0x80) return Response::Status(sw::kLength);
    Secret<kSessionKeyLength> key;
    if (!crypto::Sm3Kdf(a.data, key.v)) return Response::Status(sw::kConditions);
    return Data(key.v);
}

}  // namespace

void RegisterCryptoCommands(CommandTable& table) {
    // Key loading: P1 04 (3DES) carries 24 bytes after its Lc of 10.
    table.Add({0x80, 0x3F,
               Custom(
                   [](std::span<const uint8_t> h) -> size_t {
                       return h.size() > 4 && h[2] == 0x04 ? 5 + 24
                                                           : 5 + size_t{h.size() > 4 ? h[4] : uint8_t{0}};
                   },
                   5),
               CmdLoadKey, "LOAD KEY"});
    table.Add({0x80, 0x32, TwoByteLength(), CmdBlockCipher, "SM1"});
    table.Add({0x80, 0x33, TwoByteLength(), CmdBlockCipher, "SSF33"});
    table.Add({0x80, 0x34, TwoByteLength(), CmdBlockCipher, "SM4"});
    table.Add({0x80, 0x35, TwoByteLength(), CmdBlockCipher, "3DES"});

    table.Add({0x80, 0xF2, ShortData(), CmdWriteRsaModulus, "WRITE RSA MODULUS"});
    table.Add({0x80, 0xF3, ShortData(), CmdWriteRsaPrivatePart, "WRITE RSA PRIVATE PART"});
    table.Add({0x80, 0xF0, NoData(), CmdReadRsaModulus, "READ RSA MODULUS"});
    table.Add({0x80, 0xF1, ShortData(), CmdStageRsaBlock, "STAGE RSA BLOCK"});
    table.Add({0x80, 0xF4, NoData(), CmdFetchRsaResult, "FETCH RSA RESULT"});
    table.Add({0x80, 0x86, ShortData(), CmdRsaPrivate1024, "RSA PRIVATE 1024"});
    table.Add({0x80, 0x87, ShortData(), CmdRsaPrivate2048, "RSA PRIVATE 2048"});
    table.Add({0x80, 0x8A, ShortData(), CmdRsaPublic1024, "RSA PUBLIC 1024"});
    table.Add({0x80, 0x8B, ShortData(), CmdRsaPublic2048, "RSA PUBLIC 2048"});

    table.Add({0x88, 0xCE, ShortData(), CmdGenEccKeyPair, "SM2 GENERATE"});
    table.Add({0x88, 0xDA, NoData(), CmdReadEccPublicKey, "SM2 READ PUBLIC KEY"});
    table.Add({0x88, 0xDB, ShortData(), CmdWriteEccKeyPair, "SM2 WRITE KEY PAIR"});
    table.Add({0x88, 0xC3, ShortData(), CmdEccSign, "SM2 SIGN"});
    table.Add({0x88, 0xC4, ShortData(), CmdEccVerify, "SM2 VERIFY"});
    table.Add({0x88, 0xC6, ShortData(), CmdEccEncrypt, "SM2 ENCRYPT"});
    table.Add({0x88, 0xC5, ShortData(), CmdEccDecrypt, "SM2 DECRYPT"});
    table.Add({0x88, 0xC9, ShortData(), CmdEccZByKeyFile, "SM2 Z BY KEY FILE"});
    table.Add({0x88, 0xC1, ShortData(), CmdEccZByPublicKey, "SM2 Z BY PUBLIC KEY"});
    table.Add({0x88, 0xCF, ShortData(), CmdEccAgreementPoint, "SM2 AGREEMENT POINT"});
    table.Add({0x88, 0xCB, ShortData(), CmdEccAgreementKdf, "SM2 AGREEMENT KDF"});
}

}  // namespace vkey
