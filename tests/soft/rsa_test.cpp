// The library's RSA routines against OpenSSL: the fixed-shape parse of
// real keys (short components included) and of broken DER, the paddings,
// key generation, and the software operations.
#include "soft/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Ownership through unique_ptr frees a key even when a failed ASSERT returns early from a test.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// i2d_PrivateKey allocates the buffer itself when given a null pointer, so it is copied and
// released with OPENSSL_free. For an RSA key it writes the PKCS #1 form, a SEQUENCE of nine
// INTEGERs, which is what the parse reads.
Bytes Der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// A number of the key in key order over `width` bytes.
Bytes KeyOrder(EVP_PKEY* key, const char* name, size_t width) {
    // A null pointer makes OpenSSL allocate the number, which this function then owns and frees.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(width);
    // Key order is least significant byte first, with zeros filling the high end up to `width`.
    BN_bn2lebinpad(bn, out.data(), static_cast<int>(width));
    BN_free(bn);
    return out;
}

// The length of the number without leading zero bytes; below the field width it marks a component
// that OpenSSL encodes in fewer bytes.
size_t Significant(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    const size_t n = static_cast<size_t>(BN_num_bytes(bn));
    BN_free(bn);
    return n;
}

// Compares the parsed fields with OpenSSL's own numbers: n and d over the k bytes of the modulus,
// the five CRT numbers over k / 2, which is 64 bytes for a 1024-bit key.
void ExpectParts(EVP_PKEY* key, int bits, const RsaKeyParts& parts) {
    const size_t k = static_cast<size_t>(bits) / 8;
    EXPECT_EQ(Bytes(parts.n, parts.n + k), KeyOrder(key, OSSL_PKEY_PARAM_RSA_N, k));
    EXPECT_EQ(Bytes(parts.d, parts.d + k), KeyOrder(key, OSSL_PKEY_PARAM_RSA_D, k));
    const struct {
        const uint8_t* field;
        const char* name;
    } crt[] = {{parts.p, OSSL_PKEY_PARAM_RSA_FACTOR1},
               {parts.q, OSSL_PKEY_PARAM_RSA_FACTOR2},
               {parts.dp, OSSL_PKEY_PARAM_RSA_EXPONENT1},
               {parts.dq, OSSL_PKEY_PARAM_RSA_EXPONENT2},
               {parts.qinv, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    for (const auto& c : crt) {
        EXPECT_EQ(Bytes(c.field, c.field + k / 2), KeyOrder(key, c.name, k / 2)) << c.name;
        // The fields are sized for the largest key, so the bytes above a smaller key's half must
        // be zero.
        for (size_t i = k / 2; i < kRsaMaxHalf; ++i) ASSERT_EQ(c.field[i], 0) << c.name;
    }
}

// Where the nine INTEGERs of a DER key begin.
std::vector<size_t> IntegerOffsets(const Bytes& d) {
    // Starts at 4, behind the SEQUENCE header 30 82 hi lo, and steps from one INTEGER header to
    // the next without bounds checks, so it needs a well-formed key. The version at 4 has length 1
    // and leads to 4 + 2 + 1 = 7; a modulus at 7 with header 02 81 81 leads to 7 + 3 + 129 = 139.
    std::vector<size_t> at;
    for (size_t i = 4; i < d.size() && at.size() < 9;) {
        at.push_back(i);
        size_t n = d[i + 1], used = 2;
        if (n == 0x81) {
            n = d[i + 2];
            used = 3;
        } else if (n == 0x82) {
            n = static_cast<size_t>(d[i + 2]) << 8 | d[i + 3];
            used = 4;
        }
        i += used + n;
    }
    return at;
}

// Looks at every byte of the object, so it holds only if a refused parse leaves nothing in any
// field.
bool AllZero(const RsaKeyParts& parts) {
    const auto* b = reinterpret_cast<const uint8_t*>(&parts);
    for (size_t i = 0; i < sizeof(parts); ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

class RsaParse : public ::testing::TestWithParam<int> {};

TEST_P(RsaParse, RealKeysParseInKeyOrderAndOnlyWithinTheirLength) {
    const int bits = GetParam();
    Key key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    Bytes der = Der(key.get());
    RsaKeyParts parts;
    ASSERT_TRUE(ParseRsaPrivateKeyDer(der.data(), der.size(), bits, &parts));
    ExpectParts(key.get(), bits, parts);
    // Padding after the SEQUENCE (a decrypted block) is ignored.
    Bytes padded = der;
    // The SEQUENCE length, not the buffer length, has to decide where the key ends.
    padded.resize(der.size() + 13, 0x0D);
    ASSERT_TRUE(ParseRsaPrivateKeyDer(padded.data(), padded.size(), bits, &parts));
    ExpectParts(key.get(), bits, parts);
    // Every shorter length: a header or value runs past the data.
    for (size_t n = 0; n < der.size(); ++n) {
        // On entry `parts` still holds the numbers of the last good parse, so the first refusal
        // also shows that old output is cleared.
        ASSERT_FALSE(ParseRsaPrivateKeyDer(der.data(), n, bits, &parts)) << n;
        ASSERT_TRUE(AllZero(parts));
    }
    EXPECT_FALSE(ParseRsaPrivateKeyDer(der.data(), der.size(), bits == 1024 ? 2048 : 1024, &parts))
        << "a pair of the other size";
    EXPECT_FALSE(ParseRsaPrivateKeyDer(der.data(), der.size(), 512, &parts));
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaParse, ::testing::Values(1024, 2048));

// Changes to a real key's DER, each of which the parse refuses.
TEST(RsaParseBroken, WrongTagsLengthsAndValues) {
    Key key(EVP_RSA_gen(1024));
    const Bytes der = Der(key.get());
    // The cases below patch fixed offsets, so the layout is pinned first: a two-byte SEQUENCE
    // length in d[2] and d[3], and a modulus of 129 bytes, a leading 00 and 128 bytes of value.
    ASSERT_EQ(der[0], 0x30);
    ASSERT_EQ(der[1], 0x82);
    // Offsets: version at 4, the modulus INTEGER at 7 (02 81 81 00 ...).
    ASSERT_EQ(Bytes(der.begin() + 4, der.begin() + 11), (Bytes{0x02, 0x01, 0x00, 0x02, 0x81, 0x81, 0x00}));
    // The modulus INTEGER at 7 has three header bytes and the leading 00, then 128 bytes, which
    // puts the exponent at 139.
    constexpr size_t e = 7 + 4 + 128;  // 02 03 01 00 01
    ASSERT_EQ(Bytes(der.begin() + static_cast<long>(e), der.begin() + static_cast<long>(e) + 5),
              (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
    const struct {
        const char* what;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"not a SEQUENCE", [](Bytes& d) { d[0] = 0x31; }},
        {"short SEQUENCE form", [](Bytes& d) { d[1] = 0x81; }},
        {"SEQUENCE longer than the data", [](Bytes& d) { d[2] = 0x7F; }},
        {"SEQUENCE shorter than its INTEGERs", [](Bytes& d) { d[3] = static_cast<uint8_t>(d[3] - 1); }},
        {"version tag", [](Bytes& d) { d[4] = 0x04; }},
        {"version 1", [](Bytes& d) { d[6] = 0x01; }},
        {"modulus tag", [](Bytes& d) { d[7] = 0x03; }},
        {"three-byte length form", [](Bytes& d) { d[8] = 0x83; }},
        {"modulus length past the SEQUENCE", [](Bytes& d) { d[9] = 0xFF; }},
        {"negative modulus", [](Bytes& d) { d[10] = 0x80; }},
        {"modulus one byte short",
         [](Bytes& d) {
             // Drops the leading 00 of the modulus, so 128 bytes remain where 129 stood. The
             // INTEGER and SEQUENCE lengths both shrink by one, so the later INTEGERs still line
             // up and only the modulus is at fault.
             d[9] = 0x80;
             d.erase(d.begin() + 10);
             d[3] = static_cast<uint8_t>(d[3] - 1);
         }},
        {"exponent 3",
         [](Bytes& d) {
             // Turns 01 00 01 into 00 00 03; the value stays three bytes long, so no length has to
             // change.
             d[e + 2] = 0x00;
             d[e + 4] = 0x03;
         }},
        {"a tenth INTEGER",
         [](Bytes& d) {
             // The SEQUENCE length must grow by three, or the extra bytes would count as ignored
             // padding. A low byte below 3 after the addition means it wrapped, as 0xFE + 3 gives
             // 0x01, and the carry goes into d[2].
             d.insert(d.end(), {0x02, 0x01, 0x00});
             d[3] = static_cast<uint8_t>(d[3] + 3);
             if (d[3] < 3) d[2] = static_cast<uint8_t>(d[2] + 1);
         }},
        {"qinv tag", [](Bytes& d) { d[IntegerOffsets(d)[8]] = 0x04; }},
        {"p one byte longer than its field",
         [](Bytes& d) {
             // Index 4 is p, after version, n, e and d.
             const size_t at = IntegerOffsets(d)[4];
             // 0x41 is 65 bytes: a leading 00 and the 64 bytes of p.
             ASSERT_EQ(d[at + 1], 0x41);
             d[at + 1] = 0x42;
             // The old 00 becomes 01 and a new 00 goes in front, giving 00 01 and the 64 old
             // bytes. That is 65 significant bytes for a 64-byte field; the 01 keeps the extra
             // byte from being a mere leading zero.
             d[at + 2] = 0x01;
             d.insert(d.begin() + static_cast<long>(at) + 2, 0x00);
             d[3] = static_cast<uint8_t>(d[3] + 1);
             if (d[3] == 0) d[2] = static_cast<uint8_t>(d[2] + 1);
         }},
    };
    for (const auto& c : cases) {
        // Each case changes a fresh copy, so the faults do not add up.
        Bytes d = der;
        c.change(d);
        RsaKeyParts parts;
        EXPECT_FALSE(ParseRsaPrivateKeyDer(d.data(), d.size(), 1024, &parts)) << c.what;
        EXPECT_TRUE(AllZero(parts)) << c.what;
    }
    RsaKeyParts parts;
    EXPECT_FALSE(ParseRsaPrivateKeyDer(nullptr, 100, 1024, &parts));
}

// About one key in 85 has a CRT component with a leading zero byte, which
// OpenSSL writes as a shorter INTEGER: its value lands at the low end of the
// zero-filled field and keeps its value.
TEST(RsaParseShort, ComponentShorterThanItsField) {
    // Each component is searched for separately, so that each of the three fields is seen with a
    // short value.
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        Key found;
        // A given component is short in very roughly one key in 256, so 4000 tries hardly ever run
        // out. Keys that do not qualify are freed at the end of each pass.
        for (int i = 0; i < 4000 && !found; ++i) {
            Key key(EVP_RSA_gen(1024));
            if (Significant(key.get(), name) < 64) found = std::move(key);
        }
        ASSERT_NE(found, nullptr) << "no key with a short " << name;
        RsaKeyParts parts;
        const Bytes der = Der(found.get());
        ASSERT_TRUE(ParseRsaPrivateKeyDer(der.data(), der.size(), 1024, &parts)) << name;
        ExpectParts(found.get(), 1024, parts);
    }
}

TEST(RsaGenerate, KeyOrderNumbersOfAWorkingPair) {
    for (int bits : {1024, 2048}) {
        const size_t k = static_cast<size_t>(bits) / 8;
        RsaKeyParts parts;
        ASSERT_TRUE(platform::GenerateRsaKeyPair(bits, &parts));
        // 65537 is 0x00010001, which in key order reads 01 00 01 00.
        EXPECT_EQ(Bytes(parts.e, parts.e + 4), (Bytes{0x01, 0x00, 0x01, 0x00}));
        // In key order byte k - 1 is the most significant one, so a zero there would mean a
        // modulus shorter than k bytes.
        EXPECT_NE(parts.n[k - 1], 0) << "a modulus of " << bits << " bits";
        for (size_t i = k; i < kRsaMaxModulus; ++i) ASSERT_EQ(parts.n[i], 0);
        // The whole field can be converted, since zeros at the high end do not change a
        // little-endian number.
        BIGNUM* n = BN_lebin2bn(parts.n, kRsaMaxModulus, nullptr);
        BIGNUM* p = BN_lebin2bn(parts.p, kRsaMaxHalf, nullptr);
        BIGNUM* q = BN_lebin2bn(parts.q, kRsaMaxHalf, nullptr);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* pq = BN_new();
        BN_mul(pq, p, q, ctx);
        EXPECT_EQ(BN_cmp(pq, n), 0);
        BN_free(n);
        BN_free(p);
        BN_free(q);
        BN_free(pq);
        BN_CTX_free(ctx);
        // d decrypts what the public operation encrypted.
        Bytes block(k, 0);
        // The raw operations take a full k-byte block, so the padding is added here and checked
        // after the round trip. For k = 128 the block is 00 02, 109 random bytes, 00 and the 16
        // bytes of text; the leading 00 keeps it below the modulus.
        ASSERT_TRUE(AddPkcs1Type2(reinterpret_cast<const uint8_t*>("sixteen bytes!!!"), 16, block.data(), k, platform::RandomBytes));
        Bytes cipher(k);
        ASSERT_TRUE(platform::RsaPublicRaw(bits, parts.n, 65537, block.data(), k, cipher.data()));
        Bytes recovered(k), plain(k);
        size_t len = 0;
        ASSERT_TRUE(platform::RsaPrivateRaw(bits, parts.n, 65537, parts.d, cipher.data(), k, recovered.data()));
        ASSERT_TRUE(CheckPkcs1Type2(recovered.data(), k, plain.data(), &len));
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(len)),
                  Bytes(reinterpret_cast<const uint8_t*>("sixteen bytes!!!"),
                        reinterpret_cast<const uint8_t*>("sixteen bytes!!!") + 16));
    }
    RsaKeyParts parts;
    EXPECT_FALSE(platform::GenerateRsaKeyPair(512, &parts));
}

TEST(RsaPadding, TypesOneAndTwoAndTheCheck) {
    const Bytes data = {1, 2, 3, 4, 5};
    for (size_t k : {size_t{128}, size_t{256}}) {
        Bytes b1(k);
        ASSERT_TRUE(AddPkcs1Type1(data.data(), data.size(), b1.data(), k));
        EXPECT_EQ(b1[0], 0x00);
        EXPECT_EQ(b1[1], 0x01);
        // The five data bytes and the separator take the last six places. With k = 128 the FF
        // bytes fill 2 to 121, the 00 is at 122 and the data starts at 123.
        for (size_t i = 2; i < k - 6; ++i) ASSERT_EQ(b1[i], 0xFF);
        EXPECT_EQ(b1[k - 6], 0x00);
        EXPECT_EQ(Bytes(b1.end() - 5, b1.end()), data);

        Bytes b2(k), b3(k);
        ASSERT_TRUE(AddPkcs1Type2(data.data(), data.size(), b2.data(), k, platform::RandomBytes));
        ASSERT_TRUE(AddPkcs1Type2(data.data(), data.size(), b3.data(), k, platform::RandomBytes));
        EXPECT_NE(b2, b3) << "random padding";
        EXPECT_EQ(b2[0], 0x00);
        EXPECT_EQ(b2[1], 0x02);
        // The first zero after the block type ends the padding, so a random zero here would cut it
        // short and change the message.
        for (size_t i = 2; i < k - 6; ++i) ASSERT_NE(b2[i], 0x00);
        Bytes out(k);
        size_t len = 0;
        ASSERT_TRUE(CheckPkcs1Type2(b2.data(), k, out.data(), &len));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), data);

        // Eleven bytes go to 00, the type, eight bytes of padding and the separator. With k = 128,
        // 117 data bytes leave exactly eight for padding and 118 would leave seven.
        const Bytes full(k - 11, 7), over(k - 10, 7);
        EXPECT_TRUE(AddPkcs1Type1(full.data(), full.size(), b1.data(), k));
        EXPECT_FALSE(AddPkcs1Type1(over.data(), over.size(), b1.data(), k));
        EXPECT_FALSE(AddPkcs1Type2(over.data(), over.size(), b1.data(), k, platform::RandomBytes));

        // Each change starts from the valid b2. The zero at index 5 leaves only bytes 2 to 4 as
        // padding, three where eight are required.
        const struct {
            const char* what;
            std::function<void(Bytes&)> change;
        } broken[] = {
            {"first byte", [](Bytes& b) { b[0] = 0x01; }},
            {"block type 1", [](Bytes& b) { b[1] = 0x01; }},
            {"no separator", [](Bytes& b) { std::fill(b.begin() + 2, b.end(), 0x11); }},
            {"fewer than eight padding bytes", [](Bytes& b) { b[5] = 0x00; }},
        };
        for (const auto& c : broken) {
            Bytes b = b2;
            c.change(b);
            EXPECT_FALSE(CheckPkcs1Type2(b.data(), k, out.data(), &len)) << c.what;
            // The valid check above left `len` at 5, so the first refusal also shows that the
            // length is reset.
            EXPECT_EQ(len, 0u);
        }
    }
}

}  // namespace
