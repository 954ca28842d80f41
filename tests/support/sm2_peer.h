// OpenSSL 3's SM2 as the peer of the library's SM2 functions: key pairs,
// signatures over a message with the signer's ID (EVP with
// EVP_PKEY_CTX_set1_id), signatures over a digest, encryption and
// decryption in the GM/T 0009 DER form, and the conversions between those
// forms and the library's blobs.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "skf.h"

namespace sm2peer {

using Bytes = std::vector<uint8_t>;

// Default for the signer ID in MessageOp and its two wrappers. Signing and verifying must use the
// same ID, because it is hashed into Z ahead of the message, so a different ID makes verification
// fail.
inline const std::string kDefaultId = "1234567812345678";

// Deleter that lets unique_ptr release the key through OpenSSL's reference counting. Functions
// here that take a raw EVP_PKEY* borrow it and leave ownership with the Pkey.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A new SM2 pair.
inline Pkey Generate() {
    // The null arguments select the default library context and no property query. A failed
    // generation gives a null Pkey.
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

// X || Y of a key.
inline Bytes PublicOf(EVP_PKEY* k) {
    // Room for an uncompressed point: the byte 0x04, then 32 bytes of X and 32 of Y, 65 in total.
    uint8_t buf[65] = {};
    size_t n = 0;
    // The length check also turns away a compressed point, which would be 33 bytes, so the caller
    // gets either exactly 64 bytes or none.
    if (!EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof(buf), &n) || n != 65)
        return {};
    return Bytes(buf + 1, buf + 65);
}
// d of a key, 32 bytes.
inline Bytes PrivateOf(EVP_PKEY* k) {
    BIGNUM* d = nullptr;
    // With d null on entry OpenSSL allocates the BIGNUM, and this function then owns it.
    if (!EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d)) return {};
    Bytes out(32);
    // Padding keeps the width fixed: a d that needs only 31 bytes gets one leading zero. The
    // BIGNUM is wiped as it is freed, since it holds the private key.
    BN_bn2binpad(d, out.data(), 32);
    BN_clear_free(d);
    return out;
}

// A key from X || Y (and d when given).
inline Pkey FromParts(const Bytes& pub, const Bytes& priv = {}) {
    // OpenSSL expects the encoded point, so the 0x04 prefix that PublicOf strips is put back here.
    Bytes point(1, 0x04);
    point.insert(point.end(), pub.begin(), pub.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // A null d means a public key only. It decides both whether the private parameter is pushed
    // and which selection is passed to EVP_PKEY_fromdata.
    BIGNUM* d = priv.empty() ? nullptr : BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr);
    if (d != nullptr) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    // The builder keeps references to point and d rather than copies, so both must stay alive
    // until this call has built the parameter array.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* k = nullptr;
    // If either call fails, k stays null and the caller receives an empty Pkey.
    if (EVP_PKEY_fromdata_init(ctx) > 0)
        EVP_PKEY_fromdata(ctx, &k, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(d);
    return Pkey(k);
}

// Sign or verify a message with SM3 over Z(ID) || M.
inline bool MessageOp(EVP_PKEY* k, bool sign, const Bytes& msg, Bytes* sig,
                      const std::string& id = kDefaultId) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(k, nullptr);
    // The ID is set on the key context before the digest operation starts, because Z has to be
    // hashed before the first message byte.
    bool ok = pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) > 0;
    // Attaching pctx makes the init call below use it, and the ID it carries, instead of creating
    // a fresh context. The digest context doesn't take ownership, so pctx is freed separately at
    // the end.
    if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    if (sign) {
        size_t n = 0;
        // The call with a null buffer only reports the largest possible signature size. The
        // signature itself is made by the second call.
        ok = ok && EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, k) > 0 &&
             EVP_DigestSign(mctx, nullptr, &n, msg.data(), msg.size()) > 0;
        if (ok) {
            sig->assign(n, 0);
            ok = EVP_DigestSign(mctx, sig->data(), &n, msg.data(), msg.size()) > 0;
            // The DER length varies with the leading bits of r and s, so the buffer is cut from
            // the maximum to the length actually written.
            sig->resize(n);
        }
    } else {
        // Only a result of exactly 1 means a valid signature; 0 and negative values both count as
        // failure.
        ok = ok && EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, k) > 0 &&
             EVP_DigestVerify(mctx, sig->data(), sig->size(), msg.data(), msg.size()) == 1;
    }
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}
// Returns the DER signature, or empty bytes if any step failed.
inline Bytes SignMessage(EVP_PKEY* k, const Bytes& msg, const std::string& id = kDefaultId) {
    Bytes sig;
    return MessageOp(k, true, msg, &sig, id) ? sig : Bytes{};
}
// Takes sig by value because MessageOp wants a non-const pointer, though it only reads the
// signature when verifying.
inline bool VerifyMessage(EVP_PKEY* k, const Bytes& msg, Bytes sig, const std::string& id = kDefaultId) {
    return MessageOp(k, false, msg, &sig, id);
}

