/*
 * Implements SM2 key handling, signing, encryption and the shared point of key agreement on
 * OpenSSL's curve arithmetic. Inputs arrive as fixed-width big-endian bytes, are turned into
 * numbers and points, and are checked for range or curve membership before secret scalars multiply
 * them. The operations share one read-only Curve, built on first use, and each makes its own
 * BN_CTX and temporaries. Signing and verifying take a finished digest; Sm2Z supplies the identity
 * hash for callers that need it. Sm2AgreementPoint returns a bare point and derives no key from
 * it.
 */
#include "crypto/sm2.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "crypto/bn.h"
#include "crypto/sm3.h"

namespace vkey::crypto {
namespace {

// Uses the clearing form of free because some points are secret, such as the shared point in
// encryption and decryption.
struct PointDeleter {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct GroupDeleter {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using Point = std::unique_ptr<EC_POINT, PointDeleter>;

// Attempts at drawing a usable k before giving up (each fails with probability ~2^-256).
constexpr int kMaxDraws = 16;

// The curve and its parameters, made once.
struct Curve {
    // Declared first, so it is also built first. The numbers are copies of its parameters, kept
    // for range checks and for the hash in Sm2Z.
    std::unique_ptr<EC_GROUP, GroupDeleter> group;
    Bn n, p, a, b, gx, gy;
    bool ok = false;

