// The library's own modular arithmetic for RSA (1024 and 2048 bits) and the
// SM2 curve (256 bits): numbers of a fixed count of 32-bit limbs, least
// significant limb first, and Montgomery multiplication modulo an odd
// modulus. Every routine's running time and memory access depend only on the
// limb counts, never on the values (no value-dependent branch or index), so
// it may compute with private keys.
#pragma once

#include <cstddef>
#include <cstdint>

using Limb = uint32_t;
constexpr size_t kLimbBits = 32;
constexpr size_t kMaxLimbs = 64;  // 2048 bits

// A number of `limbs` limbs from `length` big-endian bytes (or key-order,
// least significant first), zero-filled above; bytes beyond the limbs'
// width must not be given (length <= 4 * limbs).
void LimbsFromBigEndian(const uint8_t* bytes, size_t length, Limb* out, size_t limbs);
void LimbsFromLittleEndian(const uint8_t* bytes, size_t length, Limb* out, size_t limbs);
// The low `length` bytes of a number, big-endian.
void LimbsToBigEndian(const Limb* in, size_t limbs, uint8_t* bytes, size_t length);

// All ones when a < b, else 0.
Limb LessThanMask(const Limb* a, const Limb* b, size_t limbs);
// All ones when a is zero, else 0.
Limb IsZeroMask(const Limb* a, size_t limbs);
// r = mask ? a : b (mask all ones or 0).
void SelectLimbs(Limb mask, const Limb* a, const Limb* b, Limb* r, size_t limbs);

// Arithmetic modulo an odd modulus m of `limbs` limbs whose top limb is not
// zero, in the Montgomery form x·R mod m with R = 2^(32·limbs).
struct Montgomery {
    size_t limbs;
    Limb m[kMaxLimbs];
    Limb rr[kMaxLimbs];   // R^2 mod m
    Limb one[kMaxLimbs];  // R mod m, the form of 1
    Limb minv;            // -m^-1 mod 2^32

    // False when m is even, its top limb zero or limbs out of range.
    bool Init(const Limb* modulus, size_t count);

    // r = a·b·R^-1 mod m for a, b below m; r may be a or b.
    void Mul(const Limb* a, const Limb* b, Limb* r) const;
    // The form of x (x below m) and back.
    void ToForm(const Limb* x, Limb* r) const;
    void FromForm(const Limb* x, Limb* r) const;
    // r = a ± b mod m for a, b below m (plain or in the form).
    void Add(const Limb* a, const Limb* b, Limb* r) const;
    void Sub(const Limb* a, const Limb* b, Limb* r) const;
    // r = base^exponent mod m, base in the form and the result in the form;
    // the exponent's `exponentLimbs` limbs are all read whatever their
    // value, four bits at a time (so its length is the only thing its
    // timing shows).
    void Exp(const Limb* base, const Limb* exponent, size_t exponentLimbs, Limb* r) const;
};

// Overwrites limbs in a way the compiler does not drop.
void WipeLimbs(Limb* p, size_t limbs);
