/*
 * Computes reference results for SM2, SM3, SM4, RSA and DES through OpenSSL, and converts between
 * raw fixed-width byte strings and the DER and BIGNUM forms OpenSSL works with. SM2 keys are held
 * as plain bytes, so each signing, verifying, encrypting or decrypting call first rebuilds an
 * OpenSSL key from them and then translates signatures to or from DER. The key exchange and the
 * identity hash are instead worked out step by step with curve and big-number arithmetic. The
 * curve group and the generated RSA keys are created on first use and kept for the life of the
 * process. Failed library calls mostly surface as exceptions; verification and decryption report a
 * refusal through their return value.
 */
#include "crypto_openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <stdexcept>

// The test's independent 3DES uses OpenSSL's low-level DES interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace vkey::cryptotest {
namespace {

// One deleter with an overload per OpenSSL type, so Own<T> picks the matching free function at
// compile time. A type without an overload here cannot be held in Own.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

// Throws instead of returning, so code after a Check may rely on its condition. Objects held in
// Own are released during unwinding.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Left-pads with zeros to exactly len bytes: the value 1 with len 32 becomes 31 zero bytes and
// then 01. A value too large for len makes the library return -1, so the check throws rather than
// truncating.
Bytes BnBe(const BIGNUM* b, size_t len) {
    Bytes out(len);
    Check(BN_bn2binpad(b, out.data(), static_cast<int>(len)) == static_cast<int>(len), "bn2binpad");
    return out;
}

// Little-endian counterpart of BnBe: the padding zeros come last, so 1 becomes 01 followed by
// zeros.
Bytes BnLe(const BIGNUM* b, size_t len) {
    Bytes out(len);
    Check(BN_bn2lebinpad(b, out.data(), static_cast<int>(len)) == static_cast<int>(len), "bn2lebinpad");
    return out;
}

Own<BIGNUM> Bn(std::span<const uint8_t> be) {
    return Own<BIGNUM>(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}

// The public half is taken from key.pub, not recomputed from d, so both fields must belong to the
// same pair. The 0x04 prefix marks an uncompressed point, which key.pub omits.
Own<EVP_PKEY> Sm2Pkey(const Sm2Key& key) {
    // Rebuild the key from its private value through OpenSSL's own fromdata path.
    Bytes pub = {0x04};
    pub.insert(pub.end(), key.pub.begin(), key.pub.end());
    Own<BIGNUM> d = Bn(key.d);
    OSSL_PARAM params[4];
    char group[] = "SM2";
    // The params only point at group, pub and dle, so those buffers have to stay alive until
    // fromdata has run. A size of 0 lets the library measure the string itself.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    Bytes dle = BnLe(d.get(), 32);  // OSSL_PARAM integers are native (little) endian
    params[2] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, dle.data(), dle.size());
    params[3] = OSSL_PARAM_construct_end();
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* pkey = nullptr;
    Check(ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) == 1,
          "sm2 fromdata");
    return Own<EVP_PKEY>(pkey);
}

