// skftool: the command-line tool on the library's exported functions.
//
// Every command is `skftool FAMILY VERB [ARGS]`. The verbs are kept in one
// table: a family is one file (cmd_device.cpp, ...) that registers each of
// its verbs with a static VerbRegistration. A verb declares its scope (every
// key, one key, an application, a container) and its own options; main.cpp
// parses the words once from that (--dev, --app, --container, --json, the
// APP and CONTAINER words), refuses what the verb has no use for, and hands
// the verb a Call. Old command names (`list`, `encrypt`, ...) are aliases.
//
// Exit codes, for scripts: kExitOk, kExitCallFailed (a library call failed;
// the message names the result code), kExitUsage, kExitNoKey (no key attached,
// or the key does not answer: SAR_DEVICE_REMOVED), kExitIo (a local file
// could not be read or written).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report.h"
#include "skf.h"
#include "win32_compat.h"

namespace skftool {

constexpr int kExitOk = 0;
constexpr int kExitCallFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoKey = 3;
constexpr int kExitIo = 4;

using Args = std::vector<std::string>;  // the verb's own words and options

// What a verb works on; it decides which of --dev, --app and --container
// (and the APP and CONTAINER words) it takes.
enum class Scope {
    kEveryKey,   // no --dev: all attached keys, or none
    kKey,        // --dev NAME (default: the first attached key)
    kApp,        // and the application: APP word or --app APP
    kContainer,  // and the container: APP CONTAINER words or --app/--container
};

// One command's words once the common options are taken out.
struct Call {
    std::string family, verb;  // "dev", "random"
    std::string dev;           // --dev NAME; empty: the first attached key
    std::string app;           // the APP word or --app (kApp, kContainer)
    std::string container;     // the CONTAINER word or --container (kContainer)
    Args args;                 // the rest: the verb's words and its options with their values
};

struct Verb {
    const char* family;  // "dev"
    const char* name;    // "random"
    Scope scope;
    const char* usage;    // what follows the scope's words: "N [--out FILE]"
    const char* summary;  // one line
    // The verb's own options, separated by spaces; a trailing '=' marks one
    // that takes a value: "--out= --hex".
    const char* options;
    const char* details;  // further lines for `skftool help FAMILY VERB`, or nullptr
    int (*run)(Call& call);
    bool streams = false;  // prints one JSON object per event itself (dev watch)
};

const std::vector<Verb>& Verbs();

struct VerbRegistration {
    explicit VerbRegistration(const Verb& v);
};

// Prints "skftool: MESSAGE" on stderr (and keeps it for the JSON error).
void Error(const std::string& message);
// Reports a failed call ("skftool: SKF_X failed: SAR_... (0x...): meaning")
// and returns the exit code for it.
int CallFailed(const char* function, uint32_t result);
// Reports that SKF_EnumDev found no key (its result: SAR_DEVICE_REMOVED,
// or SAR_OK with an empty list).
void NoKeyAttached(uint32_t result);
// Reports a usage error of the running verb and returns kExitUsage.
int UsageError(const Call& call, const std::string& message);

// Takes "--NAME VALUE" out of args; false with a message when the value is
// missing. *found tells whether the option was there.
bool TakeOption(Args* args, const std::string& name, std::string* value, bool* found, std::string* error);
// Takes a flag out of args; true when it was there.
bool TakeFlag(Args* args, const std::string& name);
// kExitOk when nothing is left in args, else the usage error for the first word.
int NoExtraArguments(const Call& call, const Args& args);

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
