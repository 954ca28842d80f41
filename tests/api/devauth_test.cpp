// SKF_DevAuth and SKF_ChangeDevAuthKey against the in-process key model: the
// authentication file, the mask and default-key settings, the proof.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/device_state.h"
#include "card_model.h"

using namespace fakekey;

namespace {

constexpr uint16_t kAuthFid = 0x1111;
// The built-in values, as the settings would give them.
const Bytes kBuiltInMask = {0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x4B, 0x72, 0xD8,
                            0xA1, 0x6E, 0x39, 0xC5, 0x84, 0xF7, 0x2B, 0x0D};
const Bytes kBuiltInKey = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

Bytes Xor(const Bytes& a, const Bytes& b) {
    Bytes r(a.size());
    for (size_t i = 0; i < a.size(); ++i) r[i] = a[i] ^ b[i];
    return r;
}

class DevAuthTest : public FakeKeyTest {
  protected:
    void SetUp() override {
        FakeKeyTest::SetUp();
        unsetenv("SKF_VT_DEVAUTH_MASK");
        unsetenv("SKF_VT_DEVAUTH_DEFAULT_KEY");
        std::memcpy(DevAuthChallenge, "\x10\x32\x54\x76\x98\xBA\xDC\xFE", 8);
    }
    // The proof for the current challenge: SSF33 ECB of it (padded with
    // zeros to a block) under the key.
    Bytes Proof(const Bytes& key) {
        Bytes block(DevAuthChallenge, DevAuthChallenge + 8);
        block.resize(16, 0);
        return Ecb(kSsf33, key.data(), true, block);
    }
    // One authentication against the challenge set above, as after a fresh
    // 8-byte SKF_GenRandom.
    ULONG Auth(Bytes proof) {
        DevAuthChallengeFresh = 1;
        return SKF_DevAuth(hDev, proof.data(), static_cast<ULONG>(proof.size()));
    }
};

// A key without EF 1111: the first authentication creates it, named
// "DEV_AUTH", with the masked default key, and authenticates against it.
TEST_F(DevAuthTest, FirstAuthenticationCreatesTheFile) {
    ASSERT_EQ(Auth(Proof(kBuiltInKey)), SAR_OK);
    EXPECT_EQ(DevAuthPassed, 1);
    EXPECT_EQ(card.efNames[kAuthFid], "DEV_AUTH");
    EXPECT_EQ(card.efs[kAuthFid], Xor(kBuiltInKey, kBuiltInMask));
    // The authentication key does not stay in the key's SSF33 memory.
    EXPECT_NE(Bytes(card.keys[kSsf33], card.keys[kSsf33] + 16), kBuiltInKey);
    // Wrong data fails and clears the flag; so does a proof of another challenge.
    EXPECT_EQ(Auth(Proof(Bytes(16, 0x55))), SAR_FAIL);
    EXPECT_EQ(DevAuthPassed, 0);
    ASSERT_EQ(Auth(Proof(kBuiltInKey)), SAR_OK);
    const Bytes old = Proof(kBuiltInKey);
    DevAuthChallenge[0] ^= 1;
    EXPECT_EQ(Auth(old), SAR_FAIL);
    EXPECT_EQ(DevAuthPassed, 0);
}

TEST_F(DevAuthTest, SettingsGiveMaskAndDefaultKey) {
    const Bytes mask(16, 0x0F), key = Pattern(16, 0x20);
    setenv("SKF_VT_DEVAUTH_MASK", "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", 1);
    setenv("SKF_VT_DEVAUTH_DEFAULT_KEY", "20272E353C434A51585F666D747B8289", 1);
    ASSERT_EQ(Auth(Proof(key)), SAR_OK);
    EXPECT_EQ(card.efs[kAuthFid], Xor(key, mask));
    // A setting that is not 32 hexadecimal digits is refused, not replaced.
    setenv("SKF_VT_DEVAUTH_MASK", "0f0f", 1);
    EXPECT_EQ(Auth(Proof(key)), SAR_FAIL);
    EXPECT_EQ(DevAuthPassed, 0);
    // A malformed default key on a key without the file: no file is made
    // (an empty one would make the mask the authentication key).
    setenv("SKF_VT_DEVAUTH_MASK", "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", 1);
    setenv("SKF_VT_DEVAUTH_DEFAULT_KEY", "2027", 1);
    card.efs.erase(kAuthFid);
    EXPECT_EQ(Auth(Proof(key)), SAR_FAIL);
    EXPECT_EQ(card.efs.count(kAuthFid), 0u);
    EXPECT_EQ(Auth(Proof(mask)), SAR_FAIL);
    EXPECT_EQ(DevAuthPassed, 0);
}

TEST_F(DevAuthTest, FileCreationFallbacks) {
    card.refuseNamedEf = true;
    ASSERT_EQ(Auth(Proof(kBuiltInKey)), SAR_OK);
    EXPECT_EQ(card.efNames.count(kAuthFid), 0u);
    card.efs.erase(kAuthFid);
    card.refuseEf = true;
    EXPECT_EQ(Auth(Proof(kBuiltInKey)), SAR_FILE_ALREADY_EXIST);
    // A file of another size is not read as a key.
    card.efs[kAuthFid] = Bytes(32, 0);
    EXPECT_EQ(Auth(Proof(kBuiltInKey)), SAR_READFILEERR);
}

// Data that does not make one block proves nothing, even against a zero
// challenge (as after load).
TEST_F(DevAuthTest, BadProofLengths) {
    std::memset(DevAuthChallenge, 0, 8);
    const Bytes proof = Proof(kBuiltInKey);
    Bytes longer = proof;
    longer.insert(longer.end(), proof.begin(), proof.end());
    for (const Bytes& p : {Bytes{}, Bytes(proof.begin(), proof.begin() + 15), longer}) {
        DevAuthChallengeFresh = 1;
        EXPECT_EQ(SKF_DevAuth(hDev, p.empty() ? nullptr : const_cast<BYTE*>(p.data()),
                              static_cast<ULONG>(p.size())),
                  SAR_FAIL)
            << p.size();
        EXPECT_EQ(DevAuthPassed, 0);
    }
    Bytes any(16, 0);
    DevAuthChallengeFresh = 1;
    EXPECT_EQ(SKF_DevAuth(hDev, any.data(), 0), SAR_FAIL);
    DevAuthChallengeFresh = 1;
    EXPECT_EQ(SKF_DevAuth(nullptr, any.data(), 16), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Auth(proof), SAR_OK);
}

// A challenge serves one authentication, successful or not: a recorded
// proof does not authenticate again, and without a fresh challenge nothing
// is sent to the key. An 8-byte SKF_GenRandom gives a fresh one; a 16-byte
// one does not.
TEST_F(DevAuthTest, ChallengeIsUsedUp) {
    const Bytes proof = Proof(kBuiltInKey);
    ASSERT_EQ(Auth(proof), SAR_OK);
    card.log.clear();
    Bytes replay = proof;
    EXPECT_EQ(SKF_DevAuth(hDev, replay.data(), 16), SAR_FAIL);
    EXPECT_EQ(DevAuthPassed, 0);
    EXPECT_TRUE(card.log.empty());

    // A failed attempt uses it up too.
    DevAuthChallengeFresh = 1;
    Bytes wrong(16, 0x33);
    EXPECT_EQ(SKF_DevAuth(hDev, wrong.data(), 16), SAR_FAIL);
    card.log.clear();
    EXPECT_EQ(SKF_DevAuth(hDev, replay.data(), 16), SAR_FAIL);
    EXPECT_TRUE(card.log.empty());

    uint8_t random[16];
    ASSERT_EQ(SKF_GenRandom(hDev, random, 16), SAR_OK);
    EXPECT_EQ(SKF_DevAuth(hDev, replay.data(), 16), SAR_FAIL);
    ASSERT_EQ(SKF_GenRandom(hDev, random, 8), SAR_OK);
    Bytes fresh = Proof(kBuiltInKey);  // the proof of the new challenge
    EXPECT_EQ(SKF_DevAuth(hDev, fresh.data(), 16), SAR_OK);
    EXPECT_EQ(SKF_DevAuth(hDev, fresh.data(), 16), SAR_FAIL);
}

// After the decryption, successful or not, the key's SSF33 memory holds a
// fresh random value: neither the authentication key nor the value loaded
// before it.
TEST_F(DevAuthTest, AuthenticationKeyDoesNotStayLoaded) {
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        Bytes proof = right ? Proof(kBuiltInKey) : Bytes(16, 0x11);
        const Bytes before(card.keys[kSsf33], card.keys[kSsf33] + 16);
        EXPECT_EQ(Auth(proof), right ? SAR_OK : SAR_FAIL);
        const auto loads = card.Sent(0x3F);
        ASSERT_EQ(loads.size(), 2u);  // the authentication key, then the fresh value
        EXPECT_EQ(loads[0].data, kBuiltInKey);
        const Bytes after(card.keys[kSsf33], card.keys[kSsf33] + 16);
        EXPECT_EQ(after, loads[1].data);
        EXPECT_NE(after, kBuiltInKey);
        EXPECT_NE(after, before);
        card.log.clear();
    }
}