// Expects r and s as 32 big-endian bytes each, 64 in total; the size is not checked here.
Bytes RsToDer(std::span<const uint8_t> rs) {
    Own<ECDSA_SIG> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    // On success set0 hands r and s to sig, which frees them; freeing them here as well would be a
    // double free.
    Check(sig && r && s && ECDSA_SIG_set0(sig.get(), r, s) == 1, "ecdsa sig");
    unsigned char* der = nullptr;
    // With der null, i2d allocates the output buffer itself, hence the OPENSSL_free once the bytes
    // are copied.
    int len = i2d_ECDSA_SIG(sig.get(), &der);
    Check(len > 0, "i2d sig");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

Bytes DerToRs(std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    Own<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    Check(sig != nullptr, "d2i sig");
    // The get0 calls return pointers still owned by sig, so they are not freed. Padding each
    // number to 32 bytes keeps s at offset 32 even when r has leading zeros, which DER drops.
    Bytes out = BnBe(ECDSA_SIG_get0_r(sig.get()), 32);
    Bytes s = BnBe(ECDSA_SIG_get0_s(sig.get()), 32);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// A minimal DER writer and reader for SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
void PutLength(Bytes& out, size_t len) {
    // Lengths below 128 fit in one byte; longer ones start with 0x81 or 0x82, giving the number of
    // length bytes that follow. A length of 300 is written as 82 01 2C. The two-byte form reaches
    // up to 65535.
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(len)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    }
}

void PutTlv(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
    out.push_back(tag);
    PutLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

// DER integers are signed and minimal. Leading zeros are dropped, but the last byte is kept so
// that zero still encodes as one byte, and a 00 is put back when the top bit is set, since the
// number would otherwise read as negative. For example 00 00 80 is cut to 80 and stored as 00 80.
// The input must not be empty.
void PutInteger(Bytes& out, std::span<const uint8_t> be) {
    size_t i = 0;
    while (i + 1 < be.size() && be[i] == 0) ++i;
    Bytes v;
    if (be[i] & 0x80) v.push_back(0);
    v.insert(v.end(), be.begin() + static_cast<long>(i), be.end());
    PutTlv(out, 0x02, v);
}

// A cursor over DER bytes. Take demands the expected tag, returns the value and moves past it, so
// calls must follow the order of the encoded fields. The returned spans point into the input,
// which has to outlive them.
struct Reader {
    std::span<const uint8_t> in;
    size_t pos = 0;
    std::span<const uint8_t> Take(uint8_t tag) {
        Check(pos + 2 <= in.size() && in[pos] == tag, "der tag");
        ++pos;
        size_t len = in[pos++];
        // The high bit marks the long form, whose low seven bits count the length bytes. For 82 01
        // 2C, n is 2 and len becomes 1, then 1 * 256 + 44 = 300.
        if (len & 0x80) {
            size_t n = len & 0x7F;
            len = 0;
            Check(n <= 2 && pos + n <= in.size(), "der length");
            for (size_t i = 0; i < n; ++i) len = len << 8 | in[pos++];
        }
        Check(pos + len <= in.size(), "der value");
        auto v = in.subspan(pos, len);
        pos += len;
        return v;
    }
};

// Undoes the DER integer form: a 33-byte value with its sign zero shrinks to 32 bytes, and a
// 31-byte one gains a leading zero. A number that needs more than 32 bytes throws.
Bytes Fixed32(std::span<const uint8_t> integer) {
    while (integer.size() > 32 && integer[0] == 0) integer = integer.subspan(1);
    Check(integer.size() <= 32, "integer size");
    Bytes out(32 - integer.size(), 0);
    out.insert(out.end(), integer.begin(), integer.end());
    return out;
}

// The static keeps ownership, so callers borrow the pointer and must not free it.
const EC_GROUP* Sm2Group() {
    static Own<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    return group.get();
}

Bytes ReferenceZ(std::span<const uint8_t> id, const Sm2Key& key) {
    Own<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    Own<BN_CTX> ctx(BN_CTX_new());
    Check(EC_GROUP_get_curve(Sm2Group(), p.get(), a.get(), b.get(), ctx.get()) == 1 &&
              EC_POINT_get_affine_coordinates(Sm2Group(), EC_GROUP_get0_generator(Sm2Group()), x.get(),
                                              y.get(), ctx.get()) == 1,
          "curve");
    // The hash input starts with the identity length in bits as two big-endian bytes: a 16-byte id
    // gives 128, written 00 80. After the id come a, b, the generator's x and y, and the public
    // key, making 210 bytes for that id. The order is part of the result. The prime p is fetched
    // but not hashed.
    Bytes in = {static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
    in.insert(in.end(), id.begin(), id.end());
    for (const BIGNUM* v : {a.get(), b.get(), x.get(), y.get()}) {
        Bytes be = BnBe(v, 32);
        in.insert(in.end(), be.begin(), be.end());
    }
    in.insert(in.end(), key.pub.begin(), key.pub.end());
    return OpenSslSm3(in);
}

// x̄ = 2^127 + (x & (2^127 − 1)), computed on the bytes.
Own<BIGNUM> XBar(std::span<const uint8_t> x_be) {
    // Only the low 16 of the 32 bytes matter. They are placed behind 16 zero bytes, which leave
    // the number unchanged.
    Bytes low(x_be.begin() + 16, x_be.end());
    Bytes v(16, 0);
    v.insert(v.end(), low.begin(), low.end());
    // Byte 16 holds bits 127 to 120, so clearing its top bit is the mask and setting it adds
    // 2^127: 0x3A becomes 0xBA.
    v[16] = static_cast<uint8_t>((v[16] & 0x7F) | 0x80);
    return Bn(v);
}

Own<EC_POINT> PointOf(const Sm2Key& key, BN_CTX* ctx) {
    Own<EC_POINT> pt(EC_POINT_new(Sm2Group()));
    Bytes oct = {0x04};
    oct.insert(oct.end(), key.pub.begin(), key.pub.end());
    // Decoding also tests the curve equation, so coordinates that are not on the curve throw here.
    Check(pt && EC_POINT_oct2point(Sm2Group(), pt.get(), oct.data(), oct.size(), ctx) == 1, "oct2point");
    return pt;
}

}  // namespace

Bytes Random(size_t n) {
    Bytes out(n);
    // A request for zero bytes skips the library call and returns an empty result.
    Check(n == 0 || RAND_bytes(out.data(), static_cast<int>(n)) == 1, "rand");
    return out;
}

// Spaces are removed before pairing, so they may stand anywhere: "01 ab" gives the two bytes 01
// and AB. An odd number of digits throws.
Bytes Hex(std::string_view hex) {
    std::string digits;
    for (char ch : hex)
        if (ch != ' ') digits.push_back(ch);
    Check(digits.size() % 2 == 0, "hex");
    Bytes out;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes OpenSslSm3(std::span<const uint8_t> data) {
    Bytes out(32);
    unsigned int len = 0;
    Check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr) == 1 && len == 32,
          "sm3");
    return out;
}

Sm2Key Sm2Key::Generate() {
    Own<EVP_PKEY> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Check(pkey != nullptr, "sm2 keygen");
    BIGNUM* d = nullptr;
    Check(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "priv");
    // With d null on entry the getter allocates a new number, which the caller has to free; dd
    // takes that over.
    Own<BIGNUM> dd(d);
    Sm2Key key;
    key.d = BnBe(d, 32);
    uint8_t pub[65];
    size_t len = 0;
    Check(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) == 1 &&
              len == 65 && pub[0] == 0x04,
          "pub");
    // Drops the 0x04 prefix checked above, leaving X and Y as 64 bytes. Sm2Pkey and PointOf put
    // the prefix back.
    key.pub.assign(pub + 1, pub + 65);
    return key;
}

