// The library's PKCS #1 v1.5 paddings against OpenSSL's, both ways, under
// real 1024- and 2048-bit keys and for every message length; then a few
// hundred malformed type-2 blocks per size, on which the library's check
// and OpenSSL's must agree (accept or refuse, and the message).
#define OPENSSL_SUPPRESS_DEPRECATED  // RSA_padding_check_PKCS1_type_2: the reference check
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#include "openssl_ptr.h"
#include "platform/crypto.h"
#include "soft/rsa.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Key = ossl::Pkey;
using Ctx = ossl::PkeyCtx;

Key NewKey(int bits) {
    return Key(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

// An OpenSSL operation: its init and its one-shot call.
struct Op {
    int (*init)(EVP_PKEY_CTX*);
    int (*run)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
    static const Op kEncrypt, kDecrypt, kSign, kRecover;
};
const Op Op::kEncrypt{EVP_PKEY_encrypt_init, EVP_PKEY_encrypt};
const Op Op::kDecrypt{EVP_PKEY_decrypt_init, EVP_PKEY_decrypt};
const Op Op::kSign{EVP_PKEY_sign_init, EVP_PKEY_sign};
const Op Op::kRecover{EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover};

// One OpenSSL operation under `key` with the given padding; empty on failure.
Bytes OsslRun(EVP_PKEY* key, const Op& op, int padding, const Bytes& in) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return {};
    if (op.init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return {};
    Bytes out(512);
    size_t n = out.size();
    const uint8_t none = 0;
    const uint8_t* data = in.empty() ? &none : in.data();
    if (op.run(ctx.get(), out.data(), &n, data, in.size()) <= 0) return {};
    out.resize(n);
    return out;
}

Bytes Random(size_t n) {
    Bytes b(n);
    if (n > 0) RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// OpenSSL's own type-2 check of a k-byte block: the message, or false.
bool OpensslCheck(const Bytes& block, Bytes* message) {
    const size_t k = block.size();
    Bytes to(k);
    const int n = RSA_padding_check_PKCS1_type_2(to.data(), static_cast<int>(k), block.data(),
                                                 static_cast<int>(k), static_cast<int>(k));
    if (n < 0) return false;
    *message = Bytes(to.begin(), to.begin() + n);
    return true;
}

class Padding : public ::testing::TestWithParam<int> {};

// Every message length: the library's type-1 block is exactly the one
// OpenSSL signs with, and OpenSSL recovers the message from it; a type-2
// block of the library decrypts in OpenSSL, and OpenSSL's type-2 blocks
// pass the library's check with their message.
TEST_P(Padding, AgreesWithOpensslForEveryLength) {
    const int bits = GetParam();
    const size_t k = static_cast<size_t>(bits) / 8;
    Key key = NewKey(bits);
    ASSERT_TRUE(key);
    for (size_t n = 0; n + kPkcs1Overhead <= k; ++n) {
        const Bytes message = Random(n);

        Bytes one(k);
        ASSERT_TRUE(AddPkcs1Type1(message.data(), n, one.data(), k));
        const Bytes signature = OsslRun(key.get(), Op::kSign, RSA_PKCS1_PADDING, message);
        ASSERT_EQ(signature.size(), k);
        EXPECT_EQ(OsslRun(key.get(), Op::kRecover, RSA_NO_PADDING, signature), one) << n;
        EXPECT_EQ(OsslRun(key.get(), Op::kRecover, RSA_PKCS1_PADDING,
                          OsslRun(key.get(), Op::kSign, RSA_NO_PADDING, one)),
                  message)
            << n;

        Bytes two(k);
        ASSERT_TRUE(AddPkcs1Type2(message.data(), n, two.data(), k, platform::RandomBytes));
        EXPECT_EQ(OsslRun(key.get(), Op::kDecrypt, RSA_PKCS1_PADDING,
                          OsslRun(key.get(), Op::kEncrypt, RSA_NO_PADDING, two)),
                  message)
            << n;

        const Bytes theirs = OsslRun(key.get(), Op::kDecrypt, RSA_NO_PADDING,
                                     OsslRun(key.get(), Op::kEncrypt, RSA_PKCS1_PADDING, message));
        ASSERT_EQ(theirs.size(), k);
        Bytes out(k, 0xEE);
        size_t length = 99;
        ASSERT_TRUE(CheckPkcs1Type2(theirs.data(), k, out.data(), &length)) << n;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), message);
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(length), out.end()), Bytes(k - length, 0));
    }
    const Bytes over(k - kPkcs1Overhead + 1, 7);
    Bytes block(k);
    EXPECT_FALSE(AddPkcs1Type1(over.data(), over.size(), block.data(), k));
    EXPECT_FALSE(AddPkcs1Type2(over.data(), over.size(), block.data(), k, platform::RandomBytes));
}

