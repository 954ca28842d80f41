// The file system over the wire: selection, binary read and update, file
// creation, the deletion sequences, access bytes, GET DATA and random numbers.
#include <gtest/gtest.h>

#include "fixture.h"

namespace vkey::test {
namespace {

TEST_F(KeyTest, SelectResponsesHaveTheFixedLayout) {
    Answer mf = c_.Transmit("00 A4 00 00 02 3F 00");
    EXPECT_EQ(mf.sw, 0x9000);
    EXPECT_EQ(mf.data, Hex("6F 08 00 04 3F 00 00 02 00 00"));
    CreateApp();
    Answer df = c_.Transmit("00 A4 04 00 03 41 50 50");  // "APP"
    EXPECT_EQ(df.sw, 0x9000);
    EXPECT_EQ(df.data, Hex("6F 0B 00 07 00 FF 00 05 00 00 41 50 50"));
    EXPECT_EQ(c_.Transmit("00 A4 00 00 02 00 FF").data, df.data);
    Answer ef = c_.Transmit("00 A4 02 00 02 00 05");
    EXPECT_EQ(ef.sw, 0x9000);
    EXPECT_EQ(ef.data, Hex("62 0A 00 00 00 00 00 00 05 00 00 2B"));
    ASSERT_EQ(Sw(Cmd("80 E0 02 00", Cat(Hex("40 40 0D 0F 0F 00 60"), Str("file-a")))), 0x9000);
    Answer named = c_.Transmit(Cmd("00 A4 06 00", Str("file-a")));
    EXPECT_EQ(named.data, Hex("62 0A 00 00 00 00 00 40 40 0D 00 6A"));
}

TEST_F(KeyTest, SelectRefusals) {
    CreateApp();
    const std::pair<const char*, uint16_t> cases[] = {
        {"00 A4 00 00 02 00 FE", 0x6A82},     // no such DF
        {"00 A4 02 00 02 77 77", 0x6A82},     // no such EF
        {"00 A4 04 00 03 58 59 5A", 0x6A82},  // no such name
        {"00 A4 00 00 01 3F", 0x6700},        // identifier of one byte
        {"00 A4 08 00 02 3F 00", 0x6A86},     // unknown P1
        {"00 A4 00 01 02 3F 00", 0x6A86},     // unknown P2
        {"00 A4 04 00 00", 0x6700},           // empty name
    };
    for (const auto& [cmd, sw] : cases) EXPECT_EQ(Sw(cmd), sw) << cmd;
    std::vector<uint8_t> long_name(33, 'n');
    EXPECT_EQ(Sw(Cmd("00 A4 04 00", long_name)), 0x6700);
    EXPECT_EQ(Sw(Cmd("00 A4 06 00", long_name)), 0x6700);
}

TEST_F(KeyTest, ReadAndUpdateBinaryKeepToTheFile) {
    ASSERT_EQ(Sw("80 E0 02 00 07 00 20 00 0F 0F 00 10"), 0x9000);  // 16 bytes
    EXPECT_EQ(Sw("00 D6 00 0C 04 01 02 03 04"), 0x9000);
    Answer a = c_.Transmit("00 B0 00 0A 06");
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, Hex("00 00 01 02 03 04"));
    const std::pair<const char*, uint16_t> cases[] = {
        {"00 B0 00 0C 05", 0x6700},  // runs past the end
        {"00 B0 00 11 01", 0x6A86},  // offset past the end
        {"00 B0 01 00 01", 0x6A86},    {"00 D6 00 0D 04 01 02 03 04", 0x6700},
        {"00 D6 00 20 01 01", 0x6A86}, {"00 D6 00 00 00", 0x6700},  // nothing to write
    };
    for (const auto& [cmd, sw] : cases) EXPECT_EQ(Sw(cmd), sw) << cmd;
    EXPECT_EQ(c_.Transmit("00 B0 00 00 10").data, Hex("00000000 00000000 00000000 01020304"));
    ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), 0x9000);  // no current EF now
    EXPECT_EQ(Sw("00 B0 00 00 01"), 0x6985);
    EXPECT_EQ(Sw("00 D6 00 00 01 00"), 0x6985);
}

