// The SM2 command family (88 xx): key pairs, signatures, encryption, Z and
// the key agreement. Status words as in commands_crypto.h.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "card.h"
#include "command_table.h"
#include "commands_crypto.h"
#include "crypto/sm2.h"
#include "crypto/sm3.h"

namespace vkey {
namespace {

using crypto::Sm2Result;

constexpr size_t kEccPairLength = 96;  // X || Y || d in a key-pair file
constexpr size_t kLongestKdfAnswer = 255;

// A copy of secret bytes that is wiped when it goes.
template <size_t N>
struct Secret {
    std::array<uint8_t, N> v{};
    ~Secret() { OPENSSL_cleanse(v.data(), v.size()); }
};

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
// session key KDF(xV || yV || ZA || ZB), 16 bytes (--kdf-length: another
// length).
Response CmdEccAgreementKdf(Card& card, const Apdu& a) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return Response::Status(sw::kP1P2);
    if (a.p3 != 0x80 || a.data.size() != 0x80) return Response::Status(sw::kLength);
    Secret<kLongestKdfAnswer> key;
    const size_t n = std::min(card.faults().kdf_length, kLongestKdfAnswer);
    std::span<uint8_t> out = std::span(key.v).first(n);
    if (!crypto::Sm3Kdf(a.data, out)) return Response::Status(sw::kConditions);
    return Data(out);
}

}  // namespace

void RegisterSm2Commands(CommandTable& table) {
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
