// With logging on, a full run (device authentication, application creation,
// user PIN, session key, encryption and decryption) leaves none of its
// secrets in the day's log: not the PINs, the session key, the device
// authentication key (plain or masked), nor decrypted data, searched for as
// raw bytes and as the log's hex dump text.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app_helpers.h"
#include "log_dump.h"
#include "vkey_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using e2e::VKeyTest;

// True when the secret is in the log as its bytes or in a dump; a failure
// names what was found, never the bytes.
::testing::AssertionResult Absent(const std::string& log, const std::string& hex, const std::string& what,
                                  const Bytes& secret) {
    const std::string raw(secret.begin(), secret.end());
    if (log.find(raw) != std::string::npos)
        return ::testing::AssertionFailure() << what << " in the log as bytes";
    if (hex.find(e2e::HexOf(secret)) != std::string::npos) {
        return ::testing::AssertionFailure() << what << " in a dump of the log";
    }
    return ::testing::AssertionSuccess();
}

Bytes Sm4(const uint8_t* key, bool encrypt, const Bytes& in) {
    Bytes out(in.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n));
    return out;
}

class LogCheckTest : public VKeyTest {};

TEST_F(LogCheckTest, FullRunLeavesNoSecretInTheLog) {
    EnableLog();
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE dev = ConnectKey(0);
    ASSERT_NE(dev, nullptr);

    ASSERT_EQ(e2e::DevAuth(dev), static_cast<ULONG>(SAR_OK));
    e2e::AppParams app;
    app.adminPin = e2e::kLogCheckAdminPin;
    app.userPin = e2e::kLogCheckUserPin;
    HAPPLICATION hApp = nullptr;
    ASSERT_EQ(e2e::CreateApp(dev, app, &hApp), static_cast<ULONG>(SAR_OK));
    ULONG retry = 0;
    std::string pin = app.userPin;
    ASSERT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, pin.data(), &retry), static_cast<ULONG>(SAR_OK));

    // A session key on the key and in the library, each decrypting data that
    // never went into an encryption in this run.
    const uint8_t sessionKey[16] = {0xD3, 0x1F, 0x8A, 0x64, 0x0B, 0xE7, 0x52, 0x9C,
                                    0x2E, 0x71, 0xB5, 0x48, 0xF0, 0x36, 0xAD, 0x19};
    const Bytes secretPlain = {'t',  'o',  'p',  ' ',  's',  'e',  'c',  'r',  'e',  't',  ' ',
                               'p',  'l',  'a',  'i',  'n',  0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6,
                               0xE7, 0xF8, 0x09, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70};
    Bytes ct = Sm4(sessionKey, true, secretPlain);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(sessionKey), SGD_SMS4_ECB, &key),
              static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(SKF_DecryptInit(key, BLOCKCIPHERPARAM{}), static_cast<ULONG>(SAR_OK));
    Bytes out(64);
    ULONG n = 64;
    ASSERT_EQ(SKF_Decrypt(key, ct.data(), 32, out.data(), &n), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(Bytes(out.begin(), out.begin() + n), secretPlain);
    n = 64;
    ASSERT_EQ(SKF_DecryptUpdate(key, ct.data(), 32, out.data(), &n), static_cast<ULONG>(SAR_OK));
    // Encryption of other data, then back: its plaintext stays out too.
    Bytes toEncrypt(secretPlain.rbegin(), secretPlain.rend());
    Bytes enc(64);
    n = 64;
    ASSERT_EQ(SKF_EncryptInit(key, BLOCKCIPHERPARAM{}), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(SKF_Encrypt(key, toEncrypt.data(), 32, enc.data(), &n), static_cast<ULONG>(SAR_OK));
    SKF_CloseHandle(key);

    const std::string log = LogText();
    ASSERT_NE(log.find("SKF_DevAuth TRUE"), std::string::npos) << "the run was logged";
    ASSERT_NE(log.find("SKF_Decrypt out:ulDataLen=32"), std::string::npos);
    const std::string hex = e2e::DumpedHex(log);
    ASSERT_NE(hex.find(e2e::HexOf(ct)), std::string::npos) << "ciphertext is dumped: the search works";

    const Bytes devAuthKey(e2e::kDefaultDevAuthKey, e2e::kDefaultDevAuthKey + 16);
    const Bytes mask = {0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x4B, 0x72, 0xD8,
                        0xA1, 0x6E, 0x39, 0xC5, 0x84, 0xF7, 0x2B, 0x0D};
    Bytes masked(16);
    for (int i = 0; i < 16; ++i) masked[i] = devAuthKey[i] ^ mask[i];
    EXPECT_TRUE(Absent(log, hex, "the user PIN", Bytes(app.userPin.begin(), app.userPin.end())));
    EXPECT_TRUE(Absent(log, hex, "the administrator PIN", Bytes(app.adminPin.begin(), app.adminPin.end())));
    EXPECT_TRUE(Absent(log, hex, "the session key", Bytes(sessionKey, sessionKey + 16)));
    EXPECT_TRUE(Absent(log, hex, "the device authentication key", devAuthKey));
    EXPECT_TRUE(Absent(log, hex, "the stored authentication key", masked));
    EXPECT_TRUE(Absent(log, hex, "decrypted data", Bytes(secretPlain.begin(), secretPlain.begin() + 16)));
    EXPECT_TRUE(Absent(log, hex, "decrypted data", Bytes(secretPlain.begin() + 16, secretPlain.end())));
    EXPECT_TRUE(Absent(log, hex, "encrypted plaintext", Bytes(toEncrypt.begin(), toEncrypt.begin() + 16)));
}

// Callers make keys from random bytes: SKF_GenRandom writes its heading lines
// and no dump of them, nor does the exchange underneath (GET RANDOM, GET
// CHALLENGE), for every length.
TEST_F(LogCheckTest, RandomBytesStayOutOfTheLog) {
    EnableLog();
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE dev = ConnectKey(0);
    ASSERT_NE(dev, nullptr);
    std::vector<Bytes> drawn;
    for (ULONG n : {8u, 32u, 2000u}) {
        Bytes random(n);
        ASSERT_EQ(SKF_GenRandom(dev, random.data(), n), static_cast<ULONG>(SAR_OK)) << n;
        drawn.push_back(random);
    }
    const std::string log = LogText();
    ASSERT_NE(log.find("SKF_GenRandom out:hDev="), std::string::npos) << "the run was logged";
    ASSERT_NE(log.find("device_transmit_hid IN 0"), std::string::npos) << "the exchanges were logged";
    const std::string hex = e2e::DumpedHex(log);
    for (const Bytes& random : drawn) {
        for (size_t at = 0; at < random.size(); at += 8) {
            const Bytes piece(random.begin() + at, random.begin() + std::min(at + 8, random.size()));
            ASSERT_TRUE(Absent(log, hex,
                               "random bytes " + std::to_string(at) + " of " + std::to_string(random.size()),
                               piece));
        }
    }
}

}  // namespace
