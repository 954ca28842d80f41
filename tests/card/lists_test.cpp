// The list files' byte formats, the file record, access bytes and name fields.
#include "card/lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the byte layout of three fixed-size lists and the helpers that build file records, access
// bytes and name fields. The defaults are encoded into a buffer filled with 0xEE and compared
// field by field, with Be16 reading the identifiers high byte first. Bytes from RandomBytes, the
// same on each run because the seed is fixed, are decoded and encoded again, and must come back
// unchanged.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Each size is one leading byte plus the records: 1 + 6 * 80 = 481, 1 + 6 * 72 = 433 and 1 + 32 *
// 38 = 1217.
TEST(Lists, ListSizes) {
    EXPECT_EQ(kContainerListSize, 481u);
    EXPECT_EQ(kCspIndexSize, 433u);
    EXPECT_EQ(kUserFileListSize, 1217u);
}

TEST(Lists, DefaultContainerListCarriesFixedIdentifiers) {
    uint8_t bytes[kContainerListSize];
    // The fill makes a byte the encoder leaves unwritten show up as 0xEE where zero is expected.
    std::memset(bytes, 0xEE, sizeof(bytes));
    EncodeContainerList(DefaultContainerList(), bytes);
    EXPECT_EQ(bytes[0], 0);
    for (int k = 0; k < 6; ++k) {
        // A record is 64 name bytes, seven two-byte identifiers at offsets 64 to 77, and two
        // single bytes at 78 and 79.
        const uint8_t* r = bytes + 1 + 80 * k;
        for (int i = 0; i < 64; ++i) ASSERT_EQ(r[i], 0) << "record " << k;
        // A record takes four numbers from the 0x11xx range, two from 0x21xx and one from 0x31xx,
        // hence the steps 4, 2 and 1. Record 1 holds 1115, 1116, 2122, 1117, 1118, 2123, 3131.
        const uint16_t expected[7] = {
            static_cast<uint16_t>(0x1111 + 4 * k), static_cast<uint16_t>(0x1112 + 4 * k),
            static_cast<uint16_t>(0x2120 + 2 * k), static_cast<uint16_t>(0x1113 + 4 * k),
            static_cast<uint16_t>(0x1114 + 4 * k), static_cast<uint16_t>(0x2121 + 2 * k),
            static_cast<uint16_t>(0x3130 + k)};
        for (int f = 0; f < 7; ++f)
            EXPECT_EQ(Be16(r + 64 + 2 * f), expected[f]) << "record " << k << " field " << f;
        EXPECT_EQ(r[78], 0);
        EXPECT_EQ(r[79], 0);
    }
    // Record 5's last identifiers: 11 28, 21 2B, 31 35.
    const uint8_t* r5 = bytes + 1 + 400;
    // Offset 72 is field 4: 0x1114 + 4 * 5 = 0x1128. Written-out bytes also check the formula
    // above.
    EXPECT_EQ(r5[72], 0x11);
    EXPECT_EQ(r5[73], 0x28);
    EXPECT_EQ(r5[75], 0x2B);
    EXPECT_EQ(r5[77], 0x35);
}

TEST(Lists, DefaultCspIndexCarriesDefaultIdentifiers) {
    uint8_t bytes[kCspIndexSize];
    std::memset(bytes, 0xEE, sizeof(bytes));
    EncodeCspIndex(DefaultCspIndex(), bytes);
    EXPECT_EQ(bytes[0], 0);
    for (int j = 0; j < 6; ++j) {
        const uint8_t* r = bytes + 1 + 72 * j;
        for (int i = 0; i < 64; ++i) ASSERT_EQ(r[i], 0);
        // For the last record, j = 5, the three identifiers are 0x101B, 0x101C and 0x2025.
        EXPECT_EQ(Be16(r + 64), 0x1011 + 2 * j);
        EXPECT_EQ(Be16(r + 66), 0x1012 + 2 * j);
        EXPECT_EQ(Be16(r + 68), 0x2020 + j);
        EXPECT_EQ(r[70], 0);
        EXPECT_EQ(r[71], 0);
    }
}

TEST(Lists, DefaultUserFileListHoldsIdentifiers4040To405F) {
    uint8_t bytes[kUserFileListSize];
    std::memset(bytes, 0xEE, sizeof(bytes));
    EncodeUserFileList(DefaultUserFileList(), bytes);
    EXPECT_EQ(bytes[0], 0);
    for (int i = 0; i < 32; ++i) {
        // The last record starts at 1 + 38 * 31 = 1179 and ends exactly at byte 1217.
        const uint8_t* r = bytes + 1 + 38 * i;
        for (int b = 0; b < 32; ++b) ASSERT_EQ(r[b], 0);
        EXPECT_EQ(Be16(r + 32), 0x4040 + i);
        for (int b = 34; b < 38; ++b) EXPECT_EQ(r[b], 0);
    }
}

