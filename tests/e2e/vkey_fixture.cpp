/*
 * Runs real vkey processes for the end-to-end tests and gives each test surroundings of its own.
 * SetUp makes the temporary folder and points the library's environment settings at it before a
 * test makes any call. StartKey forks a process per key and records its pid in keys_, which the
 * stop, kill and running checks and TearDown share; a pid of 0 there marks a key that has ended
 * and been reaped. TearDown ends the keys first, then saves the logs, and only then deletes the
 * folders.
 */
#include "vkey_fixture.h"
#include "frame/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);

// Polls every 5 ms, so that a key that ignores its signal cannot hang the test. A negative waitpid
// result also counts as ended, because then there is no such child left to wait for. False means
// the limit passed and the process still runs.
bool WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Set in SetUp and cleared in TearDown; empty means that this test keeps no output.
std::string keptDir;

// SKF_VT_E2E_LOG_DIR/SUITE.TEST (a parameterised name's '/' as '_'), made
// with its "log" folder; empty without the setting.
std::string MakeKeptDir() {
    const char* top = getenv("SKF_VT_E2E_LOG_DIR");
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (top == nullptr || *top == '\0' || test == nullptr) return {};
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // A '/' left in the name would make nested folders: "P/Suite.Test/0" becomes "P_Suite.Test_0".
    for (char& c : name)
        if (c == '/') c = '_';
    const std::string dir = std::string(top) + "/" + name;
    std::error_code ec;
    std::filesystem::create_directories(dir + "/log", ec);
    return ec ? std::string() : dir;
}

// Copies the log files of a folder the test chose itself (and which goes
// with the test) into its kept folder.
void KeepOwnLog() {
    const char* folder = getenv("SKF_VT_LOG_DIR");
    // When the library already logged into the kept "log" folder there is nothing to copy.
    if (keptDir.empty() || folder == nullptr || keptDir + "/log" == folder) return;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return;
    std::filesystem::create_directories(keptDir + "/own-log", ec);
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.is_regular_file(ec))
            std::filesystem::copy_file(e.path(), keptDir + "/own-log/" + e.path().filename().string(),
                                       std::filesystem::copy_options::overwrite_existing, ec);
    }
}

}  // namespace

const std::string& KeptOutputDir() {
    return keptDir;
}

const char* VkeyPath() {
    return SKF_VT_VKEY_PATH;
}

void VKeyTest::SetUp() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char t[] = "/tmp/skf_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    mutex_namespace_ = "skf_e2e_" + std::to_string(getpid()) + "_";
    setenv("SKF_VT_VKEY_DIR", dir_.c_str(), 1);
    unsetenv("SKF_VT_VKEY_TCP");  // it would win over the folder
    setenv("SKF_VT_MUTEX_NAMESPACE", mutex_namespace_.c_str(), 1);
    keptDir = MakeKeptDir();
    if (keptDir.empty()) {
        unsetenv("SKF_VT_LOG_DIR");
    } else {
        setenv("SKF_VT_LOG_DIR", (keptDir + "/log").c_str(), 1);
    }
    // Has to follow the setenv or unsetenv above, so that the library picks up this test's folder.
    RereadLogSettingForTest();
}

void VKeyTest::TearDown() {
    for (auto& [name, pid] : keys_) {
        if (pid <= 0) continue;
        kill(pid, SIGTERM);
        if (!WaitExit(pid, kStopWait)) {
            kill(pid, SIGKILL);
            WaitExit(pid, kStopWait);
        }
    }
    keys_.clear();
    // Has to come before the removals below, which delete the folder that EnableLog made and
    // anything the test put under dir_.
    KeepOwnLog();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (!log_dir_.empty()) std::filesystem::remove_all(log_dir_, ec);
    // Shared memory objects outlive the processes that used them, so the names in this test's
    // namespace are removed by hand.
    for (const char* m : {"HIDKEY_H_SKF", "OP_KEY", "HIDKEY_H_SKF_LOADS"})
        shm_unlink(("/" + mutex_namespace_ + m).c_str());
    keptDir.clear();
}

