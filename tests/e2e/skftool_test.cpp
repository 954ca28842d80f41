// skftool's device commands against a real virtual key: output and exit codes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "skftool_runner.h"
#include "vkey_fixture.h"

#ifdef SKF_VT_SKFTOOL_PATH

namespace {

using e2e::ToolRun;

// No text is passed for descriptor 3, so a tool that read it would meet end of file at once.
ToolRun Skftool(const std::vector<std::string>& words) {
    return e2e::RunSkftool(words);
}

// The fixture attaches no key by itself; a test calls StartKey when it needs one, and
// NoKeyAttached relies on that.
class SkftoolTest : public e2e::VKeyTest {};

TEST_F(SkftoolTest, DeviceCommands) {
    // The third argument sets the serial number that list and info must print below.
    ASSERT_TRUE(StartKey("k0", {}, "00112233aabbccdd"));
    ToolRun list = Skftool({"list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "Veltrane UsbKey HID 0\tserial 00112233aabbccdd\tlabel \"\"\n");

    // With one key attached no --dev is needed. Each command is its own process, so info can show
    // the new label only if it was stored on the key.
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
    // With --out the bytes are written raw, not as hex, so the file is exactly 100 bytes long. It
    // is opened at its end, which makes tellg the size; a missing file gives -1 and fails too.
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

// GoogleTest finds this overload through the argument's type and prints the case name instead of
// the bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// VKeyTest already is a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SkftoolErrors : public e2e::VKeyTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SkftoolErrors, MessageAndExitCode) {
    // Just one key is attached, so device 1 in AbsentKey does not exist, and the other cases
    // cannot fail for want of a key.
    ASSERT_TRUE(StartKey("k0"));
    ToolRun r = Skftool(GetParam().words);
    EXPECT_EQ(r.exit_code, GetParam().exit_code);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

// The exit code tells the kind of failure: 2 for arguments, 3 for a key that is not there, 4 for a
// file. LongLabel has 33 characters, one above the limit. The last argument makes the case name
// part of the test name, so names must be unique and without spaces.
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

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro, while Clang answers through __has_feature. The second check is nested
// because a preprocessor without __has_feature could not parse it in the same condition.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs skftool through the shell, for the redirections a case needs
// (`redirect` follows the tool's words, `feed` is a pipeline that feeds its
// standard input); *err receives what the tool wrote on standard error. The
// tool runs under a CPU-time limit (and an address-space limit where no
// sanitizer runtime needs the room), so a tool that spins or grows without
// bound is stopped and fails the case.
int ShellSkftool(const std::string& feed, const std::string& words, const std::string& redirect,
                 std::string* err) {
    // The limits are set first in the script, so they hold for the tool and for the feeding
    // pipeline. The -v value is in KiB: 2097152 is 2 GiB.
    std::string limits = "ulimit -t 20; ";
    if (!kSanitized) limits += "ulimit -v 2097152; ";
    // The order matters: standard error is joined to the pipe first, and then the redirect may
    // move standard output elsewhere. With >/dev/full the message still arrives here; the other
    // way round it would go to /dev/full as well. Without an output redirect both streams end up
    // in *err.
    const std::string tool = std::string("'") + SKF_VT_SKFTOOL_PATH + "' " + words + " 2>&1 " + redirect;
    // Either form makes the tool's exit code that of the script: exec replaces the shell, and a
    // pipeline reports its last command.
    const std::string script = limits + (feed.empty() ? "exec " + tool : feed + " | " + tool);
    // The script stands in double quotes and is read by two shells, popen's and the inner one, so
    // a case's text must not contain a double quote.
    const std::string command = "/bin/sh -c \"" + script + "\"";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) err->append(buf, n);
    const int status = pclose(p);
    e2e::KeepToolOutput("output", *err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Here feed, words and redirect are pieces of shell text, split by the shell, not lists of words
// as in ErrorCase.
struct InputOutputCase {
    const char* name;
    std::string feed, words, redirect;
    int exit_code;
    const char* message;
};

void PrintTo(const InputOutputCase& c, std::ostream* os) {
    *os << c.name;
}

class SkftoolInputOutput : public e2e::VKeyTest, public ::testing::WithParamInterface<InputOutputCase> {};

TEST_P(SkftoolInputOutput, MessageAndExitCode) {
    ASSERT_TRUE(StartKey("k0"));
    const InputOutputCase& c = GetParam();
    std::string err;
    // This call fills err, so it must come before the message is searched.
    EXPECT_EQ(ShellSkftool(c.feed, c.words, c.redirect, &err), c.exit_code) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

// Without --in the command reads standard input, which lets a case supply it by pipe or
// redirection.
const std::string kEncrypt = "encrypt --alg sm4-ecb --key 00112233445566778899aabbccddeeff";
// Sixteen bytes are one whole SM4 block, so the cases fed with it get as far as writing the
// output.
const std::string kBlock = "printf 0123456789abcdef";

// /dev/zero never ends, so those cases pass only if the tool stops reading at its limit of 1 MiB.
// /dev/full accepts opening but fails each write with "No space left on device", which shows
// whether write errors reach the exit code. Unusable input and output give 4, an overlong PIN
// gives 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkftoolInputOutput,
    ::testing::Values(
        InputOutputCase{"DirectoryAsInput", "", kEncrypt + " --in /", "", 4,
                        "cannot read /: it is a directory"},
        InputOutputCase{"DirectoryAsStandardInput", "", kEncrypt, "</", 4,
                        "cannot read standard input: it is a directory"},
        InputOutputCase{"EndlessInputFile", "", kEncrypt + " --in /dev/zero", "", 4,
                        "/dev/zero is longer than 1048576 bytes"},
        InputOutputCase{"EndlessStandardInput", "", kEncrypt, "</dev/zero", 4,
                        "standard input is longer than 1048576 bytes"},
        InputOutputCase{"CipherOutputFull", kBlock, kEncrypt + " --out /dev/full", "", 4,
                        "cannot write /dev/full: No space left on device"},
        InputOutputCase{"CipherHexOutputFull", kBlock, kEncrypt + " --hex --out /dev/full", "", 4,
                        "cannot write /dev/full"},
        InputOutputCase{"CipherStandardOutputFull", kBlock, kEncrypt, ">/dev/full", 4,
                        "cannot write standard output"},
        InputOutputCase{"RandomStandardOutputFull", "", "random 40", ">/dev/full", 4,
                        "cannot write standard output"},
        InputOutputCase{"InfoStandardOutputFull", "", "info", ">/dev/full", 4,
                        "cannot write standard output"},
        InputOutputCase{"HelpStandardOutputFull", "", "--help", ">/dev/full", 4,
                        "cannot write standard output"},
        InputOutputCase{"RandomOutputFull", "", "random 40 --out /dev/full", "", 4, "cannot write /dev/full"},
        // A PIN stream without a line end: the read stops past 16 characters.
        InputOutputCase{"EndlessPinStream", "", "pin verify A --pin-fd 0", "</dev/zero", 2,
                        "the PIN is longer than 16 characters"},
        InputOutputCase{"LongPinLine", "printf 01234567890123456\\\\n", "pin verify A --pin-fd 0", "", 2,
                        "the PIN is longer than 16 characters"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SkftoolTest, NoKeyAttached) {
    // No key was started, and the empty list is an error with the same code as an absent named
    // key.
    ToolRun r = Skftool({"list"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("no key attached"), std::string::npos);
}

TEST_F(SkftoolTest, Help) {
    ToolRun r = Skftool({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* c : {"list", "info", "random", "label"})
        EXPECT_NE(r.out.find(c), std::string::npos) << c;
    // Help that was asked for succeeds; calling the tool with no words at all is a usage error.
    ToolRun none = Skftool({});
    EXPECT_EQ(none.exit_code, 2);
    // An old name shows the help of the verb it stands for.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"random", "--help"}, {"dev", "random", "--help"}, {"help", "dev", "random"}}) {
        // All three spellings must lead to the same usage line, which names the command in its
        // "dev random" form.
        ToolRun one = Skftool(words);
        EXPECT_EQ(one.exit_code, 0) << words[0];
        EXPECT_NE(one.out.find("usage: skftool dev random N [--out FILE] [--dev NAME]"), std::string::npos)
            << one.out;
    }
    // The number must agree with the limit that the EndlessInputFile case expects in its message.
    ToolRun cipher = Skftool({"help", "encrypt"});
    EXPECT_EQ(cipher.exit_code, 0);
    EXPECT_NE(cipher.out.find("at most 1048576 bytes"), std::string::npos) << "the input limit is stated";
}

}  // namespace

#endif
