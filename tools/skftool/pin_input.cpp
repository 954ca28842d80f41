#include "pin_input.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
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

// One line from fd (without its line end); false at end of input before any
// byte, or on a read error.
// Longest line taken as a secret. The buffer is sized once, so a growing
// string never leaves partial copies of a PIN in freed memory.
constexpr size_t kMaxSecretLine = 255;

bool ReadLine(int fd, Secret* out) {
    std::string line;
    line.reserve(kMaxSecretLine + 1);
    char c;
    bool any = false;
    bool too_long = false;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        if (line.size() < kMaxSecretLine) {
            line.push_back(c);
        } else {
            too_long = true;  // read on to the line's end, keep nothing more
        }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    WipeBytes(&c, sizeof(c));
    if (too_long) {
        WipeBytes(line.data(), line.size());
        Error("the PIN line is too long");
        return false;
    }
    *out = Secret(std::move(line));
    return any;
}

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
    const bool ok = ReadLine(tty, out);
    if (is_tty) tcsetattr(tty, TCSAFLUSH, &saved);
    if (write(tty, "\n", 1) < 0) { /* as above */
    }
    close(tty);
    if (!ok) Error("no PIN given");
    return ok;
}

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
        if (ReadLine(source->fd, out)) return true;
        Error(std::string("--pin-fd gave no line for: ") + prompt);
        return false;
    }
    return Prompt(prompt, out);
}

}  // namespace skftool
