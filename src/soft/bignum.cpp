// Fixed-width arithmetic: every loop runs over the limb counts only and
// choices between values are made with masks, never with branches or indexes
// that depend on the values.
#include "soft/bignum.h"

namespace {

using Wide = uint64_t;

// All ones when x is zero, else 0.
Limb ZeroMask(Limb x) {
    return static_cast<Limb>(0) - static_cast<Limb>((static_cast<Wide>(x) - 1) >> 63);
}

// All ones when the wide value went below zero (its top bit set), else 0.
Limb NegativeMask(Wide x) {
    return static_cast<Limb>(0) - static_cast<Limb>(x >> 63);
}

}  // namespace

void LimbsFromBigEndian(const uint8_t* bytes, size_t length, Limb* out, size_t limbs) {
    for (size_t i = 0; i < limbs; ++i) out[i] = 0;
    for (size_t i = 0; i < length; ++i) {
        const size_t bit = 8 * (length - 1 - i);
        out[bit / kLimbBits] |= static_cast<Limb>(bytes[i]) << (bit % kLimbBits);
    }
}

void LimbsFromLittleEndian(const uint8_t* bytes, size_t length, Limb* out, size_t limbs) {
    for (size_t i = 0; i < limbs; ++i) out[i] = 0;
    for (size_t i = 0; i < length; ++i) out[i / 4] |= static_cast<Limb>(bytes[i]) << (8 * (i % 4));
}

void LimbsToBigEndian(const Limb* in, size_t limbs, uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const size_t bit = 8 * (length - 1 - i);
        bytes[i] =
            bit / kLimbBits < limbs ? static_cast<uint8_t>(in[bit / kLimbBits] >> (bit % kLimbBits)) : 0;
    }
}

Limb LessThanMask(const Limb* a, const Limb* b, size_t limbs) {
    Wide borrow = 0;
    for (size_t i = 0; i < limbs; ++i) borrow = (static_cast<Wide>(a[i]) - b[i] - borrow) >> 63;
    return static_cast<Limb>(0) - static_cast<Limb>(borrow);
}

Limb IsZeroMask(const Limb* a, size_t limbs) {
    Limb any = 0;
    for (size_t i = 0; i < limbs; ++i) any |= a[i];
    return ZeroMask(any);
}

void SelectLimbs(Limb mask, const Limb* a, const Limb* b, Limb* r, size_t limbs) {
    for (size_t i = 0; i < limbs; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

void WipeLimbs(Limb* p, size_t limbs) {
    volatile Limb* q = p;
    while (limbs--) *q++ = 0;
}

bool Montgomery::Init(const Limb* modulus, size_t count) {
    if (count == 0 || count > kMaxLimbs || (modulus[0] & 1) == 0 || modulus[count - 1] == 0) return false;
    if (count == 1 && modulus[0] == 1) return false;
    limbs = count;
    for (size_t i = 0; i < kMaxLimbs; ++i) {
        m[i] = i < count ? modulus[i] : 0;
        rr[i] = one[i] = 0;
    }
    // m^-1 mod 2^32 by Newton's iteration (each step doubles the good bits).
    Limb inv = 1;
    for (int i = 0; i < 5; ++i) inv *= 2 - m[0] * inv;
    minv = static_cast<Limb>(0) - inv;
    // R mod m and R^2 mod m by doubling 1 modulo m.
    Limb x[kMaxLimbs] = {1};
    for (size_t i = 0; i < kLimbBits * count; ++i) Add(x, x, x);
    for (size_t i = 0; i < count; ++i) one[i] = x[i];
    for (size_t i = 0; i < kLimbBits * count; ++i) Add(x, x, x);
    for (size_t i = 0; i < count; ++i) rr[i] = x[i];
    return true;
}

void Montgomery::Mul(const Limb* a, const Limb* b, Limb* r) const {
    const size_t n = limbs;
    Limb t[kMaxLimbs + 2] = {};
    for (size_t i = 0; i < n; ++i) {
        Wide carry = 0;
        for (size_t j = 0; j < n; ++j) {
            const Wide s = static_cast<Wide>(a[j]) * b[i] + t[j] + carry;
            t[j] = static_cast<Limb>(s);
            carry = s >> 32;
        }
        Wide s = static_cast<Wide>(t[n]) + carry;
        t[n] = static_cast<Limb>(s);
        t[n + 1] = static_cast<Limb>(s >> 32);

        const Limb u = t[0] * minv;
        s = static_cast<Wide>(u) * m[0] + t[0];
        carry = s >> 32;
        for (size_t j = 1; j < n; ++j) {
            s = static_cast<Wide>(u) * m[j] + t[j] + carry;
            t[j - 1] = static_cast<Limb>(s);
            carry = s >> 32;
        }
        s = static_cast<Wide>(t[n]) + carry;
        t[n - 1] = static_cast<Limb>(s);
        t[n] = t[n + 1] + static_cast<Limb>(s >> 32);
    }
    // t < 2m: subtract m once unless that goes below zero.
    Limb d[kMaxLimbs];
    Wide borrow = 0;
    for (size_t j = 0; j < n; ++j) {
        const Wide s = static_cast<Wide>(t[j]) - m[j] - borrow;
        d[j] = static_cast<Limb>(s);
        borrow = s >> 63;
    }
    const Limb keep = NegativeMask(static_cast<Wide>(t[n]) - borrow);
    SelectLimbs(keep, t, d, r, n);
    WipeLimbs(t, n + 2);
    WipeLimbs(d, n);
}

void Montgomery::ToForm(const Limb* x, Limb* r) const {
    Mul(x, rr, r);
}

void Montgomery::FromForm(const Limb* x, Limb* r) const {
    const Limb unit[kMaxLimbs] = {1};
    Mul(x, unit, r);
}

void Montgomery::Add(const Limb* a, const Limb* b, Limb* r) const {
    const size_t n = limbs;
    Limb s[kMaxLimbs], d[kMaxLimbs];
    Wide carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const Wide v = static_cast<Wide>(a[i]) + b[i] + carry;
        s[i] = static_cast<Limb>(v);
        carry = v >> 32;
    }
    Wide borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const Wide v = static_cast<Wide>(s[i]) - m[i] - borrow;
        d[i] = static_cast<Limb>(v);
        borrow = v >> 63;
    }
    SelectLimbs(NegativeMask(carry - borrow), s, d, r, n);
}