::testing::AssertionResult VKeyTest::StartKey(const std::string& name,
                                              const std::vector<std::string>& options,
                                              const std::string& serial) {
    // KeyRunning also reaps a key that ended by itself, which frees its name for a new start.
    if (KeyRunning(name)) return ::testing::AssertionFailure() << "key " << name << " already runs";
    const std::string socket = dir_ + "/" + name + ".sock";
    std::vector<std::string> args = {VkeyPath(), "--dir", dir_, "--state", StatePath(name), "--name", name};
    // A key started again under its old name finds its state file and goes on with it; `serial`
    // has no effect then.
    if (!std::filesystem::exists(StatePath(name))) {
        args.insert(args.end(), {"--init", "--serial", serial});
    }
    args.insert(args.end(), options.begin(), options.end());
    // The pointers lead into the strings of args, so args must not change from here on. Building
    // the list before the fork leaves the child nothing to allocate.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The key's output goes to DIR/NAME.out, so that a key never holds the
    // test's own output open; a key dies with the test process.
    const std::string out = dir_ + "/" + name + ".out";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If the test process ended
        // between fork and prctl, the parent pid has changed already and the child leaves by
        // itself.
        if (getppid() != parent) _exit(126);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execve(VkeyPath(), argv.data(), environ);
        // Reached only when execve failed. _exit skips the exit handlers and buffered output
        // copied from the test process. The raw wait status in the failure message is then 127 *
        // 256 = 32512.
        _exit(127);
    }
    // Recorded before the wait, so that TearDown also ends a key that never made its socket.
    keys_[name] = pid;
    const auto until = std::chrono::steady_clock::now() + kStartWait;
    while (!std::filesystem::exists(socket)) {
        int status = 0;
        // The key ended while starting. This call has reaped it, so its pid is zeroed lest a later
        // signal hit an unrelated process that got the same number.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            keys_[name] = 0;
            std::ifstream in(out);
            std::stringstream text;
            text << in.rdbuf();
            return ::testing::AssertionFailure()
                   << "vkey " << name << " ended, status " << status << ": " << text.str();
        }
        if (std::chrono::steady_clock::now() > until)
            return ::testing::AssertionFailure() << "no socket " << socket;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionSuccess();
}

// Does nothing for an unknown or already ended name. The entry stays with pid 0, so StartKey can
// use the name again.
void VKeyTest::StopKey(const std::string& name) {
    auto it = keys_.find(name);
    if (it == keys_.end() || it->second <= 0) return;
    kill(it->second, SIGTERM);
    if (!WaitExit(it->second, kStopWait)) {
        kill(it->second, SIGKILL);
        WaitExit(it->second, kStopWait);
    }
    it->second = 0;
}

void VKeyTest::KillKey(const std::string& name) {
    auto it = keys_.find(name);
    if (it == keys_.end() || it->second <= 0) return;
    kill(it->second, SIGKILL);
    WaitExit(it->second, kStopWait);
    it->second = 0;
}

// Not const, because asking may reap the process: waitpid gives 0 while the key runs and its pid
// once, when it has ended.
bool VKeyTest::KeyRunning(const std::string& name) {
    auto it = keys_.find(name);
    if (it == keys_.end() || it->second <= 0) return false;
    int status = 0;
    if (waitpid(it->second, &status, WNOHANG) == it->second) {
        it->second = 0;
        return false;
    }
    return true;
}

void VKeyTest::EnableLog() {
    // Lies beside dir_ and not in it, so TearDown has to remove it separately.
    log_dir_ = dir_ + ".log";
    std::filesystem::create_directory(log_dir_);
    setenv("SKF_VT_LOG_DIR", log_dir_.c_str(), 1);
    RereadLogSettingForTest();
}

std::string VKeyTest::LogText() const {
    std::string all;
    if (log_dir_.empty()) return all;
    for (const auto& e : std::filesystem::directory_iterator(log_dir_)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

// The name is built from `index` and not taken from the list. A failed step is recorded by EXPECT
// and the function still returns, so the handle can be null.
DEVHANDLE VKeyTest::ConnectKey(int index) {
    char names[128] = {};
    ULONG size = sizeof(names);
    EXPECT_EQ(SKF_EnumDev(1, names, &size), static_cast<ULONG>(SAR_OK));
    DEVHANDLE h = nullptr;
    char name[32];
    snprintf(name, sizeof(name), "Veltrane UsbKey HID %d", index);
    EXPECT_EQ(SKF_ConnectDev(name, &h), static_cast<ULONG>(SAR_OK));
    EXPECT_NE(h, nullptr);
    return h;
}

std::vector<uint8_t> Transmit(DEVHANDLE h, const std::vector<uint8_t>& command) {
    std::vector<uint8_t> response(3070);
    // Goes in as the room in the buffer and comes back as the length received, to which the
    // response is then cut.
    ULONG length = static_cast<ULONG>(response.size());
    std::vector<uint8_t> c = command;
    if (SKF_Transmit(h, c.data(), static_cast<ULONG>(c.size()), response.data(), &length) != SAR_OK)
        return {};
    response.resize(length);
    return response;
}

}  // namespace e2e