TEST_F(KeyTest, CreateFileRefusals) {
    ASSERT_EQ(Sw("80 E0 02 00 07 00 20 00 0F 0F 00 10"), 0x9000);
    ASSERT_EQ(Sw(Cmd("80 E0 02 00", Cat(Hex("00 21 00 0F 0F 00 10"), Str("nm")))), 0x9000);
    std::vector<uint8_t> name32(32, 'x'), name33(33, 'x');
    const std::pair<std::vector<uint8_t>, uint16_t> cases[] = {
        {Hex("80 E0 02 00 07 00 20 00 0F 0F 00 10"), 0x6985},                       // identifier taken
        {Cmd("80 E0 02 00", Cat(Hex("00 22 00 0F 0F 00 10"), Str("nm"))), 0x6985},  // name taken
        {Hex("80 E0 02 00 06 00 22 00 0F 0F 00"), 0x6700},                          // short record
        {Cmd("80 E0 02 00", Cat(Hex("00 22 00 0F 0F 00 10"), name33)), 0x6700},
        {Hex("80 E0 02 00 07 00 22 77 0F 0F 00 10"), 0x6A80},  // unknown type
        {Hex("80 E0 02 00 07 3F 00 00 0F 0F 00 10"), 0x6A80},  // the MF's identifier
        {Hex("80 E0 02 00 07 00 00 00 0F 0F 00 10"), 0x6A80},  // "no file"
        {Hex("80 E0 02 00 07 FF FF 00 0F 0F 00 10"), 0x6A80},
        {Hex("80 E0 02 00 07 00 22 00 0F 0F FF F6"), 0x6A80},  // too large for a select
        {Hex("80 E0 02 00 07 00 22 00 0F 0F FF F0"), 0x6A84},  // no room
        {Hex("80 E0 03 00 07 00 22 00 0F 0F 00 10"), 0x6A86},
        {Cmd("80 E0 02 00", Cat(Hex("00 23 00 0F 0F 00 10"), name32)), 0x9000},
    };
    for (const auto& [cmd, sw] : cases) EXPECT_EQ(Sw(cmd), sw);
}

TEST_F(KeyTest, FreeSpaceCountsWhatFilesTake) {
    auto free = [&] {
        Answer a = c_.Transmit("80 CA 00 02 02");
        EXPECT_EQ(a.sw, 0x9000);
        return a.data.size() == 2 ? a.data[0] << 8 | a.data[1] : -1;
    };
    EXPECT_EQ(free(), 0xFFFF);  // 65536 reported as the most two bytes hold
    ASSERT_EQ(Sw("80 E0 02 00 07 00 20 00 0F 0F 10 00"), 0x9000);  // 4096
    ASSERT_EQ(Sw("80 E0 02 00 07 00 21 00 0F 0F 00 64"), 0x9000);  // 100
    EXPECT_EQ(free(), 65536 - 4096 - 100);
    ASSERT_EQ(Sw("00 A4 02 00 02 00 20"), 0x9000);
    ASSERT_EQ(Sw("80 28 00 01 08 00 00 00 00 00 00 00 00"), 0x9000);
    EXPECT_EQ(free(), 65536 - 100);
}

TEST_F(KeyTest, GetDataItems) {
    Answer serial = c_.Transmit("80 CA 00 01 08");
    EXPECT_EQ(serial.sw, 0x9000);
    EXPECT_EQ(serial.data, Hex("01 02 03 04 05 06 07 08"));
    EXPECT_EQ(LoginState(), 0);
    EXPECT_EQ(Sw("80 CA 00 00 01"), 0x6985);  // no user PIN in the MF
    CreateApp("admin123", "123456", 5);
    EXPECT_EQ(c_.Transmit("80 CA 00 00 01").data, Hex("05"));
    EXPECT_EQ(Sw("80 CA 00 04 01"), 0x6A86);
    EXPECT_EQ(Sw("80 CA 01 00 01"), 0x6A86);
    EXPECT_EQ(Sw("80 CA 00 01 04"), 0x6700);
    EXPECT_EQ(Sw("00 CA 00 01 08"), 0x6E00);
}

TEST_F(KeyTest, RandomNumbersAndChallenges) {
    const std::pair<const char*, size_t> cases[] = {{"00 83 00 00 00 01", 1},
                                                    {"00 83 00 00 07 00", 1792},
                                                    {"00 83 00 00 07 D0", 1792},
                                                    {"00 83 00 00 00 00", 1792},
                                                    {"00 84 00 00 08", 8}};
    for (const auto& [cmd, n] : cases) {
        Answer a = c_.Transmit(cmd);
        EXPECT_EQ(a.sw, 0x9000) << cmd;
        EXPECT_EQ(a.data.size(), n) << cmd;
    }
    EXPECT_NE(c_.Transmit("00 84 00 00 08").data, c_.Transmit("00 84 00 00 08").data);
    EXPECT_EQ(Sw("00 84 00 00 10"), 0x6700);
    EXPECT_EQ(Sw("00 83 01 00 00 10"), 0x6A86);
    EXPECT_EQ(Sw("00 84 01 00 08"), 0x6A86);
}