// The digest is signed as given, with no identity mixed in. To match OpenSslSignMessage, the
// caller must pass the SM3 hash of the identity hash followed by the message.
Bytes Sm2Key::OpenSslSignDigest(std::span<const uint8_t> digest) const {
    Own<EVP_PKEY> pkey = Sm2Pkey(*this);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    // Two integers of at most 33 bytes plus headers take 72 bytes at most, so 128 is enough.
    uint8_t der[128];
    size_t len = sizeof der;
    Check(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
              EVP_PKEY_sign(ctx.get(), der, &len, digest.data(), digest.size()) == 1,
          "sm2 sign");
    return DerToRs(std::span(der, len));
}

bool Sm2Key::OpenSslVerifiesDigest(std::span<const uint8_t> digest, std::span<const uint8_t> rs) const {
    Own<EVP_PKEY> pkey = Sm2Pkey(*this);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    Bytes der = RsToDer(rs);
    Check(ctx && EVP_PKEY_verify_init(ctx.get()) == 1, "verify init");
    // Setup failures throw, but at this step a mismatch and a library error both come back as
    // false.
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

Bytes Sm2Key::OpenSslSignMessage(std::span<const uint8_t> id, std::span<const uint8_t> msg) const {
    Own<EVP_PKEY> pkey = Sm2Pkey(*this);
    Own<EVP_MD_CTX> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // The id has to be set before any message data is hashed, because the digest begins with the
    // identity hash derived from it. pctx belongs to md and must not be freed separately.
    Check(md && EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", nullptr, nullptr, pkey.get(), nullptr) == 1 &&
              EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size())) == 1,
          "digest sign init");
    uint8_t der[128];
    size_t len = sizeof der;
    Check(EVP_DigestSign(md.get(), der, &len, msg.data(), msg.size()) == 1, "digest sign");
    return DerToRs(std::span(der, len));
}

