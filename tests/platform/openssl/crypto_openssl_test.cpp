// The crypto interface (platform/crypto.h) against OpenSSL used directly:
// SHA fed in random pieces, the raw operations under OpenSSL's keys,
// generated pairs that pass OpenSSL's pairwise check, bad arguments refused.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n) {
    Bytes b(n);
    // An empty vector may have a null data pointer, so a length of zero makes no call.
    if (n > 0) RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Gives the reference digest from a single OpenSSL call. The buffer starts at OpenSSL's largest
// digest size and is cut to what was written: 20 bytes for SHA-1, 32 for SHA-256.
Bytes OneShot(platform::ShaKind kind, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n,
               kind == platform::ShaKind::kSha1 ? EVP_sha1() : EVP_sha256(), nullptr);
    out.resize(n);
    return out;
}

// Every length around the 64-byte block edges, fed in random pieces (empty
// pieces included), gives OpenSSL's one-shot digest.
TEST(CryptoInterface, ShaInRandomPieces) {
    // The fixed seed makes the piece sizes the same in each run; the data itself is random.
    std::mt19937 rng(7);
    for (auto kind : {platform::ShaKind::kSha1, platform::ShaKind::kSha256}) {
        // SHA padding needs one byte plus an 8-byte length. 55 + 9 = 64 still fits one block,
        // while 56 spills into a second; 119 and 120 do the same at 128.
        for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 100000}) {
            const Bytes data = Random(n);
            platform::ShaContext* ctx = platform::NewShaContext(kind);
            ASSERT_NE(ctx, nullptr);
            size_t at = 0;
            while (at < n) {
                // Gives 0 to 199 bytes, capped by what is left. A piece can thus be empty, stay
                // inside a block or cross several, and an empty one just leaves the position where
                // it was.
                const size_t piece = std::min<size_t>(n - at, rng() % 200);
                ASSERT_TRUE(platform::UpdateSha(ctx, data.data() + at, piece));
                at += piece;
            }
            // A null pointer with length zero has to be accepted. For n = 0 this is the only
            // update the context gets.
            ASSERT_TRUE(platform::UpdateSha(ctx, nullptr, 0));
            // Large enough for either kind; FinishSha reports the real length, and the buffer is
            // cut to it before the comparison.
            Bytes digest(platform::kShaMaxDigestSize);
            size_t length = 0;
            ASSERT_TRUE(platform::FinishSha(ctx, digest.data(), &length));
            digest.resize(length);
            EXPECT_EQ(digest, OneShot(kind, data)) << n;
            EXPECT_EQ(length, kind == platform::ShaKind::kSha1 ? platform::kSha1DigestSize
                                                               : platform::kSha256DigestSize);
            platform::FreeShaContext(ctx);
        }
    }
    // Freeing null must do nothing, while updating a null context must fail even with no data.
    platform::FreeShaContext(nullptr);
    EXPECT_FALSE(platform::UpdateSha(nullptr, nullptr, 0));
}

// Two contexts running at once keep apart.
TEST(CryptoInterface, ShaContextsAreIndependent) {
    const Bytes a = Random(300), b = Random(77);
    platform::ShaContext* x = platform::NewShaContext(platform::ShaKind::kSha256);
    platform::ShaContext* y = platform::NewShaContext(platform::ShaKind::kSha256);
    ASSERT_TRUE(x && y);
    // The updates are interleaved: 100 bytes of a, all of b, then the other 200 bytes of a. State
    // shared between the contexts would spoil at least one digest.
    ASSERT_TRUE(platform::UpdateSha(x, a.data(), 100));
    ASSERT_TRUE(platform::UpdateSha(y, b.data(), b.size()));
    ASSERT_TRUE(platform::UpdateSha(x, a.data() + 100, 200));
    Bytes dx(32), dy(32);
    size_t n = 0;
    ASSERT_TRUE(platform::FinishSha(x, dx.data(), &n));
    ASSERT_TRUE(platform::FinishSha(y, dy.data(), &n));
    EXPECT_EQ(dx, OneShot(platform::ShaKind::kSha256, a));
    EXPECT_EQ(dy, OneShot(platform::ShaKind::kSha256, b));
    platform::FreeShaContext(x);
    platform::FreeShaContext(y);
}