TEST_F(KeyTest, ApplicationLifecycle) {
    ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), 0x9000);
    ASSERT_EQ(Sw(Cmd("80 E0 01 00", Cat(Hex("00 FF 0F 00"), Str("APP")))), 0x9000);
    ASSERT_EQ(Sw("80 E0 02 00 07 00 01 05 2F 00 05 00"), 0x9000);  // in the new DF
    // Not ended yet: both selections answer 9303.
    EXPECT_EQ(Sw("00 A4 00 00 02 00 FF"), 0x9303);
    EXPECT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9303);
    EXPECT_EQ(Sw(Cmd("80 E0 01 00", Cat(Hex("00 FE 0F 00"), std::vector<uint8_t>(33, 'a')))), 0x6700);
    EXPECT_EQ(Sw("80 E0 01 00 04 00 FE 0F 00"), 0x6700);  // no name
    EXPECT_EQ(Sw("80 E0 01 00 06 3F 00 0F 00 41 42"), 0x6A80);
    // Another DF; the first one stays unfinished.
    ASSERT_EQ(Sw(Cmd("80 E0 01 00", Cat(Hex("00 FE 0F 00"), Str("B")))), 0x9000);
    EXPECT_EQ(Sw("80 E0 01 01 02 00 FF"), 0x6985);  // not the current DF
    EXPECT_EQ(Sw("80 E0 01 01 02 00 FE"), 0x9000);
    EXPECT_EQ(Sw("80 E0 01 01 02 00 FE"), 0x6985);  // already ended
    EXPECT_EQ(Sw("00 A4 04 00 01 42"), 0x9000);
    // A finished DF's name or identifier cannot be taken again.
    EXPECT_EQ(Sw(Cmd("80 E0 01 00", Cat(Hex("00 FD 0F 00"), Str("B")))), 0x6985);
    EXPECT_EQ(Sw(Cmd("80 E0 01 00", Cat(Hex("00 FE 0F 00"), Str("C")))), 0x6985);
    // An unfinished one is replaced by a new creation of its name, files and all.
    ASSERT_EQ(Sw(Cmd("80 E0 01 00", Cat(Hex("00 FC 0F 00"), Str("APP")))), 0x9000);
    EXPECT_EQ(Sw("00 A4 02 00 02 00 01"), 0x6A82);
    EXPECT_EQ(Sw("80 E0 01 01 02 00 FC"), 0x9000);
    EXPECT_EQ(c_.Transmit("00 A4 04 00 03 41 50 50").data, Hex("6F 0B 00 07 00 FC 00 05 00 00 41 50 50"));
    EXPECT_EQ(Sw("00 A4 00 00 02 00 FF"), 0x6A82);
}

TEST_F(KeyTest, DeletionSequences) {
    CreateApp();
    const std::string zeros = " 08 00 00 00 00 00 00 00 00";
    // Out of order: each answers 6985 and deletes nothing.
    EXPECT_EQ(Sw("80 28 00 02" + zeros), 0x6985);  // finish with nothing begun
    EXPECT_EQ(Sw("80 28 00 22" + zeros), 0x6985);  // stage 2 without stage 1
    ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), 0x9000);
    EXPECT_EQ(Sw("80 28 22 22" + zeros), 0x6985);  // the MF is not an application
    EXPECT_EQ(Sw("80 28 00 01" + zeros), 0x6985);  // no current EF
    EXPECT_EQ(Sw("80 28 00 01 04 00 00 00 00"), 0x6700);
    EXPECT_EQ(Sw("80 28 01 01" + zeros), 0x6A86);
    // Stage 1, then a command other than the re-selection: the sequence ends.
    ASSERT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9000);
    ASSERT_EQ(Sw("80 28 22 22" + zeros), 0x9000);
    ASSERT_EQ(Sw("80 CA 00 03 01"), 0x9000);
    EXPECT_EQ(Sw("80 28 00 22" + zeros), 0x6985);
    EXPECT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9000);  // still there
    // An EF: select, delete, finish.
    ASSERT_EQ(Sw("00 A4 02 00 02 00 01"), 0x9000);
    EXPECT_EQ(Sw("80 28 00 01" + zeros), 0x9000);
    EXPECT_EQ(Sw("80 28 00 02" + zeros), 0x9000);
    EXPECT_EQ(Sw("00 A4 02 00 02 00 01"), 0x6A82);
    EXPECT_EQ(Sw("00 A4 02 00 02 00 05"), 0x9000);  // the others stay
    // The application: select, stage 1, select again, stage 2, finish.
    ASSERT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9000);
    EXPECT_EQ(Sw("80 28 22 22" + zeros), 0x9000);
    EXPECT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9000);
    EXPECT_EQ(Sw("80 28 00 22" + zeros), 0x9000);
    EXPECT_EQ(Sw("80 28 00 02" + zeros), 0x9000);
    EXPECT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x6A82);
    EXPECT_EQ(Sw("00 A4 00 00 02 00 FF"), 0x6A82);
}

