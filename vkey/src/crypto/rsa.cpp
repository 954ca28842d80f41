/*
 * Runs the raw RSA operations on fixed-width, little-endian byte strings, with no message padding
 * added or checked. Both entry points check sizes, turn the bytes into OpenSSL numbers, reject an
 * unusable modulus or an input not below it, then exponentiate and write the result back at full
 * width. The private path works modulo each prime and joins the two halves. No state is kept
 * between calls.
 */
#include "crypto/rsa.h"

#include <openssl/bn.h>

#include <memory>

#include "crypto/bn.h"

namespace vkey::crypto {
namespace {

struct MontDeleter {
    void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using Mont = std::unique_ptr<BN_MONT_CTX, MontDeleter>;

Bn FromKeyOrder(std::span<const std::uint8_t> v) {
    return Bn(BN_lebin2bn(v.data(), static_cast<int>(v.size()), nullptr));
}

// Fills the unused high bytes at the end with zeros: 258 in four bytes becomes 02 01 00 00. Fails
// when the number does not fit.
bool ToKeyOrder(const BIGNUM* v, std::span<std::uint8_t> out) {
    return BN_bn2lebinpad(v, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

// An odd prime candidate above 1 (the key does not test primality of what it stores).
bool UsableFactor(const BIGNUM* v) {
    // Zero is even, so it is rejected here too. Montgomery arithmetic needs an odd modulus.
    return BN_is_odd(v) && !BN_is_one(v);
}

}  // namespace

// Small example: p = 11, q = 5, dp = 7, dq = 3, qinv = 9 and input 17 give m1 = 6^7 mod 11 = 8 and
// m2 = 2^3 mod 5 = 3. Then h = 9 · (8 − 3) mod 11 = 1 and the result is 3 + 1 · 5 = 8.
RsaResult RsaPrivateCrt(const RsaCrtKey& key, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const std::size_t width = key.p.size();
    if (width == 0 || key.q.size() != width || key.dp.size() != width || key.dq.size() != width ||
        key.qinv.size() != width || in.size() != 2 * width || out.size() != 2 * width)
        return RsaResult::kBadKey;
    Ctx ctx(BN_CTX_new());
    Bn p = FromKeyOrder(key.p), q = FromKeyOrder(key.q), dp = FromKeyOrder(key.dp), dq = FromKeyOrder(key.dq);
    Bn qinv = FromKeyOrder(key.qinv), c = FromKeyOrder(in);
    Bn n(BN_new()), m1(BN_new()), m2(BN_new()), h(BN_new()), cr(BN_new());
    if (!ctx || !p || !q || !dp || !dq || !qinv || !c || !n || !m1 || !m2 || !h || !cr)
        return RsaResult::kError;
    if (!UsableFactor(p.get()) || !UsableFactor(q.get())) return RsaResult::kBadKey;
    if (BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1) return RsaResult::kError;
    if (static_cast<std::size_t>(BN_num_bytes(n.get())) > in.size()) return RsaResult::kBadKey;
    if (BN_cmp(c.get(), n.get()) >= 0) return RsaResult::kBadInput;

    // Marks the secrets for OpenSSL's constant-time code paths. It comes before the Montgomery
    // setup and the reductions so that those calls already see the flags.
    for (BIGNUM* secret : {p.get(), q.get(), dp.get(), dq.get(), qinv.get(), m1.get(), m2.get(), h.get()})
        BN_set_flags(secret, BN_FLG_CONSTTIME);
    Mont mont_p(BN_MONT_CTX_new()), mont_q(BN_MONT_CTX_new());
    if (!mont_p || !mont_q || BN_MONT_CTX_set(mont_p.get(), p.get(), ctx.get()) != 1 ||
        BN_MONT_CTX_set(mont_q.get(), q.get(), ctx.get()) != 1)
        return RsaResult::kError;
    // m1 = c^dp mod p, m2 = c^dq mod q
    if (BN_nnmod(cr.get(), c.get(), p.get(), ctx.get()) != 1 ||
        BN_mod_exp_mont_consttime(m1.get(), cr.get(), dp.get(), p.get(), ctx.get(), mont_p.get()) != 1 ||
        BN_nnmod(cr.get(), c.get(), q.get(), ctx.get()) != 1 ||
        BN_mod_exp_mont_consttime(m2.get(), cr.get(), dq.get(), q.get(), ctx.get(), mont_q.get()) != 1)
        return RsaResult::kError;
    // h = qinv · (m1 − m2) mod p; m = m2 + h · q
    if (BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get()) != 1 ||
        BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx.get()) != 1 ||
        BN_mul(m1.get(), h.get(), q.get(), ctx.get()) != 1 || BN_add(m1.get(), m1.get(), m2.get()) != 1)
        return RsaResult::kError;
    // m1 now holds the joined result. With h at most p − 1 and m2 at most q − 1, it is at most p ·
    // q − 1 and fits in out.
    if (!ToKeyOrder(m1.get(), out)) return RsaResult::kError;
    return RsaResult::kOk;
}

RsaResult RsaPublic(std::span<const std::uint8_t> n, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out) {
    if (n.empty() || in.size() != n.size() || out.size() != n.size()) return RsaResult::kBadKey;
    Ctx ctx(BN_CTX_new());
    Bn nv = FromKeyOrder(n), c = FromKeyOrder(in), e(BN_new()), m(BN_new());
    if (!ctx || !nv || !c || !e || !m) return RsaResult::kError;
    if (!BN_is_odd(nv.get()) || BN_is_one(nv.get())) return RsaResult::kBadKey;
    if (BN_cmp(c.get(), nv.get()) >= 0) return RsaResult::kBadInput;
    if (BN_set_word(e.get(), kRsaPublicExponent) != 1 ||
        BN_mod_exp(m.get(), c.get(), e.get(), nv.get(), ctx.get()) != 1 || !ToKeyOrder(m.get(), out))
        return RsaResult::kError;
    return RsaResult::kOk;
}

}  // namespace vkey::crypto
