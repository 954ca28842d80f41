// Device authentication against a real virtual key, the challenge encrypted
// under SSF33 by the key itself (SKF_SetSymmKey + SKF_Encrypt).
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app_helpers.h"
#include "vkey_fixture.h"

namespace {

using e2e::VKeyTest;

class DevAuthE2eTest : public VKeyTest {
  protected:
    DEVHANDLE Start(const std::vector<std::string>& options = {}) {
        EXPECT_TRUE(StartKey("k0", options));
        return ConnectKey(0);
    }
    // Applications can be created only after an authentication.
    ULONG CreateApp(DEVHANDLE h) {
        HAPPLICATION app = nullptr;
        e2e::AppParams p;
        return e2e::CreateApp(h, p, &app);
    }
};

TEST_F(DevAuthE2eTest, DefaultKeyAuthenticatesWrongDataDoesNot) {
    DEVHANDLE h = Start();
    EXPECT_EQ(e2e::DevAuthWithKey(h, e2e::kDefaultDevAuthKey, true), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(CreateApp(h), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN))
        << "no authentication, no application";
    ASSERT_EQ(e2e::DevAuth(h), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(CreateApp(h), static_cast<ULONG>(SAR_OK));
    // Another key's proof fails.
    const BYTE other[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(e2e::DevAuthWithKey(h, other), static_cast<ULONG>(SAR_FAIL));
}

// A 16-byte random request does not replace the challenge.
TEST_F(DevAuthE2eTest, ChallengeIsTheLastEightByteRandom) {
    DEVHANDLE h = Start();
    BYTE challenge[16] = {};
    ASSERT_EQ(SKF_GenRandom(h, challenge, 8), static_cast<ULONG>(SAR_OK));
    BYTE other[16];
    ASSERT_EQ(SKF_GenRandom(h, other, 16), static_cast<ULONG>(SAR_OK));
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(h, const_cast<BYTE*>(e2e::kDefaultDevAuthKey), SGD_SSF33_ECB, &k),
              static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(SKF_EncryptInit(k, BLOCKCIPHERPARAM{}), static_cast<ULONG>(SAR_OK));
    BYTE proof[16];
    ULONG n = 16;
    ASSERT_EQ(SKF_Encrypt(k, challenge, 16, proof, &n), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_DevAuth(h, proof, 16), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_DevAuth(h, proof, 15), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(SKF_DevAuth(h, proof, 0), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(SKF_DevAuth(nullptr, proof, 16), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(DevAuthE2eTest, ChangeKeyThenAuthenticateWithIt) {
    DEVHANDLE h = Start();
    BYTE newKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                       0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    EXPECT_EQ(SKF_ChangeDevAuthKey(h, newKey, 16), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    ASSERT_EQ(e2e::DevAuth(h), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_ChangeDevAuthKey(h, newKey, 15), static_cast<ULONG>(SAR_INDATALENERR));
    ASSERT_EQ(SKF_ChangeDevAuthKey(h, newKey, 16), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_ChangeDevAuthKey(h, newKey, 16), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(e2e::DevAuth(h), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(e2e::DevAuthWithKey(h, newKey), static_cast<ULONG>(SAR_OK));
    // The key persists across a restart of the key.
    StopKey("k0");
    DEVHANDLE again = Start();
    EXPECT_EQ(e2e::DevAuthWithKey(again, newKey), static_cast<ULONG>(SAR_OK));
}

// The mask and the default key as settings: the file written on first use
// holds the configured key.
TEST_F(DevAuthE2eTest, ConfiguredDefaultKey) {
    setenv("SKF_VT_DEVAUTH_DEFAULT_KEY", "00112233445566778899aabbccddeeff", 1);
    setenv("SKF_VT_DEVAUTH_MASK", "ffffffffffffffffffffffffffffffff", 1);
    DEVHANDLE h = Start();
    const BYTE configured[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(e2e::DevAuth(h), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(e2e::DevAuthWithKey(h, configured), static_cast<ULONG>(SAR_OK));
    // The file holds key XOR mask: read through the raw transmit.
    ASSERT_TRUE(e2e::EndsWith9000(e2e::Transmit(h, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00})));
    ASSERT_TRUE(e2e::EndsWith9000(e2e::Transmit(h, {0x00, 0xA4, 0x02, 0x00, 0x02, 0x11, 0x11})));
    const std::vector<uint8_t> r = e2e::Transmit(h, {0x00, 0xB0, 0x00, 0x00, 0x10});
    ASSERT_EQ(r.size(), 18u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i], static_cast<uint8_t>(configured[i] ^ 0xFF)) << i;
    unsetenv("SKF_VT_DEVAUTH_DEFAULT_KEY");
    unsetenv("SKF_VT_DEVAUTH_MASK");
}

// Keys that refuse a step in turn: the result of that step.
TEST_F(DevAuthE2eTest, KeyRefusals) {
    struct Case {
        std::vector<std::string> options;
        ULONG rc;
    };
    const Case cases[] = {
        {{"--refuse-named-ef"}, SAR_OK},                    // the unnamed form is used
        {{"--refuse-key-load", "ssf33"}, SAR_FAIL},         // the encryption's Init and the key load
        {{"--status", "E0=6A84"}, SAR_FILE_ALREADY_EXIST},  // no file can be made
        {{"--status", "D6=6581"}, SAR_WRITEFILEERR},
        {{"--status", "B0=6581"}, SAR_READFILEERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        StopKey("k0");
        std::filesystem::remove(StatePath("k0"));
        DEVHANDLE h = Start(c.options);
        EXPECT_EQ(e2e::DevAuth(h), c.rc);
    }
}

}  // namespace
