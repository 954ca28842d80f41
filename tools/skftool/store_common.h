// What the file, container and certificate commands share: an open
// application (with the user logged in when a command needs it), local files
// and standard input/output, numbers, and progress on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pin_input.h"
#include "skftool.h"

namespace skftool {

// The device of a store command (--dev NAME, taken by the common parser)
// and, for the commands that log the user in, --pin-fd N / --pin-arg PIN
// (else a prompt).
struct StoreOptions {
    std::string dev;
    SecretSource secrets;
    bool login = false;
};

// The help text of the commands that log the user in.
#define SKFTOOL_USER_PIN_HELP                                                 \
    "The user PIN is asked for without echo; --pin-fd N reads it from file\n" \
    "descriptor N, --pin-arg PIN takes it from the command line.\n"

// True when the user PIN would be asked for at a prompt (neither --pin-fd
// nor --pin-arg): it cannot be, with the command's data on standard input.
bool PinFromPrompt(const StoreOptions& options);

// The call's device, and the PIN options out of its args when `pins`;
// false with the usage error reported.
bool TakeStoreOptions(Call& call, bool pins, StoreOptions* out, int* exit_code);
// Takes --enc and --sign (the key pair a command uses) out of args; false,
// with the usage error reported, when both are there.
bool TakeSignOrEnc(Call& call, bool* enc, bool* sign, int* exit_code);
// Takes "--NAME N" as a number from low to high.
bool TakeCount(Args* args, const char* name, uint64_t low, uint64_t high, uint64_t* value, bool* found,
               std::string* error);

// Takes "--NAME never|admin|user|anyone" as an access right.
bool TakeRights(Args* args, const char* name, ULONG* rights, std::string* error);

// The device, the application and, when asked, the user's login, for one
// command; closed on destruction. On failure exit_code() says how the
// command ends; the error is reported already.
class AppSession {
  public:
    AppSession(StoreOptions& options, const std::string& app);
    ~AppSession();
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;
    bool ok() const { return app_ != nullptr; }
    int exit_code() const { return device_.ok() ? exit_code_ : device_.exit_code(); }
    HAPPLICATION app() const { return app_; }
    DEVHANDLE dev() const { return device_.handle(); }
    const std::string& dev_name() const { return device_.name(); }

  private:
    Device device_;
    HAPPLICATION app_ = nullptr;
    int exit_code_ = kExitOk;
};

// The open container `name` of a session; closed on destruction. On failure
// the error is reported and exit_code() says how the command ends.
class OpenContainer {
  public:
    OpenContainer(const AppSession& session, std::string name);
    ~OpenContainer();
    OpenContainer(const OpenContainer&) = delete;
    OpenContainer& operator=(const OpenContainer&) = delete;
    bool ok() const { return h_ != nullptr; }
    int exit_code() const { return exit_code_; }
    HCONTAINER get() const { return h_; }

  private:
    HCONTAINER h_ = nullptr;
    int exit_code_ = kExitOk;
};

// True for the path of standard input or output: "-" or empty.
bool IsStandardStream(const std::string& path);
// A local file's bytes ("-": standard input); false with the error reported.
bool ReadLocal(const std::string& path, std::vector<uint8_t>* data);
// Writes bytes to a local file ("-" or empty: standard output). With
// --json, bytes meant for standard output go into the command's data instead
// ("hex", or "text" when `text`), and a file written is named there ("out",
// "bytes").
bool WriteLocal(const std::string& path, const std::vector<uint8_t>& data, bool text = false);
// WriteLocal of decrypted bytes, which are wiped after.
bool WriteLocalAndWipe(const std::string& path, std::vector<uint8_t>* data);

// True when standard error is a terminal: progress is shown only there.
bool StderrIsTerminal();

// Progress of a transfer on standard error, shown only when it is a
// terminal and the transfer is larger than a few KiB.
class Progress {
  public:
    Progress(const char* what, uint64_t total);
    ~Progress();
    void Update(uint64_t done);

  private:
    const char* what_;
    uint64_t total_;
    bool shown_;
};

// A long call without steps of its own to count (RSA key generation): on a
// terminal, a line on standard error when it starts, completed with the time
// it took when it ends.
class Working {
  public:
    explicit Working(const std::string& what);
    ~Working();
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;

  private:
    bool shown_;
    std::string what_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Splits a list of names, each ending with a zero byte, up to `size` bytes.
std::vector<std::string> SplitNames(const std::vector<char>& list, size_t size);

// The names an SKF_Enum... call lists under `h` (its size asked for first),
// one a line, and as the list `key` of the command's data; a failed call is
// reported under `function`.
template <typename Enumerate, typename Handle>
int PrintNames(Enumerate enumerate, Handle h, const char* function, const char* key) {
    ULONG size = 0;
    if (ULONG rc = enumerate(h, nullptr, &size); rc != SAR_OK) return CallFailed(function, rc);
    std::vector<std::string> names;
    if (size > 0) {
        std::vector<char> list(size + 1, 0);
        if (ULONG rc = enumerate(h, list.data(), &size); rc != SAR_OK) return CallFailed(function, rc);
        names = SplitNames(list, size);
    }
    for (const std::string& n : names) Say("%s\n", n.c_str());
    Data().AddList(key, names);
    return kExitOk;
}

}  // namespace skftool