Bytes Sm2Key::OpenSslEncrypt(std::span<const uint8_t> msg) const {
    Own<EVP_PKEY> pkey = Sm2Pkey(*this);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    size_t len = 0;
    // The first call, with no output buffer, only reports how much room is needed. The second
    // writes the DER ciphertext and sets len to the actual size, hence the later resize.
    Check(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_encrypt(ctx.get(), nullptr, &len, msg.data(), msg.size()) == 1,
          "encrypt size");
    Bytes out(len);
    Check(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, msg.data(), msg.size()) == 1, "encrypt");
    out.resize(len);
    return out;
}

Bytes Sm2Key::OpenSslDecrypt(std::span<const uint8_t> der) const {
    Own<EVP_PKEY> pkey = Sm2Pkey(*this);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    size_t len = 0;
    Check(ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) == 1,
          "decrypt size");
    Bytes out(len);
    // A refused ciphertext yields an empty result instead of an exception, so callers can test for
    // rejection. Failures in the setup or the size query above still throw.
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) != 1) return {};
    out.resize(len);
    return out;
}

Bytes C1C2C3ToDer(std::span<const uint8_t> c) {
    // The input is x, y, C2 and then C3, with 32 bytes for each part except C2. Requiring more
    // than 96 bytes means C2 has at least one byte; a 100-byte input has 4, at offset 64.
    Check(c.size() > 96, "ciphertext size");
    Bytes body;
    PutInteger(body, c.subspan(0, 32));
    PutInteger(body, c.subspan(32, 32));
    // The DER form puts C3 ahead of C2, the reverse of the raw layout, so the tail is written
    // first.
    PutTlv(body, 0x04, c.last(32));
    PutTlv(body, 0x04, c.subspan(64, c.size() - 96));
    Bytes out;
    PutTlv(out, 0x30, body);
    return out;
}

Bytes DerToC1C2C3(std::span<const uint8_t> der) {
    Reader outer{der};
    Reader r{outer.Take(0x30)};
    // Both coordinates are widened to 32 bytes because the raw layout has no lengths, and C2 must
    // start at offset 64. The two octet strings are read as C3 then C2 and appended the other way
    // round.
    Bytes out = Fixed32(r.Take(0x02));
    Bytes y = Fixed32(r.Take(0x02));
    auto c3 = r.Take(0x04);
    auto c2 = r.Take(0x04);
    out.insert(out.end(), y.begin(), y.end());
    out.insert(out.end(), c2.begin(), c2.end());
    out.insert(out.end(), c3.begin(), c3.end());
    return out;
}

crypto::Sm2Value Sm2OrderMinus(unsigned k) {
    // Works on a copy, since the order belongs to the shared group. A k of 1 gives the order less
    // one, and a k of 0 the order itself.
    Own<BIGNUM> v(BN_dup(EC_GROUP_get0_order(Sm2Group())));
    Check(v && BN_sub_word(v.get(), k) == 1, "order");
    Bytes be = BnBe(v.get(), 32);
    crypto::Sm2Value out{};
    std::copy(be.begin(), be.end(), out.begin());
    return out;
}

