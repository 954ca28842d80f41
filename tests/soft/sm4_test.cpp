/*
 * Checks SM4 at two levels: the block core, which takes expanded round keys and a block count, and
 * the SoftSm4 routines, which take a raw key and a byte length. Fixed vectors and OpenSSL's EVP
 * ciphers supply the expected output. The tests also pin down what callers rely on around the
 * cipher: the updated CBC chain, work in place, refusal of partial blocks, and the number of
 * pauses, which a hook counts.
 */
#include "soft/sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "soft/paced.h"
#include "soft/pacing.h"
#include "test_util.h"

namespace {

// The one-block standard vector uses these bytes as both key and plaintext, so several tests pass
// them in both places.
const Bytes kStdKey = FromHex("0123456789abcdeffedcba9876543210");

// The counts in PauseCounter are static and the sleep hook is set outside the fixture object, so
// both outlive a test. SetUp therefore clears the counts before installing the hook, and TearDown
// takes the hook out again.
class Sm4 : public ::testing::Test {
  protected:
    void SetUp() override {
        PauseCounter::Reset();
        SetPaceSleepHook(&PauseCounter::Hook);
    }
    void TearDown() override { SetPaceSleepHook(nullptr); }
};

TEST_F(Sm4, StandardOneBlockVector) {
    Bytes out(16), back(16);
    ASSERT_TRUE(SoftSm4Encrypt(kStdKey.data(), kStdKey.data(), 16, out.data()));
    EXPECT_EQ(ToHex(out), "681edf34d206965e86b3e94f536e4246");
    ASSERT_TRUE(SoftSm4Decrypt(kStdKey.data(), out.data(), 16, back.data()));
    EXPECT_EQ(back, kStdKey);
}

TEST_F(Sm4, StandardMillionFoldEncryption) {
    Sm4RoundKeys keys;
    Sm4ExpandKey(kStdKey.data(), &keys);
    Bytes block = kStdKey;
    // Each output is the next input, encrypted in place under one key schedule, so a single wrong
    // round anywhere spoils the final block.
    for (int i = 0; i < 1000000; ++i) Sm4CryptBlocks(keys, block.data(), block.data(), 1);
    EXPECT_EQ(ToHex(block), "595298c7c6fd271f0402f804c33d3f66");
}

TEST_F(Sm4, CoreAgreesWithOpensslEcb) {
    const Bytes key = RandomBytes(16, 10);
    Sm4RoundKeys enc, dec;
    Sm4ExpandKey(key.data(), &enc);
    // Decryption is the same block function with the round keys in reverse order, so the schedule
    // is expanded once, copied and reversed.
    dec = enc;
    Sm4ReverseKeys(&dec);
    // The counts lie on both sides of 4 and 8 and include odd ones, so that a core working on
    // groups of blocks would also have its leftovers checked.
    for (size_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 31u, 64u, 257u}) {
        const Bytes plain = RandomBytes(16 * blocks, static_cast<uint32_t>(blocks));
        Bytes ours(plain.size()), back(plain.size());
        Sm4CryptBlocks(enc, plain.data(), ours.data(), blocks);
        ASSERT_EQ(ours, OpensslCipher(EVP_sm4_ecb(), true, key, {}, plain)) << blocks << " blocks";
        Sm4CryptBlocks(dec, ours.data(), back.data(), blocks);
        ASSERT_EQ(back, plain) << blocks << " blocks";
    }
}