TEST(CryptoInterface, RandomBytesDiffer) {
    Bytes a(64), b(64);
    ASSERT_TRUE(platform::RandomBytes(a.data(), a.size()));
    ASSERT_TRUE(platform::RandomBytes(b.data(), b.size()));
    // Two 64-byte draws agree by chance once in 2^512, so equality means the output is not random.
    EXPECT_NE(a, b);
    EXPECT_TRUE(platform::RandomBytes(nullptr, 0));
}

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Returns a named key component as little-endian bytes, filled with zeros at the high end up to
// width; 65537 in four bytes would be 01 00 01 00. OpenSSL allocates the number because bn starts
// as null, so it is freed here, and wiped since it may be the private exponent.
Bytes KeyOrder(EVP_PKEY* key, const char* name, size_t width) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(width);
    BN_bn2lebinpad(bn, out.data(), static_cast<int>(width));
    BN_clear_free(bn);
    return out;
}

// Without padding, encrypting is plain m^e mod n and decrypting c^d mod n, so the input must be as
// long as the modulus, high byte first. On failure the result is empty, which can't equal the
// k-byte blocks it is compared with.
Bytes OpensslRaw(EVP_PKEY* key, bool isPrivate, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(in.size());
    size_t n = out.size();
    const bool ok = (isPrivate ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
                    (isPrivate ? EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size())
                               : EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())) > 0;
    EVP_PKEY_CTX_free(ctx);
    return ok ? out : Bytes{};
}

// The raw operations give what OpenSSL gives under its own keys, and the
// bad arguments are refused.
TEST(CryptoInterface, RawOperationsUnderOpensslKeys) {
    for (int bits : {1024, 2048}) {
        const size_t k = static_cast<size_t>(bits) / 8;
        // EVP_RSA_gen uses the public exponent 65537, which is why the calls below can pass that
        // number as a constant.
        Key key(EVP_RSA_gen(static_cast<unsigned>(bits)));
        ASSERT_TRUE(key);
        const Bytes n = KeyOrder(key.get(), OSSL_PKEY_PARAM_RSA_N, k);
        const Bytes d = KeyOrder(key.get(), OSSL_PKEY_PARAM_RSA_D, k);
        for (int round = 0; round < 4; ++round) {
            Bytes block = Random(k);
            // Blocks are big-endian, so this is the top byte. The value falls below 2^(bits-2),
            // while a modulus of exactly that many bits is at least 2^(bits-1).
            block[0] &= 0x3F;  // below n
            Bytes out(k);
            ASSERT_TRUE(platform::RsaPublicRaw(bits, n.data(), 65537, block.data(), k, out.data()));
            EXPECT_EQ(out, OpensslRaw(key.get(), false, block));
            // The input is the random block itself and not the result of the public operation, so
            // this compares the private operation on its own.
            ASSERT_TRUE(
                platform::RsaPrivateRaw(bits, n.data(), 65537, d.data(), block.data(), k, out.data()));
            EXPECT_EQ(out, OpensslRaw(key.get(), true, block));
        }
        // Keys are passed low byte first but blocks high byte first, so n has to be reversed to
        // serve as an input block. It is the smallest value that is out of range.
        Bytes nBigEndian(n.rbegin(), n.rend()), out(k);
        // Zero is a valid input below n, so a case that uses it is refused because of its other
        // bad argument.
        const Bytes small(k, 0);
        const Bytes zeros(k, 0);
        Bytes even = n;
        // The lowest byte comes first, so clearing its lowest bit turns the odd n into n - 1.
        even[0] &= 0xFE;
        const Bytes allOnes(k, 0xFF);  // above any n of k bytes but 2^(8k) - 1
        // The calls run while this array is being built; the loop after it only reports the stored
        // results. The out buffer is shared, as no case looks at it.
        const struct {
            const char* what;
            bool ok;
        } refused[] = {
            {"input equal to n",
             platform::RsaPublicRaw(bits, n.data(), 65537, nBigEndian.data(), k, out.data())},
            {"short input", platform::RsaPublicRaw(bits, n.data(), 65537, small.data(), k - 1, out.data())},
            {"even exponent", platform::RsaPublicRaw(bits, n.data(), 65536, small.data(), k, out.data())},
            {"exponent 1", platform::RsaPublicRaw(bits, n.data(), 1, small.data(), k, out.data())},
            {"even modulus", platform::RsaPublicRaw(bits, even.data(), 65537, small.data(), k, out.data())},
            {"other size", platform::RsaPublicRaw(bits + 8, n.data(), 65537, small.data(), k, out.data())},
            {"d zero",
             platform::RsaPrivateRaw(bits, n.data(), 65537, zeros.data(), small.data(), k, out.data())},
            {"d equal to n",
             platform::RsaPrivateRaw(bits, n.data(), 65537, n.data(), small.data(), k, out.data())},
            {"d above n",
             platform::RsaPrivateRaw(bits, n.data(), 65537, allOnes.data(), small.data(), k, out.data())},
            {"private input equal to n",
             platform::RsaPrivateRaw(bits, n.data(), 65537, d.data(), nBigEndian.data(), k, out.data())},
        };
        for (const auto& r : refused) EXPECT_FALSE(r.ok) << r.what << " at " << bits;
    }
}

