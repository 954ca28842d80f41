// TransmitApdu, SelectHidByName and ProbeKey.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "card/commands.h"
#include "card_rig.h"

namespace {

using fakes::Bytes;

const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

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

struct LogDir {
    std::string path;
    LogDir() {
        char t[] = "/tmp/skf_transport_log.XXXXXX";
        path = mkdtemp(t);
        setenv("SKF_VT_LOG_DIR", path.c_str(), 1);
    }
    ~LogDir() {
        unsetenv("SKF_VT_LOG_DIR");
        std::filesystem::remove_all(path);
    }
};

TEST(TransmitApdu, NoCurrentKeySendsNothing) {
    CardRig rig;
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

TEST(TransmitApdu, GoesToTheCurrentKey) {
    CardRig rig(2);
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

TEST(TransmitApdu, KeyZeroIsLoggedKeyOneIsNot) {
    LogDir log;
    CardRig rig(2);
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

TEST(TransmitApdu, SecretsAreNotDumped) {
    LogDir log;
    CardRig rig;
    rig.key[0].answer = [](const Bytes&) { return Bytes{0xC3, 0xD4, 0xE5, 0x90, 0x00}; };
    const Bytes secret = {0x80, 0x20, 0x00, 0x00, 0x03, 0xF1, 0xF2, 0xF3};
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    ASSERT_TRUE(TransmitApdu(CurrentHidIndex, secret.data(), secret.size(), response, sizeof(response),
                             &length, kNoCommandDump | kNoResponseDump));
    const std::string text = ReadLogs(log.path);
    EXPECT_NE(text.find("device_transmit_hid IN 0:"), std::string::npos);
    EXPECT_NE(text.find("device_transmit_hid OUT 0:"), std::string::npos);
    EXPECT_EQ(text.find("f1 f2 f3"), std::string::npos);
    EXPECT_EQ(text.find("c3 d4 e5"), std::string::npos);
}

TEST(TransmitApdu, FailedExchangeDumpsNoBytes) {
    LogDir log;
    CardRig rig;
    rig.key[0].dead = true;
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    EXPECT_FALSE(TransmitApdu(CurrentHidIndex, kChallenge.data(), kChallenge.size(), response,
                              sizeof(response), &length));
    EXPECT_NE(ReadLogs(log.path).find("device_transmit_hid OUT 0:\r\n\r\n"), std::string::npos);
}

struct NameCase {
    const char* name;
    int start;
    int expected;
};
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << (c.name ? c.name : "(null)");
}

class SelectByName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SelectByName, Index) {
    CurrentHidIndex = GetParam().start;
    EXPECT_TRUE(SelectHidByName(GetParam().name));
    EXPECT_EQ(CurrentHidIndex.load(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, SelectByName,
                         ::testing::Values(NameCase{"Veltrane UsbKey HID 0", 1, 0},
                                           NameCase{"Veltrane UsbKey HID 1", 0, 1},
                                           NameCase{"Veltrane UsbKey HID 0 and more", -1, 0},
                                           NameCase{"Veltrane UsbKey HID 2", 1, 1},
                                           NameCase{"Veltrane UsbKey HID", 0, 0}, NameCase{"", -1, -1},
                                           NameCase{nullptr, 1, 1}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ProbeKey, NamedKeyBecomesCurrentAndLastSwStays) {
    CardRig rig(2);
    CurrentHidIndex = 0;
    StoreLastSw(0x6A, 0x82);
    EXPECT_TRUE(ProbeKey("Veltrane UsbKey HID 1"));
    EXPECT_EQ(CurrentHidIndex.load(), 1);
    EXPECT_TRUE(LastSwIs(0x6A, 0x82));
    // key 0 once, key 1 twice, all GET CHALLENGE of 8 bytes.
    EXPECT_EQ(rig.Commands(0, 5), std::vector<Bytes>({kChallenge}));
    EXPECT_EQ(rig.Commands(1, 5), std::vector<Bytes>({kChallenge, kChallenge}));
}

TEST(ProbeKey, AbsentNamedKeyFails) {
    CardRig rig(1);
    CurrentHidIndex = 0;
    EXPECT_FALSE(ProbeKey("Veltrane UsbKey HID 1"));
    EXPECT_EQ(CurrentHidIndex.load(), 0);
}

TEST(ProbeKey, RefusingKeyFails) {
    CardRig rig(1);
    rig.key[0].answer = [](const Bytes&) { return Bytes{0x6D, 0x00}; };
    CurrentHidIndex = -1;
    EXPECT_FALSE(ProbeKey("Veltrane UsbKey HID 0"));
    EXPECT_EQ(CurrentHidIndex.load(), 0) << "the key answered, so it is current";
}

TEST(ProbeKey, OtherNameReportsTheLastOfTheFirstTwo) {
    CardRig rig(2);
    rig.key[1].answer = [](const Bytes&) { return Bytes{0x69, 0x85}; };
    CurrentHidIndex = 1;
    EXPECT_FALSE(ProbeKey("someone else"));
    EXPECT_EQ(CurrentHidIndex.load(), 1);
    rig.key[1].answer = nullptr;
    rig.key[0].answer = [](const Bytes&) { return Bytes{0x69, 0x85}; };
    EXPECT_TRUE(ProbeKey("someone else"));
    EXPECT_EQ(CurrentHidIndex.load(), 1);
}

TEST(ProbeKey, NoKeyAtAll) {
    CurrentHidIndex = -1;
    EXPECT_FALSE(ProbeKey("Veltrane UsbKey HID 0"));
    EXPECT_FALSE(ProbeKey("other"));
    EXPECT_EQ(CurrentHidIndex.load(), -1);
}

}  // namespace
