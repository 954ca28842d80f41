// skftool's device commands against a real virtual key: output and exit codes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "skftool_runner.h"
#include "vkey_fixture.h"

#ifdef SKF_VT_SKFTOOL_PATH

namespace {

using e2e::ToolRun;

ToolRun Skftool(const std::vector<std::string>& words) {
    return e2e::RunSkftool(words);
}

class SkftoolTest : public e2e::VKeyTest {};

TEST_F(SkftoolTest, DeviceCommands) {
    ASSERT_TRUE(StartKey("k0", {}, "00112233aabbccdd"));
    ToolRun list = Skftool({"list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "Veltrane UsbKey HID 0\tserial 00112233aabbccdd\tlabel \"\"\n");

    ToolRun label = Skftool({"label", "build server"});
    EXPECT_EQ(label.exit_code, 0) << label.err;
    ToolRun info = Skftool({"info", "--dev", "Veltrane UsbKey HID 0"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Label:            build server\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Serial number:    00112233aabbccdd\n"), std::string::npos);
    EXPECT_NE(info.out.find("Manufacturer:     Veltrane\n"), std::string::npos);

    ToolRun random = Skftool({"random", "40"});
    EXPECT_EQ(random.exit_code, 0) << random.err;
    ASSERT_EQ(random.out.size(), 64u + 1 + 16 + 1) << random.out;  // 32 bytes a line, then 8
    EXPECT_EQ(random.out.find_first_not_of("0123456789abcdef\n"), std::string::npos);

    const std::string file = dir() + "/random.bin";
    ToolRun raw = Skftool({"random", "100", "--out", file});
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<long>(in.tellg()), 100);
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> words;
    int exit_code;
    const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class SkftoolErrors : public e2e::VKeyTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SkftoolErrors, MessageAndExitCode) {
    ASSERT_TRUE(StartKey("k0"));
    ToolRun r = Skftool(GetParam().words);
    EXPECT_EQ(r.exit_code, GetParam().exit_code);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkftoolErrors,
    ::testing::Values(
        ErrorCase{"AbsentKey",
                  {"info", "--dev", "Veltrane UsbKey HID 1"},
                  3,
                  "skftool: SKF_ConnectDev failed: SAR_DEVICE_REMOVED (0x0A000023): the key does not answer"},
        ErrorCase{"ZeroRandom", {"random", "0"}, 2, "N must be a number"},
        ErrorCase{"NegativeRandom", {"random", "-5"}, 2, "N must be a number"},
        ErrorCase{"LongLabel", {"label", "0123456789abcdefghijklmnopqrstuvw"}, 2, "1 to 32 bytes"},
        ErrorCase{"UnknownCommand", {"frobnicate"}, 2, "no command 'frobnicate'"},
        ErrorCase{"MissingValue", {"info", "--dev"}, 2, "--dev needs a value"},
        ErrorCase{"UnwritableFile", {"random", "4", "--out", "/nonexistent/dir/x"}, 4, "cannot write"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SkftoolTest, NoKeyAttached) {
    ToolRun r = Skftool({"list"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("no key attached"), std::string::npos);
}

TEST_F(SkftoolTest, Help) {
    ToolRun r = Skftool({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* c : {"list", "info", "random", "label"})
        EXPECT_NE(r.out.find(c), std::string::npos) << c;
    ToolRun none = Skftool({});
    EXPECT_EQ(none.exit_code, 2);
    ToolRun one = Skftool({"random", "--help"});
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_NE(one.out.find("usage: skftool random N"), std::string::npos);
}

}  // namespace

#endif
