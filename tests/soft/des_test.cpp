/*
 * Checks the DES routines against fixed vectors and against OpenSSL: single blocks, the PIN
 * cryptogram, CBC and three-key triple DES. The triple DES tests also replace the pacing sleep
 * with a counter, so the number of pauses can be compared without waiting. Fill bytes of 0xEE
 * reveal output written where none is expected.
 */
#include "soft/des.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "soft/paced.h"
#include "soft/pacing.h"
#include "test_util.h"

namespace {

// Triple DES through OpenSSL with every key equal to K is single DES with K,
// which lets the default provider (no legacy DES) serve as the peer.
Bytes Twice(const Bytes& k) {
    // Two copies are enough because the ede ciphers run E(K1), D(K2), E(K1). With K1 equal to K2
    // the first two steps cancel, leaving one encryption with K.
    Bytes kk = k;
    kk.insert(kk.end(), k.begin(), k.end());
    return kk;
}

TEST(Des, KnownAnswers) {
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    // The last two rows mirror each other: 0101010101010101 is a weak DES key, for which
    // encryption is its own inverse.
    const Vector vectors[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // "Now is t"
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
    };
    for (const auto& v : vectors) {
        // One schedule serves both directions, so decryption needs no key setup of its own.
        DesKeySchedule ks;
        DesSetKey(FromHex(v.key).data(), &ks);
        Bytes out(8), back(8);
        DesEncryptBlock(ks, FromHex(v.plain).data(), out.data());
        EXPECT_EQ(ToHex(out), v.cipher) << v.key;
        DesDecryptBlock(ks, out.data(), back.data());
        EXPECT_EQ(ToHex(back), v.plain) << v.key;
    }
}

TEST(Des, AgreesWithOpensslOnRandomKeys) {
    for (uint32_t i = 0; i < 200; ++i) {
        const Bytes key = RandomBytes(8, 1000 + i), block = RandomBytes(8, 2000 + i);
        DesKeySchedule ks;
        DesSetKey(key.data(), &ks);
        Bytes out(8), back(8);
        DesEncryptBlock(ks, block.data(), out.data());
        ASSERT_EQ(out, OpensslCipher(EVP_des_ede_ecb(), true, Twice(key), {}, block)) << i;
        // Decrypts the random block rather than the ciphertext just made, so decryption is checked
        // against OpenSSL directly and not merely as the inverse of our own encryption.
        DesDecryptBlock(ks, block.data(), back.data());
        ASSERT_EQ(back, OpensslCipher(EVP_des_ede_ecb(), false, Twice(key), {}, block)) << i;
    }
}

TEST(Des, ParityBitsAreIgnored) {
    const Bytes key = RandomBytes(8, 5), block = RandomBytes(8, 6);
    Bytes flipped = key;
    // The lowest bit of each key byte is parity and takes no part in the key schedule, so both
    // keys must encrypt alike.
    for (auto& b : flipped) b ^= 1;
    DesKeySchedule a, b;
    DesSetKey(key.data(), &a);
    DesSetKey(flipped.data(), &b);
    Bytes outA(8), outB(8);
    DesEncryptBlock(a, block.data(), outA.data());
    DesEncryptBlock(b, block.data(), outB.data());
    EXPECT_EQ(outA, outB);
}

// E(K1, D(K2, E(K1, C))) is two-key triple DES encryption of C.
TEST(Des, PinCryptogramIsTwoKeyTripleDes) {
    for (uint32_t i = 0; i < 20; ++i) {
        Bytes pinBlock(16, 0);
        // Even rounds use a zero-padded text PIN, such as "pin15838" for i = 2; odd rounds replace
        // it with 16 random bytes. Bytes 0-7 serve as K1 and bytes 8-15 as K2.
        const std::string pin = "pin" + std::to_string(i * 7919);
        std::memcpy(pinBlock.data(), pin.data(), pin.size());
        if (i % 2) pinBlock = RandomBytes(16, 3000 + i);
        const Bytes challenge = RandomBytes(8, 4000 + i);
        Bytes cryptogram(8);
        SoftPinCryptogram(pinBlock.data(), challenge.data(), cryptogram.data());
        EXPECT_EQ(cryptogram, OpensslCipher(EVP_des_ede_ecb(), true, pinBlock, {}, challenge)) << i;
    }
}

TEST(Des, CbcAgreesWithOpenssl) {
    const Bytes key = RandomBytes(8, 50), iv = RandomBytes(8, 51);
    for (size_t n : {0u, 8u, 16u, 24u, 80u}) {
        const Bytes in = RandomBytes(n, static_cast<uint32_t>(n));
        // One extra byte behind the output catches a write past n; it is cut off before the
        // comparison. Length 0 must succeed too.
        Bytes out(n + 1, 0xEE);
        ASSERT_TRUE(SoftDesCbcEncrypt(key.data(), iv.data(), in.data(), n, out.data()));
        EXPECT_EQ(out[n], 0xEE);
        out.resize(n);
        EXPECT_EQ(out, OpensslCipher(EVP_des_ede_cbc(), true, Twice(key), iv, in)) << n;
    }
    Bytes out(16, 0xEE);
    // 12 is not a multiple of the 8-byte block, so the call is refused before anything is written.
    EXPECT_FALSE(SoftDesCbcEncrypt(key.data(), iv.data(), out.data(), 12, out.data()));
    EXPECT_EQ(out, Bytes(16, 0xEE));
}

// Installs a counting hook for each test and removes it afterwards, so that other tests do not run
// with it.
class Des3 : public ::testing::Test {
  protected:
    void SetUp() override {
        PauseCounter::Reset();
        SetPaceSleepHook(&PauseCounter::Hook);
    }
    void TearDown() override { SetPaceSleepHook(nullptr); }
};

TEST_F(Des3, IsThreeKeyEdeAndAgreesWithOpenssl) {
    // The sizes lie on both sides of the 16-block pacing group, so a block lost or repeated at a
    // pause would show in the comparison.
    for (size_t blocks : {1u, 2u, 15u, 16u, 17u, 33u, 100u}) {
        const Bytes key = RandomBytes(24, static_cast<uint32_t>(blocks));
        const Bytes plain = RandomBytes(8 * blocks, static_cast<uint32_t>(500 + blocks));
        const Bytes expected = OpensslCipher(EVP_des_ede3_ecb(), true, key, {}, plain);

        Bytes out(plain.size()), back(plain.size());
        uint32_t outLen = 0, backLen = 0;
        ASSERT_TRUE(SoftDes3Encrypt(key.data(), plain.data(), plain.size(), &outLen, out.data()));
        EXPECT_EQ(outLen, plain.size());
        EXPECT_EQ(out, expected) << blocks;
        ASSERT_TRUE(SoftDes3Decrypt(key.data(), out.data(), out.size(), &backLen, back.data()));
        EXPECT_EQ(backLen, plain.size());
        EXPECT_EQ(back, plain) << blocks;

        // Bytes 16-23 are the third key, as on the key: changing them
        // changes the ciphertext.
        Bytes other = key;
        for (size_t i = 16; i < 24; ++i) other[i] ^= 0x5A;
        Bytes out2(plain.size());
        ASSERT_TRUE(SoftDes3Encrypt(other.data(), plain.data(), plain.size(), &outLen, out2.data()));
        EXPECT_NE(out2, out);
    }
}

TEST_F(Des3, WorksInPlace) {
    // 40 blocks make two full pacing groups and a part of 8, so working in place is also tested
    // across pauses. The copy made out of place is the reference.
    const Bytes key = RandomBytes(24, 60), plain = RandomBytes(8 * 40, 61);
    Bytes buf = plain, copy(plain.size());
    uint32_t len = 0;
    ASSERT_TRUE(SoftDes3Encrypt(key.data(), plain.data(), plain.size(), &len, copy.data()));
    ASSERT_TRUE(SoftDes3Encrypt(key.data(), buf.data(), buf.size(), &len, buf.data()));
    EXPECT_EQ(buf, copy);
    ASSERT_TRUE(SoftDes3Decrypt(key.data(), buf.data(), buf.size(), &len, buf.data()));
    EXPECT_EQ(buf, plain);
}

TEST_F(Des3, PausesAfterEverySixteenthBlock) {
    struct Case {
        size_t blocks;
        int pauses;
    };
    // The count is the number of blocks divided by 16, rounded up, because a partial last group
    // pauses as well: 17 blocks give 2 and 100 give 7.
    const Case cases[] = {{1, 1}, {2, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}, {100, 7}};
    const Bytes key = RandomBytes(24, 70);
    Bytes buf(8 * 100);
    uint32_t len = 0;
    for (const auto& c : cases) {
        PauseCounter::Reset();
        ASSERT_TRUE(SoftDes3Encrypt(key.data(), buf.data(), 8 * c.blocks, &len, buf.data()));
        EXPECT_EQ(PauseCounter::calls, c.pauses) << c.blocks << " blocks";
        PauseCounter::Reset();
        ASSERT_TRUE(SoftDes3Decrypt(key.data(), buf.data(), 8 * c.blocks, &len, buf.data()));
        EXPECT_EQ(PauseCounter::calls, c.pauses) << c.blocks << " blocks";
    }
}

TEST_F(Des3, BadLengthsFail) {
    const Bytes key = RandomBytes(24, 80);
    Bytes out(24, 0xEE);
    // A marker value: refused calls must leave the length alone as well as the buffer.
    uint32_t len = 77;
    for (size_t n : {1u, 7u, 9u, 23u}) {
        EXPECT_FALSE(SoftDes3Encrypt(key.data(), out.data(), n, &len, out.data()));
        EXPECT_FALSE(SoftDes3Decrypt(key.data(), out.data(), n, &len, out.data()));
    }
    EXPECT_EQ(out, Bytes(24, 0xEE));
    EXPECT_EQ(len, 77u);
    // Empty input is valid even with null pointers: it succeeds and sets the length to 0. Neither
    // it nor the refused calls may pause.
    EXPECT_TRUE(SoftDes3Encrypt(key.data(), nullptr, 0, &len, nullptr));
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(PauseCounter::calls, 0);
}

}  // namespace
