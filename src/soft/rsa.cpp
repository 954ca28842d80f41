/*
 * Generates, parses and applies RSA keys through OpenSSL's EVP interface. Key numbers lie least
 * significant byte first in fixed-width fields, while data blocks are big-endian, so numbers are
 * converted when they enter or leave a BIGNUM. The padding routines share two lazily built
 * identity keys; the operations on caller-given keys build a fresh EVP_PKEY for each call. In both
 * cases a context must be initialised for its operation before the padding mode is set. Failures
 * of OpenSSL calls in the exported routines empty the thread's error queue before false is
 * returned.
 */
#include "soft/rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

namespace {

// Zeroes the number's memory before freeing it, since private exponents and primes also travel
// through Bn.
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

// An RSA key of n, e and (for a private key) d, as OpenSSL's provider takes it.
Pkey MakeKey(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d) {
    std::unique_ptr<OSSL_PARAM_BLD, BuildFree> build(OSSL_PARAM_BLD_new());
    if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e)) {
        return nullptr;
    }
    // d goes in only for a private key, and the selection passed to EVP_PKEY_fromdata below
    // follows the same test, so the parameters and the requested key type agree.
    if (d != nullptr && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d)) return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // EVP_PKEY_fromdata allocates the key into this raw pointer; ownership passes to the Pkey on
    // return.
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0) {
        return nullptr;
    }
    return Pkey(key);
}

// The padding routines run through OpenSSL's own PKCS #1 v1.5 code by way of
// a key whose operation is the identity: n = 2^(8k) - 1, e = d = 1. A padded
// block (its first byte 00) is below n, so the raw operation leaves it as it
// is and only the padding step acts. One such key per block size, made once.
EVP_PKEY* UnitKey(size_t k) {
    // For 128 bytes, setting bit 1024 of a zero number gives 2^1024, and subtracting 1 leaves 1024
    // one bits, which fill exactly 128 bytes.
    auto make = [](size_t bytes) -> EVP_PKEY* {
        Bn n(BN_new()), one(BN_new());
        if (!n || !one || !BN_set_bit(n.get(), static_cast<int>(8 * bytes)) || !BN_sub_word(n.get(), 1) ||
            !BN_one(one.get())) {
            return nullptr;
        }
        return MakeKey(n.get(), one.get(), one.get()).release();
    };
    // Function-local statics are initialised once even when threads race here. The keys are
    // released from their owner and kept for the life of the process, so callers must not free
    // them. A key that could not be made stays null, and each later request for that size fails
    // too.
    static EVP_PKEY* const unit1024 = make(128);
    static EVP_PKEY* const unit2048 = make(256);
    if (k == 128) return unit1024;
    if (k == 256) return unit2048;
    return nullptr;
}

// The init function chooses the operation (sign, encrypt or decrypt) and has to run before the
// padding can be set. A null key, as UnitKey gives for an unsupported block size, simply becomes a
// null context, so callers need to test only the context.
Ctx PaddingContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
    if (key == nullptr) return nullptr;
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return nullptr;
    return ctx;
}

// A failed OpenSSL call leaves nothing in the thread's error queue.
bool Failed() {
    ERR_clear_error();
    return false;
}

// Clears a type-2 decryption of the implicit rejection of newer OpenSSL
// releases: an invalid padding is a failure, never a made-up message.
bool ExplicitRejection(EVP_PKEY_CTX* ctx) {
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // The parameter holds a pointer to this variable, which therefore has to live until
    // EVP_PKEY_CTX_set_params returns.
    unsigned int off = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
                           OSSL_PARAM_construct_end()};
    return EVP_PKEY_CTX_set_params(ctx, params) > 0;
#else
    (void)ctx;
    return true;
#endif
}

// Copies one number of the key into a fixed-width field. OpenSSL allocates the BIGNUM, and Bn
// wipes and frees it. BN_bn2lebinpad fills the high end with zeros and returns -1 if the number
// does not fit, so 65537 in a 4-byte field becomes 01 00 01 00 and an oversized value is a failure
// rather than a truncation.
bool TakeBn(EVP_PKEY* key, const char* name, uint8_t* field, size_t width) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) <= 0) return false;
    Bn bn(raw);
    return BN_bn2lebinpad(bn.get(), field, static_cast<int>(width)) == static_cast<int>(width);
}

