// The library against keys reached over TCP loopback (SKF_VT_VKEY_TCP): the
// listing in the setting's order, calls of several families, dead ports and
// refused entries, precedence over the socket folder, and device events found
// by listing the keys.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "app_helpers.h"
#include "transport/events.h"
#include "vkey_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSerialA = "00000000000000a0";
constexpr const char* kSerialB = "00000000000000b1";
char kName0[] = "Veltrane UsbKey HID 0";

// A loopback port nobody listens on now.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string Address(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

class TcpTransportTest : public e2e::VKeyTest {
  protected:
    void TearDown() override {
        unsetenv("SKF_VT_VKEY_TCP");
        e2e::VKeyTest::TearDown();
    }

    // Starts a key that serves its socket in the folder and a TCP port
    // (0: a free one); its address, "" when it did not start.
    std::string StartTcpKey(const std::string& name, const std::string& serial, uint16_t port = 0,
                            std::vector<std::string> options = {}) {
        const std::string port_file = dir() + "/" + name + ".port";
        options.insert(options.end(), {"--tcp", Address(port), "--port-file", port_file});
        EXPECT_TRUE(StartKey(name, options, serial));
        std::ifstream in(port_file);
        unsigned long p = 0;
        in >> p;
        return p == 0 ? std::string() : Address(static_cast<uint16_t>(p));
    }

    // Sets SKF_VT_VKEY_TCP; with `no_folder`, the folder setting names a
    // folder without keys, so that every key found came over TCP.
    void UseTcp(const std::string& list, bool no_folder = true) {
        setenv("SKF_VT_VKEY_TCP", list.c_str(), 1);
        if (no_folder) setenv("SKF_VT_VKEY_DIR", (dir() + "/no-keys-here").c_str(), 1);
    }

    std::vector<std::string> DeviceNames() {
        char names[256];
        ULONG size = sizeof names;
        if (SKF_EnumDev(1, names, &size) != SAR_OK) return {};
        std::vector<std::string> out;
        for (size_t at = 0; at < size && names[at] != 0; at += out.back().size() + 1) out.emplace_back(&names[at]);
        return out;
    }

    std::string SerialOf(DEVHANDLE h) {
        DEVINFO info{};
        if (SKF_GetDevInfo(h, &info) != SAR_OK) return "";
        return std::string(reinterpret_cast<const char*>(info.SerialNumber), 16);
    }
};

