// The setting SKF_VT_SOFT_PACING and the two cores of SM4: the pauses are
// counted through the hook, and every output is checked against OpenSSL
// whatever the pacing or the core.
#include "soft/pacing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <string>

#include "soft/paced.h"
#include "soft/sm4.h"
#include "test_util.h"

namespace {

// Sets (or, with nullptr, unsets) the setting and has it read again; the
// destructor leaves it unset.
struct PacingSetting {
    explicit PacingSetting(const char* value) {
        if (value != nullptr) {
            setenv("SKF_VT_SOFT_PACING", value, 1);
        } else {
            unsetenv("SKF_VT_SOFT_PACING");
        }
        RereadPacingSettingForTest();
    }
    ~PacingSetting() {
        unsetenv("SKF_VT_SOFT_PACING");
        RereadPacingSettingForTest();
    }
};

class Pacing : public ::testing::Test {
  protected:
    void SetUp() override {
        PauseCounter::Reset();
        SetPaceSleepHook(&PauseCounter::Hook);
    }
    void TearDown() override { SetPaceSleepHook(nullptr); }
};

// Three SM4 calls of 3, 3 and 9 blocks (2 + 2 + 5 pauses) and one 3DES call
// of 17 blocks (2 pauses) when pacing is on; none when it is off.
TEST_F(Pacing, SettingTurnsThePausesOffOnlyWithZero) {
    struct Case {
        const char* value;
        bool paced;
    };
    const Case cases[] = {{nullptr, true}, {"1", true}, {"0", false}, {"", true}, {"no", true}, {"00", true}};
    const Bytes key = RandomBytes(24, 7), iv = RandomBytes(16, 8);
    const Bytes plain48 = RandomBytes(48, 9), plain144 = RandomBytes(144, 10), plain136 = RandomBytes(136, 11);
    const Bytes sm4Key(key.begin(), key.begin() + 16);
    for (const Case& c : cases) {
        PacingSetting setting(c.value);
        const char* shown = c.value != nullptr ? c.value : "(unset)";
        EXPECT_EQ(PacingOn(), c.paced) << shown;
        PauseCounter::Reset();

        Bytes ecb(48), cbc(144), back(144), chain = iv, des(136);
        uint32_t desLength = 0;
        ASSERT_TRUE(SoftSm4Encrypt(sm4Key.data(), plain48.data(), 48, ecb.data()));
        ASSERT_TRUE(SoftSm4CbcEncrypt(sm4Key.data(), chain.data(), plain48.data(), 48, cbc.data()));
        cbc.resize(48);
        chain = iv;
        ASSERT_TRUE(SoftSm4CbcDecrypt(sm4Key.data(), chain.data(), plain144.data(), 144, back.data()));
        ASSERT_TRUE(SoftDes3Encrypt(key.data(), plain136.data(), 136, &desLength, des.data()));
        EXPECT_EQ(PauseCounter::calls, c.paced ? 2 + 2 + 5 + 2 : 0) << shown;

        EXPECT_EQ(ecb, OpensslCipher(EVP_sm4_ecb(), true, sm4Key, {}, plain48)) << shown;
        EXPECT_EQ(cbc, OpensslCipher(EVP_sm4_cbc(), true, sm4Key, iv, plain48)) << shown;
        EXPECT_EQ(back, OpensslCipher(EVP_sm4_cbc(), false, sm4Key, iv, plain144)) << shown;
        EXPECT_EQ(chain, Bytes(plain144.end() - 16, plain144.end())) << shown;
        EXPECT_EQ(desLength, 136u);
        EXPECT_EQ(des, OpensslCipher(EVP_des_ede3_ecb(), true, key, {}, plain136)) << shown;
    }
}

// The setting is read once: a change after the first use has no effect.
TEST_F(Pacing, SettingIsReadOnce) {
    PacingSetting setting("0");
    Bytes out(48);
    const Bytes key = RandomBytes(16, 12), plain = RandomBytes(48, 13);
    ASSERT_TRUE(SoftSm4Encrypt(key.data(), plain.data(), 48, out.data()));
    setenv("SKF_VT_SOFT_PACING", "1", 1);
    ASSERT_TRUE(SoftSm4Encrypt(key.data(), plain.data(), 48, out.data()));
    EXPECT_EQ(PauseCounter::calls, 0);
    RereadPacingSettingForTest();
    ASSERT_TRUE(SoftSm4Encrypt(key.data(), plain.data(), 48, out.data()));
    EXPECT_EQ(PauseCounter::calls, 2);
}

// Both SM4 cores, the portable one forced where AES-NI exists, against
// OpenSSL and against each other, for every group size of the cores (the
// AES-NI core runs 8 and 4 blocks at a time and fills up a group of 1 to 3;
// the portable one runs 4 and 1), in ECB and CBC, both directions.
TEST(Sm4Cores, BothFormsAgreeWithOpensslAndEachOther) {
    const bool aesNi = Sm4UsesAesNi();
    struct Output {
        Sm4RoundKeys keys;
        Bytes ecb, ecbBack, cbc, cbcBack, chain;
    };
    auto run = [](const Bytes& key, const Bytes& iv, const Bytes& plain) {
        Output o;
        const size_t blocks = plain.size() / 16;
        Sm4ExpandKey(key.data(), &o.keys);
        Sm4RoundKeys dec = o.keys;
        Sm4ReverseKeys(&dec);
        o.ecb.resize(plain.size());
        o.ecbBack.resize(plain.size());
        o.cbc.resize(plain.size());
        o.cbcBack.resize(plain.size());
        Sm4CryptBlocks(o.keys, plain.data(), o.ecb.data(), blocks);
        Sm4CryptBlocks(dec, o.ecb.data(), o.ecbBack.data(), blocks);
        Bytes chain = iv;
        Sm4CbcEncryptBlocks(o.keys, chain.data(), plain.data(), o.cbc.data(), blocks);
        chain = iv;
        Sm4CbcDecryptBlocks(dec, chain.data(), o.cbc.data(), o.cbcBack.data(), blocks);
        o.chain = chain;
        return o;
    };
    for (size_t blocks = 1; blocks <= 26; ++blocks) {
        const Bytes key = RandomBytes(16, static_cast<uint32_t>(blocks));
        const Bytes iv = RandomBytes(16, static_cast<uint32_t>(50 + blocks));
        const Bytes plain = RandomBytes(16 * blocks, static_cast<uint32_t>(100 + blocks));
        ForcePortableSm4ForTest(true);
        ASSERT_FALSE(Sm4UsesAesNi());
        const Output portable = run(key, iv, plain);
        ForcePortableSm4ForTest(false);
        EXPECT_EQ(Sm4UsesAesNi(), aesNi);
        const Output chosen = run(key, iv, plain);

        for (const Output* o : {&portable, &chosen}) {
            const char* form = o == &portable ? "portable" : "chosen";
            ASSERT_EQ(o->ecb, OpensslCipher(EVP_sm4_ecb(), true, key, {}, plain)) << form << ", " << blocks;
            ASSERT_EQ(o->ecbBack, plain) << form << ", " << blocks;
            ASSERT_EQ(o->cbc, OpensslCipher(EVP_sm4_cbc(), true, key, iv, plain)) << form << ", " << blocks;
            ASSERT_EQ(o->cbcBack, plain) << form << ", " << blocks;
            ASSERT_EQ(o->chain, Bytes(o->cbc.end() - 16, o->cbc.end())) << form << ", " << blocks;
        }
        ASSERT_EQ(0, std::memcmp(portable.keys.rk, chosen.keys.rk, sizeof portable.keys.rk)) << blocks;
        ASSERT_EQ(portable.ecb, chosen.ecb) << blocks;
    }
}

// The published vector through the portable form.
TEST(Sm4Cores, PortableFormGivesTheStandardVector) {
    ForcePortableSm4ForTest(true);
    const Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    Sm4RoundKeys keys;
    Sm4ExpandKey(key.data(), &keys);
    Bytes out(16);
    Sm4CryptBlocks(keys, key.data(), out.data(), 1);
    ForcePortableSm4ForTest(false);
    EXPECT_EQ(ToHex(out), "681edf34d206965e86b3e94f536e4246");
}

#if defined(__x86_64__) || defined(__i386__)
// On x86 the AES-NI form runs exactly where the processor has AES-NI.
TEST(Sm4Cores, AesNiFormRunsWhereTheProcessorHasIt) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool aes = false, ssse3 = false;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        aes = line.find(" aes") != std::string::npos;
        ssse3 = line.find(" ssse3") != std::string::npos;
        break;
    }
    EXPECT_EQ(Sm4UsesAesNi(), aes && ssse3);
}
#endif

}  // namespace