// Sign or verify a 32-byte digest as it is (no Z, no hashing).
inline Bytes SignDigest(EVP_PKEY* k, const Bytes& digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 0;
    Bytes sig;
    // No digest or ID is configured, so the input is signed directly. As in MessageOp, one call
    // asks for the size and the next one signs.
    if (EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size()) > 0) {
        sig.assign(n, 0);
        if (EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size()) > 0)
            sig.resize(n);
        else
            sig.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return sig;
}
inline bool VerifyDigest(EVP_PKEY* k, const Bytes& digest, const Bytes& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    // Succeeds for signatures from SignDigest. One from SignMessage verifies only if digest is SM3
    // over Z and the message.
    const bool ok = EVP_PKEY_verify_init(ctx) > 0 &&
                    EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Shared body of Encrypt and Decrypt. The two OpenSSL functions have the same signature, so one
// pointer serves both directions. The first call gives an upper bound for the output and the
// second writes it and sets the real length. Failure gives empty bytes.
inline Bytes Crypt(EVP_PKEY* k, bool encrypt, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 0;
    Bytes out;
    const bool init = encrypt ? EVP_PKEY_encrypt_init(ctx) > 0 : EVP_PKEY_decrypt_init(ctx) > 0;
    auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    if (init && op(ctx, nullptr, &n, in.data(), in.size()) > 0) {
        out.assign(n, 0);
        if (op(ctx, out.data(), &n, in.data(), in.size()) > 0)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}
// GM/T 0009 DER ciphertext.
inline Bytes Encrypt(EVP_PKEY* k, const Bytes& plain) {
    return Crypt(k, true, plain);
}
inline Bytes Decrypt(EVP_PKEY* k, const Bytes& der) {
    return Crypt(k, false, der);
}

// ---- DER forms -------------------------------------------------------------

// One DER element at *at: tag, contents; false when it does not fit.
inline bool DerTake(const Bytes& der, size_t* at, uint8_t tag, Bytes* contents) {
    // Both the tag and the first length byte must be present before either is read. On failure *at
    // and *contents stay unchanged, so a caller can simply stop.
    if (*at + 2 > der.size() || der[*at] != tag) return false;
    size_t len = der[*at + 1], head = 2;
    // A set high bit means the low seven bits count the length bytes that follow. For 81 C8, k is
    // 1, len becomes 200 and head becomes 3. The indefinite form (k of 0) and lengths of more than
    // two bytes are refused.
    if (len & 0x80) {
        const size_t k = len & 0x7F;
        if (k == 0 || k > 2 || *at + 2 + k > der.size()) return false;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = len << 8 | der[*at + 2 + i];
        head += k;
    }
    if (*at + head + len > der.size()) return false;
    contents->assign(der.begin() + static_cast<long>(*at + head),
                     der.begin() + static_cast<long>(*at + head + len));
    *at += head + len;
    return true;
}
// An INTEGER's contents as 32 bytes.
inline Bytes Int32(Bytes v) {
    while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
    // Only zeros were dropped above, so a value still longer than 32 bytes doesn't fit and gives
    // an empty result. Shorter values are padded on the left: 31 bytes gain one zero.
    if (v.size() > 32) return {};
    Bytes out(32 - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}
// Appends one element. Contents of up to 127 bytes have a single length byte, and 128 to 255 bytes
// have 0x81 before it, so 200 is written as 81 C8.
inline void DerPut(Bytes* out, uint8_t tag, const Bytes& contents) {
    out->push_back(tag);
    if (contents.size() >= 0x80) {
        out->push_back(0x81);
    }
    out->push_back(static_cast<uint8_t>(contents.size()));
    out->insert(out->end(), contents.begin(), contents.end());
}
// Makes the shortest DER INTEGER from a non-empty big-endian value. A leading zero goes only if
// the next byte's high bit is clear: 00 00 7F becomes 7F, but 00 80 stays.
inline Bytes DerInt(const Bytes& v32) {
    Bytes v(v32);
    while (v.size() > 1 && v.front() == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    // DER integers are signed, so a leading byte of 0x80 or more needs a zero before it to stay
    // positive. A 32-byte value may thus become 33 bytes, which Int32 reverses.
    if (v.front() & 0x80) v.insert(v.begin(), 0);
    return v;
}

// SM2Signature DER <-> r || s.
inline Bytes SigToRs(const Bytes& der) {
    // Two cursors: at walks the outer input and in walks the contents of the SEQUENCE, so r and s
    // are read in order from seq.
    size_t at = 0, in = 0;
    Bytes seq, r, s;
    if (!DerTake(der, &at, 0x30, &seq) || !DerTake(seq, &in, 0x02, &r) || !DerTake(seq, &in, 0x02, &s))
        return {};
    Bytes out = Int32(r), s32 = Int32(s);
    // Int32 returns 32 bytes on success, so empty can only mean that r or s was too large.
    if (out.empty() || s32.empty()) return {};
    out.insert(out.end(), s32.begin(), s32.end());
    return out;
}
// Needs r and s at 32 bytes each. Each INTEGER then takes at most 35 bytes, so the body is at most
// 70 and its length fits the short form.
inline Bytes RsToSig(const Bytes& rs) {
    Bytes body;
    DerPut(&body, 0x02, DerInt(Bytes(rs.begin(), rs.begin() + 32)));
    DerPut(&body, 0x02, DerInt(Bytes(rs.begin() + 32, rs.end())));
    Bytes out;
    DerPut(&out, 0x30, body);
    return out;
}

// A cipher blob with room for C2: the blob's bytes.
struct CipherBlob {
    // The 256 extra bytes follow the fixed struct and hold a C2 longer than its declared array.
    // The pointer from get() is valid only while the vector isn't resized.
    Bytes bytes = Bytes(sizeof(ECCCIPHERBLOB) + 256, 0);
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
};

// Reads x, y, the hash and C2 in that order and writes nothing to the blob until all of them have
// been accepted. The caller must supply room for the whole of C2 behind the blob.
inline bool DerToBlob(const Bytes& der, ECCCIPHERBLOB* blob) {
    size_t at = 0, in = 0;
    Bytes seq, x, y, hash, c2;
    if (!DerTake(der, &at, 0x30, &seq) || !DerTake(seq, &in, 0x02, &x) || !DerTake(seq, &in, 0x02, &y) ||
        !DerTake(seq, &in, 0x04, &hash) || !DerTake(seq, &in, 0x04, &c2) || hash.size() != 32)
        return false;
    x = Int32(x);
    y = Int32(y);
    if (x.empty() || y.empty()) return false;
    // The coordinate fields are 64 bytes wide and big-endian, so a 256-bit value goes in the last
    // 32 bytes and the first 32 are zeroed.
    std::memset(blob->XCoordinate, 0, 64);
    std::memset(blob->YCoordinate, 0, 64);
    std::memcpy(blob->XCoordinate + 32, x.data(), 32);
    std::memcpy(blob->YCoordinate + 32, y.data(), 32);
    std::memcpy(blob->HASH, hash.data(), 32);
    blob->CipherLen = static_cast<ULONG>(c2.size());
    std::memcpy(blob->Cipher, c2.data(), c2.size());
    return true;
}
// Inverse of DerToBlob. It reads only the low half of each coordinate and takes the C2 length from
// CipherLen, which must be set beforehand.
inline Bytes BlobToDer(const ECCCIPHERBLOB* blob) {
    Bytes body;
    DerPut(&body, 0x02, DerInt(Bytes(blob->XCoordinate + 32, blob->XCoordinate + 64)));
    DerPut(&body, 0x02, DerInt(Bytes(blob->YCoordinate + 32, blob->YCoordinate + 64)));
    DerPut(&body, 0x04, Bytes(blob->HASH, blob->HASH + 32));
    DerPut(&body, 0x04, Bytes(blob->Cipher, blob->Cipher + blob->CipherLen));
    Bytes out;
    DerPut(&out, 0x30, body);
    return out;
}

// Gives the same X || Y layout as PublicOf, so a blob key can be passed to FromParts.
inline Bytes PublicOfBlob(const ECCPUBLICKEYBLOB& b) {
    Bytes out(64);
    std::memcpy(out.data(), b.XCoordinate + 32, 32);
    std::memcpy(out.data() + 32, b.YCoordinate + 32, 32);
    return out;
}
// Expects 64 bytes. Value initialization leaves the upper half of both coordinates zero.
inline ECCPUBLICKEYBLOB BlobOfPublic(const Bytes& pub) {
    ECCPUBLICKEYBLOB b{};
    b.BitLen = 256;
    std::memcpy(b.XCoordinate + 32, pub.data(), 32);
    std::memcpy(b.YCoordinate + 32, pub.data() + 32, 32);
    return b;
}
// Puts r and s in the last 32 bytes of their fields, the layout RsOfBlob reads back. Together with
// SigToRs and RsToSig this links the blob to the DER form.
inline ECCSIGNATUREBLOB BlobOfRs(const Bytes& rs) {
    ECCSIGNATUREBLOB b{};
    std::memcpy(b.r + 32, rs.data(), 32);
    std::memcpy(b.s + 32, rs.data() + 32, 32);
    return b;
}
inline Bytes RsOfBlob(const ECCSIGNATUREBLOB& b) {
    Bytes out(b.r + 32, b.r + 64);
    out.insert(out.end(), b.s + 32, b.s + 64);
    return out;
}

}  // namespace sm2peer
