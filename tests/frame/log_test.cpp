/*
 * Compares what the log writes, byte for byte, in a temporary folder and at a fixed time. The
 * fixture sets the folder, has the library read the setting again and hands it a clock that points
 * at time_. The tests then call LogPrintf or LogHex and read the day's file back. Since the clock
 * is a pointer, a test moves to another day just by assigning time_.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/entry.h"
#include "frame/log.h"
#include "platform/platform.h"
#include "test_env.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        setenv("SKF_VT_LOG_DIR", dir_.c_str(), 1);
        RereadLogSettingForTest();  // the tests may share a process
        SetLogClockForTest(&time_);
    }
    // The library holds the address of a member, so it has to let go before the fixture is
    // destroyed.
    void TearDown() override { SetLogClockForTest(nullptr); }
    std::string LogText() { return ReadFile(dir_ + "/veltrane_20170305.log"); }
    // Month to second are padded with a blank to two places, milliseconds are not. The literals
    // are split before digits because a hex escape would take them in: "\xB1" "14" must not become
    // one escape.
    std::string Prefix() {
        // "//%d %4d年%2d月%2d日%2d时%2d分%2d秒%d毫秒----" in GBK.
        return "//" + std::to_string(LibraryModuleHandle()) +
               " 2017\xC4\xEA 3\xD4\xC2 5\xC8\xD5 9\xCA\xB1" "14\xB7\xD6 7\xC3\xEB" "45\xBA\xC1\xC3\xEB----";
    }

    std::string dir_;
    platform::LocalTime time_{2017, 3, 5, 9, 14, 7, 45};
};

TEST_F(LogTest, PrefixedLineWithCrLf) {
    LogPrintf("SKF_CloseHandle in:hHandle=%d \n", 1234);
    EXPECT_EQ(LogText(), Prefix() + "SKF_CloseHandle in:hHandle=1234 \r\n");
    // Lines append; nothing is added to a format without a line break.
    LogPrintf("a%sb", "\n");
    // The line break came from the argument, so CR is added to the finished text and not only to
    // the format.
    EXPECT_EQ(LogText(), Prefix() + "SKF_CloseHandle in:hHandle=1234 \r\n" + Prefix() + "a\r\nb");
}

TEST_F(LogTest, ChineseTextIsWrittenAsGbk) {
    LogPrintf("\xBD\xF8\xB3\xCC\xB5\xF7\xD3\xC3 \n");  // "进程调用 \n"
    EXPECT_EQ(LogText(), Prefix() + "\xBD\xF8\xB3\xCC\xB5\xF7\xD3\xC3 \r\n");
}

TEST_F(LogTest, DumpsOf16And17BytesAndDigitForms) {
    unsigned char bytes[17];
    // The last value is 16 * 0x11 = 0x110, cut to 0x10, hence the "10" on the second line. The two
    // bytes set below show the leading zero and the lower-case digits.
    for (int i = 0; i < 17; ++i) bytes[i] = static_cast<unsigned char>(i * 0x11);
    bytes[1] = 0x0A;
    bytes[2] = 0xAB;
    LogHex(bytes, 16);
    const std::string line16 = "00 0a ab 33 44 55 66 77 88 99 aa bb cc dd ee ff \r\n";
    EXPECT_EQ(LogText(), line16);
    LogHex(bytes, 17);
    EXPECT_EQ(LogText(), line16 + "00 0a ab 33 44 55 66 77 88 99 aa bb cc dd ee ff \r\n" + "10 \r\n");
}

TEST_F(LogTest, EmptyDumpWritesOnlyALineBreak) {
    LogHex("x", 0);
    LogHex(nullptr, -5);
    EXPECT_EQ(LogText(), "\r\n\r\n");
}

TEST_F(LogTest, LongLinesAreWrittenWhole) {
    std::string big(5000, 'q');
    LogPrintf("%s\n", big.c_str());
    EXPECT_EQ(LogText(), Prefix() + big + "\r\n");
}

TEST_F(LogTest, NoFileWithoutTheFolder) {
    std::string missing = dir_ + "/absent";
    setenv("SKF_VT_LOG_DIR", missing.c_str(), 1);
    RereadLogSettingForTest();
    LogPrintf("nothing %d\n", 1);
    LogHex("abc", 3);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    // Creating the folder starts logging at the next write.
    std::filesystem::create_directory(missing);
    // No second reread is needed: the folder is looked for at each write.
    LogPrintf("now\n");
    EXPECT_TRUE(std::filesystem::exists(missing + "/veltrane_20170305.log"));
}

TEST_F(LogTest, DayBoundaryPicksTheDaysFile) {
    LogPrintf("one\n");
    // Two-digit values fill their places, so the expected text has no blanks.
    time_ = platform::LocalTime{2017, 12, 31, 23, 59, 59, 999};
    LogPrintf("two\n");
    EXPECT_NE(LogText().find("one"), std::string::npos);
    std::string other = ReadFile(dir_ + "/veltrane_20171231.log");
    EXPECT_NE(other.find("2017\xC4\xEA" "12\xD4\xC2" "31\xC8\xD5" "23\xCA\xB1" "59\xB7\xD6" "59\xC3\xEB" "999"),
              std::string::npos);
}

TEST_F(LogTest, AnUnwritableFolderIsSilent) {
    std::string file_not_folder = dir_ + "/plainfile";
    std::ofstream(file_not_folder) << "x";
    setenv("SKF_VT_LOG_DIR", file_not_folder.c_str(), 1);
    RereadLogSettingForTest();
    LogPrintf("ignored\n");  // the object exists but is no folder: opening fails silently
    EXPECT_EQ(ReadFile(file_not_folder), "x");
}

}  // namespace
