// The crypto interface on OpenSSL 3 (EVP only). The only library file that
// includes an OpenSSL header: everything else takes these services through
// platform/crypto.h.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>
#include <new>

#include "platform/crypto.h"

namespace platform {

struct ShaContext {
    EVP_MD_CTX* md;
};

}  // namespace platform

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BuildFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

bool ValidBits(int bits) {
    return bits == 1024 || bits == 2048;
}

// A failed OpenSSL call leaves nothing in the thread's error queue.
bool Failed() {
    ERR_clear_error();
    return false;
}

// An RSA key of n, e and (for a private key) d, as OpenSSL's provider takes it.
Pkey MakeKey(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d) {
    std::unique_ptr<OSSL_PARAM_BLD, BuildFree> build(OSSL_PARAM_BLD_new());
    if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e)) {
        return nullptr;
    }
    if (d != nullptr && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d)) return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0) {
        return nullptr;
    }
    return Pkey(key);
}

bool TakeBn(EVP_PKEY* key, const char* name, uint8_t* field, size_t width) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) <= 0) return false;
    Bn bn(raw);
    return BN_bn2lebinpad(bn.get(), field, static_cast<int>(width)) == static_cast<int>(width);
}

// A modulus in key order of exactly k significant bytes, and odd.
Bn ModulusOf(const uint8_t* modulus, size_t k) {
    Bn n(BN_lebin2bn(modulus, static_cast<int>(k), nullptr));
    if (!n || static_cast<size_t>(BN_num_bytes(n.get())) != k || !BN_is_odd(n.get())) return nullptr;
    return n;
}

// A public exponent OpenSSL takes: odd, 3 or more.
Bn ExponentOf(uint32_t exponent) {
    if (exponent < 3 || (exponent & 1) == 0) return nullptr;
    Bn e(BN_new());
    if (!e || !BN_set_word(e.get(), exponent)) return nullptr;
    return e;
}

// The raw operation (no padding) of a key, public or private, on one k-byte
// block below n.
bool RawOperation(EVP_PKEY* key, bool isPrivate, const uint8_t* input, size_t k, uint8_t* output) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t length = k;
    const bool ok = ctx &&
                    (isPrivate ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) > 0 &&
                    (isPrivate ? EVP_PKEY_decrypt(ctx.get(), output, &length, input, k)
                               : EVP_PKEY_encrypt(ctx.get(), output, &length, input, k)) > 0 &&
                    length == k;
    return ok || Failed();
}

}  // namespace

namespace platform {

bool RandomBytes(uint8_t* out, size_t n) {
    while (n > 0) {
        const int piece = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(out, piece) != 1) return Failed();
        out += piece;
        n -= static_cast<size_t>(piece);
    }
    return true;
}

ShaContext* NewShaContext(ShaKind kind) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr) return nullptr;
    if (EVP_DigestInit_ex(md, kind == ShaKind::kSha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        Failed();
        return nullptr;
    }
    ShaContext* ctx = new (std::nothrow) ShaContext{md};
    if (ctx == nullptr) EVP_MD_CTX_free(md);
    return ctx;
}

bool UpdateSha(ShaContext* ctx, const uint8_t* data, size_t n) {
    if (ctx == nullptr || (data == nullptr && n > 0)) return false;
    if (n == 0) return true;
    return EVP_DigestUpdate(ctx->md, data, n) == 1 || Failed();
}

bool FinishSha(ShaContext* ctx, uint8_t* digest, size_t* length) {
    *length = 0;
    if (ctx == nullptr) return false;
    unsigned int n = 0;
    if (static_cast<size_t>(EVP_MD_CTX_get_size(ctx->md)) > kShaMaxDigestSize ||
        EVP_DigestFinal_ex(ctx->md, digest, &n) != 1) {
        return Failed();
    }
    *length = n;
    return true;
}

void FreeShaContext(ShaContext* ctx) {
    if (ctx == nullptr) return;
    EVP_MD_CTX_free(ctx->md);  // wipes the running state
    delete ctx;
}

bool GenerateRsaKeyPair(int bits, RsaKeyParts* out) {
    out->Clear();
    if (!ValidBits(bits)) return false;
    const size_t k = static_cast<size_t>(bits) / 8;
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    Bn e(BN_new());
    EVP_PKEY* raw = nullptr;
    if (!ctx || !e || !BN_set_word(e.get(), kRsaDefaultExponent) || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
        return Failed();
    }
    Pkey key(raw);
    const bool ok = TakeBn(raw, OSSL_PKEY_PARAM_RSA_N, out->n, k) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_E, out->e, sizeof(out->e)) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_D, out->d, k) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_FACTOR1, out->p, k / 2) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_FACTOR2, out->q, k / 2) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1, out->dp, k / 2) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_EXPONENT2, out->dq, k / 2) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, out->qinv, k / 2);
    if (!ok) {
        out->Clear();
        return Failed();
    }
    return true;
}

bool RsaPublicRaw(int bits, const uint8_t* modulus, uint32_t exponent, const uint8_t* input,
                  size_t inputLength, uint8_t* output) {
    if (!ValidBits(bits) || modulus == nullptr || input == nullptr || output == nullptr) return false;
    const size_t k = static_cast<size_t>(bits) / 8;
    if (inputLength != k) return false;
    Bn n = ModulusOf(modulus, k), e = ExponentOf(exponent);
    if (!n || !e) return false;
    Pkey key = MakeKey(n.get(), e.get(), nullptr);
    if (!key) return Failed();
    return RawOperation(key.get(), false, input, k, output);
}

bool RsaPrivateRaw(int bits, const uint8_t* modulus, uint32_t exponent, const uint8_t* privateExponent,
                   const uint8_t* input, size_t inputLength, uint8_t* output) {
    if (!ValidBits(bits) || modulus == nullptr || privateExponent == nullptr || input == nullptr ||
        output == nullptr) {
        return false;
    }
    const size_t k = static_cast<size_t>(bits) / 8;
    if (inputLength != k) return false;
    Bn n = ModulusOf(modulus, k), e = ExponentOf(exponent);
    // d in secure memory, so that the key's parameters holding it are
    // wiped when freed.
    Bn d(BN_secure_new());
    if (d && BN_lebin2bn(privateExponent, static_cast<int>(k), d.get()) == nullptr) d.reset();
    if (!n || !e || !d || BN_is_zero(d.get()) || BN_ucmp(d.get(), n.get()) >= 0) return false;
    Pkey key = MakeKey(n.get(), e.get(), d.get());
    if (!key) return Failed();
    return RawOperation(key.get(), true, input, k, output);
}

}  // namespace platform
