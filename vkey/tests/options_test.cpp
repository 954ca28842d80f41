// The command line.
#include <gtest/gtest.h>

#include "fixture.h"

namespace vkey::test {
namespace {

TEST(Options, HelpListsEveryOption) {
    std::string out;
    ASSERT_EQ(RunVkey({"--help"}, &out), 0);
    for (const char* option :
         {"--dir", "--tcp", "--port-file", "--state", "--name", "--init", "--serial", "--refuse-key-load", "--refuse-iv",
          "--refuse-named-ef", "--refuse-get-data", "--kdf-length", "--status", "--stop-after",
          "--report-delay-ms", "--vendor-id", "--product-id", "--release", "--help"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option;
    }
}

TEST(Options, BadCommandLinesExitOne) {
    const std::vector<std::vector<std::string>> cases = {
        {"--dir", "/tmp"},                            // no --state
        {"--dir", "/tmp", "--state", "s", "--init"},  // --init without --serial
        {"--dir", "/tmp", "--state", "s", "--init", "--serial", "0102"},
        {"--dir", "/tmp", "--state", "s", "--status", "B0"},
        {"--dir", "/tmp", "--state", "s", "--status", "1B0=9000"},
        {"--dir", "/tmp", "--state", "s", "--refuse-key-load", "aes"},
        {"--dir", "/tmp", "--state", "s", "--stop-after", "-1"},
        {"--dir", "/tmp", "--state", "s", "--vendor-id", "12345"},
        {"--dir", "/tmp", "--state", "s", "--name", "a/b"},
        {"--dir", "/tmp", "--state", "s", "--kdf-length", "0"},
        {"--dir", "/tmp", "--state", "s", "--kdf-length", "256"},
        {"--dir", "/tmp", "--state", "s", "--bogus"},
    };
    for (const auto& args : cases) {
        std::string out;
        EXPECT_EQ(RunVkey(args, &out), 1) << args.back();
        EXPECT_NE(out.find("vkey:"), std::string::npos);
    }
}

class SlowKey : public KeyTest {
    std::vector<std::string> ExtraArgs() override { return {"--report-delay-ms", "5"}; }
};

TEST_F(SlowKey, StillAnswers) {
    EXPECT_EQ(c_.Transmit("80 CA 00 01 08").data.size(), 8u);
}

}  // namespace
}  // namespace vkey::test
