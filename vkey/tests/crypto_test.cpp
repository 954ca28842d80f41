// The key's cryptographic layer against OpenSSL's own SM2, RSA and ciphers,
// and against an independent computation of the SM2 key exchange.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/block.h"
#include "crypto/rsa.h"
#include "crypto/sm2.h"
#include "crypto/sm3.h"
#include "crypto_openssl.h"

namespace vkey::crypto {
namespace {

using cryptotest::Bytes;
using cryptotest::Random;

// ---------------------------------------------------------------- SM2

TEST(VkeySm2, PublicKeyFromPrivateMatchesOpenSsl) {
    cryptotest::Sm2Key key = cryptotest::Sm2Key::Generate();
    Sm2Public pub{};
    ASSERT_EQ(Sm2PublicFromPrivate(key.d32(), pub), Sm2Result::kOk);
    EXPECT_EQ(Bytes(pub.begin(), pub.end()), key.pub);
    // The true case alone would also pass for a check that only looks at whether each half is
    // valid. The second pair, made below, has a valid public key that does not belong to this
    // private key, so it must be turned down.
    EXPECT_TRUE(Sm2KeyPairMatches(key.pub64(), key.d32()));
    Sm2KeyPair mine{};
    ASSERT_EQ(Sm2GenerateKeyPair(mine), Sm2Result::kOk);
    EXPECT_FALSE(Sm2KeyPairMatches(mine.pub, key.d32()));
}

// Each direction is crossed: OpenSSL checks a signature made here, and the code here checks one
// made by OpenSSL. A mistake shared by Sm2Sign and Sm2Verify would pass a round trip between the
// two, but not this.
TEST(VkeySm2, SignatureCrossChecksWithOpenSsl) {
    cryptotest::Sm2Key key = cryptotest::Sm2Key::Generate();
    for (int i = 0; i < 4; ++i) {
        Bytes digest = Random(32);
        Sm2Signature sig{};
        ASSERT_EQ(Sm2Sign(key.d32(), std::span<const uint8_t, 32>(digest.data(), 32), sig), Sm2Result::kOk);
        EXPECT_TRUE(key.OpenSslVerifiesDigest(digest, Bytes(sig.begin(), sig.end())));

        Bytes theirs = key.OpenSslSignDigest(digest);
        // Must come before the fixed-size span below, which takes 64 bytes from the pointer
        // whatever the vector really holds.
        ASSERT_EQ(theirs.size(), 64u);
        EXPECT_EQ(Sm2Verify(key.pub64(), std::span<const uint8_t, 32>(digest.data(), 32),
                            std::span<const uint8_t, 64>(theirs.data(), 64)),
                  Sm2Result::kOk);

        // Round i changes one bit of byte i, after both good checks have passed. The signatures
        // stay as they are, so both verifiers must now refuse them for a digest that is one bit
        // off.
        digest[i] ^= 1;
        EXPECT_FALSE(key.OpenSslVerifiesDigest(digest, Bytes(sig.begin(), sig.end())));
        EXPECT_EQ(Sm2Verify(key.pub64(), std::span<const uint8_t, 32>(digest.data(), 32),
                            std::span<const uint8_t, 64>(theirs.data(), 64)),
                  Sm2Result::kInvalid);
    }
}

// OpenSSL's message signature hashes Z || M itself: verifying it over SM3(Z || M)
// with the Z computed here checks Z and that signatures cover the digest alone.
TEST(VkeySm2, ZMatchesOpenSslMessageSignature) {
    cryptotest::Sm2Key key = cryptotest::Sm2Key::Generate();
    // The identities differ in length because Z hashes the length, in bits, ahead of the identity.
    // 16 bytes give 0x0080 and 32 bytes give 0x0100, so both bytes of that length field are put to
    // use.
    for (Bytes id : {Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'},
                     Bytes{'A'}, Random(32)}) {
        Bytes msg = Random(100);
        Bytes sig = key.OpenSslSignMessage(id, msg);
        Sm2Value z{};
        ASSERT_EQ(Sm2Z(key.pub64(), id, z), Sm2Result::kOk);
        // Z goes in before the message. The other order gives a different digest, and OpenSSL's
        // signature would not verify.
        Sm3 h;
        h.Update(z);
        h.Update(msg);
        Sm3Digest e{};
        ASSERT_TRUE(h.Final(e));
        EXPECT_EQ(Sm2Verify(key.pub64(), e, std::span<const uint8_t, 64>(sig.data(), 64)), Sm2Result::kOk);
    }
}

TEST(VkeySm2, EncryptionCrossChecksWithOpenSsl) {
    cryptotest::Sm2Key key = cryptotest::Sm2Key::Generate();
    // The key stream comes in SM3 blocks of 32 bytes. The lengths take part of one block (1 and
    // 16), exactly one (32), and three whole blocks plus 4 bytes of a fourth (100).
    for (size_t len : {1u, 16u, 32u, 100u}) {
        Bytes msg = Random(len);
        std::vector<uint8_t> ours;
        ASSERT_EQ(Sm2Encrypt(key.pub64(), msg, ours), Sm2Result::kOk);
        // The fixed 96 bytes are C1 as bare X || Y (64) and the hash C3 (32), and C2 is as long as
        // the message. A 100-byte message thus gives 196 bytes.
        ASSERT_EQ(ours.size(), len + 96);
        EXPECT_EQ(key.OpenSslDecrypt(cryptotest::C1C2C3ToDer(ours)), msg);

        // OpenSSL writes DER, so its ciphertext is brought into the raw C1 || C2 || C3 layout
        // before it can be decrypted here.
        Bytes theirs = cryptotest::DerToC1C2C3(key.OpenSslEncrypt(msg));
        ASSERT_EQ(theirs.size(), len + 96);
        std::vector<uint8_t> plain;
        ASSERT_EQ(Sm2Decrypt(key.d32(), theirs, plain), Sm2Result::kOk);
        EXPECT_EQ(plain, msg);
    }
}

TEST(VkeySm2, BadInputIsRefused) {
    cryptotest::Sm2Key key = cryptotest::Sm2Key::Generate();
    Bytes msg = Random(20);
    std::vector<uint8_t> ct;
    ASSERT_EQ(Sm2Encrypt(key.pub64(), msg, ct), Sm2Result::kOk);
    // Filled beforehand so that the emptiness check after the failed decryption shows the output
    // was cleared, not merely left alone.
    std::vector<uint8_t> plain{1, 2, 3};

    std::vector<uint8_t> wrong_c3 = ct;
    // C3 closes the ciphertext, so this damages the hash and leaves C1 and C2 whole. Only the
    // comparison of the hash can notice it, after the plaintext has been worked out.
    wrong_c3.back() ^= 0x80;
    EXPECT_EQ(Sm2Decrypt(key.d32(), wrong_c3, plain), Sm2Result::kInvalid);
    EXPECT_TRUE(plain.empty());
    std::vector<uint8_t> off_curve = ct;
    // C1 holds X in bytes 0 to 31 and Y in 32 to 63, so this is the lowest bit of Y. The point
    // leaves the curve while its X stays good.
    off_curve[63] ^= 1;  // C1's y
    EXPECT_EQ(Sm2Decrypt(key.d32(), off_curve, plain), Sm2Result::kInvalid);
    // With 96 bytes nothing is left for C2. This is the longest length that must still be refused,
    // as a one-byte message already takes 97.
    std::vector<uint8_t> no_c2(ct.begin(), ct.begin() + 96);
    EXPECT_EQ(Sm2Decrypt(key.d32(), no_c2, plain), Sm2Result::kInvalid);

    Sm2Public bad = {};
    std::copy(key.pub.begin(), key.pub.end(), bad.begin());
    // Changes X and keeps Y, so the pair is no longer a point of the curve. Validation, encryption
    // and Z must each refuse such a key.
    bad[10] ^= 1;
    EXPECT_FALSE(Sm2IsValidPublic(bad));
    EXPECT_EQ(Sm2Encrypt(bad, msg, ct), Sm2Result::kInvalid);
    Sm2Value z{};
    EXPECT_EQ(Sm2Z(bad, msg, z), Sm2Result::kInvalid);
    // An empty message is refused when encrypting too, in line with the refusal of a ciphertext
    // without C2.
    EXPECT_EQ(Sm2Encrypt(key.pub64(), {}, ct), Sm2Result::kInvalid);

    // Private keys run from 1 to n − 2. Signing needs the inverse of 1 + d, and for d = n − 1 that
    // sum is 0 modulo n, so n − 1 is refused and n − 2 is the largest key accepted.
    Sm2Value zero{}, order_minus_1 = cryptotest::Sm2OrderMinus(1),
                     order_minus_2 = cryptotest::Sm2OrderMinus(2);
    EXPECT_FALSE(Sm2IsValidPrivate(zero));
    EXPECT_FALSE(Sm2IsValidPrivate(order_minus_1));
    EXPECT_TRUE(Sm2IsValidPrivate(order_minus_2));
    Sm2Signature sig{};
    EXPECT_EQ(Sm2Sign(zero, zero, sig), Sm2Result::kInvalid);
    Sm2Signature zero_sig{};
    // Both r and s must lie between 1 and n − 1, so a signature of zeros fails on its range
    // although the public key is good.
    EXPECT_EQ(Sm2Verify(key.pub64(), zero, zero_sig), Sm2Result::kInvalid);
}

TEST(VkeySm2, KeyExchangeMatchesIndependentComputation) {
    cryptotest::Sm2Key a = cryptotest::Sm2Key::Generate(), b = cryptotest::Sm2Key::Generate();
    cryptotest::Sm2Key ra = cryptotest::Sm2Key::Generate(), rb = cryptotest::Sm2Key::Generate();
    // The temporary pairs are copied from keys made by OpenSSL instead of being generated here, so
    // that the reference computation below can work from the same numbers.
    Sm2KeyPair temp_a{}, temp_b{};
    std::copy(ra.pub.begin(), ra.pub.end(), temp_a.pub.begin());
    std::copy(ra.d.begin(), ra.d.end(), temp_a.priv.begin());
    std::copy(rb.pub.begin(), rb.pub.end(), temp_b.pub.begin());
    std::copy(rb.d.begin(), rb.d.end(), temp_b.priv.begin());

    Sm2Public u{}, v{};
    // Each side uses its own private key and temporary pair with the other side's two public keys.
    // The calls mirror each other and must reach the same point, or the two sides would derive
    // different keys.
    ASSERT_EQ(Sm2AgreementPoint(a.d32(), temp_a, b.pub64(), rb.pub64(), u), Sm2Result::kOk);
    ASSERT_EQ(Sm2AgreementPoint(b.d32(), temp_b, a.pub64(), ra.pub64(), v), Sm2Result::kOk);
    EXPECT_EQ(u, v);

    Bytes ida = {'a', 'l', 'i', 'c', 'e'}, idb = {'b', 'o', 'b'};
    Sm2Value za{}, zb{};
    ASSERT_EQ(Sm2Z(a.pub64(), ida, za), Sm2Result::kOk);
    ASSERT_EQ(Sm2Z(b.pub64(), idb, zb), Sm2Result::kOk);
    // The KDF input is the point, then ZA, then ZB: 64 + 32 + 32 = 128 bytes. Both sides must put
    // the initiator's Z first, because swapping the two gives another key.
    Bytes kdf_in(u.begin(), u.end());
    kdf_in.insert(kdf_in.end(), za.begin(), za.end());
    kdf_in.insert(kdf_in.end(), zb.begin(), zb.end());
    Bytes key(16);
    ASSERT_TRUE(Sm3Kdf(kdf_in, key));

    // The reference works with the responder's private keys, while u came from the initiator's.
    // Point, both Z values and key are compared one by one, so a failure shows which step went
    // wrong.
    cryptotest::Exchange ref = cryptotest::ReferenceExchange(a, ra, ida, b, rb, idb, 16);
    EXPECT_EQ(Bytes(u.begin(), u.end()), ref.point);
    EXPECT_EQ(Bytes(za.begin(), za.end()), ref.za);
    EXPECT_EQ(Bytes(zb.begin(), zb.end()), ref.zb);
    EXPECT_EQ(key, ref.key);

    Sm2Public bad{};
    std::copy(rb.pub.begin(), rb.pub.end(), bad.begin());
    // Spoils only the peer's temporary key. Its lasting key is still good, so the refusal shows
    // that the temporary point is checked as well.
    bad[0] ^= 1;
    EXPECT_EQ(Sm2AgreementPoint(a.d32(), temp_a, b.pub64(), bad, u), Sm2Result::kInvalid);
}

// Rebuilds the KDF from OpenSSL's SM3: the input followed by a four-byte big-endian counter that
// starts at 1. 70 bytes need three blocks (32 + 32 + 6), so the last one is used in part.
TEST(VkeySm3, KdfIsHashOfInputAndCounter) {
    Bytes z = Random(40);
    Bytes out(70);
    ASSERT_TRUE(Sm3Kdf(z, out));
    Bytes expect;
    for (uint8_t ct = 1; ct <= 3; ++ct) {
        Bytes in = z;
        in.insert(in.end(), {0, 0, 0, ct});
        Bytes h = cryptotest::OpenSslSm3(in);
        expect.insert(expect.end(), h.begin(), h.end());
    }
    // Cuts the 96 bytes of three hashes to the length asked for: the output keeps the first 6
    // bytes of the third hash.
    expect.resize(70);
    EXPECT_EQ(out, expect);
}

// ---------------------------------------------------------------- RSA

class VkeyRsa : public ::testing::TestWithParam<int> {};

TEST_P(VkeyRsa, PrivateAndPublicMatchOpenSslRaw) {
    const cryptotest::RsaKey& key = cryptotest::RsaKey::Get(GetParam());
    const size_t k = key.k;
    for (int i = 0; i < 3; ++i) {
        Bytes be = Random(k);
        be[0] &= 0x7F;  // below the modulus, whose top bit is set
        // The RSA functions here take numbers with the least significant byte first, OpenSSL takes
        // them big-endian. The input is reversed on the way in and each result on the way out.
        Bytes le(be.rbegin(), be.rend());
        Bytes out(k);
        ASSERT_EQ(RsaPrivateCrt(key.Crt(), le, out), RsaResult::kOk);
        EXPECT_EQ(Bytes(out.rbegin(), out.rend()), key.OpenSslRaw(be, /*priv=*/true));
        ASSERT_EQ(RsaPublic(key.n_le, le, out), RsaResult::kOk);
        EXPECT_EQ(Bytes(out.rbegin(), out.rend()), key.OpenSslRaw(be, /*priv=*/false));
    }
}

TEST_P(VkeyRsa, InputNotBelowModulusAndBadKeysAreRefused) {
    const cryptotest::RsaKey& key = cryptotest::RsaKey::Get(GetParam());
    // The fill is a mark: the last check of the test finds it unchanged, so none of the five
    // refused calls wrote to the output.
    Bytes out(key.k, 0x55);
    // The modulus itself is the smallest value that must be refused, which catches a comparison
    // that lets equality through.
    EXPECT_EQ(RsaPrivateCrt(key.Crt(), key.n_le, out), RsaResult::kBadInput);
    EXPECT_EQ(RsaPublic(key.n_le, key.n_le, out), RsaResult::kBadInput);
    Bytes ones(key.k, 0xFF);
    EXPECT_EQ(RsaPublic(key.n_le, ones, out), RsaResult::kBadInput);
    // The five parts have half the modulus length each, 64 bytes for a 1024-bit key, so it is
    // their zero values and not their sizes that make this a bad key.
    Bytes zeros(key.k / 2, 0);
    RsaCrtKey empty{zeros, zeros, zeros, zeros, zeros};
    EXPECT_EQ(RsaPrivateCrt(empty, Bytes(key.k, 1), out), RsaResult::kBadKey);
    // An input one byte shorter than the modulus is reported as kBadKey. kBadInput is the answer
    // for a value that has the right length but is too large.
    EXPECT_EQ(RsaPrivateCrt(key.Crt(), Bytes(key.k - 1, 1), out), RsaResult::kBadKey);
    EXPECT_EQ(out, Bytes(key.k, 0x55));
}

// Runs both RSA tests with each modulus size, so k is 128 and then 256 bytes.
INSTANTIATE_TEST_SUITE_P(KeySizes, VkeyRsa, ::testing::Values(1024, 2048));

// ---------------------------------------------------------------- block ciphers

TEST(VkeyBlock, Sm4MatchesPublishedVector) {
    // In the published SM4 example the plaintext equals the key, which is why the key is also
    // passed as the data.
    const Bytes key = cryptotest::Hex("0123456789abcdeffedcba9876543210");
    Bytes out(16);
    ASSERT_TRUE(BlockEcb(BlockCipher::kSm4, key, true, key, out));
    EXPECT_EQ(out, cryptotest::Hex("681edf34d206965e86b3e94f536e4246"));
    // Decrypts in place: input and output are the same buffer, so the cipher must allow that.
    ASSERT_TRUE(BlockEcb(BlockCipher::kSm4, key, false, out, out));
    EXPECT_EQ(out, key);
}

TEST(VkeyBlock, Des3IsThreeKeyEdeOverTheLoadedBytes) {
    Bytes key = Random(24), data = Random(64), out(64), back(64);
    ASSERT_TRUE(BlockEcb(BlockCipher::kDes3, key, true, data, out));
    EXPECT_EQ(out, cryptotest::LegacyDes3Ecb(key, data, true));
    ASSERT_TRUE(BlockEcb(BlockCipher::kDes3, key, false, out, back));
    EXPECT_EQ(back, data);
    // Replaces the third 8 bytes with the first, giving K1 K2 K1. The result must differ from
    // before, which shows that the third key is really used.
    Bytes two_key = key;
    std::copy(key.begin(), key.begin() + 8, two_key.begin() + 16);
    Bytes other(64);
    ASSERT_TRUE(BlockEcb(BlockCipher::kDes3, two_key, true, data, other));
    EXPECT_NE(other, out);
}

TEST(VkeyBlock, StandInsAreDistinctCiphers) {
    // Key and data are the same for the three ciphers, so differing outputs can only come from the
    // ciphers themselves.
    Bytes key = Random(16), data = Random(48), sm1(48), ssf33(48), sm4(48), back(48);
    ASSERT_TRUE(BlockEcb(BlockCipher::kSm1, key, true, data, sm1));
    ASSERT_TRUE(BlockEcb(BlockCipher::kSsf33, key, true, data, ssf33));
    ASSERT_TRUE(BlockEcb(BlockCipher::kSm4, key, true, data, sm4));
    EXPECT_NE(sm1, ssf33);
    EXPECT_NE(sm1, sm4);
    EXPECT_NE(ssf33, sm4);
    for (auto [cipher, ct] : {std::pair{BlockCipher::kSm1, &sm1}, std::pair{BlockCipher::kSsf33, &ssf33}}) {
        ASSERT_TRUE(BlockEcb(cipher, key, false, *ct, back));
        EXPECT_EQ(back, data);
    }
}

TEST(VkeyBlock, CbcChainCarriesAcrossCalls) {
    for (BlockCipher cipher : {BlockCipher::kSm1, BlockCipher::kSsf33, BlockCipher::kSm4}) {
        Bytes key = Random(16), data = Random(64), iv = Random(16);
        ChainValue chain{};
        std::copy(iv.begin(), iv.end(), chain.begin());
        Bytes whole(64), parts(64);
        ASSERT_TRUE(BlockCbc(cipher, key, true, chain, data, whole));
        // After encryption the chain value is the last ciphertext block, the very block the next
        // call has to start from.
        EXPECT_TRUE(std::equal(chain.begin(), chain.end(), whole.end() - 16));
        if (cipher == BlockCipher::kSm4) {
            EXPECT_EQ(whole, cryptotest::OpenSslSm4Cbc(key, iv, data));
        }

        // The call above moved the chain on, so the initial vector is put back before the same
        // data is encrypted in two parts.
        std::copy(iv.begin(), iv.end(), chain.begin());
        ASSERT_TRUE(
            BlockCbc(cipher, key, true, chain, std::span(data).first(48), std::span(parts).first(48)));
        ASSERT_TRUE(BlockCbc(cipher, key, true, chain, std::span(data).last(16), std::span(parts).last(16)));
        EXPECT_EQ(parts, whole);

        std::copy(iv.begin(), iv.end(), chain.begin());
        Bytes plain(64);
        // Decrypts in 16 + 48 bytes, where encryption was split as 48 + 16, so the places where
        // calls meet need not agree between the two directions.
        ASSERT_TRUE(
            BlockCbc(cipher, key, false, chain, std::span(whole).first(16), std::span(plain).first(16)));
        ASSERT_TRUE(
            BlockCbc(cipher, key, false, chain, std::span(whole).last(48), std::span(plain).last(48)));
        EXPECT_EQ(plain, data);
        // When decrypting, too, the chain ends as the last ciphertext block, not the last
        // plaintext block.
        EXPECT_TRUE(std::equal(chain.begin(), chain.end(), whole.end() - 16));
    }
}

TEST(VkeyBlock, WrongSizesAreRefused) {
    Bytes key16(16), key24(24), data(32), out(32), short_out(16), odd(20);
    ChainValue chain{};
    EXPECT_FALSE(BlockEcb(BlockCipher::kSm4, key24, true, data, out));
    EXPECT_FALSE(BlockEcb(BlockCipher::kDes3, key16, true, data, out));
    EXPECT_FALSE(BlockEcb(BlockCipher::kSm1, key16, true, data, short_out));
    // 20 bytes is no whole number of 16-byte blocks. Key and output sizes fit, so the stray length
    // is the only reason to refuse.
    EXPECT_FALSE(BlockEcb(BlockCipher::kSsf33, key16, true, odd, odd));
    // The key and data sizes are right for 3DES, so this refusal is about the cipher: BlockCbc
    // does not take it.
    EXPECT_FALSE(BlockCbc(BlockCipher::kDes3, key24, true, chain, data, out));
    EXPECT_FALSE(BlockCbc(BlockCipher::kSm4, key16, true, chain, odd, odd));
    EXPECT_EQ(BlockCipherFromName("ssf33"), BlockCipher::kSsf33);
    EXPECT_EQ(BlockCipherFromName("aes"), std::nullopt);
}

}  // namespace
}  // namespace vkey::crypto
