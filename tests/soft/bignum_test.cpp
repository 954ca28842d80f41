// The library's own arithmetic against OpenSSL's BIGNUM and EC code: the
// Montgomery operations, the raw RSA operation under real keys and random
// odd moduli, and the SM2 point and pair checks.
#include "soft/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <vector>

#include "openssl_ptr.h"
#include "soft/rsa.h"
#include "soft/sm2_point.h"

namespace {

using Bytes = std::vector<uint8_t>;

using ossl::Bn;
using ossl::BnCtx;

Bytes Random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

Bn FromBe(const Bytes& b) {
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

Bytes ToBe(const BIGNUM* x, size_t n) {
    Bytes out(n);
    BN_bn2binpad(x, out.data(), static_cast<int>(n));
    return out;
}

// A random odd modulus of exactly `bytes` bytes.
Bytes Modulus(size_t bytes) {
    Bytes m = Random(bytes);
    m[0] |= 0x80;
    m[bytes - 1] |= 1;
    return m;
}

// Montgomery multiplication, addition and subtraction against BN for
// random moduli of the sizes the library uses.
TEST(Bignum, MontgomeryOperationsMatchBignum) {
    BnCtx ctx(BN_CTX_new());
    for (size_t bytes : {size_t{32}, size_t{128}, size_t{256}}) {
        const size_t limbs = bytes / 4;
        for (int round = 0; round < 20; ++round) {
            const Bytes mb = Modulus(bytes);
            Bn m = FromBe(mb);
            Bn a(BN_new()), b(BN_new()), r(BN_new()), rinv(BN_new()), want(BN_new());
            BN_rand_range(a.get(), m.get());
            BN_rand_range(b.get(), m.get());
            Limb ml[kMaxLimbs], al[kMaxLimbs], bl[kMaxLimbs], out[kMaxLimbs], fa[kMaxLimbs], fb[kMaxLimbs];
            LimbsFromBigEndian(mb.data(), bytes, ml, limbs);
            LimbsFromBigEndian(ToBe(a.get(), bytes).data(), bytes, al, limbs);
            LimbsFromBigEndian(ToBe(b.get(), bytes).data(), bytes, bl, limbs);
            Montgomery mont;
            ASSERT_TRUE(mont.Init(ml, limbs));
            Bytes got(bytes);

            // a·b through the form and back.
            mont.ToForm(al, fa);
            mont.ToForm(bl, fb);
            mont.Mul(fa, fb, out);
            mont.FromForm(out, out);
            LimbsToBigEndian(out, limbs, got.data(), bytes);
            BN_mod_mul(want.get(), a.get(), b.get(), m.get(), ctx.get());
            EXPECT_EQ(got, ToBe(want.get(), bytes)) << bytes << " mul";

            mont.Add(al, bl, out);
            LimbsToBigEndian(out, limbs, got.data(), bytes);
            BN_mod_add(want.get(), a.get(), b.get(), m.get(), ctx.get());
            EXPECT_EQ(got, ToBe(want.get(), bytes)) << bytes << " add";

            mont.Sub(al, bl, out);
            LimbsToBigEndian(out, limbs, got.data(), bytes);
            BN_mod_sub(want.get(), a.get(), b.get(), m.get(), ctx.get());
            EXPECT_EQ(got, ToBe(want.get(), bytes)) << bytes << " sub";

            EXPECT_EQ(LessThanMask(al, bl, limbs) != 0, BN_cmp(a.get(), b.get()) < 0);
        }
    }
    Limb even[2] = {4, 1}, topZero[2] = {3, 0};
    Montgomery mont;
    EXPECT_FALSE(mont.Init(even, 2));
    EXPECT_FALSE(mont.Init(topZero, 2));
}

// SoftRsaRaw is x^e mod n as BN_mod_exp computes it: random odd moduli,
// bases and exponents of every width up to the modulus, plus the edges
// (exponent 0 and 1, base 0 and n - 1).
TEST(Bignum, RawRsaMatchesModExp) {
    BnCtx ctx(BN_CTX_new());
    for (int bits : {1024, 2048}) {
        const size_t k = static_cast<size_t>(bits) / 8;
        for (size_t xLength : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, k / 2, k - 1, k}) {
            const Bytes mb = Modulus(k);
            Bn m = FromBe(mb);
            Bn base(BN_new()), want(BN_new());
            BN_rand_range(base.get(), m.get());
            Bytes x = Random(xLength);  // big-endian
            Bn xb = FromBe(x);
            BN_mod_exp(want.get(), base.get(), xb.get(), m.get(), ctx.get());

            Bytes modulus(mb.rbegin(), mb.rend()), exponent(x.rbegin(), x.rend());  // key order
            exponent.reserve(1);  // a pointer also for the empty exponent
            Bytes got(k);
            ASSERT_TRUE(SoftRsaRaw(bits, modulus.data(), exponent.data(), xLength, ToBe(base.get(), k).data(),
                                   k, got.data()));
            EXPECT_EQ(got, ToBe(want.get(), k)) << bits << " bits, exponent of " << xLength << " bytes";

            Bn last(BN_dup(m.get()));
            BN_sub_word(last.get(), 1);
            const uint8_t one = 1;
            ASSERT_TRUE(SoftRsaRaw(bits, modulus.data(), &one, 1, ToBe(last.get(), k).data(), k, got.data()));
            EXPECT_EQ(got, ToBe(last.get(), k));
            ASSERT_TRUE(SoftRsaRaw(bits, modulus.data(), &one, 0, ToBe(last.get(), k).data(), k, got.data()));
            EXPECT_EQ(got, ToBe(BN_value_one(), k)) << "x^0";
            const Bytes zero(k, 0);
            ASSERT_TRUE(
                SoftRsaRaw(bits, modulus.data(), exponent.data(), xLength, zero.data(), k, got.data()));
            EXPECT_EQ(got, BN_is_zero(xb.get()) ? ToBe(BN_value_one(), k) : zero) << "0^x";

            // Refused: input n or more, an even or short modulus, other lengths.
            EXPECT_FALSE(SoftRsaRaw(bits, modulus.data(), &one, 1, mb.data(), k, got.data()));
            Bytes evenModulus = modulus;
            evenModulus[0] &= 0xFE;
            EXPECT_FALSE(SoftRsaRaw(bits, evenModulus.data(), &one, 1, zero.data(), k, got.data()));
            Bytes shortModulus = modulus;
            shortModulus[k - 1] = 0;
            EXPECT_FALSE(SoftRsaRaw(bits, shortModulus.data(), &one, 1, zero.data(), k, got.data()));
            EXPECT_FALSE(SoftRsaRaw(bits, modulus.data(), &one, 1, zero.data(), k - 1, got.data()));
            EXPECT_FALSE(
                SoftRsaRaw(bits, modulus.data(), exponent.data(), k + 1, zero.data(), k, got.data()));
        }
    }
    const Bytes any(256, 1);
    Bytes out(256);
    EXPECT_FALSE(SoftRsaRaw(512, any.data(), any.data(), 1, any.data(), 64, out.data()));
}

// The raw operation with d undoes the one with e under OpenSSL's keys.
TEST(Bignum, RawRsaUnderOpensslKeys) {
    for (int bits : {1024, 2048}) {
        const size_t k = static_cast<size_t>(bits) / 8;
        EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
        ASSERT_NE(key, nullptr);
        BIGNUM *n = nullptr, *d = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
        Bytes modulus(k), exponent(k);
        BN_bn2lebinpad(n, modulus.data(), static_cast<int>(k));
        BN_bn2lebinpad(d, exponent.data(), static_cast<int>(k));
        uint8_t e[4];
        RsaExponentBytes(65537, e);
        Bytes message = Random(k);
        message[0] = 0;
        Bytes cipher(k), back(k);
        ASSERT_TRUE(SoftRsaRaw(bits, modulus.data(), e, 4, message.data(), k, cipher.data()));
        ASSERT_TRUE(SoftRsaRaw(bits, modulus.data(), exponent.data(), k, cipher.data(), k, back.data()));
        EXPECT_EQ(back, message);
        EXPECT_NE(cipher, message);
        BN_free(n);
        BN_clear_free(d);
        EVP_PKEY_free(key);
    }
}

struct Sm2Group {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    ~Sm2Group() { EC_GROUP_free(group); }
};

// X || Y of d·G.
Bytes PublicOf(const Sm2Group& g, const BIGNUM* d) {
    EC_POINT* p = EC_POINT_new(g.group);
    EC_POINT_mul(g.group, p, d, nullptr, nullptr, nullptr);
    uint8_t enc[65] = {};
    EC_POINT_point2oct(g.group, p, POINT_CONVERSION_UNCOMPRESSED, enc, sizeof enc, nullptr);
    EC_POINT_free(p);
    return Bytes(enc + 1, enc + 65);
}

// The pair check agrees with OpenSSL's d·G for random keys and the range
// edges; a changed public key or a key out of range fails.
TEST(Sm2Arithmetic, PairCheckAgreesWithOpensslEc) {
    Sm2Group g;
    const BIGNUM* order = EC_GROUP_get0_order(g.group);
    for (int round = 0; round < 40; ++round) {
        Bn d(BN_new());
        BN_rand_range(d.get(), order);
        if (BN_is_zero(d.get())) continue;
        const Bytes pub = PublicOf(g, d.get());
        const Bytes priv = ToBe(d.get(), 32);
        const bool inRange = BN_cmp(d.get(), order) < 0 && !BN_is_zero(d.get());
        EXPECT_EQ(Sm2PairMatches(pub.data(), priv.data()), inRange);
        Bytes other = pub;
        other[static_cast<size_t>(round) % 64] ^= 0x01;
        EXPECT_FALSE(Sm2PairMatches(other.data(), priv.data()));
    }
    // Edges: 1, 2, n - 2 (the last valid key), n - 1, n, 0.
    const struct {
        long offset;  // from n when negative, else the value itself
        bool valid;
    } edges[] = {{1, true}, {2, true}, {-2, true}, {-1, false}, {0, false}};
    for (const auto& e : edges) {
        Bn d(BN_new());
        if (e.offset > 0) {
            BN_set_word(d.get(), static_cast<BN_ULONG>(e.offset));
        } else {
            BN_copy(d.get(), order);
            BN_sub_word(d.get(), static_cast<BN_ULONG>(-e.offset));
        }
        // n·G is infinity: compare with the public key of d mod n instead.
        Bn reduced(BN_new());
        BnCtx ctx(BN_CTX_new());
        BN_nnmod(reduced.get(), d.get(), order, ctx.get());
        const Bytes pub = BN_is_zero(reduced.get()) ? Bytes(64, 0) : PublicOf(g, reduced.get());
        EXPECT_EQ(Sm2PairMatches(pub.data(), ToBe(d.get(), 32).data()), e.valid) << e.offset;
    }
    const Bytes zero(32, 0);
    EXPECT_FALSE(Sm2PairMatches(Bytes(64, 0).data(), zero.data()));
}

// The point check agrees with OpenSSL's decoding on points, changed points
// and random coordinates.
TEST(Sm2Arithmetic, PointCheckAgreesWithOpensslEc) {
    Sm2Group g;
    int onCurve = 0;
    for (int round = 0; round < 200; ++round) {
        Bytes pub;
        if (round % 2 == 0) {
            Bn d(BN_new());
            BN_rand_range(d.get(), EC_GROUP_get0_order(g.group));
            pub = PublicOf(g, d.get());
            if (round % 4 == 2) pub[static_cast<size_t>(round) % 64] ^= 0x40;
        } else {
            pub = Random(64);
        }
        uint8_t enc[65] = {0x04};
        std::copy(pub.begin(), pub.end(), enc + 1);
        EC_POINT* p = EC_POINT_new(g.group);
        const bool theirs = EC_POINT_oct2point(g.group, p, enc, sizeof enc, nullptr) == 1 &&
                            EC_POINT_is_on_curve(g.group, p, nullptr) == 1;
        EC_POINT_free(p);
        EXPECT_EQ(Sm2PointOnCurve(pub.data()), theirs) << round;
        onCurve += theirs;
    }
    EXPECT_GE(onCurve, 50);
}

}  // namespace