// Malformed blocks, made from valid ones: both checks accept the same
// blocks and give the same message.
TEST_P(Padding, MalformedBlocksJudgedAsOpensslJudgesThem) {
    const size_t k = static_cast<size_t>(GetParam()) / 8;
    std::mt19937 rng(static_cast<unsigned>(k));
    auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::function<void(Bytes&)> breaks[] = {
        [&](Bytes& b) { b[0] = static_cast<uint8_t>(1 + below(255)); },
        [&](Bytes& b) { b[1] = static_cast<uint8_t>(below(256)); },
        // a zero early in the padding: fewer than eight bytes, or exactly eight
        [&](Bytes& b) { b[2 + below(10)] = 0; },
        // no separator at all
        [&](Bytes& b) {
            for (size_t i = 2; i < k; ++i)
                if (b[i] == 0) b[i] = static_cast<uint8_t>(1 + below(255));
        },
        // the separator as the last byte: an empty message
        [&](Bytes& b) {
            for (size_t i = 2; i < k; ++i) b[i] = static_cast<uint8_t>(1 + below(255));
            b[k - 1] = 0;
        },
        // any byte anywhere
        [&](Bytes& b) { b[below(k)] = static_cast<uint8_t>(below(256)); },
        // wholly random
        [&](Bytes& b) {
            for (auto& x : b) x = static_cast<uint8_t>(below(256));
            b[0] = 0;
            b[1] = 2;
        },
    };
    int accepted = 0, refused = 0;
    for (int round = 0; round < 600; ++round) {
        const size_t n = below(k - kPkcs1Overhead + 1);
        const Bytes message = Random(n);
        Bytes block(k);
        ASSERT_TRUE(AddPkcs1Type2(message.data(), n, block.data(), k, platform::RandomBytes));
        breaks[static_cast<size_t>(round) % std::size(breaks)](block);

        Bytes expected;
        const bool theirs = OpensslCheck(block, &expected);
        Bytes out(k);
        size_t length = 0;
        const bool ours = CheckPkcs1Type2(block.data(), k, out.data(), &length);
        ASSERT_EQ(ours, theirs) << "round " << round;
        if (ours) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), expected);
            ++accepted;
        } else {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(out, Bytes(k, 0));
            ++refused;
        }
    }
    // The cases reach both answers.
    EXPECT_GT(accepted, 50);
    EXPECT_GT(refused, 200);
}

INSTANTIATE_TEST_SUITE_P(Bits, Padding, ::testing::Values(1024, 2048));

// Block sizes other than the two moduli, and a failing random source.
TEST(PaddingArguments, OtherSizesAndAFailingSourceAreRefused) {
    const uint8_t data[4] = {1, 2, 3, 4};
    Bytes block(512, 0x55), out(512);
    size_t length = 7;
    for (size_t k : {size_t{0}, size_t{64}, size_t{127}, size_t{512}}) {
        EXPECT_FALSE(AddPkcs1Type1(data, 4, block.data(), k)) << k;
        EXPECT_FALSE(AddPkcs1Type2(data, 4, block.data(), k, platform::RandomBytes)) << k;
        EXPECT_FALSE(CheckPkcs1Type2(block.data(), k, out.data(), &length)) << k;
        EXPECT_EQ(length, 0u);
    }
    auto failing = [](uint8_t*, size_t) { return false; };
    EXPECT_FALSE(AddPkcs1Type2(data, 4, block.data(), 128, failing));
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 128), Bytes(128, 0)) << "wiped";
    // A source that gives only zeros cannot pad.
    auto zeros = [](uint8_t* p, size_t n) {
        std::fill(p, p + n, 0);
        return true;
    };
    EXPECT_FALSE(AddPkcs1Type2(data, 4, block.data(), 128, zeros));
}

}  // namespace
