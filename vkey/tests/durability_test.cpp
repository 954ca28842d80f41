// Persistence: acknowledged changes survive SIGKILL, damaged state files are
// refused and left alone; the process's own lifecycle (signals, pull-out).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "card.h"
#include "fixture.h"

namespace vkey::test {
namespace {

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content, so an empty vector leaves a file of length zero. The stream is
// closed on return, which puts the bytes in place before a key is started on them.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Uses lstat, so a symbolic link counts as existing even if its target is gone. Any error at all
// counts as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST_F(KeyTest, KilledKeyKeepsWhatItAcknowledged) {
    CreateApp("admin123", "123456", 3);
    ASSERT_EQ(Sw("80 E0 02 00 07 40 40 00 0F 0F 00 20"), 0x9000);
    std::vector<uint8_t> data(32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
    ASSERT_EQ(Sw(Cmd("00 D6 00 00", data)), 0x9000);
    // 63C2 means two tries are left of the three given to CreateApp. The lowered count is a change
    // that has to survive the kill.
    ASSERT_EQ(Sw(Cmd("00 20 00 08", Str("bad-pin"))), 0x63C2);
    key_.Kill();
    EXPECT_TRUE(Exists(key_.socket_path()));  // a killed key leaves its socket behind
    // Starting must succeed despite the socket left behind: a dead key's socket must not block its
    // successor.
    ASSERT_TRUE(key_.Start({})) << key_.stderr_text();
    ASSERT_TRUE(c_.Connect(key_.socket_path()));
    ASSERT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9000);
    // Were the count not stored before the answer, killing the key would give back the lost try
    // and this would read 03.
    EXPECT_EQ(c_.Transmit("80 CA 00 00 01").data, Hex("02"));
    ASSERT_EQ(Sw("00 A4 02 00 02 40 40"), 0x9000);
    EXPECT_EQ(c_.Transmit("00 B0 00 00 20").data, data);
}

TEST_F(KeyTest, DamagedStateFileIsRefusedAndLeftAsItIs) {
    CreateApp();
    c_.Close();
    // The key is stopped first because a running one holds its state file, and a clean stop leaves
    // a complete file to damage.
    ASSERT_EQ(key_.Stop(), 0);
    const std::vector<uint8_t> good = ReadFile(key_.state_path());
    ASSERT_GT(good.size(), 64u);
    // Three kinds of damage: the last 5 bytes missing, a single bit changed in the middle, and a
    // file with nothing in it. The last must not pass for a new key.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 5);
    std::vector<uint8_t> altered = good;
    altered[good.size() / 2] ^= 0x01;
    std::vector<uint8_t> empty;
    for (const auto& bad : {truncated, altered, empty}) {
        WriteFile(key_.state_path(), bad);
        EXPECT_FALSE(key_.Start({}));
        EXPECT_EQ(key_.exit_code(), 2);
        EXPECT_NE(key_.stderr_text().find("refused"), std::string::npos) << key_.stderr_text();
        EXPECT_EQ(ReadFile(key_.state_path()), bad);
        EXPECT_FALSE(Exists(key_.socket_path()));
    }
    // The undamaged bytes start again under the same path, so the refusals came from the damage
    // and nothing else.
    WriteFile(key_.state_path(), good);
    ASSERT_TRUE(key_.Start({}));
}

TEST_F(KeyTest, InitNeverReplacesAStateFile) {
    c_.Close();
    ASSERT_EQ(key_.Stop(), 0);
    const std::vector<uint8_t> before = ReadFile(key_.state_path());
    // StartNew finds the file already there and must fail without touching it. Otherwise a
    // mistaken call would wipe a key.
    EXPECT_FALSE(key_.StartNew());
    EXPECT_EQ(key_.exit_code(), 2);
    EXPECT_EQ(ReadFile(key_.state_path()), before);
    std::remove(key_.state_path().c_str());
    EXPECT_FALSE(key_.Start({}));  // no state file and no --init
    EXPECT_EQ(key_.exit_code(), 2);
}

TEST_F(KeyTest, TerminationRemovesTheSocketAndExitsZero) {
    ASSERT_TRUE(Exists(key_.socket_path()));
    c_.Close();
    EXPECT_EQ(key_.Stop(), 0);
    EXPECT_FALSE(Exists(key_.socket_path()));
}

TEST_F(KeyTest, SecondKeyOnTheSameSocketIsRefused) {
    std::string out;
    // Shares the directory and name but has its own state file, so only the socket can clash. That
    // exits with 3, whereas trouble with the state file exits with 2.
    EXPECT_EQ(RunVkey({"--dir", dir_.path(), "--name", "k0", "--state", dir_.path() + "/other.state",
                       "--init", "--serial", "0000000000000001"},
                      &out),
              3);
    EXPECT_NE(out.find("already serves"), std::string::npos) << out;
    // The first key must still answer, so the refused one did not remove or take over its socket.
    EXPECT_EQ(Sw("00 84 00 00 08"), 0x9000);
}

TEST_F(KeyTest, SecondKeyOnTheSameStateFileIsRefused) {
    std::string out;
    // The reverse case: a new name gives a free socket, and only the state file is shared.
    EXPECT_EQ(RunVkey({"--dir", dir_.path(), "--name", "k1", "--state", key_.state_path()}, &out), 2);
    EXPECT_NE(out.find("in use"), std::string::npos) << out;
    EXPECT_EQ(Sw("00 84 00 00 08"), 0x9000);
}

class StoppingKey : public KeyTest {
    std::vector<std::string> ExtraArgs() override { return {"--stop-after", "3"}; }
};

TEST_F(StoppingKey, GoesQuietAfterItsReportsAsIfPulledOut) {
    // This exchange uses up two of the three reports allowed, so the next one sent is the last the
    // key takes.
    EXPECT_EQ(Sw("00 84 00 00 08"), 0x9000);  // two reports
    std::array<uint8_t, 64> p;
    ASSERT_TRUE(c_.SendPayload(Hex("00 84 00 00 08").data(), 5));  // the third
    EXPECT_FALSE(c_.GetPayload(&p));                               // no answer
    // The key goes away on its own time, so the test polls for up to 100 × 10 ms, about one
    // second, before it checks the socket.
    for (int i = 0; i < 100 && Exists(key_.socket_path()); ++i) usleep(10000);
    EXPECT_FALSE(Exists(key_.socket_path()));
    EXPECT_EQ(key_.Stop(), 0);
}

// A change that cannot be stored is not acknowledged and not kept.
TEST(Persistence, UnstoredChangeAnswers6581AndIsPutBack) {
    CommandTable table = BuildCommandTable();
    MemorySink sink;
    // The card runs inside the test with a sink in memory, so that a failing save can be switched
    // on and off between commands.
    Card card(Store{}, table, {}, &sink);
    const auto create = Hex("80 E0 02 00 07 00 20 00 0F 0F 00 10");
    sink.fail = true;
    EXPECT_EQ(card.Execute(create).sw, 0x6581);
    EXPECT_TRUE(card.store().mf.efs.empty());
    // The failed attempt is not counted, so saves counts stored images only.
    EXPECT_EQ(sink.saves, 0);
    sink.fail = false;
    EXPECT_EQ(card.Execute(create).sw, 0x9000);
    EXPECT_EQ(sink.saves, 1);
    std::string reason;
    // Decoding the stored bytes shows that the file is in the saved image and not just in the
    // running card.
    auto reloaded = DecodeState(sink.last, &reason);
    ASSERT_TRUE(reloaded) << reason;
    EXPECT_EQ(reloaded->mf.efs.size(), 1u);
    EXPECT_EQ(card.Execute(Hex("00 B0 00 00 01")).sw, 0x9000);  // no change, no save
    EXPECT_EQ(sink.saves, 1);

    // What goes with an unstored change is put back too: a deletion that
    // did not happen has nothing to finish, a right PIN whose counter reset
    // is not stored logs nobody in.
    sink.fail = true;
    EXPECT_EQ(card.Execute(Hex("80 28 00 01 08 00 00 00 00 00 00 00 00")).sw, 0x6581);
    // Stage 2 of a deletion needs a stage 1 that took effect. The first stage was undone with its
    // failed save, so there is nothing to finish.
    EXPECT_EQ(card.Execute(Hex("80 28 00 02 08 00 00 00 00 00 00 00 00")).sw, 0x6985);
    sink.fail = false;
    for (const char* setup :
         {"80 E0 01 00 07 00 FF 0F 00 41 50 50", "80 D4 00 00 0E 01 08 00 0B 0F 02 2F 33 31 32 33 34 35 36",
          "80 E0 01 01 02 00 FF", "00 A4 00 00 02 00 FF", "00 20 00 08 06 30 30 30 30 30 30"}) {
        // The last setup command is a wrong PIN and does not answer 9000. The check therefore only
        // rules out a storage failure.
        ASSERT_NE(card.Execute(Hex(setup)).sw, 0x6581) << setup;
    }
    ASSERT_EQ(card.Execute(Hex("80 CA 00 00 01")).data, Hex("02"));  // one try taken
    sink.fail = true;
    // A right PIN resets the try counter, which has to be stored. With the save failing, the login
    // is undone and the count stays at 2. The same PIN is accepted once saving works.
    EXPECT_EQ(card.Execute(Hex("00 20 00 08 06 31 32 33 34 35 36")).sw, 0x6581);
    EXPECT_EQ(card.login_state(), 0);
    EXPECT_EQ(card.Execute(Hex("80 CA 00 00 01")).data, Hex("02"));
    sink.fail = false;
    EXPECT_EQ(card.Execute(Hex("00 20 00 08 06 31 32 33 34 35 36")).sw, 0x9000);
    EXPECT_EQ(card.login_state(), 2);
}

}  // namespace
}  // namespace vkey::test