// The library routines in ECB and CBC, both directions, against OpenSSL.
TEST_F(Sm4, RoutinesAgreeWithOpenssl) {
    for (size_t blocks = 1; blocks <= 40; ++blocks) {
        const Bytes key = RandomBytes(16, static_cast<uint32_t>(100 + blocks));
        const Bytes iv = RandomBytes(16, static_cast<uint32_t>(200 + blocks));
        const Bytes plain = RandomBytes(16 * blocks, static_cast<uint32_t>(300 + blocks));
        const size_t n = plain.size();

        Bytes ecb(n), ecbBack(n);
        ASSERT_TRUE(SoftSm4Encrypt(key.data(), plain.data(), n, ecb.data()));
        EXPECT_EQ(ecb, OpensslCipher(EVP_sm4_ecb(), true, key, {}, plain));
        ASSERT_TRUE(SoftSm4Decrypt(key.data(), ecb.data(), n, ecbBack.data()));
        EXPECT_EQ(ecbBack, plain);

        // The routines overwrite the chain they are given, so a copy is passed and iv stays intact
        // for OpenSSL and for the decryption.
        Bytes cbc(n), cbcBack(n), chain = iv;
        ASSERT_TRUE(SoftSm4CbcEncrypt(key.data(), chain.data(), plain.data(), n, cbc.data()));
        EXPECT_EQ(cbc, OpensslCipher(EVP_sm4_cbc(), true, key, iv, plain)) << blocks << " blocks";
        EXPECT_EQ(chain, Bytes(cbc.end() - 16, cbc.end()));
        chain = iv;
        ASSERT_TRUE(SoftSm4CbcDecrypt(key.data(), chain.data(), cbc.data(), n, cbcBack.data()));
        EXPECT_EQ(cbcBack, plain) << blocks << " blocks";
        // After decryption too the chain is the last ciphertext block, here taken from the input
        // and not from the output.
        EXPECT_EQ(chain, Bytes(cbc.end() - 16, cbc.end()));
    }
}

TEST_F(Sm4, RoutinesWorkInPlace) {
    const Bytes key = RandomBytes(16, 20), iv = RandomBytes(16, 21), plain = RandomBytes(16 * 9, 22);
    Bytes buf = plain, chain = iv;
    ASSERT_TRUE(SoftSm4CbcEncrypt(key.data(), chain.data(), buf.data(), buf.size(), buf.data()));
    EXPECT_EQ(buf, OpensslCipher(EVP_sm4_cbc(), true, key, iv, plain));
    chain = iv;
    // The hard case in place: each ciphertext block is needed to unchain the next one, so it must
    // be kept before the plaintext overwrites it.
    ASSERT_TRUE(SoftSm4CbcDecrypt(key.data(), chain.data(), buf.data(), buf.size(), buf.data()));
    EXPECT_EQ(buf, plain);
    ASSERT_TRUE(SoftSm4Encrypt(key.data(), buf.data(), buf.size(), buf.data()));
    // The decryption above has restored buf to plain, which is why the ECB result is compared with
    // the encryption of plain.
    EXPECT_EQ(buf, OpensslCipher(EVP_sm4_ecb(), true, key, {}, plain));
}

TEST_F(Sm4, IdenticalEcbBlocksGiveIdenticalOutput) {
    Bytes in;
    for (int i = 0; i < 32; ++i) in.insert(in.end(), kStdKey.begin(), kStdKey.end());
    Bytes out(in.size());
    ASSERT_TRUE(SoftSm4Encrypt(kStdKey.data(), in.data(), in.size(), out.data()));
    for (int i = 1; i < 32; ++i) EXPECT_EQ(std::memcmp(out.data(), out.data() + 16 * i, 16), 0) << i;
    // Guards against a routine that merely copies its input, which would pass the comparison of
    // equal blocks.
    EXPECT_NE(std::memcmp(out.data(), in.data(), 16), 0);
}

TEST_F(Sm4, CbcCallsChainLikeOneCall) {
    const Bytes key = RandomBytes(16, 30), iv = RandomBytes(16, 31), plain = RandomBytes(64, 32);
    Bytes whole(64), split(64), chain = iv;
    ASSERT_TRUE(SoftSm4CbcEncrypt(key.data(), chain.data(), plain.data(), 64, whole.data()));
    chain = iv;
    ASSERT_TRUE(SoftSm4CbcEncrypt(key.data(), chain.data(), plain.data(), 48, split.data()));
    // This call takes the chain as the first one left it, the third ciphertext block. Starting
    // from iv again would give a different last block.
    ASSERT_TRUE(SoftSm4CbcEncrypt(key.data(), chain.data(), plain.data() + 48, 16, split.data() + 48));
    EXPECT_EQ(split, whole);

    Bytes back(64);
    chain = iv;
    ASSERT_TRUE(SoftSm4CbcDecrypt(key.data(), chain.data(), whole.data(), 48, back.data()));
    EXPECT_EQ(chain, Bytes(whole.begin() + 32, whole.begin() + 48));
    ASSERT_TRUE(SoftSm4CbcDecrypt(key.data(), chain.data(), whole.data() + 48, 16, back.data() + 48));
    EXPECT_EQ(back, plain);
    EXPECT_EQ(chain, Bytes(whole.end() - 16, whole.end()));
}

