// Resources over long runs on a real vkey: connecting and disconnecting,
// opening and closing every kind of handle, and restarting the key, each
// SKF_VT_LEAK_LOOPS times (1000 unless set). The process's open descriptors,
// memory mappings and threads are counted after a first round and again at
// the end: none may grow. Heap leaks are found by LeakSanitizer when this
// runs in the sanitizer build (it checks at the test process's exit).
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_helpers.h"
#include "vkey_fixture.h"

namespace {

constexpr ULONG kOk = SAR_OK;

int Loops() {
    const char* s = std::getenv("SKF_VT_LEAK_LOOPS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 1000;
}

int CountEntries(const char* folder) {
    int n = 0;
    DIR* d = opendir(folder);
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

int CountLines(const char* file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

struct Counts {
    int fds, maps, threads;
};
Counts Now() {
    return {CountEntries("/proc/self/fd"), CountLines("/proc/self/maps"), CountEntries("/proc/self/task")};
}

void ExpectNoGrowth(const Counts& before, const Counts& after, const char* what) {
    EXPECT_LE(after.fds, before.fds) << what << ": open descriptors";
    EXPECT_LE(after.maps, before.maps) << what << ": memory mappings";
    EXPECT_LE(after.threads, before.threads) << what << ": threads";
}

class LeakLoopTest : public e2e::VKeyTest {
  public:
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;

    void Begin() {
        ASSERT_TRUE(StartKey("k0"));
        EnableLog();
        dev_ = ConnectKey(0);
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(e2e::DevAuth(dev_), kOk);
        ASSERT_EQ(e2e::CreateApp(dev_, e2e::AppParams{}, &app_), kOk);
        ULONG retry = 0;
        std::string pin = e2e::AppParams{}.userPin, name = "C";
        ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, pin.data(), &retry), kOk);
        HCONTAINER c = nullptr;
        ASSERT_EQ(SKF_CreateContainer(app_, name.data(), &c), kOk);
        ECCPUBLICKEYBLOB pub{};
        ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), kOk);
        ASSERT_EQ(SKF_CloseContainer(c), kOk);
    }

    // One round of every open and its close; false when a call failed.
    bool OpenCloseRound() {
        std::string app = "APP", con = "C";
        HAPPLICATION a = nullptr;
        HCONTAINER c = nullptr;
        HANDLE key = nullptr, hash = nullptr, mac = nullptr, macKey = nullptr;
        BYTE value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        BLOCKCIPHERPARAM param{};
        BYTE data[32] = {}, out[32];
        ULONG n = sizeof out;
        bool ok = SKF_OpenApplication(dev_, app.data(), &a) == kOk;
        ok = ok && SKF_OpenContainer(a, con.data(), &c) == kOk;
        ok = ok && SKF_CloseContainer(c) == kOk;
        ok = ok && SKF_CloseApplication(a) == kOk;
        ok = ok && SKF_SetSymmKey(dev_, value, SGD_SMS4_ECB, &key) == kOk;
        ok = ok && SKF_EncryptInit(key, param) == kOk;
        ok = ok && SKF_Encrypt(key, data, 32, out, &n) == kOk;
        ok = ok && SKF_CloseHandle(key) == kOk;
        n = sizeof out;
        ok = ok && SKF_DigestInit(dev_, SGD_SHA256, nullptr, nullptr, 0, &hash) == kOk;
        ok = ok && SKF_Digest(hash, data, 32, out, &n) == kOk;
        ok = ok && SKF_CloseHandle(hash) == kOk;
        n = 16;
        ok = ok && SKF_SetSymmKey(dev_, value, SGD_SM1_MAC, &macKey) == kOk;
        ok = ok && SKF_MacInit(macKey, &param, &mac) == kOk;
        ok = ok && SKF_Mac(mac, data, 32, out, &n) == kOk;
        ok = ok && SKF_CloseHandle(mac) == kOk;
        ok = ok && SKF_CloseHandle(macKey) == kOk;
        return ok;
    }

    bool ConnectRound() {
        DEVHANDLE d = nullptr;
        char name[] = "Veltrane UsbKey HID 0";
        BYTE random[8];
        return SKF_ConnectDev(name, &d) == kOk && SKF_GenRandom(d, random, 8) == kOk &&
               SKF_DisConnectDev(d) == kOk;
    }

    static bool Failed(const char* step, ULONG rc = 0) {
        ADD_FAILURE() << step << " " << std::hex << rc;
        return false;
    }

    // The key is killed (as when pulled out: no goodbye) and starts again
    // on its state file; the library sees it gone, then connects anew.
    bool RestartRound() {
        KillKey("k0");
        std::error_code ec;
        std::filesystem::remove(dir() + "/k0.sock", ec);
        ULONG state = 0;
        char name[] = "Veltrane UsbKey HID 0";
        if (SKF_GetDevState(name, &state) != kOk || state != DEV_ABSENT_STATE)
            return Failed("key still present");
        if (!StartKey("k0")) return Failed("key not started");
        dev_ = nullptr;
        char names[128];
        ULONG size = sizeof names;
        if (ULONG rc = SKF_EnumDev(TRUE, names, &size); rc != kOk) return Failed("list", rc);
        if (ULONG rc = SKF_ConnectDev(name, &dev_); rc != kOk) return Failed("connect", rc);
        BYTE random[8];
        if (ULONG rc = SKF_GenRandom(dev_, random, 8); rc != kOk) return Failed("random", rc);
        return true;
    }
};

// Rounds of one kind, counted after the first.
void RunLoop(LeakLoopTest* t, const char* name, bool (LeakLoopTest::*round)()) {
    ASSERT_NO_FATAL_FAILURE(t->Begin());
    const int loops = Loops();
    ASSERT_TRUE((t->*round)()) << name << ": first round";
    const Counts before = Now();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < loops; ++i) ASSERT_TRUE((t->*round)()) << name << ": round " << i;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const Counts after = Now();
    std::printf("%s: %d rounds in %.1f s; descriptors %d -> %d, mappings %d -> %d, threads %d -> %d\n", name,
                loops, took.count(), before.fds, after.fds, before.maps, after.maps, before.threads,
                after.threads);
    ExpectNoGrowth(before, after, name);
}

TEST_F(LeakLoopTest, ConnectAndDisconnectKeepResourcesFlat) {
    RunLoop(this, "connect/disconnect", &LeakLoopTest::ConnectRound);
}

TEST_F(LeakLoopTest, OpenAndCloseOfEveryHandleKindKeepResourcesFlat) {
    RunLoop(this, "open/close", &LeakLoopTest::OpenCloseRound);
}

TEST_F(LeakLoopTest, KeyRestartsKeepResourcesFlat) {
    RunLoop(this, "key restart", &LeakLoopTest::RestartRound);
}

// The counts can fail: a descriptor kept open shows as growth.
TEST(LeakCounts, AnOpenDescriptorShows) {
    const Counts before = Now();
    std::ifstream kept("/proc/self/maps");
    ASSERT_TRUE(kept.is_open());
    EXPECT_GT(Now().fds, before.fds);
}

}  // namespace