// A modulus in key order of exactly k significant bytes, and odd.
Bn ModulusOf(const uint8_t* modulus, size_t k) {
    Bn n(BN_lebin2bn(modulus, static_cast<int>(k), nullptr));
    // Counting significant bytes means the top byte, modulus[k - 1], must not be zero; a 1024-bit
    // modulus offered as a 2048-bit one is refused here.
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

// ---- DER ---------------------------------------------------------------------

struct DerReader {
    const uint8_t* at;
    size_t left;

    // A tag and its length (short form, 81 or 82), the value lying within
    // what is left. On success `at` is at the value.
    bool Header(uint8_t tag, size_t* length) {
        if (left < 2 || at[0] != tag) return false;
        size_t used = 2;
        size_t n = at[1];
        if (at[1] == 0x81) {
            if (left < 3) return false;
            n = at[2];
            used = 3;
        } else if (at[1] == 0x82) {
            if (left < 4) return false;
            // The long form 82 04 A4 gives 0x04A4, or 1188 value bytes, after a header of four
            // bytes.
            n = static_cast<size_t>(at[2]) << 8 | at[3];
            used = 4;
        } else if (at[1] >= 0x80) {
            // The indefinite length (80) and lengths of three or more bytes end here.
            return false;
        }
        at += used;
        left -= used;
        // The header has already been taken off `left`, so this compares the value alone with the
        // bytes that really follow it.
        if (n > left) return false;
        *length = n;
        return true;
    }

    // A non-negative INTEGER of at most `width` significant bytes into
    // `field` in key order (least significant byte first, so a shorter value
    // lies at the low end); *significant its length without leading zeros.
    bool Integer(uint8_t* field, size_t width, size_t* significant) {
        size_t n = 0;
        // An empty INTEGER is refused before its first byte is looked at below.
        if (!Header(0x02, &n) || n == 0) return false;
        const uint8_t* v = at;
        at += n;
        left -= n;
        if (v[0] & 0x80) return false;  // negative
        // DER puts a 00 before a number whose top bit is set, so a full 1024-bit modulus arrives
        // as 129 bytes and is counted as 128 here. The value zero ends with n = 0 and writes
        // nothing to the field.
        while (n > 0 && v[0] == 0) {
            ++v;
            --n;
        }
        if (n > width) return false;
        // Only the low n bytes are written; the rest of the field keeps its content, so the caller
        // has to zero it beforehand.
        for (size_t i = 0; i < n; ++i) field[i] = v[n - 1 - i];
        *significant = n;
        return true;
    }
};

// Reads the numbers in their fixed order straight into *out and may leave it half filled on
// failure. ParseRsaPrivateKeyDer clears it before the call, which the short values rely on, and
// again after a failure.
bool ParseInto(const uint8_t* der, size_t length, int bits, RsaKeyParts* out) {
    const size_t k = static_cast<size_t>(bits) / 8, half = k / 2;
    // The SEQUENCE: 30 82 and a two-byte length, within the data.
    if (length < 4 || der[0] != 0x30 || der[1] != 0x82) return false;
    DerReader whole{der, length};
    size_t sequence = 0;
    if (!whole.Header(0x30, &sequence)) return false;
    // A second reader limited to the SEQUENCE's own length keeps the INTEGERs from reaching into
    // bytes that follow it.
    DerReader r{whole.at, sequence};

    size_t n = 0;
    uint8_t version[1] = {};
    // Version 0 has no significant bytes and leaves the zero in place; version 1 is stored and
    // then refused.
    if (!r.Integer(version, 1, &n) || version[0] != 0) return false;
    if (!r.Integer(out->n, k, &n) || n != k) return false;
    if (!r.Integer(out->e, sizeof(out->e), &n)) return false;
    const uint8_t f4[4] = {0x01, 0x00, 0x01, 0x00};  // 65537 in key order
    // Comparing all four bytes also covers shorter encodings, since the unused high bytes are
    // zero.
    if (std::memcmp(out->e, f4, sizeof(f4)) != 0) return false;
    if (!r.Integer(out->d, k, &n)) return false;
    uint8_t* const crt[] = {out->p, out->q, out->dp, out->dq, out->qinv};
    for (uint8_t* field : crt) {
        if (!r.Integer(field, half, &n)) return false;
    }
    return r.left == 0;  // nothing more in the SEQUENCE: a two-prime key
}

}  // namespace

RsaKeyParts::RsaKeyParts() {
    Clear();
}
RsaKeyParts::~RsaKeyParts() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to
    // die. Wiping the whole object is allowed because it holds nothing but byte arrays.
    OPENSSL_cleanse(this, sizeof(*this));
}
void RsaKeyParts::Clear() {
    OPENSSL_cleanse(this, sizeof(*this));
}

// The two buffers must not overlap: reversing in place would overwrite bytes that the second half
// of the loop still has to read.
void ReverseBytes(const uint8_t* in, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

bool SoftGenerateRsaKey(int bits, RsaKeyParts* out) {
    // Clearing first means that the early returns below also leave no old key behind.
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
    // From here the key is freed on every path; raw is only borrowed by the TakeBn calls.
    Pkey key(raw);
    const bool ok = TakeBn(raw, OSSL_PKEY_PARAM_RSA_N, out->n, k) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_E, out->e, sizeof(out->e)) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_D, out->d, k) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_FACTOR1, out->p, k / 2) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_FACTOR2, out->q, k / 2) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1, out->dp, k / 2) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_EXPONENT2, out->dq, k / 2) &&
                    TakeBn(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, out->qinv, k / 2);
    // A failure partway would leave some private numbers in *out, so all of it is wiped.
    if (!ok) {
        out->Clear();
        return Failed();
    }
    return true;
}

bool ParseRsaPrivateKeyDer(const uint8_t* der, size_t length, int bits, RsaKeyParts* out) {
    out->Clear();
    if (der == nullptr || !ValidBits(bits)) return false;
    if (ParseInto(der, length, bits, out)) return true;
    out->Clear();
    return false;
}

