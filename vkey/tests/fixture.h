// A fixture with one running key and a connection to it, and the library's
// command sequences the tests reuse.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "wire_client.h"

namespace vkey::test {

// CLA INS P1 P2 (hex) + Lc + data.
inline std::vector<uint8_t> Cmd(const std::string& header, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> c = Hex(header);
    c.push_back(static_cast<uint8_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

inline std::vector<uint8_t> Str(const std::string& s) {
    return {s.begin(), s.end()};
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two-key triple DES (EDE) of one block with OpenSSL's default provider:
// E(K1, D(K2, E(K1, C))), the administrator's cryptogram; with K1 = K2 it
// is single DES.
inline std::vector<uint8_t> Ede(const std::vector<uint8_t>& key16, const std::vector<uint8_t>& in,
                                bool cbc = false) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size() + 8);
    uint8_t iv[8] = {};
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), nullptr, key16.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline std::vector<uint8_t> PinBlock(const std::string& pin) {
    std::vector<uint8_t> b(16, 0);
    std::copy(pin.begin(), pin.end(), b.begin());
    return b;
}

inline const std::vector<uint8_t> kUnblockKey = Hex("00112233445566778899AABBCCDDEEFF");

// The unblock MAC: DES-CBC (zero IV) under key[0..7] ^ key[8..15] of
// pin || 80 || zeros; first 4 bytes of the last block.
inline std::vector<uint8_t> UnblockMac(const std::string& pin) {
    std::vector<uint8_t> k(8);
    for (int i = 0; i < 8; ++i) k[i] = kUnblockKey[i] ^ kUnblockKey[8 + i];
    std::vector<uint8_t> data = Str(pin);
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    std::vector<uint8_t> c = Ede(Cat(k, k), data, true);
    return {c.end() - 8, c.end() - 4};
}

class KeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(key_.StartNew(ExtraArgs())) << key_.stderr_text();
        ASSERT_TRUE(c_.Connect(key_.socket_path()));
    }
    virtual std::vector<std::string> ExtraArgs() { return {}; }

    uint16_t Sw(const std::string& hex) { return c_.Transmit(hex).sw; }
    uint16_t Sw(const std::vector<uint8_t>& cmd) { return c_.Transmit(cmd).sw; }

    void Restart() {
        c_.Close();
        ASSERT_EQ(key_.Stop(), 0);
        ASSERT_TRUE(key_.Start({})) << key_.stderr_text();
        ASSERT_TRUE(c_.Connect(key_.socket_path()));
    }

    // The library's application creation: DF 00FF "APP", EF 0001, the three
    // key records, EF 0005 (write: administrator), then the end of creation.
    void CreateApp(const std::string& admin = "admin123", const std::string& user = "123456", int tries = 3,
                   uint8_t create_right = 0x0F) {
        ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), 0x9000);
        ASSERT_EQ(Sw(Cmd("80 E0 01 00", Cat(Hex("00 FF"), Cat({create_right, 0x00}, Str("APP"))))), 0x9000);
        ASSERT_EQ(Sw("80 E0 02 00 07 00 01 05 2F 00 05 00"), 0x9000);
        const uint8_t t = static_cast<uint8_t>(tries * 0x11);
        ASSERT_EQ(Sw(Cmd("80 D4 00 00", Cat(Cat(Hex("01 08 00 0B 0F 02 2F"), {t}), Str(user)))), 0x9000);
        ASSERT_EQ(Sw(Cmd("80 D4 00 00", Cat(Cat(Hex("01 01 00 08 0F 01 11"), {t}), PinBlock(admin)))),
                  0x9000);
        ASSERT_EQ(Sw(Cmd("80 D4 00 00", Cat(Cat(Hex("01 01 00 07 11 01 11"), {t}), kUnblockKey))), 0x9000);
        ASSERT_EQ(Sw("80 E0 02 00 07 00 05 00 0F 2F 00 21"), 0x9000);
        ASSERT_EQ(Sw(Cmd("00 D6 00 00", Str("VT"))), 0x9000);
        ASSERT_EQ(Sw("80 E0 01 01 02 00 FF"), 0x9000);
    }

    // GET CHALLENGE, then EXTERNAL AUTHENTICATE with the cryptogram of `admin`.
    uint16_t AdminProof(const std::string& admin) {
        Answer ch = c_.Transmit("00 84 00 00 08");
        EXPECT_EQ(ch.sw, 0x9000);
        EXPECT_EQ(ch.data.size(), 8u);
        return Sw(Cmd("00 82 00 00", Ede(PinBlock(admin), ch.data)));
    }

    uint8_t LoginState() {
        Answer a = c_.Transmit("80 CA 00 03 01");
        EXPECT_EQ(a.sw, 0x9000);
        return a.data.empty() ? 0xFF : a.data[0];
    }

    TempDir dir_;
    VkeyProcess key_{dir_.path()};
    WireClient c_;
};

}  // namespace vkey::test
