/*
 * Carries a store command from its options to its output. The Take functions remove options from
 * the argument list and check them, then AppSession opens the device and application and verifies
 * the user PIN if asked, and OpenContainer opens a container inside that session. Handles are
 * released by destructors, so a container object must end before its session. Local data passes
 * through ReadLocal and WriteLocal, while progress goes to standard error to keep standard output
 * free for data.
 */
#include "store_common.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace skftool {

namespace {

constexpr uint64_t kProgressFrom = 4096;

}  // namespace

// Without `pins` the PIN options stay in the call's args, so a later check for leftover words can
// refuse them.
bool TakeStoreOptions(Call& call, bool pins, StoreOptions* out, int* exit_code) {
    std::string error;
    out->dev = call.dev;
    if (pins && !TakeSecretSource(&call.args, {"--pin-arg"}, &out->secrets, &error)) {
        *exit_code = UsageError(call, error);
        return false;
    }
    out->login = pins;
    return true;
}

// An empty `--pin-arg` value counts as not given.
bool PinFromPrompt(const StoreOptions& options) {
    return options.secrets.fd < 0 && options.secrets.args[0].empty();
}

// Both flags are removed before the conflict check. With neither present both outputs are false
// and the call succeeds, leaving the default to the caller.
bool TakeSignOrEnc(Call& call, bool* enc, bool* sign, int* exit_code) {
    *enc = TakeFlag(&call.args, "--enc");
    *sign = TakeFlag(&call.args, "--sign");
    if (*enc && *sign) {
        *exit_code = UsageError(call, "--sign or --enc, not both");
        return false;
    }
    return true;
}

// When the option is absent this succeeds and leaves `*value` alone, so a caller's preset default
// survives.
bool TakeCount(Args* args, const char* name, uint64_t low, uint64_t high, uint64_t* value, bool* found,
               std::string* error) {
    std::string text;
    if (!TakeOption(args, name, &text, found, error)) return false;
    if (!*found) return true;
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    // Base 0 accepts prefixes: `0x10` is 16 and `010` is 8.
    const unsigned long long v = strtoull(text.c_str(), &end, 0);
    // The minus sign is checked separately because strtoull accepts `-1` and wraps it to the
    // largest value.
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || v < low || v > high) {
        *error = std::string(name) + " must be a number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return false;
    }
    *value = v;
    return true;
}

// Words match exactly, in lower case; without the option `*rights` keeps its value.
bool TakeRights(Args* args, const char* name, ULONG* rights, std::string* error) {
    std::string text;
    bool found = false;
    if (!TakeOption(args, name, &text, &found, error)) return false;
    if (!found) return true;
    if (text == "never") {
        *rights = SECURE_NEVER_ACCOUNT;
    } else if (text == "admin") {
        *rights = SECURE_ADM_ACCOUNT;
    } else if (text == "user") {
        *rights = SECURE_USER_ACCOUNT;
    } else if (text == "anyone") {
        *rights = SECURE_ANYONE_ACCOUNT;
    } else {
        *error = std::string(name) + " is one of never, admin, user, anyone";
        return false;
    }
    return true;
}

AppSession::AppSession(StoreOptions& options, const std::string& app) : device_(options.dev) {
    if (!device_.ok()) return;
    // A copy, because the call takes a writable character pointer.
    std::string name = app;
    HAPPLICATION h = nullptr;
    if (ULONG rc = SKF_OpenApplication(device_.handle(), name.data(), &h); rc != SAR_OK) {
        exit_code_ = CallFailed("SKF_OpenApplication", rc);
        return;
    }
    if (options.login) {
        Secret pin;
        if (!ReadSecret(&options.secrets, 0, "User PIN", &pin)) {
            // `app_` is still null here, so the destructor would not close `h`; each failure after
            // the open must close it itself.
            SKF_CloseApplication(h);
            exit_code_ = kExitUsage;
            return;
        }
        ULONG retry = 0;
        if (ULONG rc = SKF_VerifyPIN(h, USER_TYPE, pin.data(), &retry); rc != SAR_OK) {
            exit_code_ = CallFailed("SKF_VerifyPIN", rc);
            if (rc == SAR_PIN_INCORRECT) Error(std::to_string(retry) + " tries left");
            SKF_CloseApplication(h);
            return;
        }
    }
    // Set last, so ok() means that any requested login succeeded too.
    app_ = h;
}