Exchange ReferenceExchange(const Sm2Key& a, const Sm2Key& ra, std::span<const uint8_t> ida, const Sm2Key& b,
                           const Sm2Key& rb, std::span<const uint8_t> idb, size_t klen) {
    // Follows B's side, using the private values of b and rb but only the public points of a and
    // ra. A's side reaches the same point, so one result serves for both. The curve's cofactor is
    // 1, so no extra multiplication is needed.
    Own<BN_CTX> ctx(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(Sm2Group());
    // tB = (dB + x̄2 · rB) mod n, x̄2 from RB
    Own<BIGNUM> x2 = XBar(std::span(rb.pub).first(32)), x1 = XBar(std::span(ra.pub).first(32));
    Own<BIGNUM> db = Bn(b.d), r = Bn(rb.d), tb(BN_new()), t2(BN_new());
    Check(BN_mod_mul(tb.get(), x2.get(), r.get(), n, ctx.get()) == 1 &&
              BN_mod_add(tb.get(), tb.get(), db.get(), n, ctx.get()) == 1 &&
              BN_mod_mul(t2.get(), tb.get(), x1.get(), n, ctx.get()) == 1,
          "tB");
    // V = [tB]PA + [tB · x̄1]RA
    Own<EC_POINT> pa = PointOf(a, ctx.get()), rap = PointOf(ra, ctx.get());
    Own<EC_POINT> v1(EC_POINT_new(Sm2Group())), v2(EC_POINT_new(Sm2Group()));
    Check(EC_POINT_mul(Sm2Group(), v1.get(), nullptr, pa.get(), tb.get(), ctx.get()) == 1 &&
              EC_POINT_mul(Sm2Group(), v2.get(), nullptr, rap.get(), t2.get(), ctx.get()) == 1 &&
              EC_POINT_add(Sm2Group(), v1.get(), v1.get(), v2.get(), ctx.get()) == 1,
          "V");
    uint8_t oct[65];
    // The point at infinity encodes as a single byte, so requiring 65 also rejects that result.
    Check(EC_POINT_point2oct(Sm2Group(), v1.get(), POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct,
                             ctx.get()) == 65,
          "point2oct");
    Exchange ex;
    ex.point.assign(oct + 1, oct + 65);
    ex.za = ReferenceZ(ida, a);
    ex.zb = ReferenceZ(idb, b);
    // A's hash comes before B's whichever side is being tested; swapping them would change the
    // key.
    Bytes z = ex.point;
    z.insert(z.end(), ex.za.begin(), ex.za.end());
    z.insert(z.end(), ex.zb.begin(), ex.zb.end());
    // Each round hashes z followed by a four-byte big-endian counter starting at 1 and adds 32
    // bytes. A klen of 40 takes two rounds, and the resulting 64 bytes are cut to 40. A klen of 0
    // runs no round and leaves the key empty.
    for (uint32_t ct = 1; ex.key.size() < klen; ++ct) {
        Bytes in = z;
        in.insert(in.end(), {static_cast<uint8_t>(ct >> 24), static_cast<uint8_t>(ct >> 16),
                             static_cast<uint8_t>(ct >> 8), static_cast<uint8_t>(ct)});
        Bytes h = OpenSslSm3(in);
        ex.key.insert(ex.key.end(), h.begin(), h.end());
    }
    ex.key.resize(klen);
    return ex;
}

// Generates one key per size and reuses it on later calls. The returned reference stays valid as
// more sizes are added, because map insertion does not move existing elements.
const RsaKey& RsaKey::Get(int bits) {
    static std::map<int, RsaKey> keys;
    auto it = keys.find(bits);
    if (it != keys.end()) return it->second;
    EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    Check(pkey != nullptr, "rsa gen");
    RsaKey key;
    // The pointer is stored as void, so the deleter has to cast it back to the OpenSSL type.
    key.pkey = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    key.k = static_cast<size_t>(bits / 8);
    // Each number is padded to a fixed width, k bytes for the modulus and k / 2 for the
    // prime-sized parts: 256 and 128 for a 2048-bit key. A part wider than that throws.
    auto get = [&](const char* name, size_t len, Bytes& le) {
        BIGNUM* v = nullptr;
        Check(EVP_PKEY_get_bn_param(pkey, name, &v) == 1, name);
        le = BnLe(v, len);
        BN_free(v);
    };
    get(OSSL_PKEY_PARAM_RSA_N, key.k, key.n_le);
    get(OSSL_PKEY_PARAM_RSA_FACTOR1, key.k / 2, key.p_le);
    get(OSSL_PKEY_PARAM_RSA_FACTOR2, key.k / 2, key.q_le);
    get(OSSL_PKEY_PARAM_RSA_EXPONENT1, key.k / 2, key.dp_le);
    get(OSSL_PKEY_PARAM_RSA_EXPONENT2, key.k / 2, key.dq_le);
    get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.k / 2, key.qinv_le);
    key.n_be.assign(key.n_le.rbegin(), key.n_le.rend());
    return keys.emplace(bits, std::move(key)).first->second;
}

