// The curve-point check against OpenSSL's SM2 keys: points of the curve
// pass, anything else (a changed coordinate, zeros, coordinates of p or
// more) fails.
#include "soft/sm2_point.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// X || Y of k*G.
Bytes Multiple(unsigned k) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* p = EC_POINT_new(g);
    BIGNUM* kb = BN_new();
    BN_set_word(kb, k);
    EC_POINT_mul(g, p, kb, nullptr, nullptr, nullptr);
    uint8_t enc[65] = {};
    EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, enc, sizeof(enc), nullptr);
    BN_free(kb);
    EC_POINT_free(p);
    EC_GROUP_free(g);
    return Bytes(enc + 1, enc + 65);
}

Bytes FieldPrime() {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* p = BN_new();
    EC_GROUP_get_curve(g, p, nullptr, nullptr, nullptr);
    Bytes out(32);
    BN_bn2binpad(p, out.data(), 32);
    BN_free(p);
    EC_GROUP_free(g);
    return out;
}

TEST(Sm2Point, PointsOfTheCurve) {
    for (unsigned k : {1u, 2u, 12345u}) EXPECT_TRUE(Sm2PointOnCurve(Multiple(k).data())) << k;
}

TEST(Sm2Point, NotPointsOfTheCurve) {
    Bytes changed = Multiple(1);
    changed[63] ^= 1;
    // A coordinate of p: no field element.
    Bytes withP = Multiple(1);
    const Bytes p = FieldPrime();
    std::copy(p.begin(), p.end(), withP.begin());
    for (const Bytes& bad : {changed, withP, Bytes(64, 0), Bytes(64, 0xFF)})
        EXPECT_FALSE(Sm2PointOnCurve(bad.data()));
}

}  // namespace
