// End-to-end tests against real `vkey` processes. Each test runs in its own
// process (gtest_discover_tests); the fixture gives it a temporary folder of
// key sockets, points SKF_VT_VKEY_DIR at it and uses a mutex namespace of
// its own, so that parallel tests share nothing. Start keys before the first
// library call that looks for them.
//
// With SKF_VT_E2E_LOG_DIR set (a test-run setting, not the library's), each
// test keeps what it logged in a folder of its own under it, named for the
// test: "log" (the library's log folder, unless the test chooses its own
// with EnableLog or SKF_VT_LOG_DIR, whose files are copied to "own-log" at
// the end) and "skftool.txt" (everything skftool printed). The run's logs
// can then be searched afterwards.
//
//   class MyTest : public e2e::VKeyTest {};
//   TEST_F(MyTest, Something) {
//       ASSERT_TRUE(StartKey("k0"));
//       DEVHANDLE h = ConnectFirstKey();
//       ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "skf.h"

namespace e2e {

// The vkey program this build made.
const char* VkeyPath();

// A serial number per key: 16 hex digits.
constexpr const char* kDefaultSerial = "0123456789abcdef";

class VKeyTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a key whose socket is DIR/NAME.sock (keys are listed in name
    // order) and waits until it accepts connections. A new state file is made
    // with `serial` unless the key ran before under this name. `options` are
    // further vkey options (fault injection, other attributes).
    ::testing::AssertionResult StartKey(const std::string& name, const std::vector<std::string>& options = {},
                                        const std::string& serial = kDefaultSerial);
    // Stops a key with SIGTERM: its socket goes, as a key pulled out.
    void StopKey(const std::string& name);
    // Kills a key with SIGKILL: its socket file stays behind, dead.
    void KillKey(const std::string& name);
    bool KeyRunning(const std::string& name);
    // The key's process (for signals of a test's own), 0 when it does not run.
    pid_t KeyPid(const std::string& name) const {
        auto it = keys_.find(name);
        return it == keys_.end() ? 0 : it->second;
    }

    // Turns logging on into a folder of its own; the day's log text.
    void EnableLog();
    std::string LogText() const;

    // SKF_EnumDev(1) then SKF_ConnectDev of the device name `index`.
    DEVHANDLE ConnectKey(int index = 0);

    const std::string& dir() const { return dir_; }
    std::string StatePath(const std::string& name) const { return dir_ + "/" + name + ".state"; }

  private:
    std::string dir_;
    std::string log_dir_;
    std::string mutex_namespace_;
    std::map<std::string, pid_t> keys_;
};

// The folder of this test under SKF_VT_E2E_LOG_DIR, empty when that is not
// set or no test runs.
const std::string& KeptOutputDir();

// Sends one command with SKF_Transmit; the response (data and status word),
// empty when the call failed.
std::vector<uint8_t> Transmit(DEVHANDLE h, const std::vector<uint8_t>& command);
inline bool EndsWith9000(const std::vector<uint8_t>& r) {
    return r.size() >= 2 && r[r.size() - 2] == 0x90 && r[r.size() - 1] == 0x00;
}

}  // namespace e2e
