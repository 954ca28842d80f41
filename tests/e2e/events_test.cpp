// Device events against real vkey processes started and stopped during a
// wait: arrivals, removals, keys that are not keys, cancels, the virtual-key
// folder going wrong, and loading and unloading the library while it waits.
#include "transport/events.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "vkey_fixture.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kOutcomeBound = 30s;  // generous: an outcome, never a time, is checked

constexpr const char* kSerial0 = "00000000000000a0";
constexpr const char* kSerial1 = "00000000000000b1";

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = kOutcomeBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct WaitResult {
    ULONG rc = 0xFFFFFFFF;
    ULONG event = 0xEEEEEEEE;
    ULONG length = 0xEEEEEEEE;
    char name[64];
};

// One SKF_WaitForDevEvent on a thread of its own. The name buffer starts
// as 'x' bytes so that an untouched buffer shows.
class EventWait {
  public:
    EventWait() {
        std::memset(result_.name, 'x', sizeof(result_.name));
        future_ = std::async(std::launch::async, [this] {
            result_.rc = SKF_WaitForDevEvent(result_.name, &result_.length, &result_.event);
        });
    }
    ~EventWait() {
        // A test that failed early must not leave the wait running.
        while (future_.valid() && future_.wait_for(100ms) != std::future_status::ready)
            SKF_CancelWaitForDevEvent();
    }
    EventWait(const EventWait&) = delete;
    EventWait& operator=(const EventWait&) = delete;

    // True once the wait reports every later change.
    bool Armed() {
        return WaitUntil([&] { return WaitingForEvent.load() == 1 || Done(); });
    }
    bool Done() { return !future_.valid() || future_.wait_for(0ms) == std::future_status::ready; }
    // The outcome; rc stays 0xFFFFFFFF when the wait did not end in time.
    const WaitResult& Get() {
        if (future_.valid() && future_.wait_for(kOutcomeBound) == std::future_status::ready) future_.get();
        return result_;
    }

  private:
    WaitResult result_;
    std::future<void> future_;
};

bool NameIs(const WaitResult& r, int index) {
    char expected[22];
    std::snprintf(expected, sizeof(expected), "Veltrane UsbKey HID %d", index);
    return std::memcmp(r.name, expected, sizeof(expected)) == 0;
}

// The serial number that SKF_GetDevInfo reports through a new handle on the
// named key, without a fresh SKF_EnumDev; empty when it does not answer.
std::string SerialVia(int index) {
    char name[32];
    std::snprintf(name, sizeof(name), "Veltrane UsbKey HID %d", index);
    DEVHANDLE h = nullptr;
    if (SKF_ConnectDev(name, &h) != SAR_OK) return "";
    DEVINFO info{};
    ULONG rc = SKF_GetDevInfo(h, &info);
    SKF_DisConnectDev(h);
    if (rc != SAR_OK) return "";
    return std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof(info.SerialNumber)));
}

class DeviceEventsTest : public e2e::VKeyTest {
  protected:
    // The first wait starts the watcher; one cancelled wait makes it run
    // before the test's own changes.
    void StartWatching() {
        EventWait w;
        ASSERT_TRUE(w.Armed());
        SKF_CancelWaitForDevEvent();
        ASSERT_EQ(w.Get().rc, static_cast<ULONG>(SAR_OK));
    }
};

TEST_F(DeviceEventsTest, ArrivalAfterTheWaitBeganIsReportedAndTheKeyAnswers) {
    EventWait w;
    ASSERT_TRUE(w.Armed());
    ASSERT_TRUE(StartKey("k0", {}, kSerial0));
    const WaitResult& r = w.Get();
    ASSERT_EQ(r.rc, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(r.event, 1u);
    EXPECT_EQ(r.length, 22u);
    EXPECT_TRUE(NameIs(r, 0));
    // No SKF_EnumDev in between: the arrival opened the key at index 0.
    EXPECT_EQ(SerialVia(0), kSerial0);
}

TEST_F(DeviceEventsTest, ArrivalBeforeTheWaitIsNotReported) {
    EnableLog();
    StartWatching();
    ASSERT_TRUE(StartKey("k0", {}, kSerial0));
    // The arrival is handled (key 0 opened) before the wait begins...
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("DBT_DEVICEARRIVAL 12 0") != std::string::npos; }));
    EventWait w;
    ASSERT_TRUE(w.Armed());
    // ...so the first thing this wait reports is the next key, at index 1.
    ASSERT_TRUE(StartKey("k1", {}, kSerial1));
    const WaitResult& r = w.Get();
    ASSERT_EQ(r.rc, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(r.event, 1u);
    EXPECT_TRUE(NameIs(r, 1));
    EXPECT_EQ(SerialVia(1), kSerial1);
    EXPECT_EQ(SerialVia(0), kSerial0);
}

