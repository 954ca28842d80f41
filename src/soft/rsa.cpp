#include "soft/rsa.h"

#include <cstring>

#include "soft/bignum.h"
#include "soft/bytes.h"

namespace {

bool ValidBits(int bits) {
    return bits == 1024 || bits == 2048;
}

bool ValidBlockSize(size_t k) {
    return k == 128 || k == 256;
}

// All ones when x is zero, else 0 (one byte's worth, widened).
uint32_t ZeroMask(uint32_t x) {
    return 0u - static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 63);
}

// All ones when a < b (both below 2^31), else 0.
uint32_t BelowMask(uint32_t a, uint32_t b) {
    return 0u - static_cast<uint32_t>((static_cast<uint64_t>(a) - b) >> 63);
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
    WipeSecret(this, sizeof(*this));
}
void RsaKeyParts::Clear() {
    WipeSecret(this, sizeof(*this));
}

// The two buffers must not overlap: reversing in place would overwrite bytes that the second half
// of the loop still has to read.
void ReverseBytes(const uint8_t* in, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

bool ParseRsaPrivateKeyDer(const uint8_t* der, size_t length, int bits, RsaKeyParts* out) {
    out->Clear();
    if (der == nullptr || !ValidBits(bits)) return false;
    if (ParseInto(der, length, bits, out)) return true;
    out->Clear();
    return false;
}

bool AddPkcs1Type1(const uint8_t* data, size_t n, uint8_t* block, size_t k) {
    if (!ValidBlockSize(k) || n + kPkcs1Overhead > k || (data == nullptr && n > 0)) return false;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, k - 3 - n);
    block[k - n - 1] = 0x00;
    if (n > 0) std::memmove(block + k - n, data, n);
    return true;
}

bool AddPkcs1Type2(const uint8_t* data, size_t n, uint8_t* block, size_t k, RandomSource random) {
    if (!ValidBlockSize(k) || n + kPkcs1Overhead > k || (data == nullptr && n > 0) || random == nullptr)
        return false;
    const size_t padding = k - 3 - n;
    // The message first, at the end: data may lie in the block's own bytes.
    if (n > 0) std::memmove(block + k - n, data, n);
    block[0] = 0x00;
    block[1] = 0x02;
    block[k - n - 1] = 0x00;
    uint8_t* ps = block + 2;
    if (!random(ps, padding)) {
        WipeSecret(block, k);
        return false;
    }
    // A zero byte is drawn again until it is not zero.
    for (size_t i = 0; i < padding; ++i) {
        for (int tries = 0; ps[i] == 0; ++tries) {
            if (tries == 1000 || !random(ps + i, 1)) {
                WipeSecret(block, k);
                return false;
            }
        }
    }
    return true;
}

bool CheckPkcs1Type2(const uint8_t* block, size_t k, uint8_t* out, size_t* outLength) {
    *outLength = 0;
    if (!ValidBlockSize(k)) return false;
    const uint32_t kk = static_cast<uint32_t>(k);
    uint32_t good = ZeroMask(block[0]) & ZeroMask(block[1] ^ 0x02u);
    // The first zero byte after the type, found by looking at every byte.
    uint32_t zeroIndex = 0, found = 0;
    for (uint32_t i = 2; i < kk; ++i) {
        const uint32_t isZero = ZeroMask(block[i]);
        zeroIndex |= ~found & isZero & i;
        found |= isZero;
    }
    good &= found;
    // At least eight padding bytes: the zero lies at index 10 or later.
    good &= ~BelowMask(zeroIndex, 2 + 8);
    const uint32_t start = zeroIndex + 1;         // the message, when good
    const uint32_t length = good & (kk - start);  // 0 when not
    // The message is moved to the front of out by shifts of 1, 2, 4, ...
    // bytes, each done or not by a mask, over the whole window after the
    // eleven bytes that always precede it.
    const uint32_t window = kk - kPkcs1Overhead;
    for (uint32_t i = 0; i < kk; ++i) out[i] = i < window ? block[kPkcs1Overhead + i] : 0;
    const uint32_t shift = good & (start - kPkcs1Overhead);
    for (uint32_t step = 1; step < window; step <<= 1) {
        const uint8_t mask = static_cast<uint8_t>(~ZeroMask(shift & step));
        for (uint32_t i = 0; i + step < window; ++i)
            out[i] = static_cast<uint8_t>((out[i + step] & mask) | (out[i] & ~mask));
    }
    // Nothing but the message stays: every byte from its length on is zero.
    for (uint32_t i = 0; i < kk; ++i) out[i] = static_cast<uint8_t>(out[i] & BelowMask(i, length));
    *outLength = length;
    return good != 0;
}

void RsaExponentBytes(uint32_t exponent, uint8_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(exponent >> (8 * i));
}

bool SoftRsaRaw(int bits, const uint8_t* modulus, const uint8_t* x, size_t xLength, const uint8_t* input,
                size_t inputLength, uint8_t* output) {
    if (!ValidBits(bits) || modulus == nullptr || x == nullptr || input == nullptr || output == nullptr)
        return false;
    const size_t k = static_cast<size_t>(bits) / 8, limbs = k / 4;
    if (inputLength != k || xLength > k || modulus[k - 1] == 0) return false;
    Limb n[kMaxLimbs], base[kMaxLimbs], exponent[kMaxLimbs], result[kMaxLimbs];
    LimbsFromLittleEndian(modulus, k, n, limbs);
    LimbsFromBigEndian(input, k, base, limbs);
    Montgomery mont;
    // The input is public (a block to encrypt or a cryptogram): a branch on
    // it tells nothing.
    if (!mont.Init(n, limbs) || !LessThanMask(base, n, limbs)) return false;
    LimbsFromLittleEndian(x, xLength, exponent, limbs);
    mont.ToForm(base, base);
    mont.Exp(base, exponent, (xLength + 3) / 4, result);
    mont.FromForm(result, result);
    LimbsToBigEndian(result, limbs, output, k);
    WipeLimbs(base, limbs);
    WipeLimbs(exponent, limbs);
    WipeLimbs(result, limbs);
    WipeLimbs(mont.m, kMaxLimbs);
    return true;
}