TEST_F(KeyTest, AccessBytesRefuseWithoutLogin) {
    CreateApp("admin123", "123456", 3, 0x1F);  // creating files needs the user
    ASSERT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9000);
    EXPECT_EQ(Sw("80 E0 02 00 07 40 40 00 0F 0F 00 10"), 0x6982);
    ASSERT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x9000);
    // user-readable and user-writable, private-key, key-pair and a never-file
    ASSERT_EQ(Sw("80 E0 02 00 07 40 40 00 1F 1F 00 10"), 0x9000);
    ASSERT_EQ(Sw("80 E0 02 00 07 40 41 00 F0 F0 00 10"), 0x9000);
    ASSERT_EQ(Sw("80 E0 02 00 07 10 11 0B 0F 0F 00 10"), 0x9000);
    ASSERT_EQ(Sw("80 E0 02 00 07 11 11 0D 0F 0F 00 10"), 0x9000);
    // Logged in as the user.
    const std::pair<const char*, uint16_t> user[] = {
        {"4040", 0x9000}, {"4041", 0x6982}, {"1011", 0x6982}, {"1111", 0x6982}};
    for (const auto& [fid, sw] : user) {
        ASSERT_EQ(Sw(std::string("00 A4 02 00 02 ") + fid), 0x9000);
        EXPECT_EQ(Sw("00 B0 00 00 01"), sw) << fid;
    }
    ASSERT_EQ(Sw("00 A4 02 00 02 40 40"), 0x9000);
    EXPECT_EQ(Sw("00 D6 00 00 01 55"), 0x9000);
    // The admin-written EF 0005 refuses the user.
    ASSERT_EQ(Sw("00 A4 02 00 02 00 05"), 0x9000);
    EXPECT_EQ(Sw("00 D6 00 00 01 55"), 0x6982);
    // Re-selecting the DF logs out: the user file refuses now.
    ASSERT_EQ(Sw("00 A4 00 00 02 00 FF"), 0x9000);
    EXPECT_EQ(LoginState(), 0);
    ASSERT_EQ(Sw("00 A4 02 00 02 40 40"), 0x9000);
    EXPECT_EQ(Sw("00 B0 00 00 01"), 0x6982);
    EXPECT_EQ(Sw("00 D6 00 00 01 55"), 0x6982);
    EXPECT_EQ(Sw("80 28 00 01 08 00 00 00 00 00 00 00 00"), 0x6982);
}

class FaultyKey : public KeyTest {
    std::vector<std::string> ExtraArgs() override {
        return {"--refuse-named-ef", "--refuse-get-data", "--status", "B0=6A81", "--status", "84=6F00"};
    }
};

TEST_F(FaultyKey, FaultOptionsChangeTheAnswers) {
    EXPECT_EQ(Sw(Cmd("80 E0 02 00", Cat(Hex("00 20 00 0F 0F 00 10"), Str("nm")))), 0x6A80);
    EXPECT_EQ(Sw("80 E0 02 00 07 00 20 00 0F 0F 00 10"), 0x9000);  // unnamed form works
    EXPECT_EQ(Sw("80 CA 00 01 08"), 0x6A88);
    EXPECT_EQ(Sw("00 B0 00 00 01"), 0x6A81);
    EXPECT_EQ(Sw("00 84 00 00 08"), 0x6F00);
    EXPECT_EQ(Sw("00 D6 00 00 01 01"), 0x9000);
}

}  // namespace
}  // namespace vkey::test