TEST_F(DeviceEventsTest, SecondKeyWhileKeyZeroIsPresentIsIndexOne) {
    {
        EventWait w;
        ASSERT_TRUE(w.Armed());
        ASSERT_TRUE(StartKey("k0", {}, kSerial0));
        ASSERT_EQ(w.Get().event, 1u);
        EXPECT_TRUE(NameIs(w.Get(), 0));
    }
    EventWait w;
    ASSERT_TRUE(w.Armed());
    ASSERT_TRUE(StartKey("k1", {}, kSerial1));
    const WaitResult& r = w.Get();
    EXPECT_EQ(r.event, 1u);
    EXPECT_EQ(r.length, 22u);
    EXPECT_TRUE(NameIs(r, 1));
    EXPECT_EQ(SerialVia(0), kSerial0);
    EXPECT_EQ(SerialVia(1), kSerial1);
}

// Names of other patterns (here links to a running key's socket, which
// would answer as keys), a file named like a key, and a HID device that is
// not a key report nothing: the first event of the wait is the real key.
TEST_F(DeviceEventsTest, OtherNamesAndNonKeysReportNothing) {
    EnableLog();
    ASSERT_TRUE(StartKey("base", {}, kSerial1));
    EventWait w;
    ASSERT_TRUE(w.Armed());
    const std::string base = dir() + "/base.sock";
    ASSERT_EQ(::link(base.c_str(), (dir() + "/.hidden.sock").c_str()), 0);
    ASSERT_EQ(::link(base.c_str(), (dir() + "/other.socket").c_str()), 0);
    ASSERT_EQ(::link(base.c_str(), (dir() + "/plain").c_str()), 0);
    std::ofstream(dir() + "/notes.sock") << "not a socket";
    ASSERT_TRUE(StartKey("mouse", {"--vendor-id", "046D"}));
    // The non-keys were looked at (and refused) before the key comes.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = LogText();
        return log.find("DBT_DEVICEARRIVAL 11 " + dir() + "/notes.sock") != std::string::npos &&
               log.find("DBT_DEVICEARRIVAL 11 " + dir() + "/mouse.sock") != std::string::npos &&
               log.find("DBT_DEVICEARRIVAL 12 0") == std::string::npos;
    })) << LogText();
    EXPECT_FALSE(w.Done());
    ASSERT_TRUE(StartKey("k0", {}, kSerial0));
    const WaitResult& r = w.Get();
    EXPECT_EQ(r.event, 1u) << LogText();
    EXPECT_TRUE(NameIs(r, 0));
    EXPECT_EQ(SerialVia(0), kSerial0);
    // Only NAME.sock entries ever reached the handler.
    const std::string log = LogText();
    EXPECT_EQ(log.find(".hidden.sock"), std::string::npos);
    EXPECT_EQ(log.find("other.socket"), std::string::npos);
    EXPECT_EQ(log.find("/plain"), std::string::npos);
}

TEST_F(DeviceEventsTest, RemovalIsReportedAndTheKeysHandlesThenFail) {
    ASSERT_TRUE(StartKey("k0", {}, kSerial0));
    DEVHANDLE h = ConnectKey(0);
    ASSERT_NE(h, nullptr);
    EventWait w;
    ASSERT_TRUE(w.Armed());
    StopKey("k0");
    const WaitResult& r = w.Get();
    ASSERT_EQ(r.rc, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(r.event, 2u);
    EXPECT_EQ(r.length, 22u);
    EXPECT_TRUE(NameIs(r, 0));
    DEVINFO info{};
    EXPECT_NE(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_OK));
    EXPECT_TRUE(e2e::Transmit(h, {0x00, 0x84, 0x00, 0x00, 0x08}).empty());
}