// Signs under the identity key with no digest set, so OpenSSL pads the data as it stands and adds
// no digest identifier. The private operation with d = 1 then returns the padded block itself. For
// k = 128 the data may be up to 117 bytes long.
bool AddPkcs1Type1(const uint8_t* data, size_t n, uint8_t* block, size_t k) {
    if (n + kPkcs1Overhead > k) return false;
    Ctx ctx = PaddingContext(UnitKey(k), EVP_PKEY_sign_init);
    size_t length = k;
    // Gives OpenSSL a non-null pointer when the message is empty, in which case data itself may be
    // null.
    const uint8_t none = 0;
    if (!ctx || EVP_PKEY_sign(ctx.get(), block, &length, n > 0 ? data : &none, n) <= 0 || length != k)
        return Failed();
    return true;
}

// The same detour as AddPkcs1Type1, but through encryption, whose PKCS #1 padding is type 2. The
// random filler makes the block differ from call to call for the same data.
bool AddPkcs1Type2(const uint8_t* data, size_t n, uint8_t* block, size_t k) {
    if (n + kPkcs1Overhead > k) return false;
    Ctx ctx = PaddingContext(UnitKey(k), EVP_PKEY_encrypt_init);
    size_t length = k;
    const uint8_t none = 0;
    if (!ctx || EVP_PKEY_encrypt(ctx.get(), block, &length, n > 0 ? data : &none, n) <= 0 || length != k)
        return Failed();
    return true;
}

// Decrypts under the identity key, so only the removal of the padding has an effect. The length
// passed in is the room in out, and on success it comes back as the message length. Block sizes
// other than 128 and 256 fail because UnitKey has no key for them.
bool CheckPkcs1Type2(const uint8_t* block, size_t k, uint8_t* out, size_t* outLength) {
    *outLength = 0;
    Ctx ctx = PaddingContext(UnitKey(k), EVP_PKEY_decrypt_init);
    size_t length = k;
    // Implicit rejection has to be switched off before decrypting; otherwise a release that has it
    // would report success with a synthetic message for invalid padding.
    if (!ctx || !ExplicitRejection(ctx.get()) || EVP_PKEY_decrypt(ctx.get(), out, &length, block, k) <= 0)
        return Failed();
    *outLength = length;
    return true;
}

bool SoftRsaPublicOperation(int bits, const uint8_t* modulus, uint32_t exponent, const uint8_t* input,
                            size_t inputLength, uint8_t* output, size_t* outLength) {
    if (outLength == nullptr) return false;
    *outLength = 0;
    if (!ValidBits(bits) || modulus == nullptr || input == nullptr || output == nullptr) return false;
    const size_t k = static_cast<size_t>(bits) / 8;
    if (inputLength != k) return false;
    Bn n = ModulusOf(modulus, k), e = ExponentOf(exponent);
    if (!n || !e) return false;
    Pkey key = MakeKey(n.get(), e.get(), nullptr);
    if (!key) return Failed();
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t length = k;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), output, &length, input, inputLength) <= 0 || length != k) {
        return Failed();
    }
    *outLength = length;
    return true;
}

bool SoftRsaPrivateDecrypt(int bits, const uint8_t* privateExponent, const uint8_t* modulus,
                           uint32_t exponent, const uint8_t* input, size_t inputLength, uint8_t* output,
                           size_t capacity, size_t* outLength) {
    if (outLength == nullptr) return false;
    *outLength = 0;
    if (!ValidBits(bits) || privateExponent == nullptr || modulus == nullptr || input == nullptr ||
        output == nullptr) {
        return false;
    }
    const size_t k = static_cast<size_t>(bits) / 8;
    if (inputLength != k) return false;
    Bn n = ModulusOf(modulus, k), e = ExponentOf(exponent);
    Bn d(BN_lebin2bn(privateExponent, static_cast<int>(k), nullptr));
    // d has to lie between 1 and n - 1. Whether it really belongs to n and e is not checked here.
    if (!n || !e || !d || BN_is_zero(d.get()) || BN_ucmp(d.get(), n.get()) >= 0) return false;
    Pkey key = MakeKey(n.get(), e.get(), d.get());
    if (!key) return Failed();
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The message is recovered into a local buffer of full modulus size, so its length can be
    // compared with the caller's capacity before a byte of output is written.
    uint8_t plain[kRsaMaxModulus];
    size_t length = k;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
              ExplicitRejection(ctx.get()) &&
              EVP_PKEY_decrypt(ctx.get(), plain, &length, input, inputLength) > 0;
    if (ok && length <= capacity) {
        std::memcpy(output, plain, length);
        *outLength = length;
    } else {
        ok = false;
        // Reached both when OpenSSL fails and when a valid message is too long; in the second case
        // there may be no error to clear, which does no harm.
        ERR_clear_error();
    }
    // Runs on success and failure alike, as the buffer may hold the decrypted message.
    OPENSSL_cleanse(plain, sizeof(plain));
    return ok;
}
