// The library's own RSA work: the fixed-shape parse of a PKCS #1
// RSAPrivateKey, the PKCS #1 v1.5 paddings and the raw operation on the
// library's own arithmetic (soft/bignum.h). Key generation and the system's
// raw operations are behind platform/crypto.h.
//
// Key order: the key holds every RSA number least significant byte first at
// a fixed width (n and d 256 bytes, the five CRT components 128 bytes, e 4
// bytes; a 1024-bit pair uses the first half of each field), zero-filled at
// its high end. Blocks handed to and taken from these routines are
// big-endian, as the callers see them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kRsaMaxModulus = 256;  // 2048 bits
constexpr size_t kRsaMaxHalf = 128;     // primes and CRT components of a 2048-bit pair
constexpr uint32_t kRsaDefaultExponent = 65537;
constexpr size_t kPkcs1Overhead = 11;  // 00 0x, at least eight padding bytes, 00

// A key pair in key order. Wiped when it goes.
struct RsaKeyParts {
    uint8_t n[kRsaMaxModulus];
    uint8_t e[4];
    uint8_t d[kRsaMaxModulus];
    uint8_t p[kRsaMaxHalf];
    uint8_t q[kRsaMaxHalf];
    uint8_t dp[kRsaMaxHalf];
    uint8_t dq[kRsaMaxHalf];
    uint8_t qinv[kRsaMaxHalf];

    RsaKeyParts();
    ~RsaKeyParts();
    RsaKeyParts(const RsaKeyParts&) = delete;
    RsaKeyParts& operator=(const RsaKeyParts&) = delete;
    void Clear();
};

// The bytes of a field reversed into another of the same width (blob order
// to key order and back).
void ReverseBytes(const uint8_t* in, size_t n, uint8_t* out);

// A PKCS #1 RSAPrivateKey in DER: SEQUENCE (30 82 LL LL) of nine INTEGERs
// (version 0, n, e, d, p, q, dp, dq, qinv), within the `length` bytes of
// `der` (anything after the SEQUENCE is ignored: the padding of a decrypted
// block). n must be exactly bits/8 bytes, d at most that, e 65537 (the key
// computes its public operations with it), the five CRT components at most
// bits/16 bytes; a value shorter than its field (a 63-byte qinv) lies at the
// low end of its zero-filled field, so it keeps its value. A header or value
// that runs past the SEQUENCE or the data, any other tag, a negative value
// or a longer one: false, with *out all zeros.
bool ParseRsaPrivateKeyDer(const uint8_t* der, size_t length, int bits, RsaKeyParts* out);

// ---- PKCS #1 v1.5 paddings ---------------------------------------------------
// Each works on one k-byte block (k = 128 or 256; any other k is refused).

// Where the random bytes of type-2 padding come from (platform::RandomBytes
// in the library): n bytes to out, false when none could be had.
using RandomSource = bool (*)(uint8_t* out, size_t n);

// 00 01 FF .. FF 00 data: false when data is longer than k - 11.
bool AddPkcs1Type1(const uint8_t* data, size_t n, uint8_t* block, size_t k);
// 00 02, random non-zero bytes, 00, data: false when data is longer than
// k - 11 or the random source fails (the block is then wiped).
bool AddPkcs1Type2(const uint8_t* data, size_t n, uint8_t* block, size_t k, RandomSource random);
// Removes type-2 padding from a k-byte block in constant time: the time
// taken and the memory read depend on k only, never on the block. True with
// the message at the start of out (out holds k bytes, all written, zero
// after the message) and its length in *outLength only when the block is
// 00 02, at least eight non-zero bytes, 00 and the message; otherwise false
// with *outLength 0 and out all zeros.
bool CheckPkcs1Type2(const uint8_t* block, size_t k, uint8_t* out, size_t* outLength);

// ---- The raw operation on the library's own arithmetic -------------------------

// input^x mod n for bits 1024 or 2048: n in key order (its first bits/8
// bytes; the top one non-zero, n odd), x in key order over xLength bytes (at
// most bits/8; every byte is used whatever its value, so a private exponent
// may be given), input exactly bits/8 big-endian bytes and below n. The
// bits/8-byte result, big-endian, to output. False on any bad argument
// (output untouched).
bool SoftRsaRaw(int bits, const uint8_t* modulus, const uint8_t* x, size_t xLength, const uint8_t* input,
                size_t inputLength, uint8_t* output);

// The public exponent in key order (4 bytes), for SoftRsaRaw.
void RsaExponentBytes(uint32_t exponent, uint8_t out[4]);