// The body runs before `device_` is destroyed, so the application closes while its device is still
// connected.
AppSession::~AppSession() {
    if (app_ != nullptr) SKF_CloseApplication(app_);
}

OpenContainer::OpenContainer(const AppSession& session, std::string name) {
    if (ULONG rc = SKF_OpenContainer(session.app(), name.data(), &h_); rc != SAR_OK) {
        // Reset so that ok() is false and the destructor closes nothing, whatever the failed call
        // left in the handle.
        h_ = nullptr;
        exit_code_ = CallFailed("SKF_OpenContainer", rc);
    }
}

OpenContainer::~OpenContainer() {
    if (h_ != nullptr) SKF_CloseContainer(h_);
}

bool IsStandardStream(const std::string& path) {
    return path.empty() || path == "-";
}

bool ReadLocal(const std::string& path, std::vector<uint8_t>* data) {
    if (IsStandardStream(path)) {
        // Stream buffer iterators do not skip white space, so every byte read is kept.
        data->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            Error("cannot read standard input");
            return false;
        }
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Error("cannot open " + path + ": " + strerror(errno));
        return false;
    }
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        Error("cannot read " + path);
        return false;
    }
    return true;
}

bool WriteLocal(const std::string& path, const std::vector<uint8_t>& data, bool text) {
    // With --json, standard output may hold only the final JSON object, so the bytes go into it.
    if (IsStandardStream(path) && JsonMode()) {
        if (text)
            Data().Add("text", std::string(data.begin(), data.end()));
        else
            Data().Add("hex", Hex(data.data(), data.size()));
        return true;
    }
    if (!IsStandardStream(path)) Data().Add("out", path).Add("bytes", static_cast<uint64_t>(data.size()));
    if (IsStandardStream(path)) {
        // Flushing here exposes write errors that buffering would otherwise hide until exit.
        if (fwrite(data.data(), 1, data.size(), stdout) != data.size() || fflush(stdout) != 0) {
            Error("cannot write standard output");
            return false;
        }
        return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    // One check after close covers opening, writing and the final flush, since each failure leaves
    // the stream in a failed state.
    if (!out) {
        Error("cannot write " + path);
        return false;
    }
    return true;
}

// The bytes are zeroed even when writing fails; the vector keeps its size.
bool WriteLocalAndWipe(const std::string& path, std::vector<uint8_t>* data) {
    const bool written = WriteLocal(path, *data);
    std::fill(data->begin(), data->end(), 0);
    return written;
}

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

// `what` is kept as a pointer, so its text must outlive this object. A total of 4096 shows
// nothing, 4097 does.
Progress::Progress(const char* what, uint64_t total)
    : what_(what), total_(total), shown_(total > kProgressFrom && StderrIsTerminal()) {}

Progress::~Progress() {
    if (shown_) fprintf(stderr, "\n");
}

void Progress::Update(uint64_t done) {
    if (!shown_) return;
    // The carriage return redraws the same line; 5000 of 8192 bytes shows 61%.
    fprintf(stderr, "\r%s %llu/%llu bytes (%llu%%)", what_, static_cast<unsigned long long>(done),
            static_cast<unsigned long long>(total_),
            static_cast<unsigned long long>(total_ == 0 ? 100 : done * 100 / total_));
    fflush(stderr);
}

Working::Working(const std::string& what) : shown_(StderrIsTerminal()), what_(what) {
    if (!shown_) return;
    fprintf(stderr, "%s ...", what_.c_str());
    fflush(stderr);
}

Working::~Working() {
    if (!shown_) return;
    // The steady clock keeps the duration right if the system time is changed meanwhile.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    // Tenths are cut, not rounded: 3450 ms prints as 3.4 s.
    fprintf(stderr, "\r%s ... done in %lld.%lld s\n", what_.c_str(), static_cast<long long>(ms / 1000),
            static_cast<long long>(ms % 1000 / 100));
}

// An empty name ends the list: `A`, 0, `B`, `C`, 0, 0 gives `A` and `BC`. The size is capped to
// the buffer, and a last name without its zero byte is still taken.
std::vector<std::string> SplitNames(const std::vector<char>& list, size_t size) {
    std::vector<std::string> names;
    if (size > list.size()) size = list.size();
    for (size_t at = 0; at < size && list[at] != '\0';) {
        const size_t n = strnlen(list.data() + at, size - at);
        names.emplace_back(list.data() + at, n);
        at += n + 1;
    }
    return names;
}

}  // namespace skftool
