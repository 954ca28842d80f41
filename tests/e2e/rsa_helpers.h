// OpenSSL as the peer of the RSA tests: keys, blobs, raw PKCS #1 v1.5
// signatures and encryptions, the wrapping of an encryption pair for
// SKF_ImportRSAKeyPair, SM4 ECB.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "evp_crypt.h"
#include "openssl_ptr.h"
#include "skf.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

using Pkey = ossl::Pkey;
using PkeyCtx = ossl::PkeyCtx;

// EVP_RSA_gen uses the public exponent 65537, the value BlobOf writes without asking the key.
inline Pkey GenerateOpenSslKey(int bits) {
    return Pkey(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

// Returns the number big-endian, padded with leading zeros to `width` bytes. The result is empty
// if the key lacks the parameter or the number needs more than `width` bytes.
inline Bytes BnParam(const EVP_PKEY* key, const char* name, size_t width) {
    BIGNUM* bn = nullptr;
    Bytes out(width);
    // `bn` starts as null, so OpenSSL allocates it and this function has to free it on both paths.
    if (EVP_PKEY_get_bn_param(key, name, &bn) <= 0 ||
        BN_bn2binpad(bn, out.data(), static_cast<int>(width)) < 0)
        out.clear();
    BN_clear_free(bn);
    return out;
}

// Counts bytes without leading zeros: a 64-byte CRT component whose top byte is 0 gives 63 or
// less.
inline size_t SignificantBytes(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    const size_t n = static_cast<size_t>(BN_num_bytes(bn));
    BN_clear_free(bn);
    return n;
}

// The modulus, big-endian, k bytes.
inline Bytes Modulus(const EVP_PKEY* key) {
    return BnParam(key, OSSL_PKEY_PARAM_RSA_N, static_cast<size_t>(EVP_PKEY_get_size(key)));
}

// The exponent is fixed at 65537, so a test whose key has another one must overwrite it in the
// returned blob.
inline RSAPUBLICKEYBLOB BlobOf(const EVP_PKEY* key) {
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    const Bytes n = Modulus(key);
    // Right-aligned: the 128 bytes of a 1024-bit modulus start at offset 128 of the 256-byte
    // field, and the zeros before them come from the `{}` above.
    std::memcpy(blob.Modulus + sizeof(blob.Modulus) - n.size(), n.data(), n.size());
    const BYTE f4[4] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(blob.PublicExponent, f4, 4);
    return blob;
}

// A public key from a blob (its right-aligned modulus of BitLen/8 bytes, e 65537).
inline Pkey KeyOfBlob(const RSAPUBLICKEYBLOB& blob) {
    // BitLen must not exceed the size of the Modulus field, because k sets where the read starts.
    const size_t k = blob.BitLen / 8;
    BIGNUM* n = BN_bin2bn(blob.Modulus + sizeof(blob.Modulus) - k, static_cast<int>(k), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    // Two entries are filled in below; the third stays as the terminator.
    OSSL_PARAM params[] = {OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END};
    // OSSL_PARAM carries integers in native byte order, unlike the big-endian blob. The params
    // only point at these buffers, so they must live until EVP_PKEY_fromdata returns.
    Bytes nle(k), ele(4);
    BN_bn2nativepad(n, nle.data(), static_cast<int>(k));
    BN_bn2nativepad(e, ele.data(), 4);
    params[0] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, nle.data(), k);
    params[1] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, ele.data(), 4);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Stays null if the import fails, so a caller can test the returned Pkey against nullptr.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    BN_free(n);
    BN_free(e);
    return Pkey(key);
}

// PKCS #1 v1.5 type 1 over the bytes as they are (no digest).
inline Bytes RawSign(EVP_PKEY* key, const Bytes& data) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes sig(n);
    // No digest is set on the context, so the data is padded without a DigestInfo and may be at
    // most k - 11 bytes. Failure gives an empty result.
    if (EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), sig.data(), &n, data.data(), data.size()) <= 0) {
        return {};
    }
    sig.resize(n);
    return sig;
}

inline bool RawVerify(EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The final call returns 0 for a mismatch and may be negative for an error, hence the
    // comparison with 1.
    return EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// With RSA_NO_PADDING the data must be exactly k bytes; that is how a test builds a block whose
// padding is wrong.
inline Bytes Encrypt(EVP_PKEY* key, const Bytes& data, int padding = RSA_PKCS1_PADDING) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes out(n);
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &n, data.data(), data.size()) <= 0) {
        return {};
    }
    out.resize(n);
    return out;
}

inline Bytes Decrypt(EVP_PKEY* key, const Bytes& data) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(key));
    Bytes out(n);
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &n, data.data(), data.size()) <= 0) {
        return {};
    }
    out.resize(n);
    return out;
}

// The PKCS #1 RSAPrivateKey DER of a key.
inline Bytes PrivateDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With `der` null, i2d_PrivateKey allocates the buffer. An error gives a negative length,
    // which becomes an empty result.
    const int n = i2d_PrivateKey(key, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

inline Bytes Sm4Ecb(const Bytes& key, const Bytes& data, bool encrypt) {
    return fakes::EvpCrypt(EVP_sm4_ecb(), key.data(), nullptr, encrypt, data);
}

// An encryption pair wrapped for a container whose signature public key is
// `signKey`: a 16-byte SM4 key under PKCS #1 v1.5 type 2, and the DER
// private key, zero-padded to 16 bytes, under SM4 ECB.
struct WrappedPair {
    // Kept in clear so that a test can encrypt a different private key under the same wrapped key.
    Bytes sessionKey;
    Bytes wrappedKey;
    Bytes encryptedKey;
};
// Only the public half of `signKey` is used, so KeyOfBlob's result will do; `pair` must hold its
// private key.
inline WrappedPair WrapPair(EVP_PKEY* signKey, EVP_PKEY* pair, const Bytes& sessionKey) {
    WrappedPair w;
    w.sessionKey = sessionKey;
    w.wrappedKey = Encrypt(signKey, sessionKey);
    Bytes der = PrivateDer(pair);
    // Rounds up to whole blocks: 609 bytes become (609 + 15) / 16 * 16 = 624, and 608 stay 608.
    // DER states its own length, so the zeros can be told from the key.
    der.resize((der.size() + 15) / 16 * 16, 0);
    w.encryptedKey = Sm4Ecb(sessionKey, der, true);
    return w;
}

}  // namespace e2e