namespace vkey::test {
namespace {

// Bad input answers its status word and leaves the stored card as it was.
TEST(Persistence, BadInputNeverChangesTheStore) {
    CommandTable table = BuildCommandTable();
    MemorySink sink;
    Card card(Store{}, table, {}, &sink);
    for (const char* setup : {"80 E0 02 00 07 00 20 00 0F 0F 00 10", "80 E0 01 00 07 00 FF 0F 00 41 50 50",
                              "80 E0 01 01 02 00 FF"}) {
        ASSERT_EQ(card.Execute(Hex(setup)).sw, 0x9000) << setup;
    }
    // Taken after the setup, so the image and the save count at the end must match a card that
    // already has content.
    const std::vector<uint8_t> before = card.saved_image();
    const int saves = sink.saves;
    const std::pair<const char*, uint16_t> cases[] = {
        {"00", 0x6700},                                            // shorter than a header
        {"00 A4", 0x6700},                                         //
        {"00 D6 00 00", 0x6700},                                   // no Lc
        {"00 D6 00 00 05 01 02", 0x6700},                          // Lc larger than the data
        {"90 D6 00 00 01 01", 0x6E00},                             // unknown class
        {"00 D7 00 00 01 01", 0x6D00},                             // unknown instruction
        {"80 E0 02 00 08 00 21 00 0F 0F 00 10", 0x6700},           // Lc says a name, none follows
        {"80 E0 01 00 25 00 FE 0F 00 41 41 41 41", 0x6700},        // name cut short
        {"80 28 00 22 08 00 00 00 00 00 00 00 00", 0x6985},        // stage 2 alone
        {"80 D4 00 00 0A 01 08 00 0B 0F 02 2F 33 31 32", 0x6982},  // records need the administrator
    };
    // The cases run one after another on the same card, so a state left behind by one refused
    // command could show up in a later one.
    for (const auto& [cmd, sw] : cases) EXPECT_EQ(card.Execute(Hex(cmd)).sw, sw) << cmd;
    // Long names and an offset past the end, with the EF selected in the MF.
    ASSERT_EQ(card.Execute(Hex("00 A4 00 00 02 3F 00")).sw, 0x9000);
    ASSERT_EQ(card.Execute(Hex("00 A4 02 00 02 00 20")).sw, 0x9000);
    // The EF was made with a size of 00 10, 16 bytes. Offset 0x11 is 17, already beyond its end.
    EXPECT_EQ(card.Execute(Hex("00 D6 00 11 01 01")).sw, 0x6A86);
    // The length byte is right: 0x28 is 40, 7 fixed bytes and 33 of name. The refusal is therefore
    // about the name being too long. The next command does the same with 4 + 33 = 0x25.
    EXPECT_EQ(card.Execute(Cat(Hex("80 E0 02 00 28 00 22 00 0F 0F 00 10"), std::vector<uint8_t>(33, 'a'))).sw,
              0x6700);
    EXPECT_EQ(card.Execute(Cat(Hex("80 E0 01 00 25 00 FE 0F 00"), std::vector<uint8_t>(33, 'a'))).sw, 0x6700);
    EXPECT_EQ(card.saved_image(), before);
    // An equal image could also come from saving the same content again. The unchanged count rules
    // that out.
    EXPECT_EQ(sink.saves, saves);
}

}  // namespace
}  // namespace vkey::test
