// SM2 point checks with the library's own arithmetic (soft/bignum.h): the
// curve equation for a public point, and d·G by a fixed sequence of complete
// projective additions (the formulas of Renes, Costello and Batina), so that
// the private key's value never changes what runs.
#include "soft/sm2_point.h"

#include "soft/bignum.h"
#include "soft/bytes.h"

namespace {

constexpr size_t kN = 8;  // 256 bits in limbs

constexpr uint8_t kP[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                            0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kB[32] = {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E,
                            0x4B, 0xCF, 0x65, 0x09, 0xA7, 0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB,
                            0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                                0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
constexpr uint8_t kGx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                             0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                             0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr uint8_t kGy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                             0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                             0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

struct Field {
    Montgomery mont;
    Limb b[kN];   // b in the form
    Limb a[kN];   // a = -3 in the form
    Limb b3[kN];  // 3b in the form

    Field() {
        Limb p[kN], plainB[kN];
        LimbsFromBigEndian(kP, 32, p, kN);
        mont.Init(p, kN);
        LimbsFromBigEndian(kB, 32, plainB, kN);
        mont.ToForm(plainB, b);
        const Limb three[kN] = {3}, zero[kN] = {};
        mont.ToForm(three, a);
        mont.Sub(zero, a, a);
        mont.Add(b, b, b3);
        mont.Add(b3, b, b3);
    }
};

const Field& Curve() {
    static const Field field;
    return field;
}

// A projective point (X : Y : Z), coordinates in the form; (0 : 1 : 0) is
// the point at infinity.
struct Point {
    Limb x[kN], y[kN], z[kN];
};

// r = u1·v2 + v1·u2, from the products u1·u2 and v1·v2 already made:
// (u1 + v1)(u2 + v2) - u1·u2 - v1·v2. r is none of the inputs.
void CrossSum(const Montgomery& m, const Limb* u1, const Limb* v1, const Limb* u2, const Limb* v2,
              const Limb* uu, const Limb* vv, Limb* r) {
    Limb t[kN];
    m.Add(u1, v1, r);
    m.Add(u2, v2, t);
    m.Mul(r, t, r);
    m.Add(uu, vv, t);
    m.Sub(r, t, r);
}

// P3 = P1 + P2 for any two points, doubling and infinity included (the
// complete formulas for any a, with b3 = 3b).
void AddPoints(const Field& f, const Point& p1, const Point& p2, Point* p3) {
    const Montgomery& m = f.mont;
    Limb t0[kN], t1[kN], t2[kN], t3[kN], t4[kN], t5[kN], x3[kN], y3[kN], z3[kN];
    m.Mul(p1.x, p2.x, t0);
    m.Mul(p1.y, p2.y, t1);
    m.Mul(p1.z, p2.z, t2);
    CrossSum(m, p1.x, p1.y, p2.x, p2.y, t0, t1, t3);  // X1·Y2 + X2·Y1
    CrossSum(m, p1.x, p1.z, p2.x, p2.z, t0, t2, t4);  // X1·Z2 + X2·Z1
    CrossSum(m, p1.y, p1.z, p2.y, p2.z, t1, t2, t5);  // Y1·Z2 + Y2·Z1
    m.Mul(f.a, t4, z3);
    m.Mul(f.b3, t2, x3);
    m.Add(x3, z3, z3);
    m.Sub(t1, z3, x3);
    m.Add(t1, z3, z3);
    m.Mul(x3, z3, y3);
    m.Add(t0, t0, t1);
    m.Add(t1, t0, t1);
    m.Mul(f.a, t2, t2);
    m.Mul(f.b3, t4, t4);
    m.Add(t1, t2, t1);
    m.Sub(t0, t2, t2);
    m.Mul(f.a, t2, t2);
    m.Add(t4, t2, t4);
    m.Mul(t1, t4, t0);
    m.Add(y3, t0, y3);
    m.Mul(t5, t4, t0);
    m.Mul(t3, x3, x3);
    m.Sub(x3, t0, x3);
    m.Mul(t3, t1, t0);
    m.Mul(t5, z3, z3);
    m.Add(z3, t0, z3);
    for (size_t i = 0; i < kN; ++i) {
        p3->x[i] = x3[i];
        p3->y[i] = y3[i];
        p3->z[i] = z3[i];
    }
}

// x in the form inverted modulo p (x^(p-2)); 0 stays 0.
void Invert(const Field& f, const Limb* x, Limb* r) {
    Limb e[kN];
    LimbsFromBigEndian(kP, 32, e, kN);
    e[0] -= 2;  // p ends in FF: no borrow
    f.mont.Exp(x, e, kN, r);
}

// y^2 == x^3 + a·x + b, coordinates in the form.
bool OnCurve(const Field& f, const Limb* x, const Limb* y) {
    const Montgomery& m = f.mont;
    Limb lhs[kN], rhs[kN], t[kN];
    m.Mul(y, y, lhs);
    m.Mul(x, x, rhs);
    m.Mul(rhs, x, rhs);
    m.Mul(f.a, x, t);
    m.Add(rhs, t, rhs);
    m.Add(rhs, f.b, rhs);
    uint8_t a[32], b[32];
    LimbsToBigEndian(lhs, kN, a, 32);
    LimbsToBigEndian(rhs, kN, b, 32);
    return ConstantTimeEqual(a, b, 32);
}

}  // namespace

bool Sm2PairMatches(const uint8_t pub[64], const uint8_t d[32]) {
    const Field& f = Curve();
    const Montgomery& m = f.mont;
    // 1 <= d <= n - 2, that is d - 1 below n - 2.
    Limb k[kN], limit[kN], dm1[kN];
    LimbsFromBigEndian(d, 32, k, kN);
    LimbsFromBigEndian(kOrder, 32, limit, kN);
    limit[0] -= 2;  // n ends in 23: no borrow
    uint64_t borrow = 1;
    for (size_t i = 0; i < kN; ++i) {
        const uint64_t v = static_cast<uint64_t>(k[i]) - borrow;
        dm1[i] = static_cast<Limb>(v);
        borrow = v >> 63;
    }
    const Limb inRange = ~IsZeroMask(k, kN) & LessThanMask(dm1, limit, kN);

    Point g, r;
    Limb plain[kN];
    LimbsFromBigEndian(kGx, 32, plain, kN);
    m.ToForm(plain, g.x);
    LimbsFromBigEndian(kGy, 32, plain, kN);
    m.ToForm(plain, g.y);
    for (size_t i = 0; i < kN; ++i) {
        g.z[i] = m.one[i];
        r.x[i] = 0;
        r.y[i] = m.one[i];
        r.z[i] = 0;
    }
    // From the top bit down: R = 2R, then R + G kept when the bit is set.
    for (size_t bit = 256; bit-- > 0;) {
        Point sum;
        AddPoints(f, r, r, &r);
        AddPoints(f, r, g, &sum);
        const Limb mask = static_cast<Limb>(0) - ((k[bit / 32] >> (bit % 32)) & 1);
        SelectLimbs(mask, sum.x, r.x, r.x, kN);
        SelectLimbs(mask, sum.y, r.y, r.y, kN);
        SelectLimbs(mask, sum.z, r.z, r.z, kN);
        WipeSecret(&sum, sizeof sum);
    }
    Limb zinv[kN], ax[kN], ay[kN];
    Invert(f, r.z, zinv);
    m.Mul(r.x, zinv, ax);
    m.Mul(r.y, zinv, ay);
    m.FromForm(ax, ax);
    m.FromForm(ay, ay);
    uint8_t computed[64];
    LimbsToBigEndian(ax, kN, computed, 32);
    LimbsToBigEndian(ay, kN, computed + 32, 32);
    const bool same = ConstantTimeEqual(computed, pub, 64);
    const bool ok = same && inRange != 0;
    WipeSecret(k, sizeof k);
    WipeSecret(dm1, sizeof dm1);
    WipeSecret(&r, sizeof r);
    WipeSecret(zinv, sizeof zinv);
    WipeSecret(ax, sizeof ax);
    WipeSecret(ay, sizeof ay);
    WipeSecret(computed, sizeof computed);
    return ok;
}

bool Sm2PointOnCurve(const uint8_t pub[64]) {
    const Field& f = Curve();
    Limb p[kN], x[kN], y[kN], fx[kN], fy[kN];
    LimbsFromBigEndian(kP, 32, p, kN);
    LimbsFromBigEndian(pub, 32, x, kN);
    LimbsFromBigEndian(pub + 32, 32, y, kN);
    // Both coordinates field elements (below p); the point at infinity has
    // no affine form, and (0, 0) is not on the curve (b is not 0).
    if (!LessThanMask(x, p, kN) || !LessThanMask(y, p, kN)) return false;
    f.mont.ToForm(x, fx);
    f.mont.ToForm(y, fy);
    return OnCurve(f, fx, fy);
}
