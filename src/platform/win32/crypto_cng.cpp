// The crypto interface on Windows CNG (bcrypt.dll): the system generator,
// SHA-1 and SHA-256 hash objects, RSA key generation with the export of every
// component, and the raw public operation. Where CNG has no routine for a
// raw operation (the private operation from n, e and d alone: CNG imports a
// private key only with its primes; or a public raw operation the system
// refuses, as Wine's bcrypt does), the library's own arithmetic computes it
// (SoftRsaRaw), whose time and memory access depend only on the sizes.
//
// The provider handles are opened once, at first use, and kept for the
// life of the process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstring>
#include <new>

#include "platform/crypto.h"
#include "soft/bignum.h"
#include "soft/bytes.h"

#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif

namespace platform {

struct ShaContext {
    BCRYPT_HASH_HANDLE hash;
    uint8_t* object;  // the hash object's memory, owned here
    ULONG objectLength;
    ULONG digestLength;
};

}  // namespace platform

namespace {

// One provider per algorithm, opened at first use (null when it cannot be).
struct Provider {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ULONG objectLength = 0;  // hash providers: the hash object's size
    ULONG digestLength = 0;

    Provider(LPCWSTR algorithm, bool hash) {
        if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) {
            handle = nullptr;
            return;
        }
        if (!hash) return;
        ULONG got = 0;
        if (!NT_SUCCESS(BCryptGetProperty(handle, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength, &got,
                                          0)) ||
            !NT_SUCCESS(BCryptGetProperty(handle, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digestLength),
                                          sizeof digestLength, &got, 0)) ||
            digestLength > platform::kShaMaxDigestSize) {
            BCryptCloseAlgorithmProvider(handle, 0);
            handle = nullptr;
        }
    }
};

const Provider& Sha1Provider() {
    static const Provider p(BCRYPT_SHA1_ALGORITHM, true);
    return p;
}
const Provider& Sha256Provider() {
    static const Provider p(BCRYPT_SHA256_ALGORITHM, true);
    return p;
}
const Provider& RsaProvider() {
    static const Provider p(BCRYPT_RSA_ALGORITHM, false);
    return p;
}

bool ValidBits(int bits) {
    return bits == 1024 || bits == 2048;
}

// A public RSA key of CNG from n (key order, k bytes) and e.
BCRYPT_KEY_HANDLE ImportPublicKey(const uint8_t* modulus, size_t k, uint32_t exponent) {
    const Provider& rsa = RsaProvider();
    if (rsa.handle == nullptr) return nullptr;
    uint8_t blob[sizeof(BCRYPT_RSAKEY_BLOB) + 4 + kRsaMaxModulus] = {};
    BCRYPT_RSAKEY_BLOB header = {};
    header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
    header.BitLength = static_cast<ULONG>(8 * k);
    header.cbPublicExp = 4;
    header.cbModulus = static_cast<ULONG>(k);
    std::memcpy(blob, &header, sizeof header);
    uint8_t* at = blob + sizeof header;
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(exponent >> (8 * (3 - i)));  // big-endian
    ReverseBytes(modulus, k, at + 4);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!NT_SUCCESS(BCryptImportKeyPair(rsa.handle, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob,
                                        static_cast<ULONG>(sizeof header + 4 + k), 0))) {
        return nullptr;
    }
    return key;
}

// A big-endian number of `length` bytes into a key-order field of `width`
// bytes: false when it is wider (leading zeros excepted).
bool TakeNumber(const uint8_t* bigEndian, size_t length, uint8_t* field, size_t width) {
    size_t skip = 0;
    while (skip < length && bigEndian[skip] == 0) ++skip;
    if (length - skip > width) return false;
    std::memset(field, 0, width);
    for (size_t i = 0; i < length - skip; ++i) field[i] = bigEndian[length - 1 - i];
    return true;
}

