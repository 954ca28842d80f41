// The library's frame as a Windows program sees it, under Wine: the log's
// exact bytes in c:\VT_HID_SKF_LOG (load, thread and unload lines), the
// machine-wide lock held by a second Windows process (a call times out with
// SAR_UNKNOWNERR) and its access list, an abandoned lock recovered and left
// free, and the SetupAPI backend with no key present over load/unload
// rounds. No key is configured: the HID class has nothing to offer here.
//
// The helper modes (`--hold`, `--abandon`, `--try`) are this program run
// as the second process.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "skf_dll.h"
#include "wtest.h"

namespace {

constexpr ULONG kOk = SAR_OK;
// What listing the keys gives with none present and the lock free.
constexpr ULONG kNoKey = SAR_DEVICE_REMOVED;
const std::string kLogFolder = "c:\\VT_HID_SKF_LOG";

std::string Namespace() { return winsys::GetEnv("SKF_VT_MUTEX_NAMESPACE"); }
std::string LockName() { return Namespace() + "HIDKEY_H_SKF"; }

ULONG EnumDev(SkfDll& s, ULONG* size = nullptr) {
    char list[256] = {};
    ULONG n = sizeof(list);
    const ULONG rc = s.SKF_EnumDev(TRUE, list, &n);
    if (size != nullptr) *size = n;
    return rc;
}

std::vector<std::string> SplitCrLf(const std::string& text, bool* bare_lf) {
    std::vector<std::string> lines;
    size_t at = 0;
    *bare_lf = false;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    for (const auto& l : lines) *bare_lf = *bare_lf || l.find('\n') != std::string::npos;
    return lines;
}

// The message of a line whose prefix is exactly
// "//MODULE YYYY年 M月 D日 h时 m分 s秒ms毫秒----" for today; false otherwise.
bool Message(const std::string& line, int32_t module, std::string* message) {
    int year, month, day;
    winsys::Today(&year, &month, &day);
    char head[128];
    std::snprintf(head, sizeof(head), "//%d %4d\xC4\xEA%2d\xD4\xC2%2d\xC8\xD5", module, year, month, day);
    if (line.compare(0, std::strlen(head), head) != 0) return false;
    const char* rest = line.c_str() + std::strlen(head);
    int h, m, sec, ms, used = -1;
    // The hour, minute and second take two places, padded with a space.
    if (std::sscanf(rest, "%2d\xCA\xB1%2d\xB7\xD6%2d\xC3\xEB%d\xBA\xC1\xC3\xEB----%n", &h, &m, &sec, &ms, &used) !=
            4 ||
        used < 0) {
        return false;
    }
    char again[64];
    std::snprintf(again, sizeof(again), "%2d\xCA\xB1%2d\xB7\xD6%2d\xC3\xEB%d\xBA\xC1\xC3\xEB----", h, m, sec, ms);
    if (std::strncmp(rest, again, static_cast<size_t>(used)) != 0 || std::strlen(again) != static_cast<size_t>(used))
        return false;
    *message = rest + used;
    return true;
}

void Nothing(void*) {}

WTEST(LogBytesInTheDefaultFolder) {
    REQUIRE(winsys::GetEnv("SKF_VT_LOG_DIR").empty());
    winsys::RemoveTree(kLogFolder);
    REQUIRE(winsys::MakeFolder(kLogFolder));
    SkfDll s;
    REQUIRE(s.Load());
    const int32_t module = winsys::ModuleValue(s.module);
    winsys::RunOnThread(Nothing, nullptr);
    REQUIRE(s.Unload());
    int year, month, day;
    winsys::Today(&year, &month, &day);
    char name[64];
    std::snprintf(name, sizeof(name), "\\veltrane_%4d%02d%02d.log", year, month, day);
    std::string text;
    REQUIRE(winsys::ReadWholeFile(kLogFolder + name, &text));
    winsys::RemoveTree(kLogFolder);
    bool bare_lf = true;
    std::vector<std::string> lines = SplitCrLf(text, &bare_lf);
    CHECK(!bare_lf);
    REQUIRE(lines.size() >= 8);
    // The unload's line ends in three line ends: two empty lines follow it.
    CHECK(lines[lines.size() - 1].empty());
    CHECK(lines[lines.size() - 2].empty());
    lines.resize(lines.size() - 2);
    std::vector<std::string> messages;
    for (const auto& l : lines) {
        std::string m;
        if (!Message(l, module, &m)) {
            wtest::Fail(__FILE__, __LINE__, "line without its prefix: " + l);
            return;
        }
        messages.push_back(m);
    }
    const std::string hmodule = "hModule = " + std::to_string(module);
    const std::string attach = "\xBD\xF8\xB3\xCC\xB5\xF7\xD3\xC3 ";    // 进程调用
    const std::string detach = "\xBD\xF8\xB3\xCC\xCD\xA3\xD6\xB9 ";    // 进程停止
    const std::string tattach = "\xCF\xDF\xB3\xCC\xB5\xF7\xD3\xC3 ";   // 线程调用
    const std::string tdetach = "\xCF\xDF\xB3\xCC\xCD\xA3\xD6\xB9 ";   // 线程停止
    CHECK(messages[0] == hmodule);
    CHECK(messages[1] == attach);
    CHECK(messages[messages.size() - 2] == hmodule);
    CHECK(messages.back() == detach);
    // Between them only thread lines, each after its module line, and at
    // least the attach and detach of the thread this test ran.
    int attaches = 0, detaches = 0;
    for (size_t i = 2; i + 2 < messages.size(); i += 2) {
        CHECK(messages[i] == hmodule);
        if (messages[i + 1] == tattach) {
            ++attaches;
        } else if (messages[i + 1] == tdetach) {
            ++detaches;
        } else {
            wtest::Fail(__FILE__, __LINE__, "unexpected line: " + messages[i + 1]);
        }
    }
    CHECK(attaches >= 1);
    CHECK(detaches >= 1);
    CHECK(messages.size() % 2 == 0);
}

WTEST(LockHeldByAnotherProcessTimesOut) {
    winsys::SetEnv("SKF_VT_LOCK_WAIT_MS", "300");
    SkfDll s;
    REQUIRE(s.Load());
    REQUIRE(EnumDev(s) == kNoKey);  // makes the lock
    winsys::AclSummary acl;
    CHECK(winsys::MutexAcl(LockName().c_str(), &acl));
    CHECK_EQ(acl.entries, 1);
    CHECK(acl.everyone);
    CHECK_EQ(acl.rights, winsys::kSynchronize | winsys::kMutexModifyState);

    const std::string ready = Namespace() + "ready", release = Namespace() + "release";
    void* readyEvent = winsys::CreateNamedEvent(ready.c_str());
    void* releaseEvent = winsys::CreateNamedEvent(release.c_str());
    winsys::Child* holder = winsys::StartSelf({"--hold", LockName(), ready, release});
    REQUIRE(holder != nullptr);
    CHECK(winsys::WaitEvent(readyEvent, 20000));
    const uint64_t start = winsys::TickMs();
    CHECK_EQ(EnumDev(s), static_cast<ULONG>(SAR_UNKNOWNERR));
    const uint64_t waited = winsys::TickMs() - start;
    CHECK(waited >= 250);
    CHECK(waited < 5000);
    winsys::SetNamedEvent(release.c_str());
    CHECK_EQ(winsys::FinishChild(holder, 20000), 0);
    CHECK_EQ(EnumDev(s), kNoKey);  // free again
    winsys::CloseHandleValue(readyEvent);
    winsys::CloseHandleValue(releaseEvent);
    CHECK(s.Unload());
    winsys::SetEnv("SKF_VT_LOCK_WAIT_MS", nullptr);
}

WTEST(AbandonedLockRecoveredAndLeftFree) {
    SkfDll s;
    REQUIRE(s.Load());
    REQUIRE(EnumDev(s) == kNoKey);
    // A second process takes the lock and ends without releasing it.
    CHECK_EQ(winsys::RunSelf({"--abandon", LockName()}, 20000), 0);
    CHECK_EQ(EnumDev(s), kNoKey);
    // The call gave it back: another process gets it at once, not abandoned.
    CHECK_EQ(winsys::RunSelf({"--try", LockName()}, 20000), 0);
    CHECK(s.Unload());
}

struct Wait {
    SkfDll* dll;
    ULONG rc = 0xFFFFFFFF;
    ULONG event = 77;
    ULONG nameLen = 77;
};

void WaitForEvent(void* p) {
    auto* w = static_cast<Wait*>(p);
    char name[64] = {};
    w->rc = w->dll->SKF_WaitForDevEvent(name, &w->nameLen, &w->event);
}

WTEST(SetupApiBackendWithoutKeyOverLoadRounds) {
    REQUIRE(winsys::GetEnv("SKF_VT_VKEY_TCP").empty());
    int threadsAfterFirst = -1;
    for (int round = 0; round < 2; ++round) {
        SkfDll s;
        REQUIRE(s.Load());
        ULONG size = 99;
        CHECK_EQ(EnumDev(s, &size), kNoKey);
        DEVHANDLE h = nullptr;
        char name[] = "Veltrane UsbKey HID 0";
        CHECK(s.SKF_ConnectDev(name, &h) != kOk);
        CHECK(h == nullptr);
        // A wait starts the notification window; a cancel ends it.
        Wait w{&s};
        void* t = winsys::StartThread(WaitForEvent, &w);
        winsys::SleepMs(700);
        CHECK_EQ(s.SKF_CancelWaitForDevEvent(), kOk);
        winsys::JoinThread(t);
        CHECK_EQ(w.rc, kOk);
        CHECK_EQ(w.event, 0u);  // a cancelled wait reports no event
        CHECK_EQ(w.nameLen, 0u);
        CHECK(s.Unload());
        winsys::SleepMs(300);  // the parked notification thread ends
        const int threads = winsys::ThreadCount();
        if (round == 0) {
            threadsAfterFirst = threads;
        } else {
            CHECK_EQ(threads, threadsAfterFirst);
        }
    }
}

// ---- The second process ------------------------------------------------------------

int Hold(const char* mutex, const char* ready, const char* release) {
    void* m = winsys::OpenNamedMutex(mutex);
    if (m == nullptr || !winsys::WaitMutex(m, 10000, nullptr)) return 2;
    void* r = winsys::CreateNamedEvent(release);
    winsys::SetNamedEvent(ready);
    const bool released = winsys::WaitEvent(r, 20000);
    winsys::ReleaseMutexHandle(m);
    return released ? 0 : 3;
}

int Abandon(const char* mutex) {
    void* m = winsys::OpenNamedMutex(mutex);
    if (m == nullptr || !winsys::WaitMutex(m, 10000, nullptr)) return 2;
    winsys::ExitNow(0);  // still holding it
}

int Try(const char* mutex) {
    void* m = winsys::OpenNamedMutex(mutex);
    bool abandoned = true;
    if (m == nullptr || !winsys::WaitMutex(m, 0, &abandoned)) return 2;
    winsys::ReleaseMutexHandle(m);
    return abandoned ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--hold") == 0) return Hold(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::strcmp(argv[1], "--abandon") == 0) return Abandon(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--try") == 0) return Try(argv[2]);
    return wtest::Main(argc, argv);
}
