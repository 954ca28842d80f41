/*
 * Checks SM2 keys against the curve that OpenSSL knows as NID_sm2: one routine multiplies the base
 * point by the private key and compares the result with the public key, the other decodes a public
 * key as a point. Each call creates and frees its own OpenSSL objects, so no state is shared, and
 * a failed allocation gives false.
 */
#include "soft/sm2_point.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

bool Sm2PairMatches(const uint8_t pub[64], const uint8_t d[32]) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* k = BN_secure_new();
    BIGNUM* limit = BN_new();
    EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
    bool ok = false;
    // Testing all the objects together lets every path reach the frees below, which accept null.
    if (group != nullptr && ctx != nullptr && k != nullptr && limit != nullptr && point != nullptr &&
        BN_bin2bn(d, 32, k) != nullptr && BN_copy(limit, EC_GROUP_get0_order(group)) != nullptr &&
        BN_sub_word(limit, 1)) {
        // 1 <= d <= n - 2
        if (!BN_is_zero(k) && BN_cmp(k, limit) < 0 && EC_POINT_mul(group, point, k, nullptr, nullptr, ctx)) {
            uint8_t encoded[65] = {};
            // The uncompressed form is the byte 04 followed by X and Y of 32 bytes each, 65 in
            // all.
            if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof(encoded),
                                   ctx) == sizeof(encoded)) {
                ok = encoded[0] == 0x04 && std::memcmp(encoded + 1, pub, 64) == 0;
            }
        }
    }
    EC_POINT_free(point);
    BN_free(limit);
    BN_clear_free(k);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return ok;
}

bool Sm2PointOnCurve(const uint8_t pub[64]) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
    // The caller's 64 bytes lack the format byte, so 04 is put in front.
    uint8_t encoded[65] = {0x04};
    std::memcpy(encoded + 1, pub, 64);
    // The decoding checks that both coordinates are below p and that the
    // point satisfies the curve equation.
    const bool ok = point != nullptr && ctx != nullptr &&
                    EC_POINT_oct2point(group, point, encoded, sizeof(encoded), ctx) == 1 &&
                    EC_POINT_is_on_curve(group, point, ctx) == 1 &&
                    EC_POINT_is_at_infinity(group, point) == 0;
    EC_POINT_free(point);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return ok;
}