// Plain modular exponentiation on big-endian bytes, private when priv is set and public otherwise.
// Without padding the input should be k bytes long and represent a number below the modulus; a
// library refusal throws.
Bytes RsaKey::OpenSslRaw(std::span<const uint8_t> be, bool priv) const {
    auto* p = static_cast<EVP_PKEY*>(pkey.get());
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(p, nullptr));
    Bytes out(k);
    size_t len = k;
    bool ok = ctx && (priv ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
              (priv ? EVP_PKEY_decrypt(ctx.get(), out.data(), &len, be.data(), be.size())
                    : EVP_PKEY_encrypt(ctx.get(), out.data(), &len, be.data(), be.size())) == 1;
    Check(ok && len == k, "rsa raw");
    return out;
}

Bytes LegacyDes3Ecb(std::span<const uint8_t> key, std::span<const uint8_t> data, bool encrypt) {
    DES_key_schedule ks[3];
    for (int i = 0; i < 3; ++i) {
        DES_cblock k;
        // The 24-byte key is split into three 8-byte keys. The unchecked setter skips the parity
        // and weak-key tests, so arbitrary key bytes are accepted.
        std::copy(key.begin() + 8 * i, key.begin() + 8 * i + 8, k);
        DES_set_key_unchecked(&k, &ks[i]);
    }
    Bytes out(data.size());
    for (size_t off = 0; off + 8 <= data.size(); off += 8) {
        DES_cblock in, o;
        std::copy(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off) + 8, in);
        // The schedules are passed in the same order for both directions; the library reverses
        // their use when decrypting.
        DES_ecb3_encrypt(&in, &o, &ks[0], &ks[1], &ks[2], encrypt ? DES_ENCRYPT : DES_DECRYPT);
        std::copy(o, o + 8, out.begin() + static_cast<long>(off));
    }
    return out;
}

Bytes OpenSslSm4Cbc(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                    std::span<const uint8_t> data) {
    Own<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // The spare block covers the extra room an update call may need. With padding off, the data
    // must be a multiple of 16 bytes, or the final step fails and throws; the output then has the
    // same length as the input.
    Bytes out(data.size() + 16);
    int len = 0, tail = 0;
    Check(
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1,
        "sm4 cbc");
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

Bytes OpenSslEcb(std::string_view name, std::span<const uint8_t> key, std::span<const uint8_t> data,
                 bool encrypt) {
    // The name selects the algorithm, and key must have the length that cipher expects. No IV is
    // passed below, so the name should be that of an ECB mode.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, std::string(name).c_str(), nullptr);
    Check(cipher != nullptr, "fetch cipher");
    Own<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    Bytes out(data.size() + 16);
    int len = 0, tail = 0;
    bool ok =
        ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
    // The outcome is kept in ok so that the fetched cipher, which Own does not cover, is freed
    // before Check can throw.
    EVP_CIPHER_free(cipher);
    Check(ok, "ecb");
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

}  // namespace vkey::cryptotest

#pragma GCC diagnostic pop
