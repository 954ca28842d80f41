// The key records and directory data that application creation sends.
#include "card/application_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the byte records built for PINs, an unblock key and a new directory, and the parsing of a
// directory name out of a select response. Each builder fills the caller's buffer and returns the
// bytes used, or 0 when a PIN or name is too long, so the tests compare both the count and the
// contents. No key takes part; the calls work on local buffers alone.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) {
    return {p, p + n};
}

TEST(ApplicationRecords, UserPinRecord) {
    uint8_t out[kKeyRecordMaxSize];
    // The record is an 8-byte header and the PIN's own characters: 8 + 6 = 14. Byte 7 holds the
    // retry count in both halves, so 10 gives 0xAA and 3 below gives 0x33.
    ASSERT_EQ(BuildUserPinRecord("123456", 10, out), 0x0Eu);  // Lc 0E for a 6-character PIN
    EXPECT_EQ(Bytes(out, 14), (std::vector<uint8_t>{0x01, 0x08, 0x00, 0x0B, 0x0F, 0x02, 0x2F, 0xAA, '1', '2',
                                                    '3', '4', '5', '6'}));
    // Sixteen characters are the most accepted: 8 + 16 = 24 bytes, the last at index 23. Seventeen
    // return 0.
    ASSERT_EQ(BuildUserPinRecord("0123456789abcdef", 3, out), 24u);
    EXPECT_EQ(out[7], 0x33);
    EXPECT_EQ(out[23], 'f');
    EXPECT_EQ(BuildUserPinRecord("0123456789abcdefg", 3, out), 0u);
}

TEST(ApplicationRecords, AdminPinAndUnblockKeyRecords) {
    uint8_t out[kKeyRecordMaxSize];
    // Unlike the user PIN record, this one pads the PIN with zeros to 16 bytes, so its length does
    // not depend on the PIN.
    ASSERT_EQ(BuildAdminPinRecord("12345678", 15, out), 0x18u);  // always 24
    EXPECT_EQ(Bytes(out, 8), (std::vector<uint8_t>{0x01, 0x01, 0x00, 0x08, 0x0F, 0x01, 0x11, 0xFF}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 8), 8), "12345678");
    for (int i = 16; i < 24; ++i) EXPECT_EQ(out[i], 0);
    EXPECT_EQ(BuildAdminPinRecord("0123456789abcdefg", 3, out), 0u);

    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(BuildUnblockKeyRecord(key, 5, out), 24u);
    EXPECT_EQ(Bytes(out, 8), (std::vector<uint8_t>{0x01, 0x01, 0x00, 0x07, 0x11, 0x01, 0x11, 0x55}));
    EXPECT_EQ(0, std::memcmp(out + 8, key, 16));

    ASSERT_EQ(BuildAdminPinChangeRecord("abcdef", out), 24u);
    EXPECT_EQ(Bytes(out, 8), (std::vector<uint8_t>{0x01, 0x01, 0x00, 0x08, 0x0F, 0x01, 0x1F, 0x33}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 8)), "abcdef");
}

TEST(ApplicationRecords, CreateDfData) {
    uint8_t out[kCreateDfDataMaxSize];
    ASSERT_EQ(BuildCreateDfData(0x00FF, 0x1F, "APP", out), 7u);
    EXPECT_EQ(Bytes(out, 7), (std::vector<uint8_t>{0x00, 0xFF, 0x1F, 0x00, 'A', 'P', 'P'}));
    EXPECT_EQ(BuildCreateDfData(0x00FF, 0x0F, std::string(32, 'x').c_str(), out), 36u);
    EXPECT_EQ(BuildCreateDfData(0x00FF, 0x0F, std::string(33, 'x').c_str(), out), 0u);
}

TEST(ApplicationRecords, DfNameFromSelectResponse) {
    // 6F, rest length, 00, name length + 4, fid, 00, name length + 2, 00, 00, name
    const std::string name = "MYAPP";
    std::vector<uint8_t> r = {0x6F, 0,    0x00, static_cast<uint8_t>(name.size() + 4),
                              0x00, 0xFF, 0x00, static_cast<uint8_t>(name.size() + 2),
                              0x00, 0x00};
    r.insert(r.end(), name.begin(), name.end());
    char out[33] = {};
    ASSERT_EQ(DfNameFromSelectResponse(r.data(), r.size(), out, sizeof(out)), name.size());
    EXPECT_EQ(std::string(out), name);
    // A length past the response's end, or below 2, gives no name.
    EXPECT_EQ(DfNameFromSelectResponse(r.data(), r.size() - 1, out, sizeof(out)), 0u);
    // The name length is this byte less 2, so 1 would give a negative length.
    r[7] = 1;
    EXPECT_EQ(DfNameFromSelectResponse(r.data(), r.size(), out, sizeof(out)), 0u);
    // 40 - 2 = 38 characters would end at byte 48. The response grows to 60 bytes so that the
    // limit of 32 refuses it, not the response's end.
    r[7] = 40;
    r.resize(60, 'y');
    EXPECT_EQ(DfNameFromSelectResponse(r.data(), r.size(), out, sizeof(out)), 0u);  // above 32
}

}  // namespace
