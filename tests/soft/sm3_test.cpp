/*
 * Checks the SM3 code against fixed vectors and against OpenSSL's EVP digest as an independent
 * peer. Messages for the peer comparison come from seeded generators, so a failing length can be
 * repeated with the same bytes. The later tests go below the one-call digest, to split and empty
 * updates, hand-made padding and the carry of the byte counter.
 */
#include "soft/sm3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "test_util.h"

namespace {

Bytes OurSm3(const Bytes& m) {
    Bytes d(kSm3DigestSize);
    Sm3Digest(m.data(), m.size(), d.data());
    return d;
}

Bytes OpensslSm3(const uint8_t* p, size_t n) {
    // EVP_Digest reports the real length in len, so the buffer starts at the largest size and is
    // cut afterwards.
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(p, n, d.data(), &len, EVP_sm3(), nullptr), 1);
    d.resize(len);
    return d;
}
Bytes OpensslSm3(const Bytes& m) {
    return OpensslSm3(m.data(), m.size());
}

Bytes Ascii(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

struct Vector {
    const char* name;
    Bytes message;
    const char* digest;
};

TEST(Sm3, StandardExamples) {
    std::string sixtyFour;
    for (int i = 0; i < 16; ++i) sixtyFour += "abcd";
    const Vector vectors[] = {
        {"abc", Ascii("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"abcd x16", Ascii(sixtyFour.c_str()),
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {"empty", Bytes{}, "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    };
    for (const auto& v : vectors) EXPECT_EQ(ToHex(OurSm3(v.message)), v.digest) << v.name;
}

TEST(Sm3, AgreesWithOpensslOnManyLengths) {
    const Bytes data = RandomBytes(5000, 1);
    for (size_t n = 0; n <= 300; ++n) {
        Bytes m(data.begin(), data.begin() + static_cast<long>(n));
        ASSERT_EQ(OurSm3(m), OpensslSm3(m)) << "length " << n;
    }
    for (size_t n : {511u, 512u, 1000u, 4095u, 4096u, 5000u}) {
        Bytes m(data.begin(), data.begin() + static_cast<long>(n));
        ASSERT_EQ(OurSm3(m), OpensslSm3(m)) << "length " << n;
    }
}

TEST(Sm3, SplitUpdatesGiveTheWholeDigest) {
    const Bytes m = RandomBytes(1000, 2);
    const Bytes whole = OpensslSm3(m);
    // The sizes move the piece ends through the 64-byte block: 64 keeps them on its edges, 63 and
    // 65 drift by one byte per call, and 200 spans three blocks and 8 bytes.
    for (size_t piece : {1u, 63u, 64u, 65u, 7u, 200u}) {
        Sm3Context ctx;
        std::memset(&ctx, 0, sizeof ctx);
        Sm3Init(&ctx);
        for (size_t off = 0; off < m.size(); off += piece)
            Sm3Update(&ctx, m.data() + off, std::min(piece, m.size() - off));
        Bytes d(kSm3DigestSize);
        Sm3Final(&ctx, d.data());
        EXPECT_EQ(d, whole) << "pieces of " << piece;
    }
}

TEST(Sm3, ZeroLengthUpdateChangesNothing) {
    Sm3Context a, b;
    Sm3Init(&a);
    Sm3Update(&a, "xyz", 3);
    // memcpy takes the whole object, even bytes that Sm3Init may leave unset, so the memcmp below
    // sees only what the empty updates changed.
    std::memcpy(&b, &a, sizeof a);
    Sm3Update(&a, nullptr, 0);
    Sm3Update(&a, "q", 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// The padding of the last block, built by hand and compressed with
// Sm3Compress: a 55-byte message fits one final block, a 56-byte one needs two.
TEST(Sm3, PaddingNeedsOneOrTwoFinalBlocks) {
    for (size_t n : {55u, 56u, 0u, 63u, 64u}) {
        const Bytes m = RandomBytes(n, 3);
        // Message, 0x80 byte and 8 length bytes, rounded up to whole blocks: 55 gives 127 / 64 =
        // 1, 56 gives 128 / 64 = 2.
        const size_t blocks = (n + 1 + 8 + 63) / 64;
        EXPECT_EQ(blocks, n < 56 ? 1u : (n < 120 ? 2u : 3u));
        Bytes padded(blocks * 64, 0);
        std::copy(m.begin(), m.end(), padded.begin());
        padded[n] = 0x80;
        const uint64_t bits = uint64_t{n} * 8;
        // The bit length ends the last block, highest byte first: 56 bytes are 448 bits, 0x01C0,
        // so the block ends in 01 C0.
        for (int i = 0; i < 8; ++i) padded[padded.size() - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));

        Sm3Context ctx;
        Sm3Init(&ctx);
        for (size_t b = 0; b < blocks; ++b) Sm3Compress(&ctx, padded.data() + 64 * b);
        Bytes byHand(kSm3DigestSize);
        for (int i = 0; i < 8; ++i) {
            for (int k = 0; k < 4; ++k) byHand[4 * i + k] = static_cast<uint8_t>(ctx.v[i] >> (24 - 8 * k));
        }
        EXPECT_EQ(byHand, OurSm3(m)) << "length " << n;
        EXPECT_EQ(byHand, OpensslSm3(m)) << "length " << n;
    }
}

TEST(Sm3, ByteCountCarriesIntoTheHighWord) {
    Sm3Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    Sm3Init(&ctx);
    // Adding 40 gives 0x100000018: the low word wraps to 0x18 and 1 carries into the high word.
    ctx.count[0] = 0xFFFFFFF0u;  // as if 4 GiB - 16 bytes had been taken in (48 held)
    const Bytes m = RandomBytes(40, 4);
    Sm3Update(&ctx, m.data(), m.size());
    EXPECT_EQ(ctx.count[1], 1u);
    EXPECT_EQ(ctx.count[0], 0x18u);
}

}  // namespace