// An EVP_PKEY of every component of a generated pair.
Key FromParts(const RsaKeyParts& parts, size_t k) {
    // The fields are little-endian numbers of fixed width: k bytes for n and d, 4 for e, and half
    // of k for the primes and the CRT values. For 2048 bits that is 256 and 128 bytes.
    const struct {
        const char* name;
        const uint8_t* field;
        size_t width;
    } fields[] = {{OSSL_PKEY_PARAM_RSA_N, parts.n, k},
                  {OSSL_PKEY_PARAM_RSA_E, parts.e, 4},
                  {OSSL_PKEY_PARAM_RSA_D, parts.d, k},
                  {OSSL_PKEY_PARAM_RSA_FACTOR1, parts.p, k / 2},
                  {OSSL_PKEY_PARAM_RSA_FACTOR2, parts.q, k / 2},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT1, parts.dp, k / 2},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT2, parts.dq, k / 2},
                  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, parts.qinv, k / 2}};
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> numbers;
    for (const auto& f : fields) {
        // The builder keeps only pointers to the numbers until the parameters are made from it, so
        // they are collected here and freed at the end.
        numbers.push_back(BN_lebin2bn(f.field, static_cast<int>(f.width), nullptr));
        OSSL_PARAM_BLD_push_BN(build, f.name, numbers.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // Stays null if OpenSSL refuses the parts, and the caller's check of the returned Key then
    // fails.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    for (BIGNUM* b : numbers) BN_clear_free(b);
    return Key(key);
}

// Generated pairs pass OpenSSL's pairwise check (n = p·q, d and the CRT
// parts consistent) and OpenSSL's own private operation undoes ours.
TEST(CryptoInterface, GeneratedPairsPassThePairwiseCheck) {
    for (int bits : {1024, 2048}) {
        const size_t k = static_cast<size_t>(bits) / 8;
        for (int round = 0; round < 2; ++round) {
            RsaKeyParts parts;
            ASSERT_TRUE(platform::GenerateRsaKeyPair(bits, &parts));
            Key key = FromParts(parts, k);
            ASSERT_TRUE(key);
            EXPECT_EQ(EVP_PKEY_get_bits(key.get()), bits);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
            EXPECT_EQ(EVP_PKEY_pairwise_check(ctx), 1) << bits;
            EVP_PKEY_CTX_free(ctx);
            Bytes block = Random(k), out(k);
            // The top byte of a big-endian block; with it zero the value is below any modulus of
            // this size.
            block[0] = 0;
            ASSERT_TRUE(platform::RsaPublicRaw(bits, parts.n, 65537, block.data(), k, out.data()));
            // The public operation under test is undone by OpenSSL using the generated private
            // parts, so a pair that doesn't belong together would not give the block back.
            EXPECT_EQ(OpensslRaw(key.get(), true, out), block);
        }
    }
    RsaKeyParts parts;
    // One size below the supported ones and one above; both must be refused.
    EXPECT_FALSE(platform::GenerateRsaKeyPair(512, &parts));
    EXPECT_FALSE(platform::GenerateRsaKeyPair(3072, &parts));
}

}  // namespace