TEST_F(Sm4, BadLengthsFailAndWriteNothing) {
    const Bytes in(48, 0x11);
    Bytes chain(16, 0x22);
    // 17 and 47 contain whole blocks before the partial one, so the length has to be refused
    // before the first block is processed; otherwise the 0xEE or 0x22 filling would change.
    for (size_t n : {1u, 15u, 17u, 47u}) {
        Bytes out(48, 0xEE);
        EXPECT_FALSE(SoftSm4Encrypt(kStdKey.data(), in.data(), n, out.data()));
        EXPECT_FALSE(SoftSm4Decrypt(kStdKey.data(), in.data(), n, out.data()));
        EXPECT_FALSE(SoftSm4CbcEncrypt(kStdKey.data(), chain.data(), in.data(), n, out.data()));
        EXPECT_FALSE(SoftSm4CbcDecrypt(kStdKey.data(), chain.data(), in.data(), n, out.data()));
        EXPECT_EQ(out, Bytes(48, 0xEE));
        EXPECT_EQ(chain, Bytes(16, 0x22));
    }
    // Length 0 succeeds without touching any buffer.
    EXPECT_TRUE(SoftSm4Encrypt(kStdKey.data(), nullptr, 0, nullptr));
    EXPECT_TRUE(SoftSm4CbcDecrypt(kStdKey.data(), chain.data(), nullptr, 0, nullptr));
    EXPECT_EQ(chain, Bytes(16, 0x22));
    // SetUp cleared the counter, so this covers every call above: neither a refused length nor
    // length 0 pauses.
    EXPECT_EQ(PauseCounter::calls, 0);
}

// One pause of 1 ms after every block of even index.
TEST_F(Sm4, PausesAfterEveryEvenBlock) {
    struct Case {
        size_t bytes;
        int pauses;
    };
    // Block indexes start at 0: 48 bytes are blocks 0, 1 and 2, with pauses after 0 and 2, and 33
    // blocks have 17 even indexes, 0 to 32.
    const Case cases[] = {{16, 1}, {32, 1}, {48, 2}, {64, 2}, {80, 3}, {16 * 33, 17}};
    Bytes buf(16 * 33), chain(16);
    using Routine = bool (*)(const uint8_t*, const uint8_t*, size_t, uint8_t*);
    for (Routine r : {Routine{&SoftSm4Encrypt}, Routine{&SoftSm4Decrypt}}) {
        for (const auto& c : cases) {
            PauseCounter::Reset();
            ASSERT_TRUE(r(kStdKey.data(), buf.data(), c.bytes, buf.data()));
            EXPECT_EQ(PauseCounter::calls, c.pauses) << c.bytes << " bytes";
            EXPECT_EQ(PauseCounter::totalMs, static_cast<unsigned>(c.pauses));
        }
    }
    // The CBC routines take a chain as well and do not fit the Routine type, so they get their own
    // loop. The index restarts with each call: 48 bytes pause twice in each direction, 4 in all,
    // where an index running on through blocks 3 to 5 would give 3. The chain is not reset between
    // the calls, so the data does not round-trip; only the pauses are checked.
    for (const auto& c : cases) {
        PauseCounter::Reset();
        ASSERT_TRUE(SoftSm4CbcEncrypt(kStdKey.data(), chain.data(), buf.data(), c.bytes, buf.data()));
        ASSERT_TRUE(SoftSm4CbcDecrypt(kStdKey.data(), chain.data(), buf.data(), c.bytes, buf.data()));
        EXPECT_EQ(PauseCounter::calls, 2 * c.pauses) << c.bytes << " bytes";
    }
}

}  // namespace
