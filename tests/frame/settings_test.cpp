// Configuration values given as hexadecimal text.
#include "frame/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

namespace {

// The return value counts hex digits, not bytes. For "121Z" three digits are consumed and two
// bytes written, the second one being 0x10 with a zero low nibble.
TEST(Settings, HexToBytes) {
    struct Case {
        const char* text;
        size_t outSize;
        std::vector<uint8_t> bytes;
        size_t consumed;
    };
    const Case cases[] = {
        {"0A1", 8, {0x0A, 0x10}, 4},  // the appended '0' counts
        {"abCD09", 8, {0xAB, 0xCD, 0x09}, 6},
        {"", 8, {}, 0},
        {"zz", 8, {}, 0},
        {"12Z4", 8, {0x12}, 2},          // stops at the first non-digit
        {"121Z", 8, {0x12, 0x10}, 3},    // keeps the high nibble
        {"112233", 2, {0x11, 0x22}, 4},  // stops when the output is full
    };
    for (const auto& c : cases) {
        // Four spare bytes and the 0xEE fill expose writes past the expected bytes, inside or
        // beyond outSize. With "112233" and outSize 2, out[2] to out[5] must still be 0xEE.
        std::vector<uint8_t> out(c.outSize + 4, 0xEE);
        EXPECT_EQ(HexToBytes(c.text, out.data(), c.outSize), c.consumed) << c.text;
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
        for (size_t i = c.bytes.size(); i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xEE) << c.text << " byte " << i;
    }
    EXPECT_EQ(HexToBytes(nullptr, nullptr, 0), 0u);
}

TEST(Settings, ConfiguredKey16) {
    const char* name = "SKF_VT_TEST_KEY16";
    const char* builtIn = "000102030405060708090a0b0c0d0e0f";
    uint8_t key[16];
    // The variable may be inherited from the caller's environment; the built-in key applies only
    // when it is unset.
    unsetenv(name);
    ASSERT_TRUE(ConfiguredKey16(name, builtIn, key));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(key[i], i);
    setenv(name, "FFEEDDCCBBAA99887766554433221100", 1);
    ASSERT_TRUE(ConfiguredKey16(name, builtIn, key));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(key[i], 0xFF - 0x11 * i);
    // These include 31 digits, 33 digits and a 'G' among 32 characters. A bad value does not fall
    // back to the built-in key: the call fails and clears the 0xEE-filled buffer to zeros.
    for (const char* bad : {"FFEEDDCCBBAA9988776655443322110", "FFEEDDCCBBAA998877665544332211000",
                            "FFEEDDCCBBAA99887766554433221G00", ""}) {
        setenv(name, bad, 1);
        std::memset(key, 0xEE, sizeof(key));
        EXPECT_FALSE(ConfiguredKey16(name, builtIn, key)) << bad;
        for (uint8_t b : key) EXPECT_EQ(b, 0);
    }
    unsetenv(name);
}

}  // namespace