// Decoding any bytes and encoding them again gives the same bytes, and a
// decoded field sits where the format says.
TEST(Lists, DecodeEncodeIsByteExact) {
    {
        // Random content gives neighbouring fields different values, so a dropped or swapped field
        // is not hidden by zeros.
        const auto in = RandomBytes(kContainerListSize, 1);
        const ContainerList list = DecodeContainerList(in.data());
        std::vector<uint8_t> out(kContainerListSize);
        EncodeContainerList(list, out.data());
        EXPECT_EQ(in, out);
        const uint8_t* r3 = in.data() + 1 + 240;
        // The round trip alone would still pass if decoder and encoder swapped the same two
        // fields, so single fields are also checked against their offsets.
        EXPECT_EQ(list.records[3].encCert, Be16(r3 + 74));
        EXPECT_EQ(list.records[3].keyType, r3[79]);
        EXPECT_EQ(0, std::memcmp(list.records[3].name, r3, 64));
    }
    {
        const auto in = RandomBytes(kCspIndexSize, 2);
        const CspIndex index = DecodeCspIndex(in.data());
        std::vector<uint8_t> out(kCspIndexSize);
        EncodeCspIndex(index, out.data());
        EXPECT_EQ(in, out);
        // Record 5 starts 5 * 72 = 360 bytes after the leading byte.
        EXPECT_EQ(index.records[5].certFile, Be16(in.data() + 1 + 360 + 68));
        EXPECT_EQ(index.records[5].inUse, in[1 + 360 + 70]);
    }
    {
        const auto in = RandomBytes(kUserFileListSize, 3);
        const UserFileList list = DecodeUserFileList(in.data());
        std::vector<uint8_t> out(kUserFileListSize);
        EncodeUserFileList(list, out.data());
        EXPECT_EQ(in, out);
        EXPECT_EQ(list.records[31].fid, Be16(in.data() + 1 + 38 * 31 + 32));
        EXPECT_EQ(list.records[31].writeRights, in[1 + 38 * 31 + 35]);
    }
}

TEST(Lists, FileRecords) {
    struct Case {
        uint16_t fid;
        uint8_t type, read, write;
        uint16_t size;
        FileRecord expected;
    };
    // The identifier and the size go high byte first around type, read and write: 1217 is 0x04C1,
    // so that record ends in 04 C1.
    const Case cases[] = {
        {0x0001, kEfType0001, 0x2F, 0x00, 1280, {0x00, 0x01, 0x05, 0x2F, 0x00, 0x05, 0x00}},
        {0x0012, kEfTypeData, 0x0F, 0x0F, 481, {0x00, 0x12, 0x00, 0x0F, 0x0F, 0x01, 0xE1}},
        {0x0017, kEfTypeList, 0x0F, 0x0F, 1217, {0x00, 0x17, 0x0C, 0x0F, 0x0F, 0x04, 0xC1}},
        {0x101B, kEfTypeRsaPrivate, 0x2F, 0x0F, 640, {0x10, 0x1B, 0x0B, 0x2F, 0x0F, 0x02, 0x80}},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeFileRecord(c.fid, c.type, c.read, c.write, c.size), c.expected);
}

TEST(Lists, AccessBytes) {
    // Only 0x00, 0x01 and 0x10 have their own access byte here; the other values give 0x0F. 0x110
    // shows that the whole value counts, since its low byte alone would give 0x1F.
    const std::pair<uint32_t, uint8_t> cases[] = {{0x00, 0xF0}, {0x01, 0x2F}, {0x10, 0x1F}, {0xFF, 0x0F},
                                                  {0x02, 0x0F}, {0x11, 0x0F}, {0x110, 0x0F}};
    for (const auto& [rights, access] : cases) EXPECT_EQ(AccessByte(rights), access) << rights;
}

TEST(Lists, NameFields) {
    uint8_t field[64];
    // A name of exactly 64 characters fills the field and leaves no room for a terminator.
    const std::string name64(64, 'n');
    ASSERT_TRUE(NameField(name64.c_str(), field, 64));
    for (uint8_t b : field) EXPECT_EQ(b, 'n');
    // The field still holds 64 times 'n', so the zeros after "ab" prove that the rest is cleared.
    ASSERT_TRUE(NameField("ab", field, 64));
    EXPECT_EQ(field[0], 'a');
    EXPECT_EQ(field[1], 'b');
    for (int i = 2; i < 64; ++i) EXPECT_EQ(field[i], 0);
    // A name one character too long is refused, and the field is zeroed instead of keeping "ab".
    const std::string name65(65, 'n');
    EXPECT_FALSE(NameField(name65.c_str(), field, 64));
    for (uint8_t b : field) EXPECT_EQ(b, 0);
}

}  // namespace