void Montgomery::Sub(const Limb* a, const Limb* b, Limb* r) const {
    const size_t n = limbs;
    Limb d[kMaxLimbs], e[kMaxLimbs];
    Wide borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const Wide v = static_cast<Wide>(a[i]) - b[i] - borrow;
        d[i] = static_cast<Limb>(v);
        borrow = v >> 63;
    }
    Wide carry = 0;
    for (size_t i = 0; i < n; ++i) {
        const Wide v = static_cast<Wide>(d[i]) + m[i] + carry;
        e[i] = static_cast<Limb>(v);
        carry = v >> 32;
    }
    SelectLimbs(static_cast<Limb>(0) - static_cast<Limb>(borrow), e, d, r, n);
}

void Montgomery::Exp(const Limb* base, const Limb* exponent, size_t exponentLimbs, Limb* r) const {
    const size_t n = limbs;
    constexpr size_t kWindow = 4, kEntries = 1u << kWindow;
    Limb table[kEntries][kMaxLimbs];
    for (size_t i = 0; i < n; ++i) {
        table[0][i] = one[i];
        table[1][i] = base[i];
    }
    for (size_t e = 2; e < kEntries; ++e) Mul(table[e - 1], base, table[e]);

    Limb acc[kMaxLimbs], pick[kMaxLimbs];
    for (size_t i = 0; i < n; ++i) acc[i] = one[i];
    const size_t windows = exponentLimbs * (kLimbBits / kWindow);
    for (size_t w = windows; w-- > 0;) {
        for (size_t s = 0; s < kWindow; ++s) Mul(acc, acc, acc);
        const Limb digit = (exponent[w / 8] >> (kWindow * (w % 8))) & (kEntries - 1);
        // Every entry is read; the one wanted is kept by its mask.
        for (size_t i = 0; i < n; ++i) pick[i] = 0;
        for (size_t e = 0; e < kEntries; ++e) {
            const Limb mask = ZeroMask(static_cast<Limb>(e) ^ digit);
            for (size_t i = 0; i < n; ++i) pick[i] |= table[e][i] & mask;
        }
        Mul(acc, pick, acc);
    }
    for (size_t i = 0; i < n; ++i) r[i] = acc[i];
    WipeLimbs(&table[0][0], kEntries * kMaxLimbs);
    WipeLimbs(acc, n);
    WipeLimbs(pick, n);
}