namespace vkey::test {
namespace {

// Writes `n` bytes to the current EF in 240-byte UPDATE BINARY pieces, as the
// library's whole-file write does; the first status word other than 9000.
uint16_t WriteWhole(WireClient& c, const std::vector<uint8_t>& data) {
    for (size_t off = 0; off < data.size(); off += 240) {
        const size_t n = std::min<size_t>(240, data.size() - off);
        std::vector<uint8_t> cmd = {0x00, 0xD6, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off),
                                    static_cast<uint8_t>(n)};
        cmd.insert(cmd.end(), data.begin() + static_cast<long>(off),
                   data.begin() + static_cast<long>(off + n));
        const uint16_t sw = c.Transmit(cmd).sw;
        if (sw != 0x9000) return sw;
    }
    return 0x9000;
}

std::vector<uint8_t> ReadWhole(WireClient& c, size_t n) {
    std::vector<uint8_t> out;
    for (size_t off = 0; off < n; off += 240) {
        const size_t k = std::min<size_t>(240, n - off);
        Answer a = c.Transmit(std::vector<uint8_t>{0x00, 0xB0, static_cast<uint8_t>(off >> 8),
                                                   static_cast<uint8_t>(off), static_cast<uint8_t>(k)});
        if (a.sw != 0x9000) return {};
        out.insert(out.end(), a.data.begin(), a.data.end());
    }
    return out;
}

// The whole directory an application creation builds: every EF record and
// the whole-file writes of the lists.
TEST_F(KeyTest, FullApplicationDirectory) {
    CreateApp();
    ASSERT_EQ(Sw("00 A4 00 00 02 3F 00"), 0x9000);
    ASSERT_EQ(Sw(Cmd("80 E0 01 00", Cat(Hex("00 FE 0F 00"), Str("FULL")))), 0x9000);
    ASSERT_EQ(Sw("80 E0 02 00 07 00 01 05 2F 00 05 00"), 0x9000);
    struct Ef {
        const char* record;
        size_t size;
        bool written;
    } efs[] = {{"00 05 00 0F 2F 00 21", 33, true},   {"00 07 0C 0F 0F 00 64", 100, true},
               {"00 02 00 0F 0F 01 B1", 433, true},  {"00 03 00 0F 0F 00 40", 64, false},
               {"00 17 0C 0F 0F 04 C1", 1217, true}, {"00 12 00 0F 0F 01 E1", 481, true}};
    for (const auto& ef : efs) {
        ASSERT_EQ(Sw(Cmd("80 E0 02 00", Hex(ef.record))), 0x9000) << ef.record;
        std::vector<uint8_t> contents(ef.size);
        for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 31 + ef.size);
        if (ef.written) {
            EXPECT_EQ(WriteWhole(c_, contents), 0x9000) << ef.record;
            EXPECT_EQ(ReadWhole(c_, ef.size), contents) << ef.record;
        }
    }
    for (int k = 0; k < 6; ++k) {
        const uint8_t pri = static_cast<uint8_t>(0x11 + 2 * k), pub = static_cast<uint8_t>(0x12 + 2 * k);
        ASSERT_EQ(Sw(Cmd("80 E0 02 00", {0x10, pri, 0x0B, 0x2F, 0x0F, 0x02, 0x80})), 0x9000);
        ASSERT_EQ(Sw(Cmd("80 E0 02 00", {0x10, pub, 0x0A, 0x0F, 0x0F, 0x01, 0x00})), 0x9000);
    }
    ASSERT_EQ(Sw("80 E0 01 01 02 00 FE"), 0x9000);
    Answer free = c_.Transmit("80 CA 00 02 02");
    const int used_by_app = 33 + 1280;  // CreateApp's EF 0005 and 0001
    const int used = 1280 + 33 + 100 + 433 + 64 + 1217 + 481 + 6 * (640 + 256);
    ASSERT_EQ(free.data.size(), 2u);
    EXPECT_EQ(free.data[0] << 8 | free.data[1], 65536 - used_by_app - used);
    ASSERT_EQ(Sw("00 A4 04 00 04 46 55 4C 4C"), 0x9000);
    Answer ef = c_.Transmit("00 A4 02 00 02 00 17");
    EXPECT_EQ(ef.data, Hex("62 0A 00 00 00 00 00 00 17 0C 04 CB"));
}

}  // namespace
}  // namespace vkey::test