TEST_F(TcpTransportTest, KeyOverTcpServesSeveralFamilies) {
    const std::string a = StartTcpKey("a", kSerialA);
    ASSERT_FALSE(a.empty());
    UseTcp(a);
    EXPECT_EQ(DeviceNames(), std::vector<std::string>{kName0});
    DEVHANDLE h = ConnectKey(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(SerialOf(h), kSerialA);
    BYTE random[16] = {};
    EXPECT_EQ(SKF_GenRandom(h, random, sizeof random), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(e2e::DevAuth(h), static_cast<ULONG>(SAR_OK));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(e2e::CreateApp(h, e2e::AppParams{}, &app), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(e2e::EnumApps(h), std::vector<std::string>{"APP"});
    std::string pin = e2e::AppParams{}.userPin;
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, pin.data(), &retry), static_cast<ULONG>(SAR_OK));
    char file[] = "F1";
    EXPECT_EQ(SKF_CreateFile(app, file, 32, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              static_cast<ULONG>(SAR_OK));
    BYTE data[20];
    for (int i = 0; i < 20; ++i) data[i] = static_cast<BYTE>(i * 7);
    EXPECT_EQ(SKF_WriteFile(app, file, 0, data, sizeof data), static_cast<ULONG>(SAR_OK));
    BYTE back[20] = {};
    ULONG got = sizeof back;
    EXPECT_EQ(SKF_ReadFile(app, file, 0, sizeof back, back, &got), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    EXPECT_EQ(SKF_CloseApplication(app), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_DisConnectDev(h), static_cast<ULONG>(SAR_OK));
}

// Index order is the setting's order, not the ports' or the names'; a dead
// port and refused entries before a live key do not hide it.
TEST_F(TcpTransportTest, KeysInSettingOrderPastDeadPortsAndRefusedEntries) {
    const std::string a = StartTcpKey("a", kSerialA);
    const std::string b = StartTcpKey("b", kSerialB);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EnableLog();
    const std::string port_b = b.substr(b.find(':') + 1);
    UseTcp(Address(FreePort()) + ",localhost:" + port_b + ",,10.0.0.1:" + port_b + "," + b + "," + a + "," + b);
    EXPECT_EQ(DeviceNames().size(), 2u);
    DEVHANDLE h0 = ConnectKey(0);
    DEVHANDLE h1 = ConnectKey(1);
    EXPECT_EQ(SerialOf(h0), kSerialB);
    EXPECT_EQ(SerialOf(h1), kSerialA);
    SKF_DisConnectDev(h0);
    SKF_DisConnectDev(h1);
    const std::string log = LogText();
    EXPECT_NE(log.find("SKF_VT_VKEY_TCP: entry 2 "), std::string::npos);
    EXPECT_NE(log.find("SKF_VT_VKEY_TCP: entry 4 "), std::string::npos);
    EXPECT_EQ(log.find("localhost"), std::string::npos) << "refused entries are named by position only";
    EXPECT_EQ(log.find("10.0.0.1"), std::string::npos);
}

TEST_F(TcpTransportTest, OnlyDeadPortsOrRefusedEntriesAreNoDevice) {
    UseTcp(Address(FreePort()) + ",127.0.0.1:99999,[::1]:" + std::to_string(FreePort()));
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    DEVHANDLE h = reinterpret_cast<DEVHANDLE>(0x1234);
    EXPECT_NE(SKF_ConnectDev(kName0, &h), static_cast<ULONG>(SAR_OK));
}

TEST_F(TcpTransportTest, TcpSettingWinsOverTheFolder) {
    ASSERT_TRUE(StartKey("f", {}, kSerialA));  // in the folder only
    const std::string b = StartTcpKey("t", kSerialB);
    ASSERT_FALSE(b.empty());
    UseTcp(b, /*no_folder=*/false);
    EXPECT_EQ(DeviceNames(), std::vector<std::string>{kName0});
    DEVHANDLE h = ConnectKey(0);
    EXPECT_EQ(SerialOf(h), kSerialB);
    SKF_DisConnectDev(h);
}

TEST_F(TcpTransportTest, EmptyTcpSettingLeavesTheFolder) {
    ASSERT_TRUE(StartKey("f", {}, kSerialA));
    ASSERT_FALSE(StartTcpKey("t", kSerialB).empty());
    setenv("SKF_VT_VKEY_TCP", "", 1);
    EXPECT_EQ(DeviceNames().size(), 2u) << "both keys' sockets are in the folder";
}

// A key that goes away in the middle of a command fails the call at once.
TEST_F(TcpTransportTest, KeyGoneMidCommandFailsAtOnce) {
    const std::string a = StartTcpKey("a", kSerialA, 0, {"--stop-after", "3"});
    ASSERT_FALSE(a.empty());
    UseTcp(a);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));
    const auto start = std::chrono::steady_clock::now();
    DEVHANDLE h = reinterpret_cast<DEVHANDLE>(0x1234);
    EXPECT_EQ(SKF_ConnectDev(kName0, &h), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    EXPECT_EQ(h, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no wait for the exchange time-out";
}

// A key that accepted the connection but does not answer fails the call
// after the exchange time-out (10 s), not later.
TEST_F(TcpTransportTest, SilentKeyFailsAfterTheExchangeTimeOut) {
    const std::string a = StartTcpKey("a", kSerialA, 0, {"--report-delay-ms", "12000"});
    ASSERT_FALSE(a.empty());
    UseTcp(a);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));  // attributes only: no delay
    const auto start = std::chrono::steady_clock::now();
    DEVHANDLE h = reinterpret_cast<DEVHANDLE>(0x1234);
    EXPECT_NE(SKF_ConnectDev(kName0, &h), static_cast<ULONG>(SAR_OK));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 11500ms);
}

// Events with TCP keys come from listing them: an arrival on a listed port
// after the wait began, then its removal.
TEST_F(TcpTransportTest, ArrivalAndRemovalFoundByListing) {
    const uint16_t port = FreePort();
    UseTcp(Address(port));
    struct Result {
        ULONG rc = 0xFFFFFFFF, event = 0, length = 0;
        char name[64] = {};
    };
    auto wait = [] {
        Result r;
        r.length = sizeof r.name;
        r.rc = SKF_WaitForDevEvent(r.name, &r.length, &r.event);
        return r;
    };
    auto armed = [] {
        for (int i = 0; i < 3000 && WaitingForEvent.load() != 1; ++i) std::this_thread::sleep_for(5ms);
        return WaitingForEvent.load() == 1;
    };
    {
        auto arrival = std::async(std::launch::async, wait);
        ASSERT_TRUE(armed());
        ASSERT_EQ(StartTcpKey("a", kSerialA, port), Address(port));
        ASSERT_EQ(arrival.wait_for(30s), std::future_status::ready);
        const Result r = arrival.get();
        EXPECT_EQ(r.rc, static_cast<ULONG>(SAR_OK));
        EXPECT_EQ(r.event, 1u);
        EXPECT_STREQ(r.name, kName0);
    }
    DEVHANDLE h = ConnectKey(0);
    EXPECT_EQ(SerialOf(h), kSerialA);
    {
        auto removal = std::async(std::launch::async, wait);
        ASSERT_TRUE(armed());
        StopKey("a");
        ASSERT_EQ(removal.wait_for(30s), std::future_status::ready);
        const Result r = removal.get();
        EXPECT_EQ(r.rc, static_cast<ULONG>(SAR_OK));
        EXPECT_EQ(r.event, 2u);
        EXPECT_STREQ(r.name, kName0);
    }
    DEVINFO info;
    EXPECT_NE(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_OK));
}

}  // namespace
