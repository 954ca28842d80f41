// An independent SM2 key exchange (GM/T 0003 part 3) with OpenSSL's EC
// arithmetic and SM3, as the peer of the library's key agreement: the Z
// value of a party, and one party's key from its own pair and temporary
// pair and the peer's two public keys.
//
//   x~ = 2^127 + (x mod 2^127)          (w = 127 for the 256-bit order)
//   t  = (d + x~(R_own) * r) mod n
//   P  = t * (P_peer + x~(R_peer) * R_peer)   (cofactor 1)
//   K  = KDF(xP || yP || ZA || ZB, klen)
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sm2exchange {

using Bytes = std::vector<uint8_t>;

inline Bytes Sm3(const Bytes& data) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

inline Bytes Bn32(const BIGNUM* v) {
    Bytes out(32);
    BN_bn2binpad(v, out.data(), 32);
    return out;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
inline Bytes Z(const Bytes& pub, const Bytes& id) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
    const size_t bits = id.size() * 8;
    Bytes in = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    in.insert(in.end(), id.begin(), id.end());
    for (const BIGNUM* v : {a, b, gx, gy}) {
        Bytes x = Bn32(v);
        in.insert(in.end(), x.begin(), x.end());
    }
    in.insert(in.end(), pub.begin(), pub.end());
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(gx);
    BN_free(gy);
    EC_GROUP_free(g);
    return Sm3(in);
}

inline Bytes Kdf(const Bytes& z, size_t length) {
    Bytes out;
    for (uint32_t ct = 1; out.size() < length; ++ct) {
        Bytes in = z;
        for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<uint8_t>(ct >> s));
        Bytes h = Sm3(in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(length);
    return out;
}

struct Party {
    Bytes d, pub;      // the party's own pair (its container's signature pair)
    Bytes r, tempPub;  // its temporary pair; r empty for a peer
    std::string id;
};

// The shared point as `own` computes it with the peer's public keys.
inline Bytes SharedPoint(const Party& own, const Party& peer) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    const BIGNUM* n = EC_GROUP_get0_order(g);
    auto bn = [](const Bytes& v) { return BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr); };
    auto point = [&](const Bytes& xy) {
        EC_POINT* pt = EC_POINT_new(g);
        BIGNUM *x = bn(Bytes(xy.begin(), xy.begin() + 32)), *y = bn(Bytes(xy.begin() + 32, xy.end()));
        EC_POINT_set_affine_coordinates(g, pt, x, y, ctx);
        BN_free(x);
        BN_free(y);
        return pt;
    };
    // x~ = 2^127 + (x mod 2^127)
    auto xbar = [&](const Bytes& xy) {
        BIGNUM* x = bn(Bytes(xy.begin(), xy.begin() + 32));
        BN_mask_bits(x, 127);
        BN_set_bit(x, 127);
        return x;
    };
    BIGNUM *d = bn(own.d), *r = bn(own.r), *x1 = xbar(own.tempPub), *x2 = xbar(peer.tempPub);
    BIGNUM* t = BN_new();
    BN_mod_mul(t, x1, r, n, ctx);
    BN_mod_add(t, t, d, n, ctx);
    EC_POINT *pb = point(peer.pub), *rb = point(peer.tempPub), *sum = EC_POINT_new(g), *u = EC_POINT_new(g);
    EC_POINT_mul(g, sum, nullptr, rb, x2, ctx);
    EC_POINT_add(g, sum, sum, pb, ctx);
    EC_POINT_mul(g, u, nullptr, sum, t, ctx);
    BIGNUM *ux = BN_new(), *uy = BN_new();
    EC_POINT_get_affine_coordinates(g, u, ux, uy, ctx);
    Bytes out = Bn32(ux), y = Bn32(uy);
    out.insert(out.end(), y.begin(), y.end());
    for (BIGNUM* v : {d, r, x1, x2, t, ux, uy}) BN_clear_free(v);
    for (EC_POINT* p : {pb, rb, sum, u}) EC_POINT_free(p);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
    return out;
}

// The key that `own` derives, in either role.
inline Bytes Key(const Party& own, const Party& peer, bool ownIsSponsor, size_t length = 16) {
    const Party& a = ownIsSponsor ? own : peer;
    const Party& b = ownIsSponsor ? peer : own;
    Bytes in = SharedPoint(own, peer);
    Bytes za = Z(a.pub, Bytes(a.id.begin(), a.id.end())), zb = Z(b.pub, Bytes(b.id.begin(), b.id.end()));
    in.insert(in.end(), za.begin(), za.end());
    in.insert(in.end(), zb.begin(), zb.end());
    return Kdf(in, length);
}

}  // namespace sm2exchange