    // Each early return leaves ok false. Users of the curve must test ok before they touch group
    // or the numbers, which may be null or unset.
    Curve()
        : group(EC_GROUP_new_by_curve_name(NID_sm2)),
          n(BN_new()),
          p(BN_new()),
          a(BN_new()),
          b(BN_new()),
          gx(BN_new()),
          gy(BN_new()) {
        if (!group || !n || !p || !a || !b || !gx || !gy) return;
        Ctx ctx(BN_CTX_new());
        if (!ctx) return;
        ok = EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) == 1 &&
             BN_copy(n.get(), EC_GROUP_get0_order(group.get())) != nullptr &&
             EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(),
                                             gy.get(), ctx.get()) == 1;
    }
};

// A function-local static is initialised once, even with several threads calling. A failed setup
// is kept as well: ok stays false for the rest of the process.
const Curve& TheCurve() {
    static const Curve curve;
    return curve;
}

// Most significant byte first, the reverse of the order used by the RSA code.
Bn BnFrom(std::span<const std::uint8_t> bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Pads with leading zeros to the full width of out. The hashes and the X || Y layout depend on
// this: a coordinate that happens to be short must still fill its whole field.
bool BnTo(const BIGNUM* v, std::span<std::uint8_t> out) {
    return BN_bn2binpad(v, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

// The point X || Y, or null when it is not a point of the curve.
Point PointFrom(const Curve& c, std::span<const std::uint8_t, kSm2PublicLength> pub, BN_CTX* ctx) {
    Bn x = BnFrom(pub.first<kSm2ValueLength>());
    Bn y = BnFrom(pub.last<kSm2ValueLength>());
    Point pt(EC_POINT_new(c.group.get()));
    if (!x || !y || !pt) return nullptr;
    // Coordinates at or above the field prime are refused rather than reduced, so a point has just
    // one accepted encoding.
    if (BN_cmp(x.get(), c.p.get()) >= 0 || BN_cmp(y.get(), c.p.get()) >= 0) return nullptr;
    if (EC_POINT_set_affine_coordinates(c.group.get(), pt.get(), x.get(), y.get(), ctx) != 1) return nullptr;
    if (EC_POINT_is_on_curve(c.group.get(), pt.get(), ctx) != 1) return nullptr;
    return pt;
}

// The point at infinity has no affine coordinates, so it is reported as false. Callers choose what
// that means: Sm2Verify and Sm2AgreementPoint answer kInvalid, the others kError.
bool PointTo(const Curve& c, const EC_POINT* pt, BIGNUM* x, BIGNUM* y, BN_CTX* ctx) {
    if (EC_POINT_is_at_infinity(c.group.get(), pt)) return false;
    return EC_POINT_get_affine_coordinates(c.group.get(), pt, x, y, ctx) == 1;
}

// 1 <= d <= n - 2
bool PrivateInRange(const Curve& c, const BIGNUM* d) {
    // limit is n − 1, and d must be below it. d = n − 1 is excluded because 1 + d would then be 0
    // mod n, and Sm2Sign could not invert it. The order is duplicated because the curve is shared.
    Bn limit(BN_dup(c.n.get()));
    return limit && BN_sub_word(limit.get(), 1) == 1 && !BN_is_zero(d) && !BN_is_negative(d) &&
           BN_cmp(d, limit.get()) < 0;
}

// A uniformly drawn k with 1 <= k <= n - 1.
bool DrawScalar(const Curve& c, BIGNUM* k) {
    for (int i = 0; i < kMaxDraws; ++i) {
        // The draw covers 0 to n − 1, so zero is the one value left to reject.
        if (BN_priv_rand_range(k, c.n.get()) != 1) return false;
        if (!BN_is_zero(k)) return true;
    }
    return false;
}

// x̄ = 2^w + (x mod 2^w), w = 127 for a 256-bit order.
bool XBar(const Curve& c, const BIGNUM* x, BIGNUM* out) {
    // For 256 bits, (256 + 1) / 2 − 1 = 127 in integer division. Bits 0-126 of x are kept, higher
    // ones dropped and bit 127 set, so the result lies from 2^127 to 2^128 − 1.
    const int w = (BN_num_bits(c.n.get()) + 1) / 2 - 1;
    return BN_copy(out, x) != nullptr && BN_mask_bits(out, w) == 1 && BN_set_bit(out, w) == 1;
}

// Reads the whole span without an early exit, so timing does not show where the first nonzero byte
// is. An empty span counts as all zero.
bool AllZero(std::span<const std::uint8_t> v) {
    std::uint8_t acc = 0;
    for (std::uint8_t b : v) acc |= b;
    return acc == 0;
}

}  // namespace

// False can also mean that the curve or an allocation failed, not just that d is out of range.
bool Sm2IsValidPrivate(std::span<const std::uint8_t, kSm2ValueLength> d) {
    const Curve& c = TheCurve();
    Bn v = BnFrom(d);
    return c.ok && v && PrivateInRange(c, v.get());
}

bool Sm2IsValidPublic(std::span<const std::uint8_t, kSm2PublicLength> pub) {
    const Curve& c = TheCurve();
    Ctx ctx(BN_CTX_new());
    return c.ok && ctx && PointFrom(c, pub, ctx.get()) != nullptr;
}

Sm2Result Sm2PublicFromPrivate(std::span<const std::uint8_t, kSm2ValueLength> d, Sm2Public& pub) {
    const Curve& c = TheCurve();
    Ctx ctx(BN_CTX_new());
    Bn dv = BnFrom(d), x(BN_new()), y(BN_new());
    Point pt(c.ok ? EC_POINT_new(c.group.get()) : nullptr);
    if (!ctx || !dv || !x || !y || !pt) return Sm2Result::kError;
    if (!PrivateInRange(c, dv.get())) return Sm2Result::kInvalid;
    BN_set_flags(dv.get(), BN_FLG_CONSTTIME);
    // The scalar in the third argument multiplies the generator, so this computes d · G. Infinity
    // cannot result, since d is between 1 and n − 2.
    if (EC_POINT_mul(c.group.get(), pt.get(), dv.get(), nullptr, nullptr, ctx.get()) != 1 ||
        !PointTo(c, pt.get(), x.get(), y.get(), ctx.get()) ||
        !BnTo(x.get(), std::span(pub).first<kSm2ValueLength>()) ||
        !BnTo(y.get(), std::span(pub).last<kSm2ValueLength>()))
        return Sm2Result::kError;
    return Sm2Result::kOk;
}

Sm2Result Sm2GenerateKeyPair(Sm2KeyPair& out) {
    const Curve& c = TheCurve();
    Bn d(BN_new());
    if (!c.ok || !d) return Sm2Result::kError;
    for (int i = 0; i < kMaxDraws; ++i) {
        if (BN_priv_rand_range(d.get(), c.n.get()) != 1) return Sm2Result::kError;
        // The draw can return 0 or n − 1, which are not valid private keys; both lead to a new
        // draw.
        if (!PrivateInRange(c, d.get())) continue;
        if (!BnTo(d.get(), out.priv)) return Sm2Result::kError;
        const Sm2Result r = Sm2PublicFromPrivate(out.priv, out.pub);
        // A private key without its public half is of no use to the caller, so it is wiped rather
        // than left in out.
        if (r != Sm2Result::kOk) OPENSSL_cleanse(out.priv.data(), out.priv.size());
        return r;
    }
    return Sm2Result::kError;
}

// Compares pub with the key derived from d. A separate curve check on pub is unnecessary, since
// equality with a derived point already proves it. An invalid d gives false.
bool Sm2KeyPairMatches(std::span<const std::uint8_t, kSm2PublicLength> pub,
                       std::span<const std::uint8_t, kSm2ValueLength> d) {
    Sm2Public derived{};
    if (Sm2PublicFromPrivate(d, derived) != Sm2Result::kOk) return false;
    return CRYPTO_memcmp(derived.data(), pub.data(), derived.size()) == 0;
}

// Signs digest as given: nothing here mixes in the value from Sm2Z. sig receives r || s, each
// padded to full width.
Sm2Result Sm2Sign(std::span<const std::uint8_t, kSm2ValueLength> d,
                  std::span<const std::uint8_t, kSm2ValueLength> digest, Sm2Signature& sig) {
    const Curve& c = TheCurve();
    Ctx ctx(BN_CTX_new());
    Bn dv = BnFrom(d), e = BnFrom(digest);
    Bn k(BN_new()), x1(BN_new()), y1(BN_new()), r(BN_new()), s(BN_new()), t(BN_new()), dinv(BN_new());
    Point pt(c.ok ? EC_POINT_new(c.group.get()) : nullptr);
    if (!ctx || !dv || !e || !k || !x1 || !y1 || !r || !s || !t || !dinv || !pt) return Sm2Result::kError;
    if (!PrivateInRange(c, dv.get())) return Sm2Result::kInvalid;
    BN_set_flags(dv.get(), BN_FLG_CONSTTIME);
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    // (1 + d)^-1 mod n
    if (BN_copy(dinv.get(), dv.get()) == nullptr || BN_add_word(dinv.get(), 1) != 1 ||
        BN_mod_inverse(dinv.get(), dinv.get(), c.n.get(), ctx.get()) == nullptr)
        return Sm2Result::kError;
    // The inverse above depends on d alone and serves all passes, but k must be fresh for each
    // signature. Two signatures made with the same k would let d be computed from them.
    for (int i = 0; i < kMaxDraws; ++i) {
        if (!DrawScalar(c, k.get())) return Sm2Result::kError;
        if (EC_POINT_mul(c.group.get(), pt.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
            !PointTo(c, pt.get(), x1.get(), y1.get(), ctx.get()))
            return Sm2Result::kError;
        // r = (e + x1) mod n; r = 0 or r + k = n: draw again.
        if (BN_mod_add(r.get(), e.get(), x1.get(), c.n.get(), ctx.get()) != 1) return Sm2Result::kError;
        if (BN_is_zero(r.get())) continue;
        // Added without reduction. Both values lie from 1 to n − 1, so n is the one multiple of n
        // the sum can reach. In that case s would come out as −r mod n, and Sm2Verify rejects a
        // signature with r + s = 0 mod n.
        if (BN_add(t.get(), r.get(), k.get()) != 1) return Sm2Result::kError;
        if (BN_cmp(t.get(), c.n.get()) == 0) continue;
        // s = (1 + d)^-1 · (k − r·d) mod n
        if (BN_mod_mul(t.get(), r.get(), dv.get(), c.n.get(), ctx.get()) != 1 ||
            BN_mod_sub(t.get(), k.get(), t.get(), c.n.get(), ctx.get()) != 1 ||
            BN_mod_mul(s.get(), dinv.get(), t.get(), c.n.get(), ctx.get()) != 1)
            return Sm2Result::kError;
        // Sm2Verify rejects s = 0, so such a signature must not be handed out.
        if (BN_is_zero(s.get())) continue;
        if (!BnTo(r.get(), std::span(sig).first<kSm2ValueLength>()) ||
            !BnTo(s.get(), std::span(sig).last<kSm2ValueLength>()))
            return Sm2Result::kError;
        return Sm2Result::kOk;
    }
    return Sm2Result::kError;
}

// Works because s + (r + s) · d = k mod n, so the verifier reaches the signer's point k · G
// without knowing k. With n = 11, d = 3, k = 8 and r = 5, signing gives s = 3 · (8 − 15) mod 11 =
// 1; here t = 6, and 1 + 6 · 3 = 19 = 8 mod 11.
Sm2Result Sm2Verify(std::span<const std::uint8_t, kSm2PublicLength> pub,
                    std::span<const std::uint8_t, kSm2ValueLength> digest,
                    std::span<const std::uint8_t, kSm2SignatureLength> sig) {
    const Curve& c = TheCurve();
    Ctx ctx(BN_CTX_new());
    Bn e = BnFrom(digest), r = BnFrom(sig.first<kSm2ValueLength>()), s = BnFrom(sig.last<kSm2ValueLength>());
    Bn t(BN_new()), x1(BN_new()), y1(BN_new()), v(BN_new());
    Point pt(c.ok ? EC_POINT_new(c.group.get()) : nullptr);
    if (!ctx || !e || !r || !s || !t || !x1 || !y1 || !v || !pt) return Sm2Result::kError;
    Point pa = PointFrom(c, pub, ctx.get());
    if (!pa) return Sm2Result::kInvalid;
    // Both halves must be in 1 to n − 1. Without the upper bound, r + n or s + n could pass as a
    // second form of the same signature.
    if (BN_is_zero(r.get()) || BN_cmp(r.get(), c.n.get()) >= 0 || BN_is_zero(s.get()) ||
        BN_cmp(s.get(), c.n.get()) >= 0)
        return Sm2Result::kInvalid;
    if (BN_mod_add(t.get(), r.get(), s.get(), c.n.get(), ctx.get()) != 1) return Sm2Result::kError;
    if (BN_is_zero(t.get())) return Sm2Result::kInvalid;
    // (x1, y1) = s·G + t·P
    if (EC_POINT_mul(c.group.get(), pt.get(), s.get(), pa.get(), t.get(), ctx.get()) != 1)
        return Sm2Result::kError;
    // Infinity here results from the signature and key values, so it means a bad signature rather
    // than a library failure.
    if (!PointTo(c, pt.get(), x1.get(), y1.get(), ctx.get())) return Sm2Result::kInvalid;
    if (BN_mod_add(v.get(), e.get(), x1.get(), c.n.get(), ctx.get()) != 1) return Sm2Result::kError;
    return BN_cmp(v.get(), r.get()) == 0 ? Sm2Result::kOk : Sm2Result::kInvalid;
}

// The output is C1 || C2 || C3: the temporary point, the masked message, then the SM3 digest. msg
// must not view the storage of out, which is cleared first and stays empty on failure.
Sm2Result Sm2Encrypt(std::span<const std::uint8_t, kSm2PublicLength> pub, std::span<const std::uint8_t> msg,
                     std::vector<std::uint8_t>& out) {
    out.clear();
    // AllZero treats an empty key stream as zero, so no draw could succeed for an empty message.
    if (msg.empty()) return Sm2Result::kInvalid;
    const Curve& c = TheCurve();
    Ctx ctx(BN_CTX_new());
    Bn k(BN_new()), x(BN_new()), y(BN_new());
    Point c1(c.ok ? EC_POINT_new(c.group.get()) : nullptr),
        shared(c.ok ? EC_POINT_new(c.group.get()) : nullptr);
    if (!ctx || !k || !x || !y || !c1 || !shared) return Sm2Result::kError;
    Point pb = PointFrom(c, pub, ctx.get());
    if (!pb) return Sm2Result::kInvalid;
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);

    std::vector<std::uint8_t> result(kSm2CipherOverhead + msg.size());
    std::uint8_t x2y2[kSm2PublicLength];
    for (int i = 0; i < kMaxDraws; ++i) {
        if (!DrawScalar(c, k.get())) return Sm2Result::kError;
        // C1 = k·G
        if (EC_POINT_mul(c.group.get(), c1.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
            !PointTo(c, c1.get(), x.get(), y.get(), ctx.get()) ||
            !BnTo(x.get(), std::span(result).subspan(0, kSm2ValueLength)) ||
            !BnTo(y.get(), std::span(result).subspan(kSm2ValueLength, kSm2ValueLength)))
            return Sm2Result::kError;
        // (x2, y2) = k·P; the cofactor is 1, so S = h·P is P itself, checked above.
        if (EC_POINT_mul(c.group.get(), shared.get(), nullptr, pb.get(), k.get(), ctx.get()) != 1 ||
            !PointTo(c, shared.get(), x.get(), y.get(), ctx.get()) ||
            !BnTo(x.get(), std::span(x2y2, kSm2ValueLength)) ||
            !BnTo(y.get(), std::span(x2y2 + kSm2ValueLength, kSm2ValueLength)))
            return Sm2Result::kError;
        // The key stream is written straight into the C2 area and the message is then XORed over
        // it, which avoids a second secret buffer.
        std::span<std::uint8_t> c2 = std::span(result).subspan(kSm2PublicLength, msg.size());
        if (!Sm3Kdf(x2y2, c2)) {
            OPENSSL_cleanse(x2y2, sizeof x2y2);
            return Sm2Result::kError;
        }
        // A zero key stream would put the message into C2 unchanged. For a one-byte message this
        // happens about once in 256 draws, so the retry matters in practice. The next pass
        // overwrites both C1 and C2.
        if (AllZero(c2)) continue;
        for (std::size_t j = 0; j < msg.size(); ++j) c2[j] ^= msg[j];
        // The digest covers x2, the plaintext and y2 in that order. Sm2Decrypt must feed the same
        // order or no ciphertext would be accepted.
        Sm3 h;
        h.Update(std::span(x2y2, kSm2ValueLength));
        h.Update(msg);
        h.Update(std::span(x2y2 + kSm2ValueLength, kSm2ValueLength));
        Sm3Digest c3;
        const bool hashed = h.Final(c3);
        // Wiped before hashed is tested, so success and hash failure are both covered.
        OPENSSL_cleanse(x2y2, sizeof x2y2);
        if (!hashed) return Sm2Result::kError;
        std::copy(c3.begin(), c3.end(), result.end() - kSm3DigestLength);
        out = std::move(result);
        return Sm2Result::kOk;
    }
    OPENSSL_cleanse(x2y2, sizeof x2y2);
    return Sm2Result::kError;
}

// Recovers the same x2 || y2 as the sender, since d · C1 = d · k · G = k · P. The key stream and
// digest then follow from it. cipher must not view the storage of out, which is cleared at the
// start.
Sm2Result Sm2Decrypt(std::span<const std::uint8_t, kSm2ValueLength> d, std::span<const std::uint8_t> cipher,
                     std::vector<std::uint8_t>& out) {
    out.clear();
    // At least one message byte must follow the overhead, matching the refusal of empty messages
    // in Sm2Encrypt.
    if (cipher.size() <= kSm2CipherOverhead) return Sm2Result::kInvalid;
    const Curve& c = TheCurve();
    Ctx ctx(BN_CTX_new());
    Bn dv = BnFrom(d), x(BN_new()), y(BN_new());
    Point shared(c.ok ? EC_POINT_new(c.group.get()) : nullptr);
    if (!ctx || !dv || !x || !y || !shared) return Sm2Result::kError;
    if (!PrivateInRange(c, dv.get())) return Sm2Result::kInvalid;
    BN_set_flags(dv.get(), BN_FLG_CONSTTIME);
    // C1 comes from the ciphertext, so it must be proven to lie on the curve before d multiplies
    // it. Results from points on other curves could reveal parts of d.
    Point c1 = PointFrom(c, cipher.first<kSm2PublicLength>(), ctx.get());
    if (!c1) return Sm2Result::kInvalid;
    std::uint8_t x2y2[kSm2PublicLength];
    if (EC_POINT_mul(c.group.get(), shared.get(), nullptr, c1.get(), dv.get(), ctx.get()) != 1 ||
        !PointTo(c, shared.get(), x.get(), y.get(), ctx.get()) ||
        !BnTo(x.get(), std::span(x2y2, kSm2ValueLength)) ||
        !BnTo(y.get(), std::span(x2y2 + kSm2ValueLength, kSm2ValueLength)))
        return Sm2Result::kError;

    const std::size_t len = cipher.size() - kSm2CipherOverhead;
    std::span<const std::uint8_t> c2 = cipher.subspan(kSm2PublicLength, len);
    std::span<const std::uint8_t> c3 = cipher.last(kSm3DigestLength);
    std::vector<std::uint8_t> plain(len);
    // Stays kError unless both the key derivation and the final hash succeed, which keeps library
    // failures apart from a bad ciphertext.
    Sm2Result result = Sm2Result::kError;
    if (Sm3Kdf(x2y2, plain)) {
        // Sm2Encrypt draws again in this case, so it does not produce such a ciphertext.
        if (AllZero(plain)) {
            result = Sm2Result::kInvalid;
        } else {
            for (std::size_t j = 0; j < len; ++j) plain[j] ^= c2[j];
            Sm3 h;
            h.Update(std::span(x2y2, kSm2ValueLength));
            h.Update(plain);
            h.Update(std::span(x2y2 + kSm2ValueLength, kSm2ValueLength));
            Sm3Digest u;
            if (h.Final(u))
                result =
                    CRYPTO_memcmp(u.data(), c3.data(), u.size()) == 0 ? Sm2Result::kOk : Sm2Result::kInvalid;
        }
    }
    OPENSSL_cleanse(x2y2, sizeof x2y2);
    // Plaintext reaches the caller after its digest has matched. In the other cases the unverified
    // bytes are wiped and out stays empty.
    if (result == Sm2Result::kOk) {
        out = std::move(plain);
    } else {
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    return result;
}

// Hashes the id length, the id, the curve's a and b, the generator and the public key, which binds
// an identity to its key and curve. Both parties must use the same id to get the same value.
Sm2Result Sm2Z(std::span<const std::uint8_t, kSm2PublicLength> pub, std::span<const std::uint8_t> id,
               Sm2Value& z) {
    if (id.size() > kSm2MaxIdLength) return Sm2Result::kInvalid;
    if (!Sm2IsValidPublic(pub)) return Sm2Result::kInvalid;
    const Curve& c = TheCurve();
    std::uint8_t params[4 * kSm2ValueLength];
    if (!BnTo(c.a.get(), std::span(params, kSm2ValueLength)) ||
        !BnTo(c.b.get(), std::span(params + kSm2ValueLength, kSm2ValueLength)) ||
        !BnTo(c.gx.get(), std::span(params + 2 * kSm2ValueLength, kSm2ValueLength)) ||
        !BnTo(c.gy.get(), std::span(params + 3 * kSm2ValueLength, kSm2ValueLength)))
        return Sm2Result::kError;
    // The length is counted in bits and stored in two bytes, high byte first: a 16-byte id gives
    // 128, stored as 00 80. The largest id that fits is 8191 bytes, or 65528 bits; one more byte
    // would wrap to 0.
    const std::size_t bits = id.size() * 8;
    const std::uint8_t entl[2] = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    Sm3 h;
    h.Update(entl);
    h.Update(id);
    h.Update(params);
    h.Update(pub);
    return h.Final(z) ? Sm2Result::kOk : Sm2Result::kError;
}

// Both sides run the same code with the roles swapped and reach h · (d1 + x̄1 · r1) · (d2 + x̄2 ·
// r2) · G. temp must be a matching pair: its public half is checked for being on the curve, not
// against its private half, and a mismatch makes the two sides disagree.
Sm2Result Sm2AgreementPoint(std::span<const std::uint8_t, kSm2ValueLength> d, const Sm2KeyPair& temp,
                            std::span<const std::uint8_t, kSm2PublicLength> peer_pub,
                            std::span<const std::uint8_t, kSm2PublicLength> peer_temp, Sm2Public& point) {
    const Curve& c = TheCurve();
    Ctx ctx(BN_CTX_new());
    Bn dv = BnFrom(d), rv = BnFrom(temp.priv), own_x = BnFrom(std::span(temp.pub).first<kSm2ValueLength>());
    Bn xbar_own(BN_new()), xbar_peer(BN_new()), t(BN_new()), x(BN_new()), y(BN_new()), h(BN_new());
    Point sum(c.ok ? EC_POINT_new(c.group.get()) : nullptr),
        res(c.ok ? EC_POINT_new(c.group.get()) : nullptr);
    if (!ctx || !dv || !rv || !own_x || !xbar_own || !xbar_peer || !t || !x || !y || !h || !sum || !res)
        return Sm2Result::kError;
    if (!PrivateInRange(c, dv.get()) || !PrivateInRange(c, rv.get())) return Sm2Result::kInvalid;
    // The own point is decoded just to validate it; the arithmetic uses its x coordinate, read
    // above.
    Point own_temp = PointFrom(c, temp.pub, ctx.get());
    Point pb = PointFrom(c, peer_pub, ctx.get());
    Point rb = PointFrom(c, peer_temp, ctx.get());
    if (!own_temp || !pb || !rb) return Sm2Result::kInvalid;
    BN_set_flags(dv.get(), BN_FLG_CONSTTIME);
    BN_set_flags(rv.get(), BN_FLG_CONSTTIME);
    // t combines both private scalars, so it is as secret as they are.
    BN_set_flags(t.get(), BN_FLG_CONSTTIME);
    Bn rb_x = BnFrom(peer_temp.first<kSm2ValueLength>());
    if (!rb_x) return Sm2Result::kError;
    // t = (d + x̄1 · r) mod n, with x̄1 from the own temporary public key
    if (!XBar(c, own_x.get(), xbar_own.get()) || !XBar(c, rb_x.get(), xbar_peer.get()) ||
        BN_mod_mul(t.get(), xbar_own.get(), rv.get(), c.n.get(), ctx.get()) != 1 ||
        BN_mod_add(t.get(), dv.get(), t.get(), c.n.get(), ctx.get()) != 1)
        return Sm2Result::kError;
    // point = h·t · (P + x̄2 · Q)
    if (EC_POINT_mul(c.group.get(), sum.get(), nullptr, rb.get(), xbar_peer.get(), ctx.get()) != 1 ||
        EC_POINT_add(c.group.get(), sum.get(), pb.get(), sum.get(), ctx.get()) != 1 ||
        EC_GROUP_get_cofactor(c.group.get(), h.get(), ctx.get()) != 1 ||
        BN_mod_mul(t.get(), t.get(), h.get(), c.n.get(), ctx.get()) != 1 ||
        EC_POINT_mul(c.group.get(), res.get(), nullptr, sum.get(), t.get(), ctx.get()) != 1)
        return Sm2Result::kError;
    // Infinity arises when the peer's two points cancel, that is P = −x̄2 · Q. No shared secret
    // can come from that, so the peer's input is refused.
    if (!PointTo(c, res.get(), x.get(), y.get(), ctx.get())) return Sm2Result::kInvalid;
    if (!BnTo(x.get(), std::span(point).first<kSm2ValueLength>()) ||
        !BnTo(y.get(), std::span(point).last<kSm2ValueLength>()))
        return Sm2Result::kError;
    return Sm2Result::kOk;
}

}  // namespace vkey::crypto
