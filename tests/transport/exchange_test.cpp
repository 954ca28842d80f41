// TransmitApdu: which key, what the log shows.
#include "transport/exchange.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "card/commands.h"
#include "scripted_key.h"
#include "transport/framing.h"
#include "frame/log.h"

namespace {

using fakes::Bytes;

// Five bytes, the last of them 08. The log tests look for these same bytes as text, "00 84 00 00
// 08 ", so a change here must be made there too.
const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

// Joins the contents of every file in the directory. Binary mode keeps the \r\n that the tests
// search for. Directory order is unspecified, so callers should only look for text that lies
// within one file.
std::string ReadLogs(const std::string& dir) {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

// Points the log at a fresh directory for one test. The setting is reread after each change of the
// variable, on the way in and on the way out. Tests declare it before the rig, so the rig is
// destroyed while the directory still exists.
struct LogDir {
    std::string path;
    LogDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/skf_transport_log.XXXXXX";
        path = mkdtemp(t);
        setenv("SKF_VT_LOG_DIR", path.c_str(), 1);
        RereadLogSettingForTest();
    }
    ~LogDir() {
        unsetenv("SKF_VT_LOG_DIR");
        RereadLogSettingForTest();
        std::filesystem::remove_all(path);
    }
};

// The rig's constructor makes key 0 current and clears the status word, so both are set again
// after it. 12 34 is a marker: finding it at the end shows that none of the three refused calls
// stored a status word.
TEST(TransmitApdu, NoCurrentKeySendsNothing) {
    fakes::ScriptedKeys rig;
    CurrentHidIndex = -1;
    StoreLastSw(0x12, 0x34);
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    EXPECT_FALSE(TransmitApdu(CurrentHidIndex, kChallenge.data(), kChallenge.size(), response,
                              sizeof(response), &length));
    uint8_t out[8];
    EXPECT_EQ(CmdGetChallenge(CurrentKey(), out, 8), SCARD_E_UNEXPECTED);
    EXPECT_EQ(CmdSelectMF(CurrentKey()), SCARD_E_UNEXPECTED);
    EXPECT_TRUE(rig.key[0].commands.empty());
    EXPECT_TRUE(LastSwIs(0x12, 0x34));
}

// Expecting one command on each key catches an ignored index, which would give counts of 2 and 0.
TEST(TransmitApdu, GoesToTheCurrentKey) {
    fakes::ScriptedKeys rig(2);
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    for (int index : {0, 1}) {
        CurrentHidIndex = index;
        ASSERT_TRUE(TransmitApdu(CurrentHidIndex, kChallenge.data(), kChallenge.size(), response,
                                 sizeof(response), &length));
    }
    EXPECT_EQ(rig.key[0].commands.size(), 1u);
    EXPECT_EQ(rig.key[1].commands.size(), 1u);
}

// Key 1 has to go first: once key 0 has sent a command the log holds device_transmit_hid lines,
// and their absence could no longer be checked.
TEST(TransmitApdu, KeyZeroIsLoggedKeyOneIsNot) {
    LogDir log;
    fakes::ScriptedKeys rig(2);
    rig.key[0].answer = rig.key[1].answer = [](const Bytes&) { return Bytes{0xA1, 0xB2, 0x90, 0x00}; };
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    CurrentHidIndex = 1;
    ASSERT_TRUE(TransmitApdu(CurrentHidIndex, kChallenge.data(), kChallenge.size(), response,
                             sizeof(response), &length));
    EXPECT_EQ(ReadLogs(log.path).find("device_transmit_hid"), std::string::npos);
    CurrentHidIndex = 0;
    ASSERT_TRUE(TransmitApdu(CurrentHidIndex, kChallenge.data(), kChallenge.size(), response,
                             sizeof(response), &length));
    const std::string text = ReadLogs(log.path);
    EXPECT_NE(text.find("device_transmit_hid IN 0:\r\n"), std::string::npos);
    EXPECT_NE(text.find("00 84 00 00 08 \r\n"), std::string::npos);
    EXPECT_NE(text.find("device_transmit_hid OUT 0:\r\n"), std::string::npos);
    EXPECT_NE(text.find("a1 b2 90 00 \r\n"), std::string::npos);
}

// The two flags withhold the bytes but not the IN and OUT heading lines.
TEST(TransmitApdu, SecretsAreNotDumped) {
    LogDir log;
    fakes::ScriptedKeys rig;
    rig.key[0].answer = [](const Bytes&) { return Bytes{0xC3, 0xD4, 0xE5, 0x90, 0x00}; };
    const Bytes secret = {0x80, 0x20, 0x00, 0x00, 0x03, 0xF1, 0xF2, 0xF3};
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    ASSERT_TRUE(TransmitApdu(CurrentHidIndex, secret.data(), secret.size(), response, sizeof(response),
                             &length, kNoCommandDump | kNoResponseDump));
    const std::string text = ReadLogs(log.path);
    EXPECT_NE(text.find("device_transmit_hid IN 0:"), std::string::npos);
    EXPECT_NE(text.find("device_transmit_hid OUT 0:"), std::string::npos);
    // The patterns use the dump's own form, lower-case hex with a space between bytes. In any
    // other form these checks would pass even if the bytes were logged.
    EXPECT_EQ(text.find("f1 f2 f3"), std::string::npos);
    EXPECT_EQ(text.find("c3 d4 e5"), std::string::npos);
}

// A dead key fails every report. The OUT heading is still written, with an empty line where the
// bytes would stand.
TEST(TransmitApdu, FailedExchangeDumpsNoBytes) {
    LogDir log;
    fakes::ScriptedKeys rig;
    rig.key[0].dead = true;
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    EXPECT_FALSE(TransmitApdu(CurrentHidIndex, kChallenge.data(), kChallenge.size(), response,
                              sizeof(response), &length));
    EXPECT_NE(ReadLogs(log.path).find("device_transmit_hid OUT 0:\r\n\r\n"), std::string::npos);
}

}  // namespace
