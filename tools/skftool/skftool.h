// skftool: the command-line tool on the library's exported functions.
//
// Commands are kept in one table. A command family is one file
// (cmd_device.cpp, ...) that registers its commands with a static
// CommandRegistration; main.cpp only dispatches.
//
// Exit codes, for scripts: kExitOk, kExitCallFailed (a library call failed;
// the message names the result code), kExitUsage, kExitNoKey (no key attached,
// or the key does not answer: SAR_DEVICE_REMOVED), kExitIo (a local file
// could not be read or written).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skf.h"
#include "win32_compat.h"

namespace skftool {

constexpr int kExitOk = 0;
constexpr int kExitCallFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoKey = 3;
constexpr int kExitIo = 4;

using Args = std::vector<std::string>;  // the words after the command name

struct Command {
    const char* name;
    const char* usage;    // "random N [--dev NAME] [--out FILE]"
    const char* summary;  // one line
    const char* details;  // further lines for `skftool help NAME`, or nullptr
    int (*run)(const Args& args);
};

const std::vector<Command>& Commands();

struct CommandRegistration {
    explicit CommandRegistration(const Command& c);
};

// Prints "skftool: MESSAGE" on stderr.
void Error(const std::string& message);
// Reports a failed call ("skftool: SKF_X failed: SAR_... (0x...): meaning")
// and returns the exit code for it.
int CallFailed(const char* function, uint32_t result);
// Reports a usage error for a command and returns kExitUsage.
int UsageError(const Command& c, const std::string& message);
int UsageError(const char* command_name, const std::string& message);

// Takes "--NAME VALUE" out of args; false with a message when the value is
// missing. *found tells whether the option was there.
bool TakeOption(Args* args, const std::string& name, std::string* value, bool* found, std::string* error);

// An open device for a command: SKF_EnumDev(TRUE) first (it finds the keys),
// then SKF_ConnectDev of `name` (empty: the first listed key). Closed on
// destruction. On failure `exit_code` says how the command ends; the error is
// reported already.
class Device {
  public:
    explicit Device(const std::string& name);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool ok() const { return handle_ != nullptr; }
    int exit_code() const { return exit_code_; }
    DEVHANDLE handle() const { return handle_; }
    const std::string& name() const { return name_; }

  private:
    DEVHANDLE handle_ = nullptr;
    std::string name_;
    int exit_code_ = kExitOk;
};

// The device names SKF_EnumDev lists (attached keys only). On failure the
// result code is in *result.
std::vector<std::string> ListDevices(uint32_t* result);

}  // namespace skftool