// The checks both raw operations make before computing: bits, a modulus of
// k significant bytes and odd, an odd exponent of 3 or more, an input of k
// bytes below n. The input is public, so comparing it by value is harmless.
bool ValidRawArguments(int bits, const uint8_t* modulus, uint32_t exponent, const uint8_t* input,
                       size_t inputLength, const uint8_t* output) {
    if (!ValidBits(bits) || modulus == nullptr || input == nullptr || output == nullptr) return false;
    const size_t k = static_cast<size_t>(bits) / 8;
    if (inputLength != k || modulus[k - 1] == 0 || (modulus[0] & 1) == 0) return false;
    if (exponent < 3 || (exponent & 1) == 0) return false;
    for (size_t i = 0; i < k; ++i) {  // big-endian input against key-order n
        const uint8_t a = input[i], b = modulus[k - 1 - i];
        if (a != b) return a < b;
    }
    return false;  // equal to n
}

}  // namespace

namespace platform {

bool RandomBytes(uint8_t* out, size_t n) {
    while (n > 0) {
        const ULONG piece = n > 0x10000000u ? 0x10000000u : static_cast<ULONG>(n);
        if (!NT_SUCCESS(BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += piece;
        n -= piece;
    }
    return true;
}

ShaContext* NewShaContext(ShaKind kind) {
    const Provider& p = kind == ShaKind::kSha1 ? Sha1Provider() : Sha256Provider();
    if (p.handle == nullptr) return nullptr;
    ShaContext* ctx = new (std::nothrow) ShaContext{nullptr, nullptr, p.objectLength, p.digestLength};
    if (ctx == nullptr) return nullptr;
    ctx->object = new (std::nothrow) uint8_t[p.objectLength > 0 ? p.objectLength : 1];
    if (ctx->object == nullptr ||
        !NT_SUCCESS(BCryptCreateHash(p.handle, &ctx->hash, ctx->object, p.objectLength, nullptr, 0, 0))) {
        delete[] ctx->object;
        delete ctx;
        return nullptr;
    }
    return ctx;
}

bool UpdateSha(ShaContext* ctx, const uint8_t* data, size_t n) {
    if (ctx == nullptr || (data == nullptr && n > 0)) return false;
    while (n > 0) {
        const ULONG piece = n > 0x10000000u ? 0x10000000u : static_cast<ULONG>(n);
        if (!NT_SUCCESS(BCryptHashData(ctx->hash, const_cast<PUCHAR>(data), piece, 0))) return false;
        data += piece;
        n -= piece;
    }
    return true;
}

bool FinishSha(ShaContext* ctx, uint8_t* digest, size_t* length) {
    *length = 0;
    if (ctx == nullptr || !NT_SUCCESS(BCryptFinishHash(ctx->hash, digest, ctx->digestLength, 0)))
        return false;
    *length = ctx->digestLength;
    return true;
}

void FreeShaContext(ShaContext* ctx) {
    if (ctx == nullptr) return;
    BCryptDestroyHash(ctx->hash);
    WipeSecret(ctx->object, ctx->objectLength);
    delete[] ctx->object;
    delete ctx;
}

bool GenerateRsaKeyPair(int bits, RsaKeyParts* out) {
    out->Clear();
    const Provider& rsa = RsaProvider();
    if (!ValidBits(bits) || rsa.handle == nullptr) return false;
    const size_t k = static_cast<size_t>(bits) / 8, half = k / 2;
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!NT_SUCCESS(BCryptGenerateKeyPair(rsa.handle, &key, static_cast<ULONG>(bits), 0))) return false;
    // CNG's default public exponent is 65537; it is checked below.
    bool ok = NT_SUCCESS(BCryptFinalizeKeyPair(key, 0));
    ULONG size = 0;
    ok = ok && NT_SUCCESS(BCryptExportKey(key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0));
    uint8_t* blob = ok ? new (std::nothrow) uint8_t[size] : nullptr;
    ULONG written = 0;
    ok = blob != nullptr &&
         NT_SUCCESS(BCryptExportKey(key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, blob, size, &written, 0));
    BCryptDestroyKey(key);
    if (ok) {
        // Header, then e, n, p, q, dp, dq, qinv, d: each big-endian, of the
        // sizes the header gives; every size is checked against the blob.
        BCRYPT_RSAKEY_BLOB header;
        ok = written >= sizeof header;
        if (ok) std::memcpy(&header, blob, sizeof header);
        const size_t e = ok ? header.cbPublicExp : 0, n = ok ? header.cbModulus : 0;
        const size_t p = ok ? header.cbPrime1 : 0, q = ok ? header.cbPrime2 : 0;
        const size_t need = sizeof header + e + 2 * n + 3 * p + 2 * q;
        ok = ok && header.Magic == BCRYPT_RSAFULLPRIVATE_MAGIC &&
             header.BitLength == static_cast<ULONG>(bits) && e <= k && n == k && p <= k && q <= k &&
             need <= written;
        if (ok) {
            const uint8_t* at = blob + sizeof header;
            struct {
                size_t length;
                uint8_t* field;
                size_t width;
            } parts[] = {{e, out->e, sizeof out->e}, {n, out->n, k},     {p, out->p, half},
                         {q, out->q, half},          {p, out->dp, half}, {q, out->dq, half},
                         {p, out->qinv, half},       {n, out->d, k}};
            for (const auto& part : parts) {
                ok = ok && TakeNumber(at, part.length, part.field, part.width);
                at += part.length;
            }
            const uint8_t f4[4] = {0x01, 0x00, 0x01, 0x00};  // 65537 in key order
            ok = ok && std::memcmp(out->e, f4, sizeof f4) == 0 && out->n[k - 1] != 0;
        }
    }
    if (blob != nullptr) {
        WipeSecret(blob, size);
        delete[] blob;
    }
    if (!ok) out->Clear();
    return ok;
}

bool RsaPublicRaw(int bits, const uint8_t* modulus, uint32_t exponent, const uint8_t* input,
                  size_t inputLength, uint8_t* output) {
    if (!ValidRawArguments(bits, modulus, exponent, input, inputLength, output)) return false;
    const size_t k = static_cast<size_t>(bits) / 8;
    if (BCRYPT_KEY_HANDLE key = ImportPublicKey(modulus, k, exponent)) {
        ULONG written = 0;
        const NTSTATUS status =
            BCryptEncrypt(key, const_cast<PUCHAR>(input), static_cast<ULONG>(k), nullptr, nullptr, 0, output,
                          static_cast<ULONG>(k), &written, BCRYPT_PAD_NONE);
        BCryptDestroyKey(key);
        if (NT_SUCCESS(status) && written == k) return true;
    }
    // No raw operation in this CNG (or no key it takes): the library's own.
    uint8_t e[4];
    RsaExponentBytes(exponent, e);
    return SoftRsaRaw(bits, modulus, e, sizeof e, input, inputLength, output);
}

bool RsaPrivateRaw(int bits, const uint8_t* modulus, uint32_t exponent, const uint8_t* privateExponent,
                   const uint8_t* input, size_t inputLength, uint8_t* output) {
    if (privateExponent == nullptr || !ValidRawArguments(bits, modulus, exponent, input, inputLength, output))
        return false;
    const size_t k = static_cast<size_t>(bits) / 8, limbs = k / 4;
    // 0 < d < n, compared without a branch on d's value.
    Limb d[kMaxLimbs], n[kMaxLimbs];
    LimbsFromLittleEndian(privateExponent, k, d, limbs);
    LimbsFromLittleEndian(modulus, k, n, limbs);
    const Limb valid = ~IsZeroMask(d, limbs) & LessThanMask(d, n, limbs);
    WipeLimbs(d, limbs);
    if (valid == 0) return false;
    // CNG imports a private key only with its primes: n and d alone are
    // computed with the library's own arithmetic.
    return SoftRsaRaw(bits, modulus, privateExponent, k, input, inputLength, output);
}

}  // namespace platform