TEST_F(DevAuthTest, ChangeKey) {
    const Bytes newKey = Pattern(16, 0x61);
    Bytes k = newKey;
    EXPECT_EQ(SKF_ChangeDevAuthKey(hDev, k.data(), 16), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Auth(Proof(kBuiltInKey)), SAR_OK);
    EXPECT_EQ(SKF_ChangeDevAuthKey(hDev, k.data(), 15), SAR_INDATALENERR);
    EXPECT_EQ(SKF_ChangeDevAuthKey(nullptr, k.data(), 16), SAR_INVALIDHANDLEERR);
    ASSERT_EQ(SKF_ChangeDevAuthKey(hDev, k.data(), 16), SAR_OK);
    EXPECT_EQ(card.efs[kAuthFid], Xor(newKey, kBuiltInMask));
    EXPECT_EQ(DevAuthPassed, 0);
    EXPECT_EQ(SKF_ChangeDevAuthKey(hDev, k.data(), 16), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Auth(Proof(kBuiltInKey)), SAR_FAIL);
    EXPECT_EQ(Auth(Proof(newKey)), SAR_OK);
    // A key that does not answer: the tables are reset.
    dead = true;
    EXPECT_EQ(SKF_ChangeDevAuthKey(hDev, k.data(), 16), SAR_DEVICE_REMOVED);
    EXPECT_EQ(FindLiveHandle(Sessions.devh, HandleValue(hDev)), kNoSlot);
}

}  // namespace
