#include "pin_input.h"

#include <errno.h>
#include <fcntl.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace skftool {

namespace {

// Wipes in a way the compiler keeps.
void WipeBytes(void* p, size_t n) {
    volatile char* q = static_cast<volatile char*>(p);
    while (n--) *q++ = 0;
}

// One PIN line from fd (without its line end); false at end of input before
// any byte, on a read error, and (with *tooLong set and the error reported)
// for a line longer than a PIN. Reading stops once the line is longer than a
// PIN can be (a stream without a line end is not read on), so at most
// kMaxPinLength + 2 bytes are taken. The buffer is sized once, so a growing
// string never leaves partial copies of a PIN in freed memory.
bool ReadLine(int fd, Secret* out, bool* tooLong) {
    constexpr size_t kMaxKept = kMaxPinLength + 1;  // the PIN and a carriage return
    std::string line;
    line.reserve(kMaxKept + 1);
    char c;
    bool any = false;
    bool too_long = false;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        if (line.size() == kMaxKept) {
            too_long = true;  // stop here: the rest of the line is not read
            break;
        }
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    WipeBytes(&c, sizeof(c));
    *tooLong = too_long || line.size() > kMaxPinLength;
    if (*tooLong) {
        WipeBytes(line.data(), line.size());
        Error("the PIN is longer than " + std::to_string(kMaxPinLength) + " characters");
        return false;
    }
    *out = Secret(std::move(line));
    return any;
}

#ifdef _WIN32
// The console, with its echo off while the PIN is typed.
bool Prompt(const char* prompt, Secret* out) {
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        Error("no console to ask for the PIN on; use --pin-fd N");
        return false;
    }
    DWORD saved = 0;
    const bool is_console = GetConsoleMode(in, &saved) != FALSE;
    if (is_console) SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    fprintf(stderr, "%s: ", prompt);
    fflush(stderr);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(in), _O_RDONLY | _O_BINARY);
    bool tooLong = false;
    const bool ok = fd >= 0 && ReadLine(fd, out, &tooLong);
    if (is_console) SetConsoleMode(in, saved);
    fprintf(stderr, "\n");
    if (fd >= 0) {
        _close(fd);  // closes the console handle too
    } else {
        CloseHandle(in);
    }
    if (!ok && !tooLong) Error("no PIN given");
    return ok;
}
#else
bool Prompt(const char* prompt, Secret* out) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        Error("no terminal to ask for the PIN on; use --pin-fd N");
        return false;
    }
    termios saved{};
    const bool is_tty = tcgetattr(tty, &saved) == 0;
    if (is_tty) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    const std::string text = std::string(prompt) + ": ";
    if (write(tty, text.data(), text.size()) < 0) { /* the prompt is a courtesy */
    }
    bool tooLong = false;
    const bool ok = ReadLine(tty, out, &tooLong);
    if (is_tty) tcsetattr(tty, TCSAFLUSH, &saved);
    if (write(tty, "\n", 1) < 0) { /* as above */
    }
    close(tty);
    if (!ok && !tooLong) Error("no PIN given");
    return ok;
}
#endif

}  // namespace

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        Wipe();
        value_ = std::move(other.value_);
        other.Wipe();
    }
    return *this;
}

void Secret::Wipe() {
    if (!value_.empty()) WipeBytes(value_.data(), value_.size());
    value_.clear();
}

SecretSource::~SecretSource() {
    for (auto& a : args) WipeBytes(a.data(), a.size());
}

bool TakeSecretSource(Args* args, const std::vector<std::string>& arg_options, SecretSource* source,
                      std::string* error) {
    std::string value;
    bool found = false;
    if (!TakeOption(args, "--pin-fd", &value, &found, error)) return false;
    if (found) {
        char* end = nullptr;
        errno = 0;
        const long fd = strtol(value.c_str(), &end, 10);
        if (errno != 0 || end == value.c_str() || *end != '\0' || fd < 0 || fd > 1023) {
            *error = "--pin-fd needs a file descriptor number";
            return false;
        }
        source->fd = static_cast<int>(fd);
    }
    source->args.assign(arg_options.size(), std::string());
    for (size_t i = 0; i < arg_options.size(); ++i) {
        std::string v;
        if (!TakeOption(args, arg_options[i], &v, &found, error)) return false;
        if (found) source->args[i] = v.empty() ? std::string(1, '\0') : v;  // "" given explicitly
        WipeBytes(v.data(), v.size());
    }
    return true;
}

bool ReadSecret(SecretSource* source, size_t index, const char* prompt, Secret* out) {
    if (index < source->args.size() && !source->args[index].empty()) {
        std::string v = source->args[index];
        if (v.size() == 1 && v[0] == '\0') v.clear();
        *out = Secret(std::move(v));
        return true;
    }
    if (source->fd >= 0) {
        bool tooLong = false;
        if (ReadLine(source->fd, out, &tooLong)) return true;
        if (!tooLong) Error(std::string("--pin-fd gave no line for: ") + prompt);
        return false;
    }
    return Prompt(prompt, out);
}

}  // namespace skftool
