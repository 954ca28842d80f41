// The values the PIN commands carry: PIN block, unblock MAC, unblock key.
#include "card/pin_commands.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// DES-CBC by OpenSSL: triple DES with three equal keys is single DES.
std::vector<uint8_t> OpenSslDesCbc(const uint8_t key[8], const std::vector<uint8_t>& data) {
    uint8_t key3[24];
    // With equal keys the middle decryption undoes the first encryption, which leaves one
    // encryption.
    for (int i = 0; i < 3; ++i) std::memcpy(key3 + 8 * i, key, 8);
    const uint8_t iv[8] = {};
    std::vector<uint8_t> out(data.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key3, iv), 1);
    // Callers pass whole blocks, so with padding off the update call yields all the output and no
    // final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(PinValues, PinBlock) {
    uint8_t block[16];
    // The block starts uninitialised, so the zeros after the eight digits must come from
    // BuildPinBlock.
    ASSERT_TRUE(BuildPinBlock("12345678", block));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], '1' + i);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(block[i], 0);
    // Sixteen characters fill the block without a terminator; seventeen are refused.
    ASSERT_TRUE(BuildPinBlock("0123456789abcdef", block));
    EXPECT_EQ(block[15], 'f');
    EXPECT_FALSE(BuildPinBlock("0123456789abcdefg", block));
}

TEST(PinValues, UnblockMacMatchesDesCbcOverPaddedPin) {
    const uint8_t unblockKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                    0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
    uint8_t macKey[8];
    // The MAC key is the XOR of the two key halves; its first byte is 0x01 ^ 0xF0 = 0xF1.
    for (int i = 0; i < 8; ++i) macKey[i] = unblockKey[i] ^ unblockKey[8 + i];
    // The 0x80 marker is always added, so 7 characters still fit one block while 8 need a second.
    const std::pair<size_t, size_t> lengths[] = {{0, 8},   {6, 8},   {7, 8},  {8, 16},
                                                 {15, 16}, {16, 24}, {23, 24}};
    for (const auto& [n, padded] : lengths) {
        const std::string pin(n, static_cast<char>('a' + n % 26));
        std::vector<uint8_t> data(pin.begin(), pin.end());
        data.push_back(0x80);
        data.resize(padded, 0);
        const auto cipher = OpenSslDesCbc(macKey, data);
        ASSERT_EQ(cipher.size(), padded);
        uint8_t mac[4] = {};
        ASSERT_TRUE(ComputeUnblockMac(unblockKey, pin.c_str(), mac)) << n;
        // The MAC is the first four bytes of the last cipher block.
        EXPECT_EQ(0, std::memcmp(mac, cipher.data() + padded - 8, 4)) << n;
    }
    uint8_t mac[4];
    EXPECT_FALSE(ComputeUnblockMac(unblockKey, std::string(24, 'x').c_str(), mac));
}

TEST(PinValues, UnblockKeySettingAndDefault) {
    uint8_t key[16];
    // Cleared first, because a value inherited from the environment would hide the default.
    unsetenv(kPinUnblockKeySetting);
    ASSERT_TRUE(PinUnblockKey(key));
    uint8_t expected[16];
    for (int i = 0; i < 16; ++i) {
        // Characters 2i and 2i + 1 of the default form byte i.
        expected[i] =
            static_cast<uint8_t>(std::stoi(std::string(kPinUnblockKeyDefault + 2 * i, 2), nullptr, 16));
    }
    EXPECT_EQ(0, std::memcmp(key, expected, 16));
    setenv(kPinUnblockKeySetting, "00112233445566778899aabbccddeeff", 1);
    ASSERT_TRUE(PinUnblockKey(key));
    EXPECT_EQ(key[15], 0xFF);
    EXPECT_EQ(key[1], 0x11);
    // A malformed setting is an error and does not fall back to the default.
    setenv(kPinUnblockKeySetting, "not hex", 1);
    EXPECT_FALSE(PinUnblockKey(key));
    // The environment belongs to the whole process, so the setting is removed for later tests.
    unsetenv(kPinUnblockKeySetting);
}

}  // namespace