TEST_F(DeviceEventsTest, CancelFromAnotherThreadEndsTheWait) {
    EventWait w;
    ASSERT_TRUE(w.Armed());
    SKF_CancelWaitForDevEvent();
    const WaitResult& r = w.Get();
    ASSERT_EQ(r.rc, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(r.event, 0u);
    EXPECT_EQ(r.length, 0u);
    for (char c : r.name) EXPECT_EQ(c, 'x');
}

// A cancel that no polling wait sees (one in its pause after an arrival, or
// between two waits) ends the next wait; a cancel that ended a wait does not
// end another.
TEST_F(DeviceEventsTest, CancelBetweenWaitsEndsTheNextWaitOnly) {
    EnableLog();
    {
        EventWait w;
        ASSERT_TRUE(w.Armed());
        ASSERT_TRUE(StartKey("k0", {}, kSerial0));
        // The wait took its event ("DevIN_0 插入"); cancel during its pause.
        ASSERT_TRUE(
            WaitUntil([&] { return LogText().find("DevIN_0 \xB2\xE5\xC8\xEB") != std::string::npos; }));
        SKF_CancelWaitForDevEvent();
        EXPECT_EQ(w.Get().event, 1u);
    }
    {
        EventWait next;
        const WaitResult& r = next.Get();
        ASSERT_EQ(r.rc, static_cast<ULONG>(SAR_OK));
        EXPECT_EQ(r.event, 0u);
    }
    EventWait after;
    ASSERT_TRUE(after.Armed());
    ASSERT_TRUE(StartKey("k1", {}, kSerial1));
    EXPECT_EQ(after.Get().event, 1u);
    EXPECT_TRUE(NameIs(after.Get(), 1));
}

// Key 0 disconnected (its presence flag clear) but still plugged in: a new
// key must not take index 0, or handles named "HID 0" would reach it.
TEST_F(DeviceEventsTest, ArrivalDoesNotTakeIndexZeroFromAKeyStillPresent) {
    ASSERT_TRUE(StartKey("k0", {}, kSerial0));
    DEVHANDLE h = ConnectKey(0);
    ASSERT_EQ(SKF_DisConnectDev(h), static_cast<ULONG>(SAR_OK));
    EventWait w;
    ASSERT_TRUE(w.Armed());
    ASSERT_TRUE(StartKey("k1", {}, kSerial1));
    const WaitResult& r = w.Get();
    EXPECT_EQ(r.event, 1u);
    EXPECT_TRUE(NameIs(r, 1));
    EXPECT_EQ(SerialVia(0), kSerial0);
    EXPECT_EQ(SerialVia(1), kSerial1);
}

// The counterpart: key 0 pulled out, a new key takes its index.
TEST_F(DeviceEventsTest, ArrivalTakesIndexZeroOnceItsKeyIsGone) {
    ASSERT_TRUE(StartKey("k0", {}, kSerial0));
    ConnectKey(0);
    {
        EventWait w;
        ASSERT_TRUE(w.Armed());
        StopKey("k0");
        ASSERT_EQ(w.Get().event, 2u);
    }
    EventWait w;
    ASSERT_TRUE(w.Armed());
    ASSERT_TRUE(StartKey("k1", {}, kSerial1));
    const WaitResult& r = w.Get();
    EXPECT_EQ(r.event, 1u);
    EXPECT_TRUE(NameIs(r, 0));
    EXPECT_EQ(SerialVia(0), kSerial1);
}

// ---- The virtual-key folder going wrong ------------------------------------

TEST_F(DeviceEventsTest, MissingFolderLogsWhyAndWaitsStillEnd) {
    EnableLog();
    const std::string missing = dir() + "/no/such/folder";
    setenv("SKF_VT_VKEY_DIR", missing.c_str(), 1);
    EventWait w;
    ASSERT_TRUE(w.Armed());
    SKF_CancelWaitForDevEvent();
    EXPECT_EQ(w.Get().rc, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(w.Get().event, 0u);
    EXPECT_NE(LogText().find("virtual-key folder " + missing + " cannot be watched"), std::string::npos);
}

TEST_F(DeviceEventsTest, FolderDeletedDuringAWaitIsWatchedAgainOnceBack) {
    EnableLog();
    EventWait w;
    ASSERT_TRUE(w.Armed());
    std::filesystem::remove_all(dir());
    ASSERT_TRUE(WaitUntil([&] { return LogText().find(" went away") != std::string::npos; }));
    EXPECT_FALSE(w.Done());
    std::filesystem::create_directory(dir());
    ASSERT_TRUE(WaitUntil([&] { return LogText().find(" is back\r\n") != std::string::npos; }));
    ASSERT_TRUE(StartKey("k0", {}, kSerial0));
    EXPECT_EQ(w.Get().event, 1u);
    EXPECT_TRUE(NameIs(w.Get(), 0));
}

TEST_F(DeviceEventsTest, ThousandsOfUnrelatedFilesReportNothing) {
    for (int i = 0; i < 2000; ++i) std::ofstream(dir() + "/before" + std::to_string(i) + ".txt");
    EventWait w;
    ASSERT_TRUE(w.Armed());
    for (int i = 0; i < 3000; ++i) std::ofstream(dir() + "/during" + std::to_string(i) + ".dat");
    EXPECT_FALSE(w.Done());
    ASSERT_TRUE(StartKey("k0", {}, kSerial0));
    EXPECT_EQ(w.Get().event, 1u);
    EXPECT_TRUE(NameIs(w.Get(), 0));
}

TEST_F(DeviceEventsTest, NullArgumentsAreRefusedWithoutWaiting) {
    char name[32];
    ULONG length = 0, event = 0;
    EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &length, &event), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_WaitForDevEvent(name, nullptr, &event), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_WaitForDevEvent(name, &length, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

// ---- Loading and unloading -------------------------------------------------

size_t CountEntries(const char* folder) {
    size_t n = 0;
    DIR* d = opendir(folder);
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Each round: load, a cancelled wait (the watcher starts), a key arriving
// under a new name (a link to a running key's socket), reached through the
// arrival, gone again, unload. Nothing of the library's stays behind.
TEST_F(DeviceEventsTest, LoadWaitUnloadLeavesNoThreadOrDescriptor) {
    ASSERT_TRUE(StartKey("k0", {}, kSerial0));
    using Wait = ULONG (*)(LPSTR, ULONG*, ULONG*);
    using Cancel = ULONG (*)();
    using Connect = ULONG (*)(LPSTR, DEVHANDLE*);
    using Disconnect = ULONG (*)(DEVHANDLE);
    auto oneRound = [&](int round) {
        SCOPED_TRACE(round);
        void* lib = dlopen(SKF_VT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto wait = reinterpret_cast<Wait>(dlsym(lib, "SKF_WaitForDevEvent"));
        auto cancel = reinterpret_cast<Cancel>(dlsym(lib, "SKF_CancelWaitForDevEvent"));
        auto connect = reinterpret_cast<Connect>(dlsym(lib, "SKF_ConnectDev"));
        auto disconnect = reinterpret_cast<Disconnect>(dlsym(lib, "SKF_DisConnectDev"));
        ASSERT_TRUE(wait && cancel && connect && disconnect);
        char name[32];
        ULONG length = 1, event = 1;
        std::thread waiter([&] { wait(name, &length, &event); });
        cancel();  // ends the wait in progress or, if it has not begun, the next
        waiter.join();
        EXPECT_EQ(event, 0u);
        const std::string link = dir() + "/r" + std::to_string(round) + ".sock";
        ASSERT_EQ(::link((dir() + "/k0.sock").c_str(), link.c_str()), 0);
        DEVHANDLE h = nullptr;
        char key0[] = "Veltrane UsbKey HID 0";
        EXPECT_TRUE(WaitUntil([&] { return connect(key0, &h) == SAR_OK; }));
        if (h != nullptr) disconnect(h);
        ::unlink(link.c_str());
        EXPECT_EQ(dlclose(lib), 0);
    };
    // A first round before counting: a sanitizer runtime starts a thread of
    // its own at the first thread the process makes, and keeps it.
    oneRound(0);
    const size_t threads_before = CountEntries("/proc/self/task");
    const size_t fds_before = CountEntries("/proc/self/fd");
    for (int round = 1; round <= 100; ++round) oneRound(round);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
}

}  // namespace
